// Large blocks straight from the kernel: aligned to 2 MiB and marked so that the kernel may back
// them with huge pages. A buffer of megabytes touched for the first time otherwise takes a page
// fault per 4 KiB, which on virtual machines costs more than copying the data into it does.
#pragma once

#include <cstddef>

namespace zk::pages {

inline constexpr std::size_t kLargePageBytes = std::size_t{2} << 20;

// Maps `bytes` (rounded up to whole pages) starting on a 2 MiB boundary, with `lead` bytes (at
// most one page) mapped just before the start for the caller's own header. Null without memory.
// Without huge pages the block is ordinary memory.
void* MapLargeBlock(std::size_t bytes, std::size_t lead = 0);
// Unmaps a block of MapLargeBlock, given the same bytes and lead.
void UnmapLargeBlock(void* block, std::size_t bytes, std::size_t lead = 0);

}  // namespace zk::pages
