// NetWare volumes on disks made by the test-side builder: segment lists of the partition records,
// volumes assembled across partitions and disks, block mapping, the volume check over damaged
// volumes and the used-block map against the builder's own list.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/fs/filesystem.h"
#include "engine/fs/netware/netwpart_volume.h"
#include "engine/fs/netware/nw_dir.h"
#include "engine/fs/netware/nw_fat.h"
#include "engine/fs/netware/nw_segment.h"
#include "engine/fs/netware/nw_volmgr.h"
#include "engine/fs/netware/nw_volume.h"
#include "foundation/bitmap.h"
#include "foundation/error_mgr.h"
#include "tests/engine/fs/netware/netware_test_support.h"
#include "tests/foundation/scripted_bridge.h"

namespace {

class NetWareVolumes : public NetWareDiskFixture {
 protected:
  void TearDown() override {
    for (NWVolume*& v : held_) NwVolMgr::releaseVolume(&v);
    NwVolMgr::clear();
    NetWareDiskFixture::TearDown();
  }
  NetW_Segment* SegmentNamed(PI* pi, const char* name) {
    for (NetW_Segment* s = pi->si; s; s = s->nextInPartition) {
      char n[16];
      s->getName(n);
      if (std::strcmp(n, name) == 0) return s;
    }
    return nullptr;
  }
  NWVolume* Volume(PI* pi, const char* name, ZKRESULT* result = nullptr) {
    NetW_Segment* seed = SegmentNamed(pi, name);
    EXPECT_NE(nullptr, seed) << name;
    if (!seed) return nullptr;
    NWVolume* v = nullptr;
    const ZKRESULT r = NwVolMgr::getVolumeForSegment(&v, seed, pi->serial, false);
    if (result) *result = r;
    else EXPECT_EQ(ZK_OK, r) << name;
    if (v) held_.push_back(v);
    return v;
  }
  std::set<std::uint32_t> BuilderUsed(const std::string& scenario, const std::string& volume) {
    int status = 0;
    const std::string out =
        zktest::RunCommand("python3 " ZK_NETWARE_BUILDER " used " + scenario + " " + volume, &status);
    EXPECT_EQ(0, status) << out;
    std::set<std::uint32_t> used;
    std::istringstream words(out);
    for (std::uint32_t b; words >> b;) used.insert(b);
    return used;
  }
  // The partition sector of volume block b of the classic disk's SYS volume (segment at 160).
  std::uint32_t SysSector(std::uint32_t block) { return Num("classic.data_start") + 160 + 8 * block; }

