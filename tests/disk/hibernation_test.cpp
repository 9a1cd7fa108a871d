/*
 * Checks that opening the disk library refuses a disk with a hibernated Windows system, and how
 * the Windows directories are read from msdos.sys. The fixture lays out three FAT partitions on
 * one image and registers OpenMemoryFile as the opener of partition files, so no file contents
 * have to be written to the image. That opener serves what a test has put into g_files, which must
 * be filled before OpenLib or ReadWinDirs runs, since they open the files themselves. Opener and
 * map are global, so TearDown resets both.
 */
#include "disk/hibernation.h"

#include <gtest/gtest.h>

#include <strings.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "disk/disk_codes.h"
#include "disk/disk_switches.h"
#include "disk/pi.h"
#include "foundation/file_access.h"
#include "foundation/file_object.h"
#include "tests/disk/model_fixture.h"

namespace {

// Files of the partitions, by the partition's start sector and the path (any case).
struct FILE_KEY {
  std::uint32_t start;
  std::string path;
  // The start sector decides first, so the same path can exist on several partitions. strcasecmp
  // makes names that differ only in case one key, as on a FAT volume.
  bool operator<(const FILE_KEY& o) const {
    return start != o.start ? start < o.start : strcasecmp(path.c_str(), o.path.c_str()) < 0;
  }
};
std::map<FILE_KEY, std::string> g_files;

// A read-only file over its own copy of the contents. Each handle starts at position 0, and the
// calls that would change the data return false.
class MEMORY_FILE : public FILEHANDLE {
 public:
  explicit MEMORY_FILE(std::string data) : data_(std::move(data)) {}
  std::uint64_t GetSize() override { return data_.size(); }
  bool SetSize(std::uint64_t) override { return false; }
  std::uint64_t GetPosition() override { return position_; }
  bool SetPosition(std::uint64_t p) override {
    position_ = p;
    return true;
  }
  bool Read(void* buffer, std::uint32_t size, std::uint32_t* count) override {
    // A read past the end is cut short but still succeeds, so the caller has to look at the count:
    // 512 bytes asked of a 100-byte file give 100.
    const std::size_t n = position_ >= data_.size() ? 0 : std::min<std::size_t>(size, data_.size() - position_);
    std::memcpy(buffer, data_.data() + position_, n);
    position_ += n;
    *count = static_cast<std::uint32_t>(n);
    return true;
  }
  bool Write(const void*, std::uint32_t, std::uint32_t*) override { return false; }
  FILETIME GetFileTime() override { return {}; }
  bool SetFileTime(const FILETIME&) override { return false; }
  bool Flush() override { return true; }

