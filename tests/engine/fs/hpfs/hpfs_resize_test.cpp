// Growing HPFS volumes in place, judged by our check and by the kernel's hpfs driver.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <vector>
#include <string>

#include "disk/disk_upcalls.h"
#include "disk/drive_info.h"
#include "disk/partition_handles.h"
#include "engine/fs/hpfs/hpfs_check.h"
#include "engine/fs/hpfs/hpfs_filesystem.h"
#include "engine/fs/hpfs/hpfs_layout.h"
#include "engine/fs/hpfs/hpfs_map.h"
#include "engine/fs/hpfs/hpfs_recover.h"
#include "platform/disk/disk_services.h"
#include "tests/engine/fs/hpfs/hpfs_fixture.h"
#include "tests/engine/fs/hpfs/hpfs_vm.h"
#include "tests/support/image_file.h"
#include "tests/support/run_command.h"

namespace {

using namespace hpfs;
using hpfstest::Quote;

// The partition as zkengine names it.
const std::string kDisk = "1:1";

// Volume makes and formats a fresh image, Grow resizes it under the volume lock, and Hash
// fingerprints the image file to show whether anything was written.
class HpfsResize : public HpfsDiskFixture {
 protected:
  // A 64 MiB disk with one HPFS partition of `sectors` at 1 MiB, formatted, and room behind it.
  PI* Volume(std::uint32_t sectors) {
    image_ = dir_ / "grow.img";
    int status = 0;
    const std::string out = zktest::RunCommand("PATH=\"$PATH:/sbin:/usr/sbin\" truncate -s 64M " + Quote(image_) +
                                                   " && echo 'start=2048, size=" + std::to_string(sectors) +
                                                   ", type=7' | sfdisk -q " + Quote(image_) + " 2>&1",
                                               &status);
    EXPECT_EQ(0, status) << out;
    PI* pi = Reopen();
    if (!pi) return nullptr;
    EXPECT_EQ(ZK_OK, Locked(pi, [&] { return hpfsFormat(pi, "GROW", 0); }));
    // Opening again reads the partition record from the formatted disk. It also closes the earlier
    // session, so callers get only the new record.
    return Reopen();
  }
  ZKRESULT Grow(PI* pi, std::uint32_t sectors, std::uint32_t* restart) {
    return Locked(pi, [&] { return hpfsResize(pi, sectors, 0, restart); });
  }
  // The image comes in on standard input, which keeps its path out of the output; two results
  // differ only when the contents do.
  std::string Hash() { return zktest::RunCommand("sha256sum < " + Quote(image_)); }
};

TEST_F(HpfsResize, SizesThatDoNotGrowByMoreThanFourSectorsChangeNothing) {
  struct Case {
    std::uint32_t from, to;
  } cases[] = {{16000, 16004}, {1000, 1002}, {1000, 1003}};
  // 16004 is a gain of exactly four sectors. 1002 and 1003 both round down to 1000, the size the
  // volume already has, because it counts in multiples of four.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.to);
    PI* pi = Volume(c.from);
    ASSERT_NE(nullptr, pi);
    const std::string before = Hash();
    std::uint32_t restart = 0;
    EXPECT_EQ(ZK_OK, Grow(pi, c.to, &restart));
    EXPECT_EQ(0u, restart);
    EXPECT_EQ(before, Hash());
  }
}

