/*
 * Runs the agent process from start to stop. RunAgentLoop takes the instance lock, loads the
 * settings, opens the control socket and then sleeps in poll on two eventfds, one for the stop and
 * one for everything else that needs the loop. AGENT_OWNER builds the console sessions with the
 * actions and transfers they share, and takes them down in a fixed order. The settings sit in
 * SHARED_STATE behind a mutex because other threads use them too. A settings change that affects
 * sessions is only flagged by the control socket's hook; the loop carries out the restart.
 */
#include "agent/agent_app.h"

#include "agent/agent_actions.h"
#include "agent/dhcp_discovery.h"
#include "agent/file_transfer.h"
#include "agent/monitor_session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include "agent/agent_log.h"
#include "agent/agent_password.h"
#include "agent/control_socket.h"
#include "agent/event_log.h"
#include "agent/mac_address.h"
#include "agent/seated_user.h"
#include "agent/service_control.h"
#include "foundation/program_directory.h"

namespace {

// A signal handler receives no context, so the descriptor has to be global. It is -1 outside
// RunAgentLoop.
int g_stopFd = -1;

// write is among the few calls allowed in a signal handler; the loop's poll then sees the
// descriptor readable. The control socket's stop hook takes the same path.
void OnStopSignal(int) {
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(g_stopFd, &one, sizeof one);
}

// Tells the service manager about the service's state ("READY=1", "STOPPING=1").
void NotifyServiceManager(const char* state) {
  const char* socketPath = std::getenv("NOTIFY_SOCKET");
  if (!socketPath || !*socketPath) return;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::size_t length = std::strlen(socketPath);
  // A path that does not fit is dropped, since a shortened one would name a different socket.
  if (length >= sizeof address.sun_path) return;
  std::memcpy(address.sun_path, socketPath, length);
  // A leading '@' denotes Linux's abstract namespace, where the first byte is zero and the name
  // ends by length, not by a terminator. The address length passed to sendto is therefore exact.
  if (address.sun_path[0] == '@') address.sun_path[0] = '\0';
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  ::sendto(fd, state, std::strlen(state), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&address),
           static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length));
  ::close(fd);
}

// The first source that is set wins: the agent's own variable, the service manager's folder, then
// defaults by user. A list such as "/run/a:/run/b" yields "/run/a", and user 1000 without a
// runtime folder gets "/tmp/zkclient-1000". The lock and the control socket both depend on this
// result.
std::string RunDirectory() {
  if (const char* dir = std::getenv("ZK_AGENT_RUN_DIR"); dir && *dir) return dir;
  if (const char* dir = std::getenv("RUNTIME_DIRECTORY"); dir && *dir) {
    std::string first(dir);
    return first.substr(0, first.find(':'));
  }
  if (::geteuid() == 0) return "/run/zkclient";
  if (const char* dir = std::getenv("XDG_RUNTIME_DIR"); dir && *dir) return std::string(dir) + "/zkclient";
  return "/tmp/zkclient-" + std::to_string(::geteuid());
}

bool IsLoopback(const std::string& dotted) {
  std::uint32_t address = DottedToAddress(dotted.c_str());
  return address != 0xFFFFFFFF && (address & 0xFF) == 127;
}

}  // namespace

bool INSTANCE_LOCK::Acquire(std::string* problem) {
  const std::string dir = RunDirectory();
  // Open to every local user: the control socket lives here too. The lock file stays private.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    *problem = "cannot make " + dir + ": " + std::strerror(errno);
    return false;
  }
  // A folder of ours left private by an earlier release is opened up; another's is left alone.
  struct stat st {};
  // lstat looks at the name itself, so a link is not taken for the folder. Mode 0700 masked with
  // 0755 leaves 0700, which differs and leads to the chmod.
  if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 0755) != 0755)
    ::chmod(dir.c_str(), 0755);
  m_path = dir + "/zkclient.lock";
  m_fd = ::open(m_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (m_fd < 0) {
    *problem = "cannot open " + m_path + ": " + std::strerror(errno);
    return false;
  }
  // The lock belongs to the open file, not to the file's existence. The kernel drops it when the
  // process ends, so a leftover lock file does not block the next start. LOCK_NB reports a running
  // instance at once instead of waiting for it.
  if (::flock(m_fd, LOCK_EX | LOCK_NB) != 0) {
    *problem = errno == EWOULDBLOCK ? "another instance is running (it holds " + m_path + ")"
                                    : "cannot lock " + m_path + ": " + std::strerror(errno);
    ::close(m_fd);
    // Keeps the destructor from closing the descriptor a second time.
    m_fd = -1;
    return false;
  }
  return true;
}

