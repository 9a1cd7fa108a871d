// The preferences record: found in a tagged sector of the first track, claimed in an unused one
// on a writable disk, or read from the file beside the program.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "disk/drive_info.h"
#include "disk/preferences.h"
#include "tests/disk/disk_fixture.h"
#include "tests/support/run_command.h"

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

  // Unused sectors among data are no spare track: what wrote the data may own them too. Nothing
  // is claimed and the file is used.
  const std::vector<std::uint8_t> before = Track();
  PREFERENCES_RECORD r{};
  EXPECT_EQ(ZK_OK, ReadPreferencesRecord(ProgramPath().c_str(), &r));
  EXPECT_EQ(kPreferenceSectorFile, GetPreferenceSector());
  EXPECT_EQ(before, Track());
}

TEST_F(Preferences, ADiskAFormatterFilledWithOneByteGetsSector10Claimed) {
  const std::vector<std::uint8_t> filled(4096 * 512, 0xF6);
  zktest::WriteFileRange(image_, 0, filled.data(), filled.size());
  Open(true);
  PREFERENCES_RECORD r{};
  EXPECT_EQ(ZK_OK, ReadPreferencesRecord(ProgramPath().c_str(), &r));
  EXPECT_EQ(10u, GetPreferenceSector());
  ExpectRecord(r, 2, PREF_FLAG_4, 0, 0);
  // Only the tag and the record changed.
  std::vector<std::uint8_t> claimed(filled.begin(), filled.begin() + kTrack * 512);
  zk::StoreLE32(&claimed[10 * 512 + 400], kPreferenceTag);
  std::memset(&claimed[10 * 512 + 408], 0, 16);
  EXPECT_EQ(claimed, Track());
}

