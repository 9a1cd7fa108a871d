/*
 * Hands out engine memory with a header in front of the payload and works out how much memory an
 * operation may use. zkGetMemory picks malloc or a kernel mapping by size and notes the choice in
 * the header's mark, which zkFreeMemory reads back to release the block the matching way. The
 * sector buffers and the ENGINE_OBJECT operators go through this pair. QueryMemoryBudget reads
 * /proc/meminfo and turns it into a 32-bit byte count.
 */
#include "foundation/memory.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/debug_log.h"
#include "platform/disk/small_file.h"
#include "platform/pages/large_pages.h"

namespace {

constexpr std::uint32_t kLibOpen = 1;
constexpr std::uint32_t kLargeBudget = 2;
std::atomic<std::uint32_t> g_memFlags{0};

// Every block carries a small header with a mark, so that a free of something that is not an
// engine block is recognised and logged instead of corrupting the heap. 16 bytes keep the
// payload aligned as malloc's is.
constexpr std::uint64_t kBlockMark = 0x5A4B4D454D424C4BULL;  // "ZKMEMBLK"
constexpr std::uint64_t kFreedMark = 0x5A4B465245454421ULL;
// Blocks of 2 MiB and more (transfer buffers) come straight from the kernel on a 2 MiB boundary,
// with the header just before it, so that huge pages can back them.
constexpr std::uint64_t kLargeMark = 0x5A4B4C4152474521ULL;  // "ZKLARGE!"
constexpr std::size_t kLargeBlockBytes = zk::pages::kLargePageBytes;
struct alignas(16) BlockHeader {
  std::uint64_t mark;
  std::uint64_t size;
};
static_assert(sizeof(BlockHeader) == 16);

constexpr std::uint64_t kMiB = 0x100000;

}  // namespace

ZKRESULT LibOpenMem() {
  // fetch_or returns the flags as they were before, so just the first caller goes on to the trace
  // line, even with several threads.
  if (g_memFlags.fetch_or(kLibOpen) & kLibOpen) return ZK_OK;
  // The host's memory is read only for the trace line: the first block is usually asked for
  // before any log is open.
  if (DbgWanted(5)) {
    std::uint64_t total = 0;
    if (auto status = ReadMemoryStatus()) total = status->totalPhysical;
    DbgPrint("LibOpenMem: QueryCorePhys = %lu\n", static_cast<std::uint32_t>(std::min<std::uint64_t>(total, 0xFFFFFFFFu)));
  }
  return ZK_OK;
}

ZKRESULT LibCloseMem() { return ZK_OK; }

void SetLargeMemoryBudget(bool on) {
  if (on) g_memFlags.fetch_or(kLargeBudget);
  else g_memFlags.fetch_and(~kLargeBudget);
}

ZKRESULT zkGetMemory(std::size_t size, void** out) {
  if (!out) return ERR_BAD_POINTER;
  *out = nullptr;
  LibOpenMem();
  if (size == 0) {
    DbgPrint("zkGetMemory: size = 0\n");
    return ERR_OUT_OF_MEMORY;
  }
  // Without this test the sum passed to malloc could wrap to a small number.
  if (size > SIZE_MAX - sizeof(BlockHeader)) return ERR_OUT_OF_MEMORY;
  const bool large = size >= kLargeBlockBytes;
  BlockHeader* header = nullptr;
  if (large) {
    if (void* block = zk::pages::MapLargeBlock(size, sizeof(BlockHeader))) header = static_cast<BlockHeader*>(block) - 1;
  } else {
    header = static_cast<BlockHeader*>(std::malloc(sizeof(BlockHeader) + size));
  }
  if (!header) return ERR_OUT_OF_MEMORY;
  header->mark = large ? kLargeMark : kBlockMark;
  header->size = size;
  *out = header + 1;
  return ZK_OK;
}

ZKRESULT zkFreeMemory(void*& block) {
  if (!(g_memFlags.load() & kLibOpen)) {
    DbgPrint("zkFreeMemory: called before zkGetMemory\n");
    return ERR_BAD_POINTER;
  }
  if (!block) return ZK_OK;
  // The header lies 16 bytes before the payload. Alignment is tested first, so a misaligned
  // pointer is refused without its header being read. A refused pointer keeps its value although
  // the result is ZK_OK.
  auto* header = static_cast<BlockHeader*>(block) - 1;
  if (reinterpret_cast<std::uintptr_t>(block) % alignof(BlockHeader) != 0 ||
      (header->mark != kBlockMark && header->mark != kLargeMark)) {
    DbgPrint("zkFreeMemory error: Bad pointer: 0x%lX\n", static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(block)));
    return ZK_OK;
  }
  // The kind must be read before the mark is overwritten, as it decides between unmapping and
  // free.
  const bool large = header->mark == kLargeMark;
  header->mark = kFreedMark;
  if (large) {
    zk::pages::UnmapLargeBlock(block, header->size, sizeof(BlockHeader));
  } else {
    std::free(header);
  }
  block = nullptr;
  return ZK_OK;
}

