// Pass reports of the ext2 checker and resizer as engine progress levels.
//
// The library-style passes report (pass, done, total); pass 0 between passes. Each pass i fills the
// main level from table[i - 1] to table[i] percent through a child level of its own with the pass's
// text.
#pragma once

#include <cstdint>

#include "foundation/progress.h"

struct EXT2_PROGRESS_CONTEXT {
  PROGRESS* main = nullptr;
  PROGRESS* pass = nullptr;          // the open pass level, or null
  std::uint32_t firstMessageId = 0;  // text of pass 1; passes 2 to 4 follow, later passes take +4
  const std::uint32_t* table = nullptr;  // six percent values of the main level
};

inline constexpr std::uint32_t MSG_EXT2_CHECK_FIRST_PASS = 312;
inline constexpr std::uint32_t MSG_EXT2_RESIZE_FIRST_PASS = 317;
inline constexpr std::uint32_t kExt2CheckPassTable[6] = {0, 70, 90, 92, 95, 100};
inline constexpr std::uint32_t kExt2GrowPassTable[6] = {0, 40, 55, 85, 85, 100};
inline constexpr std::uint32_t kExt2ShrinkPassTable[6] = {0, 0, 20, 85, 100, 100};

// 1 when the user asked to cancel, else 0. Pass numbers outside 0..5 are ignored.
int ext2ProgressCallback(EXT2_PROGRESS_CONTEXT* context, int pass, unsigned long done, unsigned long total);

// Ends an open pass level (after the work stopped early).
void ext2CloseProgressPass(EXT2_PROGRESS_CONTEXT* context);
