// Recovery of a FAT partition left with type 0x3C by an interrupted change: file systems made by
// mkfs.fat, markers set by the test, the result judged by fsck.fat and sfdisk.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "disk/fat_type_sector.h"
#include "disk/interrupted_recovery.h"
#include "foundation/ui_bridge.h"
#include "disk/pi.h"
#include "tests/disk/model_fixture.h"
#include "tests/disk/partition_tools.h"
#include "tests/support/run_command.h"
#include "tests/support/table_writer.h"

namespace {

constexpr std::uint32_t kStart = 2048;

std::uint32_t g_answer = 5;
int g_questions = 0;
// The operator, answering every message box with g_answer.
class AnsweringBridge : public UIBRIDGE {
 public:
  std::uint32_t MessageBox(const char*, std::uint32_t, const char*, std::uint32_t) override {
    ++g_questions;
    return g_answer;
  }
};
AnsweringBridge g_operator;

struct FAT_CASE {
  const char* name;
  std::string mkfs;
  std::uint32_t sectors;
  std::vector<std::pair<std::size_t, std::uint8_t>> marker;  // bytes of the second copy's first sector
  std::uint8_t restoredType;
};

class InterruptedRecovery : public ModelFixture {
 protected:
  void SetUp() override {
    ModelFixture::SetUp();
    for (const char* t : {"mkfs.fat", "fsck.fat", "sfdisk"})
      if (!zktest::HaveTool(t)) GTEST_SKIP() << t << " is not installed (see tools/debian-packages)";
    SetUIBridge(&g_operator);
    g_questions = 0;
  }
  void TearDown() override {
    SetUIBridge(nullptr);
    ModelFixture::TearDown();
  }

  // A disk with one partition of type 0x3C holding the file system; answers the first sector of
  // each FAT copy.
  std::vector<std::uint32_t> MakeDisk(const FAT_CASE& c) {
    image_ = NewImage("r.img", kStart + c.sectors + 2048);
    const std::string part = dir_ / "part.img";
    zktest::MakeImage(part, c.sectors, false);
    int status = 0;
    zktest::RunCommand(zktest::kSbinPath + c.mkfs + " " + part + " >/dev/null 2>&1", &status);
    EXPECT_EQ(0, status) << c.mkfs;
    zktest::RunCommand("dd if=" + part + " of=" + image_ + " bs=512 seek=" + std::to_string(kStart) +
                       " conv=notrunc,sparse status=none");
    zktest::WriteCraftedTable(image_, 0, {{0, 0x3C, kStart, c.sectors, kStart}});
    const auto bs = zktest::ReadFileRange(image_, kStart * 512ull, 512);
    const std::uint32_t reserved = bs[14] | bs[15] << 8;
    std::uint32_t fatSize = bs[22] | bs[23] << 8;
    if (fatSize == 0) fatSize = bs[36] | bs[37] << 8 | bs[38] << 16 | static_cast<std::uint32_t>(bs[39]) << 24;
    return {kStart + reserved, kStart + reserved + fatSize};
  }

  PI* OpenWritable() {
    DISK_MAP_ENTRY e = Disk(image_, true);
    e.heads = 64;
    e.sectorsPerTrack = 32;
    EXPECT_EQ(ZK_OK, OpenLib({e}));
    DRIVE_INFO* disk = Nth(0);
    for (PI* p = disk ? disk->firstPi : nullptr; p; p = p->next)
      if (p->startSector == kStart) return p;
    return nullptr;
  }

  void Poke(std::uint32_t sector, std::size_t offset, std::uint8_t value) {
    zktest::WriteFileRange(image_, std::uint64_t{sector} * 512 + offset, &value, 1);
  }

