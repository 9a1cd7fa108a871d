// The boot-file fix-ups inside a running engine: the partition numbers the two systems count, and
// the copy entry written into a BOOT.INI on a FAT partition of an sfdisk-default disk, read back
// with mtype and judged by fsck.fat.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "disk/drive_info.h"
#include "disk/pi.h"
#include "engine/operations/boot_files.h"
#include "engine/operations/engine.h"
#include "engine/operations/engine_front.h"
#include "engine_fixture.h"

namespace {

// Primaries in slots 1 and 3 (slot 2 empty), the extended partition in slot 4, two logical ones.
constexpr char kLayout[] =
    "label: dos\\n1: start=2048, size=20480, type=6\\n3: start=22528, size=20480, type=83\\n"
    "4: start=43008, type=5\\n5: start=45056, size=20480, type=83\\n6: start=67584, size=20480, type=82\\n";

// Fixture that puts a real partitioned image under a running engine. A test calls Start once with
// the menu text, looks partitions up by start sector with At, runs the operation under test, stops
// the engine and then judges the image with outside tools. SetUp skips the test when one of those
// tools is missing.
class BootFilesEngine : public zktest::EngineDisks {
 protected:
  void SetUp() override {
    for (const char* tool : {"sfdisk", "mkfs.fat", "mcopy", "mtype", "fsck.fat"})
      if (!zktest::HaveTool(tool)) GTEST_SKIP() << tool << " is missing";
  }
  void TearDown() override { front_.Stop(); }

  void Start(const std::string& menu) {
    // The disk has 131072 sectors, 64 MiB at 512 bytes each. The last logical partition ends at
    // 67584 + 20480 = 88064, so the whole layout fits.
    image_ = Sfdisk("b.img", kLayout, 131072);
    int status = -1;
    // Two units meet here: the offset 2048 is in sectors, while the size 10240 is in KiB, which is
    // 20480 sectors and so exactly the first partition.
    zktest::RunCommand(zktest::kSbin + "mkfs.fat -F 16 --offset 2048 " + image_ + " 10240 >/dev/null 2>&1", &status);
    ASSERT_EQ(0, status);
    // An empty menu leaves the FAT volume without a BOOT.INI, which is enough for the tests that
    // only ask for numbers.
    if (!menu.empty()) {
      const std::string file = dir_ / "boot.ini";
      // Binary mode keeps the CR LF pairs as given. The stream is a temporary, so the file is
      // closed before mcopy reads it.
      std::ofstream(file, std::ios::binary) << menu;
      // The mtools offset 1M is 2048 * 512 bytes, the start of partition 1.
      zktest::RunCommand("mcopy -i " + image_ + "@@1M " + file + " ::BOOT.INI", &status);
      ASSERT_EQ(0, status);
    }
    UseDisks({image_});
    // The copy entry has to reach the image, so the disk is marked writable before the engine
    // starts.
    map_[0].writable = true;
    UseDiskMap(&map_);
    ASSERT_EQ(ZK_OK, front_.Init(2, 2));
    ASSERT_EQ(ZK_OK, front_.Start());
  }

  // Walks the first disk's list and returns null when nothing matches. The flag chooses between
  // the extended container and ordinary partitions; FS_EPBR items are passed over, so they can't
  // be returned in place of a partition.
  PI* At(std::uint32_t start, bool extended = false) {
    DRIVE_INFO* disk = nullptr;
    enGetDiskList(&disk);
    for (PI* p = disk ? disk->firstPi : nullptr; p; p = p->next)
      if (p->startSector == start && (p->fsCode == FS_EXTENDED) == extended && p->fsCode != FS_EPBR) return p;
    return nullptr;
  }

