// The agent's log: one text file, newest line first, capped in size, written by every thread.
#pragma once

#include <cstdarg>
#include <cstdint>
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

  void Configure(const CONFIG& config);
  // Writes one line: the local time, a blank, the message, CR LF, at the start of the file. The
  // file keeps at most maxFileSize bytes of the newest text. Errors are swallowed.
  void AgentLog(std::string_view message, int level);
  // The message formatted first, printf style.
  void Printf(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
  // The system's text for the last error (errno) at level 3.
  void LogLastError();
  // The whole log as it stands, read between two writes. False when the file cannot be read (a
  // log that was never written reads as empty).
  bool Snapshot(std::string* text);

  // The line's time stamp: month/day/two-digit year and 24-hour time, "12/14/26 22:19:46".
  static std::string TimeStamp(std::time_t when);

 private:
  bool Wanted(int level) const;
  void Write(const std::string& line);

  std::mutex m_lock;  // held for the whole of one write, and while the configuration changes
  CONFIG m_config;
};

// The process's one log.
AGENT_LOG& TheAgentLog();
