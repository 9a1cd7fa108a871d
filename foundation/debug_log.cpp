/*
 * Writes leveled trace messages, nested by function, to a debug file and an optional script log. A
 * caller first tests the atomic gate without a lock; a wanted message then takes the manager's
 * mutex, is cut into pieces and goes to a file writer that adds indent and CR LF. Init reads the
 * switches, opens the files and only then raises the gate, so messages sent before it finishes are
 * dropped. Uninit, the destructor and the abort path lower the gate before the files are closed,
 * and closing is what writes the cached text out.
 */
#include "foundation/debug_log.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/date_time.h"
#include "foundation/file_object.h"
#include "foundation/program_directory.h"
#include "foundation/resource_file.h"
#include "foundation/switch_table.h"
#include "foundation/working_directory.h"

#if defined(__i386__) || defined(__x86_64__)
#include <cpuid.h>
#endif

DbgMgr* theDbgMgr = nullptr;

namespace zk::dbg {
// Starts at -1, below each possible level, so one signed comparison answers both "enabled" and
// "level wanted". The 64-bit type keeps even level 0xFFFFFFFF distinct from -1.
std::atomic<std::int64_t> gate{-1};
}  // namespace zk::dbg

namespace {

constexpr std::int64_t kDisabled = -1;
constexpr std::size_t kMaxErrorText = 2046;

// The engine's NT boot-time mode appends to the logs and writes a shorter header.
bool NtBootMode() { return GetEngineMode() == 1; }

// Relaxed order is enough because the gate carries only a number; the files and other state behind
// it are read under the manager's mutex.
void Publish(bool enabled, std::uint32_t level) {
  zk::dbg::gate.store(enabled ? static_cast<std::int64_t>(level) : kDisabled, std::memory_order_relaxed);
}

bool IsEnabled() { return zk::dbg::gate.load(std::memory_order_relaxed) != kDisabled; }

// Accepts both separators, so "src\a/b.cpp" gives "b.cpp". A null path gives an empty string,
// which the entry line can print as it is.
const char* StripDirectories(const char* path) {
  if (!path) return "";
  const char* name = path;
  for (const char* p = path; *p; ++p)
    if (*p == '/' || *p == '\\') name = p + 1;
  return name;
}

// A log path as the host opens it: a bare or relative name goes beside the program; a path with a
// drive letter or an absolute host path stays as it is.
ZKRESULT ResolveLogPath(const char* path, std::string* out) {
  // Testing path[0] before path[1] keeps an empty string from being read past its terminator.
  if (path[0] == '/' || (path[0] && path[1] == ':')) {
    *out = path;
  } else {
    if (!GetProgramDirectory(out)) return ERR_FILE_OPEN;
    *out += path;
  }
  // Strictly less than 260, so at most 259 characters plus the terminator fit DBG_FILE's path_
  // buffer. Open copies without a further check and relies on this.
  return out->size() < DBG_MAX_PATH ? ZK_OK : ERR_FILE_OPEN;
}

struct SystemFile {
  std::uint32_t option;
  const char* path;  // "%s" is the Windows directory
  const char* banner;
};

// CopySystemFiles walks the table in this order and takes the rows whose option bit was given to
// Open. Init asks for the first three only.
constexpr SystemFile kSystemFiles[] = {
    {DBG_COPY_BOOT_INI, "C:\\BOOT.INI",
     "\n\n*****************************  BOOT.INI  *****************************\n\n"},
    {DBG_COPY_CONFIG_SYS, "C:\\CONFIG.SYS",
     "\n\n****************************  CONFIG.SYS  ****************************\n\n"},
    {DBG_COPY_AUTOEXEC_BAT, "C:\\AUTOEXEC.BAT",
     "\n\n***************************  AUTOEXEC.BAT  ***************************\n\n"},
    {DBG_COPY_WIN_INI, "%s\\WIN.INI",
     "\n\n******************************  WIN.INI  *****************************\n\n"},
    {DBG_COPY_SYSTEM_INI, "%s\\SYSTEM.INI",
     "\n\n****************************  SYSTEM.INI  ****************************\n\n"},
};
constexpr const char* kEndPrepend =
    "\n\n****************************  END PREPEND  ***************************\n\n";

// The Windows directory. The host has none until drive letters are given folders.
bool WindowsDirectory(std::string* out) {
  out->clear();
  return false;
}

// The whole text of a file, or false when it cannot be opened or read.
bool ReadWholeFile(const std::string& path, std::string* out) {
  FILE_BASE* file = nullptr;
  if (zkFileOpen(&file, path.c_str(), FILE_READ | FILE_FLAG_SHARED, nullptr, 0, 0) != ZK_OK) return false;
  std::uint64_t size = 0;
  // The limit of 0x10000000 bytes (256 MiB) also makes the later cast of the size to 32 bits
  // lossless.
  bool ok = zkFileGetSize(file, &size) == ZK_OK && size < 0x10000000;
  if (ok) {
    out->assign(static_cast<std::size_t>(size), '\0');
    std::uint32_t got = 0;
    ok = size == 0 || (zkFileRead(file, out->data(), static_cast<std::uint32_t>(size), &got) == ZK_OK);
    // Trims the buffer to the bytes really delivered, so a short read leaves no zero padding at
    // the end.
    out->resize(got);
  }
  zkFileClose(file, 0, nullptr);
  return ok;
}

#if defined(__i386__) || defined(__x86_64__)
// The processor's description from CPUID; false when the processor has no CPUID instruction.
bool ReadCpuId(std::string* brand, std::string* vendor, std::uint32_t* signature, std::uint32_t* features) {
  unsigned a = 0, b = 0, c = 0, d = 0;
  const unsigned maxStandard = __get_cpuid_max(0, nullptr);
  if (maxStandard == 0) return false;
  __cpuid(0, a, b, c, d);
  char v[13] = {};
  // CPUID leaf 0 returns the 12 vendor characters in the order EBX, EDX, ECX, hence b, d, c. The
  // zeroed 13th byte ends the string.
  std::memcpy(v, &b, 4);
  std::memcpy(v + 4, &d, 4);
  std::memcpy(v + 8, &c, 4);
  *vendor = v;
  *signature = *features = 0;
  if (maxStandard >= 1) {
    __cpuid(1, a, b, c, d);
    *signature = a;
    *features = d;
  }
  char name[49] = {};
  // The brand text takes three extended leaves of 16 bytes each, 48 in all, with the 49th byte as
  // terminator. Without leaf 0x80000004 the brand stays empty and the function still succeeds.
  if (__get_cpuid_max(0x80000000, nullptr) >= 0x80000004) {
    for (unsigned leaf = 0; leaf < 3; ++leaf) {
      __cpuid(0x80000002 + leaf, a, b, c, d);
      const unsigned regs[4] = {a, b, c, d};
      std::memcpy(name + 16 * leaf, regs, 16);
    }
  }
  *brand = name;
  return true;
}
#endif

}  // namespace

