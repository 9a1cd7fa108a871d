// The passes over a copy of the OS/2 extended-attribute file around a change of cluster size, on a
// file of our own generator (no Debian tool makes one), read back with mtools.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "engine/fs/fat/fat_filesystem.h"
#include "engine/fs/fat/fat_relayout.h"
#include "engine/fs/filesystem.h"
#include "foundation/endian.h"
#include "platform/disk/disk_services.h"
#include "tests/engine/fs/fat/fat_crash_harness.h"
#include "tests/foundation/code_page_fixture.h"

namespace {

using zktest::ReadFileRange;
using zktest::RunCommand;

// One attribute set: its place in the table, the clusters it takes and the length it records.
struct EA_SET {
  std::uint32_t entry;     // table index (group = entry / 128)
  std::uint32_t clusters;  // clusters it takes in the file
  std::uint32_t bytes;     // its recorded length (word at 26, plus 26)
};

// An extended-attribute file: header sector (group bases at word 16 on), table, then the sets of
// group 0 and group 1 one after the other. Unused groups carry the end of the file as their base.
std::vector<std::uint8_t> MakeEaFile(std::uint32_t clusterBytes, std::uint32_t tableClusters,
                                     const std::vector<EA_SET>& sets) {
  std::uint32_t total = tableClusters;
  for (const EA_SET& s : sets) total += s.clusters;
  std::vector<std::uint8_t> file(std::size_t{total} * clusterBytes, 0);
  std::memcpy(file.data(), "ED", 2);
  std::uint32_t at = tableClusters;
  std::map<std::uint32_t, std::uint32_t> base{{0, tableClusters}};
  for (std::size_t i = 0; i < (tableClusters * clusterBytes - 512) / 2; ++i) zk::StoreLE16(&file[512 + 2 * i], 0xFFFF);
  for (const EA_SET& s : sets) {
    const std::uint32_t g = s.entry / 128;
    if (!base.count(g)) base[g] = at;
    zk::StoreLE16(&file[512 + 2 * s.entry], static_cast<std::uint16_t>(at - base[g]));
    std::uint8_t* first = &file[std::size_t{at} * clusterBytes];
    std::memset(first, static_cast<int>(0x40 + s.entry % 64), std::size_t{s.clusters} * clusterBytes);
    zk::StoreLE16(first + 26, static_cast<std::uint16_t>(s.bytes - 26));
    at += s.clusters;
  }
  for (std::uint32_t g = 0; g < 240; ++g)
    zk::StoreLE16(&file[32 + 2 * g], static_cast<std::uint16_t>(base.count(g) ? base[g] : total));
  return file;
}

class FatEaRelayout : public zktest::FatCrashFixture {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(zktest::LoadStandardCodePages()); }
  static void TearDownTestSuite() { FreeCodePages(); }

  // A FAT16 volume with `spc` sectors per cluster holding `content` as "^DATA.MAG" behind a few
  // other files (and a hole, so that the copy is not one run).
  std::string Build(std::uint32_t spc, const std::vector<std::uint8_t>& content) {
    const std::string image = PartitionedImage("ea.img", 17 * 2048, ",,6\\n");
    if (image.empty()) return image;
    RunCommand("touch " + (dir_ / "ea"));
    zktest::WriteFileRange(dir_ / "ea", 0, content.data(), content.size());
    const std::string i = " -i " + image + "@@1M ";
    int status = -1;
    const std::string out = RunCommand(
        "set -e; export MTOOLS_SKIP_CHECK=1; " + zktest::kSbinPath + "; mkfs.fat -F 16 -s " + std::to_string(spc) +
            " --offset 2048 " + image + " 16384 >/dev/null 2>&1; cd " + dir_.path() +
            "; head -c 5000 /dev/urandom > a; mcopy" + i + "a ::/A.BIN; mcopy" + i + "a ::/B.BIN; mdel" + i +
            "::/A.BIN; mcopy" + i + "ea ::/^DATA.MAG; mcopy" + i + "a ::/C.BIN 2>&1",
        &status);
    EXPECT_EQ(0, status) << out;
    return status == 0 ? image : std::string();
  }

  std::vector<std::uint8_t> ReadBack(const std::string& image) {
    const std::string out = dir_ / "back";
    RunCommand("rm -f " + out + "; MTOOLS_SKIP_CHECK=1 mcopy -n -i " + image + "@@1M ::/^DATA.MAG " + out);
    return ReadFileRange(out, 0, 1 << 24);
  }

  void ExpectClean(const std::string& image, const std::string& trace) {
    int status = -1;
    const std::string out = zktest::RunFsckOnPartition(image, partitionOffset_, dir_.path(), &status);
    EXPECT_TRUE(zktest::FsckFindings(out, false).empty()) << trace << "\n" << out;
  }

