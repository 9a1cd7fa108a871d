// The on-disk structures of a NetWare partition and the rules that pick the valid copy of each.
//
// A partition has one of two layouts. With a hot-fix area, four copies of the HOTFIX00 header
// (sectors 32, 64, 96, 128) and of the MIRROR00 header (33, 65, 97, 129) describe it; the
// redirection and error tables and the spare blocks follow from sector 160 up to the area's size,
// where the data area starts. Without one, sector 0 carries the "Nw_PaRtItIoN" definition sector
// and the data area starts at sector 32. The first 160 sectors of the data area hold four copies
// of the volume definition table (data-area sectors 32, 64, 96, 128). NSS partitions (type 0x69)
// may carry an expansion record in their last sector.
//
// Sector numbers are 512-byte sectors relative to the partition start, except the segment starts
// and the redirection-table values, which count from the first sector of the data area.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/endian.h"
#include "foundation/result_codes.h"

// ---- Result codes of the partition structures ----
inline constexpr ZKRESULT ERR_NW_BLOCK_SIZE = 1400;           // redirection-area block size is not 4 KB
inline constexpr ZKRESULT ERR_NW_BAD_REDIR_AREA = 1401;       // neither HOTFIX00 nor the definition sector
inline constexpr ZKRESULT ERR_NW_NO_VDT = 1402;               // no valid volume definition table copy
inline constexpr ZKRESULT ERR_NW_SYSTEM_AREA_BAD = 1421;      // no copy of a new header could be written
inline constexpr ZKRESULT ERR_NW_TABLE_NOT_SYSTEM = 1427;     // a table block is not marked system
inline constexpr ZKRESULT ERR_NW_REDIR_OUTSIDE_LDA = 1428;    // redirected value beyond the data area
inline constexpr ZKRESULT ERR_NW_REDIR_COPY_DIFFERS = 1429;   // redirection table copies differ
inline constexpr ZKRESULT ERR_NW_ERROR_COPY_DIFFERS = 1430;   // error table copies differ
inline constexpr ZKRESULT ERR_NW_REDIR_COUNTS = 1432;         // block counts do not add up
inline constexpr ZKRESULT ERR_NW_ERROR_ENTRY_MISMATCH = 1433; // error entry without its redirection entry
inline constexpr ZKRESULT ERR_NW_ERROR_ENTRY_BAD = 1434;      // error bits beyond the block
inline constexpr ZKRESULT ERR_NW_REDIR_FREE_ENTRY = 1435;     // redirected entry after a free one
inline constexpr ZKRESULT ERR_NW_SEGMENT_COUNT = 1440;        // segment list and table disagree
inline constexpr ZKRESULT ERR_NW_SEGMENT_START = 1446;        // segment start overlaps or lies in the table area
inline constexpr ZKRESULT ERR_NW_SEGMENT_SIZE = 1454;         // segment size or end beyond the data area
inline constexpr ZKRESULT ERR_NW_NO_TABLE_ROOM = 1466;        // a table block finds no room in the area
inline constexpr ZKRESULT ERR_NW_DATA_AREA_SIZE = 1467;       // data area beyond the partition
inline constexpr ZKRESULT ERR_NW_TABLE_BLOCKS = 1486;         // wrong number of table blocks
inline constexpr ZKRESULT ERR_NW_PARTITION_LIMITS = 1480;     // inconsistent partition limits
inline constexpr ZKRESULT ERR_NW_SEGMENT_LIMITS = 1481;       // segment limits overlap or leave the data area

// ---- Fixed places and sizes ----
inline constexpr std::uint32_t kNwSectorSize = 512;
inline constexpr std::uint32_t kNwHeaderCopies = 4;
inline constexpr std::uint32_t kNwHotfixSectors[kNwHeaderCopies] = {32, 64, 96, 128};
inline constexpr std::uint32_t kNwMirrorSectors[kNwHeaderCopies] = {33, 65, 97, 129};
// Data-area relative sectors of the volume definition table copies.
inline constexpr std::uint32_t kNwVdtSectors[kNwHeaderCopies] = {32, 64, 96, 128};
// Sectors at the start of the data area reserved for the table copies.
inline constexpr std::uint32_t kNwVdtAreaSectors = 160;
// First sector of the redirection area that may hold table blocks.
inline constexpr std::uint32_t kNwFirstTableSector = 160;
// Data start of a partition without hot-fix area.
inline constexpr std::uint32_t kNwDefTableDataStart = 32;
inline constexpr std::uint32_t kNwMaxRedirectTables = 30;
inline constexpr std::uint32_t kNwMaxVolSegments = 8;
inline constexpr std::uint32_t kNwMaxMirrorMembers = 16;
inline constexpr std::uint32_t kNwBlockSectors = 8;  // the block size this system creates and checks for
inline constexpr std::uint8_t kNwNssType = 0x69;

