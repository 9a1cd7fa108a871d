// The agent's local control socket: the per-user window program and the administrator's tools
// speak to the root daemon over a Unix stream socket, one request line per connection, and the
// daemon checks who is speaking by the kernel's peer credentials.
//
//   "stop"            ends the agent; only root or a member of the administrators' group.
//   "show [password]" whether the status may be shown: "ok", "password" (protected, none given)
//                     or "denied" (the password did not match).
//   "window"          the window program offers to answer confirmations: the connection stays
//                     open, and the daemon writes "confirm shutdown|execute <seconds>" to it and
//                     reads "yes", "no" or "timeout".
//
// Answers are one line. A confirmation with no window program connected goes unanswered, so the
// no-response choice of the settings applies.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

class AGENT_LOG;

enum class CONFIRM_ANSWER { YES, NO, NONE };

class CONTROL_SERVER {
 public:
  struct HOOKS {
    std::function<void()> stop;                                // the agent's stop
    std::function<bool()> passwordProtect;                     // whether showing needs the password
    std::function<bool(const std::string& typed)> checkPassword;  // true: it matches
  };
  // path: where the socket lives (its folder belongs to root); adminGroup: the group whose
  // members may stop the agent besides root.
  CONTROL_SERVER(AGENT_LOG& log, std::string path, std::string adminGroup, HOOKS hooks);
  ~CONTROL_SERVER();

  // Binds and listens (an old socket file at the path is replaced) and starts serving. False
  // with the reason logged.
  bool Start();
  void Stop();

  // Asks the window program; NONE without one or when it did not answer in seconds + 5.
  CONFIRM_ANSWER Confirm(bool shutdownWording, int seconds);

  // Whether the local user may stop the agent: root, or a member of the group (by the user's
  // groups in the system's user database).
  static bool MayStop(uid_t uid, gid_t gid, const std::string& adminGroup);

 private:
  void Serve();
  void Handle(int fd);

  AGENT_LOG& m_log;
  const std::string m_path;
  const std::string m_adminGroup;
  const HOOKS m_hooks;
  int m_listen = -1;
  int m_wake = -1;
  std::thread m_thread;
  std::mutex m_confirmLock;  // one confirmation at a time
  std::mutex m_windowLock;   // guards m_window
  int m_window = -1;
};

// A client's request: sends the line and answers the reply line ("" when the agent does not
// answer). For the tools and the window program.
std::string ControlRequest(const std::string& path, const std::string& line, int timeoutMs = 5000);
