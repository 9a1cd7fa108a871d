// Boot sectors as the FAT volume reads them: a table of damaged and boundary boot sectors built
// field by field, each giving its geometry or its error, never a crash or a huge FAT.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>

#include "engine/fs/fat/fat_filesystem.h"
#include "foundation/endian.h"

namespace {

using SECTOR = std::array<std::uint8_t, 512>;

// A FAT12/16 boot sector as a formatter writes it.
SECTOR Boot16(std::uint32_t total, std::uint32_t spc, std::uint32_t spf, std::uint32_t rootEntries = 512) {
  // Starts all zero, so a field not written below reads as 0; the damage cases count on that.
  SECTOR s{};
  s[0] = 0xEB;
  s[1] = 0x3C;
  s[2] = 0x90;
  zk::StoreLE16(&s[11], 512);
  s[13] = static_cast<std::uint8_t>(spc);
  zk::StoreLE16(&s[14], 1);
  s[16] = 2;
  // At 32 bytes an entry, 512 entries fill 32 sectors, the 32 that Data16 adds. A caller passing
  // another count can't use Data16.
  zk::StoreLE16(&s[17], static_cast<std::uint16_t>(rootEntries));
  // One total field is filled and the other stays 0: 60,000 goes into the 16-bit field, 2,000,000
  // into the 32-bit one. Good16's 40,000 lies in the 16-bit field, so a case that patches offset
  // 19 alone changes the whole total.
  if (total < 0x10000) zk::StoreLE16(&s[19], static_cast<std::uint16_t>(total));
  else zk::StoreLE32(&s[32], total);
  s[21] = 0xF8;
  zk::StoreLE16(&s[22], static_cast<std::uint16_t>(spf));
  zk::StoreLE32(&s[39], 0x12345678);
  // Little-endian, so 0x55 lands at 510 and 0xAA at 511.
  zk::StoreLE16(&s[510], 0xAA55);
  return s;
}

// Unlike Boot16, leaves the root entry count (17), the 16-bit total (19) and the 16-bit FAT size
// (22) at 0, as FAT32 requires; the total and FAT size go into the 32-bit fields at 32 and 36.
SECTOR Boot32(std::uint32_t total, std::uint32_t spc, std::uint32_t spf) {
  SECTOR s{};
  s[0] = 0xEB;
  s[1] = 0x58;
  s[2] = 0x90;
  zk::StoreLE16(&s[11], 512);
  s[13] = static_cast<std::uint8_t>(spc);
  // The first FAT starts at sector 32, so the cases that put FSInfo at 32 or the backup at 40
  // point outside the reserved area.
  zk::StoreLE16(&s[14], 32);
  s[16] = 2;
  s[21] = 0xF8;
  zk::StoreLE32(&s[32], total);
  zk::StoreLE32(&s[36], spf);
  // The root starts at cluster 2, the lowest valid number. Good32 has 590,668 clusters, so its
  // last is 590,669 and the case naming 600,000 lies beyond it.
  zk::StoreLE32(&s[44], 2);
  // FSInfo in sector 1 and the backup boot sector in 6: both below 32 and different from each
  // other, which the damage cases break one at a time.
  zk::StoreLE16(&s[48], 1);
  zk::StoreLE16(&s[50], 6);
  zk::StoreLE32(&s[67], 0xCAFEF00D);
  // A four-byte signature: 508 and 509 are 0, then 55 AA. Setting either of the first two spoils
  // it while 55 AA still stands.
  zk::StoreLE32(&s[508], 0xAA550000);
  return s;
}

// A row that expects an error gives just the first three fields, since the test stops after
// comparing the code.
struct BOOT_CASE {
  const char* what;
  // Called when the test runs, so each case gets a freshly built sector.
  std::function<SECTOR()> make;
  ZKRESULT code;
  // In the table 1 is FAT12, 2 is FAT16 and 3 is FAT32.
  std::uint8_t type = 0;           // expected FAT type on success
  std::uint32_t clusters = 0;      // expected cluster count on success (0: not checked)
  std::uint32_t totalSectors = 0;  // expected total on success (0: not checked)
};

// Found by GoogleTest through argument-dependent lookup, so it must stay in the namespace of
// BOOT_CASE; without it a failure would show the struct as raw bytes.
void PrintTo(const BOOT_CASE& c, std::ostream* os) { *os << c.what; }

class FatBootSector : public ::testing::TestWithParam<BOOT_CASE> {};

TEST_P(FatBootSector, GivesGeometryOrError) {
  const BOOT_CASE& c = GetParam();
  const SECTOR s = c.make();
  FAT_INFO info;
  EXPECT_EQ(c.code, FatInfoFromBootSector(s.data(), &info));
  // The geometry is compared only in rows that expect success.
  if (c.code != ZK_OK) return;
  EXPECT_EQ(c.type, info.fatType);
  if (c.clusters) EXPECT_EQ(c.clusters, info.clusterCount);
  if (c.totalSectors) EXPECT_EQ(c.totalSectors, info.totalSectors);
  // Whatever was read, the data clusters fit in the FAT and in the volume.
  EXPECT_LE(std::uint64_t{FatInfoFirstDataSector(&info)} + std::uint64_t{info.clusterCount} * info.sectorsPerCluster,
            info.totalSectors);
}

// FAT16 of 40,000 sectors, 4 sectors per cluster: 1 + 2 x 40 + 32 = 113 system sectors.
SECTOR Good16() { return Boot16(40000, 4, 40); }
// FAT32 of 600,000 sectors at 1 sector per cluster: 32 + 2 x 4,650.
SECTOR Good32() { return Boot32(600000, 1, 4650); }

// Turns a good sector and one edit into a maker for the table. F is a template parameter because
// each lambda has its own type.
template <class F>
std::function<SECTOR()> Change(SECTOR (*base)(), F f) {
  // Captures by value, because the maker outlives this call. The edit is called as const, so a
  // mutable lambda would not compile.
  return [base, f] {
    SECTOR s = base();
    f(s);
    return s;
  };
}

// The first data sector of a FAT16 volume made by Boot16 with this FAT size: 1 + 2 x spf + 32.
std::uint32_t Data16(std::uint32_t spf) { return 1 + 2 * spf + 32; }

// In the type boundary rows Data16(16) is 65, so a total of 4,150 leaves 4,085 clusters; a
// 16-sector FAT has 4,096 16-bit entries, enough for those plus the two reserved ones. A 12-sector
// FAT has 3,072, too few for 4,000 clusters, but 4,096 entries of 12 bits. The first row rounds
// down: 39,887 / 4 gives 9,971 clusters, and the total stays 40,000 with three sectors left over.
INSTANTIATE_TEST_SUITE_P(
    Cases, FatBootSector,
    ::testing::Values(
        BOOT_CASE{"FAT16 as formatted", Good16, ZK_OK, 2, (40000 - 113) / 4, 40000},
        BOOT_CASE{"FAT32 as formatted", Good32, ZK_OK, 3, 600000 - 32 - 2 * 4650, 600000},
        BOOT_CASE{"1024-byte sectors", Change(Good16, [](SECTOR& s) { zk::StoreLE16(&s[11], 1024); }), 102},
        BOOT_CASE{"zero bytes per sector", Change(Good16, [](SECTOR& s) { zk::StoreLE16(&s[11], 0); }), 102},
        BOOT_CASE{"zero sectors per cluster", Change(Good16, [](SECTOR& s) { s[13] = 0; }), 102},
        BOOT_CASE{"three sectors per cluster", Change(Good16, [](SECTOR& s) { s[13] = 3; }), 102},
        BOOT_CASE{"no FAT", Change(Good16, [](SECTOR& s) { s[16] = 0; }), 102},
        BOOT_CASE{"no reserved sector", Change(Good16, [](SECTOR& s) { zk::StoreLE16(&s[14], 0); }), 102},
        BOOT_CASE{"FAT16 without 55 AA", Change(Good16, [](SECTOR& s) { s[510] = 0; }), 102},
        BOOT_CASE{"FAT16 without root entries", Change(Good16, [](SECTOR& s) { zk::StoreLE16(&s[17], 0); }), 102},
        BOOT_CASE{"total below the first data sector",
                  Change(Good16, [](SECTOR& s) { zk::StoreLE16(&s[19], 100); }), 102},
        BOOT_CASE{"total equal to the first data sector",
                  Change(Good16, [](SECTOR& s) { zk::StoreLE16(&s[19], 113); }), 102},
        BOOT_CASE{"both total fields zero", Change(Good16, [](SECTOR& s) { zk::StoreLE16(&s[19], 0); }), 102},
        BOOT_CASE{"FAT32 with 55 AA but byte 508 set", Change(Good32, [](SECTOR& s) { s[508] = 1; }), 102},
        BOOT_CASE{"FAT32 with 55 AA but byte 509 set", Change(Good32, [](SECTOR& s) { s[509] = 0x80; }), 102},
        BOOT_CASE{"FAT32 version 1", Change(Good32, [](SECTOR& s) { zk::StoreLE16(&s[42], 1); }), 510},
        BOOT_CASE{"FAT32 without FAT size", Change(Good32, [](SECTOR& s) { zk::StoreLE32(&s[36], 0); }), 102},
        BOOT_CASE{"FAT32 root cluster 0", Change(Good32, [](SECTOR& s) { zk::StoreLE32(&s[44], 0); }), 102},
        BOOT_CASE{"FAT32 root cluster 1", Change(Good32, [](SECTOR& s) { zk::StoreLE32(&s[44], 1); }), 102},
        BOOT_CASE{"FAT32 root cluster beyond the last",
                  Change(Good32, [](SECTOR& s) { zk::StoreLE32(&s[44], 600000); }), 102},
        BOOT_CASE{"FSInfo at the FAT", Change(Good32, [](SECTOR& s) { zk::StoreLE16(&s[48], 32); }), 102},
        BOOT_CASE{"backup boot sector at the FAT", Change(Good32, [](SECTOR& s) { zk::StoreLE16(&s[50], 40); }), 102},
        BOOT_CASE{"backup boot sector on the FSInfo sector",
                  Change(Good32, [](SECTOR& s) { zk::StoreLE16(&s[50], 1); }), 102},
        BOOT_CASE{"FSInfo and backup absent (0xFFFF)",
                  Change(Good32,
                         [](SECTOR& s) {
                           // 0xFFFF means absent, so neither the limit of 32 nor the rule that the
                           // two sectors differ may reject this pair.
                           zk::StoreLE16(&s[48], 0xFFFF);
                           zk::StoreLE16(&s[50], 0xFFFF);
                         }),
                  ZK_OK, 3},
        BOOT_CASE{"active FAT copy beyond the FAT count",
                  Change(Good32, [](SECTOR& s) { zk::StoreLE16(&s[40], 0x80 | 5); }), 102},
        // Boundaries of the FAT type. 4,085 clusters: FAT16 when its FAT has room for 16-bit entries.
        BOOT_CASE{"4,085 clusters with a FAT16-sized FAT",
                  [] { return Boot16(Data16(16) + 4085, 1, 16); }, ZK_OK, 2, 4085},
        BOOT_CASE{"4,084 clusters", [] { return Boot16(Data16(16) + 4084, 1, 16); }, ZK_OK, 1, 4084},
        BOOT_CASE{"4,086 clusters", [] { return Boot16(Data16(16) + 4086, 1, 16); }, ZK_OK, 2, 4086},
        BOOT_CASE{"12-sector FAT is FAT12 whatever the count",
                  [] { return Boot16(Data16(12) + 4000, 1, 12); }, ZK_OK, 1, 4000},
        // A total beyond what the FAT addresses is lowered: 20 FAT16 sectors hold 5,120 - 2 clusters.
        BOOT_CASE{"total beyond the FAT", [] { return Boot16(60000, 1, 20); }, ZK_OK, 2, 5118, Data16(20) + 5118},
        BOOT_CASE{"FAT16 total beyond 16-bit cluster numbers",
                  [] { return Boot16(2000000, 1, 300); }, ZK_OK, 2, 65524, Data16(300) + 65524}));

TEST(FatBootSectorNull, IsInvalidArgument) {
  FAT_INFO info;
  EXPECT_EQ(ERR_INVALID_PARAMETER, FatInfoFromBootSector(nullptr, &info));
}

TEST(FatGeometry, ConversionsAndRounding) {
  const SECTOR s = Good16();
  FAT_INFO info;
  // Asserted, since everything below reads the geometry this call fills in.
  ASSERT_EQ(ZK_OK, FatInfoFromBootSector(s.data(), &info));
  EXPECT_EQ(113u, FatInfoFirstDataSector(&info));
  EXPECT_EQ(81u, FirstRootSect(&info));
  // Numbering starts at 2, so cluster 2 is the first data sector; cluster 0 stands for the root
  // directory at 1 + 2 x 40 = 81.
  EXPECT_EQ(113u, FatInfoClusterToSector(&info, 2));
  EXPECT_EQ(81u, FatInfoClusterToSector(&info, 0));
  // Sector 112 is the last of the root directory and belongs to no cluster, hence 0. Cluster 3
  // covers 117 to 120, so 120 checks its upper edge: (120 - 113) / 4 + 2 = 3.
  EXPECT_EQ(0u, FatInfoSectorToCluster(&info, 112));
  EXPECT_EQ(3u, FatInfoSectorToCluster(&info, 120));
  std::uint32_t tallies[8] = {};
  AddClusterSizeTallies(5, tallies);
  // Entry i is 5 rounded up to a multiple of 2^i: 6 for 2, 8 for both 4 and 8, 16 for 16, up to
  // 128.
  const std::uint32_t expected[8] = {5, 6, 8, 8, 16, 32, 64, 128};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(expected[i], tallies[i]) << i;
}

}  // namespace
