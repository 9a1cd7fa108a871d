#include "platform/disk/geometry.h"

#include <gtest/gtest.h>

#include <cstring>

#include "tests/support/image_file.h"

namespace {

struct Table {
  std::uint8_t s[512] = {};
};

TEST(Geometry, MapThenTableThenDefault) {
  // A table written for 16 heads and 32 sectors per track.
  Table t16;
  zktest::PutTableEntry(t16.s, 0, 0x06, 32, 16 * 32 * 9 - 32, 15, 32, 8);
  zktest::PutTableEntry(t16.s, 1, 0x83, 16 * 32 * 9, 16 * 32 * 10, 15, 32, 18);
  // Ends that fit 16 x 32, a begin address that does not: the guess does not stand.
  Table badBegin = t16;
  badBegin.s[446 + 16 + 1] = 3;  // second entry's begin head (4608 is head 0 of cylinder 9)
  // Entries that disagree.
  Table mixed;
  zktest::PutTableEntry(mixed.s, 0, 0x06, 63, 1000, 254, 63);
  zktest::PutTableEntry(mixed.s, 1, 0x83, 2048, 1000, 15, 32);
  // A signature without used entries, and entries without a signature.
  Table empty;
  empty.s[510] = 0x55;
  empty.s[511] = 0xAA;
  Table unsigned16 = t16;
  unsigned16.s[510] = 0;
  // A 1 MiB-aligned entry written for 255 x 63 ends at 4/52/48: heads 53 and 48 sectors would
  // not give its end from its LBA fields, so that guess is not taken.
  Table aligned;
  zktest::PutTableEntry(aligned.s, 0, 0x83, 2048, 65536, 52, 48, 4, 255, 63);
  // A protective entry tells nothing.
  Table protective;
  zktest::PutTableEntry(protective.s, 0, 0xEE, 1, 0xFFFFFFFF, 254, 63);

  DISK_MAP_ENTRY plain;
  DISK_MAP_ENTRY mapped;
  mapped.heads = 64;
  mapped.sectorsPerTrack = 32;
  DISK_MAP_ENTRY mappedC = mapped;
  mappedC.cylinders = 10;

  struct Case {
    const char* what;
    const DISK_MAP_ENTRY& entry;
    std::uint64_t size;
    const std::uint8_t* sector0;
    std::uint32_t heads, spt, cylinders, biosCylinders;
    std::uint64_t total;
  };
  const std::uint64_t big = 255ULL * 63 * 2000 + 17;  // 2000 cylinders and a few sectors
  const Case cases[] = {
      {"default", plain, big, nullptr, 255, 63, 2000, 1024, big},
      {"table", plain, 16 * 32 * 20, t16.s, 16, 32, 20, 20, 16 * 32 * 20},
      {"disagreeing table", plain, big, mixed.s, 255, 63, 2000, 1024, big},
      {"begin contradicts", plain, big, badBegin.s, 255, 63, 2000, 1024, big},
      {"no entries", plain, big, empty.s, 255, 63, 2000, 1024, big},
      {"no signature", plain, big, unsigned16.s, 255, 63, 2000, 1024, big},
      {"protective", plain, big, protective.s, 255, 63, 2000, 1024, big},
      {"1 MiB-aligned table", plain, 131072, aligned.s, 255, 63, 8, 8, 131072},
      {"map over table", mapped, 64 * 32 * 50, t16.s, 64, 32, 50, 50, 64 * 32 * 50},
      {"map cylinders shrink", mappedC, 64 * 32 * 50, nullptr, 64, 32, 10, 10, 64 * 32 * 10},
      {"map cylinders never grow", mappedC, 64 * 32 * 5 + 3, nullptr, 64, 32, 5, 5, 64 * 32 * 5 + 3},
      {"smaller than a cylinder", plain, 100, nullptr, 255, 63, 0, 0, 100},
  };
  for (const auto& c : cases) {
    DISK_GEOMETRY g = ChooseGeometry(c.entry, c.size, c.sector0);
    EXPECT_EQ(c.heads, g.heads) << c.what;
    EXPECT_EQ(c.spt, g.sectorsPerTrack) << c.what;
    EXPECT_EQ(c.cylinders, g.cylinders) << c.what;
    EXPECT_EQ(c.biosCylinders, g.biosCylinders) << c.what;
    EXPECT_EQ(c.total, g.totalSectors) << c.what;
  }
}

// The guess agrees with what the host's partitioning tool wrote for a given geometry.
TEST(Geometry, GuessMatchesTableWrittenByFdisk) {
  if (system("command -v fdisk >/dev/null 2>&1") != 0) GTEST_SKIP() << "fdisk not installed";
  zktest::TempDir dir;
  const std::string img = dir / "t.img";
  zktest::MakeImage(img, 64 * 32 * 40, false);
  // fdisk writes CHS addresses from the geometry it is told; both partitions end on a cylinder.
  const std::string cmd = "printf 'o\\nn\\np\\n1\\n32\\n8191\\nt\\n6\\nn\\np\\n2\\n8192\\n\\nw\\n' | "
                          "fdisk -c=dos -H 64 -S 32 " + img + " >/dev/null 2>&1";
  ASSERT_EQ(0, system(cmd.c_str()));
  auto s0 = zktest::ReadFileRange(img, 0, 512);
  ASSERT_EQ(512u, s0.size());
  std::uint32_t h = 0, s = 0;
  ASSERT_TRUE(GuessGeometryFromTable(std::span<const std::uint8_t, 512>(s0.data(), 512), &h, &s));
  EXPECT_EQ(64u, h);
  EXPECT_EQ(32u, s);
}

}  // namespace
