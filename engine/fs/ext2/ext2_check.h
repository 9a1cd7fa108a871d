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
#include <vector>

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

// How many times the passes have started in this process: a test's way to tell whether the whole
// check ran.
std::uint64_t ext2CheckRuns();

// What the check after a grow needs of the volume as it was (ext2NoteBeforeGrow): its layout, each
// group's descriptor, and a digest of each group's bits in the two bitmaps.
struct EXT2_GROUP_NOTE {
  std::uint64_t blockBitmap = 0, inodeBitmap = 0, inodeTable = 0;
  std::uint32_t freeInodes = 0, directories = 0;
  std::uint64_t blockDigest = 0, inodeDigest = 0;
};
struct EXT2_VOLUME_NOTE {
  std::uint64_t blocks = 0;  // 0: nothing noted
  std::uint32_t firstDataBlock = 0, logBlockSize = 0, blocksPerGroup = 0, inodesPerGroup = 0;
  std::uint32_t inodeSize = 0, firstInode = 0, revision = 0;
  std::uint32_t compat = 0, incompat = 0, roCompat = 0;
  std::uint32_t descBlocks = 0, reservedDescBlocks = 0;
  std::uint64_t resizeInodeBlock = 0;  // the resize inode's double-indirect block (with the feature)
  std::vector<EXT2_GROUP_NOTE> groups;
};
// Notes the partition's ext2 volume; a volume that does not open leaves the note empty.
ZKRESULT ext2NoteBeforeGrow(PI* pi, EXT2_VOLUME_NOTE* note);

// The check after a grow of a volume that the whole check found clean just before (as `before`
// notes it): *sound is set only where the disk shows that the grow changed nothing the check had
// judged but what a grow that moves nothing writes (superblocks, descriptors, bitmaps, the dropped
// resize inode and its blocks, the new groups) and that all of that holds together. Any other
// volume (one that did not grow, a grow that moved data or tables, a fault) needs the whole check.
ZKRESULT ext2CheckGrown(PI* pi, const EXT2_VOLUME_NOTE& before, bool* sound);