TEST_F(HpfsResize, GrowingAddsBandsAtTheirHomesAndTheVolumeStaysWhole) {
  PI* pi = Volume(16000);
  ASSERT_NE(nullptr, pi);
  // Files the driver writes before the grow must read back after it.
  zkLibClose();
  std::string out;
  const std::string fill =
      "mount -t hpfs -o check=strict ${DISK1}1 /mnt || exit 9; cd /mnt; mkdir d; "
      "i=0; while [ $i -lt 30 ]; do echo \"before $i\" > \"d/a file $i.txt\"; i=$((i+1)); done; "
      "dd if=/dev/urandom of=d/blob bs=1k count=300 2>/dev/null; md5sum d/blob; cd /; umount /mnt";
  const int filled = hpfstest::RunVm({image_}, fill, true, &out);
  // Without the machine the grow is still tested on an empty volume; only the driver's part at the
  // end is skipped.
  const bool vm = filled != hpfstest::kVmUnavailable;
  if (vm) ASSERT_EQ(0, filled) << out;
  const std::string blobSum = hpfstest::Between(out, "@@ZK-JOB@@", "@@ZK-RC");

  // The driver may have changed the image since the last session, so the library has to read it
  // afresh.
  pi = Reopen();
  ASSERT_NE(nullptr, pi);
  std::uint32_t restart = 0;
  ASSERT_EQ(ZK_OK, Grow(pi, 40000, &restart));
  EXPECT_EQ(1u, restart);
  EXPECT_EQ(0x07, pi->typeByte);
  EXPECT_EQ(40000u, pi->sectorCount);
  // These records come from the image file, not from the library's memory, so they show what
  // reached the disk.
  const auto super = Get<SUPER_BLOCK>(LSN_SUPER);
  const auto spare = Get<SPARE_BLOCK>(LSN_SPARE);
  const auto boot = Get<BOOT_SECTOR>(LSN_BOOT);
  EXPECT_EQ(40000u, super.sectorCount);
  EXPECT_EQ(40000u, boot.totalSectors);
  EXPECT_EQ(0x55, boot.bootSignature[0]);
  EXPECT_EQ(100u, spare.hotFixCapacity);  // 40 before
  // 40000 sectors make three bands where 16000 made one, so entries 1 and 2 are new. Band 1 has
  // its bitmap at 2 * 16384 - 4 = 32764, band 2 at 32768, and the entry after the last band stays
  // zero.
  const auto list = Get<std::array<LeU32, 4>>(super.bitmapList);
  EXPECT_EQ(32764u, list[1]);
  EXPECT_EQ(32768u, list[2]);
  EXPECT_EQ(0u, list[3]);
  EXPECT_EQ(std::vector<std::uint8_t>(512, 0), zktest::ReadFileRange(image_, (std::uint64_t{hpfstest::kStart} + 39999) * 512, 512));
  // Our check accounts for every sector of the grown volume.
  EXPECT_EQ(ZK_OK, hpfsCheckDisk(pi, nullptr));
  std::uint32_t total = 0, identified = 0;
  hpfsLastCheckCounts(&total, &identified);
  EXPECT_EQ(40000u, total);
  EXPECT_EQ(total, identified);
  // The map is freed before the library closes, the same order TearDown keeps.
  hpfsFreeVolumeMap();
  zkLibClose();

  if (!vm) GTEST_SKIP() << "the hpfs machine cannot run here (no emulator, kernel or busybox)";
  // The driver reads the old files and fills the new room.
  const int status = hpfstest::RunVm(
      {image_},
      "mount -t hpfs -o check=strict ${DISK1}1 /mnt || exit 9; cd /mnt; md5sum d/blob; cat \"d/a file 29.txt\"; "
      "dd if=/dev/urandom of=big bs=1k count=9000 2>/dev/null || exit 5; sync; cd /; umount /mnt; "
      "mount -t hpfs -o ro,check=strict ${DISK1}1 /mnt || exit 7; ls -l /mnt/big; umount /mnt",
      true, &out);
  ASSERT_EQ(0, status) << out;
  EXPECT_EQ("", hpfstest::HpfsKernelLines(out)) << out;
  EXPECT_NE(std::string::npos, out.find(blobSum.substr(0, 32))) << out;
  EXPECT_NE(std::string::npos, out.find("before 29")) << out;
  // 9000 KiB is 9216000 bytes or 18000 sectors, more than the whole old volume of 16000, so the
  // file can only fit by using the added room.
  EXPECT_NE(std::string::npos, out.find("9216000")) << out;
  pi = Reopen();
  ASSERT_NE(nullptr, pi);
  EXPECT_EQ(ZK_OK, hpfsCheckDisk(pi, nullptr));
}

}  // namespace

