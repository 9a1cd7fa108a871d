// The move's own helpers shared by its sources (not for other callers).
#pragma once

#include <cstdint>
#include <functional>

#include "disk/move_marker.h"
#include "disk/sect_list.h"
#include "foundation/result_codes.h"

struct PI;

// The sectors (absolute numbers) a copy past its point of no return could not read (they were
// written as zeros) or could not write.
struct MOVE_FAILURES {
  SECT_LIST unreadable;
  SECT_LIST unwritable;
};

// The markers that let the next open finish a move cut short (disk/move_marker.h). The caller
// gives the entry and its final type, and `claim`, which makes the entry span both areas: the
// mover calls it once its pointer is on the disk, before the first write of the copy. Without
// room for the markers (no free sector in either area) the move goes on without them.
struct MOVE_MARKING {
  std::uint32_t tableSector = 0;
  std::uint8_t slot = 0;
  std::uint8_t finalType = 0;
  std::function<ZKRESULT()> claim;
  std::uint32_t avoid = 0;  // a sector the markers must not take (the FAT type sector), 0 for none
  bool kept = false;  // the markers are on the disk; the mover wrote the final entry
};

// MovePartitionData that lists the sectors it could not move instead of reporting them, so that
// the caller can finish the tables first.
ZKRESULT MovePartitionDataListing(PI* destination, PI* source, std::uint32_t* stage, std::uint32_t flags,
                                  MOVE_FAILURES* failed, MOVE_MARKING* marking = nullptr);
// Files every listed sector with the error manager (a read error or a disk failure with the
// sector as its parameter); ERR_MOVE_UNREADABLE_SECTORS when there is one.
ZKRESULT FileFailedSectors(const MOVE_FAILURES& failed);

// The largest chunk of the copy in bytes (0 puts the default back); tests make it small to get
// many chunks, and so many crash points, out of a small partition.
void SetMoveChunkLimit(std::uint64_t bytes);
