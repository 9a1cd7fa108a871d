// The Linux loader's sector addresses: when a partition moves (or partitions are renumbered) the
// loader's boot sector, its descriptor table, its map sectors and each kernel's root device still
// name the old places. These functions rewrite them.
#pragma once

#include <cstdint>

#include "disk/partition_handles.h"
#include "foundation/endian.h"
#include "foundation/result_codes.h"

class DRIVE_INFO;
struct PI;

// A map sector lies outside the ext2 partitions of its disk.
inline constexpr ZKRESULT ERR_LILO_OUTSIDE_EXT2 = 35;
// An address with more sectors than the write budget.
inline constexpr ZKRESULT ERR_LILO_BUDGET = 10;
// A moved address cannot be expressed in its form (a CHS cylinder above 1023, a linear sector of
// more than 24 bits, a disk number of more than 6 bits) or a new root partition number does not fit;
// nothing was written. The loader must be installed again.
inline constexpr ZKRESULT ERR_LILO_ADDRESS_UNFIT = 4117;

// One sector address of 5 bytes.
struct LILO_ADDRESS {
  std::uint8_t sectorCyl;  // CHS: sector in bits 0-5, cylinder bits 8-9 in bits 6-7; linear: bits 0-7
  std::uint8_t cylinder;   // CHS: cylinder bits 0-7; linear: bits 8-15
  std::uint8_t device;     // bit 7 hard disk, bit 6 linear, bits 0-5 BIOS disk index
  std::uint8_t head;       // CHS: head; linear: bits 16-23
  std::uint8_t count;      // sectors; 0 = unused, the end of a list
  bool Used() const { return count != 0; }
};
static_assert(sizeof(LILO_ADDRESS) == 5);

inline constexpr std::uint8_t LILO_DEVICE_HARD_DISK = 0x80;
inline constexpr std::uint8_t LILO_DEVICE_LINEAR = 0x40;
inline constexpr std::uint8_t LILO_DEVICE_INDEX = 0x3F;

inline constexpr std::uint32_t kLiloFurtherAddresses = 10;

// The loader's boot sector in its long layout (signature at offset 6). The short layout (signature
// at offset 2) is unpacked into it on reading and packed back on writing.
struct LILO_BOOT_SECTOR {
  std::uint8_t jump[6];
  char signature[4];
  zk::LeU16 stage;
  zk::LeU16 version;
  std::uint8_t settings[10];
  LILO_ADDRESS descriptorTable[2];
  LILO_ADDRESS commandLine;
  std::uint8_t settings2[3];
  LILO_ADDRESS message;
  LILO_ADDRESS keyboardTable;
  LILO_ADDRESS further[kLiloFurtherAddresses];  // the second-stage loader and what follows it
  std::uint8_t rest[410];
};
static_assert(sizeof(LILO_BOOT_SECTOR) == 512);

// What ReadLiloBootSector hands over: the long layout, and the sector as it was read, into whose
// own positions a short layout is packed back.
struct LILO_HEADER {
  LILO_BOOT_SECTOR sector;
  std::uint8_t raw[512];
  bool shortLayout;
};

inline constexpr std::uint32_t kLiloImages = 19;

struct LILO_IMAGE_DESCRIPTOR {
  char name[32];
  zk::LeU32 initrdSize;
  LILO_ADDRESS initrd;  // the first map sector of the initial RAM disk
  LILO_ADDRESS kernel;  // the first map sector of the kernel
  std::uint8_t flags[6];
};
static_assert(sizeof(LILO_IMAGE_DESCRIPTOR) == 52);

struct LILO_DESCRIPTOR_TABLE {
  zk::LeU16 checksum;
  LILO_IMAGE_DESCRIPTOR images[kLiloImages];
  std::uint8_t rest[34];
};
static_assert(sizeof(LILO_DESCRIPTOR_TABLE) == 1024);

inline constexpr std::uint32_t kLiloMapAddresses = 102;

// One sector of a file's map: its sectors, and in the last slot the next map sector of the file.
struct LILO_MAP_SECTOR {
  LILO_ADDRESS addresses[kLiloMapAddresses - 1];
  LILO_ADDRESS next;
  std::uint8_t pad[2];
};
static_assert(sizeof(LILO_MAP_SECTOR) == 512);

