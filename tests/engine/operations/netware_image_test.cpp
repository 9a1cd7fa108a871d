// NetWare volumes stored into an image and restored: a volume over two disks becomes one partition
// record whose blocks are the volume's own, in block order, and comes back as a NetWare partition
// of its own whose one segment holds the whole volume.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "disk/free_space.h"
#include "disk/zklib.h"
#include "engine/fs/netware/nw_volmgr.h"
#include "engine/fs/netware/nw_volume.h"
#include "engine/operations/image_restore.h"
#include "engine/operations/netware_image.h"
#include "foundation/bitmap.h"
#include "foundation/endian.h"
#include "foundation/error_mgr.h"
#include "imagestore/part_store.h"
#include "store_test_support.h"
#include "tests/engine/fs/netware/netware_test_support.h"
#include "tests/foundation/scripted_bridge.h"

namespace {

class NetWareImage : public NetWareDiskFixture {
 protected:
  void TearDown() override {
    NwVolMgr::clear();
    NetWareDiskFixture::TearDown();
  }
  // Stores a volume of a builder scenario as the only record of a new image, then closes the disks.
  std::string StoreVolume(const std::string& scenario, const std::vector<std::string>& disks, const char* volume,
                          std::uint32_t flags = 0) {
    Build(scenario);
    EXPECT_EQ(disks.size(), Open(disks).size());
    const std::string image = dir_ / (scenario + std::to_string(flags) + ".zki");
    {
      zktest::StorePtr s = zktest::CreateImage(image, 0);
      EXPECT_TRUE(s);
      if (s) EXPECT_EQ(ZK_OK, StoreNetWareVolume(s.get(), volume, flags));
    }
    CloseDisks();
    return image;
  }
  std::string StoreSpan() { return StoreVolume("spanning", {"span_a", "span_b"}, "SPAN"); }
  // Restores record 1 of the image into the largest free space of an empty disk and closes it.
  void RestoreOntoEmptyDisk(const std::string& image, std::uint64_t sectors) {
    zktest::StorePtr s = zktest::OpenImage(image);
    ASSERT_TRUE(s);
    DRIVE_INFO* disk = OpenEmptyTarget(sectors);
    ASSERT_NE(nullptr, disk);
    ASSERT_EQ(ZK_OK, RetrieveNetWareVolumes(LargestFree(disk), s.get(), 1, 0));
    s->ClosePartition();
    CloseDisks();
  }
  // The builder's reader over the target disk (a file block may stand elsewhere than its tag says
  // when its file's chain leads there: the restore moves blocks off the FAT's standard places).
  std::string CheckTarget() {
    int status = 0;
    const std::string out =
        zktest::RunCommand("python3 " ZK_NETWARE_BUILDER " check --moved " + dir_ / "target.img" + " 2>&1", &status);
    EXPECT_EQ(0, status) << out;
    return out;
  }
  void CloseDisks() {
    NwVolMgr::clear();
    zkLibClose();
  }
  // An empty disk as sfdisk labels it (a DOS table, no partition), opened alone.
  std::string MakeEmptyTarget(std::uint64_t sectors) {
    const std::string path = dir_ / "target.img";
    zktest::MakeImage(path, sectors, false);
    int status = 0;
    const std::string out = zktest::RunCommand("echo 'label: dos' | " + zktest::kSbinPath + "sfdisk -q " + path + " 2>&1", &status);
    EXPECT_EQ(0, status) << out;
    return path;
  }
  DRIVE_INFO* OpenEmptyTarget(std::uint64_t sectors) {
    EXPECT_EQ(ZK_OK, OpenLib({Disk(MakeEmptyTarget(sectors), true)}));
    return Nth(0);
  }
  static PI* LargestFree(DRIVE_INFO* disk) {
    PI* best = nullptr;
    for (PI* p = disk ? disk->firstPi : nullptr; p; p = p->next)
      if (p->fsCode == FS_FREE && (!best || p->sectorCount > best->sectorCount)) best = p;
    return best;
  }
  zktest::ScriptedBridge bridge_;
  zktest::BridgeInstall install_{&bridge_};
};

TEST_F(NetWareImage, VolumeOverTwoDisksIsOneRecordOfItsUsedBlocks) {
  Build("spanning");
  std::vector<PI*> parts = Open({"span_a", "span_b"});
  ASSERT_EQ(2u, parts.size());
  const std::string image = dir_ / "span.zki";
  {
    zktest::StorePtr s = zktest::CreateImage(image, 0);
    ASSERT_TRUE(s);
    ASSERT_EQ(ZK_OK, StoreNetWareVolume(s.get(), "SPAN", 0));
  }
  zktest::StorePtr s = zktest::OpenImage(image);
  ASSERT_TRUE(s);
  ASSERT_EQ(0u, s->OpenPartition(0));
  char label[32] = {};
  s->GetPartLabel(label, sizeof label);
  EXPECT_STREQ("SPAN", label);
  EXPECT_EQ(3u, s->GetNetWareBlockShift());
  EXPECT_EQ(1225u, s->GetNetWareBlockCount());
  EXPECT_EQ(13u, s->GetFileSystemType());
  // The builder's used blocks: both FAT copies, both directory blocks, the suballocation chains
  // and the files' blocks.
  int status = 0;
  const std::string used = zktest::RunCommand("python3 " ZK_NETWARE_BUILDER " used spanning SPAN", &status);
  ASSERT_EQ(0, status);
  std::vector<std::uint32_t> blocks;
  std::istringstream words(used);
  for (std::uint32_t b; words >> b;) blocks.push_back(b);
  EXPECT_EQ(blocks.size(), s->GetUsedBlockCount());
  std::uint64_t size = 0;
  ASSERT_EQ(0u, s->OpenUdataStream(&size));
  ASSERT_EQ(blocks.size() * 4096, size);
  std::vector<std::uint8_t> data(size);
  std::uint32_t got = 0;
  for (std::uint64_t at = 0; at < size; at += got) {
    ASSERT_EQ(0u, s->ReadDataStream(data.data() + at, static_cast<std::uint32_t>(size - at), &got));
    ASSERT_GT(got, 0u);
  }
  // Every stored block of a file carries the tag of its own volume block, whichever disk held it.
  std::size_t tagged = 0;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const std::uint8_t* block = data.data() + i * 4096;
    if (std::memcmp(block, "NWTAG", 5) != 0) continue;
    ++tagged;
    EXPECT_STREQ("SPAN", reinterpret_cast<const char*>(block) + 5);
    EXPECT_EQ(blocks[i], zk::LoadLE32(block + 21)) << i;
  }
  EXPECT_EQ(728u, tagged);  // BIG.DAT 700, ODD.DAT 20 and the 8 suballocation chain blocks
  s->CloseStream();
  s->ClosePartition();
}

