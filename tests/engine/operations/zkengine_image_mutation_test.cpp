// Volumes made by the host's tools with one field damaged at a time, imaged with zkengine: an
// `image create` that ends well makes an image that `image verify` finds equal to the unchanged
// disk and that `image restore` takes back, with every file the host's tools read on the source
// the same on the restored volume. One that cannot keep that promise refuses, and makes no image.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "shell_disks.h"

namespace {

using zktest::kSbin;
using zktest::RunCommand;

constexpr std::uint64_t kDiskSectors = 65536;  // 32 MiB
constexpr std::uint64_t kStart = 2048;

enum class KIND { Fat, Fat12, Ext2, Swap, Ntfs };

struct MUTATION {
  const char* what;
  KIND kind;
  // Shell commands run on the disk $D whose volume starts at byte $O; $FAT is the byte offset of
  // the first FAT (FAT volumes only), $FATBYTES its length, $ROOT that of the root directory.
  const char* change;
};

class ImageMutations : public zktest::ShellDisks {
 protected:
  std::uint32_t Le(const std::string& path, std::uint64_t at, int bytes) {
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(at));
    std::uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(in.get())) << (8 * i);
    return v;
  }
  std::string MakeVolume(KIND kind) {
    const std::string files = dir_ / "files";
    Sh("rm -rf " + files + " && mkdir -p " + files + "/sub && echo small > " + files + "/A.TXT && head -c 20000 /dev/urandom > " +
       files + "/B.BIN && head -c 3000 /dev/urandom > " + files + "/sub/C.BIN");
    const std::string o = std::to_string(kStart * 512);
    switch (kind) {
      case KIND::Fat: {
        const std::string d = Sfdisk("src.img", "label: dos\\n,20M,6\\n", kDiskSectors);
        EXPECT_EQ(0, Sh("mkfs.fat -F 16 --offset 2048 " + d + " 20480 >/dev/null && MTOOLS_SKIP_CHECK=1 mcopy -s -i " + d +
                        "@@" + o + " " + files + "/A.TXT " + files + "/B.BIN " + files + "/sub ::/"));
        return d;
      }
      case KIND::Fat12: {
        const std::string d = Sfdisk("src.img", "label: dos\\n,8M,1\\n", kDiskSectors);
        EXPECT_EQ(0, Sh("mkfs.fat -F 12 --offset 2048 " + d + " 8192 >/dev/null && MTOOLS_SKIP_CHECK=1 mcopy -s -i " + d +
                        "@@" + o + " " + files + "/A.TXT " + files + "/B.BIN " + files + "/sub ::/"));
        return d;
      }
      case KIND::Ext2: {
        const std::string d = Sfdisk("src.img", "label: dos\\n,16M,83\\n", kDiskSectors);
        EXPECT_EQ(0, Sh("mke2fs -q -F -t ext2 -d " + files + " -E offset=" + o + " " + d + " 16M"));
        return d;
      }
      case KIND::Swap: {
        const std::string d = Sfdisk("src.img", "label: dos\\n,8M,82\\n", kDiskSectors);
        EXPECT_EQ(0, Sh("truncate -s 8M " + d + ".v && mkswap " + d + ".v >/dev/null && dd if=" + d + ".v of=" + d +
                        " bs=1M seek=1 conv=notrunc status=none && rm " + d + ".v"));
        return d;
      }
      case KIND::Ntfs: {
        const std::string d = Sfdisk("src.img", "label: dos\\n,16M,7\\n", kDiskSectors);
        EXPECT_EQ(0, Sh("truncate -s 16M " + d + ".v && mkntfs -q -F -Q -s 512 -p 2048 -H 255 -S 63 " + d +
                        ".v >/dev/null 2>&1 && ntfscp -q " + d + ".v " + files + "/A.TXT A.TXT && ntfscp -q " + d + ".v " +
                        files + "/B.BIN B.BIN && dd if=" + d + ".v of=" + d +
                        " bs=1M seek=1 conv=notrunc status=none && rm " + d + ".v"));
        return d;
      }
    }
    return "";
  }
  // The files the host's tools read off the volume at sector `start` of `disk`, into `into`:
  // false when they read none.
  bool ReadFiles(KIND kind, const std::string& disk, std::uint64_t start, const std::string& into) {
    Sh("rm -rf " + into + " && mkdir -p " + into);
    const std::string o = std::to_string(start * 512);
    if (kind == KIND::Fat || kind == KIND::Fat12)
      return Sh("MTOOLS_SKIP_CHECK=1 mcopy -s -n -i " + disk + "@@" + o + " ::/ " + into) == 0;
    if (kind == KIND::Ext2) {
      const std::string part = dir_ / "part.ext2";
      Sh("dd if=" + disk + " of=" + part + " bs=512 skip=" + std::to_string(start) + " count=32768 status=none");
      return Sh("debugfs -R 'rdump / " + into + "' " + part + " | grep -q 'rdump: '") != 0;
    }
    if (kind == KIND::Swap) {
      // A swap area's files are its identity: the UUID and label its header carries.
      const std::string part = dir_ / "part.swap";
      Sh("dd if=" + disk + " of=" + part + " bs=512 skip=" + std::to_string(start) + " count=16384 status=none");
      return Sh("swaplabel " + part + " > " + into + "/identity") == 0;
    }
    if (kind == KIND::Ntfs)
      return Sh("tsk_recover -a -o " + std::to_string(start) + " " + disk + " " + into + " >/dev/null && [ -n \"$(ls -A " +
                into + ")\" ]") == 0;
    return false;
  }
};

