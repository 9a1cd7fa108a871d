// Directory indexes of volumes made by mkntfs and filled through the ntfs-3g driver and ntfscp:
// lookups by name, listings of each type compared with ntfsls, and an entry changed in place and
// written back into the block that holds it.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "engine/fs/dirlist.h"
#include "engine/fs/ntfs/ntfs_codes.h"
#include "engine/fs/ntfs/ntfs_frs.h"
#include "engine/fs/ntfs/ntfs_index.h"
#include "engine/fs/ntfs/ntfs_volume.h"
#include "foundation/endian.h"
#include "tests/engine/fs/ntfs/ntfs_tree_fixture.h"

using namespace ntfs;

namespace {

std::u16string U16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

std::string EntryName(const std::uint8_t* entry) {
  const auto* fn = reinterpret_cast<const FILE_NAME_VALUE*>(entry + sizeof(INDEX_ENTRY));
  std::string out;
  for (std::uint32_t i = 0; i < fn->nameLength; ++i)
    out += static_cast<char>(zk::LoadLE16(entry + sizeof(INDEX_ENTRY) + sizeof(FILE_NAME_VALUE) + 2 * i));
  return out;
}

// ntfsls's names of a directory without the dot entries and the system files, sorted (ntfsls
// shows a node's own entries after the blocks below the next one).
std::vector<std::string> UserNames(const std::string& listing) {
  std::vector<std::string> out;
  std::istringstream in(listing);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty() && line != "." && line != ".." && line[0] != '$') out.push_back(line);
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> Sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

class NtfsIndex : public zktest::NtfsTreeFixture, public ::testing::WithParamInterface<std::uint32_t> {
 protected:
  void SetUp() override {
    MakeTree(GetParam());
    if (!Ready()) return;
    ASSERT_EQ(ZK_OK, Load(true));
  }
  void TearDown() override {
    if (index_.IsOpen()) index_.Close();
    if (dir_frs_) volume_->CloseFrs(dir_frs_);
    zktest::NtfsTreeFixture::TearDown();
  }
  // Opens the $I30 of a directory record.
  void OpenDirectory(std::uint32_t record) {
    if (index_.IsOpen()) index_.Close();
    if (dir_frs_) volume_->CloseFrs(dir_frs_);
    ASSERT_EQ(ZK_OK, volume_->OpenFrs(record, FRS_MODE_READ_IN_USE, &dir_frs_));
    ASSERT_EQ(ZK_OK, index_.Open(dir_frs_, 0, kIndexNameI30Length, kIndexNameI30));
  }
  // The record a name of the open directory refers to, or 0 when no entry matches.
  std::uint32_t Lookup(const std::string& name) {
    const std::u16string n = U16(name);
    const std::uint8_t* entry = nullptr;
    EXPECT_EQ(ZK_OK, index_.FindEntry(static_cast<std::uint32_t>(n.size()), n.data(), &entry)) << name;
    return entry ? static_cast<std::uint32_t>(zk::LoadLE64(entry)) : 0;
  }
  std::vector<std::string> List(std::uint32_t type, std::vector<std::string>* shortNames = nullptr) {
    DIRLIST list;
    EXPECT_EQ(ZK_OK, index_.ListEntries(type, &list));
    std::vector<std::string> names;
    for (std::uint32_t i = 0; i < list.GetCount(); ++i) {
      char name[800] = {}, shortName[40] = {};
      std::uint32_t attributes = 0;
      if (shortNames) {
        EXPECT_EQ(ZK_OK, list.GetEntryLfn(i, name, sizeof(name), shortName, sizeof(shortName), &attributes));
        shortNames->push_back(shortName);
      } else {
        EXPECT_EQ(ZK_OK, list.GetEntry(i, name, sizeof(name), &attributes));
      }
      names.push_back(name);
    }
    return names;
  }

