// Directory walks over hostile FAT volumes (the body of the FAT walk fuzz target): volumes made
// by mkfs.fat and filled by mtools, with
// start clusters of directory entries and FAT entries of directory chains set to values that make
// loops (a directory at its parent, its own or the root's cluster), shared chains, cut chains and
// chains out of the volume, plus random words over the FATs, the root and the first directories.
// Every walk the engine makes over directories (the check's walk, the directory tree of the
// mover, the listing, the path lookup) ends on each of them; the sanitizer build judges that they
// stay inside their buffers.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tests/engine/fs/fat/fat_fixture.h"
#include "tests/fuzz/fat_walk_harness.h"

namespace {

using zktest::RunCommand;

class FatWalkCorpus : public zktest::FatImageFixture {
 protected:
  void SetUp() override {
    for (const char* tool : {"mkfs.fat", "mcopy", "mmd"})
      if (!zktest::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  // A whole-volume image: folders nested three deep beside each other, files with long names.
  std::string Build(int bits, const char* size) {
    const std::string image = dir_ / ("base" + std::to_string(bits) + ".img");
    int status = -1;
    const std::string out = RunCommand(
        "set -e; export MTOOLS_SKIP_CHECK=1; " + zktest::kSbinPath + "; rm -f " + image + "; truncate -s " + size +
            " " + image + "; mkfs.fat -F " + std::to_string(bits) + " -s 1 " + image + " >/dev/null; mmd -i " +
            image + " ::/D1 ::/D1/D2 ::/D1/D2/D3 ::/E1 ::/E1/F2; head -c 3000 /dev/zero > " + dir_.path() +
            "/f; for d in / /D1 /D1/D2 /D1/D2/D3 /E1/F2; do mcopy -i " + image + " " + dir_.path() +
            "/f \"::$d/A long file name.txt\"; done 2>&1",
        &status);
    EXPECT_EQ(0, status) << out;
    return image;
  }
  // Every walk over the volume in the image; false when the volume does not open.
  bool Walk(const std::string& image) { return fatfuzz::WalkFatImage(image, zktest::FileSize(image) / 512); }
};

// Changes written into the case image, each undone after its case.
struct PATCHES {
  const std::string& image;
  std::uint64_t size;
  std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>> undo;
  void Put(std::uint64_t at, const void* bytes, std::size_t n) {
    if (at + n > size) return;
    undo.emplace_back(at, zktest::ReadFileRange(image, at, n));
    zktest::WriteFileRange(image, at, bytes, n);
  }
  void Put16(std::uint64_t at, std::uint32_t v) {
    const std::uint8_t b[2] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)};
    Put(at, b, 2);
  }
  void Flip(std::uint64_t at, std::uint8_t mask) {
    if (at >= size) return;
    const std::uint8_t b = zktest::ReadFileRange(image, at, 1)[0] ^ mask;
    Put(at, &b, 1);
  }
  void Undo() {
    for (auto it = undo.rbegin(); it != undo.rend(); ++it) zktest::WriteFileRange(image, it->first, it->second.data(), it->second.size());
    undo.clear();
  }
};

TEST_F(FatWalkCorpus, WalksEndOnEveryDamagedDirectoryTree) {
  std::mt19937 rng(81);
  int opened = 0;
  for (const auto& [bits, size] : {std::pair<int, const char*>{16, "20M"}, {32, "40M"}}) {
    SCOPED_TRACE(bits);
    const std::string base = Build(bits, size);
    const zktest::FAT_LAYOUT l = zktest::ReadLayout(base, 0);
    ASSERT_GT(l.clusters, 0u);
    const std::uint64_t fat = std::uint64_t{l.reserved} * 512, root = std::uint64_t{l.reserved + l.fats * l.fatSectors} * 512;
    const std::uint64_t data = std::uint64_t{l.firstDataSector} * 512;
    const std::uint32_t fatEntry = bits == 32 ? 4 : 2;
    // Directories and the files in them take the first clusters: that is where the walks go.
    const std::uint32_t early = 40;
    ASSERT_TRUE(Walk(base));
    const std::string& image = base;
    PATCHES b{image, zktest::FileSize(image), {}};
    for (int i = 0; i < 400; ++i) {
      for (int k = 1 + static_cast<int>(rng() % 3); k > 0; --k) {
        const std::uint32_t values[] = {0, 1, 2, 3, 4, 5, 6, 7, early, l.clusters + 1, l.clusters + 2, 0xFFF7,
                                        0xFFFF, static_cast<std::uint32_t>(rng())};
        const std::uint32_t v = values[rng() % std::size(values)];
        switch (rng() % 4) {
          case 0: {  // the start cluster of an entry in the root region or an early directory cluster
            const std::uint64_t dir = bits == 16 && rng() % 2 ? root : data + (rng() % early) * 512;
            const std::uint64_t entry = dir + (rng() % 16) * 32;
            b.Put16(entry + 26, v);
            if (bits == 32 && rng() % 2) b.Put16(entry + 20, v >> 16);
            break;
          }
          case 1: {  // a FAT entry of an early cluster, in both FATs
            const std::uint32_t c = 2 + rng() % early;
            for (std::uint32_t copy = 0; copy < l.fats; ++copy) {
              const std::uint64_t at = fat + std::uint64_t{copy} * l.fatSectors * 512 + c * fatEntry;
              b.Put16(at, v);
              if (bits == 32) b.Put16(at + 2, (v >> 16) & 0x0FFF);
            }
            break;
          }
          case 2: {  // an attribute byte: a file made a directory or the other way round
            const std::uint64_t at = data + (rng() % early) * 512 + (rng() % 16) * 32 + 11;
            b.Flip(at, 0x10);
            break;
          }
          default: {  // a random word anywhere before the first file data
            const std::uint64_t at = rng() % (data + early * 512);
            b.Put16(at, static_cast<std::uint32_t>(rng()));
          }
        }
      }
      if (Walk(image)) ++opened;
      b.Undo();
    }
  }
  EXPECT_GT(opened, 0);
}

}  // namespace