const MUTATION kCorpus[] = {
    {"FAT unchanged", KIND::Fat, "true"},
    {"FAT: a file's only cluster free in the FAT", KIND::Fat,
     "C=$(od -An -tu2 -j $((ROOT + 26)) -N2 $D | tr -d ' '); "
     "printf '\\000\\000' | dd of=$D bs=1 seek=$((FAT + C * 2)) conv=notrunc status=none"},
    {"FAT: every FAT entry points to itself", KIND::Fat,
     "python3 -c \"import struct,sys; f=open('$D','r+b'); f.seek($FAT+4); "
     "f.write(b''.join(struct.pack('<H',c) for c in range(2,4096)))\""},
    {"FAT: sectors per cluster 0", KIND::Fat, "printf '\\000' | dd of=$D bs=1 seek=$((O + 13)) conv=notrunc status=none"},
    {"FAT: root entries 0", KIND::Fat, "printf '\\000\\000' | dd of=$D bs=1 seek=$((O + 17)) conv=notrunc status=none"},
    {"FAT12 unchanged", KIND::Fat12, "true"},
    {"FAT12: every FAT entry points to itself", KIND::Fat12,
     "python3 -c \"f=open('$D','r+b'); f.seek($FAT); t=bytearray(f.read($FATBYTES)); n=len(t)*2//3\n"
     "for c in range(2,n-1):\n"
     " i=c*3//2; v=int.from_bytes(t[i:i+2],'little')\n"
     " v=(v&0xF000)|c if c%2==0 else (v&0xF)|(c<<4)\n"
     " t[i:i+2]=v.to_bytes(2,'little')\n"
     "f.seek($FAT); f.write(t); f.write(t)\""},
    {"ext2 unchanged", KIND::Ext2, "true"},
    {"ext2: block size field 7", KIND::Ext2, "printf '\\007' | dd of=$D bs=1 seek=$((O + 1024 + 24)) conv=notrunc status=none"},
    {"ext2: free blocks more than blocks", KIND::Ext2,
     "printf '\\377\\377\\377\\000' | dd of=$D bs=1 seek=$((O + 1024 + 12)) conv=notrunc status=none"},
    {"swap unchanged", KIND::Swap, "true"},
    {"swap: last page 0", KIND::Swap, "printf '\\000\\000\\000\\000' | dd of=$D bs=1 seek=$((O + 1028)) conv=notrunc status=none"},
    {"swap: last page past the partition", KIND::Swap,
     "printf '\\377\\377\\000\\000' | dd of=$D bs=1 seek=$((O + 1028)) conv=notrunc status=none"},
    {"NTFS unchanged", KIND::Ntfs, "true"},
    {"NTFS: sectors per cluster 0", KIND::Ntfs, "printf '\\000' | dd of=$D bs=1 seek=$((O + 13)) conv=notrunc status=none"},
    // $Bitmap (record 6) found through the boot sector and its first data run, every bit set.
    {"NTFS: $Bitmap all ones", KIND::Ntfs,
     "python3 -c \"import struct; f=open('$D','r+b'); O=$O; f.seek(O); b=f.read(512)\n"
     "cb=struct.unpack_from('<H',b,11)[0]*b[13]; f.seek(O+struct.unpack_from('<Q',b,48)[0]*cb+6*1024); r=f.read(1024)\n"
     "a=struct.unpack_from('<H',r,20)[0]\n"
     "while struct.unpack_from('<I',r,a)[0]!=0x80: a+=struct.unpack_from('<I',r,a+4)[0]\n"
     "size=struct.unpack_from('<Q',r,a+48)[0]; p=a+struct.unpack_from('<H',r,a+32)[0]; h=r[p]; n=h&15\n"
     "lcn=int.from_bytes(r[p+1+n:p+1+n+(h>>4)],'little',signed=True); f.seek(O+lcn*cb); f.write(b'\\xff'*size)\""},
};

