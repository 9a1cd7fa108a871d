// The file layer's provider over POSIX.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/magic.h>
#include <linux/msdos_fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <vector>

#include "imagestore/file_layer.h"
#include "imagestore/file_time.h"

namespace zk::imagestore {
namespace {

constexpr mode_t kImageFileMode = 0640;  // images hold whole partitions: not for every user
constexpr int kMediaProbeNames = 99;
// The combined answers of GetMediaStatus; a drive without a medium is reported as 0 instead.
constexpr std::uint32_t kWritableMedia = MEDIA_PRESENT | MEDIA_READABLE | MEDIA_WRITABLE;
constexpr std::uint32_t kProtectedMedia = MEDIA_PRESENT | MEDIA_READABLE | MEDIA_WRITE_PROTECTED;
constexpr std::uint32_t kCdMedia = kProtectedMedia | MEDIA_CD;

// Attributes of a file: from the FAT directory entry on FAT file systems (they are the same
// bits), else read-only when the owner may not write and hidden for names beginning with ".".
std::uint32_t AttributesOf(const struct stat& st, std::string_view name, int fatFolder) {
  if (fatFolder >= 0) {
    // O_NONBLOCK keeps the open from hanging on a pipe, and O_NOFOLLOW makes a symbolic link fail
    // here and fall through to the mode bits. The copy into a string supplies the terminating NUL
    // that a string_view may lack.
    const int fd = ::openat(fatFolder, std::string(name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      std::uint32_t fat = 0;
      const bool ok = ::ioctl(fd, FAT_IOCTL_GET_ATTRIBUTES, &fat) == 0;
      ::close(fd);
      // The mask drops other FAT bits, such as the volume label bit.
      if (ok) return fat & (FILE_ATTR_READONLY | FILE_ATTR_HIDDEN | FILE_ATTR_SYSTEM | FILE_ATTR_DIRECTORY | FILE_ATTR_ARCHIVE);
    }
  }
  std::uint32_t a = S_ISDIR(st.st_mode) ? FILE_ATTR_DIRECTORY : FILE_ATTR_ARCHIVE;
  // Only the owner's write bit counts: mode 0440 gives archive and read-only, 0640 gives archive
  // alone.
  if (!(st.st_mode & S_IWUSR)) a |= FILE_ATTR_READONLY;
  if (!name.empty() && name[0] == '.' && name != "." && name != "..") a |= FILE_ATTR_HIDDEN;
  return a;
}

// A failed query counts as not FAT, which sends callers to the mode bits.
bool OnFat(int folderFd) {
  struct statfs fs;
  return ::fstatfs(folderFd, &fs) == 0 && fs.f_type == MSDOS_SUPER_MAGIC;
}

// A null info is accepted and ignored, so a caller may ask only whether an entry exists. Folders
// report size 0 whatever stat says. fatFolder is a descriptor that stays the caller's, or -1 off
// FAT.
void FillInfo(FileInfo* info, std::string_view name, const struct stat& st, int fatFolder) {
  if (!info) return;
  info->name = std::string(name);
  info->attributes = AttributesOf(st, name, fatFolder);
  info->writeTime = TimespecToFileTime(st.st_mtim);
  info->size = S_ISDIR(st.st_mode) ? 0 : static_cast<std::uint64_t>(st.st_size);
}

// The result points into path and is valid only as long as that string lives and is unchanged.
// "/a/b" gives "b", and the root gives itself.
std::string_view LastComponent(const std::string& path) {
  if (path == "/") return path;
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1);
}

// "/a/b" gives "/a", "/a" gives "/", and a bare name gives ".". Applied again and again to an
// absolute path it ends at "/", which the loop in ExistingAncestor relies on.
std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// An open file that owns its descriptor and keeps its own position. Reads and writes pass explicit
// offsets to pread and pwrite, so the kernel's file offset is not used and Seek costs no system
// call. The position is a plain member without a lock, so threads sharing one object have to take
// turns.
class PosixFile final : public RefCounted<FileObject> {
 public:
  explicit PosixFile(int fd) : fd_(fd) {}
  void* GetPreReader(std::string_view) override { return nullptr; }
  // A failed fstat answers 0, which looks the same as an empty file.
  std::uint64_t GetSize() override {
    struct stat st;
    return ::fstat(fd_, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  }
  bool SetSize(std::uint64_t size) override {
    // The position moves to the new size, so a Write that follows a successful resize appends.
    position_ = size;
    return ::ftruncate(fd_, static_cast<off_t>(size)) == 0;
  }
  std::uint64_t Tell() override { return position_; }
  // Only records the position, without checking it against the size. Past the end, a Read gets 0
  // bytes, and a Write makes the file grow and leaves a hole.
  bool Seek(std::uint64_t position) override {
    position_ = position;
    return true;
  }
  // Loops because pread may deliver less than asked. Reaching the end is success with a smaller
  // count: 20 bytes asked at position 90 of a 100-byte file give done 10, true, and position 100.
  bool Read(void* buffer, std::uint32_t length, std::uint32_t* done) override {
    std::uint32_t total = 0;
    bool ok = true;
    while (total < length) {
      const ssize_t n = ::pread(fd_, static_cast<char*>(buffer) + total, length - total,
                                static_cast<off_t>(position_ + total));
      if (n > 0) {
        total += static_cast<std::uint32_t>(n);
      } else if (n == 0) {
        break;  // end of file
      } else if (errno != EINTR) {
        ok = false;
        break;
      }
    }
    // Bytes that arrived before an error still count, so position and done agree on failure too.
    position_ += total;
    if (done) *done = total;
    return ok;
  }
  // True does not mean that everything was written, so callers must compare done with length. If
  // 4096 bytes are asked and 1000 fit, the first pwrite takes 1000, the next fails with ENOSPC,
  // and the answer is true with done 1000.
  bool Write(const void* buffer, std::uint32_t length, std::uint32_t* done) override {
    std::uint32_t total = 0;
    bool ok = true;
    while (total < length) {
      const ssize_t n = ::pwrite(fd_, static_cast<const char*>(buffer) + total, length - total,
                                 static_cast<off_t>(position_ + total));
      if (n > 0) {
        total += static_cast<std::uint32_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        // A full medium is a short write, not a failure: the caller moves on to the next medium.
        ok = n == 0 || errno == ENOSPC || errno == EDQUOT || errno == EFBIG;
        break;
      }
    }
    position_ += total;
    if (done) *done = total;
    return ok;
  }
  bool GetTime(std::uint64_t* writeTime) override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return false;
    *writeTime = TimespecToFileTime(st.st_mtim);
    return true;
  }
  bool SetTime(std::uint64_t writeTime) override {
    // The first entry is the access time, which UTIME_OMIT leaves as it is; only the modification
    // time changes.
    const timespec times[2] = {{0, UTIME_OMIT}, FileTimeToTimespec(writeTime)};
    return ::futimens(fd_, times) == 0;
  }