  // fsck.fat -n over a copy of the partition's sectors: its exit status and what it printed.
  std::string FsckFat(std::uint32_t sectors, int* status) {
    const std::string part = dir_ / "check.img";
    zktest::RunCommand("dd if=" + image_ + " of=" + part + " bs=512 skip=" + std::to_string(kStart) + " count=" +
                       std::to_string(sectors) + " status=none");
    return zktest::RunCommand(zktest::kSbinPath + "fsck.fat -n " + part + " 2>&1", status);
  }
};

TEST_F(InterruptedRecovery, MarkedFatCopiesAreSyncedAndTheSavedTypeComesBack) {
  const FAT_CASE cases[] = {
      {"FAT16, second copy marked", "mkfs.fat -F 16 -s 1", 16384, {{0, 0x01}, {2, 0x06}}, 0x06},
      {"FAT32, type in byte 4", "mkfs.fat -F 32 -s 1", 69632, {{0, 0x01}, {4, 0x0C}}, 0x0C},
      {"FAT12, type in two nibbles", "mkfs.fat -F 12", 4096, {{0, 0x01}, {1, 0x10}, {2, 0x00}}, 0x01},
  };
  for (const FAT_CASE& c : cases) {
    SCOPED_TRACE(c.name);
    const auto fats = MakeDisk(c);
    // The first copy holds a stray entry that the marked (source) copy does not.
    Poke(fats[0], 40, 0x77);
    for (const auto& [offset, value] : c.marker) Poke(fats[1], offset, value);

    g_answer = 3;
    PI* pi = OpenWritable();
    ASSERT_NE(nullptr, pi);
    EXPECT_EQ(c.restoredType, pi->typeByte);
    EXPECT_NE(FS_RECOVERY, pi->fsCode);
    EXPECT_EQ(2, g_questions);  // the question and the notice
    Close();
    const auto parts = zktest::SfdiskPartitions(image_);
    ASSERT_EQ(1u, parts.size());
    EXPECT_EQ(c.restoredType, std::get<2>(*parts.begin()));
    EXPECT_EQ(zktest::ReadFileRange(image_, fats[1] * 512ull, 512), zktest::ReadFileRange(image_, fats[0] * 512ull, 512));
    EXPECT_NE(0x77, zktest::ReadFileRange(image_, fats[0] * 512ull + 40, 1)[0]);  // the marked copy was the source
    int status = 0;
    // fsck.fat judges the partition from a copy of its sectors.
    const std::string out = FsckFat(c.sectors, &status);
    EXPECT_EQ(0, status) << out;
    g_questions = 0;
  }
}

// Between its marked steps a change keeps the partition's own type in FAT entry 1 of every copy
// (the low byte, every other bit set): that type comes back, not the one the volume would suggest,
// and entry 1 is all ones again, as mkfs.fat wrote it.
TEST_F(InterruptedRecovery, TypeKeptInEntryOneComesBack) {
  const FAT_CASE cases[] = {
      {"FAT16 of type 06 below 65,536 sectors", "mkfs.fat -F 16", 49152, {{2, 0x06}, {3, 0xFF}}, 0x06},
      {"FAT32 of type 0C", "mkfs.fat -F 32", 81920, {{4, 0x0C}, {5, 0xFF}, {6, 0xFF}, {7, 0x0F}}, 0x0C},
      {"FAT12 of type 0E", "mkfs.fat -F 12", 4096, {{1, 0xEF}, {2, 0xF0}}, 0x0E},
  };
  for (const FAT_CASE& c : cases) {
    SCOPED_TRACE(c.name);
    const auto fats = MakeDisk(c);
    const auto made = zktest::ReadFileRange(image_, fats[0] * 512ull, 512);
    for (std::uint32_t fat : fats)
      for (const auto& [offset, value] : c.marker) Poke(fat, offset, value);
    g_answer = 3;
    PI* pi = OpenWritable();
    ASSERT_NE(nullptr, pi);
    EXPECT_EQ(c.restoredType, pi->typeByte);
    Close();
    const auto parts = zktest::SfdiskPartitions(image_);
    ASSERT_EQ(1u, parts.size());
    EXPECT_EQ(c.restoredType, std::get<2>(*parts.begin()));
    for (std::uint32_t fat : fats) EXPECT_EQ(made, zktest::ReadFileRange(image_, fat * 512ull, 512));
    int status = 0;
    const std::string out = FsckFat(c.sectors, &status);
    EXPECT_EQ(0, status) << out;
  }
}

// With no step mark and no type in entry 1 (a cut in the one write after the entry became 0x3C,
// or before the type went back), the type sector in the lowest free cluster gives the partition
// its own type; one that is not this volume's (another serial number, a broken CRC, or a FAT that
// has since taken its cluster) is passed over for the type the volume calls for.
TEST_F(InterruptedRecovery, TheTypeSectorGivesTheOwnTypeBack) {
  struct CASE {
    FAT_CASE fat;
    const char* spoil;  // what happens to the volume after the type sector was written
    std::uint8_t forVolume;  // the type the recovery gives without a type sector
  } cases[] = {
      {{"FAT16 of type 06 below 65,536 sectors", "mkfs.fat -F 16", 49152, {}, 0x06}, "", 0x04},
      {{"FAT32 of type 0C", "mkfs.fat -F 32", 81920, {}, 0x0C}, "", 0x0B},
      {{"FAT12 of type 0E", "mkfs.fat -F 12", 4096, {}, 0x0E}, "", 0x01},
      {{"another volume's serial", "mkfs.fat -F 16", 49152, {}, 0x06}, "serial", 0x04},
      {{"a broken CRC", "mkfs.fat -F 16", 49152, {}, 0x06}, "crc", 0x04},
      {{"its cluster taken since", "mkfs.fat -F 16", 49152, {}, 0x06}, "taken", 0x04},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.fat.name);
    const auto fats = MakeDisk(c.fat);
    // The type sector is written while the partition still has its own type.
    zktest::WriteCraftedTable(image_, 0, {{0, c.fat.restoredType, kStart, c.fat.sectors, kStart}});
    PI* pi = OpenWritable();
    ASSERT_NE(nullptr, pi);
    std::uint32_t place = 0;
    ASSERT_TRUE(FatTypeSectorPlace(pi->disk, kStart, c.fat.sectors, &place));
    ASSERT_EQ(ZK_OK, WriteFatTypeSector(pi->disk, kStart, c.fat.sectors, c.fat.restoredType));
    Close();
    const auto bs = zktest::ReadFileRange(image_, kStart * 512ull, 512);
    if (std::string(c.spoil) == "serial") Poke(kStart, bs[22] || bs[23] ? 39 : 67, 0x5A);
    if (std::string(c.spoil) == "crc") Poke(place, 9, 0x77);
    if (std::string(c.spoil) == "taken") {
      // The cluster the type sector lies in becomes the end of a chain in both copies (FAT16).
      const std::uint32_t spc = bs[13];
      const std::uint32_t rootSectors = (bs[17] | bs[18] << 8) * 32 / 512;
      const std::uint32_t firstData = fats[1] + (fats[1] - fats[0]) + rootSectors;
      const std::uint32_t cluster = (place - firstData) / spc + 2;
      for (std::uint32_t fat : fats) {
        Poke(fat + cluster * 2 / 512, cluster * 2 % 512, 0xFF);
        Poke(fat + cluster * 2 / 512, cluster * 2 % 512 + 1, 0xFF);
      }
    }
    zktest::WriteCraftedTable(image_, 0, {{0, 0x3C, kStart, c.fat.sectors, kStart}});
    g_answer = 3;
    pi = OpenWritable();
    ASSERT_NE(nullptr, pi);
    const std::uint8_t wanted = *c.spoil ? c.forVolume : c.fat.restoredType;
    EXPECT_EQ(wanted, pi->typeByte);
    Close();
    const auto parts = zktest::SfdiskPartitions(image_);
    ASSERT_EQ(1u, parts.size());
    EXPECT_EQ(wanted, std::get<2>(*parts.begin()));
    if (std::string(c.spoil) == "taken") continue;  // a cluster without a file: fsck.fat has its say
    int status = 0;
    const std::string out = FsckFat(c.fat.sectors, &status);
    EXPECT_EQ(0, status) << out;
  }
}

