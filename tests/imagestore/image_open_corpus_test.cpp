// The open path's fuzz harness over a small generated corpus: hostile header, directory-header
// and directory values never crash or read out of bounds (the sanitizer build judges that).
#include <gtest/gtest.h>

#include <random>

#include "foundation/endian.h"
#include "tests/fuzz/image_open_harness.h"

namespace zk::imagestore {
namespace {

std::vector<std::uint8_t> Patch(std::uint8_t mode, std::initializer_list<std::pair<std::uint32_t, std::uint32_t>> at,
                                std::uint8_t frame = 0) {
  std::vector<std::uint8_t> in{mode};
  for (const auto& [offset, value] : at) {
    std::uint8_t rec[7] = {frame};
    StoreLE16(rec + 1, static_cast<std::uint16_t>(offset));
    StoreLE32(rec + 3, value);
    in.insert(in.end(), rec, rec + 7);
  }
  return in;
}

TEST(ImageOpenCorpus, HostileValuesAreRefusedSafely) {
  // Frame 0: header fields, then the directory header copy at 2048 and the directory at 14332.
  std::vector<std::vector<std::uint8_t>> corpus = {
      Patch(0, {}),
      Patch(0, {{28, 0xFFFFFFF0}}),            // frame size
      Patch(0, {{32, 97}}),                    // data end
      Patch(0, {{4, 0xFFFFFFFC}}),             // data offset
      Patch(0, {{64, 0xFFFFFFFF}}),            // logical length of a stored frame
      Patch(0, {{68, 0x7FFFFFFF}}),            // reserved area offset
      Patch(0, {{2048 + 12, 0xFFFFFFFF}}),     // directory length
      Patch(0, {{2048 + 4, 0x7FFFFFF0}}),      // directory offset
      Patch(0, {{2048 + 24, 0xFFFFFFFF}}),     // frame count
      Patch(0, {{2048 + 28, 100000}}),         // span count
      Patch(0, {{2048 + 36, 0x80000000}}),     // group size
      Patch(0, {{2048 + 40, 5000}}),           // index entries
      Patch(0, {{2048 + 16, 0}, {2048 + 20, 0x80000000}}),  // logical bytes
      Patch(0, {{14332 + 4, 29999}}),          // root entry size
      Patch(0, {{14332 + 44, 0x40000000}}),    // root name length
      Patch(0, {{14332 + 52, 0x10000000}}),    // root child count
      Patch(0, {{14332 + 48, 0xFFFFFFF0}}),    // root data length
      Patch(1, {{2048 + 12, 29990}}),
      Patch(1, {{4, 0xFFFFFFFC}}, 1),
      Patch(1, {{72, 0x7FFFFFFF}}, 1),         // stored-length value of a compressed frame
      Patch(1, {{64, 0x00100000}}, 1),
      Patch(2, {{96, 1}}),                     // not re-sealed: the checks refuse it
  };
  std::mt19937 rng(2024);
  for (int i = 0; i < 200; ++i) {
    std::vector<std::uint8_t> in{static_cast<std::uint8_t>(rng() & 1)};
    const int records = 1 + static_cast<int>(rng() % 4);
    for (int r = 0; r < records; ++r) {
      std::uint8_t rec[7] = {static_cast<std::uint8_t>(rng() % 3)};
      // Mostly header and directory-copy offsets, sometimes anywhere in the first 64 KiB.
      const std::uint32_t offset = rng() % 2 ? rng() % 96 : (rng() % 2 ? 2048 + rng() % 200 : 14332 + rng() % 1200);
      StoreLE16(rec + 1, static_cast<std::uint16_t>(offset));
      const std::uint32_t kinds[] = {0, 1, 0xFFFFFFFF, 0x7FFFFFFF, 0x80000000, static_cast<std::uint32_t>(rng())};
      StoreLE32(rec + 3, kinds[rng() % 6]);
      in.insert(in.end(), rec, rec + 7);
    }
    corpus.push_back(std::move(in));
  }
  for (const auto& input : corpus) fuzz::RunImageOpen(input.data(), input.size());
  SUCCEED();
}

}  // namespace
}  // namespace zk::imagestore
