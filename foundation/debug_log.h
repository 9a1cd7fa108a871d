// The engine's debug log.
//
// One debug manager (theDbgMgr) owns two log files: the debug file ZK_DEBUG.TXT and, for script
// runs, the script log SCRLOG.TXT. A message is written when its level is at or below the manager's
// level; DbgPrint, the trace call of every subsystem, writes at level 4 and only when the level is 5
// or more. Lines are cut at 119 characters, indented by the nesting of traced functions and written
// with CR LF.
//
// Several threads write to the log (the multicast threads among them): writing takes the manager's
// lock, while the test whether a message is wanted is one relaxed atomic load, so that tracing
// costs next to nothing while logging is off.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "foundation/format.h"
#include "foundation/memory.h"
#include "foundation/result_codes.h"

class FILE_BASE;

// Manager options.
inline constexpr std::uint32_t DBG_OPTION_EXIT_LINES = 2;  // write exit lines
inline constexpr std::uint32_t DBG_OPTION_TIMING = 4;      // time the traced functions
inline constexpr std::uint32_t DBG_OPTION_FILE_LINE = 8;   // file and line in entry lines
// Log-file options: create anew or append, and in the top byte the system files to copy in.
inline constexpr std::uint32_t DBG_FILE_CREATE = 8;
inline constexpr std::uint32_t DBG_FILE_APPEND = 16;
inline constexpr std::uint32_t DBG_COPY_BOOT_INI = 0x08000000;
inline constexpr std::uint32_t DBG_COPY_CONFIG_SYS = 0x10000000;
inline constexpr std::uint32_t DBG_COPY_AUTOEXEC_BAT = 0x20000000;
inline constexpr std::uint32_t DBG_COPY_WIN_INI = 0x40000000;
inline constexpr std::uint32_t DBG_COPY_SYSTEM_INI = 0x80000000;

inline constexpr std::size_t DBG_MAX_PATH = 260;
inline constexpr std::uint32_t DBG_MAX_DEPTH = 100;
inline constexpr std::size_t DBG_LINE_LENGTH = 119;
inline constexpr std::uint32_t DBG_DEFAULT_CACHE = 0x100000;

// The writer of one log file.
class DBG_FILE : public ENGINE_OBJECT {
 public:
  DBG_FILE() = default;
  ~DBG_FILE();
  DBG_FILE(const DBG_FILE&) = delete;
  DBG_FILE& operator=(const DBG_FILE&) = delete;

  // Opens the file: created anew (DBG_FILE_CREATE) or appended to (DBG_FILE_APPEND); one of them
  // must be given (else 4). A bare name goes beside the program; a path with a drive letter or an
  // absolute host path is kept.
  ZKRESULT Open(const char* path, std::uint32_t options, std::uint32_t cacheSize);
  // Writes the text with the current indent before its first character that is not CR or LF, and
  // every lone LF as CR LF. An empty text writes nothing.
  ZKRESULT Write(std::string_view text);
  // Writes the cached contents out and closes; an empty file is closed without writing.
  ZKRESULT Close();
  // Copies the system files named in the options into the file, each under its banner.
  void CopySystemFiles();

  const char* Path() const { return path_; }
  void SetIndentStep(int step) { indentStep_ = step; }
  void Indent() { indent_ += indentStep_; }
  void Outdent() { indent_ = indent_ > indentStep_ ? indent_ - indentStep_ : 0; }

 private:
  FILE_BASE* file_ = nullptr;
  char path_[DBG_MAX_PATH] = {};
  int indentStep_ = 0;
  int indent_ = 0;
  std::uint32_t options_ = 0;
};

class DbgMgr : public ENGINE_OBJECT {
 public:
  DbgMgr() = default;
  ~DbgMgr();  // clears the enabled flag
  DbgMgr(const DbgMgr&) = delete;
  DbgMgr& operator=(const DbgMgr&) = delete;

  // Starts debugging with the level and log files the switches ask for; the code of a log file
  // that cannot be opened.
  ZKRESULT Init();
  // Stops debugging and closes both files; the level becomes 0.
  void Uninit();
  // The previous level.
  std::uint32_t SetLevel(std::uint32_t level);
  std::uint32_t Level() const { return level_; }
  std::uint32_t SetOptions(std::uint32_t options);
  // The nesting of traced functions (at most DBG_MAX_DEPTH).
  std::uint32_t Depth() const { return depth_; }

  template <class... A>
  void Print(std::uint32_t level, std::string_view format, const A&... args);
  // "!!" and the text (at most 2046 bytes of it) to the debug file only.
  template <class... A>
  void PrintError(std::uint32_t level, std::string_view format, const A&... args);

  // Entry and exit of a traced function. The id is shown when not 0; timed asks for the time the
  // function took. A null name on exit writes only the brace and the return value.
  void Enter(const char* function, std::uint32_t ignored, std::uint32_t id, const char* sourceFile,
             std::uint32_t line, bool timed);
  void Exit(const char* function, std::uint32_t returnValue);

  // Writes an already formatted message (Print's second half).
  void Write(std::uint32_t level, std::string_view text);
  void WriteError(std::string_view text);
  // Writes the debug file's cached contents to disk, for a program that is about to end. Does
  // nothing when another thread is writing.
  void FlushForAbort();

 private:
  void WriteLocked(std::uint32_t level, std::string_view text);
  void CloseFilesLocked();
  void WriteMachineDescription();

  std::recursive_mutex mutex_;
  std::uint32_t level_ = 0;
  DBG_FILE* debugFile_ = nullptr;
  DBG_FILE* scriptLog_ = nullptr;
  std::uint32_t options_ = 15;
  std::uint32_t depth_ = 0;
  std::uint32_t startTimes_[DBG_MAX_DEPTH + 1] = {};
};

// The one instance, made and freed with the engine's globals; null outside their life.
extern DbgMgr* theDbgMgr;

namespace zk::dbg {
// The manager's level while debugging is enabled, else -1: the one word every output tests.
extern std::atomic<std::int64_t> gate;
}  // namespace zk::dbg

// True when the debug manager writes messages of this level.
inline bool DbgWanted(std::uint32_t level) {
  return static_cast<std::int64_t>(level) <= zk::dbg::gate.load(std::memory_order_relaxed);
}
// Writes an already formatted message of this level to the debug log.
void DbgWrite(std::uint32_t level, std::string_view text);

// The engine's trace call: level 4, written only when the manager's level is 5 or more.
template <class... A>
void DbgPrint(std::string_view format, const A&... args) {
  if (zk::dbg::gate.load(std::memory_order_relaxed) >= 5) DbgWrite(4, zk::Format(format, args...));
}

template <class... A>
void DbgMgr::Print(std::uint32_t level, std::string_view format, const A&... args) {
  if (DbgWanted(level)) Write(level, zk::Format(format, args...));
}

template <class... A>
void DbgMgr::PrintError(std::uint32_t level, std::string_view format, const A&... args) {
  if (DbgWanted(level)) WriteError(zk::Format(format, args...));
}

// When the condition is false: "ASSERT: ..." on the standard error stream, and the program ends.
void AssertHandler(bool condition, const char* text, const char* sourceFile, int line);

// The system debugger output of the original platform; the host has none, so nothing is sent.
inline void OutputDebugStringA(const char*) {}