// A copy or restore cut after it rewrote a FAT32 boot sector (OEM name, geometry, hidden sectors,
// serial number) but before its backup: the backup is written from the boot sector before the type
// comes back, so that fsck.fat finds the two equal. A backup of another layout is not a copy of
// this boot sector and is left alone.
TEST_F(InterruptedRecovery, ABackupBootSectorLeftBehindIsWrittenFromTheBootSector) {
  const FAT_CASE c{"FAT32 of type 0C", "mkfs.fat -F 32", 81920, {{4, 0x0C}, {5, 0xFF}, {6, 0xFF}, {7, 0x0F}}, 0x0C};
  const struct {
    const char* name;
    std::vector<std::pair<std::size_t, std::uint8_t>> bootChanges;
    bool mended;
  } cases[] = {
      {"geometry, hidden sectors and serial rewritten",
       {{3, 'M'}, {4, 'S'}, {24, 0x3F}, {26, 0xFF}, {29, 0x80}, {30, 0x01}, {67, 0x12}, {70, 0x34}},
       true},
      {"another volume size: not a copy of this boot sector", {{32, 0x00}, {33, 0x3F}}, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const auto fats = MakeDisk(c);
    for (std::uint32_t fat : fats)
      for (const auto& [offset, value] : c.marker) Poke(fat, offset, value);
    for (const auto& [offset, value] : k.bootChanges) Poke(kStart, offset, value);
    const auto boot = zktest::ReadFileRange(image_, kStart * 512ull, 512);
    const std::uint32_t backupAt = kStart + (boot[50] | boot[51] << 8);
    const auto backup = zktest::ReadFileRange(image_, backupAt * 512ull, 512);
    ASSERT_NE(boot, backup);
    g_answer = 3;
    PI* pi = OpenWritable();
    ASSERT_NE(nullptr, pi);
    Close();
    EXPECT_EQ(k.mended ? boot : backup, zktest::ReadFileRange(image_, backupAt * 512ull, 512));
    EXPECT_EQ(boot, zktest::ReadFileRange(image_, kStart * 512ull, 512));
    if (!k.mended) continue;
    EXPECT_EQ(c.restoredType, std::get<2>(*zktest::SfdiskPartitions(image_).begin()));
    int status = 0;
    const std::string out = FsckFat(c.sectors, &status);
    EXPECT_EQ(0, status) << out;
    EXPECT_EQ(std::string::npos, out.find("differences")) << out;
  }
}

TEST_F(InterruptedRecovery, WithoutConsentOrMarkerTheDiskIsLeftAlone) {
  const FAT_CASE c{"FAT16", "mkfs.fat -F 16 -s 1", 16384, {{0, 0x01}, {2, 0x06}}, 0x06};
  auto fats = MakeDisk(c);
  for (const auto& [offset, value] : c.marker) Poke(fats[1], offset, value);
  std::uint64_t before = zktest::FileChecksum(image_);
  for (std::uint32_t answer : {5u, 2u, 0u}) {
    SCOPED_TRACE(answer);
    g_answer = answer;
    PI* pi = OpenWritable();
    ASSERT_NE(nullptr, pi);
    EXPECT_EQ(0x3C, pi->typeByte);
    EXPECT_EQ(FS_RECOVERY, pi->fsCode);
    Close();
    EXPECT_EQ(before, zktest::FileChecksum(image_));
  }
  // No marker: the change never reached the FAT (or had finished with it), so the volume is whole;
  // refused, nothing changes; with consent the type for the volume comes back (FAT16 below 65,536
  // sectors: 0x04), the FAT untouched.
  fats = MakeDisk(c);
  before = zktest::FileChecksum(image_);
  const auto fat0 = zktest::ReadFileRange(image_, fats[0] * 512ull, 512);
  g_answer = 5;
  PI* pi = OpenWritable();
  ASSERT_NE(nullptr, pi);
  EXPECT_EQ(FS_RECOVERY, pi->fsCode);
  Close();
  EXPECT_EQ(before, zktest::FileChecksum(image_));
  g_answer = 3;
  g_questions = 0;
  pi = OpenWritable();
  ASSERT_NE(nullptr, pi);
  EXPECT_EQ(0x04, pi->typeByte);
  EXPECT_EQ(2, g_questions);  // the question and the notice
  Close();
  EXPECT_EQ(fat0, zktest::ReadFileRange(image_, fats[0] * 512ull, 512));
  // A saved type that is not a FAT type is never written into the table.
  fats = MakeDisk(c);
  Poke(fats[1], 0, 0x01);
  Poke(fats[1], 2, 0x00);
  pi = OpenWritable();
  ASSERT_NE(nullptr, pi);
  EXPECT_EQ(0x3C, pi->typeByte);
  Close();
}

// A boot sector whose FATs reach past the partition (a FAT32 size of 2^31 sectors: two copies of
// it wrap a 32-bit sector count back into the partition) is not recovered: nothing is read or
// written, neither in the partition nor at the second copy's place a TiB out on a disk that large
// (a sparse image).
TEST_F(InterruptedRecovery, FatsPastThePartitionAreLeftAlone) {
  const FAT_CASE c{"FAT32", "mkfs.fat -F 32 -s 1", 69632, {}, 0x0C};
  const auto fats = MakeDisk(c);
  const std::uint32_t reserved = fats[0] - kStart;
  std::filesystem::resize_file(image_, (std::uint64_t{0x80000000u} + 65536) * 512);
  Poke(kStart, 36 + 3, 0x80);  // FAT size 0x8000xxxx
  const std::uint64_t far = std::uint64_t{kStart} + reserved + 0x80000000u + (fats[1] - fats[0]);
  const std::uint8_t marked[8] = {0x01, 0xFF, 0xFF, 0x0F, 0x0C, 0xFF, 0xFF, 0x0F};
  zktest::WriteFileRange(image_, far * 512, marked, sizeof marked);
  const auto table = zktest::ReadFileRange(image_, 0, 512);
  const auto volume = zktest::ReadFileRange(image_, kStart * 512ull, c.sectors * 512ull);
  const auto sector = zktest::ReadFileRange(image_, far * 512, 512);
  g_answer = 3;
  PI* pi = OpenWritable();
  ASSERT_NE(nullptr, pi);
  EXPECT_EQ(0x3C, pi->typeByte);
  Close();
  EXPECT_EQ(table, zktest::ReadFileRange(image_, 0, 512));
  EXPECT_EQ(sector, zktest::ReadFileRange(image_, far * 512, 512));
  EXPECT_TRUE(volume == zktest::ReadFileRange(image_, kStart * 512ull, c.sectors * 512ull));
}

}  // namespace
