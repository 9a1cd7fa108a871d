// image verify against a restored partition and against a changed one. A restore sets a few
// fields of the volume for its new place (the geometry and hidden sectors of the boot sector, a
// serial number that another volume already carries, the FAT's type entry): verify right after a
// restore finds the partition equal to its image, while one byte of a file changed on the source
// is still reported as a change. Images that zkimg makes of the exact bytes verify alike.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "shell_disks.h"
#include "tests/engine/fs/hpfs/hpfs_vm.h"

namespace {

using zktest::RunCommand;

constexpr std::uint64_t kDiskSectors = 131072;  // 64 MiB
constexpr std::uint64_t kStart = 2048;
// A file's bytes that appear nowhere else on the disk: where the test finds them, it changes one.
constexpr const char* kMarker = "zkmark-5f3a9c1e";

struct VOLUME {
  const char* what;
  const char* type;     // the partition's type byte
  const char* size;     // sfdisk's size of the partition
  const char* make;     // makes the volume in $P (the partition's bytes) from the files in $F
  const char* tool;
  bool zkimg;           // the image made by zkimg from the partition's bytes, not by zkengine
  // HPFS: no Debian tool makes the volume; zkengine formats the partition and the kernel's hpfs
  // driver writes the files (`make` and `tool` unused).
  bool hpfs = false;
};

class ImageVerify : public zktest::ShellDisks {
 protected:
  // The source disk: the volume of `v` at sector 2048, holding a file with the marker; "" when the
  // machine that writes HPFS files cannot run here. The partition's bytes are in part.bin.
  std::string MakeSource(const VOLUME& v) { return v.hpfs ? MakeHpfsSource(v) : MakeToolSource(v); }
  std::string SourceDisk(const VOLUME& v) {
    return Sfdisk("src.img", std::string("label: dos\\n,") + v.size + "," + v.type + "\\n", kDiskSectors);
  }
  std::string PartitionSectors(const std::string& disk) {
    std::string sectors = RunCommand(kSbin() + "sfdisk -d " + disk + " | sed -n 's/.*size= *\\([0-9]*\\).*/\\1/p'");
    while (!sectors.empty() && sectors.back() == '\n') sectors.pop_back();
    return sectors;
  }
  std::string MakeHpfsSource(const VOLUME& v) {
    const std::string disk = SourceDisk(v);
    const zktest::TOOL_RUN formatted = RunZkengine(disk + " writable\n", "--yes format 1:1 hpfs");
    EXPECT_EQ(0, formatted.status) << formatted.out << formatted.err;
    std::string out;
    const int filled = hpfstest::RunVm(
        {disk},
        std::string("mount -t hpfs -o check=strict ${DISK1}1 /mnt || exit 9; cd /mnt; mkdir sub; "
                    "dd if=/dev/urandom of=B.BIN bs=1000 count=70 2>/dev/null; "
                    "(dd if=/dev/urandom bs=1000 count=5 2>/dev/null; echo ") +
            kMarker + "; dd if=/dev/urandom bs=1000 count=5 2>/dev/null) > sub/M.BIN; cd /; umount /mnt",
        true, &out);
    if (filled == hpfstest::kVmUnavailable) return "";
    EXPECT_EQ(0, filled) << out;
    const std::string part = dir_ / "part.bin";
    EXPECT_EQ(0, Sh("dd if=" + disk + " of=" + part + " bs=512 skip=" + std::to_string(kStart) +
                    " count=" + PartitionSectors(disk) + " status=none"));
    return disk;
  }
  std::string MakeToolSource(const VOLUME& v) {
    const std::string files = dir_ / "files", part = dir_ / "part.bin";
    Sh("rm -rf " + files + " && mkdir -p " + files + "/sub && head -c 70000 /dev/urandom > " + files +
       "/B.BIN && (head -c 5000 /dev/urandom; echo " + kMarker + "; head -c 5000 /dev/urandom) > " + files +
       "/sub/M.BIN");
    const std::string disk = SourceDisk(v);
    const std::string sectors = PartitionSectors(disk);
    EXPECT_EQ(0, Sh("rm -f " + part + " && truncate -s $((" + sectors + " * 512)) " + part + " && F=" + files + " P=" + part + "; " + v.make));
    EXPECT_EQ(0, Sh("dd if=" + part + " of=" + disk + " bs=512 seek=" + std::to_string(kStart) +
                    " conv=notrunc status=none"));
    return disk;
  }
  static std::string kSbin() { return zktest::kSbin; }
  // The byte offset of the marker on the disk, -1 when it is not there.
  long long MarkerAt(const std::string& disk) {
    const std::string at = RunCommand("grep -obUa " + std::string(kMarker) + " " + disk + " | head -1 | cut -d: -f1");
    return at.empty() || at == "\n" ? -1 : std::stoll(at);
  }
  std::string Md5(const std::string& path) { return RunCommand("md5sum < " + path); }
};

const VOLUME kVolumes[] = {
    {"FAT12", "1", "8M", "mkfs.fat -F 12 $P >/dev/null && MTOOLS_SKIP_CHECK=1 mcopy -s -i $P $F/B.BIN $F/sub ::/", "mkfs.fat",
     false},
    {"FAT16", "6", "24M", "mkfs.fat -F 16 $P >/dev/null && MTOOLS_SKIP_CHECK=1 mcopy -s -i $P $F/B.BIN $F/sub ::/",
     "mkfs.fat", false},
    {"FAT32", "c", "40M", "mkfs.fat -F 32 $P >/dev/null && MTOOLS_SKIP_CHECK=1 mcopy -s -i $P $F/B.BIN $F/sub ::/",
     "mkfs.fat", false},
    {"ext2", "83", "16M", "mke2fs -q -F -t ext2 -d $F $P", "mke2fs", false},
    {"NTFS", "7", "16M",
     "mkntfs -q -F -Q -s 512 -p 2048 -H 255 -S 63 $P >/dev/null 2>&1 && "
     "ntfscp -q $P $F/sub/M.BIN M.BIN >/dev/null 2>&1",
     "ntfscp", false},
    {"swap", "82", "8M", "mkswap -L zkmark-5f3a9c1e $P >/dev/null", "mkswap", false},
    {"FAT16 by zkimg", "6", "24M",
     "mkfs.fat -F 16 $P >/dev/null && MTOOLS_SKIP_CHECK=1 mcopy -s -i $P $F/B.BIN $F/sub ::/", "mkfs.fat", true},
    {"ext2 by zkimg", "83", "16M", "mke2fs -q -F -t ext2 -d $F $P", "mke2fs", true},
    {"HPFS", "7", "16M", nullptr, "python3", false, true},
    {"HPFS by zkimg", "7", "16M", nullptr, "python3", true, true},
};

TEST_F(ImageVerify, EqualRightAfterRestoreChangedAfterAByteOfAFile) {
  for (const char* tool : {"sfdisk", "grep", "md5sum"})
    if (!zktest::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
  for (const VOLUME& v : kVolumes) {
    SCOPED_TRACE(v.what);
    if (!zktest::HaveTool(v.tool)) {
      ADD_FAILURE() << v.tool << " is not installed";
      continue;
    }
    const std::string disk = MakeSource(v);
    if (disk.empty()) {
      std::printf("skipped: %s (the hpfs machine cannot run here)\n", v.what);
      continue;
    }
    const std::string target = Sfdisk("dst.img", "label: dos\\n", kDiskSectors);
    const std::string map = disk + " writable\n" + target + " writable\n";
    const std::string image = dir_ / "v.zki";
    Sh("rm -f " + image);
    zktest::TOOL_RUN r;
    if (v.zkimg)
      r = RunZkimg("create " + image + " --part " + dir_ / "part.bin");
    else
      r = RunZkengine(map, "image create " + image + " --disk 1 --part 1");
    ASSERT_EQ(0, r.status) << r.out << r.err;

    r = RunZkengine(map, "image verify " + image + " --disk 1");
    EXPECT_EQ(0, r.status) << "the unchanged source\n" << r.out << r.err;
    r = RunZkengine(map, "--yes image restore " + image + " --disk 2");
    ASSERT_EQ(0, r.status) << r.out << r.err;
    r = RunZkengine(map, "image verify " + image + " --disk 2");
    EXPECT_EQ(0, r.status) << "right after the restore\n" << r.out << r.err;

    // One byte of the marker's file changed on the source: verify reports the change.
    const long long at = MarkerAt(disk);
    ASSERT_GE(at, 0) << "the marker is not on the source disk";
    ASSERT_EQ(0, Sh("printf 'Z' | dd of=" + disk + " bs=1 seek=" + std::to_string(at + 3) + " conv=notrunc status=none"));
    r = RunZkengine(map, "image verify " + image + " --disk 1");
    EXPECT_NE(0, r.status) << "a changed byte passed\n" << r.out;
    EXPECT_NE(std::string::npos, r.err.find("changed since the image was made")) << r.err;
  }
}

}  // namespace
