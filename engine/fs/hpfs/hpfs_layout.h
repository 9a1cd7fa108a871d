// HPFS on-disk records: the boot sector, super and spare blocks, band bitmaps and their pointer
// list, the bad-sector and hot-fix lists, code pages, fnodes, allocation sectors, dirblks and
// their entries, extended-attribute entries and the resize marker. All fields are little-endian
// and unaligned; the records are byte-exact (their sizes are asserted) and the code speaks in their
// named fields. Sector numbers (LSNs) count from the partition's first sector.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/endian.h"

namespace hpfs {

using zk::LeU16;
using zk::LeU32;

inline constexpr std::uint32_t kSectorSize = 512;
inline constexpr std::uint32_t kBandSectors = 16384;
inline constexpr std::uint32_t kBandBitmapBytes = kBandSectors / 8;    // 2,048: four sectors
inline constexpr std::uint32_t kBandBitmapSectors = 4;
inline constexpr std::uint32_t kBandsPerPointerBlock = 512;             // 4 sectors of LSNs
inline constexpr std::uint32_t kPointerBlockSectors = 4;
inline constexpr std::uint32_t kSectorsPerPointerBlock = 0x800000;      // 512 bands
inline constexpr std::uint32_t kDirblkSectors = 4;
inline constexpr std::uint32_t kDirblkBytes = 2048;
inline constexpr std::uint32_t kMinSectors = 400;
inline constexpr std::uint32_t kLargeVolumeSectors = 0x800000;          // functional version 2 up to here
// Directory nesting the walks follow: as deep as any path a host names (4,096 bytes, a name of one
// character and a separator a level). The walks find loops by the places they have seen, not by
// their depth; a deeper chain is refused as a whole, before anything is written.
inline constexpr std::uint32_t kMaxDirectoryDepth = 2048;
// Levels of one directory's dirblk tree or one file's allocation tree: a balanced tree of that
// height names more blocks than a volume of 2^32 sectors holds.
inline constexpr std::uint32_t kMaxTreeDepth = 64;

inline constexpr std::uint32_t LSN_BOOT = 0;
inline constexpr std::uint32_t LSN_SUPER = 16;
inline constexpr std::uint32_t LSN_SPARE = 17;
inline constexpr std::uint32_t kSystemSectors = 20;  // sectors 0-19 are always in use
inline constexpr std::uint32_t kLoaderSectors = 7;   // sectors 1-7

inline constexpr std::uint32_t SUPER_SIGNATURE1 = 0xF995E849;
inline constexpr std::uint32_t SUPER_SIGNATURE2 = 0xFA53E9C5;
inline constexpr std::uint32_t SPARE_SIGNATURE1 = 0xF9911849;
inline constexpr std::uint32_t SPARE_SIGNATURE2 = 0xFA5229C5;
inline constexpr std::uint32_t FNODE_SIGNATURE = 0xF7E40AAE;
inline constexpr std::uint32_t ALSEC_SIGNATURE = 0x37E40AAE;
inline constexpr std::uint32_t DIRBLK_SIGNATURE = 0x77E40AAE;
inline constexpr std::uint32_t CPDIR_SIGNATURE = 0x494521F7;
inline constexpr std::uint32_t CPDATA_SIGNATURE = 0x894521F7;
inline constexpr std::uint32_t MARKER_SIGNATURE = 0x2A201A4C;

// Spare block flag bits.
inline constexpr std::uint8_t SPARE_DIRTY = 0x01;
inline constexpr std::uint8_t SPARE_REFUSED_MASK = 0x0C;  // the check refuses a volume with either
inline constexpr std::uint8_t SPARE_FAST_FORMAT = 0x20;
inline constexpr std::uint8_t SPARE_EXTRA_FLAGS = 0x40;

// Boot sector (LSN 0).
struct BOOT_SECTOR {
  std::uint8_t jump[3];          // EB 4D 90
  char oemName[8];               // "OS2 20.0"
  LeU16 bytesPerSector;          // 512
  std::uint8_t sectorsPerCluster;
  LeU16 reservedSectors;
  std::uint8_t fatCount;
  LeU16 rootEntries;
  LeU16 smallSectors;
  std::uint8_t media;
  LeU16 sectorsPerFat;
  LeU16 sectorsPerTrack;
  LeU16 heads;
  LeU32 hiddenSectors;
  LeU32 totalSectors;            // the partition's sector count
  std::uint8_t driveNumber;
  std::uint8_t reserved37;
  std::uint8_t extendedSignature;  // 0x28 (0x29 is accepted)
  LeU32 serial;
  char label[11];
  char fsName[8];                // "HPFS    "
  std::uint8_t bootProgram[448];
  std::uint8_t bootSignature[2];   // 55 AA
};
static_assert(sizeof(BOOT_SECTOR) == 512);
static_assert(offsetof(BOOT_SECTOR, hiddenSectors) == 28 && offsetof(BOOT_SECTOR, serial) == 39 &&
              offsetof(BOOT_SECTOR, label) == 43 && offsetof(BOOT_SECTOR, bootProgram) == 62);
inline constexpr std::size_t kBootProgramOffset = 62;
inline constexpr std::size_t kBootProgramBytes = 450;  // through the 55 AA signature

// Super block (LSN 16).
struct SUPER_BLOCK {
  LeU32 signature1;
  LeU32 signature2;
  std::uint8_t version;            // 2
  std::uint8_t functionalVersion;  // 2 up to 0x800000 sectors, 3 above (4 is kept)
  std::uint8_t reserved10[2];
  LeU32 rootFnode;
  LeU32 sectorCount;               // a multiple of 4
  LeU32 badSectorCount;
  LeU32 bitmapList;
  LeU32 reserved28;
  LeU32 badList;
  std::uint8_t reserved36[12];
  LeU32 dirBandSectors;
  LeU32 dirBandFirst;
  LeU32 dirBandLast;
  LeU32 dirBandBitmap;
  std::uint8_t reserved64[32];
  LeU32 reservedBlock;             // 8 sectors
  std::uint8_t reserved100[412];
};
static_assert(sizeof(SUPER_BLOCK) == 512);
static_assert(offsetof(SUPER_BLOCK, dirBandSectors) == 48 && offsetof(SUPER_BLOCK, reservedBlock) == 96);

inline constexpr std::uint32_t kMaxSpareDirblks = 101;

// Spare block (LSN 17).
struct SPARE_BLOCK {
  LeU32 signature1;
  LeU32 signature2;
  std::uint8_t flags;
  std::uint8_t reserved9[3];
  LeU32 hotFixList;
  LeU32 hotFixUsed;
  LeU32 hotFixCapacity;
  LeU32 freeSpareDirblks;
  LeU32 spareDirblkCount;
  LeU32 codePageDir;
  LeU32 codePageCount;
  LeU32 superChecksum;
  LeU32 spareChecksum;
  std::uint8_t reserved48[60];
  LeU32 spareDirblks[kMaxSpareDirblks];
};
static_assert(sizeof(SPARE_BLOCK) == 512);
static_assert(offsetof(SPARE_BLOCK, codePageDir) == 32 && offsetof(SPARE_BLOCK, spareDirblks) == 108);

// Allocation header (fnode offset 56, allocation sector offset 12).
inline constexpr std::uint8_t ALLOC_INTERNAL = 0x80;
inline constexpr std::uint8_t ALLOC_PARENT_IS_FNODE = 0x20;
struct ALLOC_HEADER {
  std::uint8_t flags;
  std::uint8_t reserved1[3];
  std::uint8_t freeEntries;
  std::uint8_t usedEntries;
  LeU16 firstFree;  // from the header's start: 8 + used x entry size
};
static_assert(sizeof(ALLOC_HEADER) == 8);

struct ALLOC_LEAF {
  LeU32 fileSector;
  LeU32 length;
  LeU32 diskSector;
};
static_assert(sizeof(ALLOC_LEAF) == 12);
struct ALLOC_NODE {
  LeU32 fileSectorLimit;
  LeU32 child;
};
static_assert(sizeof(ALLOC_NODE) == 8);

inline constexpr std::uint8_t kFnodeLeaves = 8, kFnodeNodes = 12;
inline constexpr std::uint8_t kAlsecLeaves = 40, kAlsecNodes = 60;
inline constexpr std::uint8_t FNODE_DIRECTORY = 0x01;
inline constexpr std::uint16_t kFnodeAreaOffset = 196;

// Fnode (1 sector).
struct FNODE {
  LeU32 signature;
  std::uint8_t reserved4[24];
  LeU32 parent;               // the root's points to itself
  LeU32 aclExternalLength;
  LeU32 aclLsn;
  LeU16 aclFnodeLength;
  std::uint8_t aclForm;       // 2: aclLsn is an allocation sector
  std::uint8_t reserved43;
  LeU32 eaExternalLength;
  LeU32 eaLsn;
  LeU16 eaFnodeLength;
  std::uint8_t eaForm;        // 2: eaLsn is an allocation sector
  std::uint8_t flags;         // FNODE_DIRECTORY
  ALLOC_HEADER alloc;
  std::uint8_t entries[96];   // 8 ALLOC_LEAF or 12 ALLOC_NODE
  LeU32 fileSize;             // a file's length in bytes, as its directory entry gives it
  std::uint8_t reserved164[20];
  LeU16 areaOffset;           // 196
  std::uint8_t reserved186[10];
  std::uint8_t area[316];     // in-fnode ACL, then EAs
};
static_assert(sizeof(FNODE) == 512);
static_assert(offsetof(FNODE, alloc) == 56 && offsetof(FNODE, fileSize) == 160 && offsetof(FNODE, areaOffset) == 184 &&
              offsetof(FNODE, area) == 196);

// Allocation sector (1 sector).
struct ALLOC_SECTOR {
  LeU32 signature;
  LeU32 self;
  LeU32 parent;
  ALLOC_HEADER alloc;
  std::uint8_t entries[480];  // 40 ALLOC_LEAF or 60 ALLOC_NODE
  std::uint8_t reserved500[12];
};
static_assert(sizeof(ALLOC_SECTOR) == 512);

// Dirblk (4 sectors).
struct DIRBLK {
  LeU32 signature;
  LeU32 firstFree;  // end of the entries, from the block's start
  LeU32 topFlag;    // 1 for a directory's top dirblk
  LeU32 parent;     // the directory's fnode for the top dirblk, else the parent dirblk
  LeU32 self;
  std::uint8_t entries[2028];
};
static_assert(sizeof(DIRBLK) == kDirblkBytes);
inline constexpr std::uint32_t kDirblkHeaderBytes = 20;

// Directory entry flags.
inline constexpr std::uint8_t DIRENT_SPECIAL = 0x01;  // the ".." entry of a directory
inline constexpr std::uint8_t DIRENT_DOWN = 0x04;     // has a down pointer in its last 4 bytes
inline constexpr std::uint8_t DIRENT_END = 0x08;
inline constexpr std::uint8_t DIRENT_ATTR_DIRECTORY = 0x10;

// Directory entry header; the name follows, then (with DIRENT_DOWN) a 4-byte down pointer at the
// entry's end.
struct DIRENT {
  LeU16 length;
  std::uint8_t flags;
  std::uint8_t attributes;
  LeU32 fnode;
  LeU32 modified;
  LeU32 fileSize;
  LeU32 accessed;
  LeU32 created;
  LeU32 eaLength;
  std::uint8_t reserved28;
  std::uint8_t codePageIndex;
  std::uint8_t nameLength;
};
static_assert(sizeof(DIRENT) == 31);

// Code page directory sector (chained) and code page data sector.
struct CODE_PAGE_DIR_ENTRY {
  LeU16 index;
  LeU16 codePage;
  LeU32 checksum;
  LeU32 dataSector;
  LeU16 dataIndex;
  LeU16 reserved;
};
static_assert(sizeof(CODE_PAGE_DIR_ENTRY) == 16);
struct CODE_PAGE_DIR {
  LeU32 signature;
  LeU32 count;
  LeU32 reserved8;
  LeU32 next;
  CODE_PAGE_DIR_ENTRY entries[31];
};
static_assert(sizeof(CODE_PAGE_DIR) == 512);

struct CODE_PAGE_ENTRY {
  LeU16 index;
  LeU16 codePage;
  LeU16 reserved4;
  std::uint8_t upperCase[128];  // characters 128-255
  LeU16 reserved134;
};
static_assert(sizeof(CODE_PAGE_ENTRY) == 136);
struct CODE_PAGE_DATA {
  LeU32 signature;
  LeU16 count;
  LeU16 firstIndex;
  LeU32 checksums[3];
  LeU16 offsets[3];
  std::uint8_t entries[486];
};
static_assert(sizeof(CODE_PAGE_DATA) == 512 && offsetof(CODE_PAGE_DATA, entries) == 26);

// Resize marker sector, at the new last sector while a grow is in progress.
struct RESIZE_MARKER {
  LeU32 signature;  // MARKER_SIGNATURE
  LeU32 kind;       // 3
  LeU16 reserved8;
  std::uint8_t typeByte;
  std::uint8_t fsCode;
  LeU32 self;
  LeU32 oldSectors;
  LeU32 newPartitionSectors;
  std::uint8_t bootBpb[51];  // boot sector bytes 11-61
  std::uint8_t reserved75[437];
};
static_assert(sizeof(RESIZE_MARKER) == 512);

// The HPFS checksum: each byte added, then the sum rotated left by 7 bits.
std::uint32_t Checksum(const void* data, std::size_t size);
// Recomputes the spare block's two checksums (super block first, then the spare block with its own
// checksum field taken as 0).
void StampChecksums(const SUPER_BLOCK& super, SPARE_BLOCK* spare);

// Sizes that follow from the sector count.
inline std::uint32_t BandCount(std::uint32_t sectors) {
  return static_cast<std::uint32_t>((std::uint64_t{sectors} + kBandSectors - 1) / kBandSectors);
}
inline std::uint32_t PointerListSectors(std::uint32_t sectors) {
  return static_cast<std::uint32_t>((std::uint64_t{sectors} + kSectorsPerPointerBlock - 1) / kSectorsPerPointerBlock) *
         kPointerBlockSectors;
}
// The directory band of a volume of s sectors.
inline std::uint32_t DirectoryBandSectors(std::uint32_t s) {
  if (s <= 0x4FFF) return 200;
  if (s < 1638401) return (s / 2048) * 20;
  return 16000;
}
inline std::uint32_t HotFixCapacity(std::uint32_t sectors) { return sectors >= 40000 ? 100 : sectors / 400; }
inline std::uint8_t FunctionalVersion(std::uint32_t sectors, std::uint8_t present) {
  if (present == 4) return 4;
  return sectors > kLargeVolumeSectors ? 3 : 2;
}
// The preferred home of band i's bitmap (i from 1): the band's last four sectors for odd i, its
// first four for even i.
inline std::uint32_t PreferredBitmapHome(std::uint32_t band) {
  return band & 1 ? band * kBandSectors + kBandSectors - kBandBitmapSectors : band * kBandSectors;
}

// The two code pages that a new volume carries: index 0 = 850, index 1 = 437.
void BuildCodePageEntry(std::uint32_t index, CODE_PAGE_ENTRY* entry);
inline constexpr std::uint32_t kCodePage850Checksum = 0xEF58E182;
inline constexpr std::uint32_t kCodePage437Checksum = 0xD09DFFE3;

// Whether a boot sector is one the engine accepts: extended signature 0x28 or 0x29 and a total.
bool IsAcceptedBootSector(const BOOT_SECTOR& boot);

}  // namespace hpfs