namespace {

// A power cut after every write of a grow, and a torn last write: the partition either holds a
// volume our check accounts for completely, the old one or the grown one, or carries the
// in-progress type, and then the recovery rolls the grow back or finishes it.
TEST_F(HpfsResize, EveryCutOfAGrowLeavesAWholeVolumeOrOneTheRecoveryMakesWhole) {
  PI* pi = Volume(16000);
  ASSERT_NE(nullptr, pi);
  const std::string pristine = dir_ / "pristine.img";
  zkLibClose();
  std::filesystem::copy_file(image_, pristine, std::filesystem::copy_options::overwrite_existing);
  pi = Reopen();
  std::uint32_t restart = 0;
  ClearDiskFaults();
  ASSERT_EQ(ZK_OK, Grow(pi, 40000, &restart));
  // The uncut grow supplies the number of write requests, and each one becomes a place to cut
  // below.
  const std::int64_t writes = static_cast<std::int64_t>(WriteRequestCount());
  ASSERT_GT(writes, 5);
  int marked = 0, whole = 0;
  for (std::int64_t k = 0; k < writes; ++k) {
    for (bool torn : {false, true}) {
      SCOPED_TRACE(testing::Message() << "cut after " << k << " writes" << (torn ? ", torn" : ""));
      zkLibClose();
      // Each run starts from the same ungrown image, put back while the library is closed.
      std::filesystem::copy_file(pristine, image_, std::filesystem::copy_options::overwrite_existing);
      pi = Reopen();
      ASSERT_NE(nullptr, pi);
      ClearDiskFaults();
      // The budget is set after Reopen, so that opening the disk does not use up part of it.
      SetWriteBudget(k);
      SetTornWrite(torn);
      // The result is ignored because a cut grow may well report an error; what counts is the
      // state left on the disk.
      Grow(pi, 40000, &restart);
      // The faults are lifted before reopening, or the recovery's own writes would be refused too.
      ClearDiskFaults();
      pi = Reopen();
      ASSERT_NE(nullptr, pi);
      if (pi->typeByte == 0x3C) {
        // The recovery rolls the grow back or finishes it.
        ++marked;
        bool recovered = false;
        ASSERT_EQ(ZK_OK, Locked(pi, [&] { return hpfsRecoverInterrupted(pi, &recovered); }));
        EXPECT_TRUE(recovered);
        pi = Reopen();
        ASSERT_NE(nullptr, pi);
        // The failure is already recorded; going on to the next cut keeps the assertion on the
        // type from ending the whole test.
        if (!recovered) continue;
      }
      ASSERT_EQ(0x07, pi->typeByte);
      EXPECT_EQ(0x55, Get<BOOT_SECTOR>(LSN_BOOT).bootSignature[0]);
      EXPECT_EQ(ZK_OK, hpfsCheckDisk(pi, nullptr));
      std::uint32_t total = 0, identified = 0;
      hpfsLastCheckCounts(&total, &identified);
      EXPECT_TRUE(total == 16000 || total == 40000) << total;
      EXPECT_EQ(total, identified);
      // The partition record and the volume must agree on the size: a grown volume in a partition
      // still 16000 sectors long fails here.
      EXPECT_EQ(total == 16000 ? 16000u : 40000u, pi->sectorCount);
      hpfsFreeVolumeMap();
      ++whole;
    }
  }
  // At least one cut must have left the mark, otherwise the recovery was never exercised.
  EXPECT_GT(marked, 0);
  EXPECT_GT(whole, 0);
}

}  // namespace

namespace {

// A grow cut half-way: zkengine, opening the disk writable, leaves the partition marked while the
// user says no, and recovers it once the user agrees.
TEST_F(HpfsResize, ZkengineRecoversAnInterruptedGrowWhenTheUserAgrees) {
  PI* pi = Volume(16000);
  ASSERT_NE(nullptr, pi);
  std::uint32_t restart = 0;
  ClearDiskFaults();
  // Eight writes must end the grow after the partition is marked and before the mark is removed.
  // The assertion on 0x3C below catches a change in the write order that makes this number
  // unsuitable.
  SetWriteBudget(8);
  Grow(pi, 40000, &restart);
  ClearDiskFaults();
  pi = Reopen();
  ASSERT_NE(nullptr, pi);
  ASSERT_EQ(0x3C, pi->typeByte);
  zkLibClose();
  const std::string map = dir_ / "disks.map";
  hpfstest::Shell("echo " + Quote(image_ + " writable") + " > " + Quote(map));
  const std::string zk = "ZK_DISKMAP=" + Quote(map) + " " ZK_BIN_DIR "/zkengine ";
  struct Case {
    const char* options;
    std::uint8_t type;
  } cases[] = {{"--no ", 0x3C}, {"--yes ", 0x07}};
  // The order matters, as both runs share one image: the refusal has to leave the mark in place
  // for the second run to recover.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    int status = 0;
    const std::string out = zktest::RunCommand(zk + c.options + "limits " + kDisk + " 2>&1", &status);
    pi = Reopen();
    ASSERT_NE(nullptr, pi);
    EXPECT_EQ(c.type, pi->typeByte) << out;
    zkLibClose();
  }
  pi = Reopen();
  ASSERT_NE(nullptr, pi);
  EXPECT_EQ(ZK_OK, hpfsCheckDisk(pi, nullptr));
  std::uint32_t total = 0, identified = 0;
  hpfsLastCheckCounts(&total, &identified);
  EXPECT_EQ(total, identified);
  // Rolling back to 16000 and finishing at 40000 are both accepted, as long as the partition has
  // the volume's size.
  EXPECT_EQ(total == 16000 ? 16000u : 40000u, pi->sectorCount);
}

}  // namespace
