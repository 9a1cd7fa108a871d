#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/fuzz/path_properties.h"

namespace {

// The fuzz target's properties over its seed corpus (and any inputs it found that were kept).
TEST(PathCorpus, EverySeedKeepsThePathProperties) {
  std::filesystem::path corpus = std::filesystem::path(ZK_SOURCE_DIR) / "tests" / "fuzz" / "corpus" / "canonicalize";
  ASSERT_TRUE(std::filesystem::is_directory(corpus)) << corpus;
  zk_fuzz::PathWorld world;
  ASSERT_TRUE(world.Ready());
  int seeds = 0;
  for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::string input((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(zk_fuzz::CheckPath(world, input), "") << entry.path();
    ++seeds;
  }
  EXPECT_GT(seeds, 10);
  zk::SetDriveMap("");
}

}  // namespace