inline constexpr std::uint32_t kNwEntrySystem = 0xFFFFFFFF;
inline constexpr std::uint32_t kNwEntryReserved = 0xFFFFFFFE;
inline constexpr std::uint32_t kNwEntryFree = 0;

inline constexpr char kNwHotfixText[] = "HOTFIX00";
inline constexpr char kNwMirrorText[] = "MIRROR00";
inline constexpr char kNwDefTableText[] = "Nw_PaRtItIoN";
inline constexpr char kNwVdtText[] = "NetWare Volumes";  // 15 characters and the zero byte
inline constexpr char kNwNssExpandText[] = "NSS_MEDIA_EXPAND";

// ---- Records ----

// Where block i of the two tables lies, in two copies each (sectors from the area's base).
struct NW_TABLE_LOCATION {
  zk::LeU32 RedirectionTable;  // redirection table, first copy; 0 ends the list
  zk::LeU32 errorTable;        // error table, first copy
  zk::LeU32 redirectionCopy;   // redirection table, second copy
  zk::LeU32 errorCopy;         // error table, second copy
};
static_assert(sizeof(NW_TABLE_LOCATION) == 16);

// The HOTFIX00 header (RedirectInfoTable).
struct RedirectInfoTable {
  char text[8];                   // "HOTFIX00"
  zk::LeU32 partitionId;
  zk::LeU16 failedCopies;         // bit i: copy i + 1 could not be written at creation
  zk::LeU16 updateCount;
  std::uint8_t sectorsPerBlock;   // n
  std::uint8_t blockComplement;   // 0x100 - n
  std::uint8_t blockShift;        // log2 n
  std::uint8_t blockMask;         // n - 1
  zk::LeU32 dataAreaSize;         // sectors
  zk::LeU32 RedirectionAreaSize;  // sectors from the area's base
  NW_TABLE_LOCATION Tables[kNwMaxRedirectTables];
  zk::LeU32 zero;
};
static_assert(sizeof(RedirectInfoTable) == kNwSectorSize);
static_assert(offsetof(RedirectInfoTable, updateCount) == 14 && offsetof(RedirectInfoTable, sectorsPerBlock) == 16);
static_assert(offsetof(RedirectInfoTable, dataAreaSize) == 20 && offsetof(RedirectInfoTable, Tables) == 28);
// The part of the header that the partition record readers hand out: fields up to Tables[0].
inline constexpr std::size_t kNwHotfixShortSize = 44;

// The MIRROR00 header.
struct NW_MIRROR_HEADER {
  char text[8];                   // "MIRROR00"
  zk::LeU32 partitionId;
  std::uint8_t failedCopies;
  std::uint8_t unused13;
  zk::LeU16 updateCount;
  std::uint8_t sectorsPerBlock;
  std::uint8_t blockComplement;
  std::uint8_t blockShift;
  std::uint8_t blockMask;
  std::uint8_t unused20[2];
  zk::LeU16 secondCounter;        // 1 at creation, raised with every rewrite
  zk::LeU32 constant8144;         // written at creation, not interpreted
  zk::LeU32 idPlusNine;           // partition id + 9
  zk::LeU32 members[kNwMaxMirrorMembers];  // ids of the mirror set; 0 = unused slot
  std::uint8_t zero[416];
};
static_assert(sizeof(NW_MIRROR_HEADER) == kNwSectorSize);
static_assert(offsetof(NW_MIRROR_HEADER, secondCounter) == 22 && offsetof(NW_MIRROR_HEADER, members) == 32);
// The part of the header the partition record keeps: up to the member ids' end.
inline constexpr std::size_t kNwMirrorShortSize = 96;

// Sector 0 of a partition without hot-fix area.
struct NW_DEF_SECTOR {
  std::uint8_t byte0;         // not interpreted
  char marker[12];            // "Nw_PaRtItIoN"
  std::uint8_t terminator;    // 0
  std::uint8_t unused14[6];
  zk::LeU32 partitionSize;    // sectors
  zk::LeU32 partitionId;
  std::uint8_t rest[484];     // preserved as read
};
static_assert(sizeof(NW_DEF_SECTOR) == kNwSectorSize);
static_assert(offsetof(NW_DEF_SECTOR, partitionSize) == 20 && offsetof(NW_DEF_SECTOR, partitionId) == 24);
inline constexpr std::size_t kNwDefTableShortSize = 128;