// ---- DBG_FILE ----

DBG_FILE::~DBG_FILE() { Close(); }

ZKRESULT DBG_FILE::Open(const char* path, std::uint32_t options, std::uint32_t cacheSize) {
  if (!path || !(options & (DBG_FILE_CREATE | DBG_FILE_APPEND))) return ERR_INVALID_PARAMETER;
  // Closing first lets one object be opened again without losing the earlier file's cached text.
  Close();
  std::string full;
  if (ZKRESULT r = ResolveLogPath(path, &full)) return r;
  std::memcpy(path_, full.c_str(), full.size() + 1);
  options_ = options;
  // Append wins when both mode bits are given.
  const std::uint32_t mode = (options & DBG_FILE_APPEND) ? FILE_APPEND : FILE_CREATE_ALWAYS;
  return zkFileOpen(&file_, path_, mode, nullptr, 0, cacheSize);
}

// The indent is added once per call, not once per line, so callers pass one line at a time when
// each is to be indented. With indent 2, "\nab\n" becomes CR LF, two spaces, "ab", CR LF. Without
// an open file the text is dropped and ZK_OK returned.
ZKRESULT DBG_FILE::Write(std::string_view text) {
  if (text.empty() || !file_) return ZK_OK;
  std::string out;
  out.reserve(text.size() + static_cast<std::size_t>(indent_) + text.size() / 16 + 2);
  bool indented = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!indented && c != '\r' && c != '\n') {
      out.append(static_cast<std::size_t>(indent_), ' ');
      indented = true;
    }
    // Looks back one character so that an existing CR LF is not turned into CR CR LF. An LF at the
    // start of the text has no predecessor here and gets its CR.
    if (c == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
    out += c;
  }
  OutputDebugStringA(out.c_str());
  std::uint32_t written = 0;
  return zkFileWrite(file_, out.data(), static_cast<std::uint32_t>(out.size()), &written);
}

