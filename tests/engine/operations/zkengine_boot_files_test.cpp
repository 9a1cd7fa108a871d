// The boot files after zkengine create and delete on disks laid out by sfdisk with its defaults:
// a BOOT.INI put on the FAT partition with mcopy is read back with mtype and mattrib, the volume
// judged by fsck.fat; an ext2 partition made by mke2fs -d holds /etc/fstab, read back by debugfs
// and judged by e2fsck.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <string>

#include "engine_fixture.h"

namespace {

using zktest::kSbin;
using zktest::RunCommand;

const char kMenu[] =
    "[boot loader]\r\n"
    "timeout=30\r\n"
    "default=multi(0)disk(0)rdisk(0)partition(2)\\WINNT\r\n"
    "[operating systems]\r\n"
    "multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS=\"Windows XP\" /fastdetect\r\n"
    "multi(0)disk(0)rdisk(0)partition(2)\\WINNT=\"Windows 2000\" /fastdetect\r\n"
    "C:\\=\"MS-DOS\"\r\n";

class ZkengineBootFiles : public zktest::EngineDisks {
 protected:
  void SetUp() override {
    for (const char* tool : {"sfdisk", "mkfs.fat", "mcopy", "mtype", "mattrib", "fsck.fat"})
      if (!zktest::HaveTool(tool)) GTEST_SKIP() << tool << " is missing";
  }

  int Zk(const std::string& image, const std::string& args, std::string* err = nullptr) {
    const std::string map = dir_ / "disks.map";
    std::ofstream(map) << image << " writable\n";
    int status = -1;
    const std::string errFile = dir_ / ("zkengine." + std::to_string(::getpid()) + ".err");
    RunCommand("ZK_DISKMAP=" + map + " " ZK_TEST_BIN "/zkengine " + args + " >/dev/null 2>" + errFile, &status);
    if (err) *err = RunCommand("cat " + errFile);
    return status;
  }

  // The FAT volume of mkfs.fat in the partition at 1 MiB, with BOOT.INI on it.
  void FatWithMenu(const std::string& image, const std::string& menu, const std::string& attributes) {
    int status = -1;
    RunCommand(kSbin + "mkfs.fat -F 16 --offset 2048 " + image + " 10240 >/dev/null 2>&1", &status);
    ASSERT_EQ(0, status);
    const std::string file = dir_ / "boot.ini";
    std::ofstream(file, std::ios::binary) << menu;
    RunCommand("mcopy -i " + image + "@@1M " + file + " ::BOOT.INI", &status);
    ASSERT_EQ(0, status);
    RunCommand("mattrib -i " + image + "@@1M " + attributes + " ::BOOT.INI", &status);
    ASSERT_EQ(0, status);
  }

  std::string Mtype(const std::string& image) { return RunCommand("mtype -i " + image + "@@1M ::BOOT.INI 2>&1"); }
  std::string Mattrib(const std::string& image) { return RunCommand("mattrib -i " + image + "@@1M ::BOOT.INI 2>&1"); }
  std::string Mdir(const std::string& image) { return RunCommand("mdir -a -b -i " + image + "@@1M :: 2>&1"); }

  void ExpectCleanFat(const std::string& image) {
    const std::string part = dir_ / "fat.img";
    int status = -1;
    const std::string report = RunCommand("dd if=" + image + " of=" + part +
                                              " bs=512 skip=2048 count=20480 status=none && " + kSbin +
                                              "fsck.fat -n " + part + " 2>&1",
                                          &status);
    EXPECT_EQ(0, status) << report;
  }
};

TEST_F(ZkengineBootFiles, CreateAndDeleteRenumberBootIni) {
  // Slot 1 is empty: a partition created between the two takes it and becomes ARC partition 2.
  const std::string image = Sfdisk("d.img",
                                   "label: dos\\n1: start=2048, size=20480, type=6\\n"
                                   "3: start=43008, size=20480, type=83\\n",
                                   131072);
  FatWithMenu(image, kMenu, "+r +s +h");
  const std::string attributes = Mattrib(image);

  std::string err;
  ASSERT_EQ(0, Zk(image, "create 1 unformatted 22528 20480", &err)) << err;
  EXPECT_EQ(std::string("[boot loader]\r\n"
                        "timeout=30\r\n"
                        "default=multi(0)disk(0)rdisk(0)partition(3)\\WINNT\r\n"
                        "[operating systems]\r\n"
                        "multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS=\"Windows XP\" /fastdetect\r\n"
                        "multi(0)disk(0)rdisk(0)partition(3)\\WINNT=\"Windows 2000\" /fastdetect\r\n"
                        "C:\\=\"MS-DOS\"\r\n"),
            Mtype(image));
  EXPECT_EQ(attributes, Mattrib(image));
  ExpectCleanFat(image);

  // The installation's own partition goes: its entry with it, and the default becomes the first
  // entry left. Partition 3 of the table is now ARC partition 3.
  ASSERT_EQ(0, Zk(image, "delete 1:3", &err)) << err;
  EXPECT_EQ(std::string("[boot loader]\r\n"
                        "timeout=30\r\n"
                        "default=multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS\r\n"
                        "[operating systems]\r\n"
                        "multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS=\"Windows XP\" /fastdetect\r\n"
                        "C:\\=\"MS-DOS\"\r\n"),
            Mtype(image));
  EXPECT_EQ(attributes, Mattrib(image));
  // No new-text file is left beside it.
  EXPECT_EQ(std::string::npos, Mdir(image).find("$$$")) << Mdir(image);
  ExpectCleanFat(image);
}

TEST_F(ZkengineBootFiles, AMenuWithoutChangesIsNotRewritten) {
  const std::string image = Sfdisk("u.img", "label: dos\\n,10M,6\\n", 131072);
  const std::string menu =
      "[boot loader]\r\ndefault=multi(0)disk(0)rdisk(0)partition(1)\\WINNT\r\n[operating systems]\r\n"
      "multi(0)disk(0)rdisk(0)partition(1)\\WINNT=\"NT\"";
  FatWithMenu(image, menu, "+r");
  // A partition behind the installation's: no number changes, and no byte of the volume does.
  std::string err;
  ASSERT_EQ(0, Zk(image, "create 1 unformatted 22528 20480", &err)) << err;
  const std::string fat = RunCommand("dd if=" + image + " bs=512 skip=2048 count=20480 status=none | md5sum");
  EXPECT_EQ(menu, Mtype(image));
  ASSERT_EQ(0, Zk(image, "delete 1:2", &err)) << err;
  EXPECT_EQ(fat, RunCommand("dd if=" + image + " bs=512 skip=2048 count=20480 status=none | md5sum"));
}

// An ext2 root partition first, then three logical partitions; its /etc/fstab names them all.
class ZkengineEtcFiles : public ZkengineBootFiles {
 protected:
  void SetUp() override {
    for (const char* tool : {"sfdisk", "mke2fs", "debugfs", "e2fsck"})
      if (!zktest::HaveTool(tool)) GTEST_SKIP() << tool << " is missing";
  }

