#include "foundation/memory.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

constexpr std::uint64_t kMiB = 0x100000;

TEST(Memory, BudgetFollowsLoadAvailableAndPageFile) {
  struct Case {
    MEMORY_STATUS status;
    bool large;
    std::uint32_t expected;
  };
  const Case cases[] = {
      // 4 MB available at 75 % load: 4 MB x 25 / 100 = 1 MB.
      {{75, 64 * kMiB, 4 * kMiB, 0}, false, 1 * kMiB},
      // 0.5 MB available, full load, 0.2 MB of page file: the page file's 0.2 MB.
      {{100, 64 * kMiB, kMiB / 2, kMiB / 5}, false, kMiB / 5},
      // Below 1 MB with more than 1 MB of page file: 1 MB.
      {{99, 64 * kMiB, kMiB, 8 * kMiB}, false, kMiB},
      // Far more than 4 GB available: clamped, not wrapped.
      {{10, 64ULL << 30, 60ULL << 30, 0}, false, 0xFFFFFFFFu},
      // The larger budget is the larger of all physical memory and the page file.
      {{50, 2ULL << 30, 1ULL << 30, 3ULL << 30}, true, 3u << 30},
      {{50, 8ULL << 30, 1ULL << 30, 3ULL << 30}, true, 0xFFFFFFFFu},
  };
  for (const auto& c : cases) EXPECT_EQ(c.expected, ComputeMemoryBudget(c.status, c.large));
}

TEST(Memory, MemInfoGivesLoadAndPageFile) {
  auto s = ParseMemInfo(
      "MemTotal:       1000000 kB\nMemFree:  1 kB\nMemAvailable:    250000 kB\n"
      "CommitLimit:     600000 kB\nCommitted_AS:    700000 kB\n");
  ASSERT_TRUE(s);
  EXPECT_EQ(1000000ULL * 1024, s->totalPhysical);
  EXPECT_EQ(250000ULL * 1024, s->availablePhysical);
  EXPECT_EQ(75u, s->loadPercent);
  EXPECT_EQ(0u, s->availablePageFile) << "over-committed: no page file left, never a wrapped value";
  EXPECT_FALSE(ParseMemInfo("garbage\n"));
  EXPECT_TRUE(ReadMemoryStatus()) << "this machine's /proc/meminfo";
}

TEST(Memory, GetAndFreeFollowTheAllocatorRules) {
  void* p = reinterpret_cast<void*>(1);
  EXPECT_EQ(ERR_OUT_OF_MEMORY, zkGetMemory(0, &p));
  EXPECT_EQ(nullptr, p);
  EXPECT_EQ(ERR_OUT_OF_MEMORY, zkGetMemory(SIZE_MAX, &p));
  EXPECT_EQ(nullptr, p);

  // Small blocks come from the heap, blocks of 2 MiB and more from the kernel: the rules are the same.
  for (const std::size_t size : {std::size_t{100}, std::size_t{3 * kMiB + 7}}) {
    SCOPED_TRACE(size);
    ASSERT_EQ(ZK_OK, zkGetMemory(size, &p));
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(0u, reinterpret_cast<std::uintptr_t>(p) % (size >= 2 * kMiB ? 2 * kMiB : 16));
    std::memset(p, 0xEE, size);

    void* inside = static_cast<char*>(p) + 32;
    EXPECT_EQ(ZK_OK, zkFreeMemory(inside)) << "a bad pointer is logged, not freed";
    EXPECT_NE(nullptr, inside);
    EXPECT_EQ(0xEE, static_cast<unsigned char*>(p)[size - 1]);

    EXPECT_EQ(ZK_OK, zkFreeMemory(p));
    EXPECT_EQ(nullptr, p);
  }
  void* null = nullptr;
  EXPECT_EQ(ZK_OK, zkFreeMemory(null));
}

struct Engined : ENGINE_OBJECT {
  int values[4] = {1, 2, 3, 4};
};

TEST(Memory, EngineObjectsComeFromTheEngineAllocator) {
  auto* e = new Engined;
  ASSERT_NE(nullptr, e);
  EXPECT_EQ(4, e->values[3]);
  delete e;
  auto* many = new (std::nothrow) Engined[3];
  ASSERT_NE(nullptr, many);
  delete[] many;
  std::uint32_t budget = 0, a = 9, b = 9, c = 9, d = 9;
  EXPECT_EQ(ZK_OK, QueryMemoryBudget(&budget, &a, &b, &c, &d));
  EXPECT_GT(budget, 0u);
  EXPECT_EQ(0u, a + b + c + d);
}

}  // namespace
