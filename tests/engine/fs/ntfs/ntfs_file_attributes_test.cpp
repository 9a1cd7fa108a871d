// What a listing shows of NTFS files made by the ntfs-3g driver and ntfscp: attribute words and
// times as istat and ntfsinfo read them, changed times and attributes in $STANDARD_INFORMATION,
// every $FILE_NAME and the directory entry, 8.3 names, directory listings by path and cluster maps
// equal to istat's.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine/fs/dirlist.h"
#include "engine/fs/ntfs/ntfs_codes.h"
#include "engine/fs/ntfs/ntfs_index.h"
#include "engine/fs/ntfs/ntfs_times.h"
#include "engine/fs/ntfs/ntfs_volume.h"
#include "foundation/bitmap.h"
#include "tests/engine/fs/ntfs/ntfs_tree_fixture.h"

using namespace ntfs;

namespace {

// A FILETIME as istat -z UTC shows it: "2026-12-15 19:24:32.028370800".
std::string IstatTime(std::uint64_t fileTime) {
  // A FILETIME counts 100 ns steps from 1601, and 11644473600 is the number of seconds from there
  // to 1970. So 116444736000000000 becomes 0, the start of Unix time.
  const std::time_t seconds = static_cast<std::time_t>(fileTime / 10000000 - 11644473600ull);
  std::tm t{};
  gmtime_r(&seconds, &t);
  char text[64];
  // The remainder is in 100 ns steps, so times 100 makes it nanoseconds, padded to nine digits:
  // 283708 prints as 028370800.
  std::snprintf(text, sizeof(text), "%04d-%02d-%02d %02d:%02d:%02d.%09llu", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                t.tm_hour, t.tm_min, t.tm_sec, static_cast<unsigned long long>(fileTime % 10000000 * 100));
  return text;
}

// istat's time lines of one section ("$STANDARD_INFORMATION" or the n-th "$FILE_NAME"):
// created, modified, record changed, accessed.
std::vector<std::string> IstatTimes(const std::string& istat, const std::string& section, int nth = 0) {
  std::size_t at = 0;
  // Each round starts one character after the previous heading, so nth 1 lands on the second
  // $FILE_NAME section.
  for (int i = 0; i <= nth; ++i) at = istat.find(section + " Attribute Values:", i ? at + 1 : 0);
  std::vector<std::string> out;
  if (at == std::string::npos) return out;
  std::istringstream in(istat.substr(at));
  std::string line;
  // The text runs on to the end of istat's output, so the stop at four keeps the times of later
  // sections out. Lines without a tab and " (UTC)" are passed over.
  while (std::getline(in, line) && out.size() < 4) {
    const auto tab = line.find('\t');
    if (tab != std::string::npos && line.find(" (UTC)") != std::string::npos)
      out.push_back(line.substr(tab + 1, line.find(" (UTC)") - tab - 1));
  }
  return out;
}

// Sets the engine's view against the tools' view. The engine works on the disk image through
// volume_, while istat and ntfsinfo read part.img, so a change made through the engine shows in
// the tools only after the volume is reloaded and the partition copied back.
class NtfsFileAttributes : public zktest::NtfsTreeFixture, public ::testing::WithParamInterface<std::uint32_t> {
 protected:
  void SetUp() override {
    MakeTree(GetParam());
    if (!Ready()) return;
    ASSERT_EQ(ZK_OK, Load(true));
  }
  // A failed lookup is recorded but does not stop the test; the caller goes on with whatever
  // number FindFileA left. The parent is wanted only where directory entries are looked up.
  std::uint32_t Record(const char* path, std::uint32_t* parent = nullptr) {
    std::uint32_t record = 0;
    EXPECT_EQ(ZK_OK, volume_->FindFileA(path, &record, parent)) << path;
    return record;
  }
  std::string Istat(std::uint32_t record) {
    return Tool("istat -z UTC " + part_ + " " + std::to_string(record));
  }
  // The SI attribute word ntfsinfo shows ("File attributes: ... (0x00000020)").
  std::uint32_t NtfsinfoAttributes(const std::string& path) {
    const std::string out = Tool("ntfsinfo -F '" + path + "' " + part_);
    const auto at = out.find("File attributes:");
    const auto hex = out.find("(0x", at);
    // The parse starts after the bracket, at "0x00000020)", and base 16 accepts the prefix and
    // stops at the closing bracket. Missing text gives 0xFFFFFFFF, which no expected word equals.
    return at == std::string::npos || hex == std::string::npos ? 0xFFFFFFFF
                                                               : static_cast<std::uint32_t>(std::stoul(out.substr(hex + 1), nullptr, 16));
  }
  // The key of the directory entry that names the file.
  FILE_NAME_VALUE EntryKey(const char16_t* name, std::uint32_t directory) {
    std::vector<std::uint8_t> entry;
    EXPECT_EQ(ZK_OK, volume_->LookupName(name, directory, &entry));
    FILE_NAME_VALUE key{};
    // The key follows the INDEX_ENTRY header in the raw bytes. An entry too short to hold it
    // leaves the key zeroed, so the callers' comparisons with nonzero values fail.
    if (entry.size() >= sizeof(INDEX_ENTRY) + sizeof(key)) std::memcpy(&key, entry.data() + sizeof(INDEX_ENTRY), sizeof(key));
    return key;
  }
};

TEST_P(NtfsFileAttributes, AttributesAndTimesAreThoseTheToolsRead) {
  if (!Ready()) return;
  for (const char* path : {"/UPPER.TXT", "/data/r70000", "/a", "/Long File Name.txt"}) {
    std::string enginePath = path;
    // The tools take '/' between names, the engine takes '\\' and refuses '/'.
    for (char& c : enginePath)
      if (c == '/') c = '\\';
    const std::uint32_t record = Record(enginePath.c_str());
    std::uint32_t attributes = 0;
    ASSERT_EQ(ZK_OK, volume_->GetAttributes(record, &attributes));
    bool directory = false;
    ASSERT_EQ(ZK_OK, volume_->IsDirectory(record, &directory));
    // The word ntfsinfo shows comes without the directory flag; GetAttributes adds it for a
    // directory, so the expected value must add it too.
    EXPECT_EQ(NtfsinfoAttributes(path) | (directory ? NTFS_ATTR_DIRECTORY_INDEX : 0), attributes) << path;
    EXPECT_EQ(std::string(path) == "/a", directory) << path;
    std::uint64_t created = 0, accessed = 0, modified = 0, changed = 0;
    ASSERT_EQ(ZK_OK, volume_->GetDateTime(record, &created, &accessed, &modified, &changed));
    // istat prints created, modified, changed, accessed, while GetDateTime returns accessed
    // second. The list is put in istat's order.
    EXPECT_EQ((std::vector<std::string>{IstatTime(created), IstatTime(modified), IstatTime(changed), IstatTime(accessed)}),
              IstatTimes(Istat(record), "$STANDARD_INFORMATION"))
        << path;
  }
}

TEST_P(NtfsFileAttributes, ChangedTimesAndAttributesReachEveryCopy) {
  if (!Ready()) return;
  // A file with a Win32 and a DOS name: two $FILE_NAME values and two directory entries.
  std::uint32_t parent = 0;
  const std::uint32_t record = Record("\\Long File Name.txt", &parent);
  const std::string before = Istat(record);
  const std::uint64_t when = 0x01D0000012345670ull;  // 2014, with a fraction
  // kKeepTime leaves a time as it is, so only the third one, the modified time, is set here. The
  // next call keeps all four and is refused, as it has nothing to set.
  ASSERT_EQ(ZK_OK, volume_->SetDateTime(record, NTFS_FILESYSTEM::kKeepTime, NTFS_FILESYSTEM::kKeepTime, when,
                                        NTFS_FILESYSTEM::kKeepTime, true));
  EXPECT_EQ(ERR_INVALID_PARAMETER, volume_->SetDateTime(record, NTFS_FILESYSTEM::kKeepTime, NTFS_FILESYSTEM::kKeepTime,
                                                        NTFS_FILESYSTEM::kKeepTime, NTFS_FILESYSTEM::kKeepTime, true));
  // Each of the two names has its own directory entry with its own copy of the times, so both are
  // looked up.
  EXPECT_EQ(when, EntryKey(u"Long File Name.txt", parent).modificationTime.Get());
  EXPECT_EQ(when, EntryKey(u"LONGFI~1.TXT", parent).modificationTime.Get());
  // The directory flag on a file is refused and changes nothing.
  EXPECT_EQ(ERR_INVALID_PARAMETER, volume_->SetAttributes(record, NTFS_ATTR_DIRECTORY_INDEX | 0x20, true));
  // Reloading closes the writable volume first, so its changes are on the disk before the
  // partition is copied out for the tools.
  ASSERT_EQ(ZK_OK, Load(false));
  PlacePartitionBack();
  const std::string after = Istat(record);
  for (const auto& [section, nth] : std::vector<std::pair<std::string, int>>{
           {"$STANDARD_INFORMATION", 0}, {"$FILE_NAME", 0}, {"$FILE_NAME", 1}}) {
    std::vector<std::string> expected = IstatTimes(before, section, nth);
    // Guards the index below: a section that is not found yields an empty list.
    ASSERT_EQ(4u, expected.size()) << section;
    expected[1] = IstatTime(when);  // only the modified time changed
    EXPECT_EQ(expected, IstatTimes(after, section, nth)) << section << nth;
  }
  // Still only the archive bit, which shows that the refused SetAttributes call left nothing
  // behind on the disk.
  EXPECT_EQ(0x20u, NtfsinfoAttributes("/Long File Name.txt"));

  // Read-only and hidden: in $STANDARD_INFORMATION, both $FILE_NAME values and both entries.
  ASSERT_EQ(ZK_OK, Load(true));
  // 0x23 is read-only (0x01), hidden (0x02) and archive (0x20). The record number found before the
  // reloads still holds, as the file has not moved to another record.
  ASSERT_EQ(ZK_OK, volume_->SetAttributes(record, 0x23, true));
  std::uint32_t attributes = 0;
  ASSERT_EQ(ZK_OK, volume_->GetAttributes(record, &attributes));
  EXPECT_EQ(0x23u, attributes);
  EXPECT_EQ(0x23u, EntryKey(u"long file name.txt", parent).flags.Get());
  EXPECT_EQ(0x23u, EntryKey(u"LONGFI~1.TXT", parent).flags.Get());
  ASSERT_EQ(ZK_OK, Load(false));
  PlacePartitionBack();
  const std::string flags = Istat(record);
  std::size_t hidden = 0;
  for (std::size_t at = 0; (at = flags.find("Flags: Read Only, Hidden, Archive", at)) != std::string::npos; ++at) ++hidden;
  // One for $STANDARD_INFORMATION and one for each $FILE_NAME. The directory entries are not part
  // of this record's output, which is why EntryKey checked them above.
  EXPECT_EQ(3u, hidden) << flags;
  int status = 0;
  zktest::RunCommand(zktest::kNtfsSbinPath + "ntfsfix -n " + part_ + " >/dev/null 2>&1", &status);
  EXPECT_EQ(0, status);
}

TEST_P(NtfsFileAttributes, ShortNamesListingsAndClusterMaps) {
  if (!Ready()) return;
  char name[20] = {};
  ASSERT_EQ(ZK_OK, volume_->GetShortName("\\Long File Name.txt", sizeof(name), name));
  EXPECT_STREQ("LONGFI~1.TXT", name);
  // A name that already fits 8.3 is its own short name, returned in the case stored on the volume
  // and not as typed.
  ASSERT_EQ(ZK_OK, volume_->GetShortName("\\upper.txt", sizeof(name), name));
  EXPECT_STREQ("UPPER.TXT", name);
  EXPECT_EQ(ERR_NTFS_NO_ATTRIBUTE, volume_->GetShortName("\\data\\r700", sizeof(name), name));  // a POSIX name
  // "r7" is only the start of r700 and r70000; a lookup must match the whole name.
  EXPECT_EQ(ERR_NTFS_NAME_NOT_FOUND, volume_->LookupName(u"r7", Record("\\data"), nullptr));

  DIRLIST list;
  list.SetWantDetails(1);
  ASSERT_EQ(ZK_OK, volume_->ListDirectory(&list, "\\data", LIST_LONG_NAMES));
  EXPECT_EQ(6u, list.GetCount());
  DIRLIST none;
  EXPECT_EQ(ERR_PATH_NOT_FOUND, volume_->ListDirectory(&none, "\\UPPER.TXT", LIST_LONG_NAMES));
  EXPECT_EQ(ERR_PATH_NOT_FOUND, volume_->ListDirectory(&none, "\\nothing", LIST_LONG_NAMES));
  ASSERT_EQ(ZK_OK, volume_->GetDirList(&none, "\\", 0xFFFFFFFF));
  EXPECT_EQ(5u, none.GetCount());

  // Clusters of $DATA in sectors, against istat's cluster list.
  const std::uint32_t spc = volume_->GetSectorsPerCluster();
  for (const char* path : {"\\data\\r300000", "\\data\\r70000"}) {
    FILE_EXTENT* extents = volume_->GetFileExtents(path);
    ASSERT_NE(nullptr, extents) << path;
    std::string ours;
    for (FILE_EXTENT* e = extents; e;) {
      EXPECT_EQ(0u, e->startSector % spc);
      // Extents count sectors and istat counts clusters. With 8 sectors per cluster, an extent at
      // sector 80 of 16 sectors adds "10 11 ".
      for (std::uint32_t c = 0; c < e->sectorCount / spc; ++c) ours += std::to_string(e->startSector / spc + c) + " ";
      // The caller owns the list, so the link is read before its node is deleted.
      FILE_EXTENT* next = e->next;
      delete e;
      e = next;
    }
    const std::string istat = Istat(Record(path));
    std::string theirs;
    std::istringstream in(istat.substr(istat.find("$DATA (128")));
    std::string word;
    // Drops the $DATA heading. The loop after it takes each word up to the end of the output, so
    // the cluster list has to be the last thing istat prints.
    std::getline(in, word);
    while (in >> word) theirs += word + " ";
    EXPECT_EQ(theirs, ours) << path;
  }
  // A resident value shares its clusters with other records: no extents.
  EXPECT_EQ(nullptr, volume_->GetFileExtents("\\UPPER.TXT"));
}

TEST_P(NtfsFileAttributes, AnImageKeepsOnlyTheStartOfThePageFile) {
  if (!Ready()) return;
  int status = -1;
  zktest::RunCommand("cd " + dir_.path() + " && head -c 1048576 /dev/urandom > page && " + zktest::kNtfsSbinPath +
                         "ntfscp -q part.img page pagefile.sys",
                     &status);
  ASSERT_EQ(0, status);
  // ntfscp changed part.img only. The engine sees the new file once the partition is in the disk
  // image and the volume is loaded again.
  PlacePartition();
  ASSERT_EQ(ZK_OK, Load(false));
  std::vector<std::uint32_t> clusters;
  {
    const std::string istat = Istat(Record("\\PAGEFILE.SYS"));
    std::istringstream in(istat.substr(istat.find("$DATA (128")));
    std::string line;
    std::getline(in, line);
    for (std::uint32_t c; in >> c;) clusters.push_back(c);
  }
  // The file fills whole clusters: 2048 of 512 bytes, 256 of 4096 or 16 of 65536.
  ASSERT_EQ(1048576u / volume_->GetBytesPerCluster(), clusters.size());
  // The first 4 KiB (at least one cluster) stay in the image, the rest is left out.
  const std::uint32_t keep = std::max(1u, 4096u / volume_->GetBytesPerCluster());
  // The first round, without BITMAP_TRIM_SWAP, shows that all the clusters are set when nothing is
  // trimmed. In the second, keep is 8 for 512-byte clusters and 1 for 4096; for 65536 the division
  // gives 0 and is raised to 1.
  for (std::uint32_t flags : {0x13u, 0x13u | BITMAP_TRIM_SWAP}) {
    Bitmap* map = nullptr;
    ASSERT_EQ(ZK_OK, volume_->GenerateBitmap(&map, flags));
    // GenerateBitmap hands the map over to the caller; this frees it at the end of each round.
    std::unique_ptr<Bitmap> owned(map);
    for (std::size_t i = 0; i < clusters.size(); ++i) {
      const bool kept = !(flags & BITMAP_TRIM_SWAP) || i < keep;
      EXPECT_EQ(kept, map->IsSet(clusters[i])) << i << " " << flags;  // a bit per cluster
    }
  }
}

// The tests take cluster sizes from the loaded volume, not from the parameter. A size added here
// must divide 1048576, or the page file's cluster count no longer matches.
INSTANTIATE_TEST_SUITE_P(Clusters, NtfsFileAttributes, ::testing::Values(512u, 4096u, 65536u));

}  // namespace