INSTANCE_LOCK::~INSTANCE_LOCK() {
  // Closing the descriptor releases the lock; the file itself stays.
  if (m_fd >= 0) ::close(m_fd);
}

std::string ControlSocketPath() { return RunDirectory() + "/control"; }

// Falls back to the program's folder and then to "./". Callers that append a name add a slash if
// the result lacks one.
std::string AgentDirectory() {
  if (const char* dir = std::getenv("STATE_DIRECTORY"); dir && *dir) {
    std::string first(dir);
    return first.substr(0, first.find(':')) + "/";
  }
  std::string dir;
  if (!GetProgramDirectory(&dir)) dir = "./";
  return dir;
}

// An empty name stays empty and an absolute one is taken as it is. Otherwise "/var/lib/a" and
// "x.log" give "/var/lib/a/x.log".
std::string LogFilePath(const std::string& folder, const std::string& name) {
  if (name.empty()) return {};
  if (name[0] == '/') return name;
  std::string path = folder;
  if (!path.empty() && path.back() != '/') path += '/';
  return path + name;
}

AGENT_OWNER::AGENT_OWNER(AGENT_LOG& log, AGENT_TIMERS& timers) : m_log(log), m_timers(timers), m_cycle(timers, log) {}

// Sessions refer back to this owner, so they are stopped while its members still exist.
AGENT_OWNER::~AGENT_OWNER() { StopSessions(); }