ZKRESULT DBG_FILE::Close() {
  if (!file_) return ZK_OK;
  std::uint64_t size = 0;
  zkFileGetSize(file_, &size);
  ZKRESULT r;
  if (size != 0) {
    void* kept = nullptr;
    r = zkFileClose(file_, FILE_CLOSE_WRITE_BACK, &kept);
    // The write-back close can hand back a buffer through kept; it belongs to this function then
    // and is released here.
    if (kept) zkFreeMemory(kept);
  } else {
    r = zkFileClose(file_, 0, nullptr);
  }
  // Cleared even when the close failed, so a later Close, such as the destructor's, does not touch
  // the handle again.
  file_ = nullptr;
  return r;
}

void DBG_FILE::CopySystemFiles() {
  bool copied = false;
  for (const SystemFile& f : kSystemFiles) {
    if (!(options_ & f.option)) continue;
    std::string path = f.path;
    if (path.rfind("%s", 0) == 0) {
      std::string windows;
      // Rows that begin with "%s" are skipped when no Windows directory is known, which is the
      // present result of WindowsDirectory.
      if (!WindowsDirectory(&windows)) continue;
      path = windows + path.substr(2);
    }
    std::string text;
    if (!ReadWholeFile(path, &text)) continue;
    // Trailing blanks and line ends are cut so the next banner's own blank lines set the spacing.
    // A file of nothing but white space is passed over, banner included.
    const std::size_t end = text.find_last_not_of(" \t\r\n");
    if (end == std::string::npos) continue;
    text.resize(end + 1);
    Write(f.banner);
    Write(text);
    copied = true;
  }
  if (copied) Write(kEndPrepend);
}

// ---- DbgMgr ----

DbgMgr::~DbgMgr() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Destroying some other instance while theDbgMgr points elsewhere must not switch off the active
  // manager's output.
  if (theDbgMgr == this || theDbgMgr == nullptr) Publish(false, 0);
  // The files are written out rather than lost when the manager goes without Uninit.
  CloseFilesLocked();
}

void DbgMgr::CloseFilesLocked() {
  delete debugFile_;
  debugFile_ = nullptr;
  delete scriptLog_;
  scriptLog_ = nullptr;
}

std::uint32_t DbgMgr::SetLevel(std::uint32_t level) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  const std::uint32_t previous = level_;
  level_ = level;
  // While debugging is off only the stored level changes. Publishing here would raise the gate
  // with no Init behind it.
  if (IsEnabled()) Publish(true, level_);
  return previous;
}

std::uint32_t DbgMgr::SetOptions(std::uint32_t options) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  const std::uint32_t previous = options_;
  options_ = options;
  return previous;
}

