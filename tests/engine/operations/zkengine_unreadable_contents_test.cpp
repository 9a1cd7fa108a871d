// Partitions whose contents the engine cannot read (random bytes, a volume of a kind it does not
// know, a FAT or NTFS volume with its boot sector gone, an encrypted volume) under the type bytes
// users give them: every command that carries a partition keeps each of its bytes or refuses with
// the disks as they were. Nothing unreadable is ever taken for empty.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "shell_disks.h"

namespace {

using zktest::kSbin;
using zktest::RunCommand;

constexpr std::uint64_t kDiskSectors = 65536;  // 32 MiB
constexpr std::uint64_t kStart = 2048;         // sfdisk's first partition
constexpr std::uint64_t kSize = 16384;         // 8M
constexpr std::uint64_t kMovedTo = kStart + kSize + 2048;

struct CONTENTS {
  const char* what;
  const char* type;
  // Shell commands that fill the partition of $D (at byte offset $O, $N bytes): random bytes first.
  const char* fill;
  const char* tool;  // needed by `fill`, or null
};

class UnreadableContents : public zktest::ShellDisks {
 protected:
  // The source disk: one partition of the case's type and contents; behind it random bytes too.
  std::string MakeSource(const CONTENTS& c) {
    const std::string disk = Sfdisk("src.img", std::string("label: dos\\n,8M,") + c.type + "\\n", kDiskSectors);
    const std::string vars = "D=" + disk + " O=" + std::to_string(kStart * 512) + " N=" + std::to_string(kSize * 512) + "; ";
    EXPECT_EQ(0, Sh(vars + "head -c $N /dev/urandom | dd of=$D bs=1M seek=$O oflag=seek_bytes conv=notrunc status=none && " +
                    c.fill));
    return disk;
  }
  std::string Bytes(const std::string& disk, std::uint64_t start) {
    return RunCommand("dd if=" + disk + " bs=512 skip=" + std::to_string(start) + " count=" + std::to_string(kSize) +
                      " status=none | md5sum");
  }
  std::string Md5(const std::string& path) { return RunCommand("md5sum < " + path); }
  zktest::TOOL_RUN Zk(const std::string& source, const std::string& target, const std::string& args) {
    return RunZkengine(source + " writable\n" + target + " writable\n", "--yes " + args);
  }
};

const CONTENTS kCases[] = {
    {"random bytes under 0x07", "7", "true", nullptr},
    {"random bytes under 0x0c", "c", "true", nullptr},
    {"a volume of another kind under 0x07 (its boot sector signed)", "7",
     "printf '\\353\\166\\220EXFAT   ' | dd of=$D bs=1 seek=$O conv=notrunc status=none && "
     "printf '\\125\\252' | dd of=$D bs=1 seek=$((O + 510)) conv=notrunc status=none",
     nullptr},
    {"FAT with a zeroed boot sector under 0x06", "6",
     "mkfs.fat --offset 2048 $D 8192 >/dev/null && echo data | MTOOLS_SKIP_CHECK=1 mcopy -i $D@@1M - ::/A.TXT && "
     "dd if=/dev/zero of=$D bs=512 seek=2048 count=1 conv=notrunc status=none",
     "mkfs.fat"},
    {"NTFS with a zeroed boot sector under 0x07", "7",
     "truncate -s $N $D.v && mkntfs -q -F -Q -s 512 -p 2048 -H 255 -S 63 $D.v >/dev/null 2>&1 && "
     "dd if=$D.v of=$D bs=1M seek=$O oflag=seek_bytes conv=notrunc status=none && rm -f $D.v && "
     "dd if=/dev/zero of=$D bs=512 seek=2048 count=1 conv=notrunc status=none",
     "mkntfs"},
    {"an encrypted volume's header under 0x83", "83",
     "printf 'LUKS\\272\\276\\000\\002' | dd of=$D bs=1 seek=$O conv=notrunc status=none", nullptr},
    {"an exFAT volume made by mkfs.exfat under 0x07", "7",
     "head -c $N /dev/urandom > $D.v && mkfs.exfat $D.v >/dev/null && "
     "dd if=$D.v of=$D bs=1M seek=$O oflag=seek_bytes conv=notrunc status=none && rm -f $D.v",
     "mkfs.exfat"},
    {"an encrypted volume made by cryptsetup under 0x83", "83",
     "head -c 32 /dev/urandom > $D.k && head -c $N /dev/urandom > $D.v && "
     "cryptsetup luksFormat --batch-mode --key-file $D.k --pbkdf pbkdf2 --pbkdf-force-iterations 1000 $D.v "
     ">/dev/null 2>&1 && dd if=$D.v bs=1M count=1 status=none | grep -q LUKS && "
     "dd if=$D.v of=$D bs=1M seek=$O oflag=seek_bytes conv=notrunc status=none && rm -f $D.v $D.k",
     "cryptsetup"},
};

TEST_F(UnreadableContents, CopyMoveAndDiskCopyKeepEveryByteOrRefuseBeforeWriting) {
  for (const CONTENTS& c : kCases) {
    SCOPED_TRACE(c.what);
    if (c.tool && !zktest::HaveTool(c.tool)) {
      std::printf("skipped: %s (%s is not installed)\n", c.what, c.tool);
      continue;
    }
    const std::string source = MakeSource(c);
    const std::string bytes = Bytes(source, kStart);
    const std::string empty = Sfdisk("dst.img", "label: dos\\n", kDiskSectors);
    const std::string emptyMd5 = Md5(empty);

    for (const char* command : {"copy 1:1 --to-disk 2", "copy-disk 1 2", "copy-disk 1 2 --fit"}) {
      SCOPED_TRACE(command);
      const std::string target = dir_ / "target.img";
      Sh("cp " + empty + " " + target);
      const zktest::TOOL_RUN r = Zk(source, target, command);
      if (r.status == 0) {
        const std::uint64_t start = FirstStart(target);
        ASSERT_NE(0u, start) << r.out << r.err;
        EXPECT_EQ(bytes, Bytes(target, start)) << r.out << r.err;
      } else {
        EXPECT_EQ(emptyMd5, Md5(target)) << "refused after writing\n" << r.out << r.err;
      }
      EXPECT_EQ(bytes, Bytes(source, kStart));
    }

    const std::string before = Md5(source);
    const zktest::TOOL_RUN moved = Zk(source, empty, "move 1:1 " + std::to_string(kMovedTo));
    if (moved.status == 0) {
      EXPECT_EQ(kMovedTo, FirstStart(source));
      EXPECT_EQ(bytes, Bytes(source, kMovedTo)) << moved.out << moved.err;
    } else {
      EXPECT_EQ(before, Md5(source)) << "refused after writing\n" << moved.out << moved.err;
    }
  }
}

TEST_F(UnreadableContents, ImageCreateRefusesOrStoresEverySector) {
  for (const CONTENTS& c : kCases) {
    SCOPED_TRACE(c.what);
    if (c.tool && !zktest::HaveTool(c.tool)) continue;
    const std::string source = MakeSource(c);
    const std::string bytes = Bytes(source, kStart);
    const std::string target = Sfdisk("dst.img", "label: dos\\n", kDiskSectors);
    const std::string image = dir_ / "out.zki";
    Sh("rm -f " + image);
    const zktest::TOOL_RUN r = Zk(source, target, "image create " + image + " --disk 1 --part 1");
    if (r.status != 0) {
      EXPECT_EQ(1, r.status) << "a refusal is no cancel\n" << r.out << r.err;
      EXPECT_EQ("", RunCommand("ls " + image + " 2>/dev/null")) << "a refused create left an image";
      EXPECT_EQ(bytes, Bytes(source, kStart));
      continue;
    }
    const zktest::TOOL_RUN restored = Zk(source, target, "image restore " + image + " --disk 2");
    ASSERT_EQ(0, restored.status) << restored.out << restored.err;
    const std::uint64_t start = FirstStart(target);
    ASSERT_NE(0u, start);
    EXPECT_EQ(bytes, Bytes(target, start));
  }
}

}  // namespace

