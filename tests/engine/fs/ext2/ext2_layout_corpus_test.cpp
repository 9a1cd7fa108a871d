// The ext2 layout fuzz body over a generated corpus: the start of volumes made by mke2fs, with
// superblock and descriptor fields set to hostile values one at a time and random words written
// over them. Whatever the checks accept, the library opens and reads without fault (the sanitizer
// build judges that); the volumes as made are accepted.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "tests/engine/fs/ext2/ext2_fixture.h"
#include "tests/fuzz/ext2_layout_harness.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

void Put(Bytes& b, std::size_t at, std::uint32_t value, int width) {
  for (int i = 0; i < width && at + i < b.size(); ++i) b[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint32_t Get(const Bytes& b, std::size_t at, int width) {
  std::uint32_t v = 0;
  for (int i = 0; i < width; ++i) v |= std::uint32_t{b[at + i]} << (8 * i);
  return v;
}

class Ext2LayoutCorpus : public Ext2DiskFixture {};

TEST_F(Ext2LayoutCorpus, HostileFieldsNeverReachTheLibraryUnsafely) {
  using SB = ext2_super_block;
  using GD = ext2_group_desc;
  const struct {
    std::size_t offset;
    int width;
  } superFields[] = {
      {offsetof(SB, s_inodes_count), 4},      {offsetof(SB, s_blocks_count), 4},
      {offsetof(SB, s_r_blocks_count), 4},    {offsetof(SB, s_free_blocks_count), 4},
      {offsetof(SB, s_free_inodes_count), 4}, {offsetof(SB, s_first_data_block), 4},
      {offsetof(SB, s_log_block_size), 4},    {offsetof(SB, s_log_cluster_size), 4},
      {offsetof(SB, s_blocks_per_group), 4},  {offsetof(SB, s_clusters_per_group), 4},
      {offsetof(SB, s_inodes_per_group), 4},  {offsetof(SB, s_rev_level), 4},
      {offsetof(SB, s_first_ino), 4},         {offsetof(SB, s_inode_size), 2},
      {offsetof(SB, s_feature_compat), 4},    {offsetof(SB, s_feature_incompat), 4},
      {offsetof(SB, s_feature_ro_compat), 4}, {offsetof(SB, s_reserved_gdt_blocks), 2},
  };
  const struct {
    std::size_t offset;
    int width;
  } descriptorFields[] = {
      {offsetof(GD, bg_block_bitmap), 4},       {offsetof(GD, bg_inode_bitmap), 4},
      {offsetof(GD, bg_inode_table), 4},        {offsetof(GD, bg_free_blocks_count), 2},
      {offsetof(GD, bg_free_inodes_count), 2},  {offsetof(GD, bg_used_dirs_count), 2},
  };
  std::mt19937 rng(81);
  int cases = 0, accepted = 0;
  for (std::uint32_t block : {1024u, 2048u, 4096u}) {
    SCOPED_TRACE(block);
    const std::string volume = dir_ / "volume.img";
    ext2test::Shell("rm -f " + ext2test::Quote(volume) + " && truncate -s 8M " + ext2test::Quote(volume));
    ext2test::Shell("mke2fs -q -F -t ext2 " + ext2test::kFixtureFeatures + " -b " + std::to_string(block) + " " +
                    ext2test::Quote(volume) + " 2>&1");
    std::ifstream in(volume, std::ios::binary);
    Bytes seed(ext2fuzz::kMaxInput);
    in.read(reinterpret_cast<char*>(seed.data()), static_cast<std::streamsize>(seed.size()));
    ASSERT_TRUE(ext2fuzz::RunExt2Layout(seed.data(), seed.size()));
    const std::size_t table = block == 1024 ? 2048 : block;
    auto run = [&](const Bytes& b) {
      ++cases;
      if (ext2fuzz::RunExt2Layout(b.data(), b.size())) ++accepted;
    };
    for (const auto& f : superFields) {
      const std::uint32_t was = Get(seed, 1024 + f.offset, f.width);
      for (std::uint32_t v : {0u, 1u, 7u, 127u, was - 1, was + 1, was * 2, was / 2, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
        Bytes b = seed;
        Put(b, 1024 + f.offset, v, f.width);
        run(b);
      }
    }
    for (std::uint32_t group = 0; group < 2; ++group)
      for (const auto& f : descriptorFields) {
        const std::size_t at = table + group * sizeof(GD) + f.offset;
        const std::uint32_t was = Get(seed, at, f.width);
        for (std::uint32_t v : {0u, 1u, 2u, was - 1, was + 1, was + 8192, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
          Bytes b = seed;
          Put(b, at, v, f.width);
          run(b);
        }
      }
    // Random words over the superblock and the table, one to four at a time.
    for (int i = 0; i < 300; ++i) {
      Bytes b = seed;
      for (int k = 1 + static_cast<int>(rng() % 4); k > 0; --k) {
        const std::size_t at = rng() % 2 ? 1024 + rng() % 1020 : table + rng() % 252;
        Put(b, at, rng() % 3 ? rng() : rng() % 64, rng() % 2 ? 4 : 2);
      }
      run(b);
    }
  }
  std::remove(ext2fuzz::VolumePath().c_str());
  // Some hostile layouts still fit together; most do not.
  EXPECT_GT(cases, accepted);
  EXPECT_GT(accepted, 0);
}

}  // namespace
