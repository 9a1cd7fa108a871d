#include "engine/operations/run_time_control.h"

#include "foundation/program_directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "foundation/debug_log.h"
#include "foundation/ini_file.h"

namespace {

std::mutex g_lock;
INIFILE* g_controlFile = nullptr;
char g_path[RTC_PATH_SIZE] = {};

bool SameTextNoCase(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b) {
    char x = *a >= 'a' && *a <= 'z' ? static_cast<char>(*a - 32) : *a;
    char y = *b >= 'a' && *b <= 'z' ? static_cast<char>(*b - 32) : *b;
    if (x != y) return false;
  }
  return *a == *b;
}

// The path with its extension replaced by ".rtc": the extension is the text after the last dot
// of the last path component. False when the result does not fit the path buffer.
bool MakeControlPath(const char* path, std::string* out) {
  std::string p = path ? path : "";
  const std::size_t dot = p.rfind('.');
  const std::size_t slash = p.find_last_of("/\\");
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) p.resize(dot);
  p += ".rtc";
  *out = std::move(p);
  return out->size() < RTC_PATH_SIZE;
}

// What lies at the path: a control file that may be loaded (RTC_OPENED); nothing, or nothing that
// is a regular file (a folder; a FIFO, which would hold the start up) (RTC_CANNOT_OPEN); a file too
// large for an INI text (RTC_DAMAGED). Opened without blocking.
int ExamineControlFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return RTC_CANNOT_OPEN;
  struct stat st;
  int result = RTC_OPENED;
  if (::fstat(fd, &st) != 0) result = RTC_CANNOT_OPEN;
  else if (!S_ISREG(st.st_mode)) result = RTC_CANNOT_OPEN;
  else if (st.st_size >= static_cast<off_t>(INIFILE_MAX_SIZE)) result = RTC_DAMAGED;
  ::close(fd);
  return result;
}

void ReplaceControlFile(INIFILE* file) {
  if (g_controlFile) g_controlFile->Release();
  g_controlFile = file;
}

}  // namespace

const char* RunTimeControlFileKey() { return ZK_RTC_FILE_KEY; }

int OpenRunTimeControl(const char* path, const char* expectedKey, std::string* outPath) {
  std::lock_guard<std::mutex> hold(g_lock);
  std::string controlPath;
  const bool fits = MakeControlPath(path, &controlPath);
  // A path that does not fit is never cut: a shorter path could name another file.
  std::snprintf(g_path, sizeof g_path, "%s", controlPath.c_str());
  if (outPath) *outPath = g_path;
  ReplaceControlFile(nullptr);
  if (!fits) {
    DbgPrint("OpenRunTimeControl()\r\n  path too long: %s\r\n", controlPath);
    return RTC_CANNOT_OPEN;
  }

  int found = ExamineControlFile(g_path);
  if (found == RTC_CANNOT_OPEN) {
    // The file as it is delivered has its extension in capitals; names on this system keep case.
    const std::string upper = controlPath.substr(0, controlPath.size() - 4) + ".RTC";
    found = ExamineControlFile(upper);
    if (found != RTC_CANNOT_OPEN) {
      std::snprintf(g_path, sizeof g_path, "%s", upper.c_str());
      if (outPath) *outPath = g_path;
    }
  }
  if (found == RTC_CANNOT_OPEN) {
    DbgPrint("OpenRunTimeControl()\r\n  cannot open %s\r\n", g_path);
    return RTC_CANNOT_OPEN;
  }
  if (found == RTC_DAMAGED) {
    DbgPrint("OpenRunTimeControl()\r\n  %s is too large\r\n", g_path);
    return RTC_DAMAGED;
  }
  INIFILE* file = OpenIniFileReadOnly(g_path);
  if (!file) {
    // It was there and readable a moment ago: what cannot be loaded now is no control file.
    DbgPrint("OpenRunTimeControl()\r\n  cannot load %s\r\n", g_path);
    return RTC_DAMAGED;
  }
  g_controlFile = file;

  if (expectedKey) {
    char key[RTC_FILE_KEY_LENGTH + 1] = {};
    if (!file->ReadString(nullptr, "FileKey", key, sizeof key) || !SameTextNoCase(key, expectedKey)) {
      DbgPrint("OpenRunTimeControl()\r\n  %s has no matching FileKey\r\n", g_path);
      return RTC_DAMAGED;
    }
  }
  return RTC_OPENED;
}

void CloseRunTimeControl() {
  std::lock_guard<std::mutex> hold(g_lock);
  ReplaceControlFile(nullptr);
  g_path[0] = '\0';
}

std::int32_t GetFeatureInt(const char* section, const char* key, std::int32_t defaultValue) {
  std::lock_guard<std::mutex> hold(g_lock);
  std::int32_t value = defaultValue;
  if (g_controlFile && !g_controlFile->ReadInt(section ? section : "Features", key, &value)) value = defaultValue;
  return value;
}

void GetFeatureString(const char* section, const char* key, const char* defaultText, char* buffer,
                      std::uint32_t length) {
  if (!buffer || length == 0) return;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    if (g_controlFile && g_controlFile->ReadString(section ? section : "Features", key, buffer, length)) return;
  }
  const char* text = defaultText ? defaultText : "";
  const std::size_t n = std::min<std::size_t>(std::strlen(text), length - 1);
  std::memcpy(buffer, text, n);
  buffer[n] = '\0';
}

std::string GetFeatureText(const char* section, const char* key, const char* defaultText, std::uint32_t size) {
  std::vector<char> buffer(size + 1, '\0');
  GetFeatureString(section, key, defaultText, buffer.data(), size);
  return buffer.data();
}

std::string ProgramDirectory() {
  std::string folder;
  if (!GetProgramDirectory(&folder)) return ".";
  if (folder.size() > 1) folder.pop_back();  // without the trailing '/'
  return folder;
}