  std::vector<NWVolume*> held_;
  zktest::ScriptedBridge bridge_;
  zktest::BridgeInstall install_{&bridge_};
};

std::string TagVolume(const std::uint8_t* sector) {
  if (std::memcmp(sector, "NWTAG", 5) != 0) return "";
  return std::string(reinterpret_cast<const char*>(sector) + 5);
}

TEST_F(NetWareVolumes, SegmentListsFollowTheTables) {
  Build("classic");
  std::vector<PI*> parts = Open({"classic"});
  ASSERT_EQ(1u, parts.size());
  NetW_Segment* s = parts[0]->si;
  ASSERT_NE(nullptr, s);
  char name[16], display[24];
  s->getName(name);
  EXPECT_STREQ("SYS", name);
  EXPECT_EQ(0, s->getTableIndex());
  ASSERT_NE(nullptr, s->nextInPartition);
  s->nextInPartition->getDisplayName(display);
  EXPECT_STREQ("VOL1(0)", display);
  EXPECT_EQ(nullptr, s->nextInPartition->nextInPartition);
  EXPECT_EQ(Num("classic.data_start") + 6160, s->nextInPartition->getAbsoluteStartSector());

  // Insertion keeps start order and refuses an overlap with the following segment.
  SegStruct entry = s->entry();
  entry.startingDiskSector = 6160 - 8;  // runs into VOL1
  entry.sectorsInSegment = 16;
  NetW_Segment overlapping(parts[0], reinterpret_cast<const std::uint8_t*>(&entry), 2);
  EXPECT_EQ(ERR_NW_SEGMENT_START, overlapping.insertIntoPartition(&parts[0]->si));
  EXPECT_EQ(nullptr, overlapping.prevInPartition);
  NetW_Segment badIndex(parts[0], reinterpret_cast<const std::uint8_t*>(&entry), 8);
  EXPECT_EQ(ERR_NW_SEGMENT_COUNT, badIndex.insertIntoPartition(&parts[0]->si));
  entry.startingDiskSector = 6160 + 875 * 8;
  NetW_Segment after(parts[0], reinterpret_cast<const std::uint8_t*>(&entry), 2);
  ASSERT_EQ(ZK_OK, after.insertIntoPartition(&parts[0]->si));
  EXPECT_EQ(&after, s->nextInPartition->nextInPartition);
  after.removeFromPartition(&parts[0]->si);
  EXPECT_EQ(nullptr, s->nextInPartition->nextInPartition);
}

TEST_F(NetWareVolumes, VolumeSpansTwoDisks) {
  Build("spanning");
  std::vector<PI*> parts = Open({"span_a", "span_b"});
  ASSERT_EQ(2u, parts.size());
  NWVolume* v = Volume(parts[0], "SPAN");
  ASSERT_NE(nullptr, v);
  EXPECT_EQ(2u, v->getAttachedSegments());
  EXPECT_TRUE(v->spansPartitions());
  EXPECT_EQ(1225u, v->getBlocksInVolume());
  // The first and last block of each segment map to their own disk and carry their own tag.
  std::vector<std::uint8_t> block(v->getBytesPerBlock());
  for (std::uint32_t b : {0u, 624u, 625u, 1224u}) {
    NetW_Segment* s = v->findSegmentForBlock(b);
    ASSERT_NE(nullptr, s) << b;
    EXPECT_EQ(b < 625 ? parts[0] : parts[1], s->getPi()) << b;
  }
  ASSERT_EQ(ZK_OK, v->readBlock(700, block.data()));
  EXPECT_EQ("SPAN", TagVolume(block.data()));
  EXPECT_EQ(700u, zk::LoadLE32(block.data() + 21));
  EXPECT_EQ(ERR_NW_INVALID_BLOCK, v->readBlock(1225, block.data()));

  ZKERRORMGR mgr;
  EXPECT_EQ(ZK_OK, v->check(&mgr));
  EXPECT_TRUE(Codes(mgr).empty()) << ::testing::PrintToString(Codes(mgr));

  // The same volume is handed out again; a second release of one reference is refused.
  NWVolume* again = nullptr;
  ASSERT_EQ(ZK_OK, NwVolMgr::getVolumeForSegment(&again, parts[1]->si, parts[0]->serial, false));
  EXPECT_EQ(v, again);
  EXPECT_EQ(ZK_OK, NwVolMgr::releaseVolume(&again));
  EXPECT_EQ(nullptr, again);
  NWVolume* stray = v;
  EXPECT_EQ(ZK_OK, NwVolMgr::releaseVolume(&stray));
  held_.clear();
  stray = v;
  EXPECT_EQ(ERR_NW_BAD_VOLUME_REFERENCE, NwVolMgr::releaseVolume(&stray));
}

// On the spares disk two of HOT's redirected blocks (200 and 250) sit at spare blocks 60 and 68,
// behind free entries, while their homes hold poison. The builder's reader is the judge: it dumps
// the volume's sectors as it finds them through the tables, and every block the engine reads, one
// by one and in one run over the whole volume, equals that (tagged blocks carry their own number).
TEST_F(NetWareVolumes, EveryRedirectedBlockIsReadFromItsSpareWhereverItLiesInTheTable) {
  Build("spares");
  int status = 0;
  const std::string judged =
      zktest::RunCommand("python3 " ZK_NETWARE_BUILDER " check " + ImagePath("spares") + " 2>&1", &status);
  ASSERT_EQ(0, status) << judged;
  ASSERT_NE(std::string::npos, judged.find("60=" + std::to_string(8192 + 8 * 200))) << judged;
  ASSERT_NE(std::string::npos, judged.find("68=" + std::to_string(8192 + 8 * 250))) << judged;
  const std::string dump = ImagePath("hot.sectors");
  const std::string script =
      "import struct, sys; sys.path.insert(0, sys.argv[1]); import netware_builder as nb\n"
      "img = open(sys.argv[2], 'rb').read(); start, count = struct.unpack_from('<II', img, 454)\n"
      "data = img[start * 512:(start + count) * 512]; info = nb.read_partition(data)\n"
      "seg = [s for s in info['segments'] if s['name'] == 'HOT'][0]\n"
      "open(sys.argv[3], 'wb').write(b''.join(nb.read_data_sector(data, info, seg['start'] + k)\n"
      "                                       for k in range(seg['sectors'])))\n";
  const std::string builderDir = std::string(ZK_NETWARE_BUILDER).substr(0, std::string(ZK_NETWARE_BUILDER).rfind('/'));
  const std::string out = zktest::RunCommand("python3 -c \"" + script + "\" " + builderDir + " " +
                                                 ImagePath("spares") + " " + dump + " 2>&1",
                                             &status);
  ASSERT_EQ(0, status) << out;
  std::ifstream in(dump, std::ios::binary);
  const std::string expected((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  std::vector<PI*> parts = Open({"spares"});
  ASSERT_EQ(1u, parts.size());
  NWVolume* v = Volume(parts[0], "HOT");
  ASSERT_NE(nullptr, v);
  const std::uint32_t blocks = v->getBlocksInVolume(), bytes = v->getBytesPerBlock();
  ASSERT_EQ(1000u, blocks);
  ASSERT_EQ(std::size_t{blocks} * bytes, expected.size());
  std::vector<std::uint8_t> whole(std::size_t{blocks} * bytes);
  ASSERT_EQ(ZK_OK, v->readBlocks(0, blocks, whole.data()));
  std::vector<std::uint8_t> one(bytes);
  std::vector<std::uint32_t> wrong;
  for (std::uint32_t b = 0; b < blocks; ++b) {
    ASSERT_EQ(ZK_OK, v->readBlock(b, one.data()));
    const char* want = expected.data() + std::size_t{b} * bytes;
    const std::uint8_t* inRun = whole.data() + std::size_t{b} * bytes;
    if (std::memcmp(one.data(), want, bytes) != 0 || std::memcmp(inRun, want, bytes) != 0) wrong.push_back(b);
  }
  EXPECT_EQ(std::vector<std::uint32_t>{}, wrong);
  for (std::uint32_t b : {100u, 101u, 102u, 200u, 250u}) {
    const std::uint8_t* sector = whole.data() + std::size_t{b} * bytes;
    EXPECT_EQ("HOT", TagVolume(sector)) << b;
    EXPECT_EQ(b, zk::LoadLE32(sector + 21));
  }
}

TEST_F(NetWareVolumes, MissingSecondDiskIsAMissingSegment) {
  Build("spanning");
  std::vector<PI*> parts = Open({"span_a"});
  ASSERT_EQ(1u, parts.size());
  NWVolume* v = Volume(parts[0], "SPAN");
  ASSERT_NE(nullptr, v);
  ZKERRORMGR mgr;
  v->check(&mgr);
  EXPECT_EQ(std::vector<std::uint32_t>{ERR_NW_SEGMENT_MISSING}, Codes(mgr));
}

TEST_F(NetWareVolumes, UsedBlockMapEqualsTheBuilders) {
  struct Case {
    const char* scenario;
    std::vector<std::string> disks;
    const char* volume;
  };
  const Case cases[] = {{"classic", {"classic"}, "SYS"},
                        {"classic", {"classic"}, "VOL1"},
                        {"spanning", {"span_a", "span_b"}, "SPAN"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.volume);
    Build(c.scenario);
    std::vector<PI*> parts = Open(c.disks);
    ASSERT_EQ(c.disks.size(), parts.size());
    NWVolume* v = Volume(parts[0], c.volume);
    ASSERT_NE(nullptr, v);
    ZKERRORMGR mgr;
    EXPECT_EQ(ZK_OK, v->check(&mgr));
    EXPECT_TRUE(Codes(mgr).empty()) << ::testing::PrintToString(Codes(mgr));
    const std::set<std::uint32_t> expected = BuilderUsed(c.scenario, c.volume);
    for (bool fromChains : {true, false}) {
      Bitmap* map = nullptr;
      ASSERT_EQ(ZK_OK, v->getBlockBitmap(&map, fromChains));
      std::unique_ptr<Bitmap> owned(map);
      std::set<std::uint32_t> got;
      for (std::uint32_t b = 0; b < v->getBlocksInVolume(); ++b)
        if (map->IsSet(b)) got.insert(b);
      EXPECT_EQ(expected, got) << "from chains " << fromChains;
    }
    for (NWVolume*& held : held_) NwVolMgr::releaseVolume(&held);
    held_.clear();
    NwVolMgr::clear();
    zkLibClose();
  }
}

// Damage to the classic disk's SYS volume (blocks: FAT 0-1, mirror FAT 64-65, directory 2,
// mirror 3; LOGIN.EXE 4-6, SYS.LOG 7, 9, 11, 13; entries: root 0, node 1, PUBLIC 2, LOGIN.EXE 3,
// SYS.LOG 4) and to the partition's segment entries.
struct Damage {
  const char* what;
  void (*apply)(NetWareVolumes*);
  std::uint32_t code;
};

}  // namespace

class NetWareVolumeDamage : public NetWareVolumes {
 public:
  void FatLink(std::uint32_t block, std::uint32_t link) { Patch32("classic", SysSector(0) + block / 64, (block % 64) * 8 + 4, link); }
  void DirByte(std::uint32_t entry, std::uint32_t offset, std::uint8_t value) {
    Patch("classic", SysSector(2) + entry / 4, (entry % 4) * 128 + offset, &value, 1);
  }
  void Dir32(std::uint32_t entry, std::uint32_t offset, std::uint32_t value) {
    Patch32("classic", SysSector(2) + entry / 4, (entry % 4) * 128 + offset, value);
  }
  // A field of a segment entry in all four table copies.
  void Entry32(std::uint32_t index, std::uint32_t offset, std::uint32_t value) {
    for (std::uint32_t copy : {32u, 64u, 96u, 128u})
      Patch32("classic", Num("classic.data_start") + copy, 32 + 60 * index + offset, value);
  }
  void EntryByte(std::uint32_t index, std::uint32_t offset, std::uint8_t value) {
    for (std::uint32_t copy : {32u, 64u, 96u, 128u})
      Patch("classic", Num("classic.data_start") + copy, 32 + 60 * index + offset, &value, 1);
  }
};

TEST_F(NetWareVolumeDamage, EachDamageGivesItsCode) {
  const Damage cases[] = {
      {"no damage", [](NetWareVolumes*) {}, 0},
      {"segment starts in the table area", [](NetWareVolumes* t) { static_cast<NetWareVolumeDamage*>(t)->Entry32(1, 24, 100); }, ERR_NW_SEGMENT_START},
      {"segment beyond the data area", [](NetWareVolumes* t) { static_cast<NetWareVolumeDamage*>(t)->Entry32(1, 28, 0x100000); }, ERR_NW_SEGMENT_SIZE},
      {"block shift beyond 64 KB blocks", [](NetWareVolumes* t) { static_cast<NetWareVolumeDamage*>(t)->EntryByte(0, 20, 30); }, ERR_NW_BAD_BLOCK_SHIFT},
      {"volume announces a second segment", [](NetWareVolumes* t) { static_cast<NetWareVolumeDamage*>(t)->EntryByte(0, 21, 2); }, ERR_NW_SEGMENT_MISSING},
      {"FAT link past the volume", [](NetWareVolumes* t) { static_cast<NetWareVolumeDamage*>(t)->FatLink(4, 100000); }, ERR_NW_FAT_INVALID},
      {"chain runs into another file", [](NetWareVolumes* t) { static_cast<NetWareVolumeDamage*>(t)->FatLink(6, 9); }, ERR_NW_CROSS_LINKED},
      {"chain loops back to its head", [](NetWareVolumes* t) { static_cast<NetWareVolumeDamage*>(t)->FatLink(6, 4); }, ERR_NW_CROSS_LINKED},
      {"entry's chain past the volume", [](NetWareVolumes* t) { static_cast<NetWareVolumeDamage*>(t)->Dir32(3, 52, 5000); }, ERR_NW_DIR_ENTRY},
      {"entry of an unknown kind", [](NetWareVolumes* t) { static_cast<NetWareVolumeDamage*>(t)->DirByte(4, 10, 9); }, ERR_NW_DIR_ENTRY},
      {"entry with a parent past the table", [](NetWareVolumes* t) { static_cast<NetWareVolumeDamage*>(t)->Dir32(3, 0, 4000); }, ERR_NW_DIR_ENTRY},
      {"FAT chain of the FAT broken", [](NetWareVolumes* t) { static_cast<NetWareVolumeDamage*>(t)->FatLink(0, FAT_CHAIN_END); }, ERR_NW_FAT_INVALID},
  };
  for (const Damage& c : cases) {
    SCOPED_TRACE(c.what);
    Build("classic");
    c.apply(this);
    std::vector<PI*> parts = Open({"classic"});
    ASSERT_EQ(1u, parts.size());
    ZKERRORMGR mgr;
    FILESYSTEM* fs = nullptr;
    ASSERT_EQ(ZK_OK, OpenFileSystem(parts[0], &fs, 0, FS_NETWARE));
    // The partition's check runs the checks of the volumes it holds.
    if (fs->Init() == ZK_OK) static_cast<NETWPART_VOLUME*>(fs)->validate(&mgr, 0);
    CloseFileSystem(fs);
    const std::vector<std::uint32_t> codes = Codes(mgr);
    if (c.code == 0) EXPECT_TRUE(codes.empty()) << ::testing::PrintToString(codes);
    else EXPECT_NE(codes.end(), std::find(codes.begin(), codes.end(), c.code)) << ::testing::PrintToString(codes);
    for (NWVolume*& held : held_) NwVolMgr::releaseVolume(&held);
    held_.clear();
    NwVolMgr::clear();
    zkLibClose();
  }
}

namespace {

std::vector<std::string> Enumerate() {
  std::vector<std::string> out;
  NwVolMgr::resetEnum();
  char name[16], host[16];
  while (NwVolMgr::getNextVolume(name, host) == ZK_OK) out.push_back(std::string(name) + "@" + host);
  return out;
}

TEST_F(NetWareVolumes, RegistryNamesAtOpenAndBuildsOnFirstUse) {
  Build("classic");
  std::vector<PI*> parts = Open({"classic"});
  ASSERT_EQ(1u, parts.size());
  // Both names are registered when the disks open, but no volume is built yet: the enumeration
  // skips them and a lookup by name finds nothing to hand out.
  EXPECT_TRUE(Enumerate().empty());
  NWVolume* v = nullptr;
  EXPECT_EQ(ERR_NW_BAD_VOLUME_REFERENCE, NwVolMgr::getVolumeByName("SYS", kNwLocalHost, &v));
  EXPECT_EQ(nullptr, v);

  NWVolume* sys = Volume(parts[0], "SYS");
  ASSERT_NE(nullptr, sys);
  EXPECT_EQ((std::vector<std::string>{"SYS@000.000.000.000"}), Enumerate());
  ASSERT_EQ(ZK_OK, NwVolMgr::getVolumeByName("SYS", kNwLocalHost, &v));
  EXPECT_EQ(sys, v);
  EXPECT_EQ(ZK_OK, NwVolMgr::releaseVolume(&v));
  ASSERT_NE(nullptr, Volume(parts[0], "VOL1"));
  EXPECT_EQ((std::vector<std::string>{"SYS@000.000.000.000", "VOL1@000.000.000.000"}), Enumerate());
  // Another host's volume of the same name is another key.
  EXPECT_EQ(ERR_NW_BAD_VOLUME_REFERENCE, NwVolMgr::getVolumeByName("SYS", "010.000.000.001", &v));

  // A volume is built once and its FAT read once, however many users share it.
  NWFat* a = nullptr;
  NWFat* b = nullptr;
  ASSERT_EQ(ZK_OK, sys->getFat(&a));
  ASSERT_EQ(ZK_OK, sys->getFat(&b));
  EXPECT_EQ(a, b);
  EXPECT_EQ(ERR_NW_FAT_IN_USE, sys->adoptFat(nullptr));
  sys->releaseFat(&a);
  EXPECT_TRUE(sys->isFatInUse());
  sys->releaseFat(&b);
  EXPECT_FALSE(sys->isFatInUse());
}

TEST_F(NetWareVolumes, ClosingTheDisksTakesTheVolumesDown) {
  Build("spanning");
  std::vector<PI*> parts = Open({"span_a", "span_b"});
  ASSERT_EQ(2u, parts.size());
  NWVolume* v = Volume(parts[1], "SPAN");
  ASSERT_NE(nullptr, v);
  EXPECT_EQ(2u, v->getAttachedSegments());
  EXPECT_EQ(parts[1]->serial, v->getPartitionId());
  NwVolMgr::releaseVolume(&v);
  held_.clear();
  // Freeing the partition records frees their segments; the volume leaves with its last one.
  zkLibClose();
  EXPECT_TRUE(Enumerate().empty());
}

}  // namespace

namespace {

// The usage figures of a segment against the builder's layout: free sectors are the blocks the
// FAT holds free; the least size keeps the used blocks, two more, room for their FAT blocks and at
// least the first run of FAT blocks of both copies (the mirror's starts 64 blocks in at 4 KiB).
TEST_F(NetWareVolumes, SegmentUsageFollowsTheFat) {
  struct Case {
    const char* scenario;
    std::vector<std::string> disks;
    const char* volume;
    unsigned disk;          // which disk's segment
    std::uint32_t used;     // blocks the builder used in the segment
    std::uint32_t minimum;  // sectors
  };
  // SYS: 21 of 750 blocks used, 4 of them FAT blocks: 17 + 2 + 2 = 21 blocks needed, which one FAT
  // block of each copy maps, but the mirror copy's first block stands at block 64. SPAN's first segment is full; its second holds 111 used
  // blocks (one block of each FAT copy): 109 + 2 + 2 = 113.
  const Case cases[] = {{"classic", {"classic"}, "SYS", 0, 21, 65 * 8},
                        {"spanning", {"span_a", "span_b"}, "SPAN", 0, 625, 625 * 8},
                        {"spanning", {"span_a", "span_b"}, "SPAN", 1, 111, 113 * 8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.volume) + " on " + c.disks[c.disk]);
    Build(c.scenario);
    std::vector<PI*> parts = Open(c.disks);
    ASSERT_EQ(c.disks.size(), parts.size());
    NetW_Segment* s = SegmentNamed(parts[c.disk], c.volume);
    ASSERT_NE(nullptr, s);
    std::uint32_t free = 0, minimum = 0;
    ASSERT_EQ(ZK_OK, s->getFreeSectors(&free));
    ASSERT_EQ(ZK_OK, s->getMinSectors(&minimum));
    EXPECT_EQ((s->getBlocksInSegment() - c.used) * 8, free);
    EXPECT_EQ(c.used * 8, s->getUsedSectors());
    EXPECT_EQ(c.minimum, minimum);
    // A size change makes them stale: a quarter of a block more counts as free.
    s->setSectorCount(s->getSectorsInSegment() + 2);
    ASSERT_EQ(ZK_OK, s->getFreeSectors(&free));
    EXPECT_EQ((s->getBlocksInSegment() - c.used) * 8 + 2, free);
    s->setSectorCount(s->getSectorsInSegment() - 2);
    NwVolMgr::clear();
    zkLibClose();
  }
}

// The volume's mirror directory moves to a free block of the second disk: the FAT is written to
// both copies, a renamed file goes to both directory chains, and every segment entry on both
// disks names the new block under a raised stamp.
TEST_F(NetWareVolumes, FatDirectoryAndEntryWritesReachEveryCopy) {
  Build("spanning");
  std::vector<PI*> parts = Open({"span_a", "span_b"});
  ASSERT_EQ(2u, parts.size());
  NWVolume* v = Volume(parts[0], "SPAN");
  ASSERT_NE(nullptr, v);
  NWFat* fat = nullptr;
  NWDir* dir = nullptr;
  ASSERT_EQ(ZK_OK, v->getFat(&fat));
  ASSERT_EQ(ZK_OK, v->getDir(&dir));
  std::uint32_t moved = 625;
  while (moved < v->getBlocksInVolume() && !fat->isFree(moved)) ++moved;
  ASSERT_LT(moved, v->getBlocksInVolume());
  const std::uint32_t old = v->getMirrorDirBlock();
  std::vector<std::uint8_t> block(v->getBytesPerBlock());
  ASSERT_EQ(ZK_OK, v->readBlock(old, block.data()));
  ASSERT_EQ(ZK_OK, v->writeBlock(moved, block.data()));
  fat->setValue(moved, 0);
  fat->setLink(moved, FAT_CHAIN_END);
  fat->setValue(old, 0);
  fat->setLink(old, 0);
  ASSERT_EQ(ZK_OK, fat->write());
  v->releaseDir(&dir);
  v->setMirrorDirBlock(moved);
  const std::uint32_t stamp = v->getStamp();
  ASSERT_EQ(ZK_OK, v->writeEntries(false));
  ASSERT_EQ(ZK_OK, v->getDir(&dir));
  // BIG.DAT is entry 3: renamed in place.
  std::uint8_t* e = dir->getEntryForWrite(3);
  ASSERT_EQ(0, std::memcmp(e + 12, "BIG.DAT", 7));
  std::memcpy(e + 12, "BIG.NEW", 7);
  ASSERT_EQ(ZK_OK, dir->write());
  EXPECT_FALSE(dir->isDirty());
  v->releaseDir(&dir);
  v->releaseFat(&fat);
  for (NWVolume*& held : held_) NwVolMgr::releaseVolume(&held);
  held_.clear();
  NwVolMgr::clear();
  zkLibClose();

  parts = Open({"span_a", "span_b"});
  ASSERT_EQ(2u, parts.size());
  for (PI* pi : parts) {
    NetW_Segment* s = SegmentNamed(pi, "SPAN");
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(moved, s->getMirrorDirBlock());
    EXPECT_EQ(stamp + 1, s->getVolumeStamp());
  }
  v = Volume(parts[0], "SPAN");
  ASSERT_NE(nullptr, v);
  ZKERRORMGR mgr;
  EXPECT_EQ(ZK_OK, v->check(&mgr));
  EXPECT_TRUE(Codes(mgr).empty()) << ::testing::PrintToString(Codes(mgr));
  // Both directory copies hold the new name.
  std::vector<std::uint8_t> primary(v->getBytesPerBlock()), mirror(v->getBytesPerBlock());
  ASSERT_EQ(ZK_OK, v->readBlock(v->getFirstDirBlock(), primary.data()));
  ASSERT_EQ(ZK_OK, v->readBlock(moved, mirror.data()));
  EXPECT_EQ(primary, mirror);
  EXPECT_EQ(0, std::memcmp(primary.data() + 3 * 128 + 12, "BIG.NEW", 7));
  for (NWVolume*& held : held_) NwVolMgr::releaseVolume(&held);
  held_.clear();
  NwVolMgr::clear();
  zkLibClose();
  int status = 0;
  const std::string out = zktest::RunCommand("python3 " ZK_NETWARE_BUILDER " check " + ImagePath("span_a") + " " +
                                                 ImagePath("span_b") + " 2>&1",
                                             &status);
  EXPECT_EQ(0, status) << out;
  EXPECT_NE(std::string::npos, out.find("files BIG.NEW 700, ODD.DAT 20, 0 misplaced")) << out;
}

}  // namespace