namespace {

// A disk copy whose second partition holds a volume the engine reads only in part (ext4's
// features): the job refuses while the target disk still holds its own table and volume.
TEST_F(UnreadableContents, DiskCopyRefusesAnUnreadableSourceBeforeEmptyingTheTarget) {
  for (const char* tool : {"mkfs.fat", "mke2fs"})
    if (!zktest::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
  const std::string source = Sfdisk("src.img", "label: dos\\n,8M,6\\n,8M,83\\n", kDiskSectors);
  ASSERT_EQ(0, Sh("mkfs.fat --offset 2048 " + source + " 8192 >/dev/null && mke2fs -q -F -t ext4 -E offset=" +
                  std::to_string((kStart + kSize) * 512) + " " + source + " 8M"));
  const std::string target = Sfdisk("dst.img", "label: dos\\n,12M,83\\n", kDiskSectors);
  ASSERT_EQ(0, Sh("mke2fs -q -F -t ext2 -E offset=" + std::to_string(kStart * 512) + " " + target + " 12M"));
  const std::string before = Md5(target);
  const zktest::TOOL_RUN r = Zk(source, target, "copy-disk 1 2");
  EXPECT_EQ(1, r.status) << r.out << r.err;
  EXPECT_EQ(before, Md5(target)) << r.out << r.err;
}

}  // namespace
