#include "platform/pages/large_pages.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace {

using zk::pages::kLargePageBytes;

TEST(LargePages, BlocksStartOnTheBoundaryWithTheirLeadMappedBefore) {
  struct Case {
    std::size_t bytes, lead;
  } cases[] = {{1, 0}, {kLargePageBytes, 0}, {3 * kLargePageBytes + 5, 16}, {100, 4096}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bytes << " bytes, lead " << c.lead);
    auto* block = static_cast<std::uint8_t*>(zk::pages::MapLargeBlock(c.bytes, c.lead));
    ASSERT_NE(nullptr, block);
    EXPECT_EQ(0u, reinterpret_cast<std::uintptr_t>(block) % kLargePageBytes);
    // Every byte of the block and of its lead can be written and read back.
    std::memset(block - c.lead, 0xA5, c.lead + c.bytes);
    EXPECT_EQ(0xA5, block[c.bytes - 1]);
    if (c.lead) {
      EXPECT_EQ(0xA5, block[-static_cast<std::ptrdiff_t>(c.lead)]);
    }
    zk::pages::UnmapLargeBlock(block, c.bytes, c.lead);
  }
}

TEST(LargePages, NothingIsMappedForNoBytesOrALeadPastOnePage) {
  EXPECT_EQ(nullptr, zk::pages::MapLargeBlock(0));
  EXPECT_EQ(nullptr, zk::pages::MapLargeBlock(4096, 4097));
  EXPECT_EQ(nullptr, zk::pages::MapLargeBlock(SIZE_MAX));
}

}  // namespace
