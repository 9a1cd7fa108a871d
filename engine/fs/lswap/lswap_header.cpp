// Swap header helpers.
#include "engine/fs/lswap/lswap_header.h"

#include <algorithm>

// Counts whole pages only, so 87 sectors give 10, and edits the old form's bitmap of usable pages.
std::uint32_t lswapPageCount(std::uint32_t sectors, bool version1) {
  return std::min(sectors / kSwapPageSectors, version1 ? kSwapV1MaxPages : kSwapOldMaxPages);
}

void SWAP_HEADER_PAGE::SetPageBits(std::uint32_t first, std::uint32_t count, bool usable) {
  std::uint8_t* bits = Bytes();
  // The 64-bit sum cannot wrap, and the cap keeps writes below byte 4086, where the signature
  // starts.
  const std::uint64_t end = std::min<std::uint64_t>(std::uint64_t{first} + count, kSwapOldMaxPages);
  for (std::uint64_t page = first; page < end; ++page) {
    const auto mask = static_cast<std::uint8_t>(1u << (page % 8));
    if (usable)
      bits[page / 8] |= mask;
    else
      bits[page / 8] &= static_cast<std::uint8_t>(~mask);
  }
}
