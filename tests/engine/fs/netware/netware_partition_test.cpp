// The NetWare partition volume object and its redirection area on disks made by the test-side
// builder: what the object loads agrees with what the builder put there, the valid header copy is
// elected when copies are damaged, and damaged layouts give their codes.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>

#include "disk/partition_handles.h"
#include "engine/fs/filesystem.h"
#include "engine/fs/netware/netwpart_volume.h"
#include "engine/fs/netware/nw_headers.h"
#include "engine/fs/netware/nw_redir.h"
#include "foundation/bitmap.h"
#include "foundation/error_mgr.h"
#include "tests/engine/fs/netware/netware_test_support.h"
#include "tests/foundation/scripted_bridge.h"

namespace {

class NetWareVolume : public NetWareDiskFixture {
 protected:
  // Opens the record's volume object and initialises it; the answer of Init goes to *result.
  NETWPART_VOLUME* OpenVolume(PI* pi, ZKRESULT* result) {
    FILESYSTEM* fs = nullptr;
    *result = OpenFileSystem(pi, &fs, 0, FS_NETWARE);
    if (*result != ZK_OK) return nullptr;
    opened_.push_back(fs);
    *result = fs->Init();
    return dynamic_cast<NETWPART_VOLUME*>(fs);
  }
  void TearDown() override {
    for (FILESYSTEM*& fs : opened_) CloseFileSystem(fs);
    NetWareDiskFixture::TearDown();
  }
  // The first sector of the spare block k, read straight from the partition.
  std::string SectorText(PI* pi, std::uint32_t sector) {
    zkhandle h = 0;
    EXPECT_EQ(ZK_OK, zkLogOpen(pi, &h));
    char buffer[512] = {};
    EXPECT_EQ(ZK_OK, zkLogRead(h, sector, buffer, 1));
    zkLogClose(h);
    return std::string(buffer, 40);
  }
  std::vector<FILESYSTEM*> opened_;
  zktest::ScriptedBridge bridge_;
  zktest::BridgeInstall install_{&bridge_};
};

// The tag a builder-made sector carries: volume name and volume block.
struct TAG {
  std::string volume;
  std::uint32_t block, fileId, offset, sectorInBlock;
};
TAG ParseTag(const std::string& s) {
  TAG t{};
  if (s.compare(0, 5, "NWTAG") != 0) return t;
  t.volume = std::string(s.c_str() + 5);
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data() + 21);
  t.block = zk::LoadLE32(p);
  t.fileId = zk::LoadLE32(p + 4);
  t.offset = zk::LoadLE32(p + 8);
  t.sectorInBlock = zk::LoadLE32(p + 12);
  return t;
}

