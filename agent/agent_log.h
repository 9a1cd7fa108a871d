// The agent's log: one text file, newest line first, capped in size, written by every thread.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

inline constexpr int LOG_INFORMATION = 1;
inline constexpr int LOG_WARNING = 2;
inline constexpr int LOG_ERROR = 3;

class AGENT_LOG {
 public:
  struct CONFIG {
    bool useLogFile = true;
    std::uint32_t logLevel = 3;  // lowest level written; its low 16 bits count, as a signed number
    std::string path;            // the file; empty: nothing is written
    std::uint32_t maxFileSize = 65536;
  };

  // How long a kind of rate-limited line stays quiet after it was written.
  static constexpr std::int64_t kQuietMs = 60 * 1000;

  void Configure(const CONFIG& config);
  // Writes one line: the local time, a blank, the message, CR LF, at the start of the file. The
  // file keeps at most maxFileSize bytes of the newest text. Errors are swallowed. Control
  // characters of the message are written escaped ("\r", "\n", "\t", "\xHH"), so that text
  // from outside never starts a line of its own.
  void AgentLog(std::string_view message, int level);
  // A line that others can cause at will (a dropped datagram, a refused request): the first of its
  // kind is written, further ones of the kind within kQuietMs only counted, and once that time is
  // over one line says how many were left out.
  void RateLimited(const std::string& kind, int level, std::string_view message);
  // The steady clock of the rate limit in milliseconds; the system's when not set. For tests.
  void SetClock(std::function<std::int64_t()> nowMs);
  // The message formatted first, printf style.
  void Printf(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
  // The system's text for the last error (errno) at level 3.
  void LogLastError();
  // The whole log as it stands, read between two writes. False when the file cannot be read (a
  // log that was never written reads as empty).
  bool Snapshot(std::string* text);

  // The line's time stamp: month/day/two-digit year and 24-hour time, "12/14/26 22:19:46".
  static std::string TimeStamp(std::time_t when);
  // The message with its control characters escaped.
  static std::string Escape(std::string_view message);

 private:
  struct QUIET_KIND {
    std::int64_t until = 0;      // lines of the kind are only counted before this time
    std::uint64_t leftOut = 0;   // counted since the last written one
    int level = 0;
    std::string message;         // the last written one
  };
  bool Wanted(int level) const;
  void Write(const std::string& line);
  void WriteLine(std::string_view message);
  std::int64_t Now() const;
  // Writes the counts of the kinds whose quiet time is over; the lock is held.
  void FlushLeftOut(std::int64_t now);

  std::mutex m_lock;  // held for the whole of one write, and while the configuration changes
  CONFIG m_config;
  std::function<std::int64_t()> m_clock;
  std::map<std::string, QUIET_KIND> m_quiet;
};

// The process's one log.
AGENT_LOG& TheAgentLog();