// The checksum a descriptor table must carry: 0xABCD XOR its words 1 to 511.
std::uint16_t LiloTableChecksum(const LILO_DESCRIPTOR_TABLE& table);

// The absolute sector the address names, with the given geometry for a CHS address; false for an
// address that names no sector (CHS sector 0, or no geometry).
bool LiloAddressSector(const LILO_ADDRESS& a, std::uint32_t heads, std::uint32_t sectorsPerTrack,
                       std::uint32_t* sector);

// Sector 0 of the disk (when one is given) or of the open partition.
ZKRESULT ReadLiloBootSector(DRIVE_INFO* disk, zkhandle handle, LILO_HEADER* header);
ZKRESULT WriteLiloBootSector(DRIVE_INFO* disk, zkhandle handle, LILO_HEADER* header);

// The sectors of consecutive addresses, at most `budget` in all; every one must lie inside an ext2
// partition of the disk (ERR_LILO_OUTSIDE_EXT2, and nothing more is read or written).
ZKRESULT ReadMapSectors(DRIVE_INFO* disk, std::uint32_t budget, void* buffer, std::uint32_t count,
                        const LILO_ADDRESS* addresses);
ZKRESULT WriteMapSectors(DRIVE_INFO* disk, std::uint32_t budget, const void* buffer, std::uint32_t count,
                         const LILO_ADDRESS* addresses);

// Moves a hard-disk address of the disk index that lies in [oldStart, oldEnd) by newStart -
// oldStart onto the target disk; 1 when it changed. An address that would not fit its form stays
// as it is and *error (when given) becomes ERR_LILO_ADDRESS_UNFIT.
int RelocateSectorAddress(std::uint32_t diskIndex, std::uint32_t heads, std::uint32_t sectorsPerTrack,
                          std::uint32_t oldStart, std::uint32_t oldEnd, const DRIVE_INFO* target,
                          std::uint32_t newStart, LILO_ADDRESS* address, ZKRESULT* error = nullptr);
// The first `count` addresses up to the first unused one; 1 when any changed.
int RelocateSectorAddresses(std::uint32_t diskIndex, std::uint32_t heads, std::uint32_t sectorsPerTrack,
                            std::uint32_t oldStart, std::uint32_t oldEnd, const DRIVE_INFO* target,
                            std::uint32_t newStart, std::uint32_t count, LILO_ADDRESS* addresses,
                            ZKRESULT* error = nullptr);

// Rewrites every address of the loader in sector 0 of the disk (record null) or of the record that
// pointed into the moved range. Every address is checked before anything is written: an address
// that would not fit gives ERR_LILO_ADDRESS_UNFIT with the disk unchanged.
ZKRESULT UpdateLilo(DRIVE_INFO* disk, PI* record, PI* moved, std::uint32_t oldStart, std::uint32_t oldEnd,
                    std::uint32_t diskIndex, std::uint32_t heads, std::uint32_t sectorsPerTrack,
                    std::uint32_t newStart);
// UpdateLilo on every disk's sector 0 and on every partition.
ZKRESULT UpdateLiloAllDisks(PI* moved, std::uint32_t oldStart, std::uint32_t newStart);
// The loader fix-up after a partition changed: for a move (change kind 10) to another start,
// UpdateLiloAllDisks; 0 for every other change.
inline constexpr std::uint32_t PARTITION_CHANGE_MOVED = 10;
ZKRESULT UpdateLiloAfterMove(std::uint32_t kind, PI* record, std::uint32_t oldStart, std::uint32_t newStart);

// Renumbering kinds of UpdateLiloRootDevice.
inline constexpr std::uint32_t LILO_ROOT_RENAMED = 2;
inline constexpr std::uint32_t LILO_ROOT_RENAMED_TOO = 20;
inline constexpr std::uint32_t LILO_ROOT_INSERTED = 3;  // partitions from N up move one up
inline constexpr std::uint32_t LILO_ROOT_REMOVED = 4;   // partitions from N up move one down

// Rewrites the root device of every kernel (command line "root=" and the kernel's boot sector) of
// the loader whose header was read from the disk.
ZKRESULT UpdateLiloRootDevice(DRIVE_INFO* disk, LILO_HEADER* header, std::uint32_t diskIndex,
                              std::uint32_t newNumber, std::uint32_t kind, std::uint32_t oldNumber);
