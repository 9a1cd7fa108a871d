/*
 * Installs, removes, starts, stops and queries the agent's service by running systemctl and
 * reporting to the user on m_out. Each command first maps the output of "systemctl show" to a
 * SERVICE_ state, acts, and then queries again, since the state found afterwards and not the
 * command's exit status decides what Start and Stop report. Systemctl is the single place where a
 * process is started, and QueryState turns every lookup failure into state 0. The public commands
 * return process-style results: 0 for success, 1 for failure.
 */
#include "agent/service_control.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "agent/unit_text.h"

extern char** environ;

namespace {

// The wait hint of the service's reports, and the poll period derived from it.
constexpr int kWaitHintMs = 3000;
// With a hint of 3000 ms a tenth is 300 ms, which the lower bound raises to 1000 ms.
constexpr int kPollMs = std::min(10000, std::max(1000, kWaitHintMs / 10));

// systemctl's exit status for a program that could not be started.
constexpr int kNotRun = -1;

std::string ShowValue(const std::string& show, const std::string& name) {
  std::istringstream in(show);
  std::string line;
  while (std::getline(in, line)) {
    // The "=" is part of the match, so a property whose name merely starts with this one is not
    // taken. A property that is absent gives an empty string.
    if (line.rfind(name + "=", 0) == 0) return line.substr(name.size() + 1);
  }
  return {};
}

// A path as one word of a unit's command line: quoted, with the characters that the service
// manager would expand escaped.
std::string UnitWord(const std::string& path) {
  // The path /opt/a%b$c becomes "/opt/a%%b$$c" with its quotes. A control character such as a
  // newline would break the unit's line, so it gives an empty result, which cannot be confused
  // with a valid word because that has at least its two quotes.
  std::string word = "\"";
  for (char c : path) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return {};
    if (c == '"' || c == '\\') word += '\\';
    if (c == '%') word += '%';
    if (c == '$') word += '$';
    word += c;
  }
  return word + "\"";
}

// The temporary file sits beside the target, so the rename stays within one directory and readers
// see either no new file or the complete one. O_EXCL refuses a temporary name that already exists.
bool WriteFileAtomically(const std::string& path, const std::string& text) {
  const std::string temp = path + ".tmp" + std::to_string(::getpid());
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  // A short write counts as failure, and the data is flushed to disk before the rename gives it
  // its final name.
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  // close stands on the left so that it runs even when the write failed.
  ok = ::close(fd) == 0 && ok;
  if (ok) ok = ::rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) ::unlink(temp.c_str());
  return ok;
}

}  // namespace

const char* ServiceStateText(int state) {
  switch (state) {
    case SERVICE_STOPPED: return "Service stopped.";
    case SERVICE_START_PENDING: return "Service start pending.";
    case SERVICE_STOP_PENDING: return "Service stop pending.";
    case SERVICE_RUNNING: return "Service running.";
    case SERVICE_CONTINUE_PENDING: return "Service continue pending.";
    case SERVICE_PAUSE_PENDING: return "Service pause pending.";
    case SERVICE_PAUSED: return "Service paused.";
    default: return "Unknown status.";
  }
}

// Returns a SERVICE_ state, -2 for a unit that is missing or masked, and 0 for an unknown answer.
// LoadState is tested first because systemd reports a missing unit as inactive too, which would
// read as stopped.
int ServiceStateFromShow(const std::string& show) {
  const std::string load = ShowValue(show, "LoadState");
  if (load == "not-found" || load == "masked") return -2;
  const std::string active = ShowValue(show, "ActiveState");
  const std::string freezer = ShowValue(show, "FreezerState");
  if (active == "inactive" || active == "failed") return SERVICE_STOPPED;
  if (active == "activating") return SERVICE_START_PENDING;
  if (active == "deactivating") return SERVICE_STOP_PENDING;
  if (active == "active" || active == "reloading") {
    // The freezer only refines an active service: active and frozen is paused. Where the property
    // is missing, its empty value falls through to running.
    if (freezer == "frozen") return SERVICE_PAUSED;
    if (freezer == "freezing") return SERVICE_PAUSE_PENDING;
    if (freezer == "thawing") return SERVICE_CONTINUE_PENDING;
    return SERVICE_RUNNING;
  }
  return 0;
}

std::string ServiceUnitText(const std::string& programPath) {
  const std::string word = UnitWord(programPath);
  if (word.empty()) return {};
  std::istringstream in(ZKCLIENT_UNIT_TEXT);
  std::string line, text;
  while (std::getline(in, line)) {
    // The whole line is replaced, so arguments on the template's ExecStart line do not survive.
    if (line.rfind("ExecStart=", 0) == 0) line = "ExecStart=" + word;
    text += line + "\n";
  }
  return text;
}

