// The partition model: every disk record owns a list of partition records (PI), in ascending order
// of start sector, that describes the whole disk: primaries, the extended container, one
// placeholder per EPBR, the logical partitions and the stretches of free space.
//
// Only the disk layer adds records to a list or removes them; every other layer walks the lists
// (zkGetDiskList, then each disk's firstPi and the next links) and reads fields.
#pragma once

#include <cstdint>

#include "foundation/endian.h"
#include "foundation/memory.h"
#include "foundation/result_codes.h"

class DRIVE_INFO;
class FILESYSTEM;
struct NetW_Segment;

// Low half of PI::flags (the high half holds the allowed operations).
inline constexpr std::uint32_t PI_FLAG_ACCESSIBLE = 0x1;
inline constexpr std::uint32_t PI_FLAG_ACTIVE = 0x2;
inline constexpr std::uint32_t PI_FLAG_LOGICAL = 0x4;
inline constexpr std::uint32_t PI_FLAG_UNREADABLE = 0x8;
inline constexpr std::uint32_t PI_FLAG_CHECKED = 0x10;  // set by the operations layer
inline constexpr std::uint32_t PI_FLAG_DETACHED = 0x20;
inline constexpr std::uint32_t PI_FLAG_WINDOWS_DIR = 0x40;
inline constexpr std::uint32_t PI_FLAG_LOCKED = 0x80;
inline constexpr std::uint32_t PI_FLAG_IN_PROGRESS = 0x100;
inline constexpr std::uint32_t PI_FLAG_QUARANTINED = 0x200;
inline constexpr std::uint32_t PI_FLAG_BEYOND_1024 = 0x400;
inline constexpr std::uint32_t PI_FLAG_OS_MOUNTED = 0x800;
inline constexpr std::uint32_t PI_FLAG_CYL_ALIGNED = 0x1000;
inline constexpr std::uint32_t PI_FLAG_COPY_TARGET = 0x2000;
inline constexpr std::uint32_t PI_LEGAL_OPS = 0xFFFF0000;

// PI::flags2.
inline constexpr std::uint32_t PI_FLAG2_NW_MIRROR_COPY = 0x1;
inline constexpr std::uint32_t PI_FLAG2_NW_MIRRORED = 0x2;
inline constexpr std::uint32_t PI_FLAG2_NW_SPANNING = 0x8;
inline constexpr std::uint32_t PI_FLAG2_COMPAQ_EISA = 0x40;
inline constexpr std::uint32_t PI_FLAG2_HP_UTILITY = 0x80;
inline constexpr std::uint32_t PI_FLAG2_FAT_UNALIGNED = 0x100;
inline constexpr std::uint32_t PI_FLAG2_BOOT_REWRITTEN = 0x200;
// The entry's CHS address could be a real one but names another place than its LBA fields.
inline constexpr std::uint32_t PI_FLAG2_CHS_MISMATCH = 0x400;
inline constexpr std::uint32_t PI_FLAG2_NW_HOTFIX = 0x10000;

// File-system codes (PI::fsCode).
inline constexpr std::uint8_t FS_UNKNOWN = 0;
inline constexpr std::uint8_t FS_FAT = 1;
inline constexpr std::uint8_t FS_XENIX = 2;
inline constexpr std::uint8_t FS_FREE = 3;
inline constexpr std::uint8_t FS_NTFS = 4;
inline constexpr std::uint8_t FS_EXTENDED = 5;
inline constexpr std::uint8_t FS_EPBR = 6;
inline constexpr std::uint8_t FS_HPFS = 7;
inline constexpr std::uint8_t FS_BAD_TABLE = 8;
inline constexpr std::uint8_t FS_EXT2 = 9;
inline constexpr std::uint8_t FS_BOOT_MANAGER = 10;
inline constexpr std::uint8_t FS_LINUX = 11;
inline constexpr std::uint8_t FS_LINUX_SWAP = 12;
inline constexpr std::uint8_t FS_NETWARE = 13;
inline constexpr std::uint8_t FS_RECOVERY = 14;
inline constexpr std::uint8_t FS_FAT32 = 15;
inline constexpr std::uint8_t FS_DYNAMIC = 16;
inline constexpr std::uint8_t FS_UNFORMATTED = 17;

// Record kinds, a bit mask for FindPi; bit 31 asks for the first record of a kind in any range.
inline constexpr std::int32_t PI_KIND_PRIMARY = 1;
inline constexpr std::int32_t PI_KIND_EXTENDED = 2;
inline constexpr std::int32_t PI_KIND_EPBR = 4;
inline constexpr std::int32_t PI_KIND_LOGICAL = 8;
inline constexpr std::int32_t PI_KIND_FREE = 16;
inline constexpr std::int32_t PI_KIND_FIRST_OF = static_cast<std::int32_t>(0x80000000u);

