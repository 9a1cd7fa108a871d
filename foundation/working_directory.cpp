#include "foundation/working_directory.h"

#include <climits>
#include <cstring>
#include <mutex>
#include <string>

#include "foundation/debug_log.h"

namespace {

constexpr std::size_t kMaxPath = 260;
// The longest explicit path taken, with its separator and NUL: what the host can open. A longer one
// is refused whole rather than cut, so that no file lands in a folder that was never named.
constexpr std::size_t kMaxHostPath = PATH_MAX;

std::mutex g_mutex;
std::string g_directory;
bool g_set = false;

// The Windows system directory. The host has none until drive letters are given folders.
bool WindowsSystemDirectory(std::string* out) {
  out->clear();
  return false;
}

char SeparatorFor(const std::string& path) {
  return path.size() >= 2 && path[1] == ':' ? '\\' : '/';
}

ZKRESULT SetLocked(const char* path) {
  std::string dir;
  ZKRESULT result = ZK_OK;
  if (path) {
    dir = path;
    if (dir.size() + 2 > kMaxHostPath) result = ERR_SET_WORKING_DIRECTORY;
  } else if (!WindowsSystemDirectory(&dir) || dir.size() > kMaxPath) {
    result = ERR_SET_WORKING_DIRECTORY;
  }
  if (result == ZK_OK && !dir.empty() && dir.back() != '\\' && dir.back() != '/') dir += SeparatorFor(dir);
  if (result == ZK_OK && dir.empty()) result = ERR_SET_WORKING_DIRECTORY;
  if (result != ZK_OK) {
    g_directory.clear();
    return result;
  }
  g_directory = dir;
  g_set = true;
  return ZK_OK;
}

}  // namespace

ZKRESULT enSetWorkingDirectory(const char* path) {
  std::lock_guard<std::mutex> lock(g_mutex);
  return SetLocked(path);
}

ZKRESULT enGetWorkingDirectory(char* buffer, std::size_t size) {
  std::unique_lock<std::mutex> lock(g_mutex);
  if (!g_set) SetLocked(nullptr);
  if (g_set && !g_directory.empty() && buffer && g_directory.size() < size) {
    std::memcpy(buffer, g_directory.c_str(), g_directory.size() + 1);
    return ZK_OK;
  }
  const std::string shown = g_set ? g_directory : std::string("none");
  const bool set = g_set;
  lock.unlock();
  DbgPrint("\nenGetWorkingDirectory:  bWorkingDirectory(%d), WorkingDirectory(%s), ulSize(%lu)", set ? 1 : 0, shown,
           static_cast<std::uint32_t>(size));
  return ERR_NO_WORKING_DIRECTORY;
}
