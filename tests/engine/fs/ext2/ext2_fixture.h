// Disk images with an ext2 partition made by the host's tools, opened through the disk layer.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "disk/partition_handles.h"
#include "disk/pi.h"
#include "tests/disk/disk_fixture.h"
#include "tests/support/run_command.h"

namespace ext2test {

inline const std::string kSbin = "PATH=\"$PATH:/sbin:/usr/sbin\" ";
// Features this engine handles; Debian's mke2fs defaults add ext_attr, resize_inode and dir_index.
inline const std::string kFixtureFeatures = "-O none,filetype,sparse_super,large_file -I 128";
inline constexpr std::uint32_t kPartitionStart = 2048;  // sfdisk's default 1 MiB alignment

inline std::string Quote(const std::string& s) { return "'" + s + "'"; }

// Runs a shell command and answers its standard output; fails the test when it does not exit 0.
inline std::string Shell(const std::string& command) {
  int status = 0;
  std::string out = zktest::RunCommand(kSbin + command, &status);
  EXPECT_EQ(0, status) << command << "\n" << out;
  return out;
}

}  // namespace ext2test

// A disk image of `diskMiB` with one partition of the given type from sector 2048 to the end,
// laid out by sfdisk with its defaults.
class Ext2DiskFixture : public DiskLibFixture {
 protected:
  std::string MakeDisk(std::uint32_t diskMiB, const std::string& type = "83", const std::string& name = "disk.img") {
    const std::string path = dir_ / name;
    ext2test::Shell("truncate -s " + std::to_string(diskMiB) + "M " + ext2test::Quote(path));
    ext2test::Shell("echo 'type=" + type + "' | sfdisk -q " + ext2test::Quote(path) + " 2>&1");
    return path;
  }
  // The partition's size in 1 KiB blocks (what mke2fs takes).
  std::uint32_t PartitionKiB(std::uint32_t diskMiB) const { return (diskMiB * 2048 - ext2test::kPartitionStart) / 2; }

  // mke2fs into the partition at sector 2048; extra options (features, -d, -b, -L) as given.
  void MakeExt2(const std::string& image, std::uint32_t diskMiB, const std::string& options) {
    ext2test::Shell("mke2fs -q -F -t ext2 " + options + " -E offset=" + std::to_string(ext2test::kPartitionStart * 512) +
                  " " + ext2test::Quote(image) + " " + std::to_string(PartitionKiB(diskMiB)) + "k 2>&1");
  }
  // The partition alone as a file, for the host tools that take a device.
  std::string ExtractPartition(const std::string& image, const std::string& name = "part.img") {
    const std::string part = dir_ / name;
    ext2test::Shell("dd if=" + ext2test::Quote(image) + " of=" + ext2test::Quote(part) +
                  " bs=512 skip=" + std::to_string(ext2test::kPartitionStart) + " status=none conv=sparse 2>&1");
    return part;
  }
  // Runs f with the partition locked, as the engine's operations do; f's answer, or the lock's.
  template <class F>
  ZKRESULT Locked(PI* pi, F&& f) {
    zkhandle h = 0;
    if (ZKRESULT r = zkLogOpen(pi, &h)) return r;
    ZKRESULT r = zkLogLock(h);
    if (r == ZK_OK) {
      r = f();
      zkLogUnlock(h, 0);
    }
    zkLogClose(h);
    return r;
  }
  // Opens the image writable as disk 0; the partition record at sector 2048.
  PI* OpenPartition(const std::string& image) {
    if (OpenLib({Disk(image, true)}) != ZK_OK) return nullptr;
    DRIVE_INFO* disk = Nth(0);
    for (PI* p = disk ? disk->firstPi : nullptr; p; p = p->next)
      if (p->startSector == ext2test::kPartitionStart) return p;
    return nullptr;
  }
};
