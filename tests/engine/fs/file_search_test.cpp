// The directory-entry list, the name-pattern match, and the two pattern searches over a fake
// volume whose lister answers from a table of directories.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "engine/fs/dirlist.h"
#include "engine/fs/file_search.h"
#include "engine/fs/filesystem.h"

namespace {

// Each entry carries its index as name, low size word and extra word, so an entry lost or moved
// while the list grows shows in at least one of them. The indexes read back include 2047 and 2048,
// the two sides of the 2048 boundary.
TEST(DirList, GrowsByBlocksKeepingEveryEntryInOrder) {
  DIRLIST list;
  EXPECT_EQ(0u, list.GetCapacity());
  for (std::uint32_t i = 0; i < 2049; ++i)
    ASSERT_EQ(ZK_OK, list.AddEntry(std::to_string(i).c_str(), 0x20, i, 0, nullptr, nullptr, i));
  EXPECT_EQ(2049u, list.GetCount());
  EXPECT_EQ(4096u, list.GetCapacity());
  char name[16];
  // The 7 in high makes the later check for 0 prove that GetEntry wrote the field.
  std::uint32_t attributes = 0, size = 0, high = 7, extra = 0;
  for (std::uint32_t i : {0u, 1000u, 2047u, 2048u}) {
    ASSERT_EQ(ZK_OK, list.GetEntry(i, name, sizeof(name), &attributes, &size, &high, nullptr, nullptr, &extra));
    EXPECT_EQ(std::to_string(i), name);
    EXPECT_EQ(i, size);
    EXPECT_EQ(0u, high);
    EXPECT_EQ(i, extra);
  }
  // The limit is the count, not the capacity: with 2049 entries, index 2048 is the last one,
  // although there is room for 4096.
  EXPECT_EQ(ERR_DIRLIST_INDEX, list.GetEntry(2049, name, sizeof(name), &attributes));
}

TEST(DirList, NamesAreCutToTheBufferAndMissingFieldsTakeTheirDefaults) {
  DIRLIST list;
  const std::string longName(300, 'n');
  // Years count from 1980, so this is 15 December 2026.
  const DIR_DATE modified{15, 12, 46, 0};
  const DIR_TIME at{23, 59, 58, 0};
  ASSERT_EQ(ZK_OK, list.AddEntry(longName.c_str(), 0x10, 1, 2, &modified, &at, 96));
  char name[260];
  std::uint32_t attributes = 0, low = 0, high = 0, extra = 0;
  DIR_DATE md, cd, ad;
  DIR_TIME mt, ct;
  ASSERT_EQ(ZK_OK, list.GetEntry(0, name, sizeof(name), &attributes, &low, &high, &md, &mt, &extra, &cd, &ct, &ad));
  // A name that does not fit is no error: 300 characters into 260 bytes leave 259 and the
  // terminator.
  EXPECT_EQ(std::string(259, 'n'), name);
  EXPECT_EQ(0x10u, attributes);
  EXPECT_EQ(2u, high);
  EXPECT_EQ(15, md.day);
  EXPECT_EQ(46, md.year);
  EXPECT_EQ(58, mt.second);
  // Not given: 1 January 1980, midnight.
  EXPECT_EQ(1, cd.day);
  EXPECT_EQ(1, cd.month);
  EXPECT_EQ(0, cd.year);
  EXPECT_EQ(0, ct.hour);
  EXPECT_EQ(1, ad.month);
  // An entry with one name has no 8.3 name to give.
  char shortName[13];
  EXPECT_EQ(ERR_DIRLIST_INDEX, list.GetEntryLfn(0, name, sizeof(name), shortName, sizeof(shortName), &attributes));
  // The null buffer is answered before the entry is looked at, since entry 0 alone would give
  // ERR_DIRLIST_INDEX as above.
  EXPECT_EQ(ERR_INVALID_PARAMETER, list.GetEntryLfn(0, nullptr, 1, shortName, sizeof(shortName), &attributes));
  EXPECT_EQ(ERR_INVALID_PARAMETER, list.GetEntry(0, nullptr, 10, &attributes));
  ASSERT_EQ(ZK_OK, list.AddEntryLfn(nullptr, "SHORT.TXT", 0x20, 0, 0, nullptr, nullptr, kDirListNoExtra));
  ASSERT_EQ(ZK_OK, list.GetEntryLfn(1, name, sizeof(name), shortName, sizeof(shortName), &attributes));
  EXPECT_STREQ("", name);
  EXPECT_STREQ("SHORT.TXT", shortName);
}

// Only 1 means a match; the other answers are nonzero too, so a caller must compare with 1. Mode 0
// ignores case and mode 1 does not: "*.txt" against "FILE.TXT" gives 1, then 2. A single star may
// stand for nothing ("A*" matches "A"), but a second one with no characters left fails ("A**"
// gives 2).
TEST(WildcardMatch, AnswersEveryCaseOfTheTable) {
  struct CASE {
    const char* pattern;
    const char* name;
    std::uint32_t mode;
    ZKRESULT answer;
  } cases[] = {
      {"*.*", "NODOT", 0, 2},      {"A?C", "ABC", 1, 1},         {"*", "", 1, 1},
      {"ABC", "ABCD", 1, 4},       {"ABD", "ABC", 1, 5},         {"*.txt", "FILE.TXT", 0, 1},
      {"*.txt", "FILE.TXT", 1, 2}, {"*.*", "A.B", 1, 1},         {"A*", "A", 1, 1},
      {"A**", "A", 1, 2},          {"*?", "", 1, 2},             {"*X*Y", "AXBXCY", 1, 1},
      {"?", "", 1, 2},             {"NTOSKRNL.EXE", "ntoskrnl.exe", 0, 1}, {"*.SYS", "PAGEFILE.SYS", 1, 1},
      {"*AB", "XA", 1, 2},
  };
  for (const CASE& c : cases)
    EXPECT_EQ(c.answer, WildcardMatch(c.pattern, c.name, c.mode)) << c.pattern << " / " << c.name << " / " << c.mode;
}

// A volume whose directories are a table: path -> entries (name, directory?).
class TABLE_VOLUME : public FILESYSTEM {
 public:
  TABLE_VOLUME() : FILESYSTEM(nullptr) {}
  // Keys are full paths, case-sensitive and without a trailing backslash except for the root. A
  // directory the search enters needs a row of its own, even an empty one.
  std::map<std::string, std::vector<std::pair<std::string, bool>>> dirs;
  std::vector<std::string> listed;
  ZKRESULT ListDirectory(DIRLIST* list, const char* path, std::uint32_t) override {
    listed.push_back(path);
    // find leaves the table alone; operator[] would add an empty row and turn a missing directory
    // into an existing one.
    auto it = dirs.find(path);
    if (it == dirs.end()) return 504;
    for (const auto& [name, isDir] : it->second)
      if (ZKRESULT r = list->AddEntry(name.c_str(), isDir ? 0x10 : 0x20, 0, 0, nullptr, nullptr, kDirListNoExtra))
        return r;
    return ZK_OK;
  }
};

std::vector<std::string> Names(const DIRLIST& list) {
  std::vector<std::string> out;
  for (std::uint32_t i = 0; i < list.GetCount(); ++i) out.push_back(list.Entry(i)->name);
  return out;
}

// The root queues A, then B, and the last one queued is taken first, so B's files come before A's.
// The dot entries must be skipped: they have no rows, and listing them would answer 504.
TEST(FileMatch, MatchesUpperCasedFilesAndDescendsMostRecentDirectoryFirst) {
  TABLE_VOLUME v;
  v.dirs["\\"] = {{".", true}, {"boot.ini", false}, {"A", true}, {"B", true}, {"io.sys", false}};
  v.dirs["\\A"] = {{".", true}, {"..", true}, {"x.ini", false}};
  v.dirs["\\B"] = {{"y.INI", false}, {"y.txt", false}};
  DIRLIST found;
  ASSERT_EQ(ZK_OK, v.FileMatch("\\*.ini", SEARCH_SUBDIRECTORIES, &found));
  EXPECT_EQ((std::vector<std::string>{"\\BOOT.INI", "\\B\\Y.INI", "\\A\\X.INI"}), Names(found));
  EXPECT_EQ((std::vector<std::string>{"\\", "\\B", "\\A"}), v.listed);

  DIRLIST withDirs;
  // A path ending in a backslash has no name pattern and is searched as "*.*". Without
  // SEARCH_SUBDIRECTORIES, A and B are reported but not entered.
  ASSERT_EQ(ZK_OK, v.FileMatch("\\", SEARCH_STANDARD | SEARCH_LIST_DIRECTORIES, &withDirs));
  // "*.*" leaves out names without a dot; directories are listed without matching.
  EXPECT_EQ((std::vector<std::string>{"\\BOOT.INI", "\\A", "\\B", "\\IO.SYS"}), Names(withDirs));
  EXPECT_EQ(ERR_PATH_NOT_FOUND, v.FileMatch("nobackslash", 0, &found));
  // The lister's own error code reaches the caller unchanged.
  EXPECT_EQ(504u, v.FileMatch("\\missing\\*", 0, &found));
}

TEST(FileFind, MatchesWithoutRegardToCaseAndKeepsTheListedCase) {
  TABLE_VOLUME v;
  v.dirs["\\"] = {{"WINNT", true}, {"Other", true}, {"ntoskrnl.exe", false}};
  v.dirs["\\WINNT"] = {{"System32", true}};
  v.dirs["\\WINNT\\System32"] = {{"NtosKrnl.Exe", false}};
  v.dirs["\\Other"] = {{"ntoskrnl.exe", true}};
  // This empty row lets the search enter the directory that shares the file's name and find
  // nothing there.
  v.dirs["\\Other\\ntoskrnl.exe"] = {};
  DIRLIST found;
  ASSERT_EQ(ZK_OK, FileFind(nullptr, nullptr, &v, SEARCH_SUBDIRECTORIES, "\\ntoskrnl.exe", &found));
  // A directory of that name is not reported without SEARCH_LIST_DIRECTORIES.
  EXPECT_EQ((std::vector<std::string>{"\\ntoskrnl.exe", "\\WINNT\\System32\\NtosKrnl.Exe"}), Names(found));
  DIRLIST withDirs;
  ASSERT_EQ(ZK_OK, FileFind(nullptr, nullptr, &v, SEARCH_SUBDIRECTORIES | SEARCH_LIST_DIRECTORIES, "\\ntoskrnl.exe",
                            &withDirs));
  // The two files above plus the directory \Other\ntoskrnl.exe.
  EXPECT_EQ(3u, withDirs.GetCount());
  // Without a result list only the directories' existence counts.
  EXPECT_EQ(ZK_OK, FileFind(nullptr, nullptr, &v, SEARCH_STANDARD, "\\WINNT\\System32\\nothing.here", nullptr));
  EXPECT_EQ(504u, FileFind(nullptr, nullptr, &v, SEARCH_STANDARD, "\\WINNT\\nope\\x", nullptr));
  EXPECT_EQ(ERR_PATH_NOT_FOUND, FileFind(nullptr, nullptr, &v, SEARCH_STANDARD, "WINNT", nullptr));
}

TEST(FileSearch, DeepWideTreesAndLongNamesAreHandledWithoutFixedLimits) {
  // More pending directories than a fixed stack of 10,000 would hold, paths far past 499
  // characters, and a name pattern past the longest name.
  TABLE_VOLUME v;
  // The reference stays good while rows are added, because std::map does not move its elements.
  auto& root = v.dirs["\\"];
  for (int i = 0; i < 12000; ++i) root.push_back({"d" + std::to_string(i), true});
  std::string deep = "\\";
  const std::string part(200, 'p');
  // Each level adds 201 characters, so five make 1005, and "\TARGET.TXT" brings the result to
  // 1016.
  for (int level = 0; level < 5; ++level) {
    v.dirs[deep].push_back({part, true});
    deep += (deep == "\\" ? "" : "\\") + part;
  }
  v.dirs[deep] = {{"target.txt", false}};
  for (int i = 0; i < 12000; ++i) v.dirs["\\d" + std::to_string(i)] = {};
  DIRLIST found;
  // Results are upper-cased, yet directories must be listed under their original case, or the
  // lower-case keys would not be found.
  ASSERT_EQ(ZK_OK, v.FileMatch("\\TARGET.TXT", SEARCH_SUBDIRECTORIES, &found));
  ASSERT_EQ(1u, found.GetCount());
  EXPECT_GT(found.Entry(0)->name.size(), 1000u);
  DIRLIST again;
  ASSERT_EQ(ZK_OK, FileFind(nullptr, nullptr, &v, SEARCH_SUBDIRECTORIES, "\\target.txt", &again));
  EXPECT_EQ(1u, again.GetCount());
  const std::string tooLong = "\\" + std::string(kMaxNamePattern + 1, 'x');
  EXPECT_EQ(ERR_INVALID_PARAMETER, v.FileMatch(tooLong.c_str(), 0, &found));
  EXPECT_EQ(ERR_INVALID_PARAMETER, FileFind(nullptr, nullptr, &v, 0, tooLong.c_str(), nullptr));
}

}  // namespace