ZKRESULT DbgMgr::Init() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // The gate stays down until the files are open, so an early return on error leaves debugging
  // off. Closing the old files next makes Init repeatable.
  Publish(false, 0);
  CloseFilesLocked();
  depth_ = 0;
  level_ = 2;
  std::uint32_t value = 0;
  // The default of 2 gives way only when the switch is set and its value could be read.
  if (SwitchIsSet(SW_LVL) && theSwitchTable->GetValue(SW_LVL, &value) == ZK_OK) level_ = value;

  std::uint32_t cacheSize = DBG_DEFAULT_CACHE;
  if (SwitchIsSet(SW_DCS) && theSwitchTable->GetValue(SW_DCS, &value) == ZK_OK) cacheSize = value;
  const bool ntBoot = NtBootMode();
  const std::uint32_t mode = ntBoot ? DBG_FILE_APPEND : DBG_FILE_CREATE;

  if (!SwitchIsSet(SW_NDBG)) {
    const char* given = nullptr;
    std::string path;
    if (SwitchIsSet(SW_DBG) && theSwitchTable->GetString(SW_DBG, &given) == ZK_OK && given && *given) {
      path = given;
    } else {
      char dir[DBG_MAX_PATH];
      if (ZKRESULT r = enGetWorkingDirectory(dir, sizeof(dir))) return r;
      // Nothing is written to a floppy disk.
      if (!((dir[0] == 'A' || dir[0] == 'a') && dir[1] == ':')) path = std::string(dir) + "ZK_DEBUG.TXT";
    }
    if (!path.empty()) {
      debugFile_ = new DBG_FILE;
      if (!debugFile_) return ERR_OUT_OF_MEMORY;
      const std::uint32_t copies = DBG_COPY_BOOT_INI | DBG_COPY_CONFIG_SYS | DBG_COPY_AUTOEXEC_BAT;
      if (ZKRESULT r = debugFile_->Open(path.c_str(), copies | mode, cacheSize)) {
        CloseFilesLocked();
        return r;
      }
    }
  }

  if (SwitchIsSet(SW_LOG) || SwitchIsSet(SW_CMD)) {
    const char* given = nullptr;
    std::string path;
    if (SwitchIsSet(SW_LOG) && theSwitchTable->GetString(SW_LOG, &given) == ZK_OK && given) {
      path = given;
    } else {
      char dir[DBG_MAX_PATH];
      if (ZKRESULT r = enGetWorkingDirectory(dir, sizeof(dir))) {
        CloseFilesLocked();
        return r;
      }
      path = std::string(dir) + "SCRLOG.TXT";
    }
    scriptLog_ = new DBG_FILE;
    if (!scriptLog_) return ERR_OUT_OF_MEMORY;
    if (ZKRESULT r = scriptLog_->Open(path.c_str(), mode, cacheSize)) {
      CloseFilesLocked();
      return r;
    }
    // The header below is written straight to the file, because WriteLocked would drop it while
    // the gate is down.
    scriptLog_->SetIndentStep(4);
    if (ntBoot) {
      scriptLog_->Write("\n\n***** BEGIN DEBUG - NT BOOT *****\n");
    } else {
      scriptLog_->Write("Vantelmore Log Results.\n");
      DOS_DATE_RECORD date{};
      DOS_TIME_RECORD time{};
      GetDosDate(&date);
      GetDosTime(&time);
      scriptLog_->Write(zk::Format("Date Generated: %02d/%02d/%02d %02d:%02d:%02d\r\n\r\n", int{date.month},
                                   int{date.day}, int{date.year}, int{time.hour}, int{time.minute},
                                   int{time.second}));
    }
  }

  // Must come before the WriteLocked calls below, which write nothing while the gate is down.
  // Those use level 2, so the default level shows them and level 0 or 1 hides them.
  Publish(true, level_);
  if (debugFile_) {
    debugFile_->SetIndentStep(1);
    WriteLocked(2, "Vantelmore Slicescope -- Windows 9x engine edition.\n");
    if (!ntBoot) {
      WriteMachineDescription();
      // Copied through DBG_FILE::Write directly, so neither the level nor the 119-character cut
      // applies to these texts.
      debugFile_->CopySystemFiles();
    }
  }
  return ZK_OK;
}

void DbgMgr::WriteMachineDescription() {
  DOS_DATE_RECORD date{};
  DOS_TIME_RECORD time{};
  GetDosDate(&date);
  GetDosTime(&time);
  WriteLocked(2, zk::Format("Date Generated: %02d/%02d/%02d %02d:%02d:%02d\r\n\r\n", int{date.month},
                            int{date.day}, int{date.year}, int{time.hour}, int{time.minute}, int{time.second}));
#if defined(__i386__) || defined(__x86_64__)
  std::string brand, vendor;
  std::uint32_t signature = 0, features = 0;
  if (ReadCpuId(&brand, &vendor, &signature, &features)) {
    WriteLocked(2, zk::Format("CPU: \"%s\"\n", brand));
    WriteLocked(2, zk::Format("CPU Vendor: \"%s\"\n", vendor));
    WriteLocked(2, zk::Format("CPU Signature: %08x    CPU Features %08x\n", signature, features));
  }
#else
  WriteLocked(2, "CPU: \"unknown\"\n");
#endif
}

void DbgMgr::Uninit() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Has to precede Publish, or the closing message would be dropped.
  if (DbgWanted(5)) WriteLocked(5, "DbgMgr->Uninit\n");
  Publish(false, 0);
  CloseFilesLocked();
  level_ = 0;
}

void DbgMgr::Write(std::uint32_t level, std::string_view text) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  WriteLocked(level, text);
}

// The caller holds mutex_. Text is cut by length alone, without regard to line ends inside it: 300
// characters become 119, 119 and 62, the first two with an added LF. Each piece is a separate file
// write and so gets its own indent. Exactly 119 characters pass uncut.
void DbgMgr::WriteLocked(std::uint32_t level, std::string_view text) {
  if (!IsEnabled() || level > level_) return;
  auto put = [&](std::string_view piece) {
    if (debugFile_) debugFile_->Write(piece);
    // The script log takes level 3 and no other, while the debug file takes each level that passes
    // the test above.
    if (level == 3 && scriptLog_) scriptLog_->Write(piece);
  };
  std::string line;
  while (text.size() > DBG_LINE_LENGTH) {
    line.assign(text.substr(0, DBG_LINE_LENGTH));
    line += '\n';
    put(line);
    text.remove_prefix(DBG_LINE_LENGTH);
  }
  put(text);
}

