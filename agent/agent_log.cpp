/*
 * Keeps a size-capped text log with the newest line at the start, so adding a line rewrites the
 * file. AgentLog and RateLimited take m_lock, test the level and hand the message to WriteLine,
 * which stamps and escapes it before Write puts it in front of the old text; Printf and
 * LogLastError go through AgentLog. Wanted, Now, FlushLeftOut, WriteLine and Write take no lock
 * themselves and need m_lock held by the caller. Until Configure gives a path, nothing is written.
 */
#include "agent/agent_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

void AGENT_LOG::Configure(const CONFIG& config) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_config = config;
}

// The cast keeps the low 16 bits as a signed number: 0x10003 counts as 3, so a warning (2) is
// dropped, and 0xFFFF counts as -1, which lets the three named levels through.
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

std::string AGENT_LOG::Escape(std::string_view message) {
  std::string text;
  text.reserve(message.size());
  for (char c : message) {
    // Where char is signed, bytes from 0x80 up are negative and would fail the test against 0x20;
    // as unsigned they pass unchanged, which keeps UTF-8 text whole.
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7F) {
      text += c;
    } else if (c == '\r') {
      text += "\\r";
    } else if (c == '\n') {
      text += "\\n";
    } else if (c == '\t') {
      text += "\\t";
    } else {
      static const char digits[] = "0123456789ABCDEF";
      text += "\\x";
      // High half first, then low half: byte 0x1B becomes \x1B.
      text += digits[byte >> 4];
      text += digits[byte & 15];
    }
  }
  return text;
}

void AGENT_LOG::SetClock(std::function<std::int64_t()> nowMs) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_clock = std::move(nowMs);
}

std::int64_t AGENT_LOG::Now() const {
  if (m_clock) return m_clock();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void AGENT_LOG::WriteLine(std::string_view message) {
  std::string line = TimeStamp(std::time(nullptr));
  line += ' ';
  line += Escape(message);
  line += "\r\n";
  Write(line);
}

void AGENT_LOG::FlushLeftOut(std::int64_t now) {
  for (auto it = m_quiet.begin(); it != m_quiet.end();) {
    QUIET_KIND& kind = it->second;
    if (now < kind.until) {
      ++it;
      continue;
    }
    if (kind.leftOut > 0 && Wanted(kind.level)) {
      WriteLine(std::to_string(kind.leftOut) + " more like this left out: " + kind.message);
    }
    // Erasing the entry makes the next line of this kind count as the first again.
    it = m_quiet.erase(it);
  }
}

void AGENT_LOG::AgentLog(std::string_view message, int level) {
  std::lock_guard<std::mutex> hold(m_lock);
  // No timer writes the overdue counts; they come out with the next call, even one whose own level
  // is not written.
  if (!m_quiet.empty()) FlushLeftOut(Now());
  if (!Wanted(level)) return;
  WriteLine(message);
}

void AGENT_LOG::RateLimited(const std::string& kind, int level, std::string_view message) {
  std::lock_guard<std::mutex> hold(m_lock);
  if (!Wanted(level)) return;
  const std::int64_t now = Now();
  // Must come before try_emplace, or an expired entry would still swallow the new line. Written at
  // 0 ms, a kind is quiet until 60000; a call at 60000 first writes the count, then its own line.
  FlushLeftOut(now);
  auto [it, fresh] = m_quiet.try_emplace(kind);
  if (!fresh) {
    ++it->second.leftOut;
    return;
  }
  it->second.until = now + kQuietMs;
  it->second.level = level;
  it->second.message = std::string(message);
  WriteLine(message);
}

void AGENT_LOG::Printf(int level, const char* format, ...) {
  {
    // Released before AgentLog takes it again: m_lock is not recursive, so holding it to the end
    // would deadlock.
    std::lock_guard<std::mutex> hold(m_lock);
    if (!Wanted(level)) return;
  }
  va_list args;
  va_start(args, format);
  va_list copy;
  // The measuring pass uses up its argument list, so it gets a copy and the real pass the
  // original.
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string text;
  if (n > 0) {
    // One byte more for the NUL that vsnprintf writes; it is cut off again below.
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
  // Cannot wrap, as the new line was cut to cap above. With a cap of 65536, a full file and a
  // 100-byte line, 65436 old bytes stay and the oldest 100 go.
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
  // A file that does not exist yet is an empty log, not a failure.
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
  // This is the GNU strerror_r, which returns the text and may leave the buffer unused, so the
  // returned pointer is what gets logged.
  AgentLog(::strerror_r(error, text, sizeof text), LOG_ERROR);
}

AGENT_LOG& TheAgentLog() {
  static AGENT_LOG log;
  return log;
}
