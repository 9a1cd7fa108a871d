// The older-image fuzz body over a small generated corpus: the writer's seeds read whole, and
// truncated and bit-flipped copies of them are refused or read without harm (the sanitizer build
// turns any bad access into a failure).
#include <gtest/gtest.h>

#include "tests/fuzz/older_image_seeds.h"
#include "tests/imagestore/temp_folder.h"

namespace zk::imagestore::test {
namespace {

TEST(OlderImageCorpus, SeedsReadWholeAndDamagedCopiesDoNoHarm) {
  TempFolder folder;
  const auto seeds = fuzz::OlderSeedInputs(folder.Path());
  ASSERT_EQ(seeds.size(), 5u);
  for (std::size_t s = 0; s < seeds.size(); ++s) {
    SCOPED_TRACE("seed " + std::to_string(s));
    const auto& seed = seeds[s];
    EXPECT_EQ(fuzz::RunOlderInput(seed.data(), seed.size(), folder.Path()), 3u);
    std::uint32_t x = static_cast<std::uint32_t>(s) * 2654435761u + 1;
    for (int m = 0; m < 48; ++m) {
      x = x * 1103515245 + 12345;
      std::vector<std::uint8_t> copy = seed;
      const std::size_t at = (x >> 8) % copy.size();
      switch (m % 3) {
        case 0: copy.resize(at); break;               // cut short
        case 1: copy[at] ^= 1u << (x % 8); break;     // one bit
        default:                                      // a field of four bytes at its widest
          for (std::size_t k = at; k < at + 4 && k < copy.size(); ++k) copy[k] = 0xFF;
      }
      fuzz::RunOlderInput(copy.data(), copy.size(), folder.Path());
    }
  }
}

}  // namespace
}  // namespace zk::imagestore::test