void* AllocSectorBuffer() {
  void* p = nullptr;
  zkGetMemory(512, &p);
  return p;
}

void FreeSectorBuffer(void*& buffer) { zkFreeMemory(buffer); }

// Takes a line as key, colon and number of KiB: "MemTotal:    2048 kB" gives 2048 * 1024 = 2097152
// bytes, since from_chars stops at the space before the unit. Lines without a colon or a readable
// number are skipped.
std::optional<MEMORY_STATUS> ParseMemInfo(std::string_view text) {
  std::uint64_t total = 0, available = 0, commitLimit = 0, committed = 0;
  bool haveTotal = false, haveAvailable = false;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, colon);
    std::string_view rest = line.substr(colon + 1);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    std::uint64_t kib = 0;
    if (std::from_chars(rest.data(), rest.data() + rest.size(), kib).ec != std::errc()) continue;
    std::uint64_t bytes = kib * 1024;
    if (key == "MemTotal") total = bytes, haveTotal = true;
    else if (key == "MemAvailable") available = bytes, haveAvailable = true;
    else if (key == "CommitLimit") commitLimit = bytes;
    else if (key == "Committed_AS") committed = bytes;
  }
  if (!haveTotal || !haveAvailable || total == 0) return std::nullopt;
  MEMORY_STATUS s;
  s.totalPhysical = total;
  // The cap keeps the load from going below 0. With 1000 bytes in total and 255 available, 25500 /
  // 1000 truncates to 25 and the load is 75.
  s.availablePhysical = std::min(available, total);
  s.loadPercent = static_cast<std::uint32_t>(100 - (s.availablePhysical * 100) / total);
  // Committed memory can exceed the limit, and the unsigned difference would then wrap.
  s.availablePageFile = commitLimit > committed ? commitLimit - committed : 0;
  return s;
}

std::optional<MEMORY_STATUS> ReadMemoryStatus() {
  std::string text;
  if (!ReadWholeFile("/proc/meminfo", &text)) return std::nullopt;
  return ParseMemInfo(text);
}

// The normal budget is the available memory times the free percentage: 800000000 bytes at a load
// of 75 give 200000000.
std::uint32_t ComputeMemoryBudget(const MEMORY_STATUS& s, bool large) {
  auto clamp32 = [](std::uint64_t v) { return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, 0xFFFFFFFFu)); };
  if (large) return clamp32(std::max(s.totalPhysical, s.availablePageFile));
  std::uint64_t freePercent = s.loadPercent >= 100 ? 1 : 100 - s.loadPercent;
  // Computed in floating point and truncated, as the budget always was; clamped rather than
  // wrapped on machines with more than 4 GB available.
  double b = static_cast<double>(s.availablePhysical) * static_cast<double>(freePercent) / 100.0;
  // Converting a double beyond the 64-bit range is undefined, hence the cap before the cast.
  std::uint64_t budget = b >= 18446744073709549568.0 ? UINT64_MAX : static_cast<std::uint64_t>(b);
  // A budget under 1 MiB is raised to 1 MiB or to the free commit space, whichever is smaller, but
  // not lowered: 300 KiB with 700 KiB of commit space becomes 700 KiB.
  if (budget < kMiB) {
    if (s.availablePageFile > kMiB) budget = kMiB;
    else if (budget < s.availablePageFile) budget = s.availablePageFile;
  }
  return clamp32(budget);
}

ZKRESULT QueryMemoryBudget(std::uint32_t* budget, std::uint32_t* out2, std::uint32_t* out3, std::uint32_t* out4,
                           std::uint32_t* out5) {
  // Cleared before the checks, so these outs hold 0 even when the call fails.
  for (std::uint32_t* p : {out2, out3, out4, out5})
    if (p) *p = 0;
  if (ZKRESULT r = LibOpenMem()) return r;
  if (!budget) return ERR_BAD_POINTER;
  auto status = ReadMemoryStatus();
  *budget = status ? ComputeMemoryBudget(*status, g_memFlags.load() & kLargeBudget) : static_cast<std::uint32_t>(kMiB);
  return ZK_OK;
}

void* ENGINE_OBJECT::operator new(std::size_t size) noexcept {
  void* p = nullptr;
  zkGetMemory(size, &p);
  return p;
}

void* ENGINE_OBJECT::operator new[](std::size_t size) noexcept { return operator new(size); }

void ENGINE_OBJECT::operator delete(void* p) noexcept {
  // Null is filtered out here because zkFreeMemory would log it as an early call if no block had
  // been asked for yet.
  if (p) zkFreeMemory(p);
}

void ENGINE_OBJECT::operator delete[](void* p) noexcept { operator delete(p); }
