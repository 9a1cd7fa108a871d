#include "platform/disk/disk_services.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "tests/support/image_file.h"
#include "tests/support/run_command.h"

namespace {

constexpr std::uint32_t kSectors = 4096;  // 2 MiB

// Opens the driver over the given disks and closes it at the end.
class DriverFixture : public ::testing::Test {
 protected:
  void Open(std::vector<DISK_MAP_ENTRY> disks) {
    map_ = std::move(disks);
    UseDiskMap(&map_);
    std::uint32_t e = 0;
    driver_ = OpenDiskDevice(kDiskDriverDeviceName, &e);
    ASSERT_NE(kInvalidDiskDevice, driver_) << e << " " << DiskServicesErrorText();
  }
  void TearDown() override {
    ClearDiskFaults();
    if (driver_ != kInvalidDiskDevice) CloseDiskDevice(driver_, nullptr);
    UseDiskMap(nullptr);
    SetHostStateRoot("/");
  }
  DISK_MAP_ENTRY Disk(const std::string& path, bool writable) {
    DISK_MAP_ENTRY e;
    e.path = path;
    e.writable = writable;
    return e;
  }
  std::uint32_t Transfer(std::uint32_t code, std::uint32_t unit, std::uint32_t first, std::uint32_t count, void* buf) {
    VXD_SECTOR_REQUEST r{};
    r.unit = unit;
    r.firstSector = first;
    r.count = count;
    r.buffer = buf;
    std::uint32_t e = 0;
    return DiskDeviceIoControl(driver_, code, &r, sizeof(r), &e) ? 0 : e;
  }