SERVICE_CONTROL::SERVICE_CONTROL(std::ostream& out, std::function<int()> readKey)
    : m_out(out), m_readKey(std::move(readKey)) {}

std::string SERVICE_CONTROL::UnitPath() const {
  const char* dir = std::getenv("ZK_SYSTEMD_UNIT_DIR");
  // An empty variable counts as unset.
  return std::string(dir && *dir ? dir : "/etc/systemd/system") + "/" + SERVICE_UNIT;
}

// Runs systemctl (found on the PATH) with the arguments as they stand: no shell sees them. Its
// standard error reaches the user; its standard output is captured when asked for.
int SERVICE_CONTROL::Systemctl(std::initializer_list<const char*> args, std::string* output) {
  std::vector<char*> argv{const_cast<char*>("systemctl")};
  for (const char* a : args) argv.push_back(const_cast<char*>(a));
  argv.push_back(nullptr);
  int pipeFds[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (output) {
    // O_CLOEXEC closes both pipe ends in the child at exec, while the copy that dup2 puts on
    // descriptor 1 stays open.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return kNotRun;
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  }
  // Flushed first so that the text written so far appears before anything systemctl prints.
  m_out.flush();
  pid_t pid = -1;
  int spawned = posix_spawnp(&pid, "systemctl", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end has to close before the reading starts, or read would never report the
  // end. Reading to the end before waitpid also keeps a child with much output from blocking on a
  // full pipe.
  if (output) {
    ::close(pipeFds[1]);
    if (spawned == 0) {
      char buffer[1024];
      ssize_t n;
      while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0) output->append(buffer, n);
    }
    ::close(pipeFds[0]);
  }
  // posix_spawnp returns the error number itself and need not set errno.
  if (spawned != 0) {
    m_out << "\n" << std::strerror(spawned) << ": systemctl";
    return kNotRun;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status)) return kNotRun;
  // 127 is the status a spawned child exits with when the exec fails after the process was
  // created, so it counts as not run, like death by a signal.
  return WEXITSTATUS(status) == 127 ? kNotRun : WEXITSTATUS(status);
}

bool SERVICE_CONTROL::Ask(const char* question) {
  m_out << question;
  m_out.flush();
  int key = m_readKey();
  // Every other key means no, including the -1 that ReadKeyWithoutEcho gives at the end of input.
  return key == 'y' || key == 'Y';
}

// A result of 0 means that the reason has already been printed; print controls only the status
// line. An uninstalled service also ends up as 0, though systemctl show itself succeeds for it.
int SERVICE_CONTROL::QueryState(bool print) {
  std::string show;
  int rc = Systemctl({"show", "--property=LoadState", "--property=ActiveState", "--property=FreezerState",
                      SERVICE_UNIT},
                     &show);
  if (rc != 0) {
    m_out << "\nFailed to open SCManager.";
    return 0;
  }
  int state = ServiceStateFromShow(show);
  if (state == -2) {
    m_out << "\nFailed to open the service.\nThe service is not installed.";
    return 0;
  }
  if (state == 0) {
    m_out << "\nFailed to get the current status.";
    return 0;
  }
  if (print) m_out << "\nCurrent status: " << ServiceStateText(state);
  return state;
}

int SERVICE_CONTROL::Status() { return QueryState(true) != 0 ? 0 : 1; }

// Polls while the service is in a pending state, once a period, until the wait hint has passed.
bool SERVICE_CONTROL::WaitWhile(int pendingState, int* state) {
  auto since = std::chrono::steady_clock::now();
  while (*state == pendingState) {
    m_out << ".";
    m_out.flush();
    std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    *state = QueryState(false);
    if (*state == 0) return false;
    // Tested after the query, so with these constants the loop gives up at about the third poll.
    // *state may then still be pending although the result is true, which is why callers compare
    // the state.
    if (std::chrono::steady_clock::now() - since > std::chrono::milliseconds(kWaitHintMs)) break;
  }
  return true;
}

int SERVICE_CONTROL::Start() {
  int state = QueryState(false);
  // State 0 covers both a missing unit and a failed query, so the user may try anyway. A unit in
  // the failed state maps to stopped and starts without a question.
  if (state == 0) {
    if (!Ask("\nForce the service to start? (y/n)")) return 1;
  } else if (state != SERVICE_STOPPED) {
    m_out << "\nCurrent status: " << ServiceStateText(state);
    return state == SERVICE_RUNNING ? 0 : 1;
  }
  m_out << "\nStarting the service. Please wait a moment.";
  if (Systemctl({"start", SERVICE_UNIT}) != 0) {
    m_out << "\nUnable to start the service.";
    return 1;
  }
  state = QueryState(false);
  if (state == 0) {
    m_out << "\nUnable to start the service.";
    return 1;
  }
  WaitWhile(SERVICE_START_PENDING, &state);
  if (state == SERVICE_RUNNING) {
    m_out << "\nService successfully started.";
    return 0;
  }
  m_out << "\nCurrent status: " << ServiceStateText(state) << "\nService not started.";
  return 1;
}

