// The preferences record: found in a tagged sector of the first track, claimed in an unused one
// on a writable disk, or read from the file beside the program.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "disk/drive_info.h"
#include "disk/preferences.h"
#include "tests/disk/disk_fixture.h"

namespace {

constexpr std::uint32_t kTrack = 63;  // sectors per track of an image without a table

class Preferences : public DiskLibFixture {
 protected:
  void SetUp() override {
    ResetPreferenceSector();
    image_ = dir_ / "disk0.img";
    zktest::MakeImage(image_, 4096, false);
  }
  void TearDown() override {
    DiskLibFixture::TearDown();
    ResetPreferenceSector();
  }
  void Open(bool writable) { ASSERT_EQ(ZK_OK, OpenLib({Disk(image_, writable)})); }
  std::vector<std::uint8_t> Track() { return zktest::ReadFileRange(image_, 0, kTrack * 512); }
  void PutSector(std::uint32_t n, const void* data) { zktest::WriteFileRange(image_, n * 512ull, data, 512); }
  std::string ProgramPath() { return dir_ / "zklmx32"; }
  void WriteFile(const PREFERENCES_RECORD& r) {
    std::ofstream(dir_ / kPreferencesFileName, std::ios::binary).write(reinterpret_cast<const char*>(&r), sizeof r);
  }
  static PREFERENCES_RECORD Record(std::uint32_t version, std::uint32_t flags, std::uint32_t reserved,
                                   std::uint32_t mask) {
    PREFERENCES_RECORD r;
    r.version = version;
    r.flags = flags;
    r.reserved = reserved;
    r.diskMask = mask;
    return r;
  }
  static void ExpectRecord(const PREFERENCES_RECORD& r, std::uint32_t version, std::uint32_t flags,
                           std::uint32_t reserved, std::uint32_t mask) {
    EXPECT_EQ(version, r.version);
    EXPECT_EQ(flags, r.flags);
    EXPECT_EQ(reserved, r.reserved);
    EXPECT_EQ(mask, r.diskMask);
  }
};

TEST_F(Preferences, AnEmptyFirstTrackOfAWritableDiskGetsSector10Claimed) {
  Open(true);
  const std::vector<std::uint8_t> before = Track();
  PREFERENCES_RECORD r = Record(9, 9, 9, 9);
  EXPECT_EQ(ZK_OK, ReadPreferencesRecord(ProgramPath().c_str(), &r));
  EXPECT_EQ(10u, GetPreferenceSector());
  ExpectRecord(r, 2, PREF_FLAG_4, 0, 0);
  // Only the tag changed: 0x17C49628 at offset 400 of sector 10.
  std::vector<std::uint8_t> expected = before;
  zk::StoreLE32(&expected[10 * 512 + 400], kPreferenceTag);
  EXPECT_EQ(expected, Track());
}

TEST_F(Preferences, AReadOnlyDiskIsNeverWrittenAndTheFileIsUsed) {
  Open(false);
  const std::vector<std::uint8_t> before = Track();
  WriteFile(Record(2, PREF_ALLOW_64K_CLUSTERS | PREF_SKIP_EA_CHECK, 0, 0x5));
  PREFERENCES_RECORD r{};
  EXPECT_EQ(ZK_OK, ReadPreferencesRecord(ProgramPath().c_str(), &r));
  EXPECT_EQ(kPreferenceSectorFile, GetPreferenceSector());
  ExpectRecord(r, 2, PREF_ALLOW_64K_CLUSTERS | PREF_SKIP_EA_CHECK, 0, 0x5);
  EXPECT_EQ(before, Track());

  // Without the file, or with a program path that names no folder, the record is the default.
  for (const char* path : {"zklmx32", "/nowhere/zklmx32"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(ZK_OK, ReadPreferencesRecord(path, &r));
    ExpectRecord(r, 2, PREF_FLAG_4, 0, 0);
  }
}

TEST_F(Preferences, TaggedSectorsAreFoundInSearchOrderAndTheirRecordReadBack) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::uint32_t, bool>> tagged;  // sector, old tag at 396 (else new tag at 400)
    std::uint32_t expected;
  };
  const Case cases[] = {
      {"new tag", {{30, false}}, 30},
      {"old tag", {{45, true}}, 45},
      {"the search starts at sector 10", {{5, false}, {20, true}}, 20},
      {"and wraps to sector 1", {{3, true}}, 3},
      {"the last sector of the track", {{62, false}}, 62},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DiskLibFixture::TearDown();
    ResetPreferenceSector();
    zktest::MakeImage(image_, 4096, false);
    for (auto [n, old] : c.tagged) {
      PREFERENCE_SECTOR s{};
      std::memset(static_cast<void*>(&s), 0xC3, sizeof s);
      if (old) s.oldTag = kPreferenceTagOld;
      else s.tag = kPreferenceTag;
      s.record = Record(2, 0x12 + n, 0, n);
      PutSector(n, &s);
    }
    Open(true);
    const std::vector<std::uint8_t> before = Track();
    PREFERENCES_RECORD r{};
    EXPECT_EQ(ZK_OK, ReadPreferencesRecord(ProgramPath().c_str(), &r));
    EXPECT_EQ(c.expected, GetPreferenceSector());
    ExpectRecord(r, 2, 0x12 + c.expected, 0, c.expected);
    EXPECT_EQ(before, Track());  // found, not claimed
  }
}