  // Runs one pass on the volume of the image.
  ZKRESULT Run(const std::string& image, const std::function<ZKRESULT(FAT_FILESYSTEM*)>& pass) {
    const auto parts = OpenPartitions(image);
    EXPECT_EQ(1u, parts.size());
    FILESYSTEM* fs = nullptr;
    ZKRESULT r = parts.size() == 1 ? OpenFileSystem(parts[0], &fs, 0, 0) : ERR_INVALID_PARAMETER;
    auto* fat = dynamic_cast<FAT_FILESYSTEM*>(fs);
    if (r == ZK_OK) r = fat ? fat->InitIfNeeded() : ERR_INVALID_PARAMETER;
    if (r == ZK_OK) r = pass(fat);
    if (fs) CloseFileSystem(fs);
    zkLibClose();
    UseDiskMap(nullptr);
    return r;
  }

  static std::uint32_t Word(const std::vector<std::uint8_t>& f, std::size_t at) { return zk::LoadLE16(&f[at]); }
};

// The sets of the generator: group 0 from the table's end, group 1 behind them.
const std::vector<EA_SET> kSets = {
    {0, 3, 1100}, {1, 1, 300}, {3, 2, 700}, {128, 3, 1200},
};

// Clusters growing by 2: the header and table (3 clusters) and every set of an odd length get a
// cluster more, the numbers count new clusters, and each set keeps its bytes at its new place.
TEST_F(FatEaRelayout, RepackForLargerClusters) {
  const auto original = MakeEaFile(512, 3, kSets);
  const std::string image = Build(1, original);
  ASSERT_FALSE(image.empty());
  ASSERT_EQ(ZK_OK, Run(image, [](FAT_FILESYSTEM* v) { return v->RepackEaFile("^DATA.MAG", 2); }));
  const auto f = ReadBack(image);
  ASSERT_EQ(16u * 512, f.size());
  EXPECT_EQ(2u, Word(f, 32));    // header and table: 4 old clusters
  EXPECT_EQ(6u, Word(f, 34));    // group 1 behind 3 + 1 + 2 padded sets
  EXPECT_EQ(8u, Word(f, 36));    // unused groups: the end
  EXPECT_EQ(8u, Word(f, 510));
  EXPECT_EQ(0u, Word(f, 512));   // entry 0
  EXPECT_EQ(2u, Word(f, 514));   // entry 1
  EXPECT_EQ(0xFFFFu, Word(f, 516));
  EXPECT_EQ(3u, Word(f, 518));   // entry 3
  EXPECT_EQ(0u, Word(f, 512 + 256));
  // The new table room is free entries.
  EXPECT_EQ(0xFFFFu, Word(f, 3 * 512 + 100));
  // The sets' bytes at their new old-cluster places: 4, 8, 10, 12.
  const std::size_t from[] = {3, 6, 7, 9};
  const std::size_t to[] = {4, 8, 10, 12};
  for (std::size_t k = 0; k < kSets.size(); ++k)
    EXPECT_EQ(0, std::memcmp(&f[to[k] * 512], &original[from[k] * 512], std::size_t{kSets[k].clusters} * 512))
        << "set " << k;
  ExpectClean(image, "after the repack");
}

// Clusters shrinking by 2 only double the numbers; the file stays as it is.
TEST_F(FatEaRelayout, RepackForSmallerClusters) {
  const auto original = MakeEaFile(1024, 2, kSets);
  const std::string image = Build(2, original);
  ASSERT_FALSE(image.empty());
  ASSERT_EQ(ZK_OK, Run(image, [](FAT_FILESYSTEM* v) { return v->RepackEaFile("\\^DATA.MAG", 1); }));
  const auto f = ReadBack(image);
  ASSERT_EQ(original.size(), f.size());
  EXPECT_EQ(4u, Word(f, 32));
  EXPECT_EQ(2u * Word(original, 34), Word(f, 34));
  EXPECT_EQ(2u * Word(original, 510), Word(f, 510));
  EXPECT_EQ(6u, Word(f, 514));  // entry 1: 3 clusters into group 0
  EXPECT_EQ(0, std::memcmp(&f[2048], &original[2048], original.size() - 2048));
  ExpectClean(image, "after the repack");
}

