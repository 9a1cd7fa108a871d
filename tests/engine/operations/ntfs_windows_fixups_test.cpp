// The Windows fix-ups on an NTFS system partition made by mkntfs and filled through the ntfs-3g
// driver with an installation's folders (8.3 names beside the long ones, as Windows keeps them)
// and registry hives: the system root is found through the volume's directory listings, the hives
// are read and changed through zkFileOpen, and hivexget reads the change in the file ntfscat
// takes off the volume.
#include <gtest/gtest.h>

#include <string>

#include "disk/drive_info.h"
#include "disk/pi.h"
#include "engine/fs/file_objects.h"
#include "engine/fs/file_search.h"
#include "engine/operations/registry_hive.h"
#include "engine/operations/windows_fixups.h"
#include "tests/disk/disk_fixture.h"
#include "tests/engine/operations/hive_fixture.h"
#include "tests/foundation/code_page_fixture.h"
#include "tests/support/run_command.h"

namespace {

// Drives the domain-controller conversion against a real NTFS volume and checks the outcome with
// outside tools. The fixture builds hives, puts them on a volume, places that volume in a
// partitioned disk image, opens the image through the disk library and keeps the partition in pi_
// for the test. The engine calls then work on that partition, while the untouched hives in the
// temporary folder remain as the reference for the final comparison.
const std::string kSbin = "PATH=\"$PATH:/sbin:/usr/sbin\" ";

class NtfsWindowsFixups : public DiskLibFixture {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(zktest::LoadStandardCodePages()); }
  static void TearDownTestSuite() { FreeCodePages(); }
  void SetUp() override {
    for (const char* t : {"hivexsh", "hivexget", "mkntfs", "ntfs-3g", "ntfscat", "sfdisk", "python3"})
      if (!zktest::HaveTool(t)) GTEST_SKIP() << t << " is not installed (see tools/debian-packages)";
    const std::string hives = dir_ / "hives";
    zktest::RunCommand("mkdir -p " + hives);
    zktest::MakeHiveWithHivexsh(hives + "/system", zktest::SystemHiveScript("LanmanNT"));
    zktest::MakeHiveWithHivexsh(hives + "/security", zktest::SecurityHiveScript(kServerRolePrimary));
    // A failure recorded inside a helper ends only that helper, so SetUp has to stop here itself.
    if (HasFailure()) return;
    int status = -1;
    // The volume must be unmounted before dd copies it, or the image could miss data the driver
    // still holds. The sizes fit exactly: 48 MiB is 98304 sectors, and with the 2048 in front that
    // makes 100352, the whole 49 MiB disk. mkntfs gets the same 2048 through -p, so the boot
    // sector agrees with the partition's place.
    const std::string out = zktest::RunCommand(
        "set -e; " + kSbin + "cd " + dir_.path() +
            "; truncate -s 48M part.img; mkntfs -q -F -Q -c 4096 -p 2048 -H 255 -S 63 part.img >/dev/null 2>&1;"
            " mkdir mnt; ntfs-3g part.img mnt >/dev/null 2>&1 || { rmdir mnt; exit 77; };"
            " mkdir -p mnt/WINNT/system32/config; echo kernel > mnt/WINNT/system32/ntoskrnl.exe;"
            " cp hives/system hives/security mnt/WINNT/system32/config/;"
            " head -c 8192 /dev/zero > mnt/WINNT/system32/config/sam;"
            " head -c 8192 /dev/zero > mnt/WINNT/system32/config/software;"
            " python3 -c \"import os\n"
            "for p, d in [('mnt/WINNT', 'WINNT'), ('mnt/WINNT/system32', 'SYSTEM32'),"
            " ('mnt/WINNT/system32/config', 'CONFIG'), ('mnt/WINNT/system32/ntoskrnl.exe', 'NTOSKRNL.EXE')]"
            " + [('mnt/WINNT/system32/config/' + h, h.upper()) for h in ['sam', 'software', 'security', 'system']]:\n"
            "    os.setxattr(p, 'system.ntfs_dos_name', d.encode())\";"
            " umount mnt; rmdir mnt;"
            " truncate -s 49M disk.img; printf 'label: dos\\n,,7\\n' | sfdisk -q disk.img;"
            " dd if=part.img of=disk.img bs=512 seek=2048 conv=notrunc,sparse status=none 2>&1",
        &status);
    // The script exits with 77 only when the mount fails, so this comes before the check for 0 and
    // turns a missing driver into a skip.
    if (status == 77) GTEST_SKIP() << "the ntfs-3g driver cannot mount here (no FUSE)";
    ASSERT_EQ(0, status) << out;
    ASSERT_EQ(ZK_OK, OpenLib({Disk(dir_ / "disk.img", true)}));
    pi_ = Nth(0) ? Nth(0)->firstPi : nullptr;
    while (pi_ && pi_->startSector != 2048) pi_ = pi_->next;
    ASSERT_NE(nullptr, pi_);
    ASSERT_EQ(FS_NTFS, pi_->fsCode);
    InstallEngineFileAccess();
    SetNtSystemRootFinder(&FindNtSystemRootOfPartition);
  }
  // Runs after a skipped SetUp too. The hive is closed while the file access it was opened through
  // is still installed.
  void TearDown() override {
    ntregCloseHive();
    SetNtSystemRootFinder(nullptr);
    RemoveEngineFileAccess();
    DiskLibFixture::TearDown();
  }

  PI* pi_ = nullptr;
};

TEST_F(NtfsWindowsFixups, ThePrimaryControllerOnNtfsBecomesABackup) {
  // gtest itself withholds the body only after a skip or a fatal failure; this also stops after a
  // non-fatal one.
  if (IsSkipped() || HasFailure()) return;
  std::string root;
  ASSERT_EQ(ZK_OK, FindNtSystemRootOfPartition(pi_, &root));
  EXPECT_EQ("\\WINNT", root);
  // Starts at a value that is neither 0 nor 1, so the 1 below must have been written by the call.
  std::uint32_t flag = 7;
  ASSERT_EQ(ZK_OK, CheckDomainController(pi_, &flag));
  EXPECT_EQ(1u, flag);
  ASSERT_EQ(ZK_OK, ConvertPdcToBdc(pi_));
  // Outside tools read disk.img from here on, so the hive and the library are closed first.
  ntregCloseHive();
  zkLibClose();

  const std::string dir = dir_.path();
  // No count is needed because the partition runs to the disk's end.
  zktest::RunCommand("dd if=" + dir + "/disk.img of=" + dir + "/part.img bs=512 skip=2048 status=none");
  zktest::RunCommand(kSbin + "ntfscat " + dir + "/part.img /WINNT/system32/config/security > " + dir + "/security.out");
  // Type 0 with four little-endian bytes, which read as 2.
  EXPECT_EQ("\"@\"=hex(0):02,00,00,00\n",
            zktest::RunCommand("hivexget " + dir + "/security.out 'Policy\\PolSrvRo'"));
  // The role is the only difference allowed from the hive SetUp copied in.
  EXPECT_EQ(1u, zktest::ChangedBytes(dir + "/hives/security", dir + "/security.out").size());
  int status = -1;
  const std::string out = zktest::RunCommand(kSbin + "ntfsfix -n " + dir + "/part.img 2>&1", &status);
  EXPECT_EQ(0, status) << out;
}

}  // namespace
