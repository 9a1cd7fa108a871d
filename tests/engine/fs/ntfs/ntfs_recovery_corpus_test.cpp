// Hostile resize markers and record journals through the recovery of a cut NTFS resize (the body
// of the NTFS recovery fuzz target): a volume made by mkntfs on an sfdisk-default disk, with
// marker and journal fields out of every range and random words over the volume's first sectors.
// Each run must end; the sanitizer build judges that it stays inside its buffers. The volume is
// never written outside its partition, and the partition never loses its entry.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "tests/engine/fs/ntfs/ntfs_disk_fixture.h"
#include "tests/fuzz/ntfs_recovery_harness.h"
#include "tests/support/image_file.h"

namespace {

struct INPUT {
  std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(1 + ntfsfuzz::kFields, 0);
  INPUT& Flags(std::uint8_t f) {
    bytes[0] = f;
    return *this;
  }
  // Fields by their place: old and new size 0 and 4, journal sector and length 8 and 12, type 16,
  // journal record 17, sector count 21, targets 25.., word offset 57 and value 59.
  INPUT& Field(std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[1 + at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    return *this;
  }
  INPUT& Word(std::size_t at, std::uint16_t v) {
    bytes[1 + at] = static_cast<std::uint8_t>(v);
    bytes[2 + at] = static_cast<std::uint8_t>(v >> 8);
    return *this;
  }
  INPUT& Target(std::uint32_t i, std::uint32_t sector) { return Field(25 + 4 * i, sector); }
};

class NtfsRecoveryCorpus : public zktest::NtfsDiskFixture {
 protected:
  void SetUp() override {
    MakeVolume({"mkntfs", "sfdisk"},
               "truncate -s 32M disk.img; printf 'label: dos\\n,,7\\n' | sfdisk -q disk.img; "
               "size=$(sfdisk -d disk.img | sed -n 's/.*size= *\\([0-9]*\\),.*/\\1/p'); "
               "truncate -s $((size * 512)) part.img; mkntfs -q -F -Q -p 2048 part.img >/dev/null");
    if (!Ready()) return;
    pristine_ = dir_ / "pristine.img";
    std::filesystem::copy_file(disk_, pristine_);
  }
  // The case run over a fresh copy. Outside the partition only its type may change, and never to
  // a type that hides it (empty or extended).
  void Run(const INPUT& in) {
    std::filesystem::copy_file(pristine_, disk_, std::filesystem::copy_options::overwrite_existing);
    ntfsfuzz::RunNtfsImage(disk_, in.bytes.data(), in.bytes.size());
    auto before = zktest::ReadFileRange(pristine_, 0, 2048 * 512), after = zktest::ReadFileRange(disk_, 0, 2048 * 512);
    constexpr std::size_t kType = 446 + 4;
    EXPECT_TRUE(after[kType] != 0 && after[kType] != 0x05 && after[kType] != 0x0F && after[kType] != 0x85)
        << static_cast<int>(after[kType]);
    type_ = after[kType];
    before[kType] = after[kType] = 0;
    EXPECT_TRUE(before == after);
  }
  std::uint8_t type_ = 0;
  std::string pristine_;
};

// Flags: marker, journal, old size the partition's, new size below it, journal below the marker,
// targets inside the partition.
constexpr std::uint8_t kMarker = 1, kJournal = 2, kOld = 4, kBelow = 8, kPlaced = 0x10, kInside = 0x20;

TEST_F(NtfsRecoveryCorpus, MarkersAndJournalsOutOfRangeEndSafely) {
  if (!Ready()) return;
  constexpr std::uint32_t kMax = 0xFFFFFFFFu;
  struct Case {
    const char* what;
    INPUT input;
  };
  const Case cases[] = {
      {"marker of no sizes", INPUT().Flags(kMarker)},
      {"marker of the largest sizes", INPUT().Flags(kMarker).Field(0, kMax).Field(4, kMax)},
      {"shrink to one sector", INPUT().Flags(kMarker | kOld).Field(4, 1)},
      {"shrink to two sectors", INPUT().Flags(kMarker | kOld).Field(4, 2)},
      {"grow to the partition from nothing", INPUT().Flags(kMarker).Field(0, 0).Field(4, 63488)},
      {"journal past the partition", INPUT().Flags(kMarker | kJournal | kOld).Field(8, kMax - 3).Field(12, 9)},
      {"journal of the largest length", INPUT().Flags(kMarker | kJournal | kOld).Field(8, 100).Field(12, kMax)},
      {"journal of more targets than it holds",
       INPUT().Flags(kMarker | kJournal | kOld | kPlaced).Field(12, 0).Field(21, 9)},
      {"journal targets past the partition",
       INPUT().Flags(kMarker | kJournal | kOld | kPlaced).Field(21, 8).Target(0, kMax).Target(7, 63488)},
      {"journal over the boot sector and the marker",
       INPUT().Flags(kMarker | kJournal | kOld | kPlaced).Field(21, 2).Target(0, 0).Target(1, 63487).Word(59, 0xFFFF)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Run(c.input);
    // The markers name type 0: the partition takes NTFS's own rather than vanish.
    EXPECT_EQ(0x07, type_);
  }
}

// Random markers and journals over random words in the volume's first sectors (boot sector,
// $MFT's first records) and its first 4 MiB.
TEST_F(NtfsRecoveryCorpus, RandomMarkersAndWordsEndSafely) {
  if (!Ready()) return;
  std::mt19937 random(1216);
  for (int k = 0; k < 40; ++k) {
    INPUT in;
    for (std::uint8_t& b : in.bytes) b = static_cast<std::uint8_t>(random());
    in.bytes[0] |= kMarker;
    const int patches = static_cast<int>(random() % 16);
    for (int p = 0; p < patches; ++p)
      for (std::size_t i = 0; i < ntfsfuzz::kPatchSize; ++i)
        in.bytes.push_back(static_cast<std::uint8_t>(i == 0 ? random() % 2 : random()));
    SCOPED_TRACE(::testing::Message() << "case " << k);
    Run(in);
  }
}

}  // namespace
