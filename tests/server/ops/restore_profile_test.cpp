// The restore profile's bytes, checked against words laid out by hand: word n at byte 4n,
// least significant byte first.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

#include "server/ops/restore_profile.h"

namespace {

std::vector<std::uint8_t> Expected(const std::set<std::uint32_t>& selected, std::uint32_t custom,
                                   std::uint32_t options) {
  std::vector<std::uint8_t> bytes(412, 0);
  auto word = [&](std::size_t n, std::uint32_t v) {
    bytes[4 * n] = static_cast<std::uint8_t>(v);
    bytes[4 * n + 1] = static_cast<std::uint8_t>(v >> 8);
    bytes[4 * n + 2] = static_cast<std::uint8_t>(v >> 16);
    bytes[4 * n + 3] = static_cast<std::uint8_t>(v >> 24);
  };
  for (auto n : selected) word(n, 1);
  word(100, custom);
  word(101, options);
  word(102, 8710);
  return bytes;
}

}  // namespace

TEST(RestoreProfile, BytesMatchTheWordTable) {
  struct Case {
    std::uint32_t first, last;
    std::set<std::uint32_t> selected;  // the partitions the selection answers yes for
    bool custom;
    std::uint32_t options;
    std::set<std::uint32_t> expectedWords;  // the partition words that hold 1
  } cases[] = {
      {1, 3, {1, 3}, false, 0x2, {1, 3}},
      {1, 1, {1}, true, 0x12345678, {1}},
      {1, 50, {2, 49, 50}, false, 0x2206 | 0x4000, {2, 49, 50}},
      {1, 4, {}, true, 0, {}},
      // Answers for numbers outside the image's range are never asked for.
      {1, 2, {2, 7}, false, 0x100, {2}},
      // Numbers without a word of their own (0 and above 99) are left out; word 0 stays 0.
      {0, 120, {0, 1, 99, 100, 120}, false, 0, {1, 99}},
  };
  for (const auto& c : cases) {
    const RESTORE_PROFILE profile =
        MakeRestoreProfile(c.first, c.last, [&](std::uint32_t n) { return c.selected.count(n) != 0; }, c.custom,
                           c.options);
    std::vector<std::uint8_t> bytes(sizeof(profile));
    std::memcpy(bytes.data(), &profile, sizeof(profile));
    EXPECT_EQ(bytes, Expected(c.expectedWords, c.custom ? 1 : 0, c.options)) << "partitions " << c.first << "-" << c.last;
  }
}