// A sector as a disk formatter leaves it: its number at both ends and a short repeating fill.
std::vector<std::uint8_t> FormatterSector(std::uint32_t n, std::uint32_t fillOf) {
  std::vector<std::uint8_t> s(512, 0xF6);
  for (std::size_t k = 20; k < 512; ++k) s[k] = static_cast<std::uint8_t>(fillOf >> (8 * ((k - 20) % 4)));
  zk::StoreLE32(&s[0], n);
  zk::StoreLE32(&s[508], n);
  return s;
}

TEST_F(Preferences, UnusedSectorsAreRecognisedByTheirFill) {
  zktest::MakeImage(image_, 4096, true);  // a pattern in every sector: nothing looks unused
  PutSector(12, FormatterSector(12, 12).data());
  PutSector(13, FormatterSector(13, 12).data());  // same bytes 4..507 as sector 12
  PutSector(20, FormatterSector(20, 20).data());
  auto differs = FormatterSector(21, 20);
  differs[100] ^= 1;  // breaks the fill
  PutSector(21, differs.data());
  Open(true);
  std::vector<std::uint8_t> s12 = FormatterSector(12, 12), s20 = FormatterSector(20, 20), pattern(512);
  DRIVE_INFO* disk = Nth(0);
  EXPECT_TRUE(IsUnusedSector(s12.data(), 12, disk));
  EXPECT_FALSE(IsUnusedSector(s12.data(), 11, disk));   // number at the ends does not match
  EXPECT_FALSE(IsUnusedSector(s20.data(), 20, disk));   // the next sector differs
  zktest::PatternSectors(30, 1).swap(pattern);
  EXPECT_FALSE(IsUnusedSector(pattern.data(), 30, disk));  // no fill with a short period
  std::vector<std::uint8_t> same(512, 0x4E);
  EXPECT_TRUE(IsUnusedSector(same.data(), 30, disk));

  // The claim takes sector 12, the first unused one from sector 10 on.
  PREFERENCES_RECORD r{};
  EXPECT_EQ(ZK_OK, ReadPreferencesRecord(ProgramPath().c_str(), &r));
  EXPECT_EQ(12u, GetPreferenceSector());
  std::vector<std::uint8_t> claimed = FormatterSector(12, 12);
  zk::StoreLE32(&claimed[400], kPreferenceTag);
  std::memset(&claimed[408], 0, 16);
  EXPECT_EQ(claimed, zktest::ReadFileRange(image_, 12 * 512, 512));
}

TEST_F(Preferences, AnUnreadableSectorIsPassedOver) {
  Open(true);
  InjectSectorFault(0, 10, DISK_FAULT::Read);
  PREFERENCES_RECORD r{};
  EXPECT_EQ(ZK_OK, ReadPreferencesRecord(ProgramPath().c_str(), &r));
  EXPECT_EQ(11u, GetPreferenceSector());
}

TEST_F(Preferences, StoredVersionsAreBroughtToTheCurrentOne) {
  struct Case {
    PREFERENCES_RECORD stored;
    PREFERENCES_RECORD read;
  };
  const Case cases[] = {
      {Record(0, 0x7F, 5, 6), Record(2, PREF_FLAG_4, 0, 0)},
      {Record(1, 0x12, 5, 6), Record(2, 0x12, 5, 0)},
      {Record(5, 0x12, 5, 6), Record(2, 0x12, 5, 6)},
  };
  Open(false);
  for (const Case& c : cases) {
    WriteFile(c.stored);
    PREFERENCES_RECORD r{};
    EXPECT_EQ(ZK_OK, ReadPreferencesRecord(ProgramPath().c_str(), &r));
    ExpectRecord(r, c.read.version, c.read.flags, c.read.reserved, c.read.diskMask);
  }
  // A file shorter than the record leaves the default.
  std::ofstream(dir_ / kPreferencesFileName, std::ios::binary).write("\x02\0\0\0\x10", 5);
  PREFERENCES_RECORD r{};
  EXPECT_EQ(ZK_OK, ReadPreferencesRecord(ProgramPath().c_str(), &r));
  ExpectRecord(r, 2, PREF_FLAG_4, 0, 0);
  EXPECT_EQ(ERR_INVALID_PARAMETER, ReadPreferencesRecord(nullptr, &r));
  EXPECT_EQ(955u, enReadPreferences(nullptr));
}

TEST_F(Preferences, LoadingAtStartAndApplyingTheDiskBits) {
  PREFERENCE_SECTOR s{};
  s.tag = kPreferenceTag;
  s.record = Record(2, PREF_FLAG_40 | PREF_FLAG_4 | PREF_ALLOW_64K_CLUSTERS, 0, 0x1);
  PutSector(10, &s);
  Open(true);
  ENGINE_PREFERENCES p;
  EXPECT_EQ(ZK_OK, p.LoadAtStart());
  EXPECT_EQ(PREF_LOADED | PREF_FLAG_4 | PREF_ALLOW_64K_CLUSTERS, p.record.flags);
  EXPECT_NE(0u, p.Allow64KClusters());

  ENGINE_PREFERENCES q;
  EXPECT_EQ(ZK_OK, q.LoadAndApply());
  EXPECT_EQ(PREF_LOADED | PREF_FLAG_8 | PREF_FLAG_40 | PREF_ALLOW_64K_CLUSTERS, q.record.flags);
  EXPECT_TRUE(Nth(0)->flags & DRIVE_FLAG_PREFERENCE);
  // Disk numbers past the mask count as set; 32 wraps to bit 0.
  q.record.diskMask = 0x1;
  EXPECT_EQ(1u, q.IsDiskBitSet(33));
  EXPECT_EQ(1u, q.IsDiskBitSet(32));
  EXPECT_EQ(0u, q.IsDiskBitSet(1));
}

}  // namespace
