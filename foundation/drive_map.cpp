/*
 * Keeps the table of drive letters and turns path text into something that can be opened on the
 * host. The table is one process-wide state behind a mutex, filled from ZK_DRIVES on first use
 * unless SetDriveMap came earlier; each fill raises a generation number, so users of the table can
 * tell when their copies are stale. For a drive path, HostPath::Resolve finds the folder, reduces
 * the names lexically, opens the folder and matches the names to those on disk. The HostPath keeps
 * that descriptor, so later opens start from the same folder even if the map is replaced
 * meanwhile.
 */
#include "foundation/drive_map.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "foundation/debug_log.h"

namespace zk {
namespace {

struct DriveMapState {
  std::mutex lock;
  bool loaded = false;
  std::array<std::optional<std::string>, 26> folders;
  std::uint32_t generation = 0;
};

// A local static is built on first use, so the map also works when called during the start-up of
// other static objects.
DriveMapState& State() {
  static DriveMapState state;
  return state;
}

// Handles ASCII without regard to the locale. Other bytes stay as they are, so accented letters
// match only in the same case.
char UpperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
bool IsAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsSep(char c) { return c == '/' || c == '\\'; }

// The caller holds the lock. The old map is dropped as a whole, and a later entry for a letter
// wins: "c=/a;D=/b;C=/e" leaves C at /e and D at /b.
void ParseInto(DriveMapState& s, std::string_view text) {
  s.folders = {};
  while (!text.empty()) {
    std::size_t end = text.find(';');
    std::string_view entry = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (entry.empty()) continue;
    // At least one character must follow the equals sign, so "C=" leaves the letter unmapped.
    if (entry.size() < 3 || !IsAsciiLetter(entry[0]) || entry[1] != '=') {
      DbgPrint("drive map: entry ignored: %s\n", std::string(entry));
      continue;
    }
    s.folders[UpperAscii(entry[0]) - 'A'] = std::string(entry.substr(2));
  }
  s.loaded = true;
  ++s.generation;
}

// The caller must already hold the state's lock; it is not taken here because the mutex is not
// recursive.
DriveMapState& Loaded() {
  DriveMapState& s = State();
  if (!s.loaded) {
    const char* env = std::getenv("ZK_DRIVES");
    ParseInto(s, env ? env : "");
  }
  return s;
}

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (UpperAscii(a[i]) != UpperAscii(b[i])) return false;
  return true;
}

int Openat2(int dirfd, const char* path, int flags, mode_t mode, std::uint64_t resolve) {
  struct open_how how = {};
  how.flags = static_cast<std::uint64_t>(flags);
  // openat2 rejects a mode given without a flag that creates a file, where open would ignore it.
  how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
  how.resolve = resolve;
  return static_cast<int>(syscall(SYS_openat2, dirfd, path, &how, sizeof how));
}

// Kernels without openat2: walk name by name and refuse every symbolic link.
int OpenNoLinks(int dirfd, const std::string& rel, int flags, mode_t mode) {
  // The starting folder belongs to the caller; own becomes true once cur is a descriptor opened
  // here that has to be closed.
  int cur = dirfd;
  bool own = false;
  std::size_t pos = 0;
  for (;;) {
    std::size_t slash = rel.find('/', pos);
    if (slash == std::string::npos) break;
    std::string part = rel.substr(pos, slash - pos);
    pos = slash + 1;
    if (part.empty() || part == ".") continue;
    int next = part == ".." ? -1 : openat(cur, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // The same error that openat2 gives for a path leading out, so callers see no difference.
    if (part == "..") errno = EXDEV;
    if (own) close(cur);
    if (next < 0) return -1;
    cur = next;
    own = true;
  }
  std::string leaf = rel.substr(pos);
  if (leaf == "..") {
    if (own) close(cur);
    errno = EXDEV;
    return -1;
  }
  // An empty last name, from an empty path or one ending in a slash, opens the folder reached so
  // far.
  int fd = openat(cur, leaf.empty() ? "." : leaf.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  // close may overwrite errno, and the caller needs the value from openat.
  int saved = errno;
  if (own) close(cur);
  errno = saved;
  return fd;
}

// The entry of the folder whose name matches without regard to case; empty when none.
std::string FindNoCase(int dirfd, const std::string& name) {
  // Opened anew because the folder passed in may be an O_PATH descriptor, which cannot be listed,
  // and because closedir closes the one it works on.
  int fd = openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return {};
  DIR* dir = fdopendir(fd);
  if (!dir) {
    close(fd);
    return {};
  }
  std::string best;
  while (dirent* e = readdir(dir)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    // Several spellings may match: take the smallest, so the choice does not depend on the order
    // of the listing.
    if (EqualNoCase(n, name) && (best.empty() || n < best)) best = n;
  }
  closedir(dir);
  return best;
}

}  // namespace

void SetDriveMap(std::string_view text) {
  DriveMapState& s = State();
  std::lock_guard guard(s.lock);
  ParseInto(s, text);
}

std::optional<std::string> DriveFolder(char letter) {
  if (!IsAsciiLetter(letter)) return std::nullopt;
  DriveMapState& s = State();
  std::lock_guard guard(s.lock);
  // A copy is returned while the lock is held, so the caller's text stays valid when the map is
  // replaced.
  return Loaded().folders[UpperAscii(letter) - 'A'];
}

std::vector<char> MappedDrives() {
  DriveMapState& s = State();
  std::lock_guard guard(s.lock);
  std::vector<char> letters;
  for (int i = 0; i < 26; ++i)
    if (Loaded().folders[i]) letters.push_back(static_cast<char>('A' + i));
  return letters;
}

std::optional<std::vector<std::string>> SplitDrivePath(std::string_view path) {
  // A path relative to the drive ("C:x") starts at the root too: each drive's current folder is
  // its root.
  std::vector<std::string> parts;
  // Skips the letter and colon, which the caller has checked with IsDrivePath. "C:\a\..\..\b"
  // gives just "b", since a ".." at the root is dropped.
  std::size_t i = 2;
  while (i < path.size()) {
    while (i < path.size() && IsSep(path[i])) ++i;
    std::size_t start = i;
    while (i < path.size() && !IsSep(path[i])) ++i;
    std::string_view part = path.substr(start, i - start);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    // Names such as "..." are refused; "." and ".." were dealt with above.
    if (part.find_first_not_of('.') == std::string_view::npos) return std::nullopt;
    parts.emplace_back(part);
  }
  return parts;
}

std::string AbsoluteHostPath(std::string_view path) {
  std::string full;
  if (path.empty() || path[0] != '/') {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd)) full = cwd;
    full += '/';
  }
  full += path;
  std::vector<std::string_view> parts;
  std::string_view rest = full;
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (std::string_view part : parts) {
    out += '/';
    out += part;
  }
  return out.empty() ? "/" : out;
}

