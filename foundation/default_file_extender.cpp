// The default extender: paths served by the host's files, drive paths through the drive map.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/drive_map.h"
#include "foundation/file_access.h"

namespace {

using zk::HostPath;

// The path that stands for the list of drives instead of a folder. It is matched as a whole
// string, so the same text with anything after it goes through HostPath::Resolve.
constexpr char kAllVolumes[] = "\\\\.";

// Cuts text that does not fit and still terminates it: "abcdef" into a buffer of size 4 becomes
// "abc". A null buffer or a zero size is skipped, so callers can pass on an optional name buffer
// unchecked.
void CopyCut(char* buffer, std::uint32_t size, std::string_view text) {
  if (!buffer || size == 0) return;
  std::size_t n = std::min<std::size_t>(text.size(), size - 1);
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
}

// Read-only means that no write bit is set for owner, group or others: mode 0444 gets the flag,
// 0644 does not, even if this process may not write the file.
std::uint32_t AttributesOf(const struct stat& st) {
  std::uint32_t a = S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
  if ((st.st_mode & 0222) == 0) a |= FILE_ATTRIBUTE_READONLY;
  return a;
}

std::uint64_t SizeOf(const struct stat& st) {
  return S_ISDIR(st.st_mode) ? 0 : static_cast<std::uint64_t>(st.st_size);
}

// Drive entries report this fixed time, not the modification time of the mapped folder.
FILETIME VolumeTime() {
  FILETIME t;
  MakeFileTime(&t, 1980, 1, 1, 0, 0, 0, 0);
  return t;
}

// Each output is optional; a null pointer means the caller does not want that value.
void Fill(std::uint32_t* attributes, FILETIME* time, std::uint64_t* size, std::uint32_t a, FILETIME t,
          std::uint64_t s) {
  if (attributes) *attributes = a;
  if (time) *time = t;
  if (size) *size = s;
}

// Owns a descriptor until release() hands it on, so the early returns below cannot leak it. A
// negative value is allowed and means there is nothing to close.
class FdGuard {
 public:
  explicit FdGuard(int fd) : fd_(fd) {}
  ~FdGuard() {
    if (fd_ >= 0) close(fd_);
  }
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// Owns its descriptor from construction on, so whoever builds one from an FdGuard must release the
// guard afterwards or the descriptor is closed twice. Read, Write and SetPosition share the
// kernel's file offset; ReadAt leaves it alone.
class DEFAULTFILEHANDLE : public FILEHANDLE {
 public:
  explicit DEFAULTFILEHANDLE(int fd) : fd_(fd) {}
  ~DEFAULTFILEHANDLE() override { close(fd_); }