// A volume over two disks, and one whose partition moved a file's block into its hot-fix area (its
// home holds other bytes): each comes back whole in a NetWare partition of its own on another disk,
// with its FAT blocks where a volume of one segment has them (the spanning volume's directory
// block 2 and BIG.DAT's block 66 make room for the third FAT block of each copy).
TEST_F(NetWareImage, VolumesRestoreIntoFreeSpaceOfAnotherDisk) {
  struct Case {
    const char* scenario;
    std::vector<std::string> disks;
    const char* volume;
    std::uint32_t blocks;
    std::uint32_t leastSectors;  // the table area, the volume and a hot-fix area of 31 blocks of 8
    const char* read;            // what the builder's reader finds on the target
  };
  const Case cases[] = {
      {"spanning", {"span_a", "span_b"}, "SPAN", 1225, 160 + 9800 + 248,
       "volume SPAN: FAT 3+3 blocks, files BIG.DAT 700, ODD.DAT 20, 0 misplaced, 1 moved\n"
       "volume SPAN: FAT at 0 1 2 / 64 65 66"},
      // One block free: no room for both FAT copies' new blocks at once, so the mirror gives its
      // blocks up while the primary is laid out, then is laid out itself.
      {"full", {"full"}, "FULL", 600, 160 + 4800 + 248,
       "volume FULL: FAT 2+2 blocks, files ALL.DAT 585, 0 misplaced, 1 moved\n"
       "volume FULL: FAT at 0 1 / 64 65"},
      {"classic", {"classic"}, "SYS", 750, 160 + 6000 + 248,
       "volume SYS: FAT 2+2 blocks, files LOGIN.EXE 3, SYS.LOG 4, 0 misplaced, 0 moved\n"
       "volume SYS: FAT at 0 1 / 64 65"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.volume);
    const std::string image = StoreVolume(c.scenario, c.disks, c.volume);
    zktest::StorePtr s = zktest::OpenImage(image);
    ASSERT_TRUE(s);
    EXPECT_EQ(c.leastSectors, GetImageMinSectsByIndex(s.get(), 1));
    DRIVE_INFO* disk = OpenEmptyTarget(16384);
    ASSERT_NE(nullptr, disk);
    ASSERT_EQ(ZK_OK, RetrieveNetWareVolumes(LargestFree(disk), s.get(), 1, 0));
    s->ClosePartition();
    PI* made = nullptr;
    for (PI* p = disk->firstPi; p; p = p->next)
      if (p->fsCode == FS_NETWARE) made = p;
    ASSERT_NE(nullptr, made);
    EXPECT_EQ(0x65, made->typeByte);
    EXPECT_EQ(2048u, made->startSector);
    EXPECT_GE(made->sectorCount, c.leastSectors);
    // Reopened, the volume is one segment and its check finds nothing.
    CloseDisks();
    ASSERT_EQ(ZK_OK, OpenLib({Disk(dir_ / "target.img", true)}));
    NWVolume* volume = nullptr;
    ASSERT_EQ(ZK_OK, NwVolMgr::getVolume(c.volume, kNwLocalHost, &volume));
    EXPECT_EQ(1u, volume->getAttachedSegments());
    EXPECT_EQ(c.blocks, volume->getBlocksInVolume());
    ZKERRORMGR mgr;
    EXPECT_EQ(ZK_OK, volume->check(&mgr));
    EXPECT_EQ(0u, mgr.GetErrorCount());
    NwVolMgr::releaseVolume(&volume);
    CloseDisks();
    // The builder's reader, from the bytes alone: every tagged block at its own volume block and
    // every file's blocks in their order.
    const std::string out = CheckTarget();
    EXPECT_NE(std::string::npos, out.find(c.read)) << out;
  }
}