// Returns how many sessions started. With DHCP on it starts none; the loop calls again with
// useDhcp cleared once the address is known.
int AGENT_OWNER::StartSessions(const AGENT_SETTINGS& settings) {
  if (settings.clientType == 0) {
    m_log.AgentLog("No product of the console is installed: no console session runs.", LOG_WARNING);
    return 0;
  }
  if (settings.useDhcp) {
    m_log.AgentLog("The console's address comes from DHCP: the sessions start once it is found.", LOG_WARNING);
    return 0;
  }
  const std::uint32_t consoleAddress = DottedToAddress(settings.consoleIp.c_str());
  if (consoleAddress == 0xFFFFFFFF || consoleAddress == 0 || settings.consoleIp.size() > 15) {
    m_log.Printf(LOG_ERROR, "Console address \"%s\" is no dotted IPv4 address.", settings.consoleIp.c_str());
    return 0;
  }
  // Senders are compared with the address in its plain form.
  const std::string console = AddressToDotted(consoleAddress);
  if (IsLoopback(console) && !settings.allowLoopbackConsole) {
    m_log.Printf(LOG_ERROR,
                 "Console address %s is a loopback address, which any local user could speak from; "
                 "set AllowLoopbackConsole to 1 to serve it.",
                 console.c_str());
    LogEvent("Loopback console address refused: " + console, 3);
    return 0;
  }
  int started = 0;
  for (int type : {CLIENT_TYPE_DEPLOY, CLIENT_TYPE_MONITOR}) {
    // clientType is a set of bits, so one agent can serve both kinds of console. A kind that
    // cannot start is skipped without stopping the other.
    if (!(settings.clientType & type)) continue;
    const std::uint16_t consolePort = type == CLIENT_TYPE_MONITOR ? CONSOLE_PORT_MONITOR : CONSOLE_PORT_DEPLOY;
    std::string local = LocalAddressToward(console, consolePort);
    if (local.empty()) {
      m_log.Printf(LOG_ERROR, "No route to the console %s.", console.c_str());
      continue;
    }
    // Built once and not reset by StopSessions, so it keeps its first configuration across
    // restarts. Current prompt settings reach it through confirm and asksFirst, which must be set
    // before the first start.
    if (!m_actions) {
      ACTION_CONFIG config;
      config.agentFolder = AgentDirectory();
      if (!config.agentFolder.empty() && config.agentFolder.back() != '/') config.agentFolder += '/';
      config.promptShutdown = settings.promptShutdown;
      config.canShutdown = settings.canShutdown;
      config.promptExec = settings.promptExec;
      config.canExecute = settings.canExecute;
      m_actions = std::make_unique<AGENT_ACTIONS>(m_log, config, m_childSlot);
      m_actions->confirm = confirm;
      m_actions->asksFirst = asksFirst;
    }
    // StopSessions drops this service, so each restart builds a new one, bound to the local
    // address found for the first kind with a route.
    if (!m_transfers) {
      std::string folder = AgentDirectory();
      if (!folder.empty() && folder.back() != '/') folder += '/';
      m_transfers = std::make_unique<FILE_TRANSFER_SERVICE>(m_log, folder + "boot", local);
      m_transfers->acceptGivenUp = [this] { m_cycle.RestartCycle(); };
    }
    std::unique_ptr<AgentSession> session;
    if (type == CLIENT_TYPE_MONITOR) {
      auto monitor = std::make_unique<MonitorSession>(*this, m_log, m_cycle, console, local);
      // The cycle keeps a plain pointer to the session. It is attached before Start and must be
      // detached if Start fails, because the session is destroyed when this pass of the loop ends.
      m_cycle.Attach(monitor.get());
      session = std::move(monitor);
    } else {
      session = std::make_unique<AgentSession>(*this, m_log, type, console, local);
    }
    if (session->Start() != ZKSOCK_OK) {
      if (type == CLIENT_TYPE_MONITOR) m_cycle.Attach(nullptr);
      continue;
    }
    m_sessions.push_back(std::move(session));
    ++started;
  }
  return started;
}

void AGENT_OWNER::StopSessions() {
  // No session serves a new message (which could start a transfer on a service going away);
  // then the transfers, which answer through the sessions and restart the cycle, are signalled
  // and joined; then the cycle lets go of its session and the sessions go.
  for (auto& session : m_sessions) session->StopServing();
  m_transfers.reset();
  m_timers.Stop(PERIOD_TIMER);
  m_cycle.Attach(nullptr);
  m_sessions.clear();
  m_timers.Stop(RESEND_TIMER_DEPLOY);
  m_timers.Stop(RESEND_TIMER_MONITOR);
}

// Gives the address of the first session that is running, or an empty text when none is.
std::string AGENT_OWNER::LocalAddress() const {
  for (const auto& session : m_sessions) {
    if (session->Started()) return session->LocalAddress();
  }
  return {};
}

// The callback holds a plain pointer, so this timer must not fire once the session is gone. Each
// client type has its own timer, which lets one session stop resending without silencing the
// other.
void AGENT_OWNER::ArmResendTimer(int clientType, AgentSession* session) {
  m_timers.Arm(clientType == CLIENT_TYPE_MONITOR ? RESEND_TIMER_MONITOR : RESEND_TIMER_DEPLOY, RESEND_PERIOD_MS,
               [session] { session->ResendStored(); });
}

void AGENT_OWNER::StopResendTimer(int clientType) {
  m_timers.Stop(clientType == CLIENT_TYPE_MONITOR ? RESEND_TIMER_MONITOR : RESEND_TIMER_DEPLOY);
}

bool AGENT_OWNER::MacAddressText(std::string* text) { return GetMacAddressText(text); }

LAST_MAC_RESULT AGENT_OWNER::LastMacAddress(const std::string& current, std::string* last) {
  return ReadLastMacAddress(current, last);
}

