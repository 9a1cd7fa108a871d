#include "platform/shell/shell_open.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

extern char** environ;

namespace zkshell {
namespace {

std::string Describe(const std::string& program, int status) {
  if (WIFEXITED(status)) return program + " ended with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return program + " ended by signal " + std::to_string(WTERMSIG(status));
  return program + " ended";
}

bool Failed(int status) { return !WIFEXITED(status) || WEXITSTATUS(status) != 0; }

}  // namespace

bool StartWatched(const std::vector<std::string>& argv, OpenFailure failed, int watchMs, std::string* why) {
  if (argv.empty() || argv[0].empty()) {
    if (why) *why = "no program named";
    return false;
  }
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_init(&actions);
  // Its own session (a signal to the window's terminal does not reach the viewer), the default
  // signal dispositions and no blocked signals, and none of this program's descriptors.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = 0;
  const int error = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (error != 0) {
    if (why) *why = argv[0] + ": " + std::strerror(error);
    return false;
  }
  const auto started = std::chrono::steady_clock::now();
  // The watcher reaps the opener whenever it ends (a viewer may run in the foreground for hours)
  // and reports only an early failure.
  std::thread([pid, started, watchMs, program = argv[0], failed = std::move(failed)] {
    int status = 0;
    pid_t got;
    do {
      got = ::waitpid(pid, &status, 0);
    } while (got < 0 && errno == EINTR);
    if (got != pid) return;  // reaped elsewhere (children ignored): nothing is known
    const auto ran = std::chrono::steady_clock::now() - started;
    if (Failed(status) && ran <= std::chrono::milliseconds(watchMs) && failed) failed(Describe(program, status));
  }).detach();
  return true;
}

}  // namespace zkshell
