// The markers of a partition move, so that a move cut short is finished on the next open.
//
// While its data moves, a partition's entry carries the in-progress type 0x3C and spans the old and
// the new area. The first sector of that span (the new boot sector's place when the partition moves
// towards the start, the old boot sector's place when it moves towards the end) holds a pointer to
// three sectors that neither the source still needs nor the copy writes: two alternating progress
// records (the newer valid one counts, so a torn record write loses one step, never the move) and
// a copy of the boot sector as the moved volume gets it. The copy runs in chunks no longer than
// the distance between the areas, so that a chunk done again never reads a sector that a chunk
// after it overwrote; the records say how far the copy got after each chunk.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/result_codes.h"

class DRIVE_INFO;
struct TABLE_SECTOR_RECORD;

// A move's progress record. `progress` counts sectors of the partition: moving towards the start
// the copy goes forwards and every sector below it is done; towards the end it goes backwards and
// every sector at or above it is done.
struct MOVE_RECORD {
  std::uint32_t sequence = 0;
  std::uint32_t source = 0, destination = 0, size = 0;  // absolute first sectors, sectors
  std::uint32_t progress = 0;
  std::uint32_t tableSector = 0;
  std::uint8_t slot = 0;
  std::uint8_t finalType = 0;  // the entry's type once the move is done
  std::uint32_t backupBoot = 0;  // a FAT32 backup boot sector's place in the partition, 0 for none
  std::uint32_t hidden = 0;      // its hidden-sectors value at the new place
  std::uint32_t records[2] = {};  // the two record sectors
  std::uint32_t bootCopy = 0;     // the boot sector's copy
  std::uint32_t bootCrc = 0;      // CRC-32 of that copy

  bool Forwards() const { return destination < source; }
  std::uint32_t SpanStart() const { return Forwards() ? destination : source; }
};

// CRC-32 (the zlib polynomial).
std::uint32_t MoveMarkerCrc(const void* bytes, std::size_t size);
// The CRC of what `crc` covered followed by these bytes (MoveMarkerCrc is this from 0).
std::uint32_t MoveMarkerCrcContinue(std::uint32_t crc, const void* bytes, std::size_t size);

// The pointer sector at the span's start: the three sectors' places, kept at both ends of the
// sector so that a write over it torn inside the sector still leaves one copy.
void BuildMovePointer(const MOVE_RECORD& record, std::uint8_t* sector);
// Whether the sector is a pointer; the places go into the record.
bool ReadMovePointer(const std::uint8_t* sector, MOVE_RECORD* record);
void BuildMoveRecord(const MOVE_RECORD& record, std::uint8_t* sector);
bool ReadMoveRecord(const std::uint8_t* sector, MOVE_RECORD* record);

// Writes the next progress record (sequence + 1) into the record sector it alternates to.
ZKRESULT WriteMoveProgress(DRIVE_INFO* disk, MOVE_RECORD* record);

// The end of a move whose copy is done: the boot sector at the new place and the final entry, in
// the order that never leaves a recognisable volume over half-moved data: moving towards the
// start, the entry first shrinks to the new area (still marked), then the boot sector goes over
// the pointer, then the type; moving towards the end, the boot sector first, then the entry, then
// the pointer left in the space the partition no longer covers is cleared.
ZKRESULT FinishMoveMarkers(DRIVE_INFO* disk, const MOVE_RECORD& record);

// Finishes a move cut short under the entry, when the span's first sector holds its pointer and a
// record. *found says whether it did; ZK_OK without a pointer.
ZKRESULT ResumeInterruptedMove(TABLE_SECTOR_RECORD* table, DRIVE_INFO* disk, std::uint32_t tableSector,
                               std::uint8_t slot, bool* found);
// Whether the entry's first sector is a move pointer with a valid record (nothing is written).
bool FindInterruptedMove(DRIVE_INFO* disk, std::uint32_t spanStart, MOVE_RECORD* record);
