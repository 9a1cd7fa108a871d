// Re-layout of a FAT volume in place: the shift of the data area to an aligned start (with the
// marker sectors that let an interrupted shift be finished at the next start), and the rewrites of
// the root directory and of the OS/2 extended-attribute file that a change of FAT type or
// cluster size needs.
//
// The shift moves everything from the first FAT sector to the end of the last used cluster
// forward by `displacement` sectors and enlarges the reserved area by as much, so that cluster
// numbers stay valid. It copies from the end backwards in chunks and writes a marker sector over
// the first sector of each chunk once the chunk is at its destination; the lowest marker is the
// progress. The marker sector (512 bytes): u32 first sector of the moved area (absolute), u32
// chunk size, u32 displacement, four blanks, "ZKALIGNMARKER" 38 times, two blanks.
#pragma once

#include <cstdint>

#include "foundation/result_codes.h"

class DRIVE_INFO;
struct FAT_INFO;
struct PI;

inline constexpr ZKRESULT ERR_EA_CHAIN_SHORT = 2004;        // the EA file's chain ends before its table
inline constexpr ZKRESULT ERR_STATIC_ROOT_TOO_SMALL = 2009; // the static root cannot hold the root's entries
inline constexpr ZKRESULT ERR_ROOT_WRONG_FAT_TYPE = 2026;   // a root compaction on the other kind of root
inline constexpr ZKRESULT ERR_SHIFT_CHANGES_FAT_TYPE = 2026; // the shift would leave a cluster count of another FAT type

inline constexpr char kAlignMarkerText[] = "ZKALIGNMARKER";
inline constexpr std::uint32_t kAlignMarkerRepeats = 38;
inline constexpr std::uint32_t kAlignMinChunk = 64;  // sectors
// Bytes 12-15 of a marker: the CRC-32 of the sector with blanks in its place.
inline constexpr std::uint32_t kAlignMarkerCrcOffset = 12;
// The FAT entry 0 step mark of a shift under way.
inline constexpr std::uint32_t kShiftStepMark = 4;

// The marker sector's numbers.
struct ALIGN_MARKER {
  std::uint32_t start = 0;         // absolute first sector of the moved area (partition start + reserved)
  std::uint32_t chunk = 0;         // sectors per piece
  std::uint32_t displacement = 0;  // how far every sector moves forward
};
void BuildAlignMarker(const ALIGN_MARKER& m, std::uint8_t* sector);
std::uint32_t AlignMarkerCrc(const std::uint8_t* sector);
// True when the sector has the marker's layout (text, blanks) and its CRC (or, from an older
// engine, blanks in its place); *m receives its numbers.
bool ParseAlignMarker(const std::uint8_t* sector, ALIGN_MARKER* m);

// Shifts the data area of the partition's FAT volume forward by `shift` sectors (0 returns at
// once; 4 for a null partition, a volume that is not loaded, or a shift not below the chunk).
ZKRESULT ShiftFatDataArea(PI* partition, std::uint32_t shift, std::uint32_t sectorsPerCluster);

// What the disk layer finds of a shift on a partition: nothing, a copy to finish, or a finished
// copy whose markers (and FAT32 backup boot sector) still need tidying.
enum class FAT_SHIFT_STATE { None, Interrupted, Finished };
struct FAT_SHIFT_FINDING {
  FAT_SHIFT_STATE state = FAT_SHIFT_STATE::None;
  ALIGN_MARKER marker;
  std::uint32_t markerSector = 0;  // absolute
  std::uint8_t savedType = 0;      // the partition's own type byte, from FAT entry 1
};
// Looks for the trace of a shift on the partition (start, count: absolute sectors) whose first
// sector is `bootSector` (null: read it). A marker is trusted only when its numbers fit this boot
// sector, its place is one the copy writes markers at, every range lies in the partition and the
// FAT (where the copy left it) carries the shift's step mark; any other marker is ignored.
ZKRESULT FindFatDataShift(DRIVE_INFO* disk, std::uint32_t start, std::uint32_t count, const std::uint8_t* bootSector,
                          FAT_SHIFT_FINDING* out);
// Finishes an interrupted shift: the rest of the copy, the reserved count of the boot sector (and
// of the FAT32 backup), and the markers erased. 0 with nothing changed when there is no trusted
// marker. The FAT step marks and the partition type are left to the caller.
ZKRESULT ResumeFatDataShift(DRIVE_INFO* disk, std::uint32_t start, std::uint32_t count, const std::uint8_t* bootSector);

void FatInfoSetReservedSectors(FAT_INFO* info, std::uint32_t reserved);