TEST_F(NetWareVolume, HotFixPartitionAgreesWithTheBuilder) {
  Build("classic");
  std::vector<PI*> parts = Open({"classic"});
  ASSERT_EQ(1u, parts.size());
  PI* pi = parts[0];
  // The disk layer's record, completed by the NetWare readers.
  EXPECT_EQ(FS_NETWARE, pi->fsCode);
  EXPECT_EQ(Num("classic.data_start"), pi->nwDataStart);
  EXPECT_EQ(Num("classic.pid"), pi->serial);
  EXPECT_STREQ("NETWARE", pi->label);

  ZKRESULT r = 0;
  NETWPART_VOLUME* v = OpenVolume(pi, &r);
  ASSERT_NE(nullptr, v);
  ASSERT_EQ(ZK_OK, r);
  EXPECT_TRUE(v->hasRedirectionArea());
  EXPECT_EQ(Num("classic.data_start"), v->getDataAreaStart());
  EXPECT_EQ(Num("classic.data_size"), v->getDataAreaSize());
  EXPECT_EQ(Num("classic.area"), v->getRedirectionAreaSize());
  EXPECT_EQ(Num("classic.pid"), v->getPartitionId());
  ASSERT_EQ(2u, v->getNumberOfSegmentEntries());
  char label[200];
  ASSERT_EQ(ZK_OK, v->GetVolumeLabel(label, sizeof(label)));
  EXPECT_STREQ("SYS(0), VOL1(0)", label);

  RedirectionArea* area = v->getRedirectionArea();
  const RedirectInfoTable& h = area->header();
  EXPECT_EQ(Num("classic.table_blocks"), nwTablesInUse(h));
  EXPECT_EQ(Num("classic.table0", 0), h.Tables[0].RedirectionTable);
  EXPECT_EQ(Num("classic.table0", 1), h.Tables[0].errorTable);
  EXPECT_EQ(Num("classic.table0", 2), h.Tables[0].redirectionCopy);
  EXPECT_EQ(Num("classic.table0", 3), h.Tables[0].errorCopy);
  RedirectTable* table = nullptr;
  ASSERT_EQ(ZK_OK, area->getRedirectTable(&table));
  EXPECT_EQ(Num("classic.entries"), table->getEntries());
  EXPECT_EQ(Num("classic.system_blocks"), table->getSystemBlocks());
  EXPECT_EQ(Num("classic.redirected"), table->getRedirectedBlocks());
  EXPECT_EQ(Num("classic.first_spare"), table->getFirstIndex());
  std::uint32_t used = 0;
  ASSERT_EQ(ZK_OK, area->getUsedBlocks(&used));
  EXPECT_EQ(Num("classic.system_blocks") + Num("classic.redirected"), used);

  // Each redirected block: its home maps into the spare block that holds its tagged data.
  for (std::uint32_t k = 0; k < Num("classic.redirected"); ++k) {
    const std::string key = "classic.redirect" + std::to_string(k);
    const std::uint32_t spare = Num(key, 0), home = Num(key, 1) + v->getDataAreaStart();
    SCOPED_TRACE(key);
    for (std::uint32_t s : {0u, 2u, 7u}) {
      EXPECT_EQ(spare * 8 + s, area->mapToSpare(home + s));
      EXPECT_EQ(8 - s, area->sectorsLeftInSpare(home + s));
      const TAG tag = ParseTag(SectorText(pi, area->mapToSpare(home + s)));
      EXPECT_FALSE(tag.volume.empty());
      EXPECT_EQ(s, tag.sectorInBlock);
      EXPECT_NE(0, SectorText(pi, home + s).compare(0, 5, "NWTAG")) << "the home holds no data";
    }
    EXPECT_EQ(0u, area->mapToSpare(home + 8));
    EXPECT_EQ(0u, area->sectorsLeftInSpare(home - 1));
    std::uint32_t first = 0;
    EXPECT_TRUE(area->firstRedirectedSectorIn(&first, home - 100, 200));
    EXPECT_EQ(home, first);
  }
  std::uint32_t inRange = 0;
  ASSERT_EQ(ZK_OK, area->countRedirectedIn(&inRange, 0, Num("classic.redirect1", 1)));
  EXPECT_EQ(1u, inRange);

  // A layout as the builder makes it checks clean.
  ZKERRORMGR mgr;
  EXPECT_EQ(ZK_OK, v->validate(&mgr, 1));
  EXPECT_EQ(std::vector<std::uint32_t>{}, Codes(mgr));

  // The table as the segment lists read it through a handle of their own.
  std::uint8_t vdt[512];
  ASSERT_EQ(ZK_OK, nwReadVdtOfHandle(v->GetHandle(), vdt));
  EXPECT_EQ(2u, zk::LoadLE32(vdt + 16));
  EXPECT_EQ(0, std::memcmp(vdt + 33, "SYS", 3));
}

TEST_F(NetWareVolume, UsedMapAndFreeCount) {
  Build("classic");
  std::vector<PI*> parts = Open({"classic"});
  ASSERT_EQ(1u, parts.size());
  PI* pi = parts[0];
  ZKRESULT r = 0;
  NETWPART_VOLUME* v = OpenVolume(pi, &r);
  ASSERT_EQ(ZK_OK, r);
  Bitmap* map = nullptr;
  ASSERT_EQ(ZK_OK, v->GenerateBitmap(&map, 3));
  ASSERT_NE(nullptr, map);
  const std::uint32_t start = v->getDataAreaStart();
  // The system blocks and the spare blocks in use, the four table copies, and the blocks the
  // volumes' FATs use: SYS 21 and VOL1 19 (the builder's own figures), each at its place.
  const std::uint32_t expected = (Num("classic.system_blocks") + Num("classic.redirected")) * 8 + 4 + (21 + 19) * 8;
  EXPECT_EQ(expected, map->GetSetCount());
  int status = -1;
  for (const auto& [volume, segment] : {std::pair<std::string, std::string>{"SYS", "classic.segment0"},
                                        std::pair<std::string, std::string>{"VOL1", "classic.segment1"}}) {
    std::istringstream blocks(
        zktest::RunCommand("python3 " ZK_NETWARE_BUILDER " used classic " + volume + " 2>&1", &status));
    ASSERT_EQ(0, status);
    std::uint32_t count = 0;
    for (std::uint32_t b; blocks >> b; ++count) {
      const std::uint32_t sector = start + Num(segment, 2) + b * 8;
      EXPECT_EQ(8u, map->CountSet(sector, sector + 7, 8)) << volume << " block " << b;
    }
    EXPECT_GT(count, 0u);
  }
  // A free block of SYS (its last) is not kept.
  EXPECT_TRUE(map->IsClear(start + Num("classic.segment0", 2) + 749 * 8));
  for (std::uint32_t s : {0u, 32u, 159u, start + 32, start + 128})
    EXPECT_TRUE(map->IsSet(s)) << s;
  const std::uint32_t firstFree = Num("classic.first_spare") + Num("classic.redirected");
  EXPECT_TRUE(map->IsClear(firstFree * 8)) << "a free spare block";
  EXPECT_TRUE(map->IsClear(start + 159));
  const std::uint32_t end = start + Num("classic.segment1", 2) + Num("classic.segment1", 3);
  EXPECT_TRUE(map->IsClear(end));

  // Free: everything after the data start that neither the table area nor a used block holds.
  ASSERT_EQ(ZK_OK, v->fillPiSummary());
  const std::uint32_t tail = (pi->sectorCount - start - v->getDataAreaSize()) % 8;
  EXPECT_EQ(pi->sectorCount - start - 160 - (21 + 19) * 8 - tail, pi->freeSectors);
  EXPECT_EQ(pi->sectorCount - pi->freeSectors, pi->usedSectors);
  EXPECT_STREQ("NETWARE", pi->label);
}

