#include "disk/lilo.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "disk/drive_info.h"
#include "disk/pi.h"
#include "tests/disk/lilo_layout.h"
#include "tests/disk/model_fixture.h"

namespace {

using zktest::LILO_LAYOUT;

class Lilo : public ModelFixture {
 protected:
  // A loader on an ext2 partition of a disk with the given geometry; skipped without e2fsprogs.
  bool Make(zktest::LILO_GEOMETRY g, std::uint32_t diskSectors, const std::string& commandLine = "ro root=301") {
    if (!zktest::HaveTool("mkfs.ext2") || !zktest::HaveTool("debugfs")) return false;
    layout_ = std::make_unique<LILO_LAYOUT>(dir_, g, diskSectors, commandLine);
    if (!layout_->ok()) ADD_FAILURE() << "layout not made";
    return layout_->ok();
  }
  DRIVE_INFO* OpenLayout() {
    DISK_MAP_ENTRY e = Disk(layout_->disk(), true);
    e.heads = layout_->geometry().heads;
    e.sectorsPerTrack = layout_->geometry().sectorsPerTrack;
    EXPECT_EQ(ZK_OK, OpenLib({e}));
    return Nth(0);
  }
  // Moves the partition to newStart and opens the disk: its ext2 record.
  PI* MoveAndOpen(std::uint32_t newStart) {
    layout_->MovePartition(newStart);
    PI* ext2 = Ext2Record(OpenLayout());
    EXPECT_NE(ext2, nullptr);
    EXPECT_EQ(ext2 ? ext2->startSector : 0, newStart);
    return ext2;
  }
  static PI* Ext2Record(DRIVE_INFO* disk) {
    for (PI* p = disk ? disk->firstPi : nullptr; p; p = p->next)
      if (p->fsCode == FS_EXT2) return p;
    return nullptr;
  }
  zktest::LILO_WALK WalkMbr() { return zktest::WalkLilo(layout_->disk(), 0, layout_->geometry()); }
  zktest::LILO_WALK WalkPartition(std::uint32_t start) {
    return zktest::WalkLilo(layout_->disk(), std::uint64_t{start} * 512, layout_->geometry());
  }

