#include "agent/window/window_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace agentwin {

namespace {

// A folder that only the user can change: a real folder (no link), the user's, writable by no one
// else.
bool PrivateFolder(const std::string& path, uid_t uid) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid && (st.st_mode & 022) == 0;
}

}  // namespace

WINDOW_LOCK TakeWindowLock(const std::string& runtimeDir, const std::string& sharedTmp, uid_t uid, int* fd,
                           std::string* note) {
  *fd = -1;
  std::string folder;
  if (!runtimeDir.empty() && PrivateFolder(runtimeDir, uid)) {
    folder = runtimeDir;
  } else {
    folder = sharedTmp + "/zkclient-window-" + std::to_string(uid);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
      *note = "cannot make " + folder + ": " + std::strerror(errno);
      return WINDOW_LOCK::NONE;
    }
    if (!PrivateFolder(folder, uid)) {
      *note = folder + " is not a private folder of this user; running without the one-window lock";
      return WINDOW_LOCK::NONE;
    }
  }
  const std::string path = folder + "/zkclient-window.lock";
  int lock = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (lock < 0) {
    *note = "cannot open " + path + ": " + std::strerror(errno);
    return WINDOW_LOCK::NONE;
  }
  struct stat st {};
  if (::fstat(lock, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != uid) {
    ::close(lock);
    *note = path + " does not belong to this user; running without the one-window lock";
    return WINDOW_LOCK::NONE;
  }
  if (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
    const bool held = errno == EWOULDBLOCK;
    if (!held) *note = "cannot lock " + path + ": " + std::strerror(errno);
    ::close(lock);
    return held ? WINDOW_LOCK::RUNNING : WINDOW_LOCK::NONE;
  }
  *fd = lock;
  return WINDOW_LOCK::TAKEN;
}

}  // namespace agentwin
