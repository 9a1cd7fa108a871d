// One damaged byte in a FAT boot sector, as `zkengine --yes check` meets it: every byte of the BPB
// of a FAT16 and a FAT32 volume (mkfs.fat's defaults in an sfdisk-default disk, filled by mtools)
// is changed in its lowest and its highest bit. The check either refuses, naming a field, and
// leaves the disk byte-identical, or ends with exit 0, fsck.fat -n finding nothing and every file
// as it was.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <string>
#include <vector>

#include "tests/disk/partition_tools.h"
#include "tests/support/image_file.h"
#include "tests/support/run_command.h"

namespace {

using zktest::RunCommand;

constexpr std::uint64_t kPartition = 1024 * 1024;  // sfdisk's first partition, in bytes
// zkengine runs at a time: each mostly waits on its reads and on the tools that judge it.
constexpr int kWorkers = 4;

struct KIND {
  const char* name;
  std::uint64_t diskMiB;
  const char* type;
  std::uint32_t bpbEnd;  // the first byte after the BPB fields that give the geometry
  int leastClean;         // damages that must leave the check exit 0
};

// One damaged copy's outcome: refused (the disk untouched) or ended with exit 0, and what went
// wrong, if anything.
struct OUTCOME {
  bool refused = false;
  std::string failure;
};

class FatBootDamage : public ::testing::TestWithParam<KIND> {
 protected:
  void SetUp() override {
    for (const char* tool : {"mkfs.fat", "fsck.fat", "mcopy", "mmd", "sfdisk"})
      if (!zktest::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  static std::string Sh(const std::string& command, int* status = nullptr) {
    return RunCommand("export MTOOLS_SKIP_CHECK=1; " + zktest::kSbinPath + "; " + command + " 2>&1", status);
  }
  // Every file's contents, by path, as one hash list; `work` is a folder of the caller's own.
  static std::string Files(const std::string& image, const std::string& work) {
    const std::string out = work + "/files";
    Sh("rm -rf " + out + "; mkdir " + out + "; mcopy -s -n -i " + image + "@@1M ::/ " + out);
    return Sh("cd " + out + " && find . -type f | sort | xargs md5sum");
  }
  static std::uint8_t Byte(const std::string& image, std::uint64_t at) {
    return zktest::ReadFileRange(image, at, 1).at(0);
  }
  static void SetByte(const std::string& image, std::uint64_t at, std::uint8_t value) {
    zktest::WriteFileRange(image, at, &value, 1);
  }
  static void Copy(const std::string& from, const std::string& to) {
    zktest::CopySparseRange(from, 0, zktest::FileSize(from), to);
  }

  // One damage, run by zkengine on the worker's own copy of the disk in `work` (which holds the
  // base image's bytes on entry and again on return).
  static OUTCOME Run(const KIND& k, const std::string& base, const std::string& files, const std::string& work,
                     std::uint32_t offset, std::uint8_t flip) {
    OUTCOME o;
    const std::string image = work + "/disk.img", map = work + "/map", part = work + "/part.img";
    auto fail = [&](const std::string& what) { o.failure += what + "\n"; };
    const std::uint8_t good = Byte(image, kPartition + offset);
    SetByte(image, kPartition + offset, static_cast<std::uint8_t>(good ^ flip));
    const std::uint64_t before = zktest::FileChecksum(image);
    int status = -1;
    const std::string out = RunCommand("ZK_DISKMAP=" + map + " timeout 120 " ZK_TEST_BIN "/zkengine --yes check 1:1 2>&1",
                                       &status);
    if (status != 0) {
      o.refused = true;
      if (before != zktest::FileChecksum(image)) fail("a refused check wrote\n" + out);
      // The signature stays intact: a refusal names the field rather than the signature.
      if (out.find("error 102") != std::string::npos) fail("a refusal names no field\n" + out);
      SetByte(image, kPartition + offset, good);
      if (files != Files(image, work)) fail("files differ after a refusal\n" + out);
      return o;
    }
    zktest::CopySparseRange(image, kPartition, zktest::FileSize(image) - kPartition, part);
    int fsck = -1;
    const std::string said = Sh("fsck.fat -n " + part, &fsck);
    if (fsck != 0) fail("fsck.fat -n finds problems\n" + said + out);
    // The FAT32 extension flags are left out of the backup comparison (a switch of the active
    // copy writes them to the boot sector alone); fsck.fat reports the difference, which the
    // check leaves as it is.
    if (!(k.bpbEnd == 52 && (offset == 40 || offset == 41)) && said.find("differ") != std::string::npos)
      fail("fsck.fat finds copies that differ\n" + said);
    // With the byte put back every file reads as it was.
    SetByte(image, kPartition + offset, good);
    if (files != Files(image, work)) fail("files differ after the check\n" + out);
    Copy(base, image);
    return o;
  }

  zktest::TempDir dir_;
};

TEST_P(FatBootDamage, CheckRefusesUntouchedOrRepairsWithEveryFileKept) {
  const KIND& k = GetParam();
  const std::string d = dir_.path();
  const std::string base = d + "/base.img";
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
  const std::string files = Files(base, d);
  ASSERT_NE(std::string::npos, files.find("D1/D3/f8")) << files;

  // Every byte of the BPB in its lowest and its highest bit, each damage on its own copy of the
  // disk. The damages are independent zkengine runs, so a few workers share them out, each with
  // a folder and a copy of the disk of its own.
  struct DAMAGE {
    std::uint32_t offset;
    std::uint8_t flip;
    OUTCOME outcome;
  };
  std::vector<DAMAGE> damages;
  for (std::uint32_t offset = 11; offset < k.bpbEnd; ++offset)
    for (std::uint8_t flip : {std::uint8_t{0x01}, std::uint8_t{0x80}}) damages.push_back({offset, flip, {}});
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    const std::string work = d + "/w" + std::to_string(w);
    std::filesystem::create_directory(work);
    Copy(base, work + "/disk.img");
    std::ofstream(work + "/map") << work << "/disk.img rw\n";
    workers.emplace_back([&, work] {
      for (std::size_t i; (i = next++) < damages.size();)
        damages[i].outcome = Run(k, base, files, work, damages[i].offset, damages[i].flip);
    });
  }
  for (std::thread& t : workers) t.join();

  int refused = 0, repairedOrClean = 0;
  for (const DAMAGE& damage : damages) {
    ++(damage.outcome.refused ? refused : repairedOrClean);
    EXPECT_EQ("", damage.outcome.failure)
        << k.name << " byte " << damage.offset << " xor " << static_cast<int>(damage.flip);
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
