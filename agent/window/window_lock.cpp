/*
 * Holds a user to one window program with an flock on a file in a private folder, and lets a
 * second program reach the first through a Unix socket in the same folder. TakeWindowLock comes
 * first and names that folder; the holder then goes on with ListenForKnock and AcceptKnock, the
 * second program with KnockOnWindow. The exchange is fixed: the second sends kKnock, the first
 * checks the sender's uid and the text, then answers "ok".
 */
#include "agent/window/window_lock.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace agentwin {

namespace {

// A folder that only the user can change: a real folder (no link), the user's, writable by no one
// else.
bool PrivateFolder(const std::string& path, uid_t uid) {
  struct stat st {};
  // lstat does not follow a link, so a link to a folder fails S_ISDIR. 022 is the write bits of
  // group and others: mode 0755 passes, 0775 does not.
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid && (st.st_mode & 022) == 0;
}

}  // namespace

WINDOW_LOCK TakeWindowLock(const std::string& runtimeDir, const std::string& sharedTmp, uid_t uid, int* fd,
                           std::string* note, std::string* folderOut) {
  *fd = -1;
  std::string folder;
  if (!runtimeDir.empty() && PrivateFolder(runtimeDir, uid)) {
    folder = runtimeDir;
  } else {
    folder = sharedTmp + "/zkclient-window-" + std::to_string(uid);
    // EEXIST is no failure, since the folder may remain from an earlier run; the check below
    // decides whether it is used.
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
  // A program started from here must not inherit the descriptor, or it would keep the lock after
  // this one ended: hence O_CLOEXEC.
  int lock = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (lock < 0) {
    *note = "cannot open " + path + ": " + std::strerror(errno);
    return WINDOW_LOCK::NONE;
  }
  struct stat st {};
  // Checked on the open descriptor and not on the path, so the answer is about the very file that
  // gets locked.
  if (::fstat(lock, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != uid) {
    ::close(lock);
    *note = path + " does not belong to this user; running without the one-window lock";
    return WINDOW_LOCK::NONE;
  }
  if (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
    // Read before close can change errno. EWOULDBLOCK means that another open of the file has the
    // lock.
    const bool held = errno == EWOULDBLOCK;
    if (!held) *note = "cannot lock " + path + ": " + std::strerror(errno);
    ::close(lock);
    if (held && folderOut) *folderOut = folder;
    return held ? WINDOW_LOCK::RUNNING : WINDOW_LOCK::NONE;
  }
  *fd = lock;
  if (folderOut) *folderOut = folder;
  return WINDOW_LOCK::TAKEN;
}

namespace {

constexpr char kKnock[] = "show\n";
// How long a knock waits for the first program to take it.
constexpr int kKnockWaitMs = 2000;

bool KnockAddress(const std::string& folder, sockaddr_un* address) {
  const std::string path = folder + "/zkclient-window.knock";
  *address = {};
  address->sun_family = AF_UNIX;
  // The path and its closing zero must both fit: with the 108 bytes of Linux, 107 characters is
  // the longest path that passes.
  if (path.size() >= sizeof address->sun_path) return false;
  std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
  return true;
}

}  // namespace

int ListenForKnock(const std::string& folder) {
  sockaddr_un address;
  if (!KnockAddress(folder, &address)) return -1;
  // The lock is held: a socket left there by an earlier program of the user is stale.
  ::unlink(address.sun_path);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  // bind makes the socket file with the mode the umask leaves, here no rights for group and
  // others. The umask belongs to the whole process, so it is put back straight after.
  const mode_t old = ::umask(077);
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::umask(old);
  if (!bound || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool AcceptKnock(int listenFd, uid_t uid) {
  const int peer = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
  if (peer < 0) return false;
  ucred cred{};
  socklen_t length = sizeof cred;
  bool asked = false;
  if (::getsockopt(peer, SOL_SOCKET, SO_PEERCRED, &cred, &length) == 0 && cred.uid == uid) {
    pollfd p{peer, POLLIN, 0};
    // kKnock takes 6 bytes with its closing zero; at most 5 are received, so the last byte stays
    // zero and strcmp finds an end.
    char text[sizeof kKnock] = {};
    if (::poll(&p, 1, kKnockWaitMs) == 1 && ::recv(peer, text, sizeof text - 1, MSG_DONTWAIT) == sizeof kKnock - 1)
      asked = std::strcmp(text, kKnock) == 0;
  }
  if (asked) (void)::send(peer, "ok", 2, MSG_NOSIGNAL);
  ::close(peer);
  return asked;
}

bool KnockOnWindow(const std::string& folder) {
  sockaddr_un address;
  if (!KnockAddress(folder, &address)) return false;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool heard = false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
      ::send(fd, kKnock, sizeof kKnock - 1, MSG_NOSIGNAL) == sizeof kKnock - 1) {
    pollfd p{fd, POLLIN, 0};
    char answer[2];
    // A connection can succeed while it only waits in the listener's queue, so the two byte answer
    // is what proves the knock was taken.
    heard = ::poll(&p, 1, kKnockWaitMs) == 1 && ::recv(fd, answer, sizeof answer, 0) == 2;
  }
  ::close(fd);
  return heard;
}

}  // namespace agentwin
