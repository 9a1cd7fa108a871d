// Lookups and space checks over the partition models of images that sfdisk lays out, judged by
// `sfdisk -d`.
#include <gtest/gtest.h>

#include "tests/server/ops/control_file.h"

#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "disk/drive_info.h"
#include "disk/pi.h"
#include "foundation/ui_bridge.h"
#include "engine/operations/feature_settings.h"
#include "engine/operations/partition_lookup.h"
#include "engine/operations/partition_select.h"
#include "engine/operations/partition_text.h"
#include "tests/server/ops/fake_info.h"
#include "tests/server/ops/sfdisk_fixture.h"
#include "tests/support/run_command.h"

namespace {

const std::string kSbin = "PATH=\"$PATH:/sbin:/usr/sbin\" ";

using PART = std::tuple<std::uint32_t, std::uint32_t, unsigned>;  // start, size, type

std::vector<PART> SfdiskDump(const std::string& image) {
  std::vector<PART> v;
  std::istringstream in(zktest::RunCommand(kSbin + "sfdisk -d " + image + " 2>/dev/null"));
  for (std::string line; std::getline(in, line);) {
    const auto start = line.find("start="), size = line.find("size="), type = line.find("type=");
    if (start == std::string::npos || size == std::string::npos || type == std::string::npos) continue;
    v.emplace_back(static_cast<std::uint32_t>(std::stoul(line.substr(start + 6))),
                   static_cast<std::uint32_t>(std::stoul(line.substr(size + 5))),
                   static_cast<unsigned>(std::stoul(line.substr(type + 5), nullptr, 16)));
  }
  return v;
}

class LookupTest : public zktest::SfdiskFixture {
 protected:
  void TearDown() override {
    SetMinCopySectsSource(nullptr);
    SetResizeOptionsDialog(nullptr);
    SfdiskFixture::TearDown();
  }
};

// Three primaries (10, 4 and 10 MiB) and the container with two logicals (4 and 5 MiB); free space
// before the first partition and at the end.
const char kMixed[] =
    "label: dos\\nsize=10MiB,type=6\\nsize=4MiB,type=7\\nsize=10MiB,type=b\\ntype=5\\n"
    "size=4MiB,type=83\\nsize=5MiB,type=82\\n";

TEST_F(LookupTest, PartitionsByNumberAgreeWithSfdisk) {
  const std::string image = Layout("mixed.img", kMixed);
  DRIVE_INFO* disk = Open(image);
  ASSERT_NE(nullptr, disk);
  const std::vector<PART> dump = SfdiskDump(image);
  ASSERT_EQ(6u, dump.size());

  // Without the container and free space, numbers 1 to 5 are the partitions in disk order.
  std::set<PART> found;
  for (std::uint32_t i = 1; i <= 5; ++i) {
    PI* pi = nullptr;
    UI_PARTITION_INFO r{};
    ASSERT_EQ(ZK_OK, FindPartition(1, i, &pi, &r, false, false));
    ASSERT_NE(nullptr, pi) << i;
    EXPECT_NE(FS_EPBR, pi->fsCode);
    EXPECT_EQ(pi->sectorCount / 2048.0, r.sizeMB);
    found.insert({pi->startSector, pi->sectorCount, pi->typeByte});
  }
  std::set<PART> expected(dump.begin(), dump.end());
  expected.erase({51200, 79872, 5});
  EXPECT_EQ(expected, found);
  PI* none = nullptr;
  EXPECT_EQ(ZK_OK, FindPartition(1, 6, &none, nullptr, false, false));
  EXPECT_EQ(nullptr, none);

  // With the container and free space every record but the placeholders has a number; the
  // global numbers of one disk are its own.
  std::uint32_t all = 0;
  for (PI* p = disk->firstPi; p; p = p->next)
    if (p->fsCode != FS_EPBR) ++all;
  std::set<PART> withContainer;
  for (std::uint32_t n = 1; n <= all; ++n) {
    PI* pi = nullptr;
    ASSERT_EQ(ZK_OK, FindPartitionByIndex(n, &pi));
    ASSERT_NE(nullptr, pi) << n;
    EXPECT_EQ(1u, GetDiskOfPartition(n));
    if (pi->fsCode != FS_FREE) withContainer.insert({pi->startSector, pi->sectorCount, pi->typeByte});
  }
  EXPECT_EQ(std::set<PART>(dump.begin(), dump.end()), withContainer);
  EXPECT_EQ(ERR_PARTITION_NOT_FOUND, FindPartitionByIndex(all + 1, &none));
  EXPECT_EQ(0u, GetDiskOfPartition(all + 1));

  DRIVE_INFO* d = nullptr;
  EXPECT_EQ(ZK_OK, FindDiskByNumber(&d, 1));
  EXPECT_EQ(disk, d);
  EXPECT_EQ(ERR_BAD_DRIVE_NUMBER, FindDiskByNumber(&d, 2));
  EXPECT_EQ(ERR_BAD_DRIVE_NUMBER, FindDiskByNumber(&d, 0));
  EXPECT_TRUE(bridge_.messages.empty());
}

TEST_F(LookupTest, EmptyDiskListFindsNothingQuietly) {
  Close();
  for (std::uint32_t n : {0u, 1u, 5u}) {
    PI* pi = nullptr;
    EXPECT_EQ(ERR_PARTITION_NOT_FOUND, FindPartitionByIndex(n, &pi));
    EXPECT_EQ(nullptr, pi);
  }
  PI* pi = nullptr;
  EXPECT_EQ(ZK_OK, FindPartition(1, 1, &pi, nullptr, true, true));
  EXPECT_EQ(nullptr, pi);
  EXPECT_TRUE(bridge_.messages.empty());
  EXPECT_TRUE(bridge_.boxes.empty());
}

TEST_F(LookupTest, TableTrackOverhead) {
  // With a container that holds EPBRs the first logical's table track is already there.
  DRIVE_INFO* disk = Open(Layout("ext.img", kMixed));
  ASSERT_NE(nullptr, disk);
  PI* logical = nullptr;
  ASSERT_EQ(ZK_OK, FindPartition(1, 4, &logical, nullptr, false, false));
  ASSERT_EQ(53248u, logical->startSector);
  ASSERT_TRUE(logical->flags & PI_FLAG_LOGICAL);
  double mb = -1;
  EXPECT_EQ(ZK_OK, GetTableTrackOverheadMB(logical, 2, &mb));
  EXPECT_DOUBLE_EQ(32 / 2048.0, mb);
  Close();

  // Without a container each logical needs a track of its own.
  DRIVE_INFO* plain = Open(Layout("plain.img", "label: dos\\nstart=2048,size=20480,type=6\\n"));
  ASSERT_NE(nullptr, plain);
  PI* first = nullptr;
  ASSERT_EQ(ZK_OK, FindPartition(1, 1, &first, nullptr, false, false));
  EXPECT_EQ(ZK_OK, GetTableTrackOverheadMB(first, 2, &mb));
  EXPECT_DOUBLE_EQ(2 * 32 / 2048.0, mb);
}

ZKRESULT MinCopyHalf(PI* pi, std::uint32_t* sectors) {
  *sectors = pi->sectorCount / 2;
  return ZK_OK;
}

TEST_F(LookupTest, CopySpaceChecks) {
  // A 10 MiB FAT source; targets of 10 MiB (the FAT32 primary) and 4 MiB (the logical Linux).
  DRIVE_INFO* disk = Open(Layout("space.img", kMixed));
  ASSERT_NE(nullptr, disk);
  // The table repair at open asks about the CHS values that sfdisk wrote for another geometry;
  // only the space checks' boxes count here.
  bridge_.boxes.clear();
  PI* fat = nullptr;
  PI* linux = nullptr;
  PI* swap = nullptr;
  ASSERT_EQ(ZK_OK, FindPartition(1, 1, &fat, nullptr, false, false));
  ASSERT_EQ(ZK_OK, FindPartition(1, 4, &linux, nullptr, false, false));
  ASSERT_EQ(ZK_OK, FindPartition(1, 3, &swap, nullptr, false, false));
  ASSERT_EQ(8192u, linux->sectorCount);
  ASSERT_EQ(20480u, fat->sectorCount);
  ASSERT_EQ(20480u, swap->sectorCount);
  // The image has no file systems: the source counts as a formatted FAT partition.
  fat->fsCode = FS_FAT;

  SELECTED_PARTITION one{fat, 10.0, nullptr, {}};
  std::int32_t choice = 5;
  // The 10 MiB target holds it exactly.
  EXPECT_EQ(ZK_OK, CheckCopySpace(swap, &one, &choice, false));
  // A 4 MiB target is too small for the 10 MiB partition.
  EXPECT_EQ(ERR_NO_SPACE_FOR_PARTITIONS, CheckCopySpace(linux, &one, &choice, false));
  ASSERT_EQ(1u, bridge_.boxes.size());
  EXPECT_EQ(0x10001001u, bridge_.boxes[0].second);
  // Shrunk below 4 MiB it fits once the copy may be smaller.
  SetMinCopySectsSource(MinCopyHalf);
  one.selectedSizeMB = 3.0;
  // The minimum copy is 5 MiB: still too big.
  EXPECT_EQ(ERR_NO_SPACE_FOR_PARTITIONS, CheckCopySpace(linux, &one, &choice, false));

  // Two partitions that do not fit together ask for shrinking.
  SELECTED_PARTITION second{swap, 10.0, nullptr, {}};
  SELECTED_PARTITION first{fat, 10.0, &second, {}};
  bridge_.boxes.clear();
  EXPECT_EQ(ERR_NO_SPACE_FOR_PARTITIONS, CheckCopySpace(swap, &first, &choice, false));
  ASSERT_EQ(1u, bridge_.boxes.size());
  EXPECT_TRUE(bridge_.messages.empty());

  // Room to spare asks the resize options when interactive; -1 cancels.
  static std::int32_t answer;
  SetResizeOptionsDialog([](std::int32_t* c, std::uint32_t options) {
    EXPECT_EQ(14u, options);
    *c = answer;
  });
  PI* container = nullptr;
  ASSERT_EQ(ZK_OK, FindPartition(1, 4, &container, nullptr, true, false));
  ASSERT_EQ(FS_EXTENDED, container->fsCode);
  answer = 2;
  one.selectedSizeMB = 10.0;
  EXPECT_EQ(ZK_OK, CheckCopySpace(container, &one, &choice, true));
  EXPECT_EQ(2, choice);
  answer = -1;
  EXPECT_EQ(ERR_USER_CANCELLED, CheckCopySpace(container, &one, &choice, true));
  EXPECT_EQ(std::vector<std::uint32_t>{ERR_USER_CANCELLED}, bridge_.messages);
}

TEST_F(LookupTest, SelectedPartitionListSkipsContainerAndFreeSpace) {
  DRIVE_INFO* disk = Open(Layout("list.img", kMixed));
  ASSERT_NE(nullptr, disk);
  // The global numbers of the FAT partition, the container, the Linux partition and free space.
  std::uint32_t n = 0, fatN = 0, containerN = 0, linuxN = 0, freeN = 0;
  for (PI* p = disk->firstPi; p; p = p->next) {
    if (p->fsCode == FS_EPBR) continue;
    ++n;
    if (p->startSector == 2048) fatN = n;
    if (p->fsCode == FS_EXTENDED) containerN = n;
    if (p->startSector == 53248) linuxN = n;
    if (p->fsCode == FS_FREE) freeN = n;
  }
  ASSERT_TRUE(fatN && containerN && linuxN);
  FakeInfo info{std::vector<FAKE_PARTITION>(n)};
  CPartitionSelect* s = CreatePartitionSelect(&info);
  s->SetMode(SEL_MODE_MULTIPLE);
  for (std::uint32_t k : {fatN, containerN, linuxN, freeN}) s->Select(k);
  s->SetSelectedSize(linuxN, 7.5);
  SELECTED_PARTITION* list = nullptr;
  ASSERT_EQ(ZK_OK, BuildSelectedPartitionList(s, &list));
  ASSERT_NE(nullptr, list);
  ASSERT_NE(nullptr, list->next);
  EXPECT_EQ(nullptr, list->next->next);
  EXPECT_EQ(2048u, list->record->startSector);
  EXPECT_EQ(53248u, list->next->record->startSector);
  EXPECT_EQ(7.5, list->next->selectedSizeMB);
  EXPECT_FALSE(IsNotInList(list->record, list));
  PI* other = nullptr;
  FindPartition(1, 2, &other, nullptr, false, false);
  ASSERT_EQ(22528u, other->startSector);
  EXPECT_TRUE(IsNotInList(other, list));
  FreeSelectedPartitionList(&list);
  EXPECT_EQ(nullptr, list);
  EXPECT_TRUE(IsNotInList(other, nullptr));
  s->Release();
}

TEST(LookupTables, ClusterSizesAndImageableCodes) {
  const std::pair<std::uint32_t, std::uint32_t> sizes[] = {
      {4096, 4}, {512, 512}, {3000, 0}, {1024, 1}, {131072, 128}, {262144, 0}, {0, 0}};
  for (auto [bytes, kb] : sizes) EXPECT_EQ(kb, ClusterSizeToKB(bytes)) << bytes;
  for (std::uint8_t fs = 0; fs <= 17; ++fs) {
    const bool expect = fs == 1 || fs == 4 || fs == 7 || fs == 9 || fs == 12 || fs == 15;
    EXPECT_EQ(expect, IsImageableFsType(fs)) << int(fs);
  }
  {
    zktest::ScopedControlFile netware("[DLFeatures]\r\nNetwareFileSystem=1\r\n");
    ASSERT_TRUE(netware.opened());
    EXPECT_TRUE(IsImageableFsType(13));
  }
  EXPECT_FALSE(IsImageableFsType(13));
}

TEST(LookupTables, SizesRoundThroughTheirDisplayedText) {
  PI pi;
  pi.fsCode = FS_FAT;
  pi.sectorCount = 2048 * 10 + 1124;  // 10.548... MB
  double mb = 0;
  EXPECT_EQ(ZK_OK, GetMinCopyMB(&pi, &mb));
  EXPECT_EQ(10.5, mb);
  // The used size counts in whole MB when it is above the partition's minimum.
  pi.usedSectors = 2048 * 12 + 2000;
  EXPECT_EQ(ZK_OK, GetPartitionMinSizeMB(&pi, &mb));
  EXPECT_EQ(12.0, mb);
  pi.usedSectors = 0;
  EXPECT_EQ(ZK_OK, GetPartitionMinSizeMB(&pi, &mb));
  EXPECT_EQ(10.5, mb);
  EXPECT_EQ(ERR_BAD_POINTER, GetMinCopyMB(nullptr, &mb));
}

}  // namespace