  std::uint64_t GetSize() override {
    struct stat st;
    return fstat(fd_, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  }
  // The position moves to the new end whether the file grew or shrank, so a Write that follows
  // appends there.
  bool SetSize(std::uint64_t size) override {
    return ftruncate(fd_, static_cast<off_t>(size)) == 0 && lseek(fd_, static_cast<off_t>(size), SEEK_SET) >= 0;
  }
  std::uint64_t GetPosition() override {
    off_t at = lseek(fd_, 0, SEEK_CUR);
    return at < 0 ? 0 : static_cast<std::uint64_t>(at);
  }
  bool SetPosition(std::uint64_t position) override {
    // The limit is tested before the cast, since a larger value would turn into a negative off_t.
    return position <= static_cast<std::uint64_t>(INT64_MAX) && lseek(fd_, static_cast<off_t>(position), SEEK_SET) >= 0;
  }
  bool Read(void* buffer, std::uint32_t size, std::uint32_t* count) override {
    // The third argument of the step goes unused here because read() itself moves the file offset
    // past what has arrived.
    return ReadWhole(buffer, size, count, [&](char* to, std::uint32_t left, std::uint32_t) {
      return read(fd_, to, left);
    });
  }
  // One positioned read, no seek: the span reader of the multicast sender reads every block so.
  bool ReadAt(std::uint64_t offset, void* buffer, std::uint32_t size, std::uint32_t* count) override {
    if (offset > static_cast<std::uint64_t>(INT64_MAX)) {
      // The count is set on this early failure too, so a caller never sees an old value in it.
      if (count) *count = 0;
      return false;
    }
    return ReadWhole(buffer, size, count, [&](char* to, std::uint32_t left, std::uint32_t done) {
      // Adding done lets a short read resume in the right place: for offset 1000, if 300 bytes
      // arrive first, the next call reads at 1300.
      return pread(fd_, to, left, static_cast<off_t>(offset + done));
    });
  }
  // write() may take less than it was given, so the loop offers the rest again. Unlike a read, a
  // partial write counts as failure; count then tells how much was written.
  bool Write(const void* buffer, std::uint32_t size, std::uint32_t* count) override {
    std::uint32_t done = 0;
    while (done < size) {
      ssize_t n = write(fd_, static_cast<const char*>(buffer) + done, size - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::uint32_t>(n);
    }
    if (count) *count = done;
    return done == size;
  }
  FILETIME GetFileTime() override {
    struct stat st;
    return fstat(fd_, &st) == 0 ? FileTimeFromTimespec(st.st_mtim) : FILETIME{};
  }
  bool SetFileTime(const FILETIME& time) override {
    // UTIME_OMIT keeps the access time as it is; the second element sets the modification time,
    // the one GetFileTime returns.
    struct timespec times[2] = {{0, UTIME_OMIT}, TimespecFromFileTime(time)};
    return futimens(fd_, times) == 0;
  }
  bool Flush() override { return fsync(fd_) == 0; }

 private:
  // Reads until size bytes arrived, the end of the file or an error; `step` reads once.
  template <class Step>
  static bool ReadWhole(void* buffer, std::uint32_t size, std::uint32_t* count, Step step) {
    // Reaching the end of the file is not an error: with 40 bytes left and size 100 the result is
    // true with a count of 40. Callers that need the full size must compare the count as well.
    std::uint32_t done = 0;
    bool ok = true;
    while (done < size) {
      ssize_t n = step(static_cast<char*>(buffer) + done, size - done, done);
      // A signal interrupted the call before any data moved, so the same step is repeated.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) ok = false;
      if (n <= 0) break;
      done += static_cast<std::uint32_t>(n);
    }
    if (count) *count = done;
    return ok;
  }

  int fd_;
};

struct DirEntry {
  std::string name;
  std::uint32_t attributes;
  FILETIME time;
  std::uint64_t size;
};

// Walks a listing taken in full beforehand. Files added or removed after that do not change what
// it returns.
class DEFAULTFILEITERATOR : public FILEITERATOR {
 public:
  explicit DEFAULTFILEITERATOR(std::vector<DirEntry>&& entries) : entries_(std::move(entries)) {}
  bool Next(char* name, std::uint32_t size, std::uint32_t* attributes, FILETIME* time,
            std::uint64_t* fileSize) override {
    if (next_ >= entries_.size()) return false;
    const DirEntry& e = entries_[next_++];
    CopyCut(name, size, e.name);
    Fill(attributes, time, fileSize, e.attributes, e.time, e.size);
    return true;
  }

 private:
  std::vector<DirEntry> entries_;
  std::size_t next_ = 0;
};

class DEFAULTFILESYSEXTENDER;

// Lists the drives through the extender's cached volume list. The owner is borrowed and must
// outlive the iterator; Next is defined further down because it needs the complete extender class.
class VOLUMEITERATOR : public FILEITERATOR {
 public:
  explicit VOLUMEITERATOR(DEFAULTFILESYSEXTENDER* owner) : owner_(owner) {}
  bool Next(char* name, std::uint32_t size, std::uint32_t* attributes, FILETIME* time,
            std::uint64_t* fileSize) override;

 private:
  DEFAULTFILESYSEXTENDER* owner_;
  std::uint32_t index_ = 0;
};

// Lists a folder: every entry but "." and "..", in name order. Entries of a drive folder are
// looked at without leaving it: a symbolic link that leads out shows as the link itself.
bool ListFolder(const HostPath& where, std::vector<DirEntry>* out) {
  int fd = where.OpenAt(O_RDONLY | O_DIRECTORY);
  if (fd < 0) return false;
  DIR* dir = fdopendir(fd);
  if (!dir) {
    // fdopendir takes over the descriptor only when it succeeds. After that closedir closes it, so
    // this is the one path that closes it by hand.
    close(fd);
    return false;
  }
  while (dirent* d = readdir(dir)) {
    std::string_view name = d->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    bool got = false;
    if (where.IsDrive()) {
      // O_PATH is enough for fstat and needs no read permission on the entry, so unreadable files
      // are listed with their data too.
      int entry = zk::OpenBeneath(dirfd(dir), std::string(name), O_PATH, 0);
      if (entry >= 0) {
        got = fstat(entry, &st) == 0;
        close(entry);
      }
      // Also reached for a link whose target is missing; the link's own record is used then.
      if (!got) got = fstatat(dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0;
    } else {
      // Host folders are not confined, so links are followed wherever they lead, and a dangling
      // link is described by itself.
      got = fstatat(dirfd(dir), d->d_name, &st, 0) == 0 || fstatat(dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0;
    }
    if (!got) continue;  // removed while listing
    out->push_back(DirEntry{std::string(name), AttributesOf(st), FileTimeFromTimespec(st.st_mtim), SizeOf(st)});
  }
  closedir(dir);
  // The comparison is by byte value, so "B" comes before "a". Sorting makes the order independent
  // of how the file system returns entries.
  std::sort(out->begin(), out->end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return true;
}

class DEFAULTFILESYSEXTENDER : public FILESYSEXTENDER {
 public:
  // Rewrites the path in place and never lengthens it. Two backslashes alone become an empty path,
  // the device form of a drive path loses its four-character prefix, and other paths stay as they
  // are.
  bool NormalizePath(char* path) override {
    if (path[0] != '\\' || path[1] != '\\') return true;
    if (path[2] == '\0') {
      path[0] = '\0';
      return true;
    }
    if (path[2] == '.' && path[3] == '\\' && zk::IsDrivePath(path + 4)) {
      std::size_t n = std::strlen(path + 4);
      // Source and destination overlap, hence memmove; n + 1 brings the terminator along.
      std::memmove(path, path + 4, n + 1);
      // A bare drive is turned into its root: the device form of "C:" ends as "C:\". The prefix
      // just removed leaves room for the extra character.
      if (n == 2) {
        path[2] = '\\';
        path[3] = '\0';
      }
    }
    return true;
  }

  FILEHANDLE* OpenStream(const char*, const char*) override { return nullptr; }

  FILEHANDLE* Open(const char* path) override { return OpenWith(path, O_RDWR, false); }

  FILEHANDLE* OpenReadOnly(const char* path) override { return OpenWith(path, O_RDONLY, true); }

  // Opens for writing only what is itself a regular file: a final symbolic link is refused by
  // O_NOFOLLOW, while folders, devices and pipes fail the S_ISREG test.
  FILEHANDLE* OpenRegular(const char* path) override {
    auto where = HostPath::Resolve(path);
    if (!where) return nullptr;
    // O_NONBLOCK keeps the open from waiting on a pipe or device before its type can be checked.
    FdGuard fd(where->OpenAt(O_RDWR | O_NOFOLLOW | O_NONBLOCK));
    struct stat st;
    if (fd.get() < 0 || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
    // The file is known to be regular now, so the handle goes back to ordinary blocking mode.
    fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    FILEHANDLE* handle = new DEFAULTFILEHANDLE(fd.get());
    if (handle) fd.release();
    return handle;
  }

  FILEHANDLE* Create(const char* path) override {
    auto where = HostPath::Resolve(path);
    if (!where) return nullptr;
    // O_EXCL makes the existence check and the creation one step: an existing name, even a
    // dangling link, makes the call fail and is left untouched. The process umask reduces the
    // 0666.
    FdGuard fd(where->OpenAt(O_RDWR | O_CREAT | O_EXCL, 0666));
    if (fd.get() < 0) return nullptr;
    FILEHANDLE* handle = new DEFAULTFILEHANDLE(fd.get());
    if (!handle) {
      std::string leaf;
      int parent = where->OpenParent(&leaf);
      if (parent >= 0 || parent == AT_FDCWD) {
        unlinkat(parent, leaf.c_str(), 0);
        if (parent >= 0) close(parent);
      }
      return nullptr;
    }
    fd.release();
    return handle;
  }

  bool GetFileInfo(const char* path, char* name, std::uint32_t size, std::uint32_t* attributes, FILETIME* time,
                   std::uint64_t* fileSize) override {
    if (std::strcmp(path, kAllVolumes) == 0) {
      CopyCut(name, size, kAllVolumes);
      Fill(attributes, time, fileSize, FILE_ATTRIBUTE_DIRECTORY, VolumeTime(), 0);
      return true;
    }
    auto where = HostPath::Resolve(path);
    struct stat st;
    if (!where || !where->Stat(&st)) return false;
    // A drive root has no leaf name, so it is reported as a single backslash, with a zero time in
    // place of the folder's own. The Stat above has already shown that the folder can be reached.
    if (where->IsDriveRoot()) {
      CopyCut(name, size, "\\");
      Fill(attributes, time, fileSize, FILE_ATTRIBUTE_DIRECTORY, FILETIME{}, 0);
      return true;
    }
    CopyCut(name, size, where->LeafName());
    Fill(attributes, time, fileSize, AttributesOf(st), FileTimeFromTimespec(st.st_mtim), SizeOf(st));
    return true;
  }

  bool GetAttributes(const char* path, std::uint32_t* attributes) override {
    if (std::strcmp(path, kAllVolumes) == 0) {
      if (attributes) *attributes = FILE_ATTRIBUTE_DIRECTORY;
      return true;
    }
    auto where = HostPath::Resolve(path);
    struct stat st;
    if (!where || !where->Stat(&st)) return false;
    if (attributes) *attributes = AttributesOf(st);
    return true;
  }

  bool SetAttributes(const char* path, std::uint32_t attributes) override {
    auto where = HostPath::Resolve(path);
    if (!where) return false;
    FdGuard fd(where->OpenAt(O_PATH));
    struct stat st;
    if (fd.get() < 0 || fstat(fd.get(), &st) != 0) return false;
    mode_t mode = st.st_mode & 07777;
    // Setting read-only clears the write bits for everyone (0664 becomes 0444). Clearing it gives
    // write back to the owner alone (0444 becomes 0644), so the former group and other write bits
    // do not return.
    mode = (attributes & FILE_ATTRIBUTE_READONLY) ? (mode & ~0222) : (mode | S_IWUSR);
    // chmod through the descriptor, so the file changed is the one resolved above.
    char proc[64];
    // A descriptor opened with O_PATH is refused by fchmod, so the mode is changed through its
    // entry in /proc, which must be mounted.
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd.get());
    return chmod(proc, mode) == 0;
  }

  bool Rename(const char* oldPath, const char* newPath) override { return Move(oldPath, newPath, false); }
  bool Replace(const char* source, const char* target) override { return Move(source, target, true); }

  bool Delete(const char* path) override { return Unlink(path, 0); }

  // Returns an iterator already moved past the first entry, whose data is in the outputs. An empty
  // folder gives null just as a failed listing does.
  FILEITERATOR* FindFirst(const char* directory, char* name, std::uint32_t size, std::uint32_t* attributes,
                          FILETIME* time, std::uint64_t* fileSize) override {
    FILEITERATOR* it = nullptr;
    if (std::strcmp(directory, kAllVolumes) == 0) {
      it = new VOLUMEITERATOR(this);
    } else {
      auto where = HostPath::Resolve(directory);
      std::vector<DirEntry> entries;
      if (!where || !ListFolder(*where, &entries)) return nullptr;
      it = new DEFAULTFILEITERATOR(std::move(entries));
    }
    if (!it) return nullptr;
    if (!it->Next(name, size, attributes, time, fileSize)) {
      it->Release();
      return nullptr;
    }
    return it;
  }

  bool CreateDirectory(const char* path) override {
    auto where = HostPath::Resolve(path);
    if (!where) return false;
    std::string leaf;
    int parent = where->OpenParent(&leaf);
    // AT_FDCWD is itself negative and is the normal answer for host paths, so a negative parent
    // alone does not mean failure. The same test recurs in Unlink and Move.
    if (parent < 0 && parent != AT_FDCWD) return false;
    // Creates one level; the parent folder must exist already.
    bool ok = mkdirat(parent, leaf.c_str(), 0777) == 0;
    if (parent >= 0) close(parent);
    return ok;
  }

  bool RemoveDirectory(const char* path) override { return Unlink(path, AT_REMOVEDIR); }

  // Works on the text alone and does not need the path to exist. For example "c:a/./b\..\x"
  // becomes "C:\a\x".
  bool GetFullPath(const char* path, char* buffer, std::uint32_t size) override {
    std::string full;
    std::string_view p(path);
    // Paths that start with two backslashes are copied unchanged, without resolving dots.
    if (p == kAllVolumes || (p.size() >= 2 && p[0] == '\\' && p[1] == '\\')) {
      full = p;
    } else if (zk::IsDrivePath(p)) {
      auto parts = zk::SplitDrivePath(p);
      if (!parts) return false;
      // Clearing bit 0x20 makes an ASCII letter upper case: 'c' (0x63) becomes 'C' (0x43). This
      // holds only for letters, which IsDrivePath has checked.
      full = std::string(1, static_cast<char>(p[0] & ~0x20)) + ":\\";
      for (std::size_t k = 0; k < parts->size(); ++k) {
        if (k) full += '\\';
        full += (*parts)[k];
      }
    } else {
      std::string host(p);
      std::replace(host.begin(), host.end(), '\\', '/');
      full = zk::AbsoluteHostPath(host);
    }
    // A path that does not fit is refused rather than cut into another path.
    if (!buffer || full.size() >= size) return false;
    // The test above keeps one byte for the terminator: a path of 10 characters needs a size of at
    // least 11.
    std::memcpy(buffer, full.c_str(), full.size() + 1);
    return true;
  }

  // Rebuilds the drive list when there is none yet or the map's generation has moved on. A mapped
  // folder that is missing at that moment is left out and stays out until the map is replaced,
  // since RefreshVolumes does nothing.
  std::uint32_t GetVolumeCount() override {
    std::lock_guard guard(volumesLock_);
    std::uint32_t generation = zk::DriveMapGeneration();
    if (volumeCount_ < 0 || generation != volumesOf_) {
      volumeCount_ = 0;
      // The generation was read before the letters. If the map is replaced in between, the stored
      // number is already old and the next call rebuilds the list.
      volumesOf_ = generation;
      for (char letter : zk::MappedDrives()) {
        struct stat st;
        auto folder = zk::DriveFolder(letter);
        if (folder && stat(folder->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) drives_[volumeCount_++] = letter;
      }
    }
    return static_cast<std::uint32_t>(volumeCount_);
  }

  bool GetVolumeRoot(std::uint32_t index, char* buffer, std::uint32_t size) override {
    // GetVolumeCount comes first because it also fills drives_. The buffer needs 3 bytes for "C:"
    // and the terminator; a smaller one is refused, since a cut name would be useless.
    if (index >= GetVolumeCount() || !buffer || size < 3) return false;
    const char root[3] = {drives_[index], ':', '\0'};
    CopyCut(buffer, size, root);
    return true;
  }

  bool GetVolumeInformation(const char* path, char* label, std::uint32_t size) override {
    if (!DriveExists(path)) return false;
    CopyCut(label, size, "");  // a mapped folder has no volume label
    return true;
  }

  bool SetVolumeLabel(const char*, const char*) override { return false; }

  bool GetDriveFlags(const char* path, std::uint32_t* flags) override {
    if (!DriveExists(path)) return false;
    if (flags) *flags = 0;  // a mapped folder is a fixed drive
    return true;
  }

  bool GetNetworkName(const char*, char*, std::uint32_t) override { return false; }

  bool GetAccessFlags(const char* path, std::uint32_t* flags) override {
    // The null output asks just whether the path is there; both calls accept it.
    bool present = zk::IsDrivePath(path) ? GetDriveFlags(path, nullptr) : GetAttributes(path, nullptr);
    if (!present) return false;
    // Only removable drives are probed for a medium. Mapped folders are fixed drives and other
    // paths count as network drives: both are present and writable.
    if (flags) *flags = ACCESS_WRITABLE;
    return true;
  }

  bool GetFreeSpace(const char* path, std::uint64_t* total, std::uint64_t* free) override {
    struct statvfs vfs;
    if (zk::IsDrivePath(path)) {
      // Any path on a drive is answered for the drive's root, so the rest of the path need not
      // exist. A host path, in contrast, is queried itself and must exist.
      const char root[4] = {path[0], ':', '\\', '\0'};
      auto where = HostPath::Resolve(root);
      if (!where) return false;
      FdGuard fd(where->OpenAt(O_PATH | O_DIRECTORY));
      if (fd.get() < 0 || fstatvfs(fd.get(), &vfs) != 0) return false;
    } else {
      auto where = HostPath::Resolve(path);
      if (!where || statvfs(where->Text().c_str(), &vfs) != 0) return false;
    }
    // Free is what this process may use: blocks kept back for the superuser do not count.
    if (total) *total = static_cast<std::uint64_t>(vfs.f_blocks) * vfs.f_frsize;
    // Block counts are in units of f_frsize: 1000 blocks of 4096 give 4096000 bytes. The cast
    // comes before the multiplication so that it is done in 64 bits.
    if (free) *free = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    return true;
  }

  void RefreshVolumes(const char*) override {}

  // The index is not checked here: it must be below a count just taken from GetVolumeCount. That
  // call takes the same non-recursive lock, so this must not be called while holding it.
  char DriveAt(std::uint32_t index) {
    std::lock_guard guard(volumesLock_);
    return drives_[index];
  }

 private:
  FILEHANDLE* OpenWith(const char* path, int flags, bool sequential) {
    auto where = HostPath::Resolve(path);
    if (!where) return nullptr;
    FdGuard fd(where->OpenAt(flags));
    struct stat st;
    // Folders are refused explicitly because a read-only open of one succeeds.
    if (fd.get() < 0 || fstat(fd.get(), &st) != 0 || S_ISDIR(st.st_mode)) return nullptr;
    // Span files are read front to back in large pieces: let the kernel read ahead further.
    if (sequential) posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    FILEHANDLE* handle = new DEFAULTFILEHANDLE(fd.get());
    if (handle) fd.release();
    return handle;
  }

  // Looks at the folder afresh on each call, not at the cached volume list, so it notices a folder
  // that came or went since the list was built.
  bool DriveExists(const char* path) {
    if (!zk::IsDrivePath(path)) return false;
    auto folder = zk::DriveFolder(path[0]);
    struct stat st;
    return folder && stat(folder->c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }

  // Flags of 0 remove a file, AT_REMOVEDIR an empty folder. The last name is not followed, so for
  // a symbolic link the link goes and its target stays.
  bool Unlink(const char* path, int flags) {
    auto where = HostPath::Resolve(path);
    if (!where) return false;
    std::string leaf;
    int parent = where->OpenParent(&leaf);
    if (parent < 0 && parent != AT_FDCWD) return false;
    bool ok = unlinkat(parent, leaf.c_str(), flags) == 0;
    if (parent >= 0) close(parent);
    return ok;
  }

  bool Move(const char* from, const char* to, bool replace) {
    auto a = HostPath::Resolve(from);
    auto b = HostPath::Resolve(to);
    if (!a || !b) return false;
    std::string leafA, leafB;
    int parentA = a->OpenParent(&leafA);
    if (parentA < 0 && parentA != AT_FDCWD) return false;
    FdGuard guardA(parentA >= 0 ? parentA : -1);
    int parentB = b->OpenParent(&leafB);
    if (parentB < 0 && parentB != AT_FDCWD) return false;
    FdGuard guardB(parentB >= 0 ? parentB : -1);
    // The kernel checks and renames in one step, so with RENAME_NOREPLACE no target can appear in
    // between and be overwritten. Nothing is copied: a move to another file system fails.
    if (renameat2(parentA, leafA.c_str(), parentB, leafB.c_str(), replace ? 0 : RENAME_NOREPLACE) != 0) return false;
    // The parent was opened with O_PATH, which fsync does not accept, so the folder is opened
    // again for reading.
    if (replace) {
      // The new name must survive a crash as well as the data behind it.
      FdGuard dir(parentB >= 0 ? openat(parentB, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                               : open(ParentText(leafB).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      // The rename has already taken place, so a failed sync does not turn the result into a
      // failure.
      if (dir.get() >= 0) fsync(dir.get());
    }
    return true;
  }

  // The folder part of a host path: "a/b" gives "a", "/x" gives "/", and a bare "x" gives "." for
  // the current folder.
  static std::string ParentText(const std::string& path) {
    std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
  }

  // Held while the volume list is checked and rebuilt. The drive map's own lock is taken inside
  // it, so code holding that one must not ask for this.
  std::mutex volumesLock_;
  // -1 until the first build, which tells "not built yet" from a list that turned out empty.
  std::int32_t volumeCount_ = -1;
  std::uint32_t volumesOf_ = 0;
  // Upper-case letters in alphabetical order; the first volumeCount_ entries are valid.
  char drives_[26] = {};
};

bool VOLUMEITERATOR::Next(char* name, std::uint32_t size, std::uint32_t* attributes, FILETIME* time,
                          std::uint64_t* fileSize) {
  // Asking for the count also brings the list up to date, so it has to come before DriveAt. After
  // a change of the map the iterator goes on at the same index in the new list.
  if (index_ >= owner_->GetVolumeCount()) return false;
  const char root[3] = {owner_->DriveAt(index_++), ':', '\0'};
  CopyCut(name, size, root);
  Fill(attributes, time, fileSize, FILE_ATTRIBUTE_DIRECTORY, VolumeTime(), 0);
  return true;
}

}  // namespace

FILESYSEXTENDER* GetDefaultFileSysExtender() {
  // Built on the first call and shared by all callers, who must not delete it. Volume iterators
  // rely on it staying alive.
  static DEFAULTFILESYSEXTENDER extender;
  return &extender;
}