 private:
  std::string data_;
  std::uint64_t position_ = 0;
};

// Only the record's start sector goes into the lookup. Nothing here keeps a pointer to the new
// object, so releasing it falls to whoever receives it; for a missing file *out is left untouched.
ZKRESULT OpenMemoryFile(void* pi, const char* path, std::uint32_t, FILEHANDLE** out) {
  auto it = g_files.find({static_cast<PI*>(pi)->startSector, path});
  if (it == g_files.end()) return ERR_FILE_NOT_FOUND;
  *out = new MEMORY_FILE(it->second);
  return ZK_OK;
}

// Zeros with the text copied in at offset, without its terminator. Offset plus text length must
// fit in size; Sector("JSYP", 4) fills bytes 4 to 7.
std::string Sector(const char* at0, std::size_t offset = 0, std::size_t size = 512) {
  std::string s(size, '\0');
  std::memcpy(s.data() + offset, at0, std::strlen(at0));
  return s;
}

// One disk: primary FAT partitions at 32 and 4096, an extended partition with one logical FAT
// partition at 8224.
class Hibernation : public ModelFixture {
 protected:
  static constexpr std::uint32_t kP1 = 32, kP2 = 4096, kL1 = 8224;
  void SetUp() override {
    ModelFixture::SetUp();
    image_ = NewImage("disk.img", 12288);
    zktest::WriteCraftedTable(image_, 0,
                              {{0, 0x06, kP1, 4064, kP1}, {1, 0x06, kP2, 4096, kP2}, {2, 0x05, 8192, 4096, 8192}});
    // The start in this entry counts from the table's own sector: 8192 + 32 = 8224, which is kL1.
    zktest::WriteCraftedTable(image_, 8192, {{0, 0x06, 32, 4064, kL1}});
    for (std::uint32_t s : {kP1, kP2, kL1}) PutFatBootSector(image_, s, "NO NAME    ", 0x1234 + s, 4064);
    SetPartitionFileOpener(&OpenMemoryFile);
  }
  void TearDown() override {
    SetPartitionFileOpener(nullptr);
    g_files.clear();
    // DiskLibFixture::TearDown does not turn this switch off, so it is done here.
    SetDiskSwitch(SW_IHF, false);
    ModelFixture::TearDown();
  }
  // Gives null both when no disk is open and when no record starts at that sector.
  PI* Record(std::uint32_t start) {
    for (PI* p = Nth(0) ? Nth(0)->firstPi : nullptr; p; p = p->next)
      if (p->startSector == start) return p;
    return nullptr;
  }
};

// The whole disk open: a hibernated system makes it fail with its code and leaves no disks.
TEST_F(Hibernation, DiskOpenRefusesHibernatedSystems) {
  struct Case {
    const char* what;
    std::map<FILE_KEY, std::string> files;
    bool ignoreSwitch;
    ZKRESULT result;
  };
  const std::string windowsC = "[Paths]\r\nWinDir=C:\\WINDOWS\r\nWinBootDir=C:\\WINDOWS\r\n";
  // The signatures are exact: "hibr" counts only in lower case and in a file of at least a full
  // sector, "JSYP" only at offset 4. The image's path is the directory named in msdos.sys plus
  // vmmhiber.w9x, and the drive letter decides which partitions are searched.
  const Case cases[] = {
      {"no files", {}, false, ZK_OK},
      {"hiberfil.sys with its signature", {{{kP2, "\\hiberfil.sys"}, Sector("hibr")}}, false, ERR_HIBERNATED_2000},
      {"on a logical partition too", {{{kL1, "\\HIBERFIL.SYS"}, Sector("hibr")}}, false, ERR_HIBERNATED_2000},
      {"hiberfil.sys without it", {{{kP2, "\\hiberfil.sys"}, Sector("HIBR")}}, false, ZK_OK},
      {"hiberfil.sys shorter than a sector", {{{kP2, "\\hiberfil.sys"}, Sector("hibr", 0, 100)}}, false, ZK_OK},
      {"image of the C: directory",
       {{{kP1, "\\msdos.sys"}, windowsC}, {{kP1, "\\WINDOWS\\vmmhiber.w9x"}, Sector("JSYP", 4)}}, false,
       ERR_HIBERNATED_ME},
      {"image without its signature",
       {{{kP1, "\\msdos.sys"}, windowsC}, {{kP1, "\\WINDOWS\\vmmhiber.w9x"}, Sector("JSYP", 0)}}, false, ZK_OK},
      // A directory on another drive is looked for on every FAT partition, logical ones too.
      {"image of a D: directory on a logical partition",
       {{{kP1, "\\msdos.sys"}, "WinDir=D:\\WIN98\r\n"}, {{kL1, "\\win98\\VMMHIBER.W9X"}, Sector("JSYP", 4)}}, false,
       ERR_HIBERNATED_ME},
      // The C: directory is looked for on the partition whose msdos.sys names it, nowhere else.
      {"C: image on another partition",
       {{{kP1, "\\msdos.sys"}, windowsC}, {{kP2, "\\WINDOWS\\vmmhiber.w9x"}, Sector("JSYP", 4)}}, false, ZK_OK},
      {"switch that ignores hibernation", {{{kP2, "\\hiberfil.sys"}, Sector("hibr")}}, true, ZK_OK},
  };
  for (const Case& c : cases) {
    g_files = c.files;
    // Files and switch must be in place before OpenLib, because the hibernation check is part of
    // the open.
    SetDiskSwitch(SW_IHF, c.ignoreSwitch);
    DISK_MAP_ENTRY e = Disk(image_, false);
    // 64 heads of 32 sectors make cylinders of 2048, so the partitions at 4096 and 8192 begin on
    // cylinder boundaries.
    e.heads = 64;
    e.sectorsPerTrack = 32;
    EXPECT_EQ(c.result, OpenLib({e})) << c.what;
    // After a success the logical partition must be listed too; after a refusal there must be no
    // disk at all, not a partly built list.
    if (c.result == ZK_OK) EXPECT_NE(Record(kL1), nullptr) << c.what;
    else EXPECT_EQ(Nth(0), nullptr) << c.what;
    zkLibClose();
  }
}

TEST_F(Hibernation, ReadWinDirsTakesTheLastWholeKeyOfEach) {
  Open(image_);
  PI* p1 = Record(kP1);
  ASSERT_NE(p1, nullptr);
  struct Case {
    const char* what;
    std::string text;
    const char* winDir;
    const char* winBootDir;
    const char* hostWinBootDir;
  };
  // The value is 303 characters long. The expected result is an empty string with ZK_OK, not a
  // shortened path.
  const std::string longValue = "WinDir=C:\\" + std::string(300, 'A') + "\r\n";
  // A value starts after blanks and tabs and ends at a blank, a semicolon or the line end. Keys
  // must match whole: if HostWinBootDir=C also counted as WinBootDir, the last-one-wins rule would
  // replace C:\BOOT with C.
  const Case cases[] = {
      {"all three", "[Paths]\r\nWinDir=C:\\WINDOWS\r\nWinBootDir=C:\\BOOT\r\nHostWinBootDir=E\r\n", "C:\\WINDOWS",
       "C:\\BOOT", "E"},
      {"keys in any case, blanks and tabs", "windir= \t d:\\w98;comment\r\nWINBOOTDIR=D:\\X y", "d:\\w98", "D:\\X", ""},
      {"the last one wins", "WinDir=C:\\A\r\nWinDir=C:\\B\r\n", "C:\\B", "", ""},
      {"an empty value keeps the earlier one", "WinDir=C:\\A\r\nWinDir= ;\r\n", "C:\\A", "", ""},
      {"HostWinBootDir is not WinBootDir", "WinBootDir=C:\\BOOT\r\nHostWinBootDir=C\r\n", "", "C:\\BOOT", "C"},
      {"a file of 9 bytes", "WinDir=C:", "", "", ""},
      {"a value too long for its buffer", longValue + "junk", "", "", ""},
  };
  for (const Case& c : cases) {
    g_files = {{{kP1, "\\msdos.sys"}, c.text}};
    // The buffers start as "x", so an expected empty string proves that ReadWinDirs cleared them.
    char winDir[kWinDirSize] = "x", winBootDir[kWinDirSize] = "x", hostWinBootDir[kWinDirSize] = "x";
    EXPECT_EQ(ZK_OK, ReadWinDirs(p1, winDir, winBootDir, hostWinBootDir)) << c.what;
    EXPECT_STREQ(c.winDir, winDir) << c.what;
    EXPECT_STREQ(c.winBootDir, winBootDir) << c.what;
    EXPECT_STREQ(c.hostWinBootDir, hostWinBootDir) << c.what;
  }
  // Only primary FAT partitions have the file; a missing one is the open's failure.
  g_files = {{{kL1, "\\msdos.sys"}, "WinDir=C:\\WINDOWS\r\n"}};
  char winDir[kWinDirSize];
  // The logical partition does have the file here, so the error comes from the kind of partition
  // and not from a failed lookup.
  EXPECT_EQ(ERR_INVALID_PARAMETER, ReadWinDirs(Record(kL1), winDir, nullptr, nullptr));
  EXPECT_EQ(ERR_FILE_NOT_FOUND, ReadWinDirs(p1, winDir, nullptr, nullptr));
}

// Without a file-system driver, files on partitions cannot be opened, and never from the host.
TEST_F(Hibernation, PartitionFilesNeedADriver) {
  SetPartitionFileOpener(nullptr);
  Open(image_);
  FILE_BASE* file = nullptr;
  EXPECT_EQ(ERR_NO_PARTITION_FILES, zkFileOpen(&file, "\\msdos.sys", FILE_READ, Record(kP1), 0, 0));
  EXPECT_EQ(file, nullptr);
  char winDir[kWinDirSize];
  EXPECT_EQ(ERR_NO_PARTITION_FILES, ReadWinDirs(Record(kP1), winDir, nullptr, nullptr));
  // A missing driver is not an error for the hibernation check, so disks can still be opened in a
  // program without file systems.
  EXPECT_EQ(ZK_OK, CheckForHibernate());
}

}  // namespace
