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
#include <vector>

#include "agent/agent_log.h"

namespace {

constexpr std::size_t kLineMax = 256;
// Lines of the settings (a log file name may be 255 characters).
constexpr std::size_t kBodyLineMax = 1024;
constexpr int kBodyLinesMax = 64;

bool MakeAddress(const std::string& path, sockaddr_un* address) {
  *address = {};
  address->sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address->sun_path) return false;
  std::memcpy(address->sun_path, path.c_str(), path.size());
  return true;
}

// Reads one line (without its newline) within the time; false on time-out, end, error, a line
// longer than maxLength or a readable cancelFd.
bool ReadLine(int fd, std::string* line, int timeoutMs, std::size_t maxLength = kLineMax, int cancelFd = -1) {
  line->clear();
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
    ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool WriteLine(int fd, const std::string& line) { return WriteText(fd, line + "\n"); }

void Cleanse(std::string& text) {
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

}  // namespace

CONTROL_SERVER::CONTROL_SERVER(AGENT_LOG& log, std::string path, std::string adminGroup, HOOKS hooks)
    : m_log(log), m_path(std::move(path)), m_adminGroup(std::move(adminGroup)), m_hooks(std::move(hooks)) {}

CONTROL_SERVER::~CONTROL_SERVER() { Stop(); }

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
  if (::getgrouplist(user->pw_name, user->pw_gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<std::size_t>(count));
    if (::getgrouplist(user->pw_name, user->pw_gid, groups.data(), &count) < 0) return false;
  }
  for (int i = 0; i < count; ++i) {
    if (groups[static_cast<std::size_t>(i)] == admins) return true;
  }
  return false;
}

bool CONTROL_SERVER::Start() {
  sockaddr_un address;
  if (!MakeAddress(m_path, &address)) {
    m_log.Printf(LOG_ERROR, "Control socket path %s is too long", m_path.c_str());
    return false;
  }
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
  // Every local user's window program may connect; what each may do is decided per request.
  if (::bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::chmod(m_path.c_str(), 0666) != 0 || ::listen(m_listen, 8) != 0) {
    m_log.Printf(LOG_ERROR, "Unable to listen on the control socket %s: %s", m_path.c_str(), std::strerror(errno));
    Stop();
    return false;
  }
  m_thread = std::thread([this] { Serve(); });
  return true;
}

void CONTROL_SERVER::Stop() {
  if (m_thread.joinable()) {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(m_wake, &one, sizeof one);
    m_thread.join();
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
  std::lock_guard<std::mutex> one(m_confirmLock);
  if (m_abort >= 0) ::close(m_abort);
  m_abort = -1;
}

void CONTROL_SERVER::DropWindow() {
  std::lock_guard<std::mutex> hold(m_windowLock);
  if (m_window >= 0) {
    ::shutdown(m_window, SHUT_RDWR);
    ::close(m_window);
  }
  m_window = -1;
}

void CONTROL_SERVER::AbortConfirmations() {
  if (m_abort < 0) return;
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(m_abort, &one, sizeof one);
  DropWindow();
}

void CONTROL_SERVER::ResumeConfirmations() {
  if (m_abort < 0) return;
  std::uint64_t value;
  [[maybe_unused]] ssize_t n = ::read(m_abort, &value, sizeof value);
}

std::string CONTROL_SERVER::Gate(const std::string& line) {
  // "show " with nothing after the blank is an empty password typed.
  constexpr std::size_t verbLength = 4;
  const bool asked = line.size() > verbLength;
  if (!m_hooks.passwordProtect || !m_hooks.passwordProtect()) return "ok";
  if (!asked) return "password";
  std::string typed = line.substr(verbLength + 1);
  const bool match = m_hooks.checkPassword && m_hooks.checkPassword(typed);
  Cleanse(typed);
  return match ? "ok" : "denied";
}

void CONTROL_SERVER::Serve() {
  for (;;) {
    pollfd fds[2] = {{m_listen, POLLIN, 0}, {m_wake, POLLIN, 0}};
    int rc = ::poll(fds, 2, -1);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0 || (fds[1].revents & POLLIN)) return;
    int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    Handle(fd);
  }
}