// Disks as today's tools leave them. The first track is claimed from only where nothing but the
// partition table lies before the first partition; elsewhere the disk is not written at all.
TEST_F(Preferences, OnlyAFirstTrackThatNothingUsesIsClaimed) {
  const std::string sbin = "PATH=\"$PATH:/sbin:/usr/sbin\" ";
  for (const char* tool : {"sfdisk", "mkfs.ext2", "e2fsck"})
    if (!zktest::HaveTool(tool)) GTEST_SKIP() << tool << " is missing";
  const bool sgdisk = zktest::HaveTool("sgdisk");
  constexpr std::uint64_t kSectors = 32768;  // 16 MiB
  struct Case {
    const char* what;
    std::string make;                                 // run over the image
    std::function<void(const std::string&)> change;   // then this, when set
    std::uint32_t claimed;                            // 0: nothing written
  };
  // Bytes a boot loader leaves before the first partition: code in sector 0's first 440 bytes and
  // an image from sector 1 on with zero-filled sectors among its own.
  const auto loader = [](const std::string& image) {
    const std::vector<std::uint8_t> code = zktest::PatternSectors(7, 1);
    zktest::WriteFileRange(image, 0, code.data(), 440);
    std::vector<std::uint8_t> body = zktest::PatternSectors(1, 120);
    for (std::uint32_t zero : {8u, 9u, 10u, 11u, 40u}) std::memset(&body[(zero - 1) * 512], 0, 512);
    zktest::WriteFileRange(image, 512, body.data(), body.size());
  };
  const Case cases[] = {
      {"a DOS table by sfdisk", "printf 'label: dos\\n,8M\\n,,\\n' | " + sbin + "sfdisk -q", nullptr, 10},
      {"an empty DOS table", "printf 'label: dos\\n' | " + sbin + "sfdisk -q", nullptr, 10},
      {"a GUID table by sfdisk", "printf 'label: gpt\\n,8M\\n,,\\n' | " + sbin + "sfdisk -q", nullptr, 0},
      {"a GUID table without its protective entry",
       "printf 'label: gpt\\n,8M\\n' | " + sbin + "sfdisk -q",
       [](const std::string& image) {
         const std::vector<std::uint8_t> zero(512, 0);
         zktest::WriteFileRange(image, 0, zero.data(), zero.size());
       },
       0},
      {"a boot loader before the first partition", "printf 'label: dos\\n,8M\\n' | " + sbin + "sfdisk -q", loader, 0},
      {"a first partition inside the first track",
       "printf 'label: dos\\nstart=32,size=8192\\n' | " + sbin + "sfdisk -q", nullptr, 0},
      {"an ext2 volume over the whole disk", sbin + "mkfs.ext2 -q -F", nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DiskLibFixture::TearDown();
    ResetPreferenceSector();
    std::filesystem::remove(image_);
    zktest::MakeImage(image_, kSectors, false);
    int status = -1;
    zktest::RunCommand(c.make + " " + image_ + " >/dev/null 2>&1", &status);
    ASSERT_EQ(0, status) << c.make;
    if (c.change) c.change(image_);
    const std::vector<std::uint8_t> before = zktest::ReadFileRange(image_, 0, kSectors * 512);
    Open(true);
    PREFERENCES_RECORD r{};
    EXPECT_EQ(ZK_OK, ReadPreferencesRecord(ProgramPath().c_str(), &r));
    ExpectRecord(r, 2, PREF_FLAG_4, 0, 0);
    std::vector<std::uint8_t> expected = before;
    if (c.claimed) {
      EXPECT_EQ(c.claimed, GetPreferenceSector());
      zk::StoreLE32(&expected[c.claimed * 512 + 400], kPreferenceTag);
    } else {
      EXPECT_EQ(kPreferenceSectorFile, GetPreferenceSector());
    }
    EXPECT_TRUE(expected == zktest::ReadFileRange(image_, 0, kSectors * 512));
    DiskLibFixture::TearDown();
    // The tables and the volume read clean to their own tools afterwards.
    const std::string text(c.what);
    if (text.find("ext2") != std::string::npos) {
      const std::string out = zktest::RunCommand(sbin + "e2fsck -fn " + image_ + " 2>&1", &status);
      EXPECT_EQ(0, status) << out;
    } else if (text.find("without its protective") == std::string::npos) {
      const std::string out = zktest::RunCommand(sbin + "sfdisk --verify " + image_ + " 2>&1", &status);
      EXPECT_EQ(0, status) << out;
      EXPECT_EQ(std::string::npos, out.find("corrupt")) << out;
    }
    if (sgdisk && text.find("GUID table by") != std::string::npos) {
      const std::string out = zktest::RunCommand(sbin + "sgdisk -v " + image_ + " 2>&1", &status);
      EXPECT_EQ(0, status) << out;
      EXPECT_NE(std::string::npos, out.find("No problems found")) << out;
    }
  }
}

// A sector tagged before, even among a GUID table's entries, keeps being read; nothing is written.
TEST_F(Preferences, ASectorTaggedBeforeIsStillReadOnAnyDisk) {
  if (!zktest::HaveTool("sfdisk")) GTEST_SKIP() << "sfdisk is missing";
  std::filesystem::remove(image_);
  zktest::MakeImage(image_, 32768, false);
  int status = -1;
  zktest::RunCommand("printf 'label: gpt\\n,8M\\n' | PATH=\"$PATH:/sbin:/usr/sbin\" sfdisk -q " + image_ +
                         " >/dev/null 2>&1",
                     &status);
  ASSERT_EQ(0, status);
  PREFERENCE_SECTOR s{};
  s.tag = kPreferenceTag;
  s.record = Record(2, PREF_ALLOW_64K_CLUSTERS, 0, 0x3);
  PutSector(10, &s);
  const std::uint64_t before = zktest::FileChecksum(image_);
  Open(true);
  PREFERENCES_RECORD r{};
  EXPECT_EQ(ZK_OK, ReadPreferencesRecord(ProgramPath().c_str(), &r));
  EXPECT_EQ(10u, GetPreferenceSector());
  ExpectRecord(r, 2, PREF_ALLOW_64K_CLUSTERS, 0, 0x3);
  EXPECT_EQ(before, zktest::FileChecksum(image_));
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