TEST_F(NetWareVolume, PartitionWithDefinitionSectorOnly) {
  Build("plain");
  std::vector<PI*> parts = Open({"plain"});
  ASSERT_EQ(1u, parts.size());
  PI* pi = parts[0];
  EXPECT_EQ(32u, pi->nwDataStart);
  EXPECT_EQ(Num("plain.pid"), pi->serial);
  ZKRESULT r = 0;
  NETWPART_VOLUME* v = OpenVolume(pi, &r);
  ASSERT_EQ(ZK_OK, r);
  EXPECT_FALSE(v->hasRedirectionArea());
  EXPECT_EQ(nullptr, v->getRedirectionArea());
  EXPECT_EQ(32u, v->getDataAreaStart());
  EXPECT_EQ(Num("plain.data_size"), v->getDataAreaSize());
  EXPECT_EQ(0u, v->getRedirectionAreaSize());
  EXPECT_EQ(Num("plain.pid"), v->getPartitionId());
  char label[32];
  ASSERT_EQ(ZK_OK, v->GetVolumeLabel(label, sizeof(label)));
  EXPECT_STREQ("DATA(0)", label);
  Bitmap* map = nullptr;
  ASSERT_EQ(ZK_OK, v->GenerateBitmap(&map, 3));
  std::uint8_t table[512];
  ASSERT_EQ(ZK_OK, nwReadVdtOfHandle(v->GetHandle(), table));
  EXPECT_EQ(1u, zk::LoadLE32(table + 16));
  // Sectors 0-160 hold the four table copies (data start 32: copies at 64, 96, 128, 160); of the
  // segment, the 26 blocks of 16 sectors its volume uses (the builder's own figure).
  EXPECT_EQ(161u + 26 * 16, map->GetSetCount());
  ZKERRORMGR mgr;
  EXPECT_EQ(ZK_OK, v->validate(&mgr, 1));
  EXPECT_TRUE(Codes(mgr).empty());
  // With its volume: FAT, directory and file chains of 8 KiB blocks read at home.
  EXPECT_EQ(ZK_OK, v->validate(&mgr, 0));
  EXPECT_TRUE(Codes(mgr).empty()) << ::testing::PrintToString(Codes(mgr));
}

TEST_F(NetWareVolume, NssPartitionAndItsExpansionRecord) {
  Build("nss");
  std::vector<PI*> parts = Open({"nss"});
  ASSERT_EQ(1u, parts.size());
  PI* pi = parts[0];
  std::uint32_t added = 0;
  ASSERT_EQ(ZK_OK, nwReadNssMediaExpand(pi, &added));
  EXPECT_EQ(Num("nss.nss_added"), added);
  // The volume object reads an NSS partition's layout as any other.
  ZKRESULT r = 0;
  NETWPART_VOLUME* v = OpenVolume(pi, &r);
  ASSERT_EQ(ZK_OK, r);
  EXPECT_TRUE(v->hasRedirectionArea());
  EXPECT_EQ(Num("nss.data_start"), v->getDataAreaStart());
  std::uint32_t redirected = 0;
  ASSERT_EQ(ZK_OK, v->getRedirectionArea()->getRedirectedBlocks(&redirected));
  EXPECT_EQ(1u, redirected);
  ZKERRORMGR mgr;
  EXPECT_EQ(ZK_OK, v->validate(&mgr, 1));
  EXPECT_TRUE(Codes(mgr).empty());
}

