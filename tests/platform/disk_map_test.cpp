/*
 * Checks how text that names disks becomes a list of entries, either from a map with one disk per
 * line or from a colon-separated list, and how the environment chooses between the two. Both
 * parsers return an ok flag and the disks, in the order of the text. The environment test changes
 * variables of the whole process, so it clears them before its first load and again at the end.
 */
#include "platform/disk/disk_map.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/support/image_file.h"

namespace {

// The defaults describe what a bare path must parse to: a read-only fixed disk with no geometry
// given.
DISK_MAP_ENTRY Entry(std::string path, bool writable = false, DISK_KIND kind = DISK_KIND::Fixed,
                     std::uint32_t c = 0, std::uint32_t h = 0, std::uint32_t s = 0) {
  DISK_MAP_ENTRY e;
  e.path = std::move(path);
  e.writable = writable;
  e.kind = kind;
  e.cylinders = c;
  e.heads = h;
  e.sectorsPerTrack = s;
  return e;
}

TEST(DiskMap, ParsesEntriesInUnitOrder) {
  struct Case {
    const char* text;
    std::vector<DISK_MAP_ENTRY> expected;
  };
  // Two geometry numbers leave the cylinders at 0; with three, the cylinders come first.
  const Case cases[] = {
      {"", {}},
      {"# only a comment\n\n   \n", {}},
      {"/a.img\n", {Entry("/a.img")}},
      {"/a.img rw\n/dev/sdb\n", {Entry("/a.img", true), Entry("/dev/sdb")}},
      {"/a.img writable ro", {Entry("/a.img")}},  // the last word wins
      {"/a.img geometry=16/63  # heads/sectors", {Entry("/a.img", false, DISK_KIND::Fixed, 0, 16, 63)}},
      {"/a.img geometry=100/255/63 kind=removable",
       {Entry("/a.img", false, DISK_KIND::Removable, 100, 255, 63)}},
      {"\"/my images/a b.img\" kind=cdrom\r\n", {Entry("/my images/a b.img", false, DISK_KIND::CdRom)}},
      {"\t/a.img\tkind=fixed\twritable", {Entry("/a.img", true)}},
  };
  for (const auto& c : cases) {
    auto r = ParseDiskMap(c.text);
    EXPECT_TRUE(r.ok) << c.text << ": " << r.error;
    EXPECT_EQ(c.expected, r.disks) << c.text;
  }
}

TEST(DiskMap, RefusesBadLinesWithTheirNumber) {
  struct Case {
    const char* text;
    const char* errorPart;
  };
  // Heads end at 255 and sectors at 63, so 256/63 and 16/64 are each one too high. Zero heads and
  // an explicit zero for the cylinders are refused as well.
  const Case cases[] = {
      {"/a.img\n/b.img fast\n", "line 2: unknown option 'fast'"},
      {"/a.img geometry=0/63", "bad geometry"},
      {"/a.img geometry=256/63", "bad geometry"},
      {"/a.img geometry=16/64", "bad geometry"},
      {"/a.img geometry=0/16/63", "bad geometry"},
      {"/a.img geometry=16", "bad geometry"},
      {"/a.img geometry=1/2/3/4", "bad geometry"},
      {"/a.img geometry=x/63", "bad geometry"},
      {"/a.img kind=tape", "unknown option"},
      {"\"/a.img rw", "unclosed quote"},
      {"\"\" rw", "empty path"},
  };
  for (const auto& c : cases) {
    auto r = ParseDiskMap(c.text);
    EXPECT_FALSE(r.ok) << c.text;
    EXPECT_NE(std::string::npos, r.error.find(c.errorPart)) << c.text << " -> " << r.error;
  }
}

TEST(DiskMap, HoldsAtMost32Disks) {
  std::string text, list;
  for (int i = 0; i < 32; ++i) {
    text += "/d" + std::to_string(i) + "\n";
    list += "/d" + std::to_string(i) + ":";
  }
  EXPECT_TRUE(ParseDiskMap(text).ok);
  EXPECT_TRUE(ParseDiskList(list).ok);
  // Numbers 0 to 31 fill the limit, so /d32 is the thirty-third disk.
  EXPECT_FALSE(ParseDiskMap(text + "/d32\n").ok);
  EXPECT_FALSE(ParseDiskList(list + "/d32").ok);
}

TEST(DiskMap, DiskListIsReadOnlyFixedAndSkipsEmptyParts) {
  auto r = ParseDiskList("/a.img::/dev/sdc:");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ((std::vector<DISK_MAP_ENTRY>{Entry("/a.img"), Entry("/dev/sdc")}), r.disks);
}

TEST(DiskMap, EnvironmentNamesOneSource) {
  zktest::TempDir dir;
  const std::string mapPath = dir / "disks.map";
  {
    // The unnamed stream is destroyed at the end of the statement, which writes the text out
    // before the file is loaded.
    std::ofstream(mapPath) << "/x.img rw\n";
  }
  unsetenv("ZK_DISKS");
  unsetenv("ZK_DISKMAP");
  auto none = LoadDiskMapFromEnvironment();
  EXPECT_TRUE(none.ok);
  EXPECT_TRUE(none.disks.empty());

  setenv("ZK_DISKMAP", mapPath.c_str(), 1);
  auto fromFile = LoadDiskMapFromEnvironment();
  ASSERT_TRUE(fromFile.ok) << fromFile.error;
  EXPECT_EQ((std::vector<DISK_MAP_ENTRY>{Entry("/x.img", true)}), fromFile.disks);

  setenv("ZK_DISKS", "/y.img", 1);
  // With both variables set the load fails, rather than quietly preferring one of them.
  EXPECT_FALSE(LoadDiskMapFromEnvironment().ok);

  unsetenv("ZK_DISKMAP");
  auto fromList = LoadDiskMapFromEnvironment();
  ASSERT_TRUE(fromList.ok);
  EXPECT_EQ((std::vector<DISK_MAP_ENTRY>{Entry("/y.img")}), fromList.disks);

  unsetenv("ZK_DISKS");
  setenv("ZK_DISKMAP", (dir / "missing.map").c_str(), 1);
  // A map file that is not there is an error, unlike having neither variable set, which gives an
  // empty list.
  EXPECT_FALSE(LoadDiskMapFromEnvironment().ok);
  unsetenv("ZK_DISKMAP");
}

}  // namespace
