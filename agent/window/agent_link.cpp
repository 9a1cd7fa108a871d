/*
 * Carries two kinds of traffic over the agent's Unix socket. AGENT_CLIENT sends its requests
 * through Call, which splits the reply into the first line and the rest. WINDOW_LINK holds one
 * connection open: Connect registers on it, a Qt notifier then runs OnReadable for incoming
 * questions, and the reply function passed with a question writes the answer back. m_generation
 * changes with each connect and disconnect, which voids replies still held from before.
 */
#include "agent/window/agent_link.h"

#include <QtCore/QSocketNotifier>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "agent/control_socket.h"

namespace agentwin {

// The first equals sign splits a line, so "A=b=c" gives A the value "b=c". Lines without one are
// skipped, a repeated name keeps its last value, and the last line needs no newline.
std::map<std::string, std::string> ParseValues(const std::string& body) {
  std::map<std::string, std::string> values;
  std::size_t at = 0;
  while (at < body.size()) {
    std::size_t end = body.find('\n', at);
    if (end == std::string::npos) end = body.size();
    const std::string line = body.substr(at, end - at);
    at = end + 1;
    const std::size_t eq = line.find('=');
    if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return values;
}

AGENT_REPLY AGENT_CLIENT::Call(const std::string& lines, int timeoutMs) {
  const std::string all = ControlTalk(m_path, lines, timeoutMs);
  AGENT_REPLY reply;
  const std::size_t end = all.find('\n');
  if (end == std::string::npos) return reply;  // no whole answer line: the agent did not answer
  reply.word = all.substr(0, end);
  reply.body = all.substr(end + 1);
  return reply;
}

std::string AGENT_CLIENT::Show(const std::string* password) {
  std::string line = password ? "show " + *password + "\n" : std::string("show\n");
  // Checking the password takes the agent a moment (a slow hash).
  std::string word = Call(line, 30000).word;
  std::fill(line.begin(), line.end(), '\0');
  return word;
}

bool AGENT_CLIENT::Flags(bool* minimize, bool* hide, bool* protect) {
  const AGENT_REPLY r = Call("flags\n", 5000);
  // The expected shape is "ok 1 0 1", with the digits at 3, 5 and 7. On another length or start
  // the outputs stay untouched.
  if (r.word.size() != 8 || r.word.compare(0, 3, "ok ") != 0) return false;
  *minimize = r.word[3] == '1';
  *hide = r.word[5] == '1';
  *protect = r.word[7] == '1';
  return true;
}

std::string AGENT_CLIENT::SetFlags(bool minimize, bool hide) {
  return Call(std::string("flags ") + (minimize ? "1" : "0") + (hide ? " 1" : " 0") + "\n", 5000).word;
}

std::string AGENT_CLIENT::Apply(const std::string& settingsLines) {
  // The lone dot ends the list, so settingsLines must be empty or end with a newline; otherwise
  // the dot would join the last setting.
  return Call("apply\n" + settingsLines + ".\n", 30000).word;
}

std::string AGENT_CLIENT::SetPassword(const std::string& password) {
  std::string lines = "password\n" + password + "\n";
  std::string word = Call(lines, 30000).word;
  std::fill(lines.begin(), lines.end(), '\0');
  return word;
}

WINDOW_LINK::WINDOW_LINK(std::string socketPath) : m_path(std::move(socketPath)) {}

WINDOW_LINK::~WINDOW_LINK() { Disconnect(); }

bool WINDOW_LINK::Connect() {
  Disconnect();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (m_path.empty() || m_path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, m_path.c_str(), m_path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::send(fd, "window\n", 7, MSG_NOSIGNAL) != 7) {
    ::close(fd);
    return false;
  }
  // The registration's answer, then the questions as they come.
  std::string answer;
  for (;;) {
    // Reads one byte at a time, so that a question sent right after the answer stays in the socket
    // for OnReadable. The five seconds apply to each byte, not to the whole line.
    pollfd p{fd, POLLIN, 0};
    int rc = ::poll(&p, 1, 5000);
    if (rc < 0 && errno == EINTR) continue;
    char c;
    if (rc <= 0 || ::read(fd, &c, 1) != 1 || answer.size() > 16) {
      ::close(fd);
      return false;
    }
    if (c == '\n') break;
    answer.push_back(c);
  }
  if (answer != "ok") {
    ::close(fd);
    return false;
  }
  m_fd = fd;
  ++m_generation;
  m_notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
  QObject::connect(m_notifier.get(), &QSocketNotifier::activated, [this] { OnReadable(); });
  return true;
}

void WINDOW_LINK::Disconnect() {
  // The notifier goes before the descriptor is closed, so it does not watch a closed or reused
  // number.
  m_notifier.reset();
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
  m_pending.clear();
  ++m_generation;
}

void WINDOW_LINK::OnReadable() {
  char buffer[256];
  ssize_t n = ::read(m_fd, buffer, sizeof buffer);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
  // Zero bytes mean that the agent closed the connection. Earlier reads leave just an unfinished
  // line in m_pending, so more than 1024 bytes there cannot be a question, and the link is
  // dropped.
  if (n <= 0 || m_pending.size() > 1024) {
    Disconnect();
    if (onLost) onLost();
    return;
  }
  m_pending.append(buffer, static_cast<std::size_t>(n));
  for (std::size_t end; (end = m_pending.find('\n')) != std::string::npos;) {
    const std::string line = m_pending.substr(0, end);
    // Taken out before the handler runs, since the handler may disconnect and so clear m_pending.
    m_pending.erase(0, end + 1);
    bool shutdownWording = false;
    std::string rest;
    if (line.rfind("confirm shutdown ", 0) == 0) {
      shutdownWording = true;
      rest = line.substr(17);
    } else if (line.rfind("confirm execute ", 0) == 0) {
      rest = line.substr(16);
    } else {
      continue;  // nothing else is asked on this connection
    }
    int seconds = 0;
    // At most six digits, so stoi can neither throw nor overflow. A malformed question is dropped
    // without an answer.
    if (rest.empty() || rest.size() > 6 || rest.find_first_not_of("0123456789") != std::string::npos) continue;
    seconds = std::stoi(rest);
    const unsigned generation = m_generation;
    // The function captures this, so it may be called only while the link exists.
    REPLY reply = [this, generation](ANSWER answer) {
      if (generation != m_generation || m_fd < 0) return;
      const char* text = answer == ANSWER::YES ? "yes\n" : answer == ANSWER::NO ? "no\n" : "timeout\n";
      [[maybe_unused]] ssize_t sent = ::send(m_fd, text, std::strlen(text), MSG_NOSIGNAL);
    };
    if (onConfirm) onConfirm(shutdownWording, seconds, reply);
    else reply(ANSWER::TIMEOUT);
    if (m_fd < 0) return;  // the handler let the connection go
  }
}

}  // namespace agentwin