TEST_F(NetWareVolume, MirrorSetAcrossTwoDisks) {
  Build("spanning");
  std::vector<PI*> parts = Open({"span_a", "span_b"});
  ASSERT_EQ(2u, parts.size());
  EXPECT_EQ(Num("span_a.pid"), parts[0]->serial);
  EXPECT_EQ(Num("span_b.pid"), parts[1]->serial);
  // The first partition names itself first and the second after it.
  EXPECT_EQ(PI_FLAG2_NW_MIRRORED, parts[0]->flags2 & (PI_FLAG2_NW_MIRRORED | PI_FLAG2_NW_MIRROR_COPY));
  EXPECT_EQ(PI_FLAG2_NW_MIRROR_COPY, parts[1]->flags2 & (PI_FLAG2_NW_MIRRORED | PI_FLAG2_NW_MIRROR_COPY));
  PI* partner = nullptr;
  std::uint32_t index = 1;
  ASSERT_EQ(ZK_OK, GetNwSegmentPi(parts[0], &partner, &index));
  EXPECT_EQ(parts[1], partner);
  EXPECT_EQ(2u, index);
  ASSERT_EQ(ZK_OK, GetNwSegmentPi(parts[0], &partner, &index));
  EXPECT_EQ(0u, index) << "slot 2 is empty";
  ASSERT_EQ(ZK_OK, GetFirstNwSegmentPi(parts[1], &partner));
  EXPECT_EQ(parts[0], partner);

  ZKRESULT r = 0;
  NETWPART_VOLUME* a = OpenVolume(parts[0], &r);
  ASSERT_EQ(ZK_OK, r);
  NETWPART_VOLUME* b = OpenVolume(parts[1], &r);
  ASSERT_EQ(ZK_OK, r);
  char label[64];
  ASSERT_EQ(ZK_OK, a->GetVolumeLabel(label, sizeof(label)));
  EXPECT_STREQ("SPAN(0)", label);
  ASSERT_EQ(ZK_OK, b->GetVolumeLabel(label, sizeof(label)));
  EXPECT_STREQ("SPAN(1)", label);
  ASSERT_EQ(1u, b->getSegments().size());
  EXPECT_EQ(625u, b->getSegments()[0].firstVolumeBlock);
  ASSERT_EQ(ZK_OK, a->readMirrorHeader());
  EXPECT_EQ(Num("span_b.pid"), zk::LoadLE32(a->getMirrorHeader() + 36));
  // The primary's summary fills its partner's record too.
  parts[1]->freeSectors = 0;
  ASSERT_EQ(ZK_OK, a->fillPiSummary());
  EXPECT_NE(0u, parts[1]->freeSectors);
}

// Damaged copies of HOTFIX00, MIRROR00 and the definition table: the best valid copy is taken.
TEST_F(NetWareVolume, ElectionWithDamagedCopies) {
  struct Case {
    const char* name;
    std::uint16_t counts[4];        // HOTFIX00 update counts written to the copies
    std::vector<int> damaged;       // HOTFIX00 copies whose text is broken
    std::vector<int> mirrorDamaged;  // MIRROR00 copies whose text is broken
    std::vector<int> vdtDamaged;    // definition table copies broken
    ZKRESULT init;
    std::uint16_t chosenCount;      // update count of the chosen header
    bool idKnown;
  } cases[] = {
      {"counts 5 7 7 6", {5, 7, 7, 6}, {}, {}, {}, ZK_OK, 7, true},
      {"best copy damaged", {5, 9, 7, 6}, {1}, {}, {}, ZK_OK, 7, true},
      {"two damaged", {5, 9, 8, 6}, {1, 2}, {0, 3}, {0, 2}, ZK_OK, 6, true},
      {"three damaged", {5, 9, 8, 6}, {0, 1, 2}, {0, 1, 2}, {0, 1, 2}, ZK_OK, 6, true},
      {"only count 0 left", {0, 4, 4, 4}, {1, 2, 3}, {}, {}, ERR_NW_BAD_REDIR_AREA, 0, false},
      {"all four damaged", {1, 1, 1, 1}, {0, 1, 2, 3}, {}, {}, ERR_NW_BAD_REDIR_AREA, 0, false},
      {"no mirror header", {1, 1, 1, 1}, {}, {0, 1, 2, 3}, {0, 1, 2, 3}, ZK_OK, 1, false},
  };
  const std::uint32_t hotfix[4] = {32, 64, 96, 128};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Build("classic");
    for (int i = 0; i < 4; ++i) Patch16("classic", hotfix[i], 14, c.counts[i]);
    for (int i : c.damaged) Patch("classic", hotfix[i], 0, "HOTFIXXX", 8);
    for (int i : c.mirrorDamaged) Patch("classic", hotfix[i] + 1, 0, "MIRRORXX", 8);
    for (int i : c.vdtDamaged) Patch("classic", Num("classic.data_start") + hotfix[i], 3, "x", 1);
    std::vector<PI*> parts = Open({"classic"});
    ASSERT_EQ(1u, parts.size());
    ZKRESULT r = 0;
    NETWPART_VOLUME* v = OpenVolume(parts[0], &r);
    ASSERT_NE(nullptr, v);
    EXPECT_EQ(c.init, r);
    if (r == ZK_OK) {
      EXPECT_EQ(c.chosenCount, v->getRedirectionArea()->header().updateCount);
      EXPECT_EQ(c.idKnown ? Num("classic.pid") : 0u, v->getPartitionId());
      EXPECT_EQ(c.vdtDamaged.size() == 4 ? 0u : 2u, v->getNumberOfSegmentEntries());
    }
    for (FILESYSTEM*& fs : opened_) CloseFileSystem(fs);
    opened_.clear();
    zkLibClose();
  }
}

