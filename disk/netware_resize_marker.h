// The record a NetWare partition resize keeps while its hot-fix area changes size, so that a resize
// cut short under the work-under-way type is finished or put back on the next writable open.
//
// Three sectors among the partition's first 160 (which hold only the header copies at 32..33,
// 64..65, 96..97 and 128..129) are used: the record, the volume definition table as it was and the
// table as the resize writes it at the data area's new start. One CRC covers all three, so that a
// torn write of the record reads as no record. The record is written only once the partition
// is marked and cleared before it gets its type back: a partition that carries its type never has
// a record that a later mark could be taken for.
//
// A resize that keeps the partition's end (its start moves) keeps a record of another kind: the
// whole plan of the new head (start, size, hot-fix area, the definition table and the redirected
// blocks it carries with the CRC of their data, already at their new spare blocks). It lies at
// sector 40 of the old extent, or at sector 8 where the new head covers 40 to 42, and at sector 40
// of the new extent once the new head is laid.
//
// A step of a volume's resize whose writes reach several partitions (a volume that spans them), or
// a partition whose last sector holds data, keeps a record of a third kind at sector 40 of the
// partition whose segment changes: the partitions the step writes (by their ids) and where the
// journal of the step's writes lies in them. It is written once the journal is whole, and is the
// step's commit: the next writable open makes the writes again from the journal. Each of the
// step's other partitions keeps a note of the fourth kind at its sector 40 while it is marked, so
// that its open, too, knows which partition holds the step's record.
#pragma once

#include <cstdint>

#include "foundation/result_codes.h"

class DRIVE_INFO;

inline constexpr std::uint32_t kNwResizeRecordSector = 40;
inline constexpr std::uint32_t kNwResizeRecordSectors = 3;

inline constexpr std::uint32_t kNwResizeRecordOtherSector = 8;
inline constexpr std::uint8_t kNwResizeKindArea = 0;     // the hot-fix area changes size, the start stays
inline constexpr std::uint8_t kNwResizeKindEndKept = 1;  // the start moves, the end stays
inline constexpr std::uint8_t kNwResizeKindSwitch = 2;   // a step's writes over several partitions, journalled
// The note a journalled step keeps in each of its other partitions while it runs: the members as
// the step's record names them, the first the partition that holds the record.
inline constexpr std::uint8_t kNwResizeKindSwitchMember = 3;
inline constexpr std::uint32_t kNwMaxCarriedBlocks = 28;
inline constexpr std::uint32_t kNwMaxSwitchMembers = 16;
inline constexpr std::uint32_t kNwMaxSwitchExtents = 80;

// A partition a journalled step writes.
struct NW_SWITCH_MEMBER {
  std::uint32_t partitionId = 0;
  std::uint32_t start = 0;   // its absolute first sector and size when the step ran
  std::uint32_t count = 0;
  std::uint8_t oldType = 0;  // its type before it was marked
};

// A run of the journal's sectors: partition-relative, in the member named.
struct NW_SWITCH_EXTENT {
  std::uint32_t member = 0;
  std::uint32_t start = 0;
  std::uint32_t count = 0;
};

// A redirected block an end-kept resize carries into the new hot-fix area.
struct NW_CARRIED_BLOCK {
  std::uint32_t index = 0;   // its spare block in the new area
  std::uint32_t value = 0;   // its home, from the new data start
  std::uint32_t errors = 0;  // its error-table entry
  std::uint32_t crc = 0;     // of its data
};

struct NW_RESIZE_RECORD {
  std::uint8_t kind = kNwResizeKindArea;
  std::uint8_t oldType = 0;            // the partition's type before it was marked
  std::uint32_t oldAreaSize = 0;       // hot-fix area sectors before and after
  std::uint32_t newAreaSize = 0;
  std::uint32_t oldDataStart = 0;      // the data area's first sector (partition-relative) before and after
  std::uint32_t newDataStart = 0;
  std::int32_t homeShift = 0;          // what every redirected block's home moves by (0: none)
  std::uint32_t homesBefore = 0;       // CRC of the sorted homes before and after the shift
  std::uint32_t homesAfter = 0;
  std::uint8_t oldTable[512] = {};     // the volume definition table before and after
  std::uint8_t newTable[512] = {};
  // End-kept resize (newAreaSize, newDataStart and newTable as above, for the new head).
  std::uint8_t sectorsPerBlock = 0;
  std::uint32_t oldStart = 0;          // absolute first sectors of the old and the new extent
  std::uint32_t newStart = 0;
  std::uint32_t newSize = 0;
  std::uint32_t newDataSize = 0;
  std::uint32_t partitionId = 0;
  std::uint32_t recordAt = 0;          // the record's sector in the old extent (40 or 8)
  std::uint32_t carriedCount = 0;
  NW_CARRIED_BLOCK carried[kNwMaxCarriedBlocks] = {};
  // The definition sector at the new start (no hot-fix area), or with tableCopy the copy of the
  // disk's table sector that an NSS partition keeps in its sector 1, its entry at the new extent.
  std::uint8_t definition[512] = {};
  std::uint8_t tableCopy = 0;
  // A journalled step: the members (the first is the partition holding the record), the journal's
  // runs (read one after the other: its index, then the held sectors in the index's order) and its
  // figures.
  std::uint32_t memberCount = 0;
  NW_SWITCH_MEMBER members[kNwMaxSwitchMembers] = {};
  std::uint32_t extentCount = 0;
  NW_SWITCH_EXTENT extents[kNwMaxSwitchExtents] = {};
  std::uint32_t journalRuns = 0;
  std::uint32_t indexSectors = 0;
  std::uint32_t dataSectors = 0;
  std::uint32_t bodyCrc = 0;
};

void BuildNwResizeRecord(const NW_RESIZE_RECORD& record, std::uint8_t out[kNwResizeRecordSectors * 512]);
// Whether the sectors hold a whole record.
bool ReadNwResizeRecord(const std::uint8_t in[kNwResizeRecordSectors * 512], NW_RESIZE_RECORD* record);
// Whether the partition starting at `first` (of `count` sectors) holds a whole record (at sector
// 40, or an end-kept resize's at sector 8).
bool FindNwResizeRecord(DRIVE_INFO* disk, std::uint32_t first, std::uint32_t count, NW_RESIZE_RECORD* record);