inline constexpr std::uint32_t kNoTableSector = 0xFFFFFFFF;
inline constexpr std::uint8_t kNoSlot = 255;
inline constexpr std::size_t kPiTextSize = 257;

// Result codes of the partition model and the load-time checks.
inline constexpr ZKRESULT ERR_NULL_DISK = 88;
inline constexpr ZKRESULT ERR_NOT_BOOT_RECORD = 101;
inline constexpr ZKRESULT ERR_NO_DRIVE_LETTERS = 117;
inline constexpr ZKRESULT ERR_NOT_DETACHED = 707;
inline constexpr ZKRESULT ERR_NO_EXTENDED = 716;
inline constexpr ZKRESULT ERR_NW_INDEX = 1415;
inline constexpr ZKRESULT ERR_NW_NO_SEGMENT = 1419;

// Table errors (the numbers stand in a bad-table placeholder's table-sector field).
inline constexpr ZKRESULT TABLE_ERR_NO_SECTORS = 104;
inline constexpr ZKRESULT TABLE_ERR_HEAD_BOUNDARY = 105;
inline constexpr ZKRESULT TABLE_ERR_NOT_SECTOR_1 = 106;
inline constexpr ZKRESULT TABLE_ERR_BEGINS_AFTER_END = 107;
inline constexpr ZKRESULT TABLE_ERR_CYLINDER_END = 108;
inline constexpr ZKRESULT TABLE_ERR_ENDS_AFTER_END = 109;
inline constexpr ZKRESULT TABLE_ERR_COUNT = 110;
inline constexpr ZKRESULT TABLE_ERR_OVERLAP = 113;
inline constexpr ZKRESULT TABLE_ERR_LOGICAL_OFFSET = 114;
inline constexpr ZKRESULT TABLE_ERR_CHS_MISMATCH = 115;
inline constexpr ZKRESULT TABLE_ERR_START = 116;
inline constexpr ZKRESULT TABLE_ERR_CHAIN_BACKWARDS = 120;

struct PI : public ENGINE_OBJECT {
  PI();
  ~PI();
  PI(const PI&) = default;
  PI& operator=(const PI&) = default;

  PI* next = nullptr;
  DRIVE_INFO* disk = nullptr;
  std::uint32_t flags = 0;
  void* reserved0 = nullptr;
  std::uint32_t displayFlags = 0;
  std::uint32_t startSector = 0;
  std::uint32_t sectorCount = 0;
  std::uint32_t usedSectors = 0;
  std::uint32_t freeSectors = 0;
  std::uint32_t estimateWord = 0;
  std::uint32_t room = 0;
  std::uint32_t sectorsToCylinderEnd = 0;
  std::uint32_t sectorsPerCylinder = 0;
  std::uint32_t tableSector = 0;
  std::uint8_t slot = 0;
  std::uint8_t typeByte = 0;
  std::uint8_t fsCode = 0;
  char driveLetter = '*';
  std::uint32_t serial = 0;
  char label[kPiTextSize] = {};
  char bootMenuName[kPiTextSize] = {};
  std::uint8_t bootMenuByte = 0;
  std::uint16_t bytesPerSector = 0;
  std::uint16_t sectorMultiplier = 1;
  std::uint32_t reserved1 = 0;
  std::uint32_t savedStart = 0;
  std::uint32_t savedCount = 0;
  std::uint32_t savedTableSector = 0;
  std::uint8_t savedSlot = 0;
  std::uint8_t savedTypeByte = 0;
  std::uint8_t savedFsCode = 0;
  std::uint8_t reserved2 = 0;
  FILESYSTEM* fileSystem = nullptr;
  std::uint32_t countedUsedSectors = 0;
  std::uint32_t clusterSectors = 0;
  std::uint32_t fileSystemSectors = 0;
  std::uint32_t flags2 = 0;
  std::uint32_t nwDataStart = 0;
  NetW_Segment* si = nullptr;
  std::uint32_t reserved3[3] = {};
  // The size in sectors that a copy or resize in progress will give the partition; 0 when none.
  std::uint32_t pendingSize = 0;
  // NTFS: the sectors of $LogFile's data, as the used and free estimate found them.
  std::uint32_t ntfsLogSectors = 0;
  std::uint16_t reserved4[2] = {};
  std::uint32_t reserved5[2] = {};
};

// One 16-byte entry of a partition table (MBR or EPBR).
struct PARTITION_TABLE_ENTRY {
  std::uint8_t bootFlag;
  std::uint8_t beginHead;
  std::uint8_t beginSectorCyl;  // sector in bits 0-5, cylinder bits 8-9 in bits 6-7
  std::uint8_t beginCylinder;   // cylinder bits 0-7
  std::uint8_t typeByte;
  std::uint8_t endHead;
  std::uint8_t endSectorCyl;
  std::uint8_t endCylinder;
  zk::LeU32 relativeStart;
  zk::LeU32 sectorCount;
};
static_assert(sizeof(PARTITION_TABLE_ENTRY) == 16);

