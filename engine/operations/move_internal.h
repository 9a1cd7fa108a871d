// The move's own helpers shared by its sources (not for other callers).
#pragma once

#include <cstdint>

#include "disk/sect_list.h"
#include "foundation/result_codes.h"

struct PI;

// The sectors (absolute numbers) a copy past its point of no return could not read (they were
// written as zeros) or could not write.
struct MOVE_FAILURES {
  SECT_LIST unreadable;
  SECT_LIST unwritable;
};

// MovePartitionData that lists the sectors it could not move instead of reporting them, so that
// the caller can finish the tables first.
ZKRESULT MovePartitionDataListing(PI* destination, PI* source, std::uint32_t* stage, std::uint32_t flags,
                                  MOVE_FAILURES* failed);
// Files every listed sector with the error manager (a read error or a disk failure with the
// sector as its parameter); ERR_MOVE_UNREADABLE_SECTORS when there is one.
ZKRESULT FileFailedSectors(const MOVE_FAILURES& failed);

// The largest chunk of the copy in bytes (0 puts the default back); tests make it small to get
// many chunks, and so many crash points, out of a small partition.
void SetMoveChunkLimit(std::uint64_t bytes);
