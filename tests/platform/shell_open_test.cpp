// Openers started for a document or a web page: a program that is not there is refused at once,
// one that fails soon after its start is reported, one that succeeds or runs on is not.
#include "platform/shell/shell_open.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

namespace {

// The reports of one start, with a wait for the watcher to be done.
struct Reports {
  std::mutex lock;
  std::condition_variable changed;
  std::string why;
  bool reported = false;

  zkshell::OpenFailure Sink() {
    return [this](const std::string& text) {
      std::lock_guard hold(lock);
      why = text;
      reported = true;
      changed.notify_all();
    };
  }
  bool WaitForReport(std::chrono::milliseconds limit) {
    std::unique_lock hold(lock);
    return changed.wait_for(hold, limit, [this] { return reported; });
  }
};

TEST(ShellOpen, AProgramThatIsNotThereIsRefusedAtOnce) {
  for (const char* program : {"zk-no-such-opener", "/nonexistent/xdg-open", ""}) {
    Reports r;
    std::string why;
    EXPECT_FALSE(zkshell::StartWatched({program, "/tmp/x"}, r.Sink(), zkshell::kOpenWatchMs, &why)) << program;
    EXPECT_FALSE(why.empty()) << program;
  }
}

TEST(ShellOpen, AnEarlyFailureIsReportedAndASuccessIsNot) {
  const struct {
    std::vector<std::string> argv;
    bool reported;
    const char* why;
  } cases[] = {
      {{"sh", "-c", "exit 3"}, true, "sh ended with status 3"},
      {{"sh", "-c", "kill -TERM $$"}, true, "sh ended by signal 15"},
      {{"true"}, false, ""},
  };
  for (const auto& c : cases) {
    Reports r;
    ASSERT_TRUE(zkshell::StartWatched(c.argv, r.Sink())) << c.argv.back();
    // A success is never reported: the wait runs out (kept short; the program ends at once).
    EXPECT_EQ(r.WaitForReport(std::chrono::milliseconds(c.reported ? 10000 : 300)), c.reported) << c.argv.back();
    EXPECT_EQ(r.why, c.why);
  }
}

TEST(ShellOpen, AFailureAfterTheWatchIsNoFailureToOpen) {
  Reports r;
  ASSERT_TRUE(zkshell::StartWatched({"sh", "-c", "sleep 0.3; exit 1"}, r.Sink(), 50));
  EXPECT_FALSE(r.WaitForReport(std::chrono::milliseconds(1000)));
}

}  // namespace
