#include "disk/zklib.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "disk/disk_codes.h"
#include "disk/drive_info.h"
#include "disk/phy_io.h"
#include "tests/disk/disk_fixture.h"

namespace {

using ZkLib = DiskLibFixture;

TEST_F(ZkLib, ScanMakesRecordsForHardDisksInMapOrder) {
  const std::string a = dir_ / "a.img", b = dir_ / "b.img", c = dir_ / "c.img", d = dir_ / "d.img";
  for (const auto& p : {a, b, c, d}) zktest::MakeImage(p, 2048, false);
  ASSERT_EQ(ZK_OK, OpenLib({Disk(a, true), Disk(b, false, DISK_KIND::Removable), Disk(c, false, DISK_KIND::CdRom),
                            Disk(d, false)}));
  DRIVE_INFO* first = Nth(0);
  DRIVE_INFO* second = Nth(1);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(nullptr, second->next);
  // A removable unit uses up a disk number, a CD-ROM none.
  EXPECT_EQ(0u, first->unit);
  EXPECT_EQ(0u, first->diskNumber);
  EXPECT_EQ(3u, second->unit);
  EXPECT_EQ(2u, second->diskNumber);
  // Free-space records were built for both (a disk smaller than a cylinder gets none).
  EXPECT_EQ(DRIVE_FLAG_FIRST | DRIVE_FLAG_FREE_PIS, first->flags);
  EXPECT_EQ(DRIVE_FLAG_AFTER_CDROM | DRIVE_FLAG_FREE_PIS, second->flags);
  EXPECT_EQ(0xFFFF, first->driveParamWord);
  EXPECT_STREQ("000.000.000.000", first->remoteAddress);
  EXPECT_EQ(nullptr, first->sectorCache);

  EXPECT_EQ(ZK_OK, zkLibClose());
  DRIVE_INFO* head = first;
  zkGetDiskList(&head);
  EXPECT_EQ(nullptr, head);
}

TEST_F(ZkLib, EmptyMapOpensWithoutDisksAndBadMapFails) {
  ASSERT_EQ(ZK_OK, OpenLib({}));
  EXPECT_EQ(nullptr, Nth(0));
  zkLibClose();

  // A disk that cannot be opened fails the whole open: units must not shift.
  EXPECT_EQ(10002u, OpenLib({Disk(dir_ / "absent.img", false)}));
  EXPECT_EQ(nullptr, Nth(0));
  // Opening again after the failure works.
  zktest::MakeImage(dir_ / "absent.img", 64, false);
  EXPECT_EQ(ZK_OK, OpenLib({Disk(dir_ / "absent.img", false)}));
}

TEST_F(ZkLib, DisksComeFromTheEnvironmentWhenTheProgramGivesNoMap) {
  const std::string a = dir_ / "a.img", b = dir_ / "b.img";
  zktest::MakeImage(a, 64, false);
  zktest::MakeImage(b, 64, false);
  UseDiskMap(nullptr);
  setenv("ZK_DISKS", (a + ":" + b).c_str(), 1);
  const ZKRESULT r = zkLibOpen();
  unsetenv("ZK_DISKS");
  ASSERT_EQ(ZK_OK, r);
  ASSERT_TRUE(Nth(1));
  EXPECT_EQ(nullptr, Nth(2));
  // Listed disks are read-only.
  std::uint8_t sector[512] = {};
  EXPECT_EQ(ERR_WRITE_FAULT, phyWrite(Nth(0), 0, sector, 1));
}

TEST_F(ZkLib, GeometryAndExtendedBiosRules) {
  struct Case {
    const char* what;
    std::uint64_t sectors;
    std::uint32_t sw;
    std::uint32_t cylinders, flags, usable;
  };
  constexpr std::uint32_t kCyl = 255 * 63;
  const Case cases[] = {
      {"1024 cylinders", kCyl * 1024ULL, 0, 1024, 0, kCyl * 1024},
      {"1025 cylinders", kCyl * 1025ULL + 7, 0, 1025, DRIVE_FLAG_EXT_BIOS, kCyl * 1025 + 7},
      {"1025 cylinders, ignore extended BIOS", kCyl * 1025ULL, SW_IEB, 1025, 0, kCyl * 1024},
      {"small disk, use extended BIOS", kCyl * 10ULL, SW_UEB, 10, DRIVE_FLAG_EXT_BIOS, kCyl * 10},
      {"probe past the end grows nothing", kCyl * 10ULL + 100, SW_CEC, 10, 0, kCyl * 10 + 100},
  };
  for (const auto& c : cases) {
    const std::string img = dir_ / "g.img";
    zktest::MakeImage(img, c.sectors, false);
    if (c.sw) SetDiskSwitch(c.sw, true);
    ASSERT_EQ(ZK_OK, OpenLib({Disk(img, false)})) << c.what;
    DRIVE_INFO* d = Nth(0);
    ASSERT_TRUE(d);
    EXPECT_EQ(c.cylinders, d->cylinders) << c.what;
    EXPECT_EQ(c.cylinders, d->tableCylinders) << c.what;
    EXPECT_EQ(255, d->heads) << c.what;
    EXPECT_EQ(63, d->GetSectorsPerTrack()) << c.what;
    EXPECT_EQ(c.flags, d->flags & DRIVE_FLAG_EXT_BIOS) << c.what;
    EXPECT_EQ(kCyl * 1024, d->chsLimitSectors) << c.what;
    // The disk's real size, also where it is not a whole number of cylinders.
    EXPECT_EQ(c.sectors, d->totalSectors) << c.what;
    EXPECT_EQ(c.usable, d->usableSectors) << c.what;
    EXPECT_EQ(c.sectors * 512, zktest::FileSize(img)) << c.what;
    zkLibClose();
    if (c.sw) SetDiskSwitch(c.sw, false);
  }
}

TEST_F(ZkLib, TableGeometryComesFromTheMbrEntries) {
  const std::string img = dir_ / "t.img";
  zktest::MakeImage(img, 16 * 32 * 100, false);
  std::uint8_t s0[512] = {};
  zktest::PutTableEntry(s0, 0, 0x06, 32, 16 * 32 * 99 - 32, 15, 32, 98);
  s0[440] = 0x78;
  zktest::WriteFileRange(img, 0, s0, 512);
  ASSERT_EQ(ZK_OK, OpenLib({Disk(img, false)}));
  DRIVE_INFO* d = Nth(0);
  ASSERT_TRUE(d);
  EXPECT_EQ(16, d->tableHeads);
  EXPECT_EQ(32, d->tableSectorsPerTrack);
  EXPECT_EQ(100u, d->cylinders);
}

TEST(ZkLibHelpers, UserGeometryAppliesToTheNamedDiskOnly) {
  struct Case {
    const char* value;
    std::uint16_t diskNumber;
    std::uint32_t cylinders;
    std::uint16_t heads, spt;
  };
  const Case cases[] = {
      {"1,2000", 0, 2000, 255, 63},
      {"1,2000,16,32", 0, 2000, 16, 32},
      {"2,2000,16,32", 0, 500, 255, 63},  // another disk
      {"2,2000,16,32", 1, 2000, 16, 32},
      {"1,", 0, 500, 255, 63},            // too short
      {"1,123456789012345678", 0, 500, 255, 63},  // longer than 19 characters
      {"1,300,70000,63", 0, 300, 70000 & 0xFFFF, 63},  // heads kept in 16 bits
  };
  for (const auto& c : cases) {
    DRIVE_INFO d;
    d.diskNumber = c.diskNumber;
    d.cylinders = 500;
    d.heads = 255;
    d.sectorsPerTrack = 63;
    AdjustDiskGeometry(&d, c.value);
    EXPECT_EQ(c.cylinders, d.cylinders) << c.value;
    EXPECT_EQ(c.heads, d.heads) << c.value;
    EXPECT_EQ(c.spt, d.sectorsPerTrack) << c.value;
  }
}

TEST(ZkLibHelpers, LbaToChsUsesTheTableGeometry) {
  DRIVE_INFO d;
  d.tableHeads = 255;
  d.tableSectorsPerTrack = 63;
  d.heads = 16;  // the size geometry plays no part
  struct Case {
    std::uint32_t lba, c;
    std::uint16_t h, s;
  };
  for (const Case& k : {Case{0, 0, 0, 1}, Case{62, 0, 0, 63}, Case{63, 0, 1, 1}, Case{16064, 0, 254, 63},
                        Case{16065, 1, 0, 1}, Case{16450559, 1023, 254, 63}, Case{0xFFFFFFFF, 267349, 89, 4}}) {
    std::uint32_t c = 0;
    std::uint16_t h = 0, s = 0;
    LbaToChs(k.lba, &d, &c, &h, &s);
    EXPECT_EQ(k.c, c) << k.lba;
    EXPECT_EQ(k.h, h) << k.lba;
    EXPECT_EQ(k.s, s) << k.lba;
  }
}

TEST(ZkLibHelpers, LaunchPathIsTheProgramFolder) {
  char path[4096];
  const std::size_t n = zkGetLaunchPath(path, sizeof(path));
  ASSERT_GT(n, 1u);
  EXPECT_EQ('/', path[n - 1]);
  EXPECT_EQ(std::filesystem::canonical("/proc/self/exe").parent_path().string() + "/", path);
  char tiny[4];
  EXPECT_EQ(0u, zkGetLaunchPath(tiny, sizeof(tiny)));
  EXPECT_EQ(0, tiny[0]);

  char text[] = "LABEL   ";
  TrimTrailingBlanks(text);
  EXPECT_STREQ("LABEL", text);
  char blanks[] = "   ";
  TrimTrailingBlanks(blanks);
  EXPECT_STREQ("", blanks);
}

TEST_F(ZkLib, RemoveDiskUnlinksOnlyListedRecords) {
  const std::string a = dir_ / "a.img", b = dir_ / "b.img";
  zktest::MakeImage(a, 64, false);
  zktest::MakeImage(b, 64, false);
  ASSERT_EQ(ZK_OK, OpenLib({Disk(a, false), Disk(b, false)}));
  DRIVE_INFO stranger;
  EXPECT_EQ(ERR_BAD_POINTER, RemoveDisk(&stranger));
  DRIVE_INFO* second = Nth(1);
  second->flags |= DRIVE_FLAG_REMOTE;
  EXPECT_TRUE(IsDiskRemote(1));
  EXPECT_FALSE(IsDiskRemote(0));
  EXPECT_FALSE(IsDiskRemote(5));
  EXPECT_EQ(ZK_OK, RemoveDisk(Nth(0)));
  EXPECT_EQ(second, Nth(0));
  EXPECT_EQ(nullptr, Nth(1));
}

}  // namespace