  std::string image_;
  EngineF6 front_;
};

TEST_F(BootFilesEngine, PartitionNumbersOfBothSystems) {
  Start("");
  struct Case {
    std::uint32_t start;
    bool extended;
    // With slot 2 empty, the partition in slot 3 is number 2 for the loader and 3 for Linux. The
    // first logical one follows two used primaries, so it is 3 against 5. The container expects 0
    // in both.
    std::uint32_t arc, host;
  };
  // The NT loader counts used primaries by slot and then the logical ones; Linux counts slots.
  const Case cases[] = {{2048, false, 1, 1}, {22528, false, 2, 3}, {43008, true, 0, 0}, {45056, false, 3, 5},
                        {67584, false, 4, 6}};
  for (const Case& c : cases) {
    PI* pi = At(c.start, c.extended);
    ASSERT_NE(nullptr, pi) << c.start;
    EXPECT_EQ(c.arc, GetArcPartitionNumber(pi)) << c.start;
    EXPECT_EQ(c.host, GetLinuxPartitionNumber(pi)) << c.start;
  }
  EXPECT_EQ(0u, GetArcPartitionNumber(nullptr));
  EXPECT_EQ(0u, GetLinuxPartitionNumber(nullptr));
  // A missing partition is an error, while a missing source is accepted for a create, as the next
  // call shows.
  EXPECT_EQ(ERR_INVALID_PARAMETER, UpdateBootFiles(BOOT_FILES_CREATE, nullptr, nullptr));
  // The extended container has nothing to renumber.
  EXPECT_EQ(ZK_OK, UpdateBootFiles(BOOT_FILES_CREATE, At(43008, true), nullptr));
}

TEST_F(BootFilesEngine, CopyAddsAnEntryOnItsOwnLine) {
  // The menu's last line has no line end.
  Start("[boot loader]\r\ndefault=multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS\r\n[operating systems]\r\n"
        "multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS=\"Windows XP\" /fastdetect");
  PI* source = At(2048);
  PI* copy = At(67584);
  ASSERT_NE(nullptr, source);
  ASSERT_NE(nullptr, copy);
  // The target comes first and the source second. Swapping them would ask for an entry for
  // partition 1 made from partition 4, which the menu doesn't name.
  ASSERT_EQ(ZK_OK, UpdateBootFiles(BOOT_FILES_COPY, copy, source));
  // A second copy of the same installation is told apart.
  ASSERT_EQ(ZK_OK, UpdateNTBootFiles(BOOT_FILES_COPY, At(45056), source));
  // The engine is stopped before outside tools open the image. TearDown calls Stop again, so Stop
  // has to bear a second call.
  front_.Stop();
  // The old last line gains its CR LF, and the new entries follow in the order of the calls. The
  // start sectors 67584 and 45056 appear as loader numbers 4 and 3, and /fastdetect isn't carried
  // over.
  EXPECT_EQ("[boot loader]\r\ndefault=multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS\r\n[operating systems]\r\n"
            "multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS=\"Windows XP\" /fastdetect\r\n"
            "multi(0)disk(0)rdisk(0)partition(4)\\WINDOWS=\"Windows XP (#1)\"\r\n"
            "multi(0)disk(0)rdisk(0)partition(3)\\WINDOWS=\"Windows XP (#2)\"\r\n",
            zktest::RunCommand("mtype -i " + image_ + "@@1M ::BOOT.INI"));
  int status = -1;
  const std::string part = dir_ / "p.img";
  // The partition is cut out into its own file for fsck.fat, which with -n reports without
  // repairing. The && lets a failed dd show up in the status too.
  const std::string report = zktest::RunCommand("dd if=" + image_ + " of=" + part +
                                                    " bs=512 skip=2048 count=20480 status=none && " + zktest::kSbin +
                                                    "fsck.fat -n " + part + " 2>&1",
                                                &status);
  EXPECT_EQ(0, status) << report;
}

// On an NTFS system partition (mkntfs defaults, BOOT.INI placed by ntfscp), the copy entry is
// written into the file in place; ntfscat reads it and ntfsfix accepts the volume.
class BootFilesNtfs : public BootFilesEngine {
 protected:
  // Replaces the base check instead of adding to it, so the FAT tools aren't required here.
  void SetUp() override {
    for (const char* tool : {"sfdisk", "mkntfs", "ntfscp", "ntfscat", "ntfsfix"})
      if (!zktest::HaveTool(tool)) GTEST_SKIP() << tool << " is missing";
  }
  // Builds the volume in a file of its own, 10 MiB or 20480 sectors, and then writes it into the
  // image at sector 2048. The notrunc keeps the rest of the disk image, and set -e makes the
  // status cover each step of the chain.
  void StartNtfs(const std::string& menu) {
    image_ = Sfdisk("n.img", "label: dos\\n1: start=2048, size=20480, type=7\\n2: start=22528, size=20480, type=7\\n",
                    65536);
    const std::string part = dir_ / "p.img";
    const std::string file = dir_ / "boot.ini";
    std::ofstream(file, std::ios::binary) << menu;
    int status = -1;
    const std::string out = zktest::RunCommand(
        "set -e; " + zktest::kSbin + "truncate -s 10M " + part + "; mkntfs -q -F -Q -p 2048 -H 255 -S 63 " + part +
            " >/dev/null 2>&1; ntfscp -q " + part + " " + file + " BOOT.INI; dd if=" + part + " of=" + image_ +
            " bs=512 seek=2048 conv=notrunc status=none 2>&1",
        &status);
    ASSERT_EQ(0, status) << out;
    UseDisks({image_});
    map_[0].writable = true;
    UseDiskMap(&map_);
    ASSERT_EQ(ZK_OK, front_.Init(2, 2));
    ASSERT_EQ(ZK_OK, front_.Start());
  }
};

TEST_F(BootFilesNtfs, CopyAddsAnEntryInPlace) {
  if (IsSkipped()) return;
  const std::string menu =
      "[boot loader]\r\ndefault=multi(0)disk(0)rdisk(0)partition(1)\\WINNT\r\n[operating systems]\r\n"
      "multi(0)disk(0)rdisk(0)partition(1)\\WINNT=\"Windows 2000\" /fastdetect\r\n";
  StartNtfs(menu);
  PI* source = At(2048);
  PI* copy = At(22528);
  ASSERT_NE(nullptr, source);
  ASSERT_NE(nullptr, copy);
  // Partition type 7 is shared by HPFS and NTFS, so this makes sure the NTFS path is the one being
  // tested.
  ASSERT_EQ(FS_NTFS, source->fsCode);
  ASSERT_EQ(ZK_OK, UpdateBootFiles(BOOT_FILES_COPY, copy, source));
  front_.Stop();
  const std::string part = dir_ / "p.img";
  zktest::RunCommand("dd if=" + image_ + " of=" + part + " bs=512 skip=2048 count=20480 status=none");
  // The menu already ends in CR LF, so the result is the old text plus one line.
  EXPECT_EQ(menu + "multi(0)disk(0)rdisk(0)partition(2)\\WINNT=\"Windows 2000 (#1)\"\r\n",
            zktest::RunCommand(zktest::kSbin + "ntfscat " + part + " BOOT.INI"));
  int status = -1;
  const std::string report = zktest::RunCommand(zktest::kSbin + "ntfsfix -n " + part + " 2>&1", &status);
  EXPECT_EQ(0, status) << report;
}

}  // namespace