// Crafted damage: the load refuses what it cannot use with its code, the check files what it
// finds; nothing crashes or loops.
TEST_F(NetWareVolume, DamagedLayouts) {
  struct Case {
    const char* name;
    void (*damage)(NetWareVolume* t);
    ZKRESULT init;                      // answer of Init
    ZKRESULT validate;                  // answer of validate
    std::vector<std::uint32_t> filed;   // findings filed by validate, in order
  };
  // Table sectors and entries of the classic disk (area 288, n 8, tables at 160/224/168/176).
  static const Case cases[] = {
      {"no table entry", [](NetWareVolume* t) { t->Patch32("classic", 32, 28, 0); },
       ZK_OK, ERR_NW_BAD_REDIR_AREA, {ERR_NW_TABLE_BLOCKS}},
      {"table entry past the area", [](NetWareVolume* t) { t->Patch32("classic", 32, 28 + 12, 288); },
       ZK_OK, ERR_NW_NO_TABLE_ROOM, {}},
      {"first table at the area end", [](NetWareVolume* t) { t->Patch32("classic", 32, 28, 288); },
       ZK_OK, ERR_NW_BAD_REDIR_AREA, {}},
      {"block size 0", [](NetWareVolume* t) { t->Patch("classic", 32, 16, "\0", 1); },
       ZK_OK, ERR_NW_BLOCK_SIZE, {ERR_NW_TABLE_BLOCKS, ERR_NW_BLOCK_SIZE}},
      {"block size 16", [](NetWareVolume* t) { t->Patch("classic", 32, 16, "\x10", 1); },
       // Read in 16-sector blocks, the first copies run into the second ones.
       ZK_OK, ZK_OK, {ERR_NW_BLOCK_SIZE, ERR_NW_REDIR_COPY_DIFFERS, ERR_NW_ERROR_COPY_DIFFERS}},
      {"area beyond the partition", [](NetWareVolume* t) { t->Patch32("classic", 32, 24, 0x7FFFFFF8); },
       ERR_SECTOR_OUT_OF_RANGE, ZK_OK, {}},
      {"data area beyond the partition", [](NetWareVolume* t) { t->Patch32("classic", 32, 20, 20000); },
       ZK_OK, ZK_OK, {ERR_NW_DATA_AREA_SIZE}},
      {"redirected entry after a free one",
       [](NetWareVolume* t) {
         for (std::uint32_t s : {160u, 168u}) t->Patch32("classic", s, 4 * 30, 4000);
       },
       ZK_OK, ZK_OK, {ERR_NW_REDIR_FREE_ENTRY}},
      {"redirected beyond the data area",
       [](NetWareVolume* t) {
         for (std::uint32_t s : {160u, 168u}) t->Patch32("classic", s, 4 * 24, 0x00FFFFF0);
       },
       ZK_OK, ZK_OK, {ERR_NW_REDIR_OUTSIDE_LDA}},
      {"copies differ", [](NetWareVolume* t) { t->Patch32("classic", 168, 4 * 30, 4000); },
       ZK_OK, ZK_OK, {ERR_NW_REDIR_COPY_DIFFERS}},
      {"table block not system",
       [](NetWareVolume* t) {
         for (std::uint32_t s : {160u, 168u}) t->Patch32("classic", s, 4 * 28, 0);
       },
       ZK_OK, ZK_OK, {ERR_NW_TABLE_NOT_SYSTEM, ERR_NW_ERROR_ENTRY_MISMATCH}},
      {"error bits beyond the block",
       [](NetWareVolume* t) {
         for (std::uint32_t s : {224u, 176u}) t->Patch32("classic", s, 4 * 23, 0x100);
       },
       ZK_OK, ZK_OK, {ERR_NW_ERROR_ENTRY_BAD}},
      {"error entry of a free block",
       [](NetWareVolume* t) {
         for (std::uint32_t s : {224u, 176u}) t->Patch32("classic", s, 4 * 30, 1);
       },
       ZK_OK, ZK_OK, {ERR_NW_ERROR_ENTRY_MISMATCH}},
      {"error copies differ", [](NetWareVolume* t) { t->Patch32("classic", 176, 4 * 23, 1); },
       ZK_OK, ZK_OK, {ERR_NW_ERROR_COPY_DIFFERS}},
      {"first segment in the table area",
       [](NetWareVolume* t) {
         for (std::uint32_t c : {32u, 64u, 96u, 128u}) t->Patch32("classic", 288 + c, 32 + 24, 100);
       },
       ZK_OK, ZK_OK, {ERR_NW_SEGMENT_START}},
      {"segments overlap",
       [](NetWareVolume* t) {
         for (std::uint32_t c : {32u, 64u, 96u, 128u}) t->Patch32("classic", 288 + c, 32 + 60 + 24, 6000);
       },
       // SYS reaches into VOL1 and is as large as VOL1's start; VOL1 starts inside SYS.
       ZK_OK, ZK_OK, {ERR_NW_SEGMENT_START, ERR_NW_SEGMENT_SIZE, ERR_NW_SEGMENT_START}},
      {"segment past the data area",
       [](NetWareVolume* t) {
         for (std::uint32_t c : {32u, 64u, 96u, 128u}) t->Patch32("classic", 288 + c, 32 + 60 + 28, 9000);
       },
       ZK_OK, ZK_OK, {ERR_NW_SEGMENT_SIZE}},
      {"entry count of 200",
       [](NetWareVolume* t) {
         for (std::uint32_t c : {32u, 64u, 96u, 128u}) t->Patch32("classic", 288 + c, 16, 200);
       },
       // Eight entries, six of them empty: they start at 0, on top of each other.
       ZK_OK, ZK_OK, {ERR_NW_SEGMENT_START, ERR_NW_SEGMENT_SIZE, ERR_NW_SEGMENT_START, ERR_NW_SEGMENT_SIZE,
                      ERR_NW_SEGMENT_START, ERR_NW_SEGMENT_SIZE, ERR_NW_SEGMENT_START, ERR_NW_SEGMENT_SIZE,
                      ERR_NW_SEGMENT_START, ERR_NW_SEGMENT_SIZE}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Build("classic");
    c.damage(this);
    std::vector<PI*> parts = Open({"classic"});
    ASSERT_EQ(1u, parts.size());
    ZKRESULT r = 0;
    NETWPART_VOLUME* v = OpenVolume(parts[0], &r);
    ASSERT_NE(nullptr, v);
    EXPECT_EQ(c.init, r);
    if (r == ZK_OK) {
      ZKERRORMGR mgr;
      EXPECT_EQ(c.validate, v->validate(&mgr, 1));
      EXPECT_EQ(c.filed, Codes(mgr));
      Bitmap* map = nullptr;
      v->GenerateBitmap(&map, 3);  // whatever it answers, it answers
      std::uint32_t sector = 0;
      for (std::uint32_t p = 0; p < 20000; p += 4000) v->getRedirectionArea()->mapToSpare(p);
      v->getRedirectionArea()->firstRedirectedSectorIn(&sector, 300, 1000);
    }
    for (FILESYSTEM*& fs : opened_) CloseFileSystem(fs);
    opened_.clear();
    zkLibClose();
  }
}

// A table whose first copy cannot be read is taken from its second copy; the check, which reads
// first copies only, answers the read error. A header copy that cannot be read ends the election.
TEST_F(NetWareVolume, UnreadableCopies) {
  Build("classic");
  std::vector<PI*> parts = Open({"classic"});
  ASSERT_EQ(1u, parts.size());
  const std::uint32_t start = Num("classic.start");
  InjectSectorFault(0, start + Num("classic.table0", 0), DISK_FAULT::Read);
  ZKRESULT r = 0;
  NETWPART_VOLUME* v = OpenVolume(parts[0], &r);
  ASSERT_EQ(ZK_OK, r);
  std::uint32_t redirected = 0;
  ASSERT_EQ(ZK_OK, v->getRedirectionArea()->getRedirectedBlocks(&redirected));
  EXPECT_EQ(Num("classic.redirected"), redirected);
  ZKERRORMGR mgr;
  const ZKRESULT checked = v->validate(&mgr, 1);
  EXPECT_NE(ZK_OK, checked);
  EXPECT_LT(checked, 1000u) << "a read error, not a finding";

  InjectSectorFault(0, start + 96, DISK_FAULT::Read);
  EXPECT_NE(ZK_OK, v->Init());
  EXPECT_FALSE(v->hasRedirectionArea());
}

}  // namespace

