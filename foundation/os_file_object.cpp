/*
 * Implements the engine's file object on Linux calls while keeping DOS habits such as attribute
 * bits, 8.3 names and a 32-bit file position. Paths go through HostPath, which yields descriptors,
 * and failed calls are turned into engine codes, mostly by MapErrno. Attributes come from the FAT
 * driver, an extended attribute or the mode bits, and the path-based functions at the end share
 * those helpers with WIN32_FILE. An open object keeps its descriptor until Close, which also
 * applies attribute changes held back while it was open.
 */
#include "foundation/os_file_object.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/msdos_fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "foundation/debug_log.h"
#include "foundation/drive_map.h"

namespace {

using zk::HostPath;

// Holds the attribute bits as hexadecimal text for files that do not answer the FAT request.
constexpr char kAttributeName[] = "user.zk.dosattrib";
constexpr std::uint32_t kHideBits = FILE_ATTR_READONLY | FILE_ATTR_HIDDEN | FILE_ATTR_SYSTEM;
constexpr std::uint32_t kStoredBits = FILE_ATTR_READONLY | FILE_ATTR_HIDDEN | FILE_ATTR_SYSTEM | FILE_ATTR_ARCHIVE;

// Owns one descriptor and closes it at the end of its scope, with -1 meaning none. Copying is
// deleted because two owners would close the same number twice.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Lets an O_PATH descriptor be used where the kernel refuses it directly, such as for reading,
// extended attributes or setting times. The name leads to the very object held open, even if its
// path has since been renamed.
std::string ProcPath(int fd) {
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "/proc/self/fd/%d", fd);
  return buffer;
}

// The error of a failed host call as an engine code; `fallback` for the errors the table lacks.
ZKRESULT MapErrno(int error, ZKRESULT fallback, bool exists = true) {
  switch (error) {
    case ENOENT:
      return ERR_FILE_NOT_FOUND;
    case ENOTDIR:
      return ERR_FILE_NO_PATH;
    case EACCES:
    case EPERM:
    case EBUSY:
    case ETXTBSY:
    case EROFS:
    case EISDIR:
      return ERR_ACCESS_DENIED;
    case ENOMEM:
      return ERR_OUT_OF_MEMORY;
    case EEXIST:
      // Callers that create nothing pass `exists` as false, so EEXIST gives their own fallback.
      return exists ? ERR_FILE_EXISTS : fallback;
    // The path tried to leave its drive's folder, or cannot be a path at all.
    case EXDEV:
    case ELOOP:
    case ENAMETOOLONG:
      return ERR_INVALID_PATH;
    default:
      return fallback;
  }
}

void TraceErrno(int error) { DbgPrint("[Error]: errno = %i. %s\n", error, std::strerror(error)); }

