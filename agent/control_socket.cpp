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

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "agent/agent_log.h"

namespace {

constexpr std::size_t kLineMax = 256;

bool MakeAddress(const std::string& path, sockaddr_un* address) {
  *address = {};
  address->sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address->sun_path) return false;
  std::memcpy(address->sun_path, path.c_str(), path.size());
  return true;
}

// Reads one line (without its newline) within the time; false on time-out, end or error.
bool ReadLine(int fd, std::string* line, int timeoutMs) {
  line->clear();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return false;
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (c == '\n') return true;
    if (line->size() >= kLineMax) return false;
    line->push_back(c);
  }
}

bool WriteLine(int fd, const std::string& line) {
  const std::string text = line + "\n";
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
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
  if (m_listen < 0 || m_wake < 0) {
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
  std::lock_guard<std::mutex> hold(m_windowLock);
  if (m_window >= 0) ::close(m_window);
  m_window = -1;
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
    // "show " with nothing after the blank is an empty password typed.
    const bool asked = line.size() >= 5;
    std::string typed = asked ? line.substr(5) : std::string();
    std::string answer = "ok";
    if (m_hooks.passwordProtect && m_hooks.passwordProtect()) {
      if (!asked) answer = "password";
      else if (!m_hooks.checkPassword || !m_hooks.checkPassword(typed)) answer = "denied";
    }
    OPENSSL_cleanse(typed.data(), typed.size());
    OPENSSL_cleanse(line.data(), line.size());
    WriteLine(fd, answer);
  } else if (verb == "window") {
    if (WriteLine(fd, "ok")) {
      std::lock_guard<std::mutex> hold(m_windowLock);
      if (m_window >= 0) ::close(m_window);
      m_window = fd;
      return;
    }
  } else {
    WriteLine(fd, "unknown");
  }
  ::close(fd);
}

CONFIRM_ANSWER CONTROL_SERVER::Confirm(bool shutdownWording, int seconds) {
  std::lock_guard<std::mutex> one(m_confirmLock);
  int fd;
  {
    std::lock_guard<std::mutex> hold(m_windowLock);
    fd = m_window >= 0 ? ::dup(m_window) : -1;
  }
  if (fd < 0) return CONFIRM_ANSWER::NONE;
  std::string answer;
  const bool asked = WriteLine(fd, std::string("confirm ") + (shutdownWording ? "shutdown " : "execute ") +
                                       std::to_string(seconds));
  const bool heard = asked && ReadLine(fd, &answer, (seconds + 5) * 1000);
  ::close(fd);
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
