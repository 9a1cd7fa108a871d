#include "platform/disk/host_claims.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <charconv>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string_view>

#include "platform/disk/small_file.h"

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kSector = 512;
// The length of a claim on a whole device: to its end, whatever its size.
constexpr std::int64_t kWhole = INT64_MAX / 2;

// A sysfs value without its line end; empty when the file cannot be read.
std::string ReadSmallFile(const fs::path& p) {
  std::string text;
  if (!ReadWholeFile(p.c_str(), &text)) return {};
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// The next field of a line of words separated by blanks; empty at its end.
std::string_view NextField(std::string_view* line) {
  std::size_t at = 0;
  while (at < line->size() && ((*line)[at] == ' ' || (*line)[at] == '\t')) ++at;
  std::size_t end = at;
  while (end < line->size() && (*line)[end] != ' ' && (*line)[end] != '\t') ++end;
  const std::string_view field = line->substr(at, end - at);
  line->remove_prefix(end);
  return field;
}

// Calls `each` with every line of the file (none when it cannot be read).
template <class EACH>
void ForEachLine(const fs::path& p, EACH each) {
  std::string text;
  if (!ReadWholeFile(p.c_str(), &text)) return;
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    each(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
}

bool ParseU64(std::string_view text, std::uint64_t* out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

// "8:17" -> dev_t.
bool ParseDevNumber(std::string_view text, dev_t* out) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  std::uint64_t major = 0, minor = 0;
  if (!ParseU64(text.substr(0, colon), &major) || !ParseU64(text.substr(colon + 1), &minor)) return false;
  *out = makedev(major, minor);
  return true;
}

// Host paths named in the host's tables are looked up under root.
fs::path UnderRoot(const std::string& root, std::string_view hostPath) {
  fs::path p(root);
  while (!hostPath.empty() && hostPath.front() == '/') hostPath.remove_prefix(1);
  return p / std::string(hostPath);
}

// Block devices that the host has mounted or uses as swap.
class HOST_USE {
 public:
  explicit HOST_USE(const std::string& root) : root_(root) {
    ForEachLine(UnderRoot(root, "proc/self/mountinfo"), [&](std::string_view line) {
      std::string_view fields = line;
      NextField(&fields);  // mount id
      NextField(&fields);  // parent id
      dev_t dev;
      if (ParseDevNumber(NextField(&fields), &dev)) inUse_.insert(dev);
      // File systems with anonymous device numbers name their device as the mount source.
      const auto sep = line.find(" - ");
      if (sep != std::string_view::npos) {
        std::string_view tail = line.substr(sep + 3);
        NextField(&tail);  // file-system type
        AddDevicePath(NextField(&tail));
      }
    });
    bool header = true;
    ForEachLine(UnderRoot(root, "proc/swaps"), [&](std::string_view line) {
      if (!header) AddDevicePath(NextField(&line));
      header = false;
    });
  }

  // Mounted, swap, or held by another block device (device mapper, RAID).
  bool Claimed(dev_t dev, const fs::path& sysDir) const {
    if (inUse_.count(dev)) return true;
    std::error_code ec;
    fs::directory_iterator holders(sysDir / "holders", ec);
    return !ec && holders != fs::directory_iterator();
  }

  fs::path SysDir(dev_t dev) const {
    return UnderRoot(root_, "sys/dev/block/" + std::to_string(major(dev)) + ":" + std::to_string(minor(dev)));
  }

 private:
  void AddDevicePath(std::string_view path) {
    if (path.empty() || path.front() != '/') return;
    struct stat st;
    if (stat(UnderRoot(root_, path).c_str(), &st) == 0 && S_ISBLK(st.st_mode)) inUse_.insert(st.st_rdev);
  }

  std::string root_;
  std::set<dev_t> inUse_;
};

// A claim of bytes [firstByte, endByte) of the disk; what lies before the disk's start is cut off
// (a loop device that starts before the one the disk is).
void Add(HOST_CLAIMS* c, std::int64_t firstByte, std::int64_t endByte, std::string what) {
  if (firstByte < 0) firstByte = 0;
  if (endByte <= firstByte) return;
  SECTOR_RANGE r;
  r.first = static_cast<std::uint64_t>(firstByte) / kSector;
  r.count = (static_cast<std::uint64_t>(endByte) + kSector - 1) / kSector - r.first;
  c->ranges.push_back(r);
  c->what.push_back(std::move(what));
}

// The claims on a whole block device or its partitions, shifted by `baseByte` (where the device
// starts on the disk: the offset of a loop device into its file, less the disk's own). `sizeBytes`
// is the device's length.
void AddDeviceClaims(const HOST_USE& use, dev_t dev, std::int64_t baseByte, std::int64_t sizeBytes,
                     const std::string& name, HOST_CLAIMS* c) {
  const fs::path sysDir = use.SysDir(dev);
  if (use.Claimed(dev, sysDir)) {
    Add(c, baseByte, baseByte + sizeBytes, name + " is in use by the host");
    return;
  }
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(sysDir, ec)) {
    std::error_code ec2;
    if (!entry.is_directory(ec2) || !fs::exists(entry.path() / "partition", ec2)) continue;
    dev_t partDev;
    std::uint64_t start = 0, size = 0;
    if (!ParseDevNumber(ReadSmallFile(entry.path() / "dev"), &partDev) ||
        !ParseU64(ReadSmallFile(entry.path() / "start"), &start) ||
        !ParseU64(ReadSmallFile(entry.path() / "size"), &size))
      continue;
    if (use.Claimed(partDev, entry.path()))
      Add(c, baseByte + static_cast<std::int64_t>(start * kSector),
          baseByte + static_cast<std::int64_t>((start + size) * kSector),
          entry.path().filename().string() + " is in use by the host");
  }
}

// The host's use of its block devices, read at the first question: an image file that no loop
// device serves never needs the mount table.
class LAZY_HOST_USE {
 public:
  explicit LAZY_HOST_USE(const std::string& root) : root_(root) {}
  const HOST_USE& Get() {
    if (!use_) use_.emplace(root_);
    return *use_;
  }

 private:
  std::string root_;
  std::optional<HOST_USE> use_;
};

// The claims through every loop device attached to the file (but `skip`), on a disk that starts
// at byte `diskOffset` of the file.
void AddLoopClaims(LAZY_HOST_USE& use, const std::string& root, const struct stat& file, std::uint64_t diskOffset,
                   dev_t skip, HOST_CLAIMS* claims) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(UnderRoot(root, "sys/block"), ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("loop")) continue;
    const std::string backing = ReadSmallFile(entry.path() / "loop" / "backing_file");
    if (backing.empty()) continue;
    struct stat st;
    if (stat(backing.c_str(), &st) != 0 || st.st_dev != file.st_dev || st.st_ino != file.st_ino) continue;
    dev_t loopDev;
    if (!ParseDevNumber(ReadSmallFile(entry.path() / "dev"), &loopDev) || loopDev == skip) continue;
    std::uint64_t offset = 0, sizeLimit = 0;
    ParseU64(ReadSmallFile(entry.path() / "loop" / "offset"), &offset);
    ParseU64(ReadSmallFile(entry.path() / "loop" / "sizelimit"), &sizeLimit);
    const std::uint64_t fileSize = static_cast<std::uint64_t>(file.st_size);
    std::uint64_t length = fileSize > offset ? fileSize - offset : 0;
    if (sizeLimit != 0 && sizeLimit < length) length = sizeLimit;
    // The partitions of a loop device live in its own sysfs folder; reach it by device number
    // so that the test trees need only one layout.
    AddDeviceClaims(use.Get(), loopDev, static_cast<std::int64_t>(offset) - static_cast<std::int64_t>(diskOffset),
                    static_cast<std::int64_t>(length), "/dev/" + name, claims);
  }
}

}  // namespace