std::string MountPointOf(const std::string& path) {
  std::string at = AbsoluteHostPath(path);
  struct stat st;
  // A path that does not exist yet: its nearest existing folder decides.
  while (stat(at.c_str(), &st) != 0 && at != "/") at = at.substr(0, std::max<std::size_t>(1, at.find_last_of('/')));
  // Climbs while the parent is on the same device. With a disk mounted at /mnt/usb, /mnt/usb/a
  // climbs to /mnt/usb and stops, because /mnt has another device number.
  while (at != "/") {
    std::string parent = at.substr(0, std::max<std::size_t>(1, at.find_last_of('/')));
    struct stat up;
    if (stat(parent.c_str(), &up) != 0 || up.st_dev != st.st_dev) break;
    at = parent;
  }
  return at;
}

std::uint32_t DriveMapGeneration() {
  DriveMapState& s = State();
  std::lock_guard guard(s.lock);
  // Loads the map first, so the number returned already counts the fill from the environment.
  Loaded();
  return s.generation;
}

bool IsDrivePath(std::string_view path) { return path.size() >= 2 && IsAsciiLetter(path[0]) && path[1] == ':'; }

int OpenBeneath(int dirfd, const std::string& rel, int flags, mode_t mode) {
  static std::atomic<int> openat2State{0};  // 0 unknown, 1 present, 2 missing
  if (openat2State.load() != 2) {
    // Links that stay inside the folder are followed here, while the fallback walk refuses them
    // too.
    int fd = Openat2(dirfd, rel.empty() ? "." : rel.c_str(), flags | O_CLOEXEC, mode,
                     RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS);
    // Just ENOSYS means that the call is missing. Any other error is the real answer and must not
    // be retried by the fallback.
    if (fd >= 0 || errno != ENOSYS) {
      openat2State.store(1);
      return fd;
    }
    openat2State.store(2);
  }
  return OpenNoLinks(dirfd, rel, flags, mode);
}

HostPath::HostPath(HostPath&& other) noexcept : root_(other.root_), drive_(other.drive_), rel_(std::move(other.rel_)) {
  // The descriptor now belongs to the new object; without this both destructors would close it.
  other.root_ = -1;
}

