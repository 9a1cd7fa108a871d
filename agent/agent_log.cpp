#include "agent/agent_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

void AGENT_LOG::Configure(const CONFIG& config) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_config = config;
}

bool AGENT_LOG::Wanted(int level) const {
  return m_config.useLogFile && !m_config.path.empty() &&
         static_cast<std::int16_t>(level) >= static_cast<std::int16_t>(m_config.logLevel & 0xFFFF);
}

std::string AGENT_LOG::TimeStamp(std::time_t when) {
  std::tm local{};
  ::localtime_r(&when, &local);
  char text[32];
  std::strftime(text, sizeof text, "%m/%d/%y %H:%M:%S", &local);
  return text;
}

void AGENT_LOG::AgentLog(std::string_view message, int level) {
  std::lock_guard<std::mutex> hold(m_lock);
  if (!Wanted(level)) return;
  std::string line = TimeStamp(std::time(nullptr));
  line += ' ';
  line += message;
  line += "\r\n";
  Write(line);
}

void AGENT_LOG::Printf(int level, const char* format, ...) {
  {
    std::lock_guard<std::mutex> hold(m_lock);
    if (!Wanted(level)) return;
  }
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string text;
  if (n > 0) {
    text.resize(static_cast<std::size_t>(n) + 1);
    std::vsnprintf(text.data(), text.size(), format, args);
    text.resize(static_cast<std::size_t>(n));
  }
  va_end(args);
  AgentLog(text, level);
}

// Only the newest maxFileSize bytes survive, so no more of the old text is read than can be kept.
// The file is cut to what was written: a lowered cap leaves no stale tail behind.
void AGENT_LOG::Write(const std::string& line) {
  int fd = ::open(m_config.path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  const std::size_t cap = m_config.maxFileSize;
  std::string text = line.substr(0, cap);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return;
  }
  std::size_t keep = cap - text.size();
  if (keep > static_cast<std::size_t>(st.st_size)) keep = static_cast<std::size_t>(st.st_size);
  std::size_t head = text.size();
  text.resize(head + keep);
  std::size_t got = 0;
  while (got < keep) {
    ssize_t n = ::pread(fd, text.data() + head + got, keep - got, static_cast<off_t>(got));
    if (n < 0) {
      ::close(fd);  // the old text cannot be read: write nothing rather than lose it
      return;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(head + got);
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  if (done == text.size() && ::ftruncate(fd, static_cast<off_t>(done)) != 0) {
    // the tail stays; the next line tries again
  }
  ::close(fd);
}

bool AGENT_LOG::Snapshot(std::string* text) {
  text->clear();
  std::lock_guard<std::mutex> hold(m_lock);
  if (m_config.path.empty()) return true;
  int fd = ::open(m_config.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return errno == ENOENT;
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    text->append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return true;
}

void AGENT_LOG::LogLastError() {
  const int error = errno;
  char text[256];
  AgentLog(::strerror_r(error, text, sizeof text), LOG_ERROR);
}

AGENT_LOG& TheAgentLog() {
  static AGENT_LOG log;
  return log;
}