void DbgMgr::WriteError(std::string_view text) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!IsEnabled() || !debugFile_) return;
  std::string out = "!!";
  // Two marks plus 2046 bytes bound the output at 2048. Unlike WriteLocked, this adds no line
  // breaks and does not check the level; PrintError has done that.
  out.append(text.substr(0, kMaxErrorText));
  debugFile_->Write(out);
}

void DbgMgr::Enter(const char* function, std::uint32_t, std::uint32_t id, const char* sourceFile, std::uint32_t line,
                   bool timed) {
  if (!DbgWanted(4)) return;
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  const char* name = function ? function : "";
  const char* file = StripDirectories(sourceFile);
  std::string text;
  if ((options_ & DBG_OPTION_FILE_LINE) && id)
    text = zk::Format("Entering %s(...)  ID:%d  File:%s  Line:%d\n", name, id, file, line);
  else if (options_ & DBG_OPTION_FILE_LINE)
    text = zk::Format("Entering %s(...)  File:%s  Line:%d\n", name, file, line);
  else if (id)
    text = zk::Format("Entering %s(...) ID:%d\n", name, id);
  else
    text = zk::Format("Entering %s(...)\n", name);
  WriteLocked(4, text);
  WriteLocked(4, "{\n");
  // Zero marks an untimed call and also overwrites what an earlier call left in this slot. The
  // array has DBG_MAX_DEPTH + 1 entries because depth_ can stand at 100 here.
  startTimes_[depth_] = timed && (options_ & DBG_OPTION_TIMING) ? GetTimeSeed() : 0;
  // Indented after the brace is written, and Exit outdents before its brace, so both stand in the
  // same column.
  if (debugFile_) debugFile_->Indent();
  if (depth_ < DBG_MAX_DEPTH) ++depth_;
}

void DbgMgr::Exit(const char* function, std::uint32_t returnValue) {
  if (!DbgWanted(4)) return;
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (depth_ > 0) --depth_;
  if (debugFile_) debugFile_->Outdent();
  // Depth and indent are already restored at this point, so turning exit lines off does not
  // disturb the nesting.
  if (!(options_ & DBG_OPTION_EXIT_LINES)) return;
  std::string tail = zk::Format(" Return value: %u ", returnValue);
  const std::uint32_t start = startTimes_[depth_];
  if (start && (options_ & DBG_OPTION_TIMING)) {
    // The clock comes from DOS time words, which count in steps of two seconds, so short calls
    // often show 0:00. An elapsed 124 seconds prints as 2:04.
    const std::uint32_t elapsed = GetTimeSeed() - start;
    tail += zk::Format(" Time = %ld:%02ld", static_cast<std::int32_t>(elapsed / 60),
                       static_cast<std::int32_t>(elapsed % 60));
  }
  tail += '\n';
  if (function) {
    WriteLocked(4, "}\n");
    WriteLocked(4, zk::Format("Exiting %s... ", function) + tail);
  } else {
    WriteLocked(4, "}\n" + tail);
  }
}

void DbgMgr::FlushForAbort() {
  // Waiting could hang a dying program if another thread holds the lock. The mutex is recursive,
  // so a thread that asserts while it holds the lock itself still gets through.
  std::unique_lock<std::recursive_mutex> lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return;
  Publish(false, 0);
  CloseFilesLocked();
}

void DbgWrite(std::uint32_t level, std::string_view text) {
  if (DbgMgr* mgr = theDbgMgr) mgr->Write(level, text);
}

// The message goes to standard error first and is flushed, so it is seen even if closing the logs
// fails. abort runs no destructors, so the logs must be closed explicitly before it.
void AssertHandler(bool condition, const char* text, const char* sourceFile, int line) {
  if (condition) return;
  const std::string message =
      zk::Format("\nASSERT: '%s' file: %s, line #%d\n", text ? text : "", sourceFile ? sourceFile : "", line);
  std::fputs(message.c_str(), stderr);
  std::fflush(stderr);
  // The debug log lives in memory until it is closed; it is written out before the program ends.
  if (theDbgMgr) theDbgMgr->FlushForAbort();
  std::abort();
}
