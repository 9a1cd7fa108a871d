// The NetWare partition records and the rules over sectors already read: copy election, the
// merge of the volume definition table copies, the default hot-fix area size, table geometry and
// placement, and the NSS expansion record.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/fs/netware/nw_structures.h"

namespace {

std::vector<std::uint8_t> Header(const char* text, std::uint16_t count) {
  std::vector<std::uint8_t> s(kNwSectorSize, 0);
  std::memcpy(s.data(), text, 8);
  zk::StoreLE16(s.data() + 14, count);
  return s;
}

TEST(NetWareStructures, HeaderElection) {
  struct Case {
    const char* texts[4];
    std::uint16_t counts[4];
    int expected;
  } cases[] = {
      {{"HOTFIX00", "HOTFIX00", "HOTFIX00", "HOTFIX00"}, {5, 7, 7, 6}, 1},  // equal counts: the earlier
      {{"HOTFIX00", "HOTFIX00", "HOTFIX00", "HOTFIX00"}, {0, 0, 0, 0}, -1},  // count 0 is never taken
      {{"HOTFIX0X", "HOTFIX00", "HOTFIX00", "HOTFIX00"}, {9, 3, 4, 2}, 2},   // one copy damaged
      {{"HOTFIX0X", "xOTFIX00", "HOTFIX00", "MIRROR00"}, {9, 9, 1, 9}, 2},   // three damaged
      {{"HOTFIX00", "HOTFIX00", "HOTFIX00", "HOTFIX00"}, {1, 1, 1, 65535}, 3},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> copies[4];
    const std::uint8_t* pointers[4];
    for (int i = 0; i < 4; ++i) {
      copies[i] = Header(c.texts[i], c.counts[i]);
      pointers[i] = copies[i].data();
    }
    EXPECT_EQ(c.expected, nwElectHeader(pointers, kNwHotfixText)) << c.counts[0] << c.texts[0];
  }
}

TEST(NetWareStructures, DefinitionSectorMarker) {
  std::uint8_t s[kNwSectorSize] = {};
  std::memcpy(s + 1, "Nw_PaRtItIoN", 12);
  EXPECT_TRUE(nwIsDefSector(s));
  s[13] = 'x';  // the marker must end with a zero byte
  EXPECT_FALSE(nwIsDefSector(s));
}

// Copies of the table: the first valid one whole, later ones entry by entry where their stamp is
// larger; a count above eight in a later copy reaches no further than the sector's eight entries.
TEST(NetWareStructures, VdtMerge) {
  auto table = [](std::uint32_t count, const char* header) {
    std::vector<std::uint8_t> t(kNwSectorSize, 0);
    std::memcpy(t.data(), kNwVdtText, 16);
    zk::StoreLE32(t.data() + 16, count);
    std::memcpy(t.data() + 20, header, 12);
    for (std::uint32_t i = 0; i < 8; ++i) {
      std::uint8_t* e = t.data() + 32 + 60 * i;
      e[0] = 3;
      std::memcpy(e + 1, "VOL", 3);
      zk::StoreLE32(e + 16, 4);
      zk::StoreLE32(e + 28, 1000 + i);
    }
    return t;
  };
  std::vector<std::uint8_t> damaged(kNwSectorSize, 0xAB);
  std::vector<std::uint8_t> second = table(2, "second-hdr..");
  std::vector<std::uint8_t> third = table(200, "third-header");
  zk::StoreLE32(third.data() + 32 + 60 + 16, 9);   // entry 1: larger stamp
  zk::StoreLE32(third.data() + 32 + 60 + 28, 640);
  zk::StoreLE32(third.data() + 32 + 7 * 60 + 16, 5);  // entry 7 named only by the oversized count
  zk::StoreLE32(third.data() + 32 + 7 * 60 + 28, 77);
  const std::uint8_t* copies[4] = {damaged.data(), second.data(), third.data(), nullptr};
  std::uint8_t out[kNwSectorSize];
  ASSERT_EQ(ZK_OK, nwMergeVdt(copies, out));
  EXPECT_EQ(0, std::memcmp(out + 20, "second-hdr..", 12));
  EXPECT_EQ(2u, zk::LoadLE32(out + 16));
  EXPECT_EQ(640u, zk::LoadLE32(out + 32 + 60 + 28));
  EXPECT_EQ(1000u, zk::LoadLE32(out + 32 + 28));
  EXPECT_EQ(77u, zk::LoadLE32(out + 32 + 7 * 60 + 28));

  const std::uint8_t* none[4] = {damaged.data(), damaged.data(), nullptr, damaged.data()};
  EXPECT_EQ(ERR_NW_NO_VDT, nwMergeVdt(none, out));
  EXPECT_EQ(std::vector<std::uint8_t>(kNwSectorSize, 0), std::vector<std::uint8_t>(out, out + kNwSectorSize));
}

TEST(NetWareStructures, DefaultRedirectionAreaSize) {
  struct Case {
    std::uint32_t a, units;
  } cases[] = {{0, 0},           {30, 0},           {31, 31},           {1549, 31},         {1550, 31},
               {25599, 512},     {25600, 512},      {262143, 985},      {262144, 985},      {26214399, 6175},
               {26214400, 6175}, {0x1FFFFFFF, 16388}, {1253499999, 30720}, {1253500000, 30720}, {0xFFFFFFFF, 30720}};
  for (const Case& c : cases) EXPECT_EQ(c.units, nwDefaultRedirAreaSize(c.a)) << c.a;
  EXPECT_EQ(248u, nwDefaultRedirAreaSize(12400 / 8) * 8);
  EXPECT_EQ(160u, nwVdtAreaSectors());
}

TEST(NetWareStructures, TableGeometry) {
  struct Case {
    std::uint32_t area, n, entries, blocks;
  } cases[] = {{288, 8, 36, 1}, {8192, 8, 1024, 1}, {8200, 8, 1025, 2}, {245760, 8, 30720, 30}, {100, 0, 0, 0}};
  for (const Case& c : cases) {
    const NW_TABLE_GEOMETRY g = nwTableGeometry(c.area, c.n);
    EXPECT_EQ(c.entries, g.entries) << c.area;
    EXPECT_EQ(c.blocks, g.tableBlocks) << c.area;
  }
}

TEST(NetWareStructures, TablePlacement) {
  RedirectInfoTable h{};
  h.sectorsPerBlock = 8;
  h.RedirectionAreaSize = 245760;
  ASSERT_EQ(ZK_OK, nwPlaceTables(&h));
  for (std::uint32_t i = 0; i < 30; ++i) {
    EXPECT_EQ(160 + 256 * i, h.Tables[i].RedirectionTable);
    EXPECT_EQ(160 + 256 * i + 64, h.Tables[i].errorTable);
    EXPECT_EQ(160 + 256 * i + 128, h.Tables[i].redirectionCopy);
    EXPECT_EQ(160 + 256 * i + 192, h.Tables[i].errorCopy);
  }
  EXPECT_EQ(30u, nwTablesInUse(h));

  // A small area: copies that would not fit take the first free places from 160.
  h.RedirectionAreaSize = 288;
  ASSERT_EQ(ZK_OK, nwPlaceTables(&h));
  EXPECT_EQ(1u, nwTablesInUse(h));
  EXPECT_EQ((std::vector<std::uint32_t>{160, 224, 168, 176}),
            (std::vector<std::uint32_t>{h.Tables[0].RedirectionTable, h.Tables[0].errorTable,
                                        h.Tables[0].redirectionCopy, h.Tables[0].errorCopy}));
  h.RedirectionAreaSize = 184;
  EXPECT_EQ(ERR_NW_NO_TABLE_ROOM, nwPlaceTables(&h));
  h.sectorsPerBlock = 0;
  EXPECT_EQ(ERR_NW_BLOCK_SIZE, nwPlaceTables(&h));
}

TEST(NetWareStructures, NssExpansionRecord) {
  std::uint8_t s[kNwSectorSize] = {};
  std::memcpy(s, kNwNssExpandText, 16);
  zk::StoreLE32(s + 20, 4096);
  EXPECT_EQ(0u, nwNssExpandValue(s));  // the text only at offset 0
  std::memcpy(s + 496, kNwNssExpandText, 16);
  EXPECT_EQ(4096u, nwNssExpandValue(s));
}

TEST(NetWareStructures, SegmentNameOfFifteenCharacters) {
  SegStruct e{};
  e.nameLength = 15;
  std::memcpy(e.name, "ABCDEFGHIJKLMNO", 15);
  e.stamp = 0x41414141;  // no terminator after the name
  char name[16];
  nwSegmentName(e, name);
  EXPECT_STREQ("ABCDEFGHIJKLMNO", name);
  e.nameLength = 200;
  nwSegmentName(e, name);
  EXPECT_EQ(15u, std::strlen(name));
}

}  // namespace