inline std::uint32_t ChsCylinder(std::uint8_t sectorCyl, std::uint8_t cylinder) {
  return (std::uint32_t{sectorCyl} & 0xC0u) << 2 | cylinder;
}
inline std::uint32_t ChsSector(std::uint8_t sectorCyl) { return sectorCyl & 0x3Fu; }

// What the sector reader hands over from a table sector: byte 394 (boot-menu byte), bytes
// 395-402 (boot-menu name), the four entries (446-509) and the signature (510-511).
struct TABLE_SECTOR_RECORD {
  std::uint8_t bootMenuByte;
  char bootMenuName[8];
  PARTITION_TABLE_ENTRY entries[4];
  zk::LeU16 signature;
};
static_assert(sizeof(TABLE_SECTOR_RECORD) == 75);

inline constexpr std::uint16_t kTableSignature = 0xAA55;
inline constexpr std::size_t kBootMenuByteOffset = 394;
inline constexpr std::size_t kBootMenuNameOffset = 395;
inline constexpr std::size_t kTableEntriesOffset = 446;
inline constexpr std::size_t kSignatureOffset = 510;
inline constexpr std::size_t kNtSignatureOffset = 440;

// The type byte of the protective entry that a GUID partition table puts in sector 0.
inline constexpr std::uint8_t kGptProtectiveType = 0xEE;
inline bool IsLinkType(std::uint8_t type) { return type == 0x05 || type == 0x0F || type == 0x85; }
bool IsCylinderAlignedType(std::uint8_t type);

// ---- Building the records ----
ZKRESULT InitPi(TABLE_SECTOR_RECORD* record, DRIVE_INFO* disk, std::uint32_t tableSector, std::uint8_t slot,
                bool ignoreErrors);
ZKRESULT CreatePi(DRIVE_INFO* disk, std::uint8_t bootMenuByte, const char* bootMenuName, bool active,
                  std::uint32_t start, std::uint32_t count, std::uint8_t typeByte, std::uint32_t tableSector,
                  std::uint8_t slot, bool link, PI** out);
ZKRESULT InsertPi(DRIVE_INFO* disk, PI* pi);
// Adds the EPBR placeholder for the EPBR at the record's start.
ZKRESULT AddEpbrPi(PI* pi, bool link);

// ---- File-system recognition ----
ZKRESULT DetectFsByType(PI* pi);
ZKRESULT ReadPiBootSector(PI* pi);
ZKRESULT CheckSuperBlock(PI* pi);
ZKRESULT CheckSwapSignature(PI* pi);
ZKRESULT CompleteNetWarePi(PI* pi);
void FreeNetWareSegmentInfo(PI* pi);

// ---- Finding and walking ----
std::int32_t GetPiKind(const PI* pi);
PI* FindPi(PI* first, std::uint32_t firstSector, std::uint32_t lastSector, std::int32_t kindMask);
PI* FindPiByDriveLetter(char letter);
ZKRESULT FindPiBySerial(PI** inOut, std::uint32_t identifier, std::uint32_t* diskNumber, std::uint32_t* partNumber);
ZKRESULT GetNwSegmentPi(PI* pi, PI** out, std::uint32_t* index);
ZKRESULT GetFirstNwSegmentPi(PI* pi, PI** out);
DRIVE_INFO* FindDiskByUnit(std::uint32_t diskNumber);
PI* NextPrimaryLevelPi(PI* pi);
PI* NextLogicalPi(PI* pi);
PI* FindEpbrPiBefore(PI* pi);
PI* NextEpbrPi(PI* pi);
bool IsEmptyEpbrPi(const PI* pi);

// ---- Copies and removal ----
ZKRESULT DuplicatePi(const PI* pi, PI** copy);
ZKRESULT FreeDuplicatePi(PI** copy);
ZKRESULT DeletePi(PI** pi);
// Frees every record of the disk and clears its extended container.
void FreeDiskPis(DRIVE_INFO* disk);

// ---- Type bytes ----
bool IsHiddenType(std::uint8_t type);
bool TypeMatchesFs(std::uint8_t type, std::uint8_t fsCode);
std::uint8_t GetHiddenType(std::uint8_t type, bool hide);
// A fixed text; an unlisted type gives "Type %02X" (numbered fallback bit 0) in a buffer that the
// next call overwrites, else "".
const char* GetPiTypeName(const PI* pi, std::uint32_t numberedFallback);

// ---- Drive letters ----
ZKRESULT GetDriveAndSector(std::uint32_t driveNumber, std::uint32_t* diskNumber, std::uint32_t* startSector);
ZKRESULT DriveLetters();

// Reads one table sector into the record; ERR_NO_SECTOR_BUFFER when no buffer is available.
ZKRESULT ReadTableSector(DRIVE_INFO* disk, std::uint32_t sector, TABLE_SECTOR_RECORD* record);
