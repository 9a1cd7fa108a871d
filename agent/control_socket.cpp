/*
 * Serves local requests on a Unix socket, decides by the peer's kernel credentials what each may
 * do, and puts confirmation questions to one registered window program. Serve accepts on its own
 * thread; Handle applies the connection caps and starts a detached thread that reads one line and
 * lets Answer reply through the hooks. Connections, window, changes and confirmations each have
 * their own lock; where two nest, m_windowLock is taken before m_clientsLock and m_confirmLock
 * before m_windowLock. Stop depends on a fixed order of waking, waiting and closing.
 * ControlRequest and ControlTalk are the client side.
 */
#include "agent/control_socket.h"

#include <fcntl.h>
#include <grp.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <pwd.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <vector>

#include "agent/agent_log.h"

namespace {

constexpr std::size_t kLineMax = 256;
// Lines of the settings (a log file name may be 255 characters).
constexpr std::size_t kBodyLineMax = 1024;
// The closing "." is read within this count, so a body holds at most 63 lines of settings.
constexpr int kBodyLinesMax = 64;
// A client says its request within this time or is let go.
constexpr int kFirstLineMs = 2000;
// Connections served at once, per user and in all.
constexpr int kPerUserConnections = 8;
// A registered window no longer counts here, because its handler thread ends once the connection
// is handed over.
constexpr int kAllConnections = 64;

bool MakeAddress(const std::string& path, sockaddr_un* address) {
  *address = {};
  address->sun_family = AF_UNIX;
  // The address was zeroed and one byte is kept free, so the copied path always ends in a NUL.
  if (path.empty() || path.size() >= sizeof address->sun_path) return false;
  std::memcpy(address->sun_path, path.c_str(), path.size());
  return true;
}

// Reads one line (without its newline) within the time; false on time-out, end, error, a line
// longer than maxLength or a readable cancelFd.
bool ReadLine(int fd, std::string* line, int timeoutMs, std::size_t maxLength = kLineMax, int cancelFd = -1) {
  line->clear();
  // The deadline covers the whole line, so a client that sends a byte now and then gains no extra
  // time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd p[2] = {{fd, POLLIN, 0}, {cancelFd, POLLIN, 0}};
    int rc = ::poll(p, cancelFd >= 0 ? 2 : 1, static_cast<int>(left));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return false;
    if (cancelFd >= 0 && (p[1].revents & POLLIN)) return false;
    char c;
    // One byte at a time, so that nothing after the newline is taken from the socket: the body
    // lines of "apply" and "password" are read by later calls that share no buffer with this one.
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (c == '\n') return true;
    if (line->size() >= maxLength) return false;
    line->push_back(c);
  }
}