  zktest::TempDir dir_;
  std::vector<DISK_MAP_ENTRY> map_;
  DISK_DEVICE driver_ = kInvalidDiskDevice;
};

TEST_F(DriverFixture, AnswersVersionInfoAndParameters) {
  const std::string a = dir_ / "a.img", b = dir_ / "b.img", c = dir_ / "c.img";
  zktest::MakeImage(a, 255ULL * 63 * 3 + 5, false);
  zktest::MakeImage(b, 100, false);
  zktest::MakeImage(c, 100, false);
  auto removable = Disk(b, false);
  removable.kind = DISK_KIND::Removable;
  auto cd = Disk(c, false);
  cd.kind = DISK_KIND::CdRom;
  Open({Disk(a, true), removable, cd});

  VXD_VERSION v{};
  std::uint32_t e = 0;
  ASSERT_TRUE(DiskDeviceIoControl(driver_, VXD_GET_VERSION, &v, sizeof(v), &e));
  EXPECT_EQ(0x2000000u, v.version);

  VXD_DRIVE_INFO info{};
  info.unit = 0;
  ASSERT_TRUE(DiskDeviceIoControl(driver_, VXD_GET_DRIVE_INFO, &info, sizeof(info), &e));
  EXPECT_EQ(255u * 63 * 3 + 5, info.actualLowSectors);
  EXPECT_EQ(0u, info.actualHighSectors);
  EXPECT_EQ(512u, info.actualBlockSize);
  EXPECT_EQ(255u, info.apparentHeads);
  EXPECT_EQ(63u, info.apparentSectorsPerTrack);
  EXPECT_EQ(3u, info.apparentCylinders);

  struct Case {
    std::uint32_t unit, flags;
  };
  for (const Case& c : {Case{0, VXD_DRIVE_WRITEABLE}, Case{1, VXD_DRIVE_REMOVABLE | VXD_DRIVE_NOT_COUNTED},
                        Case{2, VXD_DRIVE_CDROM}}) {
    VXD_DRIVE_PARAMS p{};
    p.unit = c.unit;
    ASSERT_TRUE(DiskDeviceIoControl(driver_, VXD_GET_DRIVE_PARAMS, &p, sizeof(p), &e));
    EXPECT_EQ(c.flags, p.flags) << c.unit;
    VXD_DRIVE_PARAMS x{};
    x.unit = c.unit;
    ASSERT_TRUE(DiskDeviceIoControl(driver_, VXD_GET_DRIVE_PARAMS_EX, &x, sizeof(x), &e));
    EXPECT_EQ(0u, x.flags);
  }

  // Past the map there is no unit; a record of the wrong size is refused.
  info.unit = 3;
  EXPECT_FALSE(DiskDeviceIoControl(driver_, VXD_GET_DRIVE_INFO, &info, sizeof(info), &e));
  EXPECT_EQ(WIN_ERROR_BAD_UNIT, e);
  EXPECT_FALSE(DiskDeviceIoControl(driver_, VXD_GET_DRIVE_INFO, &info, 24, &e));
  EXPECT_EQ(WIN_ERROR_INVALID_PARAMETER, e);

  // No system records to hand out.
  VXD_DPB_REQUEST dpb{};
  dpb.driveIndex = 2;
  dpb.parameterRecord = &dpb;
  ASSERT_TRUE(DiskDeviceIoControl(driver_, VXD_SET_DPB, &dpb, sizeof(dpb), &e));
  EXPECT_EQ(nullptr, dpb.parameterRecord);
  EXPECT_EQ(nullptr, dpb.secondRecord);

  // The driver is opened without sharing.
  EXPECT_EQ(kInvalidDiskDevice, OpenDiskDevice(kDiskDriverDeviceName, &e));
}

TEST_F(DriverFixture, DosIoctlsThatTouchSystemRecordsAreNotSupported) {
  std::uint32_t e = 0;
  DISK_DEVICE vwin32 = OpenDiskDevice(kVwin32DeviceName, &e);
  ASSERT_NE(kInvalidDiskDevice, vwin32);
  struct Case {
    std::uint32_t cx, dosError;
  };
  // Device parameters (get and set, both categories): invalid function. Volume lock, unlock and
  // the drive map: no drive letter names a disk partition here.
  for (const Case& c : {Case{0x0860, 1}, Case{0x4860, 1}, Case{0x0840, 1}, Case{0x4840, 1}, Case{0x484A, 15},
                        Case{0x486A, 15}, Case{0x086F, 15}}) {
    DIOC_REGISTERS regs{};
    regs.reg_EAX = 0x440D;
    regs.reg_EBX = 3;
    regs.reg_ECX = c.cx;
    regs.reg_Flags = DIOC_CARRY;
    ASSERT_TRUE(DiskDeviceIoControl(vwin32, VWIN32_DIOC_DOS_IOCTL, &regs, sizeof(regs), &e));
    EXPECT_TRUE(regs.reg_Flags & DIOC_CARRY) << std::hex << c.cx;
    EXPECT_EQ(c.dosError, regs.reg_EAX & 0xFFFF) << std::hex << c.cx;
  }
  CloseDiskDevice(vwin32, nullptr);
}

TEST_F(DriverFixture, ReadsAndWritesWholeRequestsWithinTheDisk) {
  const std::string img = dir_ / "rw.img";
  zktest::MakeImage(img, kSectors);
  Open({Disk(img, true)});

  std::vector<std::uint8_t> buf(10000 * 512);
  ASSERT_EQ(0u, Transfer(VXD_READ_SECTORS, 0, 100, 300, buf.data()));
  buf.resize(300 * 512);
  EXPECT_EQ(zktest::PatternSectors(100, 300), buf);

  auto data = zktest::PatternSectors(7777, 50);
  ASSERT_EQ(0u, Transfer(VXD_WRITE_SECTORS, 0, 1000, 50, data.data()));
  EXPECT_EQ(data, zktest::ReadFileRange(img, 1000 * 512, 50 * 512));
  EXPECT_EQ(zktest::PatternSectors(999, 1), zktest::ReadFileRange(img, 999 * 512, 512));
  EXPECT_EQ(zktest::PatternSectors(1050, 1), zktest::ReadFileRange(img, 1050 * 512, 512));

  // The last sector is reachable; a request that reaches one past it fails and leaves the file alone.
  std::vector<std::uint8_t> one(512);
  EXPECT_EQ(0u, Transfer(VXD_READ_SECTORS, 0, kSectors - 1, 1, one.data()));
  EXPECT_EQ(WIN_ERROR_SECTOR_NOT_FOUND, Transfer(VXD_READ_SECTORS, 0, kSectors - 1, 2, buf.data()));
  EXPECT_EQ(WIN_ERROR_SECTOR_NOT_FOUND, Transfer(VXD_WRITE_SECTORS, 0, kSectors - 1, 2, data.data()));
  EXPECT_EQ(WIN_ERROR_SECTOR_NOT_FOUND, Transfer(VXD_READ_SECTORS, 0, 0xFFFFFFFF, 2, buf.data()));
  EXPECT_EQ(std::uint64_t{kSectors} * 512, zktest::FileSize(img));
  EXPECT_EQ(zktest::PatternSectors(kSectors - 1, 1), zktest::ReadFileRange(img, (kSectors - 1) * 512ULL, 512));

  // At most 10000 sectors per request.
  std::vector<std::uint8_t> big(10001 * 512);
  EXPECT_EQ(WIN_ERROR_INVALID_PARAMETER, Transfer(VXD_READ_SECTORS, 0, 0, 10001, big.data()));
}

TEST_F(DriverFixture, ReadOnlyDiskRefusesWrites) {
  const std::string img = dir_ / "ro.img";
  zktest::MakeImage(img, 64);
  Open({Disk(img, false)});
  auto data = zktest::PatternSectors(5000, 1);
  EXPECT_EQ(WIN_ERROR_WRITE_PROTECT, Transfer(VXD_WRITE_SECTORS, 0, 3, 1, data.data()));
  EXPECT_EQ(zktest::PatternSectors(3, 1), zktest::ReadFileRange(img, 3 * 512, 512));
}

TEST_F(DriverFixture, MissingDiskFailsTheOpenWithItsName) {
  map_ = {Disk(dir_ / "absent.img", false)};
  UseDiskMap(&map_);
  std::uint32_t e = 0;
  EXPECT_EQ(kInvalidDiskDevice, OpenDiskDevice(kDiskDriverDeviceName, &e));
  EXPECT_EQ(WIN_ERROR_FILE_NOT_FOUND, e);
  EXPECT_NE(std::string::npos, DiskServicesErrorText().find("absent.img"));
}

TEST_F(DriverFixture, InjectedFaultsFailTheRequestsThatCoverThem) {
  const std::string img = dir_ / "f.img";
  zktest::MakeImage(img, 256);
  Open({Disk(img, true)});
  InjectSectorFault(0, 40, DISK_FAULT::Read);
  InjectSectorFault(0, 80, DISK_FAULT::Write);

  std::vector<std::uint8_t> buf(64 * 512);
  EXPECT_EQ(WIN_ERROR_CRC, Transfer(VXD_READ_SECTORS, 0, 32, 16, buf.data()));
  EXPECT_EQ(0u, Transfer(VXD_READ_SECTORS, 0, 41, 16, buf.data()));
  EXPECT_EQ(0u, Transfer(VXD_READ_SECTORS, 0, 80, 1, buf.data()));  // only writes fail there

  // A write stops at the failing sector: the sectors before it are written, the rest are not.
  auto data = zktest::PatternSectors(9000, 10);
  EXPECT_EQ(WIN_ERROR_WRITE_FAULT, Transfer(VXD_WRITE_SECTORS, 0, 75, 10, data.data()));
  EXPECT_EQ(std::vector<std::uint8_t>(data.begin(), data.begin() + 5 * 512), zktest::ReadFileRange(img, 75 * 512, 5 * 512));
  EXPECT_EQ(zktest::PatternSectors(80, 5), zktest::ReadFileRange(img, 80 * 512, 5 * 512));
}

TEST_F(DriverFixture, PowerCutKeepsExactlyTheFirstWrites) {
  const std::string img = dir_ / "p.img";
  zktest::MakeImage(img, 256);
  Open({Disk(img, true)});
  SetWriteBudget(3);
  for (std::uint32_t i = 0; i < 6; ++i) {
    auto data = zktest::PatternSectors(1000 + i, 2);
    EXPECT_EQ(i < 3 ? 0u : WIN_ERROR_NOT_READY, Transfer(VXD_WRITE_SECTORS, 0, 10 * i, 2, data.data())) << i;
  }
  EXPECT_EQ(3u, WriteRequestCount());
  for (std::uint32_t i = 0; i < 6; ++i)
    EXPECT_EQ(zktest::PatternSectors(i < 3 ? 1000 + i : 10 * i, 2), zktest::ReadFileRange(img, 10 * i * 512, 1024))
        << i;
}

// Sectors of an image file that hold no data are known to read as zeros without a read; data,
// the disk's end and a failing sector are not, and the question is neither a read nor a write.
TEST_F(DriverFixture, HolesOfAnImageReadAsZerosWithoutARead) {
  if (!zktest::FolderReportsHoles(dir_.path())) GTEST_SKIP() << "the temporary folder's file system reports no holes";
  const std::string img = dir_ / "holes.img";
  zktest::MakeImage(img, kSectors, false);
  const auto data = zktest::PatternSectors(1000, 8);  // one 4 KiB block of data at sector 1000
  zktest::WriteFileRange(img, 1000 * 512, data.data(), data.size());
  Open({Disk(img, true)});
  InjectSectorFault(0, 3000, DISK_FAULT::Read);
  const std::uint64_t reads = SectorsReadCount(), writes = WriteRequestCount();
  const struct {
    std::uint64_t first, count;
    bool zeros;
  } cases[] = {
      {0, 1000, true},                   // the hole before the data
      {0, 1001, false},                  // reaches into the data
      {1004, 2, false},                  // inside it
      {1008, 1992, true},                // after it, up to the failing sector
      {2990, 20, false},                 // over the failing sector
      {3001, kSectors - 3001, true},     // up to the last sector
      {kSectors - 8, 9, false},          // past the end
      {0xFFFFFFFFFFFFFFF0ull, 32, false},
      {500, 0, false},                   // nothing asked
  };
  for (const auto& c : cases) EXPECT_EQ(c.zeros, DiskRangeReadsAsZeros(0, c.first, c.count)) << c.first << "+" << c.count;
  EXPECT_FALSE(DiskRangeReadsAsZeros(7, 0, 1));  // no such unit
  EXPECT_EQ(reads, SectorsReadCount());
  EXPECT_EQ(writes, WriteRequestCount());
  EXPECT_EQ(data, zktest::ReadFileRange(img, 1000 * 512, data.size()));
}

// A zero range is one write request: it zeroes exactly its sectors, and meets the same refusals,
// failing sectors and power cuts (clean and torn) as a write of the range would.
TEST_F(DriverFixture, ZeroRangeIsOneWriteRequestOverItsSectors) {
  constexpr std::uint64_t kNone = UINT64_MAX;
  const struct Case {
    const char* what;
    bool writable;
    std::uint64_t first, count;
    std::uint64_t writeFault;  // a sector whose writes fail, or kNone
    std::int64_t budget;       // writes left before the power cut, -1: none
    bool torn;
    std::uint32_t error;
    std::uint64_t zeroFirst, zeroCount;  // the sectors that read as zeros afterwards
  } cases[] = {
      {"an unaligned range", true, 101, 2000, kNone, -1, false, 0, 101, 2000},
      {"up to the last sector", true, kSectors - 9, 9, kNone, -1, false, 0, kSectors - 9, 9},
      {"one past the end", true, kSectors - 9, 10, kNone, -1, false, WIN_ERROR_SECTOR_NOT_FOUND, 0, 0},
      {"a read-only disk", false, 100, 10, kNone, -1, false, WIN_ERROR_WRITE_PROTECT, 0, 0},
      {"a failing sector inside", true, 1000, 1000, 1500, -1, false, WIN_ERROR_WRITE_FAULT, 1000, 500},
      {"a power cut before it", true, 1000, 1000, kNone, 0, false, WIN_ERROR_NOT_READY, 0, 0},
      {"a power cut in the middle", true, 1000, 1000, kNone, 0, true, WIN_ERROR_NOT_READY, 1000, 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string img = dir_ / "z.img";
    zktest::MakeImage(img, kSectors);
    Open({Disk(img, c.writable)});
    if (c.writeFault != kNone) InjectSectorFault(0, c.writeFault, DISK_FAULT::Write);
    if (c.budget >= 0) SetWriteBudget(c.budget);
    SetTornWrite(c.torn);
    const std::uint64_t writes = WriteRequestCount(), written = SectorsWrittenCount();
    EXPECT_EQ(c.error, ZeroDiskRange(0, c.first, c.count));
    EXPECT_EQ(writes + (c.error == 0 ? 1 : 0), WriteRequestCount());
    EXPECT_EQ(written, SectorsWrittenCount());  // nothing was sent as data
    if (c.torn) {
      EXPECT_TRUE(TornWriteMade());
    }
    ClearDiskFaults();
    CloseDiskDevice(driver_, nullptr);
    driver_ = kInvalidDiskDevice;
    auto expected = zktest::PatternSectors(0, kSectors);
    std::fill_n(expected.begin() + static_cast<std::ptrdiff_t>(c.zeroFirst * 512), c.zeroCount * 512, 0);
    EXPECT_TRUE(expected == zktest::ReadFileRange(img, 0, std::size_t{kSectors} * 512));
    EXPECT_EQ(std::uint64_t{kSectors} * 512, zktest::FileSize(img));
  }
  Open({Disk(dir_ / "z.img", true)});
  EXPECT_EQ(WIN_ERROR_BAD_UNIT, ZeroDiskRange(7, 0, 1));
}

// An image file gives the zeroed range's space back (where its file system keeps holes): a format
// that zeroes gigabytes of tables leaves them out of the image instead of writing them.
TEST_F(DriverFixture, ZeroRangeLeavesAHoleInAnImageFile) {
  if (!zktest::FolderReportsHoles(dir_.path())) GTEST_SKIP() << "the temporary folder's file system reports no holes";
  const std::string img = dir_ / "h.img";
  zktest::MakeImage(img, kSectors);
  Open({Disk(img, true)});
  const std::uint64_t zeroed = SectorsZeroedCount();
  ASSERT_EQ(0u, ZeroDiskRange(0, 64, kSectors - 128));
  EXPECT_EQ(zeroed + kSectors - 128, SectorsZeroedCount());
  EXPECT_TRUE(DiskRangeReadsAsZeros(0, 64, kSectors - 128));
  EXPECT_FALSE(DiskRangeReadsAsZeros(0, 63, 2));
  EXPECT_EQ(zktest::PatternSectors(kSectors - 64, 64), zktest::ReadFileRange(img, (kSectors - 64) * 512ULL, 64 * 512));
}

// The means of a zero range follows the kind of file, chosen when the disk is opened: a hole in an
// image file, BLKZEROOUT on a block device (here a loop device over an image file). Either way
// exactly the range reads as zeros afterwards, and the means stays for the next request.
TEST_F(DriverFixture, ZeroRangeMeansFollowTheKindOfFile) {
  const std::string img = dir_ / "m.img";
  for (const bool device : {false, true}) {
    SCOPED_TRACE(device ? "block device" : "image file");
    zktest::MakeImage(img, kSectors);
    // The loop device goes with the case, whatever the case ends with.
    struct LOOP {
      std::string path;
      ~LOOP() {
        if (!path.empty()) zktest::RunCommand("losetup -d " + path);
      }
    } loop;
    if (device) {
      int status = -1;
      loop.path = zktest::RunCommand("losetup -f --show " + img + " 2>/dev/null", &status);
      if (status != 0 || loop.path.empty()) GTEST_SKIP() << "no loop device can be attached here";
      loop.path.pop_back();  // the newline
    }
    const std::string path = device ? loop.path : img;
    const std::string expected = device ? "BLKZEROOUT" : "hole";
    Open({Disk(path, true)});
    EXPECT_EQ(expected, DiskZeroMeans(0));
    EXPECT_EQ(0u, ZeroDiskRange(0, 101, 2000));
    EXPECT_EQ(0u, ZeroDiskRange(0, 3000, 7));
    if (device || zktest::FolderReportsHoles(dir_.path())) EXPECT_EQ(expected, DiskZeroMeans(0));
    CloseDiskDevice(driver_, nullptr);
    driver_ = kInvalidDiskDevice;
    if (device) {
      zktest::RunCommand("losetup -d " + loop.path);
      loop.path.clear();
    }
    auto want = zktest::PatternSectors(0, kSectors);
    std::fill_n(want.begin() + 101 * 512, 2000 * 512, 0);
    std::fill_n(want.begin() + 3000 * 512, 7 * 512, 0);
    EXPECT_TRUE(want == zktest::ReadFileRange(img, 0, std::size_t{kSectors} * 512));
  }
}

TEST_F(DriverFixture, RangeLocksNestAndKeepOtherProcessesOut) {
  const std::string img = dir_ / "l.img";
  zktest::MakeImage(img, 256, false);
  Open({Disk(img, true)});
  ASSERT_EQ(0u, LockDiskRange(0, 64, 64));
  ASSERT_EQ(0u, LockDiskRange(0, 64, 64));
  ASSERT_EQ(0u, LockDiskRange(0, 100, 100));  // overlapping, held by the same process
  EXPECT_EQ(WIN_ERROR_INVALID_PARAMETER, LockDiskRange(0, 200, 57));

  // Another open file description is what another process would hold.
  auto otherCanLock = [&](std::uint64_t first, std::uint64_t count) {
    int fd = open(img.c_str(), O_RDWR);
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(first * 512);
    fl.l_len = static_cast<off_t>(count * 512);
    bool ok = fcntl(fd, F_OFD_SETLK, &fl) == 0;
    close(fd);
    return ok;
  };
  EXPECT_FALSE(otherCanLock(64, 1));
  EXPECT_FALSE(otherCanLock(150, 1));
  EXPECT_TRUE(otherCanLock(0, 64));

  EXPECT_EQ(0u, UnlockDiskRange(0, 64, 64));
  EXPECT_FALSE(otherCanLock(64, 1));  // still held once
  EXPECT_EQ(0u, UnlockDiskRange(0, 64, 64));
  EXPECT_TRUE(otherCanLock(64, 36));
  EXPECT_FALSE(otherCanLock(100, 1));  // the overlapping lock is still in force
  EXPECT_EQ(0u, UnlockDiskRange(0, 100, 100));
  EXPECT_TRUE(otherCanLock(0, 256));
  EXPECT_EQ(WIN_ERROR_LOCK_VIOLATION, UnlockDiskRange(0, 100, 100));
}

}  // namespace
