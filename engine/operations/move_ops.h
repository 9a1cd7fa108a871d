// Partition moves: the room a partition has to move (enGetMoveInfo), the move entry point
// (enMove) and the mover behind it (zkMove with its primary, logical and extended variants, the
// data copy MovePartitionData and the check after a move).
#pragma once

#include <cstdint>

#include "foundation/result_codes.h"

struct PI;
struct EN_MOVE_INFO {
  std::uint32_t leftRoom = 0;   // sectors the start may move towards the disk's start
  std::uint32_t size = 0;       // present sector count
  std::uint32_t rightRoom = 0;  // sectors the partition may move towards the disk's end
};
ZKRESULT enGetMoveInfo(PI* pi, EN_MOVE_INFO* info);
ZKRESULT enMove(PI* pi, std::uint32_t newStart, std::uint32_t flags);

// ---- The mover ----

// Flags of enMove and zkMove: MOVE_SCAN read-tests the destination first; MOVE_FREE_ENDS lets the
// partition's ends leave cylinder boundaries for this call; MOVE_ALL_SECTORS copies every sector
// instead of only the blocks the file system uses.
inline constexpr std::uint32_t MOVE_SCAN = 0x1;
inline constexpr std::uint32_t MOVE_FREE_ENDS = 0x4;
inline constexpr std::uint32_t MOVE_ALL_SECTORS = 0x20000;

// Move stages: nothing changed yet, or past the point where the old place can be given back;
// or the tables changed while the source data is still whole (the old state can be restored).
inline constexpr std::uint32_t MOVE_STAGE_SETTLED = 1;
inline constexpr std::uint32_t MOVE_STAGE_RESTORABLE = 4;

// Results of the mover.
inline constexpr ZKRESULT ERR_NO_MOVE = 508;             // same start, or no place that fits
inline constexpr ZKRESULT ERR_MOVE_OVERLAPS_EXTENDED = 1;
inline constexpr ZKRESULT ERR_MOVE_BAD_START = 4;        // a start the caller cannot have meant
// The move finished and the tables describe the new place, but sectors of the partition could not
// be read (they hold zeros now) or written; each one was filed with the error manager.
inline constexpr ZKRESULT ERR_MOVE_UNREADABLE_SECTORS = 4120;

ZKRESULT zkMove(PI* pi, std::uint32_t newStart, std::uint32_t flags);
ZKRESULT MovePrimaryPartition(PI* pi, std::uint32_t newStart, std::uint32_t* stage, std::uint32_t flags);
ZKRESULT MoveLogicalPartition(PI* pi, std::uint32_t newStart, std::uint32_t* stage, std::uint32_t flags);
ZKRESULT MoveExtendedContainer(PI* extended, std::uint32_t newStart, std::uint32_t flag);
// Copies the used blocks of source's file system to destination (the same disk; the areas may
// overlap), in the direction that never overwrites a block before it was read.
ZKRESULT MovePartitionData(PI* destination, PI* source, std::uint32_t* stage, std::uint32_t flags);
// Checks the file system after a move; a clean check marks the partition checked.
ZKRESULT FixFsAfterMove(PI* pi);
// Keeps start, size, table place, type byte and fs code in the record's saved placement.
void SavePiPlacement(PI* pi);