HostPath& HostPath::operator=(HostPath&& other) noexcept {
  // Moving an object to itself would otherwise close its own descriptor and lose it.
  if (this != &other) {
    if (root_ >= 0) close(root_);
    root_ = other.root_;
    drive_ = other.drive_;
    rel_ = std::move(other.rel_);
    other.root_ = -1;
  }
  return *this;
}

HostPath::~HostPath() {
  if (root_ >= 0) close(root_);
}

std::optional<HostPath> HostPath::Resolve(std::string_view path) {
  HostPath out;
  if (!IsDrivePath(path)) {
    out.rel_.assign(path);
    std::replace(out.rel_.begin(), out.rel_.end(), '\\', '/');
    // An empty host path means the current folder.
    if (out.rel_.empty()) out.rel_ = ".";
    return out;
  }
  std::optional<std::string> folder = DriveFolder(path[0]);
  if (!folder) {
    errno = ENOENT;
    return std::nullopt;
  }
  std::optional<std::vector<std::string>> split = SplitDrivePath(path);
  if (!split) {
    errno = ENOENT;
    return std::nullopt;
  }
  std::vector<std::string>& parts = *split;
  out.drive_ = UpperAscii(path[0]);
  // Holding the folder open fixes it for the life of the object, whatever is later done to its
  // name.
  out.root_ = open(folder->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (out.root_ < 0) {
    errno = ENOENT;
    return std::nullopt;
  }
  auto join = [&](std::size_t count) {
    std::string rel;
    for (std::size_t k = 0; k < count; ++k) {
      if (k) rel += '/';
      rel += parts[k];
    }
    return rel;
  };
  out.rel_ = join(parts.size());
  if (parts.empty()) return out;
  // The host's spelling of each name: the exact name when it is there, else the one that matches
  // without regard to case. Names that do not exist stay as given (a file to be created).
  int probe = OpenBeneath(out.root_, out.rel_, O_PATH, 0);
  // The path exists as spelled, so the exact match wins and no folder has to be listed.
  if (probe >= 0) {
    close(probe);
    return out;
  }
  // Corrects one name at a time, so each folder is opened by names already corrected. If the disk
  // has images/win.img, "C:\Images\WIN.img" first becomes images/WIN.img, then images/win.img.
  for (std::size_t k = 0; k < parts.size(); ++k) {
    int dir = OpenBeneath(out.root_, join(k), O_PATH | O_DIRECTORY, 0);
    // Without this folder the names below it cannot be looked up, so they stay as given.
    if (dir < 0) break;
    struct stat st;
    // Links are not followed here, so a dangling link with the exact name still counts as present.
    if (fstatat(dir, parts[k].c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      std::string found = FindNoCase(dir, parts[k]);
      if (!found.empty()) parts[k] = found;
    }
    close(dir);
  }
  out.rel_ = join(parts.size());
  return out;
}

std::string HostPath::LeafName() const {
  std::size_t slash = rel_.find_last_of('/');
  std::string leaf = slash == std::string::npos ? rel_ : rel_.substr(slash + 1);
  // A host path ending in a slash has no last name, so the whole path is returned.
  return IsDrive() ? leaf : (leaf.empty() ? rel_ : leaf);
}

int HostPath::OpenAt(int flags, mode_t mode) const {
  if (root_ >= 0) return OpenBeneath(root_, rel_, flags, mode);
  return open(rel_.c_str(), flags | O_CLOEXEC, mode);
}

int HostPath::OpenParent(std::string* leaf) const {
  if (root_ < 0) {
    *leaf = rel_;
    return AT_FDCWD;
  }
  if (rel_.empty()) {
    // A drive root has no parent within the drive, so it cannot be created, removed or renamed
    // through this.
    errno = EINVAL;
    return -1;
  }
  std::size_t slash = rel_.find_last_of('/');
  *leaf = slash == std::string::npos ? rel_ : rel_.substr(slash + 1);
  // "a/b/c" opens a/b and leaves "c" as the leaf. A single name opens the drive's folder itself,
  // through the empty string.
  return OpenBeneath(root_, slash == std::string::npos ? std::string() : rel_.substr(0, slash),
                     O_PATH | O_DIRECTORY, 0);
}

bool HostPath::Stat(struct stat* st) const {
  if (root_ < 0) return stat(rel_.c_str(), st) == 0;
  int fd = OpenAt(O_PATH);
  if (fd < 0) return false;
  bool ok = fstat(fd, st) == 0;
  close(fd);
  return ok;
}

}  // namespace zk