// Stored with only the live files' blocks, a deleted entry's chain leads to blocks that were not
// stored: the restore purges the entry and frees its chain; a deleted directory goes with its whole
// subtree (files, deleted or not, and directories below it), so that no entry names a freed
// parent, and the blocks of that subtree are not stored at all. Stored with every allocated block,
// the deleted files come back whole.
TEST_F(NetWareImage, DeletedEntriesArePurgedOnlyWhenTheirBlocksWereNotStored) {
  struct Case {
    const char* scenario;
    const char* volume;
    std::uint32_t storeFlags;
    std::uint32_t leftOut;        // used blocks not stored: those of the entries the restore purges
    std::set<std::uint32_t> ids;  // file ids of the stored blocks (0: the suballocation chains)
    std::uint32_t deletedBlocks;  // FAT blocks of deleted entries (and of their subtrees) left standing
    const char* files;
  };
  // deleted: GONE.DAT 25 and OLD.LOG 6 deleted; deleted_dir: in the deleted directory OLD the live
  // A.DAT 12, the deleted B.DAT 9 and, in its live subdirectory SUB, the live C.LOG 5.
  for (const Case& c : {Case{"deleted", "KEEP", 0, 31, {0, 21}, 0, "files LIVE.DAT 30, 0 misplaced"},
                        Case{"deleted", "KEEP", kNwStoreAllocated, 0, {0, 21, 22, 23}, 31,
                             "files GONE.DAT 25, LIVE.DAT 30, OLD.LOG 6, 0 misplaced"},
                        Case{"deleted_dir", "TREE", 0, 26, {0, 24}, 0, "files LIVE.DAT 30, 0 misplaced"},
                        Case{"deleted_dir", "TREE", kNwStoreAllocated, 0, {0, 24, 25, 26, 27}, 26,
                             "files A.DAT 12, B.DAT 9, C.LOG 5, LIVE.DAT 30, 0 misplaced"}}) {
    SCOPED_TRACE(std::string(c.scenario) + " " + std::to_string(c.storeFlags));
    const std::string image = StoreVolume(c.scenario, {c.scenario}, c.volume, c.storeFlags);
    {
      int status = 0;
      const std::string used =
          zktest::RunCommand("python3 " ZK_NETWARE_BUILDER " used " + std::string(c.scenario) + " " + c.volume, &status);
      ASSERT_EQ(0, status);
      std::size_t count = 0;
      std::istringstream words(used);
      for (std::uint32_t b; words >> b;) ++count;
      zktest::StorePtr s = zktest::OpenImage(image);
      ASSERT_TRUE(s);
      ASSERT_EQ(0u, s->OpenPartition(0));
      EXPECT_EQ(count - c.leftOut, s->GetUsedBlockCount());
      std::uint64_t size = 0;
      ASSERT_EQ(0u, s->OpenUdataStream(&size));
      ASSERT_EQ(std::uint64_t{s->GetUsedBlockCount()} * 4096, size);
      std::vector<std::uint8_t> data(size);
      std::uint32_t got = 0;
      for (std::uint64_t at = 0; at < size; at += got) {
        ASSERT_EQ(0u, s->ReadDataStream(data.data() + at, static_cast<std::uint32_t>(size - at), &got));
        ASSERT_GT(got, 0u);
      }
      std::set<std::uint32_t> ids;
      for (std::size_t at = 0; at < size; at += 4096)
        if (std::memcmp(data.data() + at, "NWTAG", 5) == 0) ids.insert(zk::LoadLE32(data.data() + at + 25));
      EXPECT_EQ(c.ids, ids);
      s->CloseStream();
      s->ClosePartition();
    }
    RestoreOntoEmptyDisk(image, 8192);
    ASSERT_EQ(ZK_OK, OpenLib({Disk(dir_ / "target.img", true)}));
    NWVolume* volume = nullptr;
    ASSERT_EQ(ZK_OK, NwVolMgr::getVolume(c.volume, kNwLocalHost, &volume));
    ZKERRORMGR mgr;
    EXPECT_EQ(ZK_OK, volume->check(&mgr));
    EXPECT_EQ(0u, mgr.GetErrorCount());
    // Every block the FAT holds belongs to a chain the directory names (deleted entries included
    // while they stand).
    Bitmap* fromFat = nullptr;
    Bitmap* fromChains = nullptr;
    ASSERT_EQ(ZK_OK, volume->getBlockBitmap(&fromFat, false));
    ASSERT_EQ(ZK_OK, volume->getBlockBitmap(&fromChains, true));
    const std::uint32_t last = volume->getBlocksInVolume() - 1;
    EXPECT_EQ(fromChains->CountSet(0, last, 0xFFFFFFFF) + c.deletedBlocks, fromFat->CountSet(0, last, 0xFFFFFFFF));
    delete fromFat;
    delete fromChains;
    NwVolMgr::releaseVolume(&volume);
    CloseDisks();
    const std::string out = CheckTarget();
    EXPECT_NE(std::string::npos, out.find(c.files)) << out;
    EXPECT_NE(std::string::npos, out.find(std::string("volume ") + c.volume + ": 0 entries with a freed parent")) << out;
  }
}