// The attribute word of an object opened O_PATH.
bool ReadAttributes(int pathFd, std::uint32_t* out) {
  // Three sources are tried in order: the FAT driver, the stored extended attribute, then the mode
  // bits. The directory bit from fstat is added in each case.
  struct stat st;
  if (fstat(pathFd, &st) != 0) return false;
  const std::uint32_t dir = S_ISDIR(st.st_mode) ? FILE_ATTR_DIRECTORY : 0;
  const std::string proc = ProcPath(pathFd);
  // A FAT folder answers the kernel's own attribute request.
  Fd readable(open(proc.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  std::uint32_t fat = 0;
  if (readable.get() >= 0 && ioctl(readable.get(), FAT_IOCTL_GET_ATTRIBUTES, &fat) == 0) {
    *out = (fat & FILE_ATTR_CARRIED) | dir;
    return true;
  }
  // One byte less is read than the buffer holds, so the zero left in the last byte ends the text
  // for strtoul.
  char stored[8] = {};
  const ssize_t n = getxattr(proc.c_str(), kAttributeName, stored, sizeof stored - 1);
  if (n > 0) {
    *out = (static_cast<std::uint32_t>(std::strtoul(stored, nullptr, 16)) & kStoredBits) | dir;
    return true;
  }
  *out = dir ? dir : FILE_ATTR_ARCHIVE;
  // No write bit for owner, group or others means read-only: 0444 & 0222 is 0, while 0644 & 0222
  // is 0200.
  if ((st.st_mode & 0222) == 0) *out |= FILE_ATTR_READONLY;
  return true;
}

bool WriteAttributes(int pathFd, std::uint32_t attributes) {
  const std::string proc = ProcPath(pathFd);
  // O_NONBLOCK keeps a pipe or device from stalling the open. A failed open is no error here; it
  // just leads to the extended attribute.
  Fd readable(open(proc.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  std::uint32_t fat = 0;
  if (readable.get() >= 0 && ioctl(readable.get(), FAT_IOCTL_GET_ATTRIBUTES, &fat) == 0) {
    // Bits outside kStoredBits go back as the driver gave them, so a caller cannot change them by
    // accident.
    std::uint32_t value = (fat & ~kStoredBits) | (attributes & kStoredBits);
    return ioctl(readable.get(), FAT_IOCTL_SET_ATTRIBUTES, &value) == 0;
  }
  char text[8];
  const int n = std::snprintf(text, sizeof text, "%02x", attributes & kStoredBits);
  return setxattr(proc.c_str(), kAttributeName, text, static_cast<std::size_t>(n), 0) == 0;
}

// The 8.3 name of a long name that is itself a valid short name (upper-cased); empty otherwise.
std::string ShortNameOf(const std::string& name) {
  if (name == "." || name == "..") return name;
  const std::size_t dot = name.find('.');
  const std::string base = name.substr(0, dot);
  const std::string ext = dot == std::string::npos ? std::string() : name.substr(dot + 1);
  // The first dot splits the name: "readme.txt" becomes "README.TXT", "archive2024.zip" fails with
  // a base of 11 characters, "a.b.c" fails as its extension "b.c" holds a dot, and ".profile"
  // fails with an empty base.
  if (base.empty() || base.size() > 8 || ext.size() > 3 || ext.find('.') != std::string::npos) return {};
  std::string out;
  for (char c : name) {
    const unsigned char u = static_cast<unsigned char>(c);
    // The control-character test comes first because strchr would also match a NUL, its own
    // terminator.
    if (u < 0x20 || std::strchr(" \"*+,/:;<=>?[\\]|", c)) return {};
    out += static_cast<char>(std::toupper(u));
  }
  return out;
}

std::uint64_t TimeValue(const struct statx_timestamp& t) {
  struct timespec ts{static_cast<time_t>(t.tv_sec), static_cast<long>(t.tv_nsec)};
  return FileTimeValue(FileTimeFromTimespec(ts));
}

struct ENTRY_FACTS {
  std::uint32_t attributes = 0;
  std::uint64_t created = 0, modified = 0, accessed = 0, size = 0;
};

bool FactsOf(int dirfd, const char* name, int flags, ENTRY_FACTS* facts) {
  struct statx sx;
  if (statx(dirfd, name, flags, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) return false;
  facts->modified = TimeValue(sx.stx_mtime);
  // A zero second count is taken as no time recorded, and the modification time stands in. The
  // creation time must also be flagged in stx_mask, as not every file system supplies it.
  facts->accessed = sx.stx_atime.tv_sec ? TimeValue(sx.stx_atime) : facts->modified;
  facts->created = (sx.stx_mask & STATX_BTIME) && sx.stx_btime.tv_sec ? TimeValue(sx.stx_btime) : facts->modified;
  facts->size = S_ISDIR(sx.stx_mode) ? 0 : sx.stx_size;
  return true;
}

// The file is known by the path in fullPath_ and, between Open and Close, by fd_ as well;
// GetAttributes uses the path even then. Attributes set on an open file wait in
// deferredAttributes_ until Close. The search fields belong to the FSFind methods and do not
// depend on fd_.
class WIN32_FILE : public FILE_BASE {
 public:
  ~WIN32_FILE() override {
    if (fd_ >= 0) close(fd_);
  }

  ZKRESULT Open() override {
    if (mode_ & FILE_FLAG_PRIVATE) return ERR_INVALID_PARAMETER;
    const std::uint32_t op = mode_ & FILE_MODE_MASK & 0x7F;
    int flags = 0;
    // The modes that can write refuse a symbolic link as the last name. FILE_CREATE_ALWAYS carries
    // no O_TRUNC because OpenOnce empties the file itself, after ruling out a folder.
    switch (mode_ & FILE_MODE_MASK) {
      case FILE_READ:
        flags = O_RDONLY;
        break;
      case FILE_READ_WRITE:
      case FILE_APPEND:
        flags = O_RDWR | O_NOFOLLOW;
        break;
      case FILE_CREATE_NEW:
        flags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW;
        break;
      case FILE_CREATE_ALWAYS:
        flags = O_RDWR | O_CREAT | O_NOFOLLOW;
        break;
      default:
        DbgPrint("Unsupported mode: 0x%lX\n", mode_);
        return ERR_INVALID_PARAMETER;
    }
    ZKRESULT r = OpenOnce(flags, op);
    if (r == ERR_ACCESS_DENIED && op != FILE_READ && op != FILE_CREATE_NEW) {
      // A read-only, hidden or system file: clear those bits for the time the file is open.
      std::uint32_t attributes = 0;
      // The original bits are kept in deferredAttributes_ so that Close puts them back; if the
      // second try fails too, they are written back at once. A refusal with none of these bits set
      // is final.
      if (GetAttributes(&attributes) == ZK_OK && (attributes & kHideBits)) {
        if (SetHostDosAttributes(fullPath_.c_str(), attributes & ~kHideBits)) {
          r = OpenOnce(flags, op);
          if (r == ZK_OK) {
            deferred_ = true;
            deferredAttributes_ = attributes;
          } else {
            SetHostDosAttributes(fullPath_.c_str(), attributes);
          }
        }
      }
    }
    if (r) return r;
    state_ |= op == FILE_READ ? FILE_STATE_READABLE : FILE_STATE_READABLE | FILE_STATE_WRITABLE;
    // The end is sought once, not before each write as O_APPEND would, so a later Seek can move
    // the writes elsewhere.
    if (op == FILE_APPEND) return Seek(0, 0, FILE_SEEK_END);
    return ZK_OK;
  }

  ZKRESULT Close(std::uint32_t, void**) override {
    if (fd_ < 0) return ZK_OK;
    ZKRESULT r = close(fd_) == 0 ? ZK_OK : ERR_FILE_WRITE_BACK;
    fd_ = -1;
    state_ &= ~(FILE_STATE_READABLE | FILE_STATE_WRITABLE);
    if (deferred_) {
      // fd_ is already -1 here, which makes SetAttributes write to the host; with an open
      // descriptor it would defer the bits again. An error from close takes precedence over one
      // from this step.
      deferred_ = false;
      const ZKRESULT a = SetAttributes(deferredAttributes_);
      if (r == ZK_OK) r = a;
    }
    return r;
  }

  // Reads on until size bytes are in or the file ends. Asked for 16 bytes with 10 left, it stores
  // a count of 10 and answers ZK_OK, so callers recognise the end by the count. An error reports 0
  // bytes even if some were already copied.
  ZKRESULT Read(void* buffer, std::uint32_t size, std::uint32_t* count) override {
    if (fd_ < 0 || !buffer || !count) return ERR_INVALID_PARAMETER;
    std::uint32_t done = 0;
    while (done < size) {
      const ssize_t n = read(fd_, static_cast<char*>(buffer) + done, size - done);
      // A signal interrupted the call before it moved a byte, so it is repeated.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        DbgPrint("WIN32_FILE::Read - Error %lu reading from file %s.\n", static_cast<std::uint32_t>(errno), fullPath_);
        DbgPrint("   ulReadSize:  %lu\n   pulBytesRead:  %lu\n", size, done);
        *count = 0;
        return ERR_FILE_READ;
      }
      if (n == 0) break;
      done += static_cast<std::uint32_t>(n);
    }
    *count = done;
    StorePosition();
    return ZK_OK;
  }

  ZKRESULT Write(const void* buffer, std::uint32_t size, std::uint32_t* count) override {
    if (fd_ < 0 || !buffer || !count || !(state_ & FILE_STATE_WRITABLE)) return ERR_INVALID_PARAMETER;
    std::uint32_t done = 0;
    while (done < size) {
      const ssize_t n = write(fd_, static_cast<const char*>(buffer) + done, size - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::uint32_t>(n);
    }
    *count = done;
    StorePosition();
    if (done == size) return ZK_OK;
    // Of 512 bytes, none written gives ERR_FILE_FULL and 100 written gives ERR_FILE_SHORT_WRITE,
    // whatever errno says.
    return done == 0 ? ERR_FILE_FULL : ERR_FILE_SHORT_WRITE;
  }

  ZKRESULT Seek(std::uint32_t low, std::uint32_t high, std::uint32_t origin) override {
    if (fd_ < 0) return ERR_INVALID_PARAMETER;
    int whence = SEEK_SET;
    if (origin == FILE_SEEK_CURRENT) whence = SEEK_CUR;
    else if (origin == FILE_SEEK_END) whence = SEEK_END;
    else if (origin != FILE_SEEK_START) return ERR_INVALID_PARAMETER;
    if (high) return ERR_FILE_IO;
    const off_t from = whence == SEEK_SET ? 0 : lseek(fd_, 0, whence);
    // The offset is unsigned, so a seek from the current position or the end goes forward only.
    // The target must fit 32 bits: position 0xFFFFFF00 plus 0x200 is 0x100000100 and is refused.
    if (from < 0 || static_cast<std::uint64_t>(from) + low > 0xFFFFFFFFu) return ERR_FILE_IO;
    if (lseek(fd_, from + low, SEEK_SET) < 0) return ERR_FILE_IO;
    StorePosition();
    return ZK_OK;
  }

  ZKRESULT GetPosition(std::uint64_t* out) override {
    if (fd_ < 0 || !out) return ERR_INVALID_PARAMETER;
    StorePosition();
    *out = position_ & 0xFFFFFFFFu;
    return ZK_OK;
  }

  ZKRESULT Size(std::uint64_t* out) override {
    if (!out) return ERR_INVALID_PARAMETER;
    struct stat st;
    if (fd_ < 0 || fstat(fd_, &st) != 0) {
      DbgPrint("WIN32_FILE::Size: Failure getting the current file position (Result == %d)\n", -1);
      return fd_ < 0 ? ERR_INVALID_PARAMETER : ERR_FILE_SIZE;
    }
    // A size of exactly 0xFFFFFFFF still passes; a larger one stores all ones along with the
    // error.
    if (static_cast<std::uint64_t>(st.st_size) > 0xFFFFFFFFu) {
      *out = 0xFFFFFFFFFFFFFFFFull;
      return ERR_FILE_OVER_4GB;
    }
    *out = static_cast<std::uint64_t>(st.st_size);
    return ZK_OK;
  }

  // Sets the end of the file: a file opened for writing is cut or grown (with zeros) to the size.
  ZKRESULT SetSize(std::uint32_t low, std::uint32_t high) override {
    if (fd_ < 0 || high) return ERR_INVALID_PARAMETER;
    if (!(state_ & FILE_STATE_WRITABLE)) return ERR_ACCESS_DENIED;
    // ftruncate does not move the file position, so after a cut it can lie past the new end.
    return ftruncate(fd_, low) == 0 ? ZK_OK : MapErrno(errno, ERR_FILE_FULL);
  }

  ZKRESULT GetAttributes(std::uint32_t* out) override {
    if (!out) return ERR_INVALID_PARAMETER;
    // Reports the bits the file is to have after Close, so a caller does not see the temporary
    // clearing done by Open.
    if (deferred_) {
      *out = deferredAttributes_;
      return ZK_OK;
    }
    if (!GetHostDosAttributes(fullPath_.c_str(), out)) {
      const ZKRESULT r = MapErrno(errno, ERR_GET_ATTRIBUTES, false);
      DbgPrint("WIN32_FILE::GetAttributes::GetFileAttributes zkRet = %i\n", r);
      return r;
    }
    return ZK_OK;
  }

  ZKRESULT SetAttributes(std::uint32_t attributes) override {
    // An open file just remembers the bits, and a later call replaces an earlier one; Close
    // applies the last.
    if (fd_ >= 0) {
      deferred_ = true;
      deferredAttributes_ = attributes & FILE_ATTR_CARRIED;
      return ZK_OK;
    }
    if (!SetHostDosAttributes(fullPath_.c_str(), attributes)) {
      const ZKRESULT r = MapErrno(errno, ERR_SET_ATTRIBUTES, false);
      DbgPrint("WIN32_FILE::GetAttributes::SetFileAttributes zkRet = %i\n", r);
      return r;
    }
    return ZK_OK;
  }

  ZKRESULT GetDateTime(std::uint64_t* created, std::uint64_t* accessed, std::uint64_t* modified,
                       std::uint64_t* fourth) override {
    ENTRY_FACTS facts;
    bool ok = false;
    if (fd_ >= 0) {
      ok = FactsOf(fd_, "", AT_EMPTY_PATH, &facts);
    } else {
      auto where = HostPath::Resolve(fullPath_);
      // O_PATH needs no read permission on the file itself, so the times of an unreadable file can
      // still be fetched.
      Fd fd(where ? where->OpenAt(O_PATH) : -1);
      if (fd.get() < 0) {
        const ZKRESULT r = MapErrno(errno, ERR_GET_DATE_TIME, false);
        DbgPrint("WIN32_FILE::GetDateTime::CreateFile failed.  zkRet = %i\n", r);
        return r;
      }
      ok = FactsOf(fd.get(), "", AT_EMPTY_PATH, &facts);
    }
    if (!ok) {
      DbgPrint("WIN32_FILE::GetDateTime::GetFileTime failed.\n");
      return ERR_GET_DATE_TIME;
    }
    if (created) *created = facts.created;
    if (accessed) *accessed = facts.accessed;
    if (modified) *modified = facts.modified;
    if (fourth) *fourth = 0xFFFFFFFFFFFFFFFFull;
    return ZK_OK;
  }

  // The host keeps no settable creation time: the access and write times are set.
  ZKRESULT SetDateTime(std::uint64_t, std::uint64_t accessed, std::uint64_t modified) override {
    auto where = HostPath::Resolve(fullPath_);
    Fd own(fd_ < 0 && where ? where->OpenAt(O_PATH) : -1);
    const int fd = fd_ >= 0 ? fd_ : own.get();
    if (fd < 0) {
      const ZKRESULT r = MapErrno(errno, ERR_SET_DATE_TIME, false);
      DbgPrint("WIN32_FILE::SetDateTime::CreateFile failed. zkRet = %i\n", r);
      return r;
    }
    auto spec = [](std::uint64_t v) {
      // UTIME_OMIT leaves that stamp as it is, so one time can be set without the other.
      return v == FILE_TIME_KEEP ? timespec{0, UTIME_OMIT} : TimespecFromFileTime(FileTimeFromValue(v));
    };
    const struct timespec times[2] = {spec(accessed), spec(modified)};
    // Goes through the /proc name since futimens does not accept an O_PATH descriptor.
    if (utimensat(AT_FDCWD, ProcPath(fd).c_str(), times, 0) != 0) {
      DbgPrint("WIN32_FILE::SetDateTime::SetFileTime failed.\n");
      return ERR_SET_DATE_TIME;
    }
    return ZK_OK;
  }

  ZKRESULT GetShortName(char* out) override {
    if (!out) return ERR_INVALID_PARAMETER;
    auto where = HostPath::Resolve(fullPath_);
    struct stat st;
    if (!where || !where->Stat(&st)) {
      DbgPrint("WIN32_FILE::GetShortName: ERROR! FindFirstFile(..) failed.\n");
      return ERR_FILE_NOT_FOUND;
    }
    // The longest 8.3 name has 8 + 1 + 3 = 12 characters. A long name that is not a valid short
    // name gives an empty string.
    CopyCutName(out, 14, ShortNameOf(where->LeafName()));
    return ZK_OK;
  }
  // The host keeps no short names of its own.
  ZKRESULT SetShortName(const char*) override { return ZK_OK; }

  ZKRESULT Rename(const char* newPath, const char*, char* outShort) override {
    if (!newPath) return ERR_INVALID_PARAMETER;
    // For an object at "C:\A\X.TXT", the new path "\B\Y.TXT" becomes "C:\B\Y.TXT"; other forms are
    // resolved as given.
    std::string target = newPath;
    // A path from the root of the object's own drive.
    if (!target.empty() && target[0] == '\\' && zk::IsDrivePath(fullPath_)) target = fullPath_.substr(0, 2) + target;
    auto from = HostPath::Resolve(fullPath_);
    auto to = HostPath::Resolve(target);
    ZKRESULT r = ZK_OK;
    if (!from || !to) {
      r = ERR_FILE_NO_PATH;
    } else {
      std::string fromLeaf, toLeaf;
      const int fromDir = from->OpenParent(&fromLeaf);
      const int toDir = to->OpenParent(&toLeaf);
      // AT_FDCWD is itself negative and stands for the current folder, so a plain test for a
      // negative value would take it for a failure. The same holds for the other users of
      // OpenParent below.
      if ((fromDir < 0 && fromDir != AT_FDCWD) || (toDir < 0 && toDir != AT_FDCWD)) {
        r = MapErrno(errno, 2);
      } else if (renameat2(fromDir, fromLeaf.c_str(), toDir, toLeaf.c_str(), RENAME_NOREPLACE) != 0) {
        // EXDEV here means two different file systems, while MapErrno would report an invalid
        // path. RENAME_NOREPLACE makes an existing target fail with EEXIST, with no gap between
        // test and rename.
        r = errno == EXDEV ? 2 : MapErrno(errno, 2);
      }
      if (fromDir >= 0) close(fromDir);
      if (toDir >= 0) close(toDir);
    }
    if (r) {
      DbgPrint("WIN32_FILE::Rename: zkRet = %i\n", r);
      return r;
    }
    if (outShort) CopyCutName(outShort, 14, ShortNameOf(to->LeafName()));
    return ZK_OK;
  }

  ZKRESULT IsDirectory() override {
    // Yes is ZK_OK and no is ERR_NOT_A_DIRECTORY, so the result must not be read as a boolean.
    std::uint32_t attributes = 0;
    if (ZKRESULT r = GetAttributes(&attributes)) return r;
    return (attributes & FILE_ATTR_DIRECTORY) ? ZK_OK : ERR_NOT_A_DIRECTORY;
  }

  ZKRESULT Delete() override {
    std::uint32_t attributes = 0;
    if (ZKRESULT r = GetAttributes(&attributes)) return r;
    if (attributes & FILE_ATTR_DIRECTORY) return ERR_IS_A_DIRECTORY;
    // The bits are cleared ahead of the unlink and written back if it fails, so that a file which
    // could not be deleted keeps its attributes.
    if (attributes & kHideBits) SetHostDosAttributes(fullPath_.c_str(), attributes & ~kHideBits);
    if (ZKRESULT r = Unlink(0, 2, false)) {
      if (attributes & kHideBits) SetHostDosAttributes(fullPath_.c_str(), attributes);
      DbgPrint("WIN32_FILE::Delete: zkRet = %i\n", r);
      return r;
    }
    return ZK_OK;
  }

  ZKRESULT CreateDir() override {
    auto where = HostPath::Resolve(fullPath_);
    if (!where) return ERR_FILE_NO_PATH;
    std::string leaf;
    const int dir = where->OpenParent(&leaf);
    ZKRESULT r = ZK_OK;
    // An existing name fails with EEXIST and becomes ERR_FILE_EXISTS, as MapErrno is called with
    // its default here.
    if (dir < 0 && dir != AT_FDCWD) r = MapErrno(errno, 2);
    else if (mkdirat(dir, leaf.c_str(), 0777) != 0) r = MapErrno(errno, 2);
    if (dir >= 0) close(dir);
    if (r) DbgPrint("WIN32_FILE::CreateDir: zkRet = %i\n", r);
    return r;
  }

  ZKRESULT RemoveDir() override {
    std::uint32_t attributes = 0;
    if (ZKRESULT r = GetAttributes(&attributes)) return r;
    if (!(attributes & FILE_ATTR_DIRECTORY)) return ERR_NOT_A_DIRECTORY;
    // Unlike Delete, this lifts just the read-only bit; hidden and system bits stay as they are.
    if (attributes & FILE_ATTR_READONLY) SetHostDosAttributes(fullPath_.c_str(), attributes & ~FILE_ATTR_READONLY);
    if (ZKRESULT r = Unlink(AT_REMOVEDIR, 2, true)) {
      if (attributes & FILE_ATTR_READONLY) SetHostDosAttributes(fullPath_.c_str(), attributes);
      DbgPrint("WIN32_FILE::RemoveDir: zkRet = %i\n", r);
      return r;
    }
    return ZK_OK;
  }

  ZKRESULT FSFindFirst(const char* pattern, FILE_FIND_RECORD* record) override {
    if (!pattern || !record) return ERR_INVALID_PARAMETER;
    // A digit as first or second character is refused, as in "1:\X". pattern[1] is read only when
    // pattern[0] is not the terminator, so an empty pattern is not overrun.
    if (std::isdigit(static_cast<unsigned char>(pattern[0])) ||
        (pattern[0] && std::isdigit(static_cast<unsigned char>(pattern[1]))))
      return ERR_NO_DRIVE_LETTER;
    const char* slash = std::strrchr(pattern, '\\');
    if (!slash) return ERR_INVALID_PARAMETER;
    ClearFindRecord(record);
    FSFindClose();
    // The separator stays with the folder part: "C:\DIR\*.TXT" splits into "C:\DIR\" and "*.TXT",
    // so FillNext can append a name directly.
    const std::string directory(pattern, slash + 1);
    std::string name = slash + 1;
    // "*.*" means every name, also names without a dot.
    if (name == "*.*") name = "*";
    auto where = HostPath::Resolve(directory);
    Fd dir(where ? where->OpenAt(O_RDONLY | O_DIRECTORY) : -1);
    if (dir.get() < 0) return ERR_FILE_NOT_FOUND;
    std::vector<std::string> names;
    // closedir also closes the descriptor it works on, hence the duplicate; dir keeps and closes
    // its own.
    if (DIR* d = fdopendir(dup(dir.get()))) {
      while (dirent* e = readdir(d))
        if (NamePatternMatches(name.c_str(), e->d_name)) names.push_back(e->d_name);
      closedir(d);
    }
    if (names.empty()) return ERR_FILE_NOT_FOUND;
    // The dot entries first, as a directory lists them, then the names in order.
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
      const bool ad = a == "." || a == "..", bd = b == "." || b == "..";
      if (ad != bd) return ad;
      return a < b;
    });
    // The names are a snapshot: files added later are not found, and the facts of an entry are
    // read only when its turn comes.
    searchDir_ = std::move(where);
    searchPattern_ = directory;
    searchNames_ = std::move(names);
    searchIndex_ = 0;
    // Sorting has put the dot entries in front, so skipping from the start passes them. If nothing
    // else matched, the answer is ERR_NO_MORE_ENTRIES, while no match at all gave
    // ERR_FILE_NOT_FOUND above.
    while (searchIndex_ < searchNames_.size() &&
           (searchNames_[searchIndex_] == "." || searchNames_[searchIndex_] == ".."))
      ++searchIndex_;
    if (searchIndex_ >= searchNames_.size()) {
      FSFindClose();
      return ERR_NO_MORE_ENTRIES;
    }
    return FillNext(record);
  }

  ZKRESULT FSFindNext(FILE_FIND_RECORD* record) override {
    if (!record) return ERR_INVALID_PARAMETER;
    ClearFindRecord(record);
    // searchDir_ marks a running search. It stays set when the names run out, so further calls
    // answer ERR_NO_MORE_ENTRIES until FSFindClose.
    if (!searchDir_) return ERR_INVALID_PARAMETER;
    return FillNext(record);
  }

  void FSFindClose() override {
    searchDir_.reset();
    searchNames_.clear();
    searchIndex_ = 0;
  }

 private:
  // Makes one attempt: checks the attributes, opens, rules out folders, then empties the file for
  // FILE_CREATE_ALWAYS. fd_ is set at the very end, so a failed attempt leaves the object closed
  // and Open can call again.
  ZKRESULT OpenOnce(int flags, std::uint32_t op) {
    auto where = HostPath::Resolve(fullPath_);
    if (!where) return ERR_FILE_NO_PATH;
    // Like the original system, a read-only file refuses a writing open, and a hidden or system
    // file one that empties it.
    if (op != FILE_READ) {
      std::uint32_t attributes = 0;
      if (GetHostDosAttributes(fullPath_.c_str(), &attributes)) {
        const std::uint32_t refusing = op == FILE_CREATE_ALWAYS ? kHideBits : FILE_ATTR_READONLY;
        // FILE_CREATE_NEW is exempt, so that O_EXCL answers for an existing file with
        // ERR_FILE_EXISTS.
        if ((attributes & refusing) && !(attributes & FILE_ATTR_DIRECTORY) && op != FILE_CREATE_NEW)
          return ERR_ACCESS_DENIED;
      }
    }
    const int fd = where->OpenAt(flags, 0666);
    if (fd < 0) {
      // Saved at once, since the calls below can change errno.
      const int error = errno;
      ZKRESULT r = MapErrno(error, op == FILE_CREATE_NEW || op == FILE_CREATE_ALWAYS ? ERR_FILE_CREATE : ERR_FILE_OPEN);
      // A missing folder on the way is a path that is not found.
      if (error == ENOENT) {
        std::string leaf;
        // If the parent folder opens, the file itself is missing and ERR_FILE_NOT_FOUND stands.
        const int parent = where->OpenParent(&leaf);
        if (parent >= 0) close(parent);
        else if (parent != AT_FDCWD) r = ERR_FILE_NO_PATH;
      }
      TraceErrno(error);
      return r;
    }
    struct stat st;
    // A folder can be opened for reading without error, so it has to be caught here.
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
      close(fd);
      return ERR_ACCESS_DENIED;
    }
    if (op == FILE_CREATE_ALWAYS && ftruncate(fd, 0) != 0) {
      close(fd);
      return ERR_ACCESS_DENIED;
    }
    fd_ = fd;
    position_ = 0;
    return ZK_OK;
  }

  ZKRESULT Unlink(int flags, ZKRESULT fallback, bool directory) {
    auto where = HostPath::Resolve(fullPath_);
    if (!where) return ERR_FILE_NO_PATH;
    std::string leaf;
    const int dir = where->OpenParent(&leaf);
    ZKRESULT r = ZK_OK;
    if (dir < 0 && dir != AT_FDCWD) {
      r = MapErrno(errno, fallback, false);
    } else if (unlinkat(dir, leaf.c_str(), flags) != 0) {
      // A folder that still has entries may be reported with either error, depending on the file
      // system.
      r = directory && (errno == ENOTEMPTY || errno == EEXIST) ? ERR_DIRECTORY_NOT_EMPTY : MapErrno(errno, fallback, false);
    }
    if (dir >= 0) close(dir);
    return r;
  }

  ZKRESULT FillNext(FILE_FIND_RECORD* record) {
    while (searchIndex_ < searchNames_.size()) {
      // The index moves on before the entry is examined, so one that has vanished is skipped and
      // not tried again.
      const std::string& name = searchNames_[searchIndex_++];
      const std::string entryPath = searchPattern_ + name;
      ENTRY_FACTS facts;
      std::uint32_t attributes = 0;
      auto entry = HostPath::Resolve(entryPath);
      // With O_NOFOLLOW the times and size are those of a symbolic link itself, not of its target.
      Fd pathFd(entry ? entry->OpenAt(O_PATH | O_NOFOLLOW) : -1);
      if (pathFd.get() < 0 || !FactsOf(pathFd.get(), "", AT_EMPTY_PATH, &facts) ||
          !ReadAttributes(pathFd.get(), &attributes))
        continue;  // gone since the listing
      CopyCutName(record->longName, sizeof record->longName, name);
      CopyCutName(record->shortName, sizeof record->shortName, ShortNameOf(name));
      record->attributes = attributes;
      record->created = facts.created;
      record->modified = facts.modified;
      record->accessed = facts.accessed;
      record->size = facts.size;
      return ZK_OK;
    }
    return ERR_NO_MORE_ENTRIES;
  }

  void StorePosition() {
    const off_t at = lseek(fd_, 0, SEEK_CUR);
    // A failed query keeps the last known position.
    if (at >= 0) position_ = static_cast<std::uint64_t>(at);
  }

  int fd_ = -1;
  // True while deferredAttributes_ waits to be written by Close.
  bool deferred_ = false;
  std::uint32_t deferredAttributes_ = 0;
  std::optional<HostPath> searchDir_;
  std::string searchPattern_;  // the searched directory, ending with its separator
  std::vector<std::string> searchNames_;
  std::size_t searchIndex_ = 0;
};

}  // namespace

FILE_BASE* NewOsFileObject() { return new WIN32_FILE; }

bool GetHostDosAttributes(const char* path, std::uint32_t* attributes) {
  auto where = HostPath::Resolve(path ? path : "");
  if (!where) return false;
  Fd fd(where->OpenAt(O_PATH));
  if (fd.get() < 0) return false;
  std::uint32_t a = 0;
  if (!ReadAttributes(fd.get(), &a)) return false;
  // The out pointer may be null, which turns the call into a test that the object exists and can
  // be examined.
  if (attributes) *attributes = a;
  return true;
}

bool SetHostDosAttributes(const char* path, std::uint32_t attributes) {
  auto where = HostPath::Resolve(path ? path : "");
  if (!where) return false;
  Fd fd(where->OpenAt(O_PATH));
  // Outside FAT the extended attribute changes and the mode bits stay; once stored, it takes
  // precedence over the mode in ReadAttributes.
  return fd.get() >= 0 && WriteAttributes(fd.get(), attributes);
}
