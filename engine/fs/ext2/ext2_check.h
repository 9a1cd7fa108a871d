// The ext2 checker: five passes over an open volume, asking nobody.
//
//   1. every inode and the blocks it owns, and where each group's metadata lies;
//   2. every directory block: records, "." and "..", the inodes entries name;
//   3. every directory reachable from the root, its ".." naming its parent;
//   4. link counts against the entries found;
//   5. block and inode bitmaps and the free and directory counts against what passes 1 to 4 found.
//
// Each finding is filed with the engine's error manager under the code of the problem table
// (ext2_problems.h). What the table marks repaired is repaired and filed as fixed, and the check goes
// on; any other finding of error severity ends the check with its engine code. A volume where a
// block is claimed twice ends after pass 1 with ERR_EXT2_CORRUPT. A cancel from the progress ends it
// with ERR_USER_CANCELLED.
#pragma once

#include <ext2fs/ext2fs.h>

#include <cstdint>

#include "foundation/result_codes.h"

struct PI;
struct EXT2_PROGRESS_CONTEXT;

// Checks the partition's ext2 volume; with fixErrors 1 the repairs are made and written before it
// returns, with 0 nothing is written and every finding is filed as it stands. The statistics record
// is not filled for ext2.
ZKRESULT ext2Check(PI* pi, void* statistics, std::uint32_t fixErrors);

// The passes over an open library handle; repairs go to the handle (inodes and directory blocks at
// once, bitmaps and counts when the handle is flushed). progress may be null.
ZKRESULT ext2CheckFs(ext2_filsys fs, std::uint32_t fixErrors, EXT2_PROGRESS_CONTEXT* progress);
