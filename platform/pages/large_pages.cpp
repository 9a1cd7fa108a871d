/*
 * Maps more anonymous memory than asked for, trims it to a block on a 2 MiB boundary with an
 * optional page before it, and later unmaps that same range, worked out again from the caller's
 * sizes.
 */
#include "platform/pages/large_pages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace zk::pages {
namespace {

std::size_t PageBytes() {
  static const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return page;
}

std::size_t RoundUp(std::size_t n, std::size_t unit) { return (n + unit - 1) / unit * unit; }

}  // namespace

void* MapLargeBlock(std::size_t bytes, std::size_t lead) {
  const std::size_t page = PageBytes();
  // The upper bound keeps the rounding and the sum in span from overflowing.
  if (bytes == 0 || lead > page || bytes > SIZE_MAX / 2 - kLargePageBytes) return nullptr;
  const std::size_t before = lead ? page : 0;
  const std::size_t body = RoundUp(bytes, page);
  // Enough to find a 2 MiB boundary with the lead page before it; the rest is given back at once.
  const std::size_t span = before + body + kLargePageBytes;
  void* raw = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const auto first = reinterpret_cast<std::uintptr_t>(raw);
  // With 4 KiB pages, a lead of 16 and first at 0x1000, first + before is 0x2000, so start becomes
  // 0x200000 and keepFrom 0x1FF000.
  const std::uintptr_t start = RoundUp(first + before, kLargePageBytes);
  const std::uintptr_t keepFrom = start - before, keepTo = start + body;
  if (keepFrom > first) munmap(raw, keepFrom - first);
  if (first + span > keepTo) munmap(reinterpret_cast<void*>(keepTo), first + span - keepTo);
  auto* block = reinterpret_cast<void*>(start);
  madvise(block, body, MADV_HUGEPAGE);  // a hint: refused where huge pages are off
  return block;
}

void UnmapLargeBlock(void* block, std::size_t bytes, std::size_t lead) {
  if (!block) return;
  const std::size_t page = PageBytes();
  // Any nonzero lead took a whole page, so a whole page goes back.
  const std::size_t before = lead ? page : 0;
  munmap(static_cast<std::uint8_t*>(block) - before, before + RoundUp(bytes, page));
}

}  // namespace zk::pages