  std::string Build(const std::string& features) {
    const std::string image =
        Sfdisk("x.img", "label: dos\\n,10M,83\\n,,5\\n,10M,83\\n,10M,83\\n,10M,83\\n", 131072);
    const std::string root = dir_ / "root";
    RunCommand("mkdir -p " + root + "/etc");
    std::ofstream(root + "/etc/fstab") << kFstab;
    const std::string part = dir_ / "root.img";
    int status = -1;
    RunCommand("truncate -s 10M " + part + " && " + kSbin + "mke2fs -q -t ext2 " + features + " -d " + root + " " +
                   part + " && dd if=" + part + " of=" + image + " bs=512 seek=2048 conv=notrunc status=none",
               &status);
    EXPECT_EQ(0, status);
    return image;
  }

  // debugfs' view of the root partition's /etc/fstab, and e2fsck's verdict on the volume.
  std::string Fstab(const std::string& image, std::string* check) {
    const std::string part = dir_ / "after.img";
    RunCommand("dd if=" + image + " of=" + part + " bs=512 skip=2048 count=20480 status=none");
    int status = -1;
    *check = RunCommand(kSbin + "e2fsck -fn " + part + " 2>&1", &status);
    if (status != 0) *check += "\nexit " + std::to_string(status);
    else check->clear();
    return RunCommand(kSbin + "debugfs -R 'cat /etc/fstab' " + part + " 2>/dev/null");
  }

  static constexpr char kFstab[] =
      "/dev/hda1  /      ext2  defaults  0 1\n"
      "/dev/hda5  /home  ext2  defaults  0 2\n"
      "/dev/hda6  /var   ext2  defaults  0 2\n"
      "/dev/hda7  /usr   ext2  defaults  0 2\n"
      "proc       /proc  proc  defaults  0 0\n";
};

TEST_F(ZkengineEtcFiles, DeleteOfALogicalPartitionRenumbersTheOnesBehindIt) {
  // ext2 as mkfs.ext2 makes it by default.
  const std::string image = Build("");
  std::string err, check;
  ASSERT_EQ(0, Zk(image, "delete 1:6", &err)) << err;
  // hda7 is hda6 now; the deleted partition's own line is left for its owner to see.
  EXPECT_EQ(std::string("/dev/hda1  /      ext2  defaults  0 1\n"
                        "/dev/hda5  /home  ext2  defaults  0 2\n"
                        "/dev/hda6  /var   ext2  defaults  0 2\n"
                        "/dev/hda6  /usr   ext2  defaults  0 2\n"
                        "proc       /proc  proc  defaults  0 0\n"),
            Fstab(image, &check));
  EXPECT_EQ("", check);
}

TEST_F(ZkengineEtcFiles, AVolumeTheEngineCannotOpenKeepsItsFilesAndTheDeleteStands) {
  // A journal: a feature this engine's ext2 volumes do not carry.
  const std::string image = Build("-O has_journal");
  std::string err, check;
  ASSERT_EQ(0, Zk(image, "delete 1:6", &err)) << err;
  EXPECT_EQ(kFstab, Fstab(image, &check));
  EXPECT_EQ("", check);
  EXPECT_EQ(std::string::npos, RunCommand(kSbin + "sfdisk -d " + image).find("start=       47104"));
}

}  // namespace
