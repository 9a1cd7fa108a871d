// Against the real host: a loop device over the image, mounted while the disk is open.
// Needs root and loop devices; skipped where the host refuses them.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "platform/disk/disk_services.h"
#include "tests/support/driver_session.h"
#include "tests/support/image_file.h"

namespace {

std::string RunCommand(const std::string& cmd, int* rc) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) {
    *rc = -1;
    return out;
  }
  char buf[256];
  while (fgets(buf, sizeof(buf), p)) out += buf;
  *rc = pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// A loop device over sectors 2048..6143 of the image with an ext2 file system, removed at the end.
class LoopMount {
 public:
  LoopMount(const std::string& image, const std::string& mountPoint) : mountPoint_(mountPoint) {
    int rc = 0;
    loop_ = RunCommand("losetup -f --show -o " + std::to_string(2048 * 512) + " --sizelimit " +
                    std::to_string(4096 * 512) + " " + image + " 2>/dev/null",
                &rc);
    if (rc != 0 || loop_.empty()) {
      loop_.clear();
      return;
    }
    std::filesystem::create_directories(mountPoint_);
    if (std::system(("mkfs.ext2 -q " + loop_ + " >/dev/null 2>&1").c_str()) != 0) return;
    formatted_ = true;
  }
  bool Mount() { return formatted_ && std::system(("mount " + loop_ + " " + mountPoint_ + " 2>/dev/null").c_str()) == 0 && (mounted_ = true); }
  void Unmount() {
    if (mounted_) std::system(("umount " + mountPoint_).c_str());
    mounted_ = false;
  }
  ~LoopMount() {
    Unmount();
    if (!loop_.empty()) std::system(("losetup -d " + loop_).c_str());
  }
  bool ready() const { return formatted_; }

 private:
  std::string mountPoint_, loop_;
  bool formatted_ = false, mounted_ = false;
};

// An image of 16384 sectors with the loop device of LoopMount attached (not mounted), open in the
// disk services for writing.
class HostMountedRange : public ::testing::Test {
 protected:
  void SetUp() override {
    zktest::MakeImage(img_, 16384, false);
    loop_.emplace(img_, dir_ / "mnt");
    if (!loop_->ready()) GTEST_SKIP() << "no loop devices here (needs root)";
    driver_.emplace(img_, true);
    ASSERT_TRUE(driver_->open()) << DiskServicesErrorText();
  }

  zktest::TempDir dir_;
  const std::string img_ = dir_ / "disk.img";
  std::optional<LoopMount> loop_;
  std::optional<zktest::DriverSession> driver_;  // closed before the loop device goes
};

TEST_F(HostMountedRange, WritesIntoAPartitionMountedAfterOpenAreRefused) {
  LoopMount& loop = *loop_;
  auto write = [&](std::uint32_t first) { return driver_->WritePattern(first, 1, first); };

  EXPECT_EQ(0u, write(7000));  // attached but not mounted: free to write
  if (!loop.Mount()) GTEST_SKIP() << "the host refuses to mount ext2 here";
  EXPECT_EQ(WIN_ERROR_ACCESS_DENIED, write(2048 + 2));  // its superblock
  EXPECT_EQ(WIN_ERROR_ACCESS_DENIED, write(6143));
  EXPECT_EQ(0u, write(0));
  EXPECT_EQ(0u, write(6144));
  EXPECT_EQ(WIN_ERROR_ACCESS_DENIED, LockDiskRange(0, 2048, 4096));
  loop.Unmount();
  EXPECT_EQ(0u, write(2047 + 4096));
}

// A range locked again at a second level keeps the claims of the first lock only while the host
// mounts nothing: a mount since then refuses the second lock.
TEST_F(HostMountedRange, ALockTakenAgainAfterTheHostMountedTheRangeIsRefused) {
  LoopMount& loop = *loop_;
  ASSERT_EQ(0u, LockDiskRange(0, 2048, 4096));  // attached but not mounted
  ASSERT_EQ(0u, LockDiskRange(0, 2048, 4096));
  ASSERT_EQ(0u, UnlockDiskRange(0, 2048, 4096));
  if (!loop.Mount()) GTEST_SKIP() << "the host refuses to mount ext2 here";
  EXPECT_EQ(WIN_ERROR_ACCESS_DENIED, LockDiskRange(0, 2048, 4096));
  EXPECT_EQ(WIN_ERROR_ACCESS_DENIED, LockDiskRange(0, 3000, 10));
  EXPECT_EQ(0u, UnlockDiskRange(0, 2048, 4096));
  loop.Unmount();
}

TEST(HostMount, BlockDeviceDiskReadsAndWritesLikeItsFile) {
  zktest::TempDir dir;
  const std::string img = dir / "disk.img";
  zktest::MakeImage(img, 4096);
  int rc = 0;
  const std::string loop = RunCommand("losetup -f --show " + img + " 2>/dev/null", &rc);
  if (rc != 0 || loop.empty()) GTEST_SKIP() << "no loop devices here (needs root)";

  {
    zktest::DriverSession driver(loop, true);
    EXPECT_TRUE(driver.open()) << DiskServicesErrorText();
    if (driver.open()) {
      VXD_DRIVE_INFO info{};
      std::uint32_t err = 0;
      EXPECT_TRUE(DiskDeviceIoControl(driver.device(), VXD_GET_DRIVE_INFO, &info, sizeof(info), &err));
      EXPECT_EQ(4096u, info.actualLowSectors);
      std::vector<std::uint8_t> buf(100 * 512);
      EXPECT_EQ(0u, driver.Transfer(VXD_READ_SECTORS, 1000, 100, buf.data()));
      EXPECT_EQ(zktest::PatternSectors(1000, 100), buf);
      EXPECT_EQ(0u, driver.WritePattern(1000, 100, 8000));
      EXPECT_EQ(WIN_ERROR_SECTOR_NOT_FOUND, driver.WritePattern(4000, 100, 8000));
    }
  }
  // Detached before the check below (an early return above would leave the device attached).
  std::system(("losetup -d " + loop).c_str());
  // Written through the device, synced, and so in the file.
  EXPECT_EQ(zktest::PatternSectors(8000, 100), zktest::ReadFileRange(img, 1000 * 512, 100 * 512));
}

}  // namespace