namespace {

// Headers made by the engine on a partition laid out by sfdisk, read back by the builder's reader.
class NetWareCreate : public NetWareVolume {
 protected:
  PI* Blank() {
    const std::string path = dir_ / "blank.img";
    zktest::MakeImage(path, 32768, false);
    int status = -1;
    zktest::RunCommand("printf ',,65\\n' | " + zktest::kSbinPath + "sfdisk -q " + path + " >/dev/null 2>&1", &status);
    if (status != 0) return nullptr;
    if (OpenLib({Disk(path, true)}) != ZK_OK) return nullptr;
    for (PI* p = Nth(0)->firstPi; p; p = p->next)
      if (p->typeByte == 0x65) return p;
    return nullptr;
  }
};

TEST_F(NetWareCreate, NewHeadersReadBackAndCheckClean) {
  PI* pi = Blank();
  if (!pi) GTEST_SKIP() << "sfdisk is not installed";
  ASSERT_EQ(30720u, pi->sectorCount);
  pi->serial = 0x12345678;
  std::uint32_t size = 0;
  ASSERT_EQ(ZK_OK, nwCreatePartitionHeaders(pi, 8, &size, 0));
  EXPECT_EQ(616u, size) << "77 units: the default for 30,720 sectors";

  int status = -1;
  const std::string out = zktest::RunCommand("python3 " ZK_NETWARE_BUILDER " check " + dir_ / "blank.img" + " 2>&1", &status);
  EXPECT_EQ(0, status) << out;
  EXPECT_NE(std::string::npos, out.find("hot-fix area 616 sectors, block 8, data area 30104 from 616, id 12345678, "
                                        "tables 160/224/288/352, 24 system blocks of 77"))
      << out;

  ZKRESULT r = 0;
  NETWPART_VOLUME* v = OpenVolume(pi, &r);
  ASSERT_EQ(ZK_OK, r) << "a partition without definition table loads";
  EXPECT_EQ(616u, v->getDataAreaStart());
  EXPECT_EQ(0x12345678u, v->getPartitionId());
  EXPECT_EQ(0u, v->getNumberOfSegmentEntries());
  ZKERRORMGR mgr;
  EXPECT_EQ(ZK_OK, v->validate(&mgr, 1));
  EXPECT_TRUE(Codes(mgr).empty());
  for (FILESYSTEM*& fs : opened_) CloseFileSystem(fs);
  opened_.clear();

  ASSERT_EQ(ZK_OK, nwClearPartitionHeaders(pi));
  v = OpenVolume(pi, &r);
  EXPECT_EQ(ERR_NW_BAD_REDIR_AREA, r);
}

TEST_F(NetWareCreate, RefusedCreations) {
  PI* pi = Blank();
  if (!pi) GTEST_SKIP() << "sfdisk is not installed";
  std::uint32_t size = 160;
  EXPECT_EQ(ERR_NW_NO_TABLE_ROOM, nwCreatePartitionHeaders(pi, 8, &size, 0));
  size = 0;
  EXPECT_EQ(ERR_NW_BLOCK_SIZE, nwCreatePartitionHeaders(pi, 0, &size, 0));
  size = 40000;
  EXPECT_EQ(ERR_NW_NO_TABLE_ROOM, nwCreatePartitionHeaders(pi, 8, &size, 0)) << "an area larger than the partition";
  // No copy of MIRROR00 can be written: nothing else is.
  for (std::uint32_t s : {33u, 65u, 97u, 129u}) InjectSectorFault(0, pi->startSector + s, DISK_FAULT::Write);
  size = 0;
  EXPECT_EQ(ERR_NW_SYSTEM_AREA_BAD, nwCreatePartitionHeaders(pi, 8, &size, 0));
  ClearDiskFaults();
  ZKRESULT r = 0;
  OpenVolume(pi, &r);
  EXPECT_EQ(ERR_NW_BAD_REDIR_AREA, r);
  // One copy that cannot be written is recorded in the others.
  InjectSectorFault(0, pi->startSector + 64, DISK_FAULT::Write);
  size = 0;
  ASSERT_EQ(ZK_OK, nwCreatePartitionHeaders(pi, 8, &size, 0));
  ClearDiskFaults();
  zkhandle h = 0;
  ASSERT_EQ(ZK_OK, zkLogOpen(pi, &h));
  std::uint8_t sector[512];
  ASSERT_EQ(ZK_OK, zkLogRead(h, 96, sector, 1));
  zkLogClose(h);
  EXPECT_EQ(0x2u, zk::LoadLE16(sector + 12));
}

}  // namespace