// zkengine's number of the target, the only disk of its map.
constexpr const char* kTargetDisk = "1";

TEST_F(NetWareImage, ZkengineRestoresAVolumeOnlyWithNetWareOn) {
  const std::string image = StoreSpan();
  const std::string target = MakeEmptyTarget(16384);
  const std::string map = dir_ / "disks.map";
  zktest::RunCommand("echo '" + target + " writable' > " + map);
  const auto zkengine = [&](const std::string& options, int* status) {
    return zktest::RunCommand("ZK_DISKMAP=" + map + " " ZK_TEST_BIN "/zkengine " + options + " --yes image restore " +
                                  image + " --disk " + kTargetDisk + " 2>&1",
                              status);
  };
  const std::uint64_t before = zktest::FileChecksum(target);
  int status = 0;
  std::string out = zkengine("", &status);
  EXPECT_NE(0, status) << out;
  EXPECT_NE(std::string::npos, out.find("--netware")) << out;
  EXPECT_EQ(before, zktest::FileChecksum(target));
  out = zkengine("--netware", &status);
  ASSERT_EQ(0, status) << out;
  out = CheckTarget();
  EXPECT_NE(std::string::npos, out.find("volume SPAN: FAT 3+3 blocks, files BIG.DAT 700, ODD.DAT 20, 0 misplaced, 1 moved"))
      << out;
}

TEST_F(NetWareImage, RefusedRestoreWritesNothing) {
  const std::string image = StoreSpan();
  struct Case {
    const char* what;
    std::uint64_t diskSectors;
    ZKRESULT expected;
  };
  for (const Case& c : {Case{"free space one sector short of the partition before its rounding", 2048 + 10207, ERR_TARGET_TOO_SMALL},
                        Case{"free space far too small", 4096, ERR_TARGET_TOO_SMALL}}) {
    SCOPED_TRACE(c.what);
    zktest::StorePtr s = zktest::OpenImage(image);
    ASSERT_TRUE(s);
    DRIVE_INFO* disk = OpenEmptyTarget(c.diskSectors);
    ASSERT_NE(nullptr, disk);
    const std::uint64_t before = zktest::FileChecksum(dir_ / "target.img");
    EXPECT_EQ(c.expected, RetrieveNetWareVolumes(LargestFree(disk), s.get(), 1, 0));
    s->ClosePartition();
    CloseDisks();
    EXPECT_EQ(before, zktest::FileChecksum(dir_ / "target.img"));
  }
}