void CONTROL_SERVER::Handle(int fd) {
  ucred peer{};
  socklen_t length = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
    ::close(fd);
    return;
  }
  std::string line;
  if (!ReadLine(fd, &line, 2000)) {
    ::close(fd);
    return;
  }
  const std::string verb = line.substr(0, line.find(' '));
  if (verb == "stop") {
    if (MayStop(peer.uid, peer.gid, m_adminGroup)) {
      m_log.Printf(LOG_INFORMATION, "Stop asked by user %u", static_cast<unsigned>(peer.uid));
      if (m_hooks.stop) m_hooks.stop();
      WriteLine(fd, "ok");
    } else {
      m_log.Printf(LOG_WARNING, "Stop refused to user %u: only root or the group %s may stop the agent",
                   static_cast<unsigned>(peer.uid), m_adminGroup.c_str());
      WriteLine(fd, "denied");
    }
  } else if (verb == "show") {
    WriteLine(fd, Gate(line));
  } else if (verb == "flags") {
    auto bit = [](char c) { return c == '0' || c == '1'; };
    if (line.size() == 9 && line[5] == ' ' && bit(line[6]) && line[7] == ' ' && bit(line[8])) {
      if (m_hooks.setWindowFlags) m_hooks.setWindowFlags(line[6] == '1', line[8] == '1');
      WriteLine(fd, "ok");
    } else if (line == "flags") {
      WriteLine(fd, "ok " + (m_hooks.windowFlags ? m_hooks.windowFlags() : std::string("0 0 0")));
    } else {
      WriteLine(fd, "unknown");
    }
  } else if (line == "status" || line == "settings" || line == "log") {
    if (verb == "log") {
      std::string text;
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
      for (int i = 0; i < kBodyLinesMax && ReadLine(fd, &bodyLine, 2000, kBodyLineMax); ++i) {
        if (bodyLine == ".") {
          complete = true;
          break;
        }
        body += bodyLine + "\n";
      }
    } else {
      complete = ReadLine(fd, &body, 2000);
    }
    if (!MayStop(peer.uid, peer.gid, m_adminGroup)) {
      m_log.Printf(LOG_WARNING, "Change of the %s refused to user %u: only root or the group %s may change it",
                   verb == "apply" ? "settings" : "password", static_cast<unsigned>(peer.uid), m_adminGroup.c_str());
      WriteLine(fd, "forbidden");
    } else if (!complete) {
      WriteLine(fd, "unknown");
    } else if (verb == "apply") {
      WriteLine(fd, m_hooks.apply ? m_hooks.apply(body) : std::string("failed"));
    } else {
      WriteLine(fd, !body.empty() && m_hooks.setPassword && m_hooks.setPassword(body) ? "ok" : "failed");
    }
    Cleanse(body);
  } else if (verb == "window") {
    // The window is registered before its "ok" can arrive: a question asked as soon as the window
    // program heard the answer must find it.
    std::lock_guard<std::mutex> hold(m_windowLock);
    if (WriteLine(fd, "ok")) {
      if (m_window >= 0) ::close(m_window);
      m_window = fd;
      return;
    }
  } else {
    WriteLine(fd, "unknown");
  }
  Cleanse(line);
  ::close(fd);
}

CONFIRM_ANSWER CONTROL_SERVER::Confirm(bool shutdownWording, int seconds) {
  std::lock_guard<std::mutex> one(m_confirmLock);
  pollfd aborted{m_abort, POLLIN, 0};
  if (m_abort >= 0 && ::poll(&aborted, 1, 0) > 0 && (aborted.revents & POLLIN)) return CONFIRM_ANSWER::ABORTED;
  int fd;
  {
    std::lock_guard<std::mutex> hold(m_windowLock);
    fd = m_window >= 0 ? ::dup(m_window) : -1;
  }
  if (fd < 0) return CONFIRM_ANSWER::NONE;
  std::string answer;
  const bool asked = WriteLine(fd, std::string("confirm ") + (shutdownWording ? "shutdown " : "execute ") +
                                       std::to_string(seconds));
  const bool heard = asked && ReadLine(fd, &answer, (seconds + 5) * 1000, kLineMax, m_abort);
  ::close(fd);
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
  return CONFIRM_ANSWER::NONE;
}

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
      answer.append(buffer, static_cast<std::size_t>(std::min<std::size_t>(static_cast<std::size_t>(n), maxBytes - answer.size())));
      if (answer.size() >= maxBytes) break;
    }
  }
  ::close(fd);
  return answer;
}