namespace {

// Spare blocks given back and redirected values moved reach both copies of the tables on disk,
// as the builder's reader finds them.
TEST_F(NetWareVolume, EditedTablesReachTheDisk) {
  Build("classic");
  std::vector<PI*> parts = Open({"classic"});
  ASSERT_EQ(1u, parts.size());
  const std::uint32_t first = Num("classic.redirect0", 0), second = Num("classic.redirect1", 0);
  const std::uint32_t moved = Num("classic.redirect1", 1);
  ZKRESULT r = 0;
  NETWPART_VOLUME* v = OpenVolume(parts[0], &r);
  ASSERT_EQ(ZK_OK, r);
  RedirectionArea* area = v->getRedirectionArea();
  EXPECT_EQ(ERR_NW_REDIR_OUTSIDE_LDA, area->shiftFrom(0, -static_cast<std::int32_t>(moved)));
  ASSERT_EQ(ZK_OK, area->shiftFrom(6000, 8));
  ASSERT_EQ(ZK_OK, area->freeEntry(first));
  EXPECT_EQ(ERR_INVALID_PARAMETER, area->freeEntry(5000));
  // A header naming a second table block the area does not need: edits are refused.
  area->header().Tables[1] = area->header().Tables[0];
  EXPECT_EQ(ERR_NW_TABLE_BLOCKS, area->shiftFrom(6000, 8));
  EXPECT_EQ(ERR_NW_TABLE_BLOCKS, area->freeEntry(second));
  area->header().Tables[1] = NW_TABLE_LOCATION{};
  for (FILESYSTEM*& fs : opened_) CloseFileSystem(fs);
  opened_.clear();

  int status = -1;
  const std::string out = zktest::RunCommand("python3 " ZK_NETWARE_BUILDER " check " + ImagePath("classic") + " 2>&1", &status);
  EXPECT_NE(std::string::npos, out.find("redirected " + std::to_string(second) + "=" + std::to_string(moved + 8) + "\n"))
      << out;

  // A fresh object reads the same; the freed entry before a redirected one is what the check
  // reports, and both copies agree.
  v = OpenVolume(parts[0], &r);
  ASSERT_EQ(ZK_OK, r);
  RedirectTable* table = nullptr;
  ASSERT_EQ(ZK_OK, v->getRedirectionArea()->getRedirectTable(&table));
  EXPECT_EQ(0u, table->getEntry(first));
  EXPECT_EQ(moved + 8, table->getEntry(second));
  ZKERRORMGR mgr;
  EXPECT_EQ(ZK_OK, v->validate(&mgr, 1));
  EXPECT_EQ(std::vector<std::uint32_t>{ERR_NW_REDIR_FREE_ENTRY}, Codes(mgr));
}

}  // namespace

