// One damaged byte in a FAT boot sector, as `zkengine --yes check` meets it: every byte of the BPB
// of a FAT16 and a FAT32 volume (mkfs.fat's defaults in an sfdisk-default disk, filled by mtools)
// is changed in its lowest and its highest bit. The check either refuses and leaves the disk
// byte-identical, or ends with exit 0, fsck.fat -n finding nothing and every file as it was.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/disk/partition_tools.h"
#include "tests/support/image_file.h"
#include "tests/support/run_command.h"

namespace {

using zktest::RunCommand;

constexpr std::uint64_t kPartition = 1024 * 1024;  // sfdisk's first partition, in bytes

struct KIND {
  const char* name;
  std::uint64_t diskMiB;
  const char* type;
  std::uint32_t bpbEnd;  // the first byte after the BPB fields that give the geometry
  int leastClean;         // damages that must leave the check exit 0
};

class FatBootDamage : public ::testing::TestWithParam<KIND> {
 protected:
  void SetUp() override {
    for (const char* tool : {"mkfs.fat", "fsck.fat", "mcopy", "mmd", "sfdisk", "md5sum"})
      if (!zktest::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  std::string Sh(const std::string& command, int* status = nullptr) {
    return RunCommand("export MTOOLS_SKIP_CHECK=1; " + zktest::kSbinPath + "; " + command + " 2>&1", status);
  }
  // Every file's contents, by path, as one hash list.
  std::string Files(const std::string& image) {
    const std::string out = dir_.path() + "/files";
    Sh("rm -rf " + out + "; mkdir " + out + "; mcopy -s -n -i " + image + "@@1M ::/ " + out);
    return Sh("cd " + out + " && find . -type f | sort | xargs md5sum");
  }
  std::uint8_t Byte(const std::string& image, std::uint64_t at) {
    std::ifstream in(image, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(at));
    return static_cast<std::uint8_t>(in.get());
  }
  void SetByte(const std::string& image, std::uint64_t at, std::uint8_t value) {
    std::fstream f(image, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(static_cast<std::streamoff>(at));
    f.put(static_cast<char>(value));
  }
  std::string Md5(const std::string& path) { return RunCommand("md5sum < " + path).substr(0, 32); }

  zktest::TempDir dir_;
};

TEST_P(FatBootDamage, CheckRefusesUntouchedOrRepairsWithEveryFileKept) {
  const KIND& k = GetParam();
  const std::string d = dir_.path();
  const std::string base = d + "/base.img", image = d + "/disk.img", map = d + "/map";
  int status = -1;
  const std::string made = Sh("truncate -s " + std::to_string(k.diskMiB) + "M " + base + " && printf 'type=" + k.type +
                                  "\\n' | sfdisk -q " + base + " && mkfs.fat --offset 2048 " + base + " " +
                                  std::to_string((k.diskMiB - 1) * 1024) + " >/dev/null && at=" + base +
                                  "@@1M && mmd -i $at ::/D1 ::/D2 ::/D1/D3 && for i in 1 2 3 4 5 6 7 8; do "
                                  "head -c $((i * 5000 + 7)) /dev/urandom > " + d + "/f$i; done && "
                                  "mcopy -i $at " + d + "/f1 " + d + "/f2 " + d + "/f3 ::/ && mcopy -i $at " + d + "/f4 " +
                                  d + "/f5 ::/D1 && mcopy -i $at " + d + "/f6 ::/D2 && mcopy -i $at " + d + "/f7 " + d +
                                  "/f8 ::/D1/D3",
                              &status);
  ASSERT_EQ(0, status) << made;
  const std::string files = Files(base);
  ASSERT_NE(std::string::npos, files.find("D1/D3/f8")) << files;
  std::ofstream(map) << image << " rw\n";
  RunCommand("cp --sparse=always " + base + " " + image);

  int refused = 0, repairedOrClean = 0;
  for (std::uint32_t offset = 11; offset < k.bpbEnd; ++offset) {
    for (std::uint8_t flip : {std::uint8_t{0x01}, std::uint8_t{0x80}}) {
      SCOPED_TRACE(std::string(k.name) + " byte " + std::to_string(offset) + " xor " + std::to_string(flip));
      const std::uint8_t good = Byte(image, kPartition + offset);
      SetByte(image, kPartition + offset, static_cast<std::uint8_t>(good ^ flip));
      const std::string before = Md5(image);
      const std::string out =
          RunCommand("ZK_DISKMAP=" + map + " timeout 120 " ZK_TEST_BIN "/zkengine --yes check 1:1 2>&1", &status);
      if (status != 0) {
        ++refused;
        EXPECT_EQ(before, Md5(image)) << "a refused check wrote\n" << out;
        SetByte(image, kPartition + offset, good);
        EXPECT_EQ(files, Files(image));
        continue;
      }
      ++repairedOrClean;
      const std::string part = d + "/part.img";
      RunCommand("dd if=" + image + " of=" + part + " bs=1M skip=1 conv=sparse status=none");
      int fsck = -1;
      const std::string said = Sh("fsck.fat -n " + part, &fsck);
      EXPECT_EQ(0, fsck) << said << out;
      // The FAT32 extension flags are left out of the backup comparison (a switch of the active
      // copy writes them to the boot sector alone); fsck.fat reports the difference, which the
      // check leaves as it is.
      if (!(k.bpbEnd == 52 && (offset == 40 || offset == 41)))
        EXPECT_EQ(std::string::npos, said.find("differ")) << said;
      // With the byte put back every file reads as it was.
      SetByte(image, kPartition + offset, good);
      EXPECT_EQ(files, Files(image)) << out;
      if (HasFailure()) return;
      RunCommand("cp --sparse=always " + base + " " + image);
    }
  }
  // Both outcomes occur: the geometry fields are refused, the others leave nothing to repair. A
  // FAT32 backup boot sector repeats nearly every field, so there only the extension flags (which a
  // switch of the active copy writes to the boot sector alone) may differ.
  EXPECT_GT(refused, 10);
  EXPECT_GE(repairedOrClean, k.leastClean);
}

INSTANTIATE_TEST_SUITE_P(Kinds, FatBootDamage,
                         ::testing::Values(KIND{"FAT16", 64, "6", 36, 11}, KIND{"FAT32", 528, "c", 52, 4}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
