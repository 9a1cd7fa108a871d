// The server program as a whole, run from the build without a display: what it says and its exit
// code when it cannot do what it was started for.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "server/settings/exit_codes.h"
#include "ui_test_support.h"

namespace {

struct RUN {
  int exitCode = -1;
  std::string output;  // standard output and error
  std::string log;     // the /LOG= file
};

RUN RunServer(const std::string& arguments) {
  uitest::TempFolder folder;
  const std::string log = folder.File("server.log");
  const std::string command = "cd " + folder.path() + " && env QT_QPA_PLATFORM=offscreen ZK_REGISTRY_DIR=" +
                              folder.path() + " timeout 60 " + ZK_TEST_BIN + "/zklmx32 " + arguments +
                              " /LOG=" + log + " 2>&1";
  RUN run;
  FILE* p = popen(command.c_str(), "r");
  char buffer[512];
  for (std::size_t n; p && (n = fread(buffer, 1, sizeof buffer, p)) > 0;) run.output.append(buffer, n);
  const int status = p ? pclose(p) : -1;
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  run.log = text.str();
  return run;
}

}  // namespace

TEST(ServerProgram, UnattendedRunWithAMissingImageEndsWithAFailureAndSaysWhy) {
  const RUN run = RunServer("/AUTO /MSN=room1 /IMG=/nonexistent/missing.zki /ACC=3 /MTA=1");
  EXPECT_EQ(run.exitCode, SERVER_EXIT_FAILURE) << run.output;
  // Why it ended is on the standard error.
  EXPECT_NE(run.output.find("TLMXMainDlg: "), std::string::npos) << run.output;
}

TEST(ServerProgram, CommandLineMistakesEndWithTheUsageCodeAndUsageIsNoFailure) {
  struct CASE {
    const char* arguments;
    int exitCode;
  };
  const CASE cases[] = {
      {"/AUTO /MSN=room1", SERVER_EXIT_USAGE},  // /AUTO needs an image
      {"/TTL=33", SERVER_EXIT_USAGE},
      {"/?", SERVER_EXIT_OK},
  };
  for (const CASE& c : cases) {
    const RUN run = RunServer(c.arguments);
    EXPECT_EQ(run.exitCode, c.exitCode) << c.arguments << "\n" << run.output;
    EXPECT_NE(run.output.find("/ACC=<数値1-999>"), std::string::npos) << c.arguments << "\n" << run.output;
  }
}
