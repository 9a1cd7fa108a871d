// An HPFS volume whose directory tree the engine's walks cannot follow to its end (the root's
// ".." entry turned into a plain directory entry, so that the root names itself as a subdirectory,
// a tree without end): image create, copy and copy-disk refuse it with the check's finding (exit
// 1, error 1004), before anything is written, never as a cancel nobody asked for.
#include <gtest/gtest.h>

#include <string>

#include "shell_disks.h"

namespace {

using zktest::RunCommand;

constexpr std::uint64_t kDiskSectors = 65536;  // 32 MiB

class HpfsTreeRefusal : public zktest::ShellDisks {
 protected:
  std::string Md5(const std::string& path) { return RunCommand("md5sum < " + path); }
};

TEST_F(HpfsTreeRefusal, ImageCreateCopyAndDiskCopyRefuseBeforeWriting) {
  for (const char* tool : {"sfdisk", "python3"})
    if (!zktest::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
  const std::string source = Sfdisk("src.img", "label: dos\\n,16M,7\\n", kDiskSectors);
  const std::string target = Sfdisk("dst.img", "label: dos\\n", kDiskSectors);
  const std::string map = source + " writable\n" + target + " writable\n";
  zktest::TOOL_RUN r = RunZkengine(map, "--yes format 1:1 hpfs");
  ASSERT_EQ(0, r.status) << r.out << r.err;
  // Super block at sector 16 names the root fnode (offset 12); the fnode's first allocation entry
  // (offset 64 + 8) its top dirblk, whose first entry (offset 20) is "..", flagged special (bit 0).
  ASSERT_EQ(0, Sh("python3 -c \"import struct; f=open('" + source + "','r+b'); O=1048576\n"
                  "def rd(l, n=1):\n f.seek(O + l * 512); return bytearray(f.read(512 * n))\n"
                  "root = struct.unpack_from('<I', rd(16), 12)[0]\n"
                  "top = struct.unpack_from('<I', rd(root), 72)[0]\n"
                  "d = rd(top, 4); assert d[22] & 1 and struct.unpack_from('<I', d, 24)[0] == root\n"
                  "d[22] &= 0xFE; f.seek(O + top * 512); f.write(d)\""));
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

}  // namespace
