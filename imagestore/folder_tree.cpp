// Creating the folders of a path and deleting a folder tree.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "imagestore/file_layer.h"

namespace zk::imagestore {
namespace {

bool IsFolder(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Deletes the entries of an open folder, depth first, without following links or leaving the
// file system of `device`. False when something stays.
bool EmptyFolder(int folder, dev_t device) {
  const int listing = ::dup(folder);
  if (listing < 0) return false;
  DIR* dir = ::fdopendir(listing);
  if (dir == nullptr) {
    ::close(listing);
    return false;
  }
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);

  bool all = true;
  for (const auto& name : names) {
    struct stat st;
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      all = false;
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      if (st.st_dev != device) {  // another file system mounted here: leave it alone
        all = false;
        continue;
      }
      const int sub = ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) {
        all = false;
        continue;
      }
      const bool emptied = EmptyFolder(sub, device);
      ::close(sub);
      if (!emptied || ::unlinkat(folder, name.c_str(), AT_REMOVEDIR) != 0) all = false;
    } else if (::unlinkat(folder, name.c_str(), 0) != 0) {
      all = false;
    }
  }
  return all;
}

}  // namespace

bool CreatePathFolders(const std::string& path) {
  std::string normalized;
  if (!NormalizePath(path, &normalized)) return false;
  const std::size_t slash = normalized.rfind('/');
  if (slash == std::string::npos || slash == 0) return true;  // the working folder or the root
  const std::string folder = normalized.substr(0, slash);
  if (IsFolder(folder)) return true;
  // Walk up to the first existing folder, then create the missing ones downwards.
  std::vector<std::string> missing;
  for (std::string f = folder; !f.empty() && !IsFolder(f);) {
    missing.push_back(f);
    const std::size_t up = f.rfind('/');
    if (up == std::string::npos || up == 0) break;
    f.resize(up);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it)
    if (::mkdir(it->c_str(), 0777) != 0 && errno != EEXIST) return false;
  return IsFolder(folder);
}

bool DeleteFolderTree(const std::string& folder) {
  std::string normalized;
  if (!NormalizePath(folder, &normalized) || normalized == "/") return false;
  const int fd = ::open(normalized.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool emptied = ::fstat(fd, &st) == 0 && EmptyFolder(fd, st.st_dev);
  ::close(fd);
  return emptied && ::rmdir(normalized.c_str()) == 0;
}

}  // namespace zk::imagestore