  std::unique_ptr<LILO_LAYOUT> layout_;
};

// Both boot sectors (the MBR's short layout and the partition's long one) share one map file; the
// partition moves by less than its length, so an address moved twice would land in the wrong place.
TEST_F(Lilo, EveryAddressNamesTheSameDataAfterTheMove) {
  const zktest::LILO_GEOMETRY g{4, 16};
  if (!Make(g, 8192)) GTEST_SKIP() << "mkfs.ext2 and debugfs are needed";
  const zktest::LILO_WALK mbrBefore = WalkMbr();
  const zktest::LILO_WALK partBefore = WalkPartition(LILO_LAYOUT::kPartStart);
  ASSERT_TRUE(mbrBefore.tableChecksumHolds);
  ASSERT_EQ(mbrBefore.kernelSectors.size(), 2 + LILO_LAYOUT::kKernelBlocks);

  const std::uint32_t newStart = 3072;
  PI* ext2 = MoveAndOpen(newStart);
  ASSERT_NE(ext2, nullptr);
  EXPECT_EQ(ZK_OK, UpdateLiloAllDisks(ext2, LILO_LAYOUT::kPartStart, newStart));
  zkLibClose();

  for (const zktest::LILO_WALK& after : {WalkMbr(), WalkPartition(newStart)}) {
    EXPECT_TRUE(after.tableChecksumHolds);
    EXPECT_TRUE(after.data == mbrBefore.data);
    EXPECT_TRUE(after.data == partBefore.data);
    // debugfs, reading the moved file system, puts the kernel and the initial RAM disk exactly
    // where the rewritten maps say.
    const std::string moved = layout_->ExtractPartition(newStart, "moved.img");
    const auto files = zktest::Ext2FilesBlocks(moved, {"/boot/vmlinuz", "/boot/initrd"});
    const std::vector<std::uint32_t> kernel(after.kernelSectors.begin() + 2, after.kernelSectors.end());
    std::vector<std::uint32_t> expected;
    for (std::uint32_t b : files[0]) expected.push_back(newStart + 2 * b);
    EXPECT_EQ(kernel, expected);
    expected.clear();
    for (std::uint32_t b : files[1]) expected.push_back(newStart + 2 * b);
    EXPECT_EQ(after.initrdSectors, expected);
  }
  // The file system around the map file is untouched.
  int status = -1;
  zktest::RunCommand("PATH=\"$PATH:/sbin:/usr/sbin\" e2fsck -fn " + layout_->ExtractPartition(newStart, "check.img") +
                         " >/dev/null 2>&1",
                     &status);
  EXPECT_EQ(status, 0);
}

// Moving the partition past cylinder 1023 leaves no CHS form for the kernel's addresses: the update
// fails and nothing on the disk changes, not even the addresses that could have moved.
TEST_F(Lilo, AddressThatCannotFitItsFormIsAnErrorAndNothingIsWritten) {
  const zktest::LILO_GEOMETRY g{2, 4};  // 8 sectors a cylinder: cylinder 1024 starts at sector 8192
  if (!Make(g, 16384)) GTEST_SKIP() << "mkfs.ext2 and debugfs are needed";
  const std::uint32_t newStart = 9216;
  PI* ext2 = MoveAndOpen(newStart);
  ASSERT_NE(ext2, nullptr);
  const std::uint64_t before = zktest::FileChecksum(layout_->disk());
  EXPECT_EQ(ERR_LILO_ADDRESS_UNFIT, UpdateLilo(Nth(0), nullptr, ext2, LILO_LAYOUT::kPartStart,
                                               LILO_LAYOUT::kPartStart + LILO_LAYOUT::kPartSectors, 0, g.heads,
                                               g.sectorsPerTrack, newStart));
  EXPECT_EQ(ERR_LILO_ADDRESS_UNFIT, UpdateLiloAllDisks(ext2, LILO_LAYOUT::kPartStart, newStart));
  zkLibClose();
  EXPECT_EQ(before, zktest::FileChecksum(layout_->disk()));
}

TEST_F(Lilo, BootSectorsWithoutTheLoaderOrOfAnotherStageAreLeftAlone) {
  const zktest::LILO_GEOMETRY g{4, 16};
  if (!Make(g, 8192)) GTEST_SKIP() << "mkfs.ext2 and debugfs are needed";
  // MBR: no signature; partition: stage 2.
  std::uint8_t plain[6] = {'N', 'O', 'N', 'E', 0, 0};
  zktest::WriteFileRange(layout_->disk(), 2, plain, sizeof(plain));
  std::uint8_t stage2[2] = {2, 0};
  zktest::WriteFileRange(layout_->disk(), std::uint64_t{LILO_LAYOUT::kPartStart} * 512 + 10, stage2, 2);
  const std::uint32_t newStart = 3072;
  PI* ext2 = MoveAndOpen(newStart);
  ASSERT_NE(ext2, nullptr);
  const std::uint64_t before = zktest::FileChecksum(layout_->disk());
  EXPECT_EQ(ZK_OK, UpdateLiloAllDisks(ext2, LILO_LAYOUT::kPartStart, newStart));
  zkLibClose();
  EXPECT_EQ(before, zktest::FileChecksum(layout_->disk()));
}

// A descriptor table that lies on a partition that is not ext2 ends one boot sector's update with
// its code; the update of every disk counts it as nothing to do.
TEST_F(Lilo, TablesOutsideExt2AreNothingToDo) {
  const zktest::LILO_GEOMETRY g{4, 16};
  if (!Make(g, 8192)) GTEST_SKIP() << "mkfs.ext2 and debugfs are needed";
  const std::uint32_t newStart = 3072;
  layout_->MovePartition(newStart);
  // The same bytes, but the entry says FAT16: no ext2 partition on the disk.
  zktest::WriteCraftedTable(layout_->disk(), 0, {{0, 0x06, newStart, LILO_LAYOUT::kPartSectors, newStart, 0}},
                            {g.heads, g.sectorsPerTrack});
  DRIVE_INFO* disk = OpenLayout();
  ASSERT_NE(disk, nullptr);
  PI* part = nullptr;
  for (PI* p = disk->firstPi; p; p = p->next)
    if (p->startSector == newStart) part = p;
  ASSERT_NE(part, nullptr);
  EXPECT_EQ(ERR_LILO_OUTSIDE_EXT2, UpdateLilo(disk, nullptr, part, LILO_LAYOUT::kPartStart,
                                              LILO_LAYOUT::kPartStart + LILO_LAYOUT::kPartSectors, 0, g.heads,
                                              g.sectorsPerTrack, newStart));
  EXPECT_EQ(ZK_OK, UpdateLiloAllDisks(part, LILO_LAYOUT::kPartStart, newStart));
  zkLibClose();
}

// ---- Single addresses ----

TEST(LiloAddress, RelocationCases) {
  DRIVE_INFO target;
  target.diskNumber = 1;
  target.tableHeads = 16;
  target.tableSectorsPerTrack = 63;
  struct Case {
    const char* what;
    LILO_ADDRESS in;
    int changed;
    ZKRESULT error;
    LILO_ADDRESS out;
  };
  // Disk index 0, geometry 16 x 63, range [1000, 2000) moves to 501000.
  const Case cases[] = {
      {"linear inside", {0xE8, 0x03, 0xC0, 0x00, 4}, 1, ZK_OK, {0x08, 0xA5, 0xC1, 0x07, 4}},  // 1000 -> 501000
      {"linear before the range", {0xE7, 0x03, 0xC0, 0x00, 4}, 0, ZK_OK, {0xE7, 0x03, 0xC0, 0x00, 4}},
      {"linear at the end", {0xD0, 0x07, 0xC0, 0x00, 1}, 0, ZK_OK, {0xD0, 0x07, 0xC0, 0x00, 1}},
      {"other disk", {0xE8, 0x03, 0xC1, 0x00, 1}, 0, ZK_OK, {0xE8, 0x03, 0xC1, 0x00, 1}},
      {"not a hard disk", {0xE8, 0x03, 0x40, 0x00, 1}, 0, ZK_OK, {0xE8, 0x03, 0x40, 0x00, 1}},
      // CHS (0, 15, 56) = 15 * 63 + 55 = 1000 -> 501000 = cylinder 497, head 0, sector 25
      {"chs inside", {0x38, 0x00, 0x80, 15, 2}, 1, ZK_OK, {0x59, 0xF1, 0x81, 0, 2}},
      {"chs sector 0", {0x00, 0x00, 0x80, 15, 2}, 0, ZK_OK, {0x00, 0x00, 0x80, 15, 2}},
  };
  for (const Case& c : cases) {
    LILO_ADDRESS a = c.in;
    ZKRESULT error = ZK_OK;
    EXPECT_EQ(c.changed, RelocateSectorAddress(0, 16, 63, 1000, 2000, &target, 501000, &a, &error)) << c.what;
    EXPECT_EQ(c.error, error) << c.what;
    EXPECT_EQ(0, std::memcmp(&a, &c.out, sizeof(a))) << c.what;
  }
}

TEST(LiloAddress, MovesBeyondTheFormAreRefusedUnchanged) {
  DRIVE_INFO target;
  target.tableHeads = 16;
  target.tableSectorsPerTrack = 63;
  struct Case {
    const char* what;
    LILO_ADDRESS in;
    std::uint32_t newStart;
    std::uint16_t diskNumber;
  };
  const Case cases[] = {
      {"linear past 24 bits", {0xE8, 0x03, 0xC0, 0x00, 1}, 0xFFFFFF, 0},       // 0x1000000 - 1 + 1
      {"chs past cylinder 1023", {0x38, 0x00, 0x80, 15, 1}, 1024u * 16 * 63, 0},
      {"disk number past 6 bits", {0xE8, 0x03, 0xC0, 0x00, 1}, 5000, 64},
  };
  for (const Case& c : cases) {
    target.diskNumber = c.diskNumber;
    LILO_ADDRESS a = c.in;
    ZKRESULT error = ZK_OK;
    EXPECT_EQ(0, RelocateSectorAddress(0, 16, 63, 999, 2000, &target, c.newStart, &a, &error)) << c.what;
    EXPECT_EQ(ERR_LILO_ADDRESS_UNFIT, error) << c.what;
    EXPECT_EQ(0, std::memcmp(&a, &c.in, sizeof(a))) << c.what;
  }
  // The last sector that still fits moves.
  target.diskNumber = 0;
  LILO_ADDRESS a{0xE8, 0x03, 0xC0, 0x00, 1};
  ZKRESULT error = ZK_OK;
  EXPECT_EQ(1, RelocateSectorAddress(0, 16, 63, 1000, 2000, &target, 0xFFFFFF, &a, &error));
  EXPECT_EQ(ZK_OK, error);
  const LILO_ADDRESS last{0xFF, 0xFF, 0xC0, 0xFF, 1};
  EXPECT_EQ(0, std::memcmp(&a, &last, sizeof(a)));
}

// ---- Root devices ----

class LiloRoot : public Lilo {
 protected:
  // The command line and the kernel's root device word after a renumbering of the layout that
  // Make built; each case starts from the same kernel root device, 0x301.
  void Renumber(const std::string& line, std::uint32_t kind, std::uint32_t n, std::uint32_t o, std::string* lineAfter,
                std::uint16_t* rootAfter, ZKRESULT* result) {
    const std::uint64_t lineAt = std::uint64_t{layout_->MapSector(LILO_LAYOUT::kCommandLine)} * 512;
    const std::uint64_t rootAt = std::uint64_t{layout_->FileSectors("vmlinuz", LILO_LAYOUT::kPartStart)[0]} * 512 + 508;
    std::vector<char> text(512);
    std::memcpy(text.data(), line.data(), line.size());
    zktest::WriteFileRange(layout_->disk(), lineAt, text.data(), text.size());
    const std::uint8_t root[2] = {0x01, 0x03};
    zktest::WriteFileRange(layout_->disk(), rootAt, root, 2);
    DRIVE_INFO* disk = OpenLayout();
    LILO_HEADER header;
    ASSERT_EQ(ZK_OK, ReadLiloBootSector(disk, 0, &header));
    *result = UpdateLiloRootDevice(disk, &header, 0, n, kind, o);
    zkLibClose();
    const auto after = zktest::ReadFileRange(layout_->disk(), lineAt, 512);
    *lineAfter = std::string(reinterpret_cast<const char*>(after.data()), strnlen(reinterpret_cast<const char*>(after.data()), 512));
    const auto word = zktest::ReadFileRange(layout_->disk(), rootAt, 2);
    *rootAfter = static_cast<std::uint16_t>(word[0] | word[1] << 8);
  }
};

TEST_F(LiloRoot, RenumberingRules) {
  if (!Make({4, 16}, 8192)) GTEST_SKIP() << "mkfs.ext2 and debugfs are needed";
  struct Case {
    std::string line;
    std::uint32_t kind, n, o;
    std::string lineAfter;
    std::uint16_t rootAfter;  // the kernel says 0x301
    ZKRESULT result;
  };
  const Case cases[] = {
      {"ro root=303", 2, 5, 3, "ro root=305", 0x301, ZK_OK},
      {"ro root=301 quiet", 2, 5, 1, "ro root=305 quiet", 0x305, ZK_OK},
      {"root=0306 ro", 4, 5, 0, "root=0305 ro", 0x301, ZK_OK},
      {"root=0306 ro", 4, 7, 0, "root=0306 ro", 0x301, ZK_OK},
      // A root on the removed partition itself is left: its neighbour must not inherit it.
      {"root=0305 root=0306", 4, 5, 0, "root=0305 root=0305", 0x301, ZK_OK},
      {"root=306 root=0307", 3, 6, 0, "root=307 root=0308", 0x301, ZK_OK},
      {"root=345 root=1605 root=30", 3, 5, 0, "root=345 root=1605 root=30", 0x301, ZK_OK},  // other disks, too short
      {"root=301", 9, 5, 1, "root=301", 0x301, ZK_OK},
      {"root=301", 2, 99, 1, "root=301", 0x301, ZK_OK},  // numbers above 98 do nothing
      {"root=301", 2, 64, 1, "root=301", 0x301, ERR_LILO_ADDRESS_UNFIT},
  };
  for (const Case& c : cases) {
    std::string after;
    std::uint16_t root = 0;
    ZKRESULT r = 0;
    Renumber(c.line, c.kind, c.n, c.o, &after, &root, &r);
    EXPECT_EQ(c.result, r) << c.line;
    EXPECT_EQ(c.lineAfter, after) << c.line << " kind " << c.kind;
    EXPECT_EQ(c.rootAfter, root) << c.line << " kind " << c.kind;
  }
}

}  // namespace