// One segment entry of the volume definition table (SegStruct).
struct SegStruct {
  std::uint8_t nameLength;          // at most 15
  char name[15];
  zk::LeU32 stamp;                  // the copy with the larger stamp wins
  std::uint8_t blockShift;          // log2 of sectors per volume block
  std::uint8_t segmentsInVolume;
  std::uint8_t segmentNumber;
  std::uint8_t byte23;              // kept as it is
  zk::LeU32 startingDiskSector;     // data-area relative
  zk::LeU32 sectorsInSegment;
  zk::LeU32 blocksInVolume;
  zk::LeU32 firstVolumeBlock;       // first volume block held by this segment
  zk::LeU32 fatBlock;
  zk::LeU32 mirrorFatBlock;
  zk::LeU32 directoryBlock;
  zk::LeU32 mirrorDirectoryBlock;
  zk::LeU32 unused56;               // carried over
};
static_assert(sizeof(SegStruct) == 60);
static_assert(offsetof(SegStruct, startingDiskSector) == 24 && offsetof(SegStruct, directoryBlock) == 48);

// The volume definition table.
struct NW_VDT {
  char text[16];                        // "NetWare Volumes" and a zero byte
  zk::LeU32 entryCount;                 // at most 8
  std::uint8_t headerBytes[12];         // carried over unchanged
  SegStruct entries[kNwMaxVolSegments];
};
static_assert(sizeof(NW_VDT) == kNwSectorSize);
static_assert(offsetof(NW_VDT, entries) == 32);

// The expansion record in the last sector of an NSS partition that grew.
struct NW_NSS_EXPAND {
  char text[16];               // "NSS_MEDIA_EXPAND"
  zk::LeU32 bytesPerSector;
  zk::LeU32 sectorsAdded;      // new size - old size
  zk::LeU32 bytesAdded;
  zk::LeU32 value512;
  std::uint8_t zero[464];
  char trailer[16];            // "NSS_MEDIA_EXPAND"
};
static_assert(sizeof(NW_NSS_EXPAND) == kNwSectorSize);
static_assert(offsetof(NW_NSS_EXPAND, sectorsAdded) == 20 && offsetof(NW_NSS_EXPAND, trailer) == 496);

// ---- Rules over sectors already read ----

// Index (0-3) of the copy to take among four header sectors: the first counted copy (text
// matching) whose update count is strictly greater than every earlier one, starting from 0, so a
// copy with count 0 is never taken and of equal counts the earlier wins; -1 when none counts.
int nwElectHeader(const std::uint8_t* const copies[kNwHeaderCopies], const char* text);
// The same over copies whose read failed (null pointers are skipped): used by the readers, which
// stop at the first read error themselves.
bool nwIsHotfixSector(const std::uint8_t* sector);
bool nwIsMirrorSector(const std::uint8_t* sector);
// Sector 0 carries "Nw_PaRtItIoN" at byte 1 and a zero byte after it.
bool nwIsDefSector(const std::uint8_t* sector);
bool nwIsVdtSector(const std::uint8_t* sector);

// Merges the counted copies (null = unreadable or skipped) of the volume definition table into
// out: the first counted copy whole, then each later copy's entries below its own count (at most
// eight) replace those with a smaller stamp. ERR_NW_NO_VDT with out zeroed when none counts.
ZKRESULT nwMergeVdt(const std::uint8_t* const copies[kNwHeaderCopies], std::uint8_t out[kNwSectorSize]);

// The default size of the redirection area, in units of 8 sectors, for a = partition sectors / 8.
std::uint32_t nwDefaultRedirAreaSize(std::uint32_t a);
inline constexpr std::uint32_t nwVdtAreaSectors() { return kNwVdtAreaSectors; }

// Table geometry for an area of `areaSectors` with n sectors per block (n > 0).
struct NW_TABLE_GEOMETRY {
  std::uint32_t entries;      // E = S / n
  std::uint32_t tableBlocks;  // B: E four-byte entries in whole blocks
};
NW_TABLE_GEOMETRY nwTableGeometry(std::uint32_t areaSectors, std::uint32_t sectorsPerBlock);
// Entries of Tables in use: up to the first with RedirectionTable 0.
std::uint32_t nwTablesInUse(const RedirectInfoTable& header);

// Places the table blocks of a new header: clears Tables and fills B entries, each block's four
// copies at 160 + 256 i, + 64, + 128, + 192 while they fit, else in the first free places from 160.
// ERR_NW_NO_TABLE_ROOM when a block finds no room, ERR_NW_TABLE_BLOCKS when B exceeds 30.
ZKRESULT nwPlaceTables(RedirectInfoTable* header);

// The sectors added that a valid expansion record names (both texts present), else 0.
std::uint32_t nwNssExpandValue(const std::uint8_t* sector);

// A segment entry's volume name (at most 15 characters) into a buffer of at least 16 bytes.
void nwSegmentName(const SegStruct& entry, char name[16]);
