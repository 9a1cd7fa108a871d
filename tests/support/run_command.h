// Runs a shell command of a test (Debian tools that judge our output) and captures its output.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace zktest {

// stdout of the command; *status gets its exit status (-1 when it could not run).
inline std::string RunCommand(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) {
    if (status) *status = -1;
    return out;
  }
  char buffer[4096];
  std::size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), p)) > 0) out.append(buffer, n);
  const int rc = pclose(p);
  if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

// Whether a program is on the PATH (or in the system folders of root's tools).
inline bool HaveTool(const std::string& name) {
  int status = 0;
  RunCommand("PATH=\"$PATH:/sbin:/usr/sbin\" command -v " + name + " >/dev/null 2>&1", &status);
  return status == 0;
}

}  // namespace zktest
