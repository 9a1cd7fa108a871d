#include "platform/disk/host_claims.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/disk/disk_services.h"
#include "tests/support/driver_session.h"
#include "tests/support/image_file.h"

namespace fs = std::filesystem;

namespace {

// A host state tree: /proc/self/mountinfo, /proc/swaps and the sysfs folders of loop devices.
class HostTree {
 public:
  explicit HostTree(const std::string& root) : root_(root) {
    fs::create_directories(root_ + "/proc/self");
    fs::create_directories(root_ + "/sys/block");
    fs::create_directories(root_ + "/sys/dev/block");
    Write("proc/self/mountinfo", "22 1 0:21 / /proc rw - proc proc rw\n");
    Write("proc/swaps", "Filename Type Size Used Priority\n");
  }
  void Write(const std::string& rel, const std::string& text) { std::ofstream(root_ + "/" + rel) << text; }
  void Append(const std::string& rel, const std::string& text) {
    std::ofstream(root_ + "/" + rel, std::ios::app) << text;
  }
  // A loop device over `backing` at `offset` bytes.
  void Loop(int n, const std::string& backing, std::uint64_t offset) {
    const std::string name = "loop" + std::to_string(n), dev = "7:" + std::to_string(n * 16);
    fs::create_directories(root_ + "/sys/block/" + name + "/loop");
    Write("sys/block/" + name + "/dev", dev + "\n");
    Write("sys/block/" + name + "/loop/backing_file", backing + "\n");
    Write("sys/block/" + name + "/loop/offset", std::to_string(offset) + "\n");
    Write("sys/block/" + name + "/loop/sizelimit", "0\n");
    fs::create_directories(root_ + "/sys/dev/block/" + dev + "/holders");
  }
  // Partition p of loop device n.
  void LoopPartition(int n, int p, std::uint64_t start, std::uint64_t size) {
    const std::string dir = "sys/dev/block/7:" + std::to_string(n * 16) + "/loop" + std::to_string(n) + "p" +
                            std::to_string(p);
    fs::create_directories(root_ + "/" + dir + "/holders");
    Write(dir + "/partition", std::to_string(p) + "\n");
    Write(dir + "/dev", "259:" + std::to_string(n * 16 + p) + "\n");
    Write(dir + "/start", std::to_string(start) + "\n");
    Write(dir + "/size", std::to_string(size) + "\n");
  }
  void Mount(const std::string& dev) { Append("proc/self/mountinfo", "40 1 " + dev + " / /mnt rw - vfat /dev/x rw\n"); }
  const std::string& root() const { return root_; }

 private:
  std::string root_;
};

struct Probe {
  std::uint64_t first, count;
  bool refused;
};

void ExpectClaims(const HOST_CLAIMS& c, std::initializer_list<Probe> probes, const char* what) {
  for (const auto& p : probes) EXPECT_EQ(p.refused, c.Overlaps(p.first, p.count)) << what << " " << p.first;
}

TEST(HostClaims, LoopDevicesOverTheImageShowWhatIsInUse) {
  zktest::TempDir dir;
  const std::string img = dir / "disk.img";
  const std::string other = dir / "other.img";
  zktest::MakeImage(img, 8192, false);
  zktest::MakeImage(other, 8192, false);
  int fd = open(img.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);

  {  // Nothing attached.
    HostTree t(dir / "t1");
    ExpectClaims(FindHostClaims(fd, t.root()), {{0, 8192, false}}, "none");
  }
  {  // A loop device over another file, mounted: nothing of ours.
    HostTree t(dir / "t2");
    t.Loop(0, other, 0);
    t.Mount("7:0");
    ExpectClaims(FindHostClaims(fd, t.root()), {{0, 8192, false}}, "other file");
  }
  {  // A partition of a loop device over our file, mounted: only that partition's sectors.
    HostTree t(dir / "t3");
    t.Loop(1, img, 0);
    t.LoopPartition(1, 1, 2048, 1024);
    t.LoopPartition(1, 2, 4096, 1024);
    t.Mount("259:17");
    ExpectClaims(FindHostClaims(fd, t.root()),
                 {{0, 2048, false}, {2047, 1, false}, {2048, 1, true}, {3071, 1, true}, {3072, 1024, false},
                  {4096, 1024, false}, {0, 8192, true}},
                 "mounted partition");
  }
  {  // A loop device at an offset, mounted as a whole: from the offset to the end.
    HostTree t(dir / "t4");
    t.Loop(2, img, 1000 * 512 + 100);
    t.Mount("7:32");
    ExpectClaims(FindHostClaims(fd, t.root()), {{0, 1000, false}, {1000, 1, true}, {8191, 1, true}}, "offset");
  }
  {  // Held by a device-mapper device.
    HostTree t(dir / "t5");
    t.Loop(3, img, 0);
    t.LoopPartition(3, 1, 100, 100);
    fs::create_directories(t.root() + "/sys/dev/block/7:48/loop3p1/holders/dm-0");
    ExpectClaims(FindHostClaims(fd, t.root()), {{100, 100, true}, {0, 100, false}, {200, 1, false}}, "holder");
  }
  close(fd);
}

TEST(HostClaims, DriverRefusesWritesIntoMountedPartitionsOnly) {
  zktest::TempDir dir;
  const std::string img = dir / "disk.img";
  zktest::MakeImage(img, 8192);
  HostTree t(dir / "host");
  t.Loop(1, img, 0);
  t.LoopPartition(1, 1, 2048, 1024);
  t.Mount("259:17");
  SetHostStateRoot(t.root());
  zktest::DriverSession driver(img, true);
  ASSERT_TRUE(driver.open()) << DiskServicesErrorText();
  auto write = [&](std::uint32_t first, std::uint32_t count) { return driver.WritePattern(first, count, 50000); };
  EXPECT_EQ(0u, write(0, 1));  // the table sector stays writable
  EXPECT_EQ(0u, write(1000, 1048));
  EXPECT_EQ(WIN_ERROR_ACCESS_DENIED, write(1000, 1049));
  EXPECT_EQ(WIN_ERROR_ACCESS_DENIED, write(3071, 2));
  EXPECT_EQ(0u, write(3072, 2));
  EXPECT_EQ(zktest::PatternSectors(50000, 1048), zktest::ReadFileRange(img, 1000 * 512, 1048 * 512));
  EXPECT_EQ(zktest::PatternSectors(2048, 1024), zktest::ReadFileRange(img, 2048 * 512, 1024 * 512));
  // The lock over a mounted partition is refused as well.
  EXPECT_EQ(WIN_ERROR_ACCESS_DENIED, LockDiskRange(0, 2048, 1024));
  EXPECT_EQ(0u, LockDiskRange(0, 4096, 1024));
  EXPECT_EQ(0u, UnlockDiskRange(0, 4096, 1024));
  SetHostStateRoot("/");
}

}  // namespace
