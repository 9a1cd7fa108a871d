/*
 * Reads the kernel's mount table, finds the mount that covers a path and tells what kind of drive
 * that mount is. Mounts hands each line to ParseMountInfoLine and drops the malformed ones;
 * FindMount picks one entry of such a list, and DriveKindOf classifies an entry, asking the table
 * for a device number or a removable flag where the entry alone does not decide. The table keeps
 * no results, so each query goes to the system again.
 */
#include "imagestore/volume_table.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <array>
#include <fstream>
#include <tuple>

namespace zk::imagestore {
namespace {

constexpr std::uint32_t kFloppyMajor = 2;
constexpr std::uint32_t kScsiCdMajor = 11;

constexpr std::array<std::string_view, 15> kNetworkFileSystems = {
    "nfs",   "nfs4", "cifs",       "smb3",       "smbfs",        "ncpfs",      "afs",         "ceph",
    "9p",    "coda", "fuse.sshfs", "fuse.rclone", "fuse.davfs2", "fuse.glusterfs", "glusterfs"};

// mountinfo escapes space, tab, newline and backslash as \ooo.
std::string Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A first digit of at most 3 keeps the value within a byte (\377 is 255). \040 gives 0 * 64 +
    // 4 * 8 + 0 = 32, a space; any other backslash is copied as it stands.
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' &&
        s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool HasOption(std::string_view options, std::string_view option) {
  while (!options.empty()) {
    const std::size_t comma = options.find(',');
    // Whole items are compared, so "ro" is not found in "rw,errors=remount-ro".
    if (options.substr(0, comma) == option) return true;
    if (comma == std::string_view::npos) break;
    options.remove_prefix(comma + 1);
  }
  return false;
}

std::optional<std::string> ReadFirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  return line;
}

}  // namespace

std::optional<MountEntry> ParseMountInfoLine(std::string_view line) {
  // id parent major:minor root mount-point options [optional...] - fstype source super-options
  std::vector<std::string_view> fields;
  while (!line.empty()) {
    const std::size_t space = line.find(' ');
    if (space != 0) fields.push_back(line.substr(0, space));
    if (space == std::string_view::npos) break;
    line.remove_prefix(space + 1);
  }
  // Six fixed fields come first, then any number of optional ones, so the separator is looked for
  // from index 6.
  std::size_t dash = 6;
  while (dash < fields.size() && fields[dash] != "-") ++dash;
  // The type and the source must follow the dash. Since dash is at least 6, passing this test also
  // proves that the fixed fields indexed below exist.
  if (dash + 2 >= fields.size()) return std::nullopt;
  MountEntry e;
  const std::string_view dev = fields[2];
  const std::size_t colon = dev.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  try {
    e.major = static_cast<std::uint32_t>(std::stoul(std::string(dev.substr(0, colon))));
    e.minor = static_cast<std::uint32_t>(std::stoul(std::string(dev.substr(colon + 1))));
  } catch (...) {
    return std::nullopt;
  }
  e.mountPoint = Unescape(fields[4]);
  e.fsType = std::string(fields[dash + 1]);
  e.source = Unescape(fields[dash + 2]);
  // A mount is read-only through its own options or through those of its file system; the latter
  // may be absent.
  e.readOnly = HasOption(fields[5], "ro") || (dash + 3 < fields.size() && HasOption(fields[dash + 3], "ro"));
  return e;
}

std::vector<MountEntry> LinuxVolumeTable::Mounts() const {
  std::vector<MountEntry> mounts;
  std::ifstream in(procRoot_ + "/self/mountinfo");
  std::string line;
  while (std::getline(in, line))
    if (auto e = ParseMountInfoLine(line)) mounts.push_back(std::move(*e));
  return mounts;
}

std::optional<bool> LinuxVolumeTable::Removable(std::uint32_t major, std::uint32_t minor) const {
  const std::string device = sysRoot_ + "/dev/block/" + std::to_string(major) + ":" + std::to_string(minor);
  // A partition has no flag of its own: its disk is the folder above it.
  for (const char* file : {"/removable", "/../removable"}) {
    // <major>:<minor> is a link into the device tree, so ".." leads to the folder of the disk.
    if (auto line = ReadFirstLine(device + file)) return *line == "1";
  }
  return std::nullopt;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> LinuxVolumeTable::DeviceOf(const std::string& node) const {
  struct stat st;
  // A source that is no path under /dev, such as "tmpfs", gives none.
  if (node.rfind("/dev/", 0) != 0 || ::stat(node.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return std::nullopt;
  return std::make_pair(static_cast<std::uint32_t>(::major(st.st_rdev)), static_cast<std::uint32_t>(::minor(st.st_rdev)));
}

const MountEntry* FindMount(const std::vector<MountEntry>& mounts, std::string_view path) {
  const MountEntry* best = nullptr;
  for (const auto& m : mounts) {
    const std::string_view point = m.mountPoint;
    // The character after the prefix must be a slash: "/mnt/a" covers "/mnt/a/x" but not
    // "/mnt/ab".
    const bool covers = point == "/" ||
                        (path.substr(0, point.size()) == point && (path.size() == point.size() || path[point.size()] == '/'));
    // With >= the later of two equal mount points wins. The result points into `mounts`, which
    // must outlive it.
    if (covers && (best == nullptr || point.size() >= best->mountPoint.size())) best = &m;
  }
  return best;
}

std::uint32_t DriveKindOf(const VolumeTable& table, const MountEntry& mount) {
  for (auto fs : kNetworkFileSystems)
    if (mount.fsType == fs) return DRIVE_KIND_NETWORK;
  std::uint32_t major = mount.major, minor = mount.minor;
  if (major == 0) {  // an anonymous device number: look at the device node the mount names
    if (auto dev = table.DeviceOf(mount.source)) std::tie(major, minor) = *dev;
  }
  if (major == kScsiCdMajor || mount.fsType == "iso9660") return DRIVE_KIND_REMOVABLE | DRIVE_KIND_CD;
  if (major == kFloppyMajor) return DRIVE_KIND_REMOVABLE | DRIVE_KIND_FLOPPY;
  // An unknown flag counts as not removable.
  if (major != 0 && table.Removable(major, minor).value_or(false)) return DRIVE_KIND_REMOVABLE;
  return 0;
}

}  // namespace zk::imagestore
