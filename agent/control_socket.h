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
//   "flags"           the window's own check boxes and the protection: "ok <minimize> <hide>
//                     <protect>" (each 0 or 1). "flags <minimize> <hide>" stores the two boxes.
//   "status"          "ok" and lines "Name=value": ConsoleIP, Interface, LocalIP, MacAddress.
//   "settings"        "ok" and the settings' lines "Name=value" (never the password).
//   "log"             "ok" and the agent's log as it stands.
//   "apply"           followed by lines "Name=value" and a line "."; stores the settings and
//                     answers "ok", or "restart" when the console sessions start again,
//                     "invalid <Name>", "failed" (not stored).
//   "password"        followed by a line with the new password; "ok" or "failed".
// The agent's password guards the windows, as "show" tells the window program; changing the
// settings or the password needs root or the administrators' group, as stopping does ("forbidden"
// to anyone else): they decide which console commands the computer.
//
// Answers are one line, or for status, settings and log the line "ok" and what follows up to the
// end of the connection. A confirmation with no window program connected goes unanswered, so the
// no-response choice of the settings applies.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

class AGENT_LOG;

// ABORTED: the agent is stopping or restarting its sessions; the action does not go on.
enum class CONFIRM_ANSWER { YES, NO, NONE, ABORTED };

class CONTROL_SERVER {
 public:
  struct HOOKS {
    std::function<void()> stop;                                // the agent's stop
    std::function<bool()> passwordProtect;                     // whether showing needs the password
    std::function<bool(const std::string& typed)> checkPassword;  // true: it matches
    std::function<std::string()> status;        // the status lines
    std::function<std::string()> settings;      // the settings' lines
    // Stores the settings' lines; answers the reply word ("ok", "restart", "invalid Name", ...).
    std::function<std::string(const std::string& lines)> apply;
    std::function<bool(const std::string& password)> setPassword;
    std::function<std::string()> windowFlags;   // "<minimize> <hide> <protect>"
    std::function<void(bool minimize, bool hide)> setWindowFlags;
    std::function<bool(std::string* text)> readLog;
  };
  // path: where the socket lives (its folder belongs to root); adminGroup: the group whose
  // members may stop the agent besides root.
  CONTROL_SERVER(AGENT_LOG& log, std::string path, std::string adminGroup, HOOKS hooks);
  ~CONTROL_SERVER();

  // Binds and listens (an old socket file at the path is replaced) and starts serving. False
  // with the reason logged.
  bool Start();
  void Stop();

  // Asks the window program; NONE without one or when it did not answer in seconds + 5;
  // ABORTED when AbortConfirmations came first.
  CONFIRM_ANSWER Confirm(bool shutdownWording, int seconds);
  // Ends a question that is waiting (and every later one until ResumeConfirmations) with
  // ABORTED, and lets the window program go, which closes its dialog and connects again. Called
  // before the sessions that wait for an answer are stopped.
  void AbortConfirmations();
  void ResumeConfirmations();

  // Whether the local user may stop the agent: root, or a member of the group (by the user's
  // groups in the system's user database).
  static bool MayStop(uid_t uid, gid_t gid, const std::string& adminGroup);

 private:
  void Serve();
  void Handle(int fd);
  // "ok", "password" or "denied" for the password after "show".
  std::string Gate(const std::string& line);
  void DropWindow();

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
  int m_abort = -1;  // eventfd: readable while questions are aborted
};

// A client's request: sends the line and answers the reply line ("" when the agent does not
// answer). For the tools and the window program.
std::string ControlRequest(const std::string& path, const std::string& line, int timeoutMs = 5000);
// A request of one or more lines: everything the agent answers up to the end of the connection
// (at most maxBytes), or "" when it does not answer.
std::string ControlTalk(const std::string& path, const std::string& lines, int timeoutMs = 10000,
                        std::size_t maxBytes = 16u << 20);