TEST_F(ImageMutations, WhatCreateMakesVerifiesAndRestores) {
  for (const char* tool : {"sfdisk", "mkfs.fat", "mcopy", "mke2fs", "debugfs", "mkswap", "swaplabel", "mkntfs", "ntfscp",
                           "tsk_recover", "python3"})
    if (!zktest::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
  for (const MUTATION& m : kCorpus) {
    SCOPED_TRACE(m.what);
    const std::string disk = MakeVolume(m.kind);
    const std::uint64_t o = kStart * 512;
    std::string vars = "D=" + disk + " O=" + std::to_string(o);
    if (m.kind == KIND::Fat || m.kind == KIND::Fat12) {
      const std::uint64_t fat = o + std::uint64_t{Le(disk, o + 14, 2)} * 512;
      const std::uint64_t root = fat + std::uint64_t{Le(disk, o + 16, 1)} * Le(disk, o + 22, 2) * 512;
      vars += " FAT=" + std::to_string(fat) + " ROOT=" + std::to_string(root) +
              " FATBYTES=" + std::to_string(std::uint64_t{Le(disk, o + 22, 2)} * 512);
    }
    ASSERT_EQ(0, Sh(vars + "; " + m.change));
    const std::string before = RunCommand("md5sum < " + disk);
    const std::string target = Sfdisk("dst.img", "label: dos\\n", kDiskSectors);
    const std::string map = disk + " writable\n" + target + " writable\n";
    const std::string image = dir_ / "m.zki";
    Sh("rm -f " + image);
    const zktest::TOOL_RUN made = RunZkengine(map, "--yes image create " + image + " --disk 1 --part 1");
    EXPECT_EQ(before, RunCommand("md5sum < " + disk)) << "image create changed its source";
    if (made.status != 0) {
      EXPECT_EQ(1, made.status) << "a refusal is no cancel\n" << made.out << made.err;
      EXPECT_EQ("", RunCommand("ls " + image + " 2>/dev/null")) << "a refused create left an image";
      continue;
    }
    const zktest::TOOL_RUN verified = RunZkengine(map, "image verify " + image + " --disk 1");
    EXPECT_EQ(0, verified.status) << made.err << verified.out << verified.err;
    const zktest::TOOL_RUN restored = RunZkengine(map, "--yes image restore " + image + " --disk 2");
    ASSERT_EQ(0, restored.status) << made.err << restored.out << restored.err;
    const std::string from = dir_ / "from", back = dir_ / "back";
    if (ReadFiles(m.kind, disk, kStart, from)) {
      ASSERT_TRUE(ReadFiles(m.kind, target, FirstStart(target), back));
      std::string diff;
      EXPECT_EQ(0, Sh("diff -r " + from + " " + back, &diff)) << diff;
    }
  }
}

}  // namespace