// An explicit answer outranks the settings; they count only when nobody answered.
bool ConfirmationGoesOn(CONFIRM_ANSWER answer, bool shutdownWording, const AGENT_SETTINGS& settings) {
  switch (answer) {
    case CONFIRM_ANSWER::YES: return true;
    case CONFIRM_ANSWER::NO: return false;
    case CONFIRM_ANSWER::ABORTED: return false;
    case CONFIRM_ANSWER::NONE: break;
  }
  // The no-response choice: 0 continue, 1 abort.
  return !(shutdownWording ? settings.canShutdown : settings.canExecute);
}

namespace {

// The settings and what the status shows, shared by the loop, the control socket's thread and the
// sessions' threads.
class SHARED_STATE {
 public:
  // Returns a copy, so the caller works on one consistent state without holding the lock.
  AGENT_SETTINGS Settings() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_settings;
  }
  void SetSettings(const AGENT_SETTINGS& settings) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_settings = settings;
  }
  void SetShown(std::string console, std::string local) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_console = std::move(console);
    m_local = std::move(local);
  }
  std::string StatusText() {
    std::string mac;
    // The address is looked up before the lock is taken, so the lookup does not hold up other
    // threads. A failed lookup shows as an empty value.
    if (!GetMacAddressText(&mac)) mac.clear();
    std::lock_guard<std::mutex> hold(m_lock);
    return "ConsoleIP=" + m_console + "\nInterface=UDP & TCP\nLocalIP=" + m_local + "\nMacAddress=" + mac + "\n";
  }
  // Lock and Locked go together: the reference may be used only while the mutex is held. Calling
  // Settings or SetSettings in that time would deadlock, since the mutex is not recursive.
  std::mutex& Lock() { return m_lock; }
  AGENT_SETTINGS& Locked() { return m_settings; }

 private:
  std::mutex m_lock;
  AGENT_SETTINGS m_settings;
  std::string m_console;
  std::string m_local;
};

// An eventfd adds up what is written, so several wakes before the next Drain count as one.
void Wake(int fd) {
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
}

// A single read sets the counter back to zero. The descriptor does not block, so draining one that
// was never woken returns at once.
void Drain(int fd) {
  std::uint64_t value;
  [[maybe_unused]] ssize_t n = ::read(fd, &value, sizeof value);
}

void ConfigureLog(AGENT_LOG& log, const AGENT_SETTINGS& settings) {
  log.Configure({settings.useLogFile, settings.logLevel, LogFilePath(AgentDirectory(), settings.logFileName),
                 settings.maxFileSize});
}

}  // namespace

