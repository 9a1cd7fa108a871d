// The disk map: which host files or block devices stand for the BIOS disk units 0 to 31.
//
// Nothing is discovered: a unit exists only when the map names it. The map comes from one of two
// environment variables:
//   ZK_DISKS=/path/a.img:/dev/sdb          every disk read-only, fixed, geometry guessed
//   ZK_DISKMAP=/etc/zk/disks.map           a map file with per-disk options
// A map file holds one disk per line, in unit order; '#' starts a comment. A line is the path
// (in double quotes when it holds blanks) and any of these options:
//   writable | rw                          the engine may write the disk (default: read-only)
//   readonly | ro
//   geometry=C/H/S or geometry=H/S         the disk's cylinders, heads and sectors per track
//   kind=fixed | removable | cdrom          a hard disk (default); a removable unit, which the
//                                          engine skips but counts as a disk number; a CD-ROM
//                                          unit, which it skips without counting
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

inline constexpr std::uint32_t kMaxDiskUnits = 32;

enum class DISK_KIND : std::uint8_t { Fixed, Removable, CdRom };

struct DISK_MAP_ENTRY {
  std::string path;
  bool writable = false;
  DISK_KIND kind = DISK_KIND::Fixed;
  // 0 = not given; heads and sectors come together, cylinders only with them.
  std::uint32_t cylinders = 0;
  std::uint32_t heads = 0;
  std::uint32_t sectorsPerTrack = 0;

  bool operator==(const DISK_MAP_ENTRY&) const = default;
};

struct DISK_MAP_RESULT {
  bool ok = true;
  std::string error;  // with the line number, for the user
  std::vector<DISK_MAP_ENTRY> disks;
};

// The text of a map file.
DISK_MAP_RESULT ParseDiskMap(std::string_view text);
// The value of ZK_DISKS.
DISK_MAP_RESULT ParseDiskList(std::string_view value);
// The map the environment names (empty when neither variable is set; an error when both are).
DISK_MAP_RESULT LoadDiskMapFromEnvironment();