// A volume is known by its name on its host: a restore that would make a second volume of a name
// the host has already (here on another local disk) is refused before any disk changes, directly
// and through zkengine, which names the volume. Replacing the partition that holds the name is no
// clash: the old volume goes before the restored one is made.
TEST_F(NetWareImage, VolumeWhoseNameTheHostHasAlreadyIsRefused) {
  const std::string image = StoreVolume("classic", {"classic"}, "SYS");
  const std::string target = MakeEmptyTarget(16384);
  const std::string source = ImagePath("classic");
  const std::uint64_t targetBefore = zktest::FileChecksum(target), sourceBefore = zktest::FileChecksum(source);
  {
    zktest::StorePtr s = zktest::OpenImage(image);
    ASSERT_TRUE(s);
    ASSERT_EQ(ZK_OK, OpenLib({Disk(target, true), Disk(source, true)}));
    EXPECT_EQ(ERR_NW_VOLUME_NAME_TAKEN, RetrieveNetWareVolumes(LargestFree(Nth(0)), s.get(), 1, 0));
    s->ClosePartition();
    CloseDisks();
  }
  EXPECT_EQ(targetBefore, zktest::FileChecksum(target));
  EXPECT_EQ(sourceBefore, zktest::FileChecksum(source));

  const std::string map = dir_ / "disks.map";
  zktest::RunCommand("printf '%s writable\\n%s writable\\n' " + target + " " + source + " > " + map);
  const auto restore = [&](const std::string& where, int* status) {
    return zktest::RunCommand("ZK_DISKMAP=" + map + " " ZK_TEST_BIN "/zkengine --netware --yes image restore " + image +
                                  " " + where + " 2>&1",
                              status);
  };
  int status = 0;
  std::string out;
  // Into the free space of the other disk, and in place of a partition there (which a restore
  // would delete first): refused before either.
  for (const bool withPartition : {false, true}) {
    SCOPED_TRACE(withPartition ? "in place of a partition" : "into free space");
    if (withPartition) {
      out = zktest::RunCommand("echo ',,L' | " + zktest::kSbinPath + "sfdisk -q " + target + " 2>&1", &status);
      ASSERT_EQ(0, status) << out;
    }
    const std::uint64_t before = zktest::FileChecksum(target);
    out = restore(withPartition ? "--disk 1 --target 1" : "--disk 1", &status);
    EXPECT_NE(0, status) << out;
    EXPECT_NE(std::string::npos, out.find("NetWare volume SYS exists on this host already (partition 2:1)")) << out;
    EXPECT_NE(std::string::npos, out.find("error 1412")) << out;
    EXPECT_EQ(before, zktest::FileChecksum(target));
    EXPECT_EQ(sourceBefore, zktest::FileChecksum(source));
  }

  out = restore("--disk 2 --target 1", &status);
  ASSERT_EQ(0, status) << out;
  out = zktest::RunCommand("python3 " ZK_NETWARE_BUILDER " check --moved " + source + " 2>&1", &status);
  EXPECT_EQ(0, status) << out;
  EXPECT_NE(std::string::npos, out.find("volume SYS: FAT 2+2 blocks, files LOGIN.EXE 3, SYS.LOG 4, 0 misplaced"))
      << out;
  EXPECT_EQ(std::string::npos, out.find("volume VOL1")) << out;
}

TEST_F(NetWareImage, UnknownVolumeIsRefusedAndLeavesNoRecord) {
  Build("classic");
  ASSERT_EQ(1u, Open({"classic"}).size());
  const std::string image = dir_ / "none.zki";
  zktest::StorePtr s = zktest::CreateImage(image, 0);
  ASSERT_TRUE(s);
  EXPECT_EQ(ERR_NW_BAD_VOLUME_REFERENCE, StoreNetWareVolume(s.get(), "NOSUCH", 0));
  EXPECT_EQ(0u, s->GetPartitionCount());
}

}  // namespace
