/*
 * Finds, reads and replaces the text file that holds one registry root. RootFilePath picks the
 * path, LoadRoot turns the file's text into a TREE, and SaveRoot writes a changed TREE back. A
 * change has to hold a ROOT_WRITE_LOCK from before the load until after the save, or two writers
 * could start from the same tree and the later save would drop the earlier change. Acquire also
 * makes the folder that SaveRoot needs for its temporary file. Reading takes no lock, because a
 * save swaps in a whole new file by rename.
 */
#include "platform/registry/registry_file.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace zk::registry {
namespace {

// An unset variable and one set to nothing give the same result, so callers test just for empty.
std::string EnvOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string HomeFolder() {
  std::string home = EnvOrEmpty("HOME");
  if (!home.empty()) return home;
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  // getpwuid_r returns 0 with found null when the user has no entry, so both are tested. pw_dir
  // points into buf and is copied into the returned string before buf goes away.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir)
    return found->pw_dir;
  return {};
}

// "a/b.reg" gives "a", "b.reg" gives "." and "/b.reg" gives "/". The root folder is its own
// parent, which is where the recursion in MakeFolders stops.
std::string FolderOf(const std::string& file) {
  std::size_t slash = file.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return file.substr(0, slash);
}

// Makes the folder and any missing folder above it (mode 0700 for the ones made here).
bool MakeFolders(const std::string& folder) {
  struct stat st {};
  if (stat(folder.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  std::string parent = FolderOf(folder);
  if (parent != folder && !MakeFolders(parent)) return false;
  // EEXIST counts as success because another process may make the same folder between the stat and
  // the mkdir.
  return mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST;
}

LSTATUS CodeOfErrno(int err) {
  switch (err) {
    case EACCES:
    case EPERM:
    case EROFS:
      return ERROR_ACCESS_DENIED;
    case ENOMEM:
      return ERROR_OUTOFMEMORY;
    default:
      return ERROR_WRITE_FAULT;
  }
}

// write may take fewer bytes than offered, so the part taken is cut off the front and the rest is
// offered again. A signal before anything was written just repeats the call.
bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::string RootFilePath(ROOT root) {
  std::string dir = EnvOrEmpty("ZK_REGISTRY_DIR");
  const char* name = root == ROOT::User ? "user.reg" : "machine.reg";
  if (!dir.empty()) return dir + "/" + name;
  if (root == ROOT::Machine) return "/var/lib/zk/machine.reg";
  std::string config = EnvOrEmpty("XDG_CONFIG_HOME");
  // A relative $XDG_CONFIG_HOME is ignored like an unset one; it would make the file depend on the
  // current folder.
  if (config.empty() || config.front() != '/') {
    std::string home = HomeFolder();
    if (home.empty()) return {};
    config = home + "/.config";
  }
  return config + "/zk/user.reg";
}

LSTATUS LoadRoot(const std::string& file, TREE* tree) {
  *tree = TREE();
  if (file.empty()) return ERROR_FILE_NOT_FOUND;
  // O_NONBLOCK keeps the open from waiting for a writer when the path names a FIFO; the S_ISREG
  // test then refuses it. O_NOFOLLOW makes a symbolic link as the last component fail with ELOOP.
  int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return ERROR_SUCCESS;  // a root that was never written is empty
    if (errno == ELOOP) return ERROR_BADDB;
    return errno == EACCES || errno == EPERM ? ERROR_ACCESS_DENIED : ERROR_BADDB;
  }
  struct stat st {};
  LSTATUS result = ERROR_SUCCESS;
  std::string text;
  // fstat asks about the opened file itself, so a path replaced meanwhile does not matter. The
  // size is tested before text is sized by it.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kMaxRootFileSize) {
    result = ERROR_BADDB;
  } else {
    text.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < text.size()) {
      ssize_t n = read(fd, text.data() + got, text.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    // A file that shrank or grew while read is taken as read; the parser judges it.
    if (got < text.size()) text.resize(got);
  }
  close(fd);
  if (result != ERROR_SUCCESS) return result;
  auto parsed = TREE::Parse(text);
  if (!parsed) return ERROR_BADDB;
  *tree = std::move(*parsed);
  return ERROR_SUCCESS;
}

ROOT_WRITE_LOCK::~ROOT_WRITE_LOCK() {
  if (fd_ >= 0) close(fd_);  // closing drops the lock
}

LSTATUS ROOT_WRITE_LOCK::Acquire(const std::string& file) {
  if (file.empty()) return ERROR_FILE_NOT_FOUND;
  if (!MakeFolders(FolderOf(file))) return CodeOfErrno(errno);
  // The lock sits on a file of its own because SaveRoot renames a new file over the root file; a
  // lock on the root file would stay with the replaced one.
  std::string lockFile = file + ".lock";
  fd_ = open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0) return CodeOfErrno(errno);
  // Waits until the current holder lets go. After a failure fd_ stays set and the destructor
  // closes it.
  while (flock(fd_, LOCK_EX) != 0) {
    if (errno != EINTR) return CodeOfErrno(errno);
  }
  return ERROR_SUCCESS;
}

LSTATUS SaveRoot(const std::string& file, const TREE& tree) {
  std::string text = tree.Serialize();
  std::string folder = FolderOf(file);
  // The temporary file shares the root file's folder because rename cannot cross file systems.
  // mkostemp overwrites the X's in place, so temp then holds the real name.
  std::string temp = file + ".XXXXXX";
  int fd = mkostemp(temp.data(), O_CLOEXEC);  // made with mode 0600
  if (fd < 0) return CodeOfErrno(errno);
  // The data is flushed before the rename; otherwise a crash could leave the new name on
  // incomplete contents.
  bool ok = fchmod(fd, 0600) == 0 && WriteAll(fd, text) && fsync(fd) == 0;
  // errno is kept now because close and unlink below may change it. A later step replaces err only
  // when the steps before it succeeded, so the first failure is the one reported.
  int err = errno;
  if (close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (ok && rename(temp.c_str(), file.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    unlink(temp.c_str());
    return CodeOfErrno(err);
  }
  // The rename is durable only once the folder is flushed.
  int dirFd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The new file is already in place here, so a folder that cannot be opened does not turn the
  // result into a failure.
  if (dirFd >= 0) {
    fsync(dirFd);
    close(dirFd);
  }
  return ERROR_SUCCESS;
}

}  // namespace zk::registry