bool WriteText(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    // A send may take only part of the text, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error return instead of a SIGPIPE that could end the process. On served connections a
    // send that hits the time-out set in Handle also fails here.
    ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool WriteLine(int fd, const std::string& line) { return WriteText(fd, line + "\n"); }

// OPENSSL_cleanse is used because the compiler may drop a plain overwrite of memory that is not
// read again. It must run before clear(), which sets the size to 0.
void Cleanse(std::string& text) {
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

}  // namespace

CONTROL_SERVER::CONTROL_SERVER(AGENT_LOG& log, std::string path, std::string adminGroup, HOOKS hooks)
    : m_log(log), m_path(std::move(path)), m_adminGroup(std::move(adminGroup)), m_hooks(std::move(hooks)) {}

CONTROL_SERVER::~CONTROL_SERVER() { Stop(); }

// Root passes without any lookup. For others the peer's own group is compared first, then the
// groups the user database lists for the uid. An empty group name, an unknown group or user, or a
// failed lookup answers false.
bool CONTROL_SERVER::MayStop(uid_t uid, gid_t gid, const std::string& adminGroup) {
  if (uid == 0) return true;
  if (adminGroup.empty()) return false;
  std::vector<char> buffer(16384);
  group grp{};
  group* found = nullptr;
  if (::getgrnam_r(adminGroup.c_str(), &grp, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return false;
  }
  const gid_t admins = found->gr_gid;
  if (gid == admins) return true;
  passwd pw{};
  passwd* user = nullptr;
  std::vector<char> pwBuffer(16384);
  if (::getpwuid_r(uid, &pw, pwBuffer.data(), pwBuffer.size(), &user) != 0 || user == nullptr) return false;
  int count = 64;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  // When the array is too small, getgrouplist returns -1 and puts the needed number in count: a
  // user in 100 groups fails with 64 places, then succeeds after the resize to 100.
  if (::getgrouplist(user->pw_name, user->pw_gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<std::size_t>(count));
    if (::getgrouplist(user->pw_name, user->pw_gid, groups.data(), &count) < 0) return false;
  }
  for (int i = 0; i < count; ++i) {
    if (groups[static_cast<std::size_t>(i)] == admins) return true;
  }
  return false;
}

std::int64_t CONTROL_SERVER::FailureDelayMs(int failures) {
  if (failures <= 0) return 0;
  constexpr std::int64_t kMaxMs = 5 * 60 * 1000;
  std::int64_t delay = 1000;
  // The loop stops once the limit is passed, so a large count cannot overflow. One failure gives
  // 1000 ms, three give 4000, nine give 256000; ten reach 512000 and are cut to 300000.
  for (int i = 1; i < failures && delay < kMaxMs; ++i) delay *= 2;
  return std::min(delay, kMaxMs);
}

std::int64_t CONTROL_SERVER::Now() {
  if (m_hooks.nowMs) return m_hooks.nowMs();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool CONTROL_SERVER::Start() {
  sockaddr_un address;
  if (!MakeAddress(m_path, &address)) {
    m_log.Printf(LOG_ERROR, "Control socket path %s is too long", m_path.c_str());
    return false;
  }
  // Non-blocking, so that a client that disappears between poll and accept cannot hold Serve in
  // accept4, where it would not see the wake-up.
  m_listen = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  m_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  m_abort = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (m_listen < 0 || m_wake < 0 || m_abort < 0) {
    m_log.Printf(LOG_ERROR, "Unable to create the control socket: %s", std::strerror(errno));
    Stop();
    return false;
  }
  // Only a socket is replaced; any other file at the path stays and the start fails.
  struct stat st {};
  if (::lstat(m_path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(m_path.c_str());
  // Every local user may connect; what each may do is decided per request by its credentials.
  if (::bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::chmod(m_path.c_str(), 0666) != 0 || ::listen(m_listen, 64) != 0) {
    m_log.Printf(LOG_ERROR, "Unable to listen on the control socket %s: %s", m_path.c_str(), std::strerror(errno));
    Stop();
    return false;
  }
  // Started last: Serve uses m_listen and m_wake without a lock, so both must be set and the
  // socket listening before the thread exists.
  m_thread = std::thread([this] { Serve(); });
  return true;
}

// The order matters. The accepting thread is joined first, so no new connection can appear; then
// the handlers are waited for, since they poll m_wake; only then are the descriptors closed. Each
// is set to -1, so a second call, such as the destructor's, finds nothing left to close.
void CONTROL_SERVER::Stop() {
  if (m_thread.joinable()) {
    std::uint64_t one = 1;
    // This counter is never read back, so it stays readable and wakes Serve as well as every
    // handler waiting in ReadLine.
    [[maybe_unused]] ssize_t n = ::write(m_wake, &one, sizeof one);
    m_thread.join();
  }
  {
    // The connections still served end at once: their reads see the wake-up, their writes the
    // shut-down connection.
    std::unique_lock<std::mutex> hold(m_clientsLock);
    for (int fd : m_clients) ::shutdown(fd, SHUT_RDWR);
    m_clientsDone.wait(hold, [this] { return m_handlers == 0; });
  }
  if (m_listen >= 0) {
    ::close(m_listen);
    ::unlink(m_path.c_str());
    m_listen = -1;
  }
  if (m_wake >= 0) ::close(m_wake);
  m_wake = -1;
  DropWindow();
  // A question still waiting holds the confirmation lock; it ends before the descriptor goes.
  AbortConfirmations();
  // Confirm holds this lock for its whole run, so taking it here waits until no question is
  // polling m_abort any more.
  std::lock_guard<std::mutex> one(m_confirmLock);
  if (m_abort >= 0) ::close(m_abort);
  m_abort = -1;
}

// The shutdown acts on the connection itself and so also reaches the duplicate descriptor that
// Confirm may be reading; closing m_window alone would leave that read waiting.
void CONTROL_SERVER::DropWindow() {
  std::lock_guard<std::mutex> hold(m_windowLock);
  if (m_window >= 0) {
    ::shutdown(m_window, SHUT_RDWR);
    ::close(m_window);
  }
  m_window = -1;
}

bool CONTROL_SERVER::WindowGone() {
  if (m_window < 0) return true;
  pollfd p{m_window, POLLRDHUP, 0};
  // The zero time-out makes this a look at the present state, without waiting for the window while
  // the caller holds the lock. POLLRDHUP has to be asked for; the other three are reported in any
  // case.
  if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL))) return true;
  return false;
}

void CONTROL_SERVER::AbortConfirmations() {
  if (m_abort < 0) return;
  std::uint64_t one = 1;
  // Written before the window is dropped: a Confirm woken by the lost connection then finds
  // m_abort readable and answers ABORTED rather than NONE.
  [[maybe_unused]] ssize_t n = ::write(m_abort, &one, sizeof one);
  DropWindow();
}

void CONTROL_SERVER::ResumeConfirmations() {
  if (m_abort < 0) return;
  std::uint64_t value;
  // One read sets the counter back to zero however many aborts were written. The descriptor is
  // non-blocking, so with none pending the read returns at once.
  [[maybe_unused]] ssize_t n = ::read(m_abort, &value, sizeof value);
}

bool CONTROL_SERVER::IsSeated(uid_t uid) {
  uid_t seated = 0;
  // The initial 0 is compared only after the hook has answered true, so an empty seat is never
  // mistaken for root.
  return m_hooks.seatedUser && m_hooks.seatedUser(&seated) && seated == uid;
}

CONTROL_SERVER::PASSWORD_STATE& CONTROL_SERVER::PasswordState(uid_t uid) {
  std::lock_guard<std::mutex> hold(m_passwordLock);
  auto& state = m_passwords[uid];
  if (!state) state = std::make_unique<PASSWORD_STATE>();
  // The reference outlives the lock: entries are never removed, and each state sits behind its own
  // pointer, so adding other users does not move it.
  return *state;
}

std::string CONTROL_SERVER::MayRead(const PEER& peer, bool protectedRead) {
  if (peer.uid == 0) return "ok";
  if (!IsSeated(peer.uid)) return "denied";
  if (!protectedRead || !m_hooks.passwordProtect || !m_hooks.passwordProtect()) return "ok";
  // The atomic is read without taking the user's checking lock, so a slow password check does not
  // hold up reads that are already unlocked.
  return Now() < PasswordState(peer.uid).unlockedUntil.load() ? "ok" : "password";
}

std::string CONTROL_SERVER::Gate(const PEER& peer, const std::string& line) {
  if (peer.uid != 0 && !IsSeated(peer.uid)) return "denied";
  // "show " with nothing after the blank is an empty password typed.
  constexpr std::size_t verbLength = 4;
  const bool asked = line.size() > verbLength;
  // Without protection a typed password is not looked at: the seated user and root get "ok"
  // whatever follows the verb.
  if (!m_hooks.passwordProtect || !m_hooks.passwordProtect()) return "ok";
  if (!asked) return "password";
  // The user's checks go one at a time, and none before the wait that wrong ones earned; other
  // users' requests are served meanwhile on their own threads.
  PASSWORD_STATE& state = PasswordState(peer.uid);
  std::lock_guard<std::mutex> hold(state.checking);
  // Taken after the lock is obtained, so a request that queued behind another check is judged by
  // the delay that check has just set.
  const std::int64_t now = Now();
  // Rounded up to whole seconds, so a wait still running is never reported as 0: 1 ms left gives
  // "wait 1", 1500 ms gives "wait 2".
  if (now < state.notBefore) return "wait " + std::to_string((state.notBefore - now + 999) / 1000);
  std::string typed = line.substr(verbLength + 1);
  const bool match = m_hooks.checkPassword && m_hooks.checkPassword(typed);
  Cleanse(typed);
  // The clock is read again because the check itself may take time; both the unlocked period and
  // the delay count from its end.
  const std::int64_t after = Now();
  if (match) {
    state.failures = 0;
    state.notBefore = 0;
    state.unlockedUntil = after + kUnlockedMs;
    return "ok";
  }
  ++state.failures;
  state.notBefore = after + FailureDelayMs(state.failures);
  // A wrong password also ends an unlocked period that was still running.
  state.unlockedUntil = 0;
  m_log.RateLimited("password " + std::to_string(peer.uid), LOG_WARNING,
                    "Wrong agent password from user " + std::to_string(peer.uid) + " (" +
                        std::to_string(state.failures) + " in a row)");
  return "denied";
}

void CONTROL_SERVER::Serve() {
  for (;;) {
    pollfd fds[2] = {{m_listen, POLLIN, 0}, {m_wake, POLLIN, 0}};
    int rc = ::poll(fds, 2, -1);
    if (rc < 0 && errno == EINTR) continue;
    // The wake-up is looked at before the listening socket, so once Stop has signalled, no further
    // connection is accepted.
    if (rc < 0 || (fds[1].revents & POLLIN)) return;
    int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    Handle(fd);
  }
}

void CONTROL_SERVER::Handle(int fd) {
  ucred cred{};
  socklen_t length = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) {
    ::close(fd);
    return;
  }
  const PEER peer{cred.uid, cred.gid};
  {
    // A user with many connections open gets no more until some end; the others are served.
    std::lock_guard<std::mutex> hold(m_clientsLock);
    if (m_perUser[peer.uid] >= kPerUserConnections || m_handlers >= kAllConnections) {
      ::close(fd);
      return;
    }
    // Counted before the thread exists, so that Stop cannot find m_handlers at zero while a
    // handler is about to start.
    ++m_perUser[peer.uid];
    ++m_handlers;
    m_clients.insert(fd);
  }
  // An answer that the client does not read holds only its own thread, and only for a while.
  timeval sendTimeout{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout);
  try {
    std::thread([this, fd, peer] {
      std::string line;
      const bool heard = ReadLine(fd, &line, kFirstLineMs, kLineMax, m_wake);
      // A registered window's connection belongs to the window from then on.
      const bool kept = heard && Answer(fd, peer, line);
      Cleanse(line);
      // Removal and close happen under one lock, since Stop shuts down the numbers in m_clients: a
      // number closed but still listed could already belong to another descriptor. Notifying under
      // the lock also keeps Stop from returning before this thread is done with the members.
      std::lock_guard<std::mutex> hold(m_clientsLock);
      if (!kept) {
        m_clients.erase(fd);
        ::close(fd);
      }
      if (--m_perUser[peer.uid] == 0) m_perUser.erase(peer.uid);
      --m_handlers;
      m_clientsDone.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    // No thread was started, so the registration made above is undone here just as the handler
    // would have done it.
    std::lock_guard<std::mutex> hold(m_clientsLock);
    m_clients.erase(fd);
    ::close(fd);
    if (--m_perUser[peer.uid] == 0) m_perUser.erase(peer.uid);
    --m_handlers;
    m_clientsDone.notify_all();
  }
}

bool CONTROL_SERVER::Answer(int fd, const PEER& peer, const std::string& line) {
  // Without a blank, find returns npos and the whole line is the verb.
  const std::string verb = line.substr(0, line.find(' '));
  const bool mayChange = MayStop(peer.uid, peer.gid, m_adminGroup);
  if (verb == "stop") {
    if (mayChange) {
      m_log.Printf(LOG_INFORMATION, "Stop asked by user %u", static_cast<unsigned>(peer.uid));
      // Runs on a handler thread that m_handlers counts, so the hook must not call Stop itself:
      // Stop would wait for this very thread. The "ok" is sent only after the hook returns.
      if (m_hooks.stop) m_hooks.stop();
      WriteLine(fd, "ok");
    } else {
      m_log.RateLimited("refused " + verb + " " + std::to_string(peer.uid), LOG_WARNING,
                        "Stop refused to user " + std::to_string(peer.uid) + ": only root or the group " +
                            m_adminGroup + " may stop the agent");
      WriteLine(fd, "denied");
    }
  } else if (verb == "show") {
    WriteLine(fd, Gate(peer, line));
  } else if (verb == "flags") {
    auto bit = [](char c) { return c == '0' || c == '1'; };
    // Only the exact form passes: in "flags 1 0", nine characters long, the boxes are at positions
    // 6 and 8.
    if (line.size() == 9 && line[5] == ' ' && bit(line[6]) && line[7] == ' ' && bit(line[8])) {
      // The window's boxes are values of the machine's settings.
      if (!mayChange) {
        m_log.RateLimited("refused " + verb + " " + std::to_string(peer.uid), LOG_WARNING,
                          "Change of the window flags refused to user " + std::to_string(peer.uid) +
                              ": only root or the group " + m_adminGroup + " may change it");
        WriteLine(fd, "forbidden");
      } else {
        std::lock_guard<std::mutex> one(m_changeLock);
        if (m_hooks.setWindowFlags) m_hooks.setWindowFlags(line[6] == '1', line[8] == '1');
        WriteLine(fd, "ok");
      }
    } else if (line == "flags") {
      const std::string may = MayRead(peer, false);
      if (may != "ok") WriteLine(fd, may);
      else WriteLine(fd, "ok " + (m_hooks.windowFlags ? m_hooks.windowFlags() : std::string("0 0 0")));
    } else {
      WriteLine(fd, "unknown");
    }
  } else if (line == "status" || line == "settings" || line == "log") {
    const std::string may = MayRead(peer, true);
    if (may != "ok") {
      WriteLine(fd, may);
    } else if (verb == "log") {
      std::string text;
      // A log that cannot be read answers "failed" in place of "ok", so the client can tell it
      // from an empty log.
      if (m_hooks.readLog && m_hooks.readLog(&text)) WriteText(fd, "ok\n" + text);
      else WriteLine(fd, "failed");
    } else {
      const auto& hook = verb == "status" ? m_hooks.status : m_hooks.settings;
      WriteText(fd, "ok\n" + (hook ? hook() : std::string()));
    }
  } else if (line == "apply" || line == "password") {
    // The body comes first, so that the answer never cuts a request short.
    std::string body;
    bool complete = false;
    if (verb == "apply") {
      std::string bodyLine;
      for (int i = 0; i < kBodyLinesMax && ReadLine(fd, &bodyLine, kFirstLineMs, kBodyLineMax, m_wake); ++i) {
        if (bodyLine == ".") {
          complete = true;
          break;
        }
        body += bodyLine + "\n";
      }
    } else {
      complete = ReadLine(fd, &body, kFirstLineMs, kLineMax, m_wake);
    }
    // The right to change is tested before completeness, so a user without it hears "forbidden"
    // even for a broken body.
    if (!mayChange) {
      m_log.RateLimited("refused " + verb + " " + std::to_string(peer.uid), LOG_WARNING,
                        std::string("Change of the ") + (verb == "apply" ? "settings" : "password") +
                            " refused to user " + std::to_string(peer.uid) + ": only root or the group " +
                            m_adminGroup + " may change it");
      WriteLine(fd, "forbidden");
    } else if (!complete) {
      WriteLine(fd, "unknown");
    } else if (verb == "apply") {
      std::lock_guard<std::mutex> one(m_changeLock);
      WriteLine(fd, m_hooks.apply ? m_hooks.apply(body) : std::string("failed"));
    } else {
      std::lock_guard<std::mutex> one(m_changeLock);
      // An empty password is refused here, before the hook sees it.
      WriteLine(fd, !body.empty() && m_hooks.setPassword && m_hooks.setPassword(body) ? "ok" : "failed");
    }
    Cleanse(body);
  } else if (verb == "window") {
    if (line != "window") {
      WriteLine(fd, "unknown");
    } else if (peer.uid != 0 && !IsSeated(peer.uid)) {
      m_log.RateLimited("refused " + verb + " " + std::to_string(peer.uid), LOG_WARNING,
                        "Window refused to user " + std::to_string(peer.uid) + ": it is not the user at the computer");
      WriteLine(fd, "denied");
    } else {
      // The window is registered before its "ok" can arrive: a question asked as soon as the
      // window program heard the answer must find it. A window that is connected stays, unless its
      // user is no longer the one at the computer.
      std::lock_guard<std::mutex> hold(m_windowLock);
      // A window registered by root counts as entitled without a seat check. Any other live window
      // is replaced only when its user is no longer seated.
      if (!WindowGone() && (m_windowUid == 0 || IsSeated(m_windowUid))) {
        WriteLine(fd, "busy");
      } else if (WriteLine(fd, "ok")) {
        if (m_window >= 0) ::close(m_window);
        m_window = fd;
        m_windowUid = peer.uid;
        std::lock_guard<std::mutex> clients(m_clientsLock);
        // From here on DropWindow and Confirm look after the descriptor, so it leaves the set that
        // Stop shuts down; returning true keeps the handler from closing it.
        m_clients.erase(fd);
        return true;
      }
    }
  } else if (peer.uid != 0 && !IsSeated(peer.uid) && !mayChange) {
    WriteLine(fd, "denied");
  } else {
    WriteLine(fd, "unknown");
  }
  return false;
}

// Questions go one at a time, because they share one connection and an answer does not say which
// question it belongs to. The abort state is tested before asking and again after the wait.
CONFIRM_ANSWER CONTROL_SERVER::Confirm(bool shutdownWording, int seconds) {
  std::lock_guard<std::mutex> one(m_confirmLock);
  pollfd aborted{m_abort, POLLIN, 0};
  if (m_abort >= 0 && ::poll(&aborted, 1, 0) > 0 && (aborted.revents & POLLIN)) return CONFIRM_ANSWER::ABORTED;
  int fd = -1;
  {
    // Only the user at the computer is asked: a window whose user left the seat is let go.
    std::lock_guard<std::mutex> hold(m_windowLock);
    if (m_window >= 0 && m_windowUid != 0 && !IsSeated(m_windowUid)) {
      ::shutdown(m_window, SHUT_RDWR);
      ::close(m_window);
      m_window = -1;
    }
    // The duplicate lets the window lock go during the long wait, and it stays valid if another
    // thread closes m_window meanwhile.
    fd = m_window >= 0 ? ::dup(m_window) : -1;
  }
  if (fd < 0) return CONFIRM_ANSWER::NONE;
  std::string answer;
  const bool asked = WriteLine(fd, std::string("confirm ") + (shutdownWording ? "shutdown " : "execute ") +
                                       std::to_string(seconds));
  // The 5 extra seconds leave the window program time to report its own time-out: a 30-second
  // question is waited for 35 seconds. A readable m_abort ends the wait early.
  const bool heard = asked && ReadLine(fd, &answer, (seconds + 5) * 1000, kLineMax, m_abort);
  ::close(fd);
  // Tested before the answer is used, so an abort wins even over a "yes" that arrived at the same
  // moment.
  if (m_abort >= 0 && ::poll(&aborted, 1, 0) > 0 && (aborted.revents & POLLIN)) return CONFIRM_ANSWER::ABORTED;
  if (!heard) {
    // A window program that does not answer is not asked again.
    std::lock_guard<std::mutex> hold(m_windowLock);
    if (m_window >= 0) ::close(m_window);
    m_window = -1;
    return CONFIRM_ANSWER::NONE;
  }
  if (answer == "yes") return CONFIRM_ANSWER::YES;
  if (answer == "no") return CONFIRM_ANSWER::NO;
  // Another word, such as "timeout", counts as no answer, but the window stays registered because
  // it did reply.
  return CONFIRM_ANSWER::NONE;
}

// The time-out covers only the wait for the reply. A path that does not fit, a failed connection
// and an empty reply line all give the same empty string.
std::string ControlRequest(const std::string& path, const std::string& line, int timeoutMs) {
  sockaddr_un address;
  if (!MakeAddress(path, &address)) return {};
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && WriteLine(fd, line)) {
    ReadLine(fd, &answer, timeoutMs);
  }
  ::close(fd);
  return answer;
}

std::string ControlTalk(const std::string& path, const std::string& lines, int timeoutMs, std::size_t maxBytes) {
  sockaddr_un address;
  if (!MakeAddress(path, &address)) return {};
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && WriteText(fd, lines)) {
    // Nothing more comes from this side: a request cut short ends at once rather than at the
    // agent's time-out.
    ::shutdown(fd, SHUT_WR);
    // One deadline for the whole answer, not for each read; when it passes, what has arrived so
    // far is returned.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char buffer[4096];
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) break;
      pollfd p{fd, POLLIN, 0};
      int rc = ::poll(&p, 1, static_cast<int>(left));
      if (rc < 0 && errno == EINTR) continue;
      if (rc <= 0) break;
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      // The loop ends as soon as the limit is reached, so the subtraction cannot wrap. With a
      // limit of 10 and 8 bytes held, a read of 5 adds only 2.
      answer.append(buffer, static_cast<std::size_t>(std::min<std::size_t>(static_cast<std::size_t>(n), maxBytes - answer.size())));
      if (answer.size() >= maxBytes) break;
    }
  }
  ::close(fd);
  return answer;
}