bool HOST_CLAIMS::Overlaps(std::uint64_t first, std::uint64_t count) const {
  for (const auto& r : ranges)
    if (first < r.first + r.count && r.first < first + count) return true;
  return false;
}

HOST_CLAIMS FindHostClaims(int fd, const std::string& root) {
  HOST_CLAIMS claims;
  struct stat self;
  if (fstat(fd, &self) != 0) return claims;
  LAZY_HOST_USE lazy(root);

  if (S_ISBLK(self.st_mode)) {
    const HOST_USE& use = lazy.Get();
    // A partition named directly is a disk of its own: claimed as a whole or not at all.
    const fs::path sysDir = use.SysDir(self.st_rdev);
    std::error_code ec;
    const bool isPartition = fs::exists(sysDir / "partition", ec);
    if (isPartition) {
      if (use.Claimed(self.st_rdev, sysDir)) Add(&claims, 0, kWhole, "the partition is in use by the host");
      return claims;
    }
    AddDeviceClaims(use, self.st_rdev, 0, kWhole, "the disk", &claims);
    // A loop device over an image file: what the host uses through the other loop devices of the
    // same file counts as well.
    const std::string backing = ReadSmallFile(sysDir / "loop" / "backing_file");
    struct stat file;
    if (!backing.empty() && stat(backing.c_str(), &file) == 0 && S_ISREG(file.st_mode)) {
      std::uint64_t offset = 0;
      ParseU64(ReadSmallFile(sysDir / "loop" / "offset"), &offset);
      AddLoopClaims(lazy, root, file, offset, self.st_rdev, &claims);
    }
    return claims;
  }

  // An image file: every loop device attached to it.
  AddLoopClaims(lazy, root, self, 0, 0, &claims);
  return claims;
}
