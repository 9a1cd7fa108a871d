// What the file layer knows of the volumes under a path: the mount table and the removable flag
// of block devices, read from /proc/self/mountinfo and sysfs (under roots the tests can move).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zk::imagestore {

struct MountEntry {
  std::string mountPoint;  // unescaped
  std::string fsType;
  std::string source;
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  bool readOnly = false;
};

// Drive kind flags.
inline constexpr std::uint32_t DRIVE_KIND_REMOVABLE = 0x01;
inline constexpr std::uint32_t DRIVE_KIND_NETWORK = 0x02;
inline constexpr std::uint32_t DRIVE_KIND_CD = 0x0C;
inline constexpr std::uint32_t DRIVE_KIND_FLOPPY = 0x10;  // with DRIVE_KIND_REMOVABLE

class VolumeTable {
 public:
  virtual ~VolumeTable() = default;
  // The mount table in its order (later entries mount over earlier ones); empty when unreadable.
  virtual std::vector<MountEntry> Mounts() const = 0;
  // The removable flag of a block device (of its whole disk for a partition); none when unknown.
  virtual std::optional<bool> Removable(std::uint32_t major, std::uint32_t minor) const = 0;
  // The device number of a device node (for mounts whose own number is anonymous, such as btrfs).
  virtual std::optional<std::pair<std::uint32_t, std::uint32_t>> DeviceOf(const std::string& node) const = 0;
};

// The running system's table: <procRoot>/self/mountinfo and <sysRoot>/dev/block/<major>:<minor>.
class LinuxVolumeTable final : public VolumeTable {
 public:
  explicit LinuxVolumeTable(std::string procRoot = "/proc", std::string sysRoot = "/sys")
      : procRoot_(std::move(procRoot)), sysRoot_(std::move(sysRoot)) {}
  std::vector<MountEntry> Mounts() const override;
  std::optional<bool> Removable(std::uint32_t major, std::uint32_t minor) const override;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> DeviceOf(const std::string& node) const override;

 private:
  std::string procRoot_;
  std::string sysRoot_;
};

// One line of mountinfo; none when it is malformed.
std::optional<MountEntry> ParseMountInfoLine(std::string_view line);

// The entry whose mount point is the longest prefix of an absolute, canonical path (the last one
// listed when several mount on the same point); null when none is.
const MountEntry* FindMount(const std::vector<MountEntry>& mounts, std::string_view path);

// Drive kind flags of a mount: network file systems, CD drives, floppy drives, removable disks.
std::uint32_t DriveKindOf(const VolumeTable& table, const MountEntry& mount);

}  // namespace zk::imagestore