 private:
  // Private, so the object can be neither deleted directly nor placed on the stack, and the
  // descriptor stays open until the last reference goes.
  ~PosixFile() override { ::close(fd_); }
  int fd_;
  std::uint64_t position_ = 0;
};

// Walks one folder and owns its DIR. Whether the folder lies on FAT is asked once, at
// construction, and the folder's own descriptor then serves for the lookups of its entries.
class PosixFind final : public RefCounted<FindObject> {
 public:
  explicit PosixFind(DIR* dir) : dir_(dir), fat_(OnFat(::dirfd(dir))) {}
  bool FindNext(FileInfo* info) override {
    while (const dirent* e = ::readdir(dir_)) {
      const std::string_view name = e->d_name;
      // Skips "." and "..", and with them every name that begins with a dot.
      if (name.empty() || name[0] == '.') continue;
      struct stat st;
      // The first call follows links; the second describes the link itself when its target is
      // missing. An entry that fails both, for example one deleted since readdir, is passed over
      // without ending the search.
      if (::fstatat(::dirfd(dir_), e->d_name, &st, 0) != 0 &&
          ::fstatat(::dirfd(dir_), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        continue;
      FillInfo(info, name, st, fat_ ? ::dirfd(dir_) : -1);
      return true;
    }
    return false;
  }

 private:
  ~PosixFind() override { ::closedir(dir_); }
  DIR* dir_;
  bool fat_;
};

// Carries out the provider's operations with system calls on paths, and asks the volume table
// about mounts. Questions about a drive go from ExistingAncestor through MountOf to a mount entry,
// so they also work for files that do not exist yet.
class PosixProvider final : public FileSystemProvider {
 public:
  explicit PosixProvider(std::shared_ptr<const VolumeTable> volumes) : volumes_(std::move(volumes)) {}

  bool NormalizeDevicePath(std::string*) override { return true; }  // no device paths here
  void* GetMediaHandler(const std::string&, std::string_view) override { return nullptr; }

  FileObject* OpenReadWrite(const std::string& path) override { return Open(path, O_RDWR); }
  FileObject* OpenRead(const std::string& path) override { return Open(path, O_RDONLY); }
  FileObject* CreateNew(const std::string& path) override {
    // O_EXCL makes this fail when the name is taken, even by a dangling link, so an existing image
    // is not overwritten.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kImageFileMode);
    if (fd < 0) return nullptr;
    auto* file = new (std::nothrow) PosixFile(fd);
    // Without an object nobody would own the descriptor, so it is closed and the file just created
    // is removed again.
    if (!file) {
      ::close(fd);
      ::unlink(path.c_str());
    }
    return file;
  }

  bool GetInfo(const std::string& path, FileInfo* info) override {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return false;
    // The folder descriptor has to stay open until FillInfo has used it; -1 means there is nothing
    // to close.
    const int fat = OpenFatFolder(path);
    FillInfo(info, LastComponent(path), st, fat);
    if (fat >= 0) ::close(fat);
    return true;
  }
  bool GetAttributes(const std::string& path, std::uint32_t* attributes) override {
    FileInfo info;
    if (!GetInfo(path, &info)) return false;
    *attributes = info.attributes;
    return true;
  }
  bool SetAttributes(const std::string& path, std::uint32_t attributes) override {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return false;
    mode_t mode = st.st_mode & 07777;
    // Only the read-only attribute has an effect; the others are ignored. Setting it clears all
    // three write bits, clearing it gives back only the owner's: 0664 becomes 0444 and then 0644.
    mode = (attributes & FILE_ATTR_READONLY) ? (mode & ~static_cast<mode_t>(0222)) : (mode | S_IWUSR);
    return ::chmod(path.c_str(), mode) == 0;
  }
  bool Move(const std::string& from, const std::string& to) override {
    // The kernel refuses an existing target in the same step as the rename. Only EINVAL, the
    // answer for an unsupported flag, leads to the fallback below; a taken name returns false at
    // once.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL) return false;
    // A file system without the no-replace rename: a plain rename when the target is free.
    struct stat st;
    // lstat makes a dangling link count as a taken name, and the ENOENT test keeps other lookup
    // errors from passing for a free one.
    return ::lstat(to.c_str(), &st) != 0 && errno == ENOENT && ::rename(from.c_str(), to.c_str()) == 0;
  }
  bool Delete(const std::string& path) override { return ::unlink(path.c_str()) == 0; }
  // Returns with the first entry already in info; the caller goes on with FindNext. A folder
  // without visible entries gives null, just like one that cannot be opened.
  FindObject* FindFirst(const std::string& folder, FileInfo* info) override {
    DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
    if (!dir) return nullptr;
    auto* find = new (std::nothrow) PosixFind(dir);
    if (!find) {
      ::closedir(dir);
      return nullptr;
    }
    if (!find->FindNext(info)) {
      // Release and not closedir, because the find object owns dir by now and closes it in its
      // destructor.
      find->Release();
      return nullptr;
    }
    return find;
  }
  bool CreateFolder(const std::string& path) override { return ::mkdir(path.c_str(), 0777) == 0; }
  bool RemoveFolder(const std::string& path) override { return ::rmdir(path.c_str()) == 0; }
  bool GetFullPath(const std::string& path, std::string* full) override {
    // An absolute path is returned unchanged, without normalizing; only a relative one is joined
    // to the working directory and normalized.
    if (!path.empty() && path[0] == '/') {
      *full = path;
      return true;
    }
    char cwd[PATH_MAX];
    if (!::getcwd(cwd, sizeof cwd)) return false;
    return NormalizePath(std::string(cwd) + "/" + path, full);
  }

  std::uint32_t GetDriveCount() override { return static_cast<std::uint32_t>(Drives().size()); }
  bool GetDriveName(std::uint32_t index, std::string* name) override {
    // The list stays fixed after its first use, so an index below GetDriveCount keeps naming the
    // same drive.
    const auto& drives = Drives();
    if (index >= drives.size()) return false;
    *name = drives[index];
    return true;
  }
  bool GetVolumeLabel(const std::string& path, std::string* label) override;
  bool SetVolumeLabel(const std::string&, const std::string&) override { return false; }

  bool GetDriveKind(const std::string& path, std::uint32_t* flags) override {
    MountEntry mount;
    if (!MountOf(path, &mount)) return false;
    *flags = DriveKindOf(*volumes_, mount);
    return true;
  }
  bool GetNetworkName(const std::string& path, std::string* name) override {
    MountEntry mount;
    // The mount source is a network name only for network mounts; for a local disk it would be a
    // device path, so other kinds answer false.
    if (!MountOf(path, &mount) || DriveKindOf(*volumes_, mount) != DRIVE_KIND_NETWORK) return false;
    *name = mount.source;
    return true;
  }
  bool GetMediaStatus(const std::string& path, std::uint32_t* flags) override;
  bool GetFreeSpace(const std::string& path, std::uint64_t* total, std::uint64_t* free) override {
    struct statvfs vfs;
    if (::statvfs(ExistingAncestor(path).c_str(), &vfs) != 0) return false;
    // Block counts are in units of f_frsize. The cast makes the product 64 bits wide: 2000000
    // blocks of 4096 bytes are 8192000000 bytes, more than 32 bits hold. The free figure uses
    // f_bavail, which leaves out blocks reserved for privileged users.
    if (total) *total = static_cast<std::uint64_t>(vfs.f_blocks) * vfs.f_frsize;
    if (free) *free = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    return true;
  }
  // Writes still in the page cache reach the medium before anyone is asked to change it.
  void FlushDrive(const std::string& path) override {
    // The descriptor only tells syncfs which file system to flush, so read access is enough.
    const int fd = ::open(ExistingAncestor(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    ::syncfs(fd);
    ::close(fd);
  }

 private:
  FileObject* Open(const std::string& path, int mode) {
    const int fd = ::open(path.c_str(), mode | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st;
    // Opening a folder read-only succeeds on POSIX, so it has to be turned away here. The check
    // uses the open descriptor, so it concerns the very file that will be read.
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {  // folders are not files
      ::close(fd);
      return nullptr;
    }
    auto* file = new (std::nothrow) PosixFile(fd);
    if (!file) ::close(fd);
    return file;
  }

  // The folder of a path when it lies on a FAT file system, else -1.
  static int OpenFatFolder(const std::string& path) {
    // A descriptor that is returned belongs to the caller, who must close it. A failed open passes
    // its -1 on, so it reads as not FAT.
    const int fd = ::open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0 && !OnFat(fd)) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  // The path itself or its nearest existing folder, absolute.
  std::string ExistingAncestor(const std::string& path) {
    // With only "/mnt/a" present, "/mnt/a/b/c.img" shrinks to "/mnt/a/b" and then to "/mnt/a". The
    // root ends the loop in any case.
    std::string p;
    if (!GetFullPath(path, &p)) return "/";
    struct stat st;
    while (p.size() > 1 && ::stat(p.c_str(), &st) != 0) p = FolderOf(p);
    return p;
  }

  // The mount that holds a path (or would hold it, for a path that does not exist yet).
  bool MountOf(const std::string& path, MountEntry* mount) {
    const std::string existing = ExistingAncestor(path);
    char resolved[PATH_MAX];
    // Resolves links first, since a link may lead to another mount than the one its own path lies
    // under.
    if (!::realpath(existing.c_str(), resolved)) return false;
    const auto mounts = volumes_->Mounts();
    // The entry found is copied out, because the mount list is a local that ends with this call.
    const MountEntry* m = FindMount(mounts, resolved);
    if (!m) return false;
    *mount = *m;
    return true;
  }

  const std::vector<std::string>& Drives() {
    // Built once, even when several threads ask at the same time, and not refreshed, so later
    // mounts do not appear. Major number 0 marks file systems without a block device of their own,
    // such as proc; the source test still admits those that name a /dev path.
    std::call_once(drivesOnce_, [this] {
      for (const auto& m : volumes_->Mounts())
        if (m.major != 0 || m.source.rfind("/dev/", 0) == 0) drives_.push_back(m.mountPoint);
    });
    return drives_;
  }

  std::shared_ptr<const VolumeTable> volumes_;
  std::once_flag drivesOnce_;
  std::vector<std::string> drives_;
};

// False means that no mount was found; a missing medium is a successful answer with flags 0. Fixed
// drives and CDs are settled from the mount data alone, and only other removable media mounted for
// writing are probed.
bool PosixProvider::GetMediaStatus(const std::string& path, std::uint32_t* flags) {
  MountEntry mount;
  if (!MountOf(path, &mount)) return false;
  const std::uint32_t kind = DriveKindOf(*volumes_, mount);
  if (!(kind & DRIVE_KIND_REMOVABLE)) {
    *flags = mount.readOnly ? kProtectedMedia : kWritableMedia;
    return true;
  }
  // Comparing with the whole constant demands each of its bits, where a plain test for nonzero
  // would accept a drive sharing just one of them.
  if ((kind & DRIVE_KIND_CD) == DRIVE_KIND_CD) {
    *flags = kCdMedia;
    return true;
  }
  struct stat st;
  if (::stat(mount.mountPoint.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    *flags = 0;  // no medium
    return true;
  }
  *flags = kProtectedMedia;
  // Write-protected is already set as the answer, so each early way out below leaves it standing.
  if (mount.readOnly) return true;
  // Writable when a probe file can be made and removed in the medium's root.
  for (int n = 1; n <= kMediaProbeNames; ++n) {
    const std::string probe = mount.mountPoint + "/$@ZK" + std::to_string(n) + ".TMP";
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      // A taken name moves on to the next number, from 1 to 99, and leaves the existing file
      // alone. Any other error ends the probe.
      if (errno == EEXIST) continue;
      break;
    }
    ::close(fd);
    // Creating the file is not enough; it must also be removable before the medium counts as
    // writable.
    if (::unlink(probe.c_str()) == 0) *flags = kWritableMedia;
    break;
  }
  return true;
}

// Labels from the /dev/disk/by-label links that point at the mount's device.
bool PosixProvider::GetVolumeLabel(const std::string& path, std::string* label) {
  MountEntry mount;
  char device[PATH_MAX];
  // Both the mount source and the links are resolved to real device paths, so different names for
  // one device compare equal. A source that does not resolve to a path has no label here.
  if (!MountOf(path, &mount) || !::realpath(mount.source.c_str(), device)) return false;
  DIR* dir = ::opendir("/dev/disk/by-label");
  if (!dir) return false;
  bool found = false;
  while (const dirent* e = ::readdir(dir)) {
    char target[PATH_MAX];
    const std::string link = std::string("/dev/disk/by-label/") + e->d_name;
    if (e->d_name[0] == '.' || !::realpath(link.c_str(), target) || std::string_view(target) != device) continue;
    // udev escapes unsafe characters as \xNN.
    const std::string_view name = e->d_name;
    label->clear();
    for (std::size_t i = 0; i < name.size(); ++i) {
      unsigned value = 0;
      // "My\x20Disk" becomes "My Disk": the two digits are read as 0x20, and the 3 added here plus
      // the loop's own step pass the four characters of the escape. The bound makes sure both
      // digits lie inside the name.
      if (name[i] == '\\' && i + 3 < name.size() && name[i + 1] == 'x' &&
          std::sscanf(std::string(name.substr(i + 2, 2)).c_str(), "%2x", &value) == 1) {
        *label += static_cast<char>(value);
        i += 3;
      } else {
        *label += name[i];
      }
    }
    found = true;
    break;
  }
  ::closedir(dir);
  return found;
}

}  // namespace

// A null table selects the one for the running Linux system; passing another lets a caller decide
// which mounts the provider sees.
std::unique_ptr<FileSystemProvider> NewPosixProvider(std::shared_ptr<const VolumeTable> volumes) {
  if (!volumes) volumes = std::make_shared<LinuxVolumeTable>();
  return std::make_unique<PosixProvider>(std::move(volumes));
}

}  // namespace zk::imagestore