int RunAgentLoop(bool underServiceManager) {
  // Declared first and so destroyed last: a second instance cannot start until this one has let go
  // of its socket and sessions.
  INSTANCE_LOCK lock;
  std::string problem;
  if (!lock.Acquire(&problem)) {
    LogEvent("zkclient does not start: " + problem, 3);
    return EXIT_AGENT_RUNNING;
  }
  // These exist before the signal handlers are installed, so the handler has a descriptor to write
  // to. Being non-blocking, they cannot hold up the handler or Drain.
  g_stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (g_stopFd < 0 || wakeFd < 0) {
    LogEvent(std::string("zkclient does not start: ") + std::strerror(errno), 3);
    return EXIT_AGENT_FAILED;
  }
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  SHARED_STATE shared;
  {
    AGENT_SETTINGS settings;
    LoadSettings(&settings);
    shared.SetSettings(settings);
  }
  AGENT_LOG& log = TheAgentLog();
  ConfigureLog(log, shared.Settings());
  log.AgentLog(SERVICE_DISPLAY_NAME, LOG_ERROR);
  LogEvent("Service started.", 1);

  // The callback makes wakeFd readable, which ends the loop's poll and has the next wait worked
  // out anew.
  AGENT_TIMERS timers(MonotonicMs, [wakeFd] { Wake(wakeFd); });
  std::atomic<bool> restartPending{false};
  CONTROL_SERVER::HOOKS hooks;
  hooks.stop = [] { OnStopSignal(0); };
  hooks.passwordProtect = [&shared] { return shared.Settings().passwordProtect; };
  hooks.checkPassword = [&log](const std::string& typed) {
    return CheckAgentPassword(typed, log) == PASSWORD_CHECK::MATCH;
  };
  hooks.status = [&shared] { return shared.StatusText(); };
  hooks.settings = [&shared] { return SettingsToText(shared.Settings()); };
  hooks.apply = [&shared, &log, &restartPending, wakeFd](const std::string& lines) -> std::string {
    // The lock is held from reading to storing, so two changes arriving together cannot undo each
    // other. Work is done on a copy: invalid text or a failed save leaves the running settings as
    // they were.
    std::lock_guard<std::mutex> hold(shared.Lock());
    AGENT_SETTINGS changed = shared.Locked();
    std::string bad;
    if (!SettingsFromText(lines, &changed, &bad)) return "invalid " + bad;
    if (!SaveSettings(changed)) {
      log.AgentLog("Unable to write the agent's settings", LOG_ERROR);
      return "failed";
    }
    // The comparison has to come before the assignment below, which removes the old settings.
    const bool restart = SessionsChanged(shared.Locked(), changed);
    shared.Locked() = changed;
    ConfigureLog(log, changed);
    if (!restart) return "ok";
    log.AgentLog("The Orvalis Agent is going to Restart...", LOG_INFORMATION);
    // The flag is set before the wake, so the loop finds it when it comes round. The sessions are
    // not touched from this thread.
    restartPending = true;
    Wake(wakeFd);
    return "restart";
  };
  hooks.setPassword = [&log](const std::string& password) { return EncryptAgentPassword(password, log); };
  hooks.windowFlags = [&shared] {
    const AGENT_SETTINGS s = shared.Settings();
    // Gives three digits in fixed order: "1 0 1" means minimized at start, not hidden, password
    // protected.
    return std::string(s.minimizeInStartup ? "1" : "0") + (s.hideWhenMinimize ? " 1" : " 0") +
           (s.passwordProtect ? " 1" : " 0");
  };
  hooks.setWindowFlags = [&shared, &log](bool minimize, bool hide) {
    std::lock_guard<std::mutex> hold(shared.Lock());
    AGENT_SETTINGS changed = shared.Locked();
    changed.minimizeInStartup = minimize;
    changed.hideWhenMinimize = hide;
    // The new flags are saved before they are published, so after a failed save memory still
    // agrees with what was stored before.
    if (!SaveSettings(changed)) {
      log.AgentLog("Unable to write the agent's settings", LOG_ERROR);
      return;
    }
    shared.Locked() = changed;
  };
  hooks.readLog = [&log](std::string* text) { return log.Snapshot(text); };
  hooks.seatedUser = [&shared](uid_t* uid) { return SeatedUser(shared.Settings().windowUser, SEAT0_STATE_FILE, uid); };
  CONTROL_SERVER control(log, ControlSocketPath(), shared.Settings().adminGroup, hooks);
  // A socket that cannot be served is not fatal; the sessions run without it.
  if (!control.Start()) LogEvent("The control socket is not served: the window program cannot reach the agent.", 2);
  {
    // The owner's callbacks refer to the control server, so the owner lives in an inner block and
    // is gone before the server stops.
    AGENT_OWNER owner(log, timers);
    owner.confirm = [&control, &shared](bool shutdownWording) {
      const AGENT_SETTINGS settings = shared.Settings();
      const int seconds = static_cast<int>(shutdownWording ? settings.shutdownWaitTime : settings.execWaitTime);
      // The settings are read again after the answer, because they may have changed while the
      // question was open.
      return ConfirmationGoesOn(control.Confirm(shutdownWording, seconds), shutdownWording, shared.Settings());
    };
    owner.asksFirst = [&shared](bool shutdownWording) {
      const AGENT_SETTINGS settings = shared.Settings();
      return shutdownWording ? settings.promptShutdown : settings.promptExec;
    };
    // The console found by DHCP: the search runs in the background and the sessions start when
    // it ends; the stop or a restart ends it too. The address found is used, never stored.
    std::thread discovery;
    std::atomic<bool> discovered{false};
    int cancelFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    std::string consoleFound;
    int found = -1;
    auto startSessions = [&] {
      const AGENT_SETTINGS settings = shared.Settings();
      shared.SetShown(settings.useDhcp ? std::string() : settings.consoleIp, {});
      if (settings.useDhcp && settings.clientType != 0) {
        discovered = false;
        // A wake left over from an earlier stop would end the new search at once.
        Drain(cancelFd);
        // The thread refers to variables of the enclosing block, so stopSessions must join it
        // before that block ends. The settings are copied because they are local to this lambda.
        discovery = std::thread([&, wakeFd, settings] {
          DHCP_TIMING timing;
          timing.cancelFd = cancelFd;
          // The result and the address are plain variables: the thread writes them before it sets
          // discovered, and the loop reads them only after joining.
          found = FindConsoleByDhcp(static_cast<int>(settings.dhcpOption), &consoleFound, log, timing);
          discovered = true;
          Wake(wakeFd);
        });
      } else {
        owner.StartSessions(settings);
        shared.SetShown(settings.consoleIp, owner.LocalAddress());
      }
    };
    // Nothing waits on what goes: a running search is told to end and joined, a question the
    // window program was asked is ended, the sessions stop (transfers before their sessions).
    auto stopSessions = [&] {
      if (discovery.joinable()) {
        Wake(cancelFd);
        discovery.join();
      }
      // A session may be waiting for the user's answer; ending the question first lets
      // StopSessions finish without sitting out the wait time.
      control.AbortConfirmations();
      owner.StopSessions();
      // Without this, the sessions started after a restart could not put questions to the user.
      control.ResumeConfirmations();
    };
    startSessions();
    // Readiness is reported even while a DHCP search is still under way.
    if (underServiceManager) NotifyServiceManager("READY=1");
    for (;;) {
      // After the join the thread is no longer joinable, so one search is handled once.
      if (discovery.joinable() && discovered) {
        discovery.join();
        if (found == 0) {
          log.Printf(LOG_INFORMATION, "Console found by DHCP at %s", consoleFound.c_str());
          // Only this copy has DHCP switched off, which lets StartSessions go ahead. The shared
          // settings keep it on, so a restart searches again.
          AGENT_SETTINGS foundSettings = shared.Settings();
          foundSettings.useDhcp = false;
          foundSettings.consoleIp = consoleFound;
          owner.StartSessions(foundSettings);
          shared.SetShown(consoleFound, owner.LocalAddress());
        } else {
          // The agent keeps running without sessions until a settings change restarts them or it
          // is stopped.
          log.AgentLog("Unable to locate the ZKServer", LOG_ERROR);
        }
      }
      // The flag is cleared before the work begins, so a change that arrives during the restart
      // sets it again and brings another round.
      if (restartPending.exchange(false)) {
        stopSessions();
        WinSockCleanup();
        startSessions();
      }
      std::int64_t wait = timers.Poll(timers.Now());
      pollfd fds[2] = {{g_stopFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
      // A negative wait means that no timer is pending, and poll sleeps until it is woken. Longer
      // waits are cut: with 90000 ms to go it sleeps 60000 and then works out the rest.
      int n = ::poll(fds, 2, wait < 0 ? -1 : static_cast<int>(std::min<std::int64_t>(wait, 60000)));
      if (n < 0 && errno != EINTR) break;
      if (fds[0].revents & POLLIN) break;
      // Draining comes before the flags are looked at again at the top of the loop, so a wake that
      // arrives in between keeps the descriptor readable and is not lost.
      if (fds[1].revents & POLLIN) Drain(wakeFd);
    }
    if (underServiceManager) NotifyServiceManager("STOPPING=1");
    stopSessions();
    ::close(cancelFd);
  }
  control.Stop();
  WinSockCleanup();
  LogEvent("Service stopped.", 1);
  ::close(wakeFd);
  ::close(g_stopFd);
  g_stopFd = -1;
  return EXIT_AGENT_OK;
}
