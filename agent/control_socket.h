// The agent's local control socket: the per-user window program and the administrator's tools
// speak to the root daemon over a Unix stream socket, one request line per connection, and the
// daemon checks who is speaking by the kernel's peer credentials. Connections are served each on
// a thread of its own (a few per user at a time), so that a client that says nothing, or waits
// for a slow password check, holds up nobody else; one that is silent for 2 s is let go.
//
// Who may do what:
//   - root and the seated user (the user at the computer's active session, or the one the settings
//     name) read: "show", "status", "settings", "log", "flags". With PasswordProtect set, the
//     seated user reads status, settings and log only within a while after giving the password
//     ("show <password>"); root needs none.
//   - only the seated user (or root) registers as the window ("window"), and a window that is
//     connected is not displaced by another registration.
//   - root and members of the administrators' group change things: "stop", "apply", "password",
//     and the window's check boxes ("flags <minimize> <hide>"), which are machine settings too.
//   - anyone else learns only that the agent runs: every request is answered "denied".
//
//   "stop"            ends the agent: "ok", or "denied".
//   "show [password]" whether the status may be shown: "ok", "password" (protected, none given),
//                     "denied" (the password did not match, or not the seated user) or
//                     "wait <seconds>" (wrong passwords came before: no check until then).
//   "window"          the window program offers to answer confirmations: the connection stays
//                     open, and the daemon writes "confirm shutdown|execute <seconds>" to it and
//                     reads "yes", "no" or "timeout". "busy" when another window is connected.
//   "flags"           the window's own check boxes and the protection: "ok <minimize> <hide>
//                     <protect>" (each 0 or 1). "flags <minimize> <hide>" stores the two boxes.
//   "status"          "ok" and lines "Name=value": ConsoleIP, Interface, LocalIP, MacAddress.
//   "settings"        "ok" and the settings' lines "Name=value" (never the password).
//   "log"             "ok" and the agent's log as it stands.
//   "apply"           followed by lines "Name=value" and a line "."; stores the settings and
//                     answers "ok", or "restart" when the console sessions start again,
//                     "invalid <Name>", "failed" (not stored).
//   "password"        followed by a line with the new password; "ok" or "failed".
// A read refused for want of the password answers "password"; a change refused "forbidden".
//
// Answers are one line, or for status, settings and log the line "ok" and what follows up to the
// end of the connection. A confirmation with no window program connected goes unanswered, so the
// no-response choice of the settings applies.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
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
    // The seated user's uid; false when nobody is seated.
    std::function<bool(uid_t* uid)> seatedUser;
    // A steady clock in milliseconds (the password's delays and the unlocked reads); the
    // system's steady clock when not set.
    std::function<std::int64_t()> nowMs;
  };

  // How long the seated user reads under PasswordProtect after giving the password.
  static constexpr std::int64_t kUnlockedMs = 5 * 60 * 1000;
  // The wait after the n-th wrong password in a row: 1 s, doubling, at most 5 minutes.
  static std::int64_t FailureDelayMs(int failures);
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
  struct PEER {
    uid_t uid;
    gid_t gid;
  };
  // What one user's password checks have come to.
  struct PASSWORD_STATE {
    std::mutex checking;  // one check of the user's at a time; guards the two below
    int failures = 0;
    std::int64_t notBefore = 0;  // no check before this time
    // Protected reads are allowed until this time; read without waiting for a check.
    std::atomic<std::int64_t> unlockedUntil{0};
  };

  void Serve();
  void Handle(int fd);
  // Answers the request; true when the connection became the window's.
  bool Answer(int fd, const PEER& peer, const std::string& line);
  // "ok", "password", "denied" or "wait <seconds>" for the password after "show".
  std::string Gate(const PEER& peer, const std::string& line);
  // May the peer read: "ok", "denied" (not the seated user) or "password" (protected, locked).
  std::string MayRead(const PEER& peer, bool protectedRead);
  bool IsSeated(uid_t uid);
  PASSWORD_STATE& PasswordState(uid_t uid);
  std::int64_t Now();
  void DropWindow();
  // Whether the window connection is gone (closed by its program); the lock is held.
  bool WindowGone();

  AGENT_LOG& m_log;
  const std::string m_path;
  const std::string m_adminGroup;
  const HOOKS m_hooks;
  int m_listen = -1;
  int m_wake = -1;
  std::thread m_thread;
  std::mutex m_confirmLock;  // one confirmation at a time
  std::mutex m_windowLock;   // guards m_window and m_windowUid
  int m_window = -1;
  uid_t m_windowUid = 0;
  int m_abort = -1;  // eventfd: readable while questions are aborted
  std::mutex m_changeLock;  // one change of the settings or the password at a time

  // The connections being served, their count per user, and the end of serving.
  std::mutex m_clientsLock;
  std::condition_variable m_clientsDone;
  std::set<int> m_clients;
  std::map<uid_t, int> m_perUser;
  int m_handlers = 0;

  std::mutex m_passwordLock;  // guards the map, not the states
  std::map<uid_t, std::unique_ptr<PASSWORD_STATE>> m_passwords;
};

// A client's request: sends the line and answers the reply line ("" when the agent does not
// answer). For the tools and the window program.
std::string ControlRequest(const std::string& path, const std::string& line, int timeoutMs = 5000);
// A request of one or more lines: everything the agent answers up to the end of the connection
// (at most maxBytes), or "" when it does not answer.
std::string ControlTalk(const std::string& path, const std::string& lines, int timeoutMs = 10000,
                        std::size_t maxBytes = 16u << 20);
