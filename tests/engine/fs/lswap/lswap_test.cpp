// Linux swap areas: header pages as mkswap and the kernel lay them out, judged by blkid.
#include "engine/fs/lswap/lswap_filesystem.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "disk/drive_info.h"
#include "disk/sect_list.h"
#include "foundation/bitmap.h"
#include "foundation/endian.h"
#include "platform/disk/disk_services.h"
#include "tests/disk/disk_fixture.h"
#include "tests/support/run_command.h"

namespace {

const std::string kSbin = "PATH=\"$PATH:/sbin:/usr/sbin\" ";
constexpr std::uint32_t kStart = 2048;

std::string Quote(const std::string& s) { return "'" + s + "'"; }
std::string Shell(const std::string& command) {
  int status = 0;
  std::string out = zktest::RunCommand(kSbin + command, &status);
  EXPECT_EQ(0, status) << command << "\n" << out;
  return out;
}

// The header fields that mkswap and the kernel agree on.
struct V1_FIELDS {
  std::uint32_t version, lastPage, badPages;
  std::string signature;
  bool operator==(const V1_FIELDS&) const = default;
};
V1_FIELDS Fields(const std::vector<std::uint8_t>& page) {
  return {zk::LoadLE32(&page[1024]), zk::LoadLE32(&page[1028]), zk::LoadLE32(&page[1032]),
          std::string(reinterpret_cast<const char*>(&page[4086]), 10)};
}
std::ostream& operator<<(std::ostream& os, const V1_FIELDS& f) {
  return os << "version " << f.version << " last page " << f.lastPage << " bad " << f.badPages << " " << f.signature;
}

class LinuxSwap : public DiskLibFixture {
 protected:
  void TearDown() override {
    ClearDiskFaults();
    DiskLibFixture::TearDown();
  }
  // A pattern disk of `mib` MiB with one partition laid out by sfdisk from the script.
  PI* SwapDisk(std::uint32_t mib, const std::string& script = "type=82") {
    zkLibClose();
    image_ = dir_ / "swap.img";
    zktest::MakeImage(image_, std::uint64_t{mib} * 2048, true);
    Shell("echo " + Quote(script) + " | sfdisk -q " + Quote(image_) + " 2>&1");
    return Reopen();
  }
  PI* Reopen() {
    zkLibClose();
    if (OpenLib({Disk(image_, true)}) != ZK_OK) return nullptr;
    for (PI* p = Nth(0)->firstPi; p; p = p->next)
      if (p->startSector == kStart) return p;
    return nullptr;
  }
  std::vector<std::uint8_t> HeaderPage() { return zktest::ReadFileRange(image_, std::uint64_t{kStart} * 512, 4096); }
  void PutHeaderPage(const std::vector<std::uint8_t>& page) {
    zktest::WriteFileRange(image_, std::uint64_t{kStart} * 512, page.data(), page.size());
  }
  // What mkswap writes for an area of that many sectors.
  V1_FIELDS MkswapFields(std::uint32_t sectors) {
    const std::string file = dir_ / "mkswap.img";
    Shell("rm -f " + Quote(file) + " && truncate -s " + std::to_string(std::uint64_t{sectors} * 512) + " " + Quote(file));
    Shell("mkswap -q " + Quote(file) + " 2>&1");
    return Fields(zktest::ReadFileRange(file, 0, 4096));
  }
  // blkid on the partition alone (it checks the area against the device's size).
  std::string BlkidType(std::uint32_t sectors) {
    const std::string part = dir_ / "part.img";
    Shell("dd if=" + Quote(image_) + " of=" + Quote(part) + " bs=512 skip=" + std::to_string(kStart) +
          " count=" + std::to_string(sectors) + " status=none 2>&1");
    return Shell("blkid -p -o value -s TYPE " + Quote(part) + " 2>/dev/null");
  }
};

TEST(LinuxSwapPages, PageCountRule) {
  const struct {
    std::uint32_t sectors;
    bool version1;
    std::uint32_t pages;
  } cases[] = {
      {261503, false, 32687}, {261504, false, 32688}, {4000000, false, 32688},
      {261504, true, 32688},  {4194296, true, 524286}, {4194295, true, 524286}, {4194288, true, 524286},
      {79, true, 9},          {0, true, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(c.pages, lswapPageCount(c.sectors, c.version1)) << c.sectors;
}

TEST_F(LinuxSwap, FormatMatchesMkswapAndBlkidSaysSwap) {
  const struct {
    std::uint32_t mib;
    const char* script;
  } cases[] = {{8, "type=82"}, {8, "start=2048,size=14331,type=82"}, {4, "start=2048,size=80,type=82"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    PI* pi = SwapDisk(c.mib, c.script);
    ASSERT_NE(nullptr, pi);
    ASSERT_EQ(ZK_OK, lswapFormat(pi, nullptr, 0));
    const auto page = HeaderPage();
    EXPECT_EQ(MkswapFields(pi->sectorCount), Fields(page));
    EXPECT_EQ(std::vector<std::uint8_t>(1024, 0), std::vector<std::uint8_t>(page.begin(), page.begin() + 1024));
    EXPECT_EQ("swap\n", BlkidType(pi->sectorCount));
    char label[20];
    ASSERT_EQ(ZK_OK, lswapGetLabel(pi, label, sizeof(label)));
    EXPECT_STREQ("SWAPSPACE2", label);
    LSWAP_CHECK_STATS stats;
    ASSERT_EQ(ZK_OK, lswapCheck(pi, &stats));
    EXPECT_EQ(pi->sectorCount - 8, stats.freeSectors);
    EXPECT_EQ(0u, stats.badSectors);
    EXPECT_EQ(kStart + pi->sectorCount - 1, stats.lastSector);
  }
  PI* tiny = SwapDisk(4, "start=2048,size=79,type=82");
  ASSERT_NE(nullptr, tiny);
  EXPECT_EQ(ERR_SWAP_TOO_SMALL, lswapFormat(tiny, nullptr, 0));
}

TEST_F(LinuxSwap, BadSectorsBecomeListedPagesOrRefuseTheFormat) {
  PI* pi = SwapDisk(8, "start=2048,size=14331,type=82");  // 1791 pages and 3 sectors beyond them
  ASSERT_NE(nullptr, pi);
  const auto before = HeaderPage();
  InjectSectorFault(pi->disk->unit, kStart + 63, DISK_FAULT::Read);
  EXPECT_EQ(ERR_SWAP_BAD_SECTOR_IN_HEADER, lswapFormat(pi, nullptr, 1));
  EXPECT_EQ(before, HeaderPage());  // nothing written
  ClearDiskFaults();

  for (std::uint32_t s : {64u, 65u, 800u, 14330u}) InjectSectorFault(pi->disk->unit, kStart + s, DISK_FAULT::Read);
  ASSERT_EQ(ZK_OK, lswapFormat(pi, nullptr, 1));
  ClearDiskFaults();
  const auto page = HeaderPage();
  EXPECT_EQ((V1_FIELDS{1, 1790, 2, "SWAPSPACE2"}), Fields(page));
  EXPECT_EQ(8u, zk::LoadLE32(&page[1536]));  // the kernel's list starts at byte 1536
  EXPECT_EQ(100u, zk::LoadLE32(&page[1540]));
  EXPECT_EQ(0u, zk::LoadLE32(&page[1544]));
  EXPECT_EQ("swap\n", BlkidType(pi->sectorCount));
  LSWAP_CHECK_STATS stats;
  ASSERT_EQ(ZK_OK, lswapCheck(pi, &stats));
  EXPECT_EQ(16u, stats.badSectors);
  EXPECT_EQ(14331u - 8 - 16, stats.freeSectors);
}

TEST_F(LinuxSwap, ImagingCarriesTheHeaderPageOnly) {
  PI* pi = SwapDisk(8);
  ASSERT_NE(nullptr, pi);
  ASSERT_EQ(ZK_OK, lswapFormat(pi, nullptr, 0));
  pi = Reopen();
  ASSERT_EQ(FS_LINUX_SWAP, pi->fsCode);
  FILESYSTEM* fs = nullptr;
  ASSERT_EQ(ZK_OK, OpenFileSystem(pi, &fs, 0, 0));
  ASSERT_EQ(ZK_OK, fs->Init());
  Bitmap* map = nullptr;
  ASSERT_EQ(ZK_OK, fs->GenerateBitmap(&map, 1));
  std::unique_ptr<Bitmap> owned(map);
  EXPECT_EQ(1792u, map->GetValidBits());
  EXPECT_EQ(1792u, map->GetUnitCount());
  EXPECT_EQ(8u, map->GetUnitsPerBit());
  EXPECT_EQ(1u, map->GetSetCount());
  EXPECT_TRUE(map->IsSet(0));
  EXPECT_EQ(8u, pi->clusterSectors);
  std::uint32_t freeSectors = 0;
  EXPECT_EQ(ZK_OK, lswapEstimateFilesAndFreeSects(pi, &freeSectors));
  EXPECT_EQ(14336u - 8, freeSectors);
  fs->UnInit();
  CloseFileSystem(fs);
}

// The volume object is shared by everyone who has the partition open (a restore holds it while
// it repairs the volume and asks for its label): the entry points keyed by the partition leave a
// held volume open, with the changes its holder has not written yet.
TEST_F(LinuxSwap, EntryPointsLeaveAVolumeHeldOpenWithItsPendingChanges) {
  PI* pi = SwapDisk(8);
  ASSERT_NE(nullptr, pi);
  ASSERT_EQ(ZK_OK, lswapFormat(pi, nullptr, 0));
  pi = Reopen();
  FILESYSTEM* fs = nullptr;
  ASSERT_EQ(ZK_OK, OpenFileSystem(pi, &fs, 0, 0));
  ASSERT_EQ(ZK_OK, fs->Init());
  SECT_LIST bad;
  ASSERT_EQ(ZK_OK, bad.Add(80));
  ASSERT_EQ(ZK_OK, fs->AddBadSectors(&bad));
  pi->label[0] = 0;  // the label is read from the volume again
  char label[kPiTextSize] = {};
  EXPECT_EQ(ZK_OK, lswapGetLabel(pi, label, sizeof(label)));
  EXPECT_STREQ("SWAPSPACE2", label);
  LSWAP_CHECK_STATS stats;
  EXPECT_EQ(ZK_OK, lswapCheck(pi, &stats));
  EXPECT_EQ(8u, stats.badSectors);  // the holder's page, not the one on the disk
  std::uint32_t freeSectors = 0;
  EXPECT_EQ(ZK_OK, lswapEstimateFilesAndFreeSects(pi, &freeSectors));
  EXPECT_EQ(ZK_OK, fs->ClearBadClusters());
  EXPECT_EQ(ZK_OK, fs->AddBadSectors(&bad));
  EXPECT_EQ(ZK_OK, fs->UnInit());
  CloseFileSystem(fs);
  const auto page = HeaderPage();
  EXPECT_EQ((V1_FIELDS{1, 1791, 1, "SWAPSPACE2"}), Fields(page));
  EXPECT_EQ(10u, zk::LoadLE32(&page[1536]));
}

TEST_F(LinuxSwap, HeadersThatPromiseMoreThanThePartitionAreRefused) {
  PI* pi = SwapDisk(8);
  ASSERT_NE(nullptr, pi);
  ASSERT_EQ(ZK_OK, lswapFormat(pi, nullptr, 0));
  auto page = HeaderPage();
  zk::StoreLE32(&page[1028], 1792);  // one page more than the partition holds
  PutHeaderPage(page);
  pi = Reopen();
  FILESYSTEM* fs = nullptr;
  ASSERT_EQ(ZK_OK, OpenFileSystem(pi, &fs, 0, 0));
  EXPECT_EQ(ERR_SWAP_LARGER_THAN_PARTITION, fs->Init());
  fs->UnInit();
  CloseFileSystem(fs);
  EXPECT_EQ(ERR_SWAP_LARGER_THAN_PARTITION, lswapCheck(pi, nullptr));
  // A wrong version or a list longer than its room is a bad header.
  zk::StoreLE32(&page[1028], 1791);
  zk::StoreLE32(&page[1024], 2);
  PutHeaderPage(page);
  EXPECT_EQ(ERR_SWAP_BAD_HEADER, lswapCheck(Reopen(), nullptr));
  zk::StoreLE32(&page[1024], 1);
  zk::StoreLE32(&page[1032], 638);
  PutHeaderPage(page);
  EXPECT_EQ(ERR_SWAP_BAD_HEADER, lswapCheck(Reopen(), nullptr));
}

TEST_F(LinuxSwap, OldFormAreasAreCheckedAndResizedByTheirPageBits) {
  PI* pi = SwapDisk(8, "start=2048,size=8000,type=82");  // 1000 pages, room after it
  ASSERT_NE(nullptr, pi);
  // An old-form header written by hand: pages 1 to 999 usable except 500.
  std::vector<std::uint8_t> page(4096, 0);
  for (std::uint32_t p = 1; p < 1000; ++p)
    if (p != 500) page[p / 8] |= static_cast<std::uint8_t>(1u << (p % 8));
  std::memcpy(&page[4086], "SWAP-SPACE", 10);
  PutHeaderPage(page);
  pi = Reopen();
  ASSERT_EQ(FS_LINUX_SWAP, pi->fsCode);
  char label[11];
  ASSERT_EQ(ZK_OK, lswapGetLabel(pi, label, sizeof(label)));
  EXPECT_STREQ("SWAP-SPACE", label);
  LSWAP_CHECK_STATS stats;
  ASSERT_EQ(ZK_OK, lswapCheck(pi, &stats));
  EXPECT_EQ(8u, stats.badSectors);

  // Shrinking clears the dropped pages' bits; the partition table follows.
  ASSERT_EQ(ZK_OK, lswapResize(pi, 6000, 0));
  auto now = HeaderPage();
  EXPECT_EQ(0, ((now[749 / 8] >> (749 % 8)) & 1) ^ 1);  // page 749 still usable
  EXPECT_EQ(0, now[750 / 8] >> (750 % 8) & 1);      // page 750 dropped
  EXPECT_EQ(0, std::memcmp(&now[4086], "SWAP-SPACE", 10));
  EXPECT_NE(std::string::npos, Shell("sfdisk -d " + Quote(image_) + " 2>/dev/null").find("size=        6000"));
  pi = Reopen();
  EXPECT_EQ(ZK_OK, lswapCheck(pi, &stats));
  // Growing sets the new pages' bits.
  ASSERT_EQ(ZK_OK, lswapResize(pi, 9000, 0));
  now = HeaderPage();
  EXPECT_EQ(1, now[1124 / 8] >> (1124 % 8) & 1);
  EXPECT_EQ(0, now[1125 / 8] >> (1125 % 8) & 1);
  pi = Reopen();
  EXPECT_EQ(ZK_OK, lswapCheck(pi, &stats));
  EXPECT_EQ(8u, stats.badSectors);  // page 500 is still out of use
}

TEST_F(LinuxSwap, ResizingAVersionOneAreaRewritesItsLastPage) {
  PI* pi = SwapDisk(8, "start=2048,size=8000,type=82");
  ASSERT_NE(nullptr, pi);
  for (std::uint32_t s : {900u * 8, 990u * 8}) InjectSectorFault(pi->disk->unit, kStart + s, DISK_FAULT::Read);
  ASSERT_EQ(ZK_OK, lswapFormat(pi, nullptr, 1));
  ClearDiskFaults();
  pi = Reopen();
  ASSERT_EQ(ZK_OK, lswapResize(pi, 7500, 0));  // 937 pages: page 990 leaves the list
  EXPECT_EQ((V1_FIELDS{1, 936, 1, "SWAPSPACE2"}), Fields(HeaderPage()));
  pi = Reopen();
  EXPECT_EQ(7500u, pi->sectorCount);
  ASSERT_EQ(ZK_OK, lswapResize(pi, 9000, 0));
  EXPECT_EQ(MkswapFields(9000).lastPage, Fields(HeaderPage()).lastPage);
  EXPECT_EQ(ZK_OK, lswapCheck(Reopen(), nullptr));
}

}  // namespace