namespace {

// A member of a mirror set rewrites its partner's definition table too: damaged copies there come
// back whole, each member keeping its own segments.
TEST_F(NetWareVolume, DefinitionTableReachesTheMirrorPartner) {
  Build("spanning");
  const std::uint32_t start = Num("span_b.data_start");
  for (std::uint32_t c : {32u, 64u, 96u}) Patch("span_b", start + c, 0, "xx", 2);
  std::vector<PI*> parts = Open({"span_a", "span_b"});
  ASSERT_EQ(2u, parts.size());
  ZKRESULT r = 0;
  NETWPART_VOLUME* a = OpenVolume(parts[0], &r);
  ASSERT_EQ(ZK_OK, r);
  ASSERT_EQ(ZK_OK, a->writeVdt(false));
  auto validCopies = [&](PI* pi) {
    zkhandle h = 0;
    EXPECT_EQ(ZK_OK, zkLogOpen(pi, &h));
    int valid = 0;
    for (std::uint32_t c : {32u, 64u, 96u, 128u}) {
      std::uint8_t sector[512];
      EXPECT_EQ(ZK_OK, zkLogRead(h, start + c, sector, 1));
      valid += nwIsVdtSector(sector) ? 1 : 0;
    }
    zkLogClose(h);
    return valid;
  };
  EXPECT_EQ(1, validCopies(parts[1])) << "without propagation the partner is left alone";
  ASSERT_EQ(ZK_OK, a->writeVdt(true));
  EXPECT_EQ(4, validCopies(parts[1]));
  for (FILESYSTEM*& fs : opened_) CloseFileSystem(fs);
  opened_.clear();
  int status = -1;
  const std::string out = zktest::RunCommand("python3 " ZK_NETWARE_BUILDER " check " + ImagePath("span_a") + " " +
                                                 ImagePath("span_b") + " 2>&1",
                                             &status);
  EXPECT_EQ(0, status) << out;
  EXPECT_NE(std::string::npos, out.find("volume SPAN: FAT 3+3 blocks, files BIG.DAT 700, ODD.DAT 20, 0 misplaced")) << out;
}

}  // namespace
