// An HPFS volume whose directory tree the engine's walks cannot follow to its end (the root's
// ".." entry turned into a plain directory entry, so that the root names itself as a subdirectory,
// a tree without end): image create, copy and copy-disk refuse it with the check's finding (exit
// 1, error 1004), before anything is written, never as a cancel nobody asked for. A move, which
// carries the sectors the volume's bitmaps give out and walks no tree, keeps every one of them.
#include <gtest/gtest.h>

#include <string>

#include "shell_disks.h"
#include "tests/engine/fs/hpfs/hpfs_vm.h"

namespace {

using zktest::RunCommand;

constexpr std::uint64_t kDiskSectors = 65536;  // 32 MiB

class HpfsTreeRefusal : public zktest::ShellDisks {
 protected:
  std::string Md5(const std::string& path) { return RunCommand("md5sum < " + path); }
  // Super block at sector 16 names the root fnode (offset 12); the fnode's first allocation entry
  // (offset 64 + 8) its top dirblk, whose first entry (offset 20) is "..", flagged special (bit 0).
  int MakeRootNameItself(const std::string& disk) {
    return Sh("python3 -c \"import struct; f=open('" + disk + "','r+b'); O=1048576\n"
              "def rd(l, n=1):\n f.seek(O + l * 512); return bytearray(f.read(512 * n))\n"
              "root = struct.unpack_from('<I', rd(16), 12)[0]\n"
              "top = struct.unpack_from('<I', rd(root), 72)[0]\n"
              "d = rd(top, 4); assert d[22] & 1 and struct.unpack_from('<I', d, 24)[0] == root\n"
              "d[22] &= 0xFE; f.seek(O + top * 512); f.write(d)\"");
  }
};

TEST_F(HpfsTreeRefusal, ImageCreateCopyAndDiskCopyRefuseBeforeWriting) {
  for (const char* tool : {"sfdisk", "python3"})
    if (!zktest::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
  const std::string source = Sfdisk("src.img", "label: dos\\n,16M,7\\n", kDiskSectors);
  const std::string target = Sfdisk("dst.img", "label: dos\\n", kDiskSectors);
  const std::string map = source + " writable\n" + target + " writable\n";
  zktest::TOOL_RUN r = RunZkengine(map, "--yes format 1:1 hpfs");
  ASSERT_EQ(0, r.status) << r.out << r.err;
  ASSERT_EQ(0, MakeRootNameItself(source));
  const std::string sourceMd5 = Md5(source), targetMd5 = Md5(target), image = dir_ / "h.zki";
  const std::string commands[] = {
      "--yes image create " + image + " --disk 1 --part 1",
      "--yes copy 1:1 --to-disk 2",
      "--yes copy-disk 1 2",
  };
  for (const std::string& c : commands) {
    SCOPED_TRACE(c);
    r = RunZkengine(map, c);
    EXPECT_EQ(1, r.status) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.err.find("error 1004")) << r.err;
    EXPECT_EQ(std::string::npos, r.err.find("error 7:")) << r.err;
    EXPECT_EQ(sourceMd5, Md5(source));
    EXPECT_EQ(targetMd5, Md5(target)) << "a refused command wrote to the target";
  }
  EXPECT_EQ("", RunCommand("ls " + image + " 2>/dev/null"));
}

// Files written by the kernel's hpfs driver, then the root made to name itself: the move exits 0
// and the partition at its new place holds every sector it held before, random file data among
// them, with only the boot sector's hidden-sector count following the new start.
TEST_F(HpfsTreeRefusal, MoveKeepsEverySectorOfAnUnfollowableTree) {
  for (const char* tool : {"sfdisk", "python3", "cmp"})
    if (!zktest::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
  constexpr std::uint64_t kStart = 2048, kSize = 16384, kMovedTo = kStart + kSize + 2048;
  const std::string disk = Sfdisk("src.img", "label: dos\\n,8M,7\\n", kDiskSectors);
  const std::string map = disk + " writable\n";
  zktest::TOOL_RUN r = RunZkengine(map, "--yes format 1:1 hpfs");
  ASSERT_EQ(0, r.status) << r.out << r.err;
  std::string out;
  const int filled = hpfstest::RunVm(
      {disk},
      "mount -t hpfs -o check=strict ${DISK1}1 /mnt || exit 9; cd /mnt; mkdir -p a/b; "
      "dd if=/dev/urandom of=a/b/data bs=1k count=1500 2>/dev/null; dd if=/dev/urandom of=top.bin bs=1k count=300 "
      "2>/dev/null; cd /; umount /mnt",
      true, &out);
  if (filled == hpfstest::kVmUnavailable) GTEST_SKIP() << "the hpfs machine cannot run here";
  ASSERT_EQ(0, filled) << out;
  ASSERT_EQ(0, MakeRootNameItself(disk));
  const std::string before = dir_ / "before.part", after = dir_ / "after.part";
  ASSERT_EQ(0, Sh("dd if=" + disk + " of=" + before + " bs=512 skip=" + std::to_string(kStart) + " count=" +
                  std::to_string(kSize) + " status=none"));

  r = RunZkengine(map, "--yes move 1:1 " + std::to_string(kMovedTo));
  ASSERT_EQ(0, r.status) << r.out << r.err;
  EXPECT_EQ(kMovedTo, FirstStart(disk));
  // The boot sector's hidden sectors (offset 28) name the new start; every other byte is as it was.
  ASSERT_EQ(0, Sh("python3 -c \"import struct; f=open('" + before + "','r+b'); f.seek(28); f.write(struct.pack('<I', " +
                  std::to_string(kMovedTo) + "))\""));
  ASSERT_EQ(0, Sh("dd if=" + disk + " of=" + after + " bs=512 skip=" + std::to_string(kMovedTo) + " count=" +
                  std::to_string(kSize) + " status=none"));
  // Sectors that differ are listed unless the volume's bitmap (super block offset 24 names the
  // list of 4-sector bitmaps, one per 16384 sectors, a set bit a free sector) gives them out as
  // free: the move may keep its own records in free sectors, never in used ones.
  std::string differences;
  EXPECT_EQ(0, Sh("python3 -c \"import struct\n"
                  "a=open('" + before + "','rb').read(); b=open('" + after + "','rb').read()\n"
                  "sec=lambda d,l,n=1: d[l*512:(l+n)*512]\n"
                  "lst=struct.unpack_from('<I', sec(a,16), 24)[0]\n"
                  "maps=[sec(a, struct.unpack_from('<I', sec(a,lst), 4*k)[0], 4) for k in range((len(a)//512+16383)//16384)]\n"
                  "free=lambda l: maps[l//16384][l%16384//8] >> (l%8) & 1\n"
                  "assert sum(not free(l) for l in range(len(a)//512)) > 3600, 'the files are not in use'\n"
                  "print(' '.join(str(l) for l in range(len(a)//512) if sec(a,l) != sec(b,l) and not free(l)))\"",
                  &differences))
      << differences;
  EXPECT_EQ("\n", differences) << "used sectors that the move changed";
}

}  // namespace