int SERVICE_CONTROL::Stop() {
  int state = QueryState(false);
  if (state == 0) {
    if (!Ask("\nForce the service to stop? (y/n)")) return 1;
  } else if (state != SERVICE_RUNNING) {
    // Only a running service is stopped here. One already stopped counts as success, while a
    // paused or pending one is reported and gives 1.
    m_out << "\nCurrent status: " << ServiceStateText(state);
    return state == SERVICE_STOPPED ? 0 : 1;
  }
  m_out << "\nStopping the service. Please wait a moment.";
  if (Systemctl({"stop", SERVICE_UNIT}) != 0) {
    m_out << "\nUnable to stop the service.";
    return 1;
  }
  state = QueryState(false);
  if (state == 0) {
    m_out << "\nUnable to stop the service.";
    return 1;
  }
  WaitWhile(SERVICE_STOP_PENDING, &state);
  if (state == SERVICE_STOPPED) {
    m_out << "\nService successfuly stopped.";
    return 0;
  }
  m_out << "\nCurrent status: " << ServiceStateText(state) << "\nService not stopped.";
  return 1;
}

int SERVICE_CONTROL::Install() {
  char path[1024];
  ssize_t n = ::readlink("/proc/self/exe", path, sizeof path);
  // readlink adds no terminator and cuts a long path silently, so a completely filled buffer is
  // treated as cut.
  if (n <= 0 || n >= static_cast<ssize_t>(sizeof path)) {
    m_out << "\nUnable to locate the executable.";
    return 1;
  }
  const std::string unit = ServiceUnitText(std::string(path, static_cast<std::size_t>(n)));
  if (unit.empty()) {
    m_out << "\nUnable to locate the executable.\nIts path cannot be named in a service unit.";
    return 1;
  }
  const std::string unitPath = UnitPath();
  if (::access(unitPath.c_str(), F_OK) == 0) {
    m_out << "\nFailed to open the service.\nThe service is already installed: " << unitPath;
    return 1;
  }
  if (!WriteFileAtomically(unitPath, unit)) {
    m_out << "\nFailed to open the service.\n" << std::strerror(errno) << ": " << unitPath;
    return 1;
  }
  // systemd has to reread its unit files before it knows the new one.
  if (Systemctl({"daemon-reload"}) != 0) {
    m_out << "\nFailed to open SCManager.";
    return 1;
  }
  if (Systemctl({"enable", SERVICE_UNIT}) != 0) {
    m_out << "\nFailed to open the service.";
    return 1;
  }
  m_out << "\nService successfully installed.";
  return 0;
}

int SERVICE_CONTROL::Remove() {
  int state = QueryState(true);
  // State 0 goes straight on to the unit file check. Otherwise Stop is tried first, and a service
  // it could not stop is removed only if the user agrees.
  if (state != SERVICE_STOPPED && state != 0) {
    bool stopped = Stop() == 0;
    if (!stopped && !Ask("\nForce the service to uninstall? (y/n)")) return 1;
  }
  const std::string unitPath = UnitPath();
  if (::access(unitPath.c_str(), F_OK) != 0) {
    m_out << "\nFailed to open the service.\nNo unit at " << unitPath;
    return 1;
  }
  // The service is disabled while its unit file still exists, and the file is deleted only if that
  // succeeded.
  if (Systemctl({"disable", SERVICE_UNIT}) != 0 || ::unlink(unitPath.c_str()) != 0) {
    m_out << "\nUnable to unregistered the service.";
    return 1;
  }
  Systemctl({"daemon-reload"});
  m_out << "\nService successfully unregistered.";
  return 0;
}

int ReadKeyWithoutEcho() {
  termios saved{};
  // Input that is not a terminal, such as a pipe, is read as it stands with no mode change.
  const bool terminal = ::isatty(0) && ::tcgetattr(0, &saved) == 0;
  if (terminal) {
    termios raw = saved;
    // Without ICANON a key arrives without Enter; VMIN 1 and VTIME 0 make read wait for one byte
    // with no time limit.
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    ::tcsetattr(0, TCSANOW, &raw);
  }
  unsigned char c = 0;
  ssize_t n = ::read(0, &c, 1);
  // Restored whatever read returned, or the user's shell would be left without echo.
  if (terminal) ::tcsetattr(0, TCSANOW, &saved);
  return n == 1 ? c : -1;
}