// After the switch every set keeps the clusters its recorded length needs; the rest is freed and
// the later offsets close up.
TEST_F(FatEaRelayout, TrimFreesWhatASetDoesNotNeed) {
  std::vector<EA_SET> sets = kSets;
  sets[0].bytes = 400;  // needs 1 of its 3 clusters
  sets[3].bytes = 600;  // needs 2 of its 3
  const auto original = MakeEaFile(512, 3, sets);
  const std::string image = Build(1, original);
  ASSERT_FALSE(image.empty());
  std::uint32_t freeBefore = 0, freeAfter = 0;
  ASSERT_EQ(ZK_OK, Run(image, [&](FAT_FILESYSTEM* v) {
              freeBefore = v->GetFatInfo()->fat->CountFreeClusters(2, v->GetLastCluster());
              const ZKRESULT r = v->TrimEaFile("^DATA.MAG");
              freeAfter = v->GetFatInfo()->fat->CountFreeClusters(2, v->GetLastCluster());
              return r;
            }));
  EXPECT_EQ(freeBefore + 3, freeAfter);
  const auto f = ReadBack(image);
  ASSERT_EQ(original.size() - 3 * 512, f.size());
  EXPECT_EQ(3u, Word(f, 32));
  EXPECT_EQ(Word(original, 34) - 2, Word(f, 34));
  EXPECT_EQ(Word(original, 510) - 3, Word(f, 510));
  EXPECT_EQ(0u, Word(f, 512));
  EXPECT_EQ(1u, Word(f, 514));
  EXPECT_EQ(2u, Word(f, 518));
  EXPECT_EQ(0, std::memcmp(&f[3 * 512], &original[3 * 512], 512));           // set 0's first cluster
  EXPECT_EQ(0, std::memcmp(&f[4 * 512], &original[6 * 512], 3 * 512));       // sets 1 and 3
  EXPECT_EQ(0, std::memcmp(&f[7 * 512], &original[9 * 512], 2 * 512));       // set 128, two clusters
  ExpectClean(image, "after the trim");
}

// A missing file, a table that claims more clusters than the file has, and a ratio that is not a
// power of two fail before anything is written.
TEST_F(FatEaRelayout, BadInputChangesNothing) {
  auto broken = MakeEaFile(512, 3, kSets);
  zk::StoreLE16(&broken[32], 40);  // header and table would take 40 clusters
  const std::string image = Build(1, broken);
  ASSERT_FALSE(image.empty());
  const std::string md5 = RunCommand("md5sum < " + image);
  struct CASE {
    const char* name;
    std::uint32_t spc;
    bool expectFailure;
  } cases[] = {{"\\NOFILE.EA", 2, true}, {"^DATA.MAG", 2, true}, {"^DATA.MAG", 3, true}};
  for (const CASE& c : cases) {
    const ZKRESULT r = Run(image, [&](FAT_FILESYSTEM* v) { return v->RepackEaFile(c.name, c.spc); });
    EXPECT_NE(ZK_OK, r) << c.name << " " << c.spc;
  }
  EXPECT_NE(ZK_OK, Run(image, [](FAT_FILESYSTEM* v) { return v->TrimEaFile("^DATA.MAG"); }));
  EXPECT_EQ(md5, RunCommand("md5sum < " + image));
}

// The copy made before a change and put in place after it, and what a stopped run leaves: a stale
// copy beside the file is dropped, a copy alone (the file already put away) becomes the file.
TEST_F(FatEaRelayout, CopyIsMadeAndPutInPlace) {
  const auto original = MakeEaFile(512, 3, kSets);
  struct CASE {
    const char* what;
    bool file, copy;
    bool made;
  } cases[] = {
      {"the file alone", true, false, true},
      {"the file and a stale copy", true, true, true},
      {"a copy alone", false, true, true},
      {"neither", false, false, false},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string image = Build(1, original);  // holds "^DATA.MAG"
    ASSERT_FALSE(image.empty());
    const std::string i = " -i " + image + "@@1M ";
    if (c.file) RunCommand("MTOOLS_SKIP_CHECK=1 mcopy" + i + (dir_ / "ea") + " \"::/EA DATA. SF\"");
    if (!c.copy) RunCommand("MTOOLS_SKIP_CHECK=1 mdel" + i + "::/^DATA.MAG");
    bool made = false;
    ASSERT_EQ(ZK_OK, Run(image, [&](FAT_FILESYSTEM* v) {
                if (ZKRESULT r = v->PrepareEaCopy(2, &made)) return r;
                return made ? v->InstallEaCopy() : ZK_OK;
              }));
    EXPECT_EQ(c.made, made);
    const std::string listing = RunCommand("MTOOLS_SKIP_CHECK=1 mdir -b" + i + "::/");
    EXPECT_EQ(std::string::npos, listing.find("^DATA")) << listing;
    EXPECT_EQ(c.made, listing.find("EA DATA") != std::string::npos) << listing;
    ExpectClean(image, c.what);
  }
}

}  // namespace