  NTFS_INDEX index_;
  NTFS_FRS* dir_frs_ = nullptr;
};

TEST_P(NtfsIndex, LookupsFindEveryNameSpaceIgnoringCaseAndMissNothingInBigDirectories) {
  if (!Ready()) return;
  OpenDirectory(FRS_ROOT);
  const std::uint32_t big = Lookup("big");
  ASSERT_NE(0u, big);
  struct Case {
    const char* name;
    bool found;
  } cases[] = {
      {"long file name.TXT", true},  // Win32 name, other case
      {"LONGFI~1.TXT", true},        // its DOS name
      {"upper.txt", true},           // Win32 and DOS
      {"DATA", true},                // POSIX directory name written by the driver
      {".", true},                   // the root's own entry
      {"Long File Name.tx", false},  // a prefix is no match
      {"nothing", false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.found, Lookup(c.name) != 0) << c.name;
  EXPECT_EQ(FRS_ROOT, Lookup("."));
  EXPECT_EQ(Lookup("Long File Name.txt"), Lookup("longfi~1.txt"));

  OpenDirectory(big);
  std::vector<std::uint32_t> records;
  for (int i : {0, 1, 777, 2500, 4998, 4999}) {
    char name[16];
    std::snprintf(name, sizeof(name), "F%05d", i);
    records.push_back(Lookup(name));
    EXPECT_NE(0u, records.back()) << name;
  }
  std::sort(records.begin(), records.end());
  EXPECT_EQ(records.end(), std::unique(records.begin(), records.end()));
  EXPECT_EQ(0u, Lookup("f05000"));
}

TEST_P(NtfsIndex, ListingsHoldTheNamesOfEachTypeAsNtfslsShowsThem) {
  if (!Ready()) return;
  OpenDirectory(FRS_ROOT);
  const std::uint32_t big = Lookup("big");
  // Long names: every name a user opens, POSIX ones included, no DOS names, no system files.
  const std::vector<std::string> root = List(LIST_LONG_NAMES);
  EXPECT_EQ(UserNames(Tool("ntfsls -a -s " + part_)), Sorted(root));
  EXPECT_EQ(root.end(), std::find(root.begin(), root.end(), "LONGFI~1.TXT"));
  // 8.3 names only: the DOS name and the name valid in both.
  EXPECT_EQ((std::vector<std::string>{"LONGFI~1.TXT", "UPPER.TXT"}), List(LIST_SHORT_NAMES));
  // Both: the long names, each with its 8.3 name where it has one.
  std::vector<std::string> shortNames;
  EXPECT_EQ(root, List(LIST_BOTH_NAMES, &shortNames));
  for (std::size_t i = 0; i < root.size(); ++i) {
    const char* expected = root[i] == "Long File Name.txt" ? "LONGFI~1.TXT" : root[i] == "UPPER.TXT" ? "UPPER.TXT" : "";
    EXPECT_EQ(expected, shortNames[i]) << root[i];
  }

  OpenDirectory(big);
  const std::vector<std::string> names = List(LIST_LONG_NAMES);
  EXPECT_EQ(5000u, names.size());
  // In collation order (these names have one case), and the names ntfsls shows.
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_EQ(UserNames(Tool("ntfsls -a " + part_ + " -p /big")), names);
}

TEST_P(NtfsIndex, AnEntryChangedInPlaceIsWrittenIntoTheBlockThatHoldsIt) {
  if (!Ready()) return;
  OpenDirectory(FRS_ROOT);
  const std::uint32_t big = Lookup("big");
  OpenDirectory(big);
  // An entry deep in the tree: the search reads many blocks before the one that holds it.
  const std::u16string name = u"f03777";
  const std::uint8_t* entry = nullptr;
  ASSERT_EQ(ZK_OK, index_.FindEntry(static_cast<std::uint32_t>(name.size()), name.data(), &entry));
  ASSERT_NE(nullptr, entry);
  ASSERT_TRUE(index_.HasCachedBlock());
  EXPECT_EQ("f03777", EntryName(entry));
  auto* fn = reinterpret_cast<FILE_NAME_VALUE*>(const_cast<std::uint8_t*>(entry) + sizeof(INDEX_ENTRY));
  fn->dataSize = 0x123456;
  index_.MarkCachedBlockChanged();
  ASSERT_EQ(ZK_OK, index_.WriteCachedBlock());
  index_.Close();
  ASSERT_EQ(ZK_OK, volume_->CloseFrs(dir_frs_));
  ASSERT_EQ(ZK_OK, Load(true));

  OpenDirectory(big);
  ASSERT_EQ(ZK_OK, index_.FindEntry(static_cast<std::uint32_t>(name.size()), name.data(), &entry));
  ASSERT_NE(nullptr, entry);
  EXPECT_EQ(0x123456u, reinterpret_cast<const FILE_NAME_VALUE*>(entry + sizeof(INDEX_ENTRY))->dataSize.Get());
  EXPECT_EQ(5000u, List(LIST_LONG_NAMES).size());
  PlacePartitionBack();
  EXPECT_EQ(5000u, UserNames(Tool("ntfsls -a " + part_ + " -p /big")).size());
}

TEST_P(NtfsIndex, NoIndexWithoutRootAndNoCachedBlockToWrite) {
  if (!Ready()) return;
  OpenDirectory(FRS_ROOT);
  const std::uint32_t data = Lookup("data");
  const std::uint32_t file = Lookup("UPPER.TXT");
  OpenDirectory(Lookup("a"));
  ASSERT_NE(0u, Lookup("B"));
  ASSERT_NE(0u, file);
  // A small directory: the match lies in the root, no block is cached.
  EXPECT_FALSE(index_.HasCachedBlock());
  EXPECT_EQ(ERR_NTFS_NON_RESIDENT, index_.WriteCachedBlock());
  // A plain file has no $I30.
  ASSERT_NE(0u, data);
  NTFS_FRS* f = nullptr;
  ASSERT_EQ(ZK_OK, volume_->OpenFrs(file, FRS_MODE_READ_IN_USE, &f));
  NTFS_INDEX none;
  EXPECT_EQ(ERR_NTFS_NO_ATTRIBUTE, none.Open(f, 0, kIndexNameI30Length, kIndexNameI30));
  EXPECT_FALSE(none.IsOpen());
  EXPECT_EQ(ERR_NTFS_NOT_OPEN, none.WriteCachedBlock());
  volume_->CloseFrs(f);
}

INSTANTIATE_TEST_SUITE_P(Clusters, NtfsIndex, ::testing::Values(512u, 4096u, 65536u));

}  // namespace
