// The engine's file objects on NTFS partitions (zkFileOpen and the zkFile* calls) over volumes made
// by mkntfs and filled through the ntfs-3g driver and ntfscp: reads cut at the end, a header
// rewritten after an appended body (as a hive writer does), cuts that give clusters back, and
// attributes, names and searches; ntfscat, ntfsfix and ntfsresize judge what was written.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "disk/disk_codes.h"
#include "engine/fs/file_objects.h"
#include "engine/fs/ntfs/ntfs_volume.h"
#include "foundation/file_object.h"
#include "tests/engine/fs/ntfs/ntfs_tree_fixture.h"

namespace {

// Runs the engine's file calls on an NTFS volume with the cluster size given as the test
// parameter. SetUp makes the tree, loads it and installs the engine's file access, so tests open
// paths against the shared pi_. Results are read back through the engine with Get, or by outside
// tools on part_. Those tools see the engine's writes only after ExpectCleanVolume, or the same
// two calls made by hand, has brought the partition back.
class NtfsFileObject : public zktest::NtfsTreeFixture, public ::testing::WithParamInterface<std::uint32_t> {
 protected:
  void SetUp() override {
    MakeTree(GetParam());
    // Returning here does not stop gtest from running the test body, so each test repeats the
    // Ready() check before it touches pi_.
    if (!Ready()) return;
    ASSERT_EQ(ZK_OK, Load(true));
    InstallEngineFileAccess();
  }
  void TearDown() override {
    // gtest calls TearDown even when SetUp returned early, so this can run without a matching
    // install. It comes before the base fixture's teardown, while the volume it served is still
    // there.
    RemoveEngineFileAccess();
    zktest::NtfsTreeFixture::TearDown();
  }
  std::string Get(const char* path) {
    FILE_BASE* f = nullptr;
    // Any failure to open gives this text, not just an absent file. A test that expects
    // "<missing>" does not learn which error came back.
    if (zkFileOpen(&f, path, FILE_READ, pi_, 0, 0) != ZK_OK) return "<missing>";
    EXPECT_EQ(FILE_TYPE_NTFS, f->GetTypeTag());
    std::uint64_t size = 0;
    EXPECT_EQ(ZK_OK, zkFileGetSize(f, &size));
    std::string s(size, '\0');
    std::uint32_t n = 0;
    // An empty file is never read: n stays 0 and the result is "".
    if (size) {
      // Asking for exactly the file's size must give ZK_OK. ERR_FILE_END is for reads that ask for
      // more than is left.
      EXPECT_EQ(ZK_OK, zkFileRead(f, s.data(), static_cast<std::uint32_t>(size), &n));
    }
    EXPECT_EQ(ZK_OK, zkFileClose(f, 0, nullptr));
    // Cut to the bytes really read, so a short read shows as a shorter string and not as one
    // padded with zeros.
    return s.substr(0, n);
  }
  // Everything written reaches part.img, which ntfsfix and ntfsresize's full walk must accept.
  void ExpectCleanVolume() {
    // The reload comes before the partition is copied back. A failed ASSERT leaves only this
    // helper, and the calling test goes on.
    ASSERT_EQ(ZK_OK, Load(false));
    PlacePartitionBack();
    int status = 0;
    // With -n here and -i below the tools only report, so a later ntfscat still reads what the
    // engine wrote.
    std::string out = zktest::RunCommand(zktest::kNtfsSbinPath + "ntfsfix -n " + part_ + " 2>&1", &status);
    EXPECT_EQ(0, status) << out;
    out = zktest::RunCommand(zktest::kNtfsSbinPath + "ntfsresize -i -f " + part_ + " 2>&1", &status);
    EXPECT_EQ(0, status) << out;
  }
};

TEST_P(NtfsFileObject, ReadsStopAtTheEndOfTheFile) {
  if (!Ready()) return;
  const std::string r700 = zktest::ReadWholeFile(src_ + "/r700");
  EXPECT_TRUE(zktest::ReadWholeFile(src_ + "/r300000") == Get("\\data\\r300000"));
  FILE_BASE* f = nullptr;
  ASSERT_EQ(ZK_OK, zkFileOpen(&f, "\\data\\r700", FILE_READ, pi_, 0, 0));
  char buffer[200];
  std::uint32_t n = 0;
  ASSERT_EQ(ZK_OK, zkFileSeek(f, 650, 0, FILE_SEEK_START));
  // A read across the end delivers what there is and still returns ERR_FILE_END: 700 - 650 leaves
  // 50 of the 100 bytes asked for. Callers must look at n as well as the result.
  EXPECT_EQ(ERR_FILE_END, zkFileRead(f, buffer, 100, &n));
  EXPECT_EQ(50u, n);
  EXPECT_EQ(r700.substr(650), std::string(buffer, n));
  // At the end itself the result is the same, but n must be reset from 50 to 0.
  EXPECT_EQ(ERR_FILE_END, zkFileRead(f, buffer, 100, &n));
  EXPECT_EQ(0u, n);
  EXPECT_EQ(ERR_FILE_IO, zkFileSeek(f, 1, 0, FILE_SEEK_END));
  // A file opened for reading refuses writes.
  EXPECT_NE(ZK_OK, zkFileWrite(f, "x", 1, &n));
  EXPECT_EQ(ZK_OK, zkFileClose(f, 0, nullptr));
}

TEST_P(NtfsFileObject, AHeaderRewrittenAfterAnAppendedBodyKeepsTheBody) {
  if (!Ready()) return;
  std::string model = zktest::ReadWholeFile(src_ + "/r5000");
  const std::string body(20000, 'b');
  FILE_BASE* f = nullptr;
  ASSERT_EQ(ZK_OK, zkFileOpen(&f, "\\data\\r5000", FILE_APPEND, pi_, 0, 0));
  std::uint32_t n = 0;
  ASSERT_EQ(ZK_OK, zkFileWrite(f, body.data(), static_cast<std::uint32_t>(body.size()), &n));
  // Append mode only sets where writing starts. After this seek the next write lands at offset 0
  // and not at the end again.
  ASSERT_EQ(ZK_OK, zkFileSeek(f, 0, 0, FILE_SEEK_START));
  ASSERT_EQ(ZK_OK, zkFileWrite(f, "regf", 4, &n));
  ASSERT_EQ(ZK_OK, zkFileClose(f, 0, nullptr));
  // The four header bytes replace the old ones, so the file grows by the 20,000 bytes of the body
  // alone.
  model = "regf" + model.substr(4) + body;
  EXPECT_TRUE(model == Get("\\data\\r5000"));

  // Cut by SetSize: the clusters past the end go back to the volume.
  ASSERT_EQ(ZK_OK, zkFileOpen(&f, "\\data\\r300000", FILE_READ_WRITE, pi_, 0, 0));
  // 1,234 bytes need three clusters of 512 (1,536 bytes), but only one of 4,096 or 65,536.
  ASSERT_EQ(ZK_OK, zkFileSetSize(f, 1234, 0));
  ASSERT_EQ(ZK_OK, zkFileClose(f, 0, nullptr));
  ExpectCleanVolume();
  EXPECT_TRUE(model == Tool("ntfscat " + part_ + " /data/r5000"));
  EXPECT_TRUE(zktest::ReadWholeFile(src_ + "/r300000").substr(0, 1234) == Tool("ntfscat " + part_ + " /data/r300000"));
}

TEST_P(NtfsFileObject, AttributesNamesAndSearches) {
  if (!Ready()) return;
  struct Case {
    const char* path;
    ZKRESULT result;
    std::uint32_t attributes;
  } cases[] = {
      {"\\", ZK_OK, FILE_ATTR_DIRECTORY | FILE_ATTR_SYSTEM},
      {"\\UPPER.TXT", ZK_OK, FILE_ATTR_ARCHIVE},
      {"\\a\\b", ZK_OK, FILE_ATTR_DIRECTORY | FILE_ATTR_ARCHIVE},  // the driver marks directories archived
      {"\\nothing", ERR_FILE_NOT_FOUND, 0},
      {"\\a:UPPER.TXT", ERR_INVALID_PATH, 0},
  };
  for (const Case& c : cases) {
    std::uint32_t attributes = 0;
    EXPECT_EQ(c.result, zkFileGetAttributes(c.path, &attributes, pi_, 0x100)) << c.path;
    // The attributes in the table count only for rows that succeed; the 0 in the others is a
    // filler.
    if (c.result == ZK_OK) {
      EXPECT_EQ(c.attributes, attributes) << c.path;
    }
  }
  FILE_BASE* f = nullptr;
  EXPECT_EQ(ERR_FILE_EXISTS, zkFileOpen(&f, "\\UPPER.TXT", FILE_CREATE_NEW, pi_, 0, 0));
  EXPECT_NE(ZK_OK, zkFileOpen(&f, "\\UPPER.TXT", FILE_READ, pi_, 1, 0));  // a named stream

  // FILE_INIT_ONLY ties an object to a path without opening a file, so the path need not exist
  // yet. Such objects are released with zkFileFree, not zkFileClose.
  ASSERT_EQ(ZK_OK, zkFileOpen(&f, "\\Long File Name.txt", FILE_INIT_ONLY, pi_, 0, 0));
  char shortName[14] = {};
  EXPECT_EQ(ZK_OK, f->GetShortName(shortName));
  EXPECT_STREQ("LONGFI~1.TXT", shortName);
  FILE_FIND_RECORD record{};
  std::set<std::string> found;
  // The pattern decides where the search runs, not the object's own path: this object also
  // searches \data below. A drive prefix is accepted, and *.* matches names without a dot, such as
  // "big".
  for (ZKRESULT r = f->FSFindFirst("C:\\*.*", &record); r == ZK_OK; r = f->FSFindNext(&record)) {
    found.insert(record.longName);
    if (std::string(record.longName) == "Long File Name.txt") {
      EXPECT_STREQ("LONGFI~1.TXT", record.shortName);
    }
  }
  f->FSFindClose();
  EXPECT_EQ((std::set<std::string>{"a", "big", "data", "Long File Name.txt", "UPPER.TXT"}), found);
  // Here the order counts too: "r700" is a prefix of "r70000" and comes first.
  EXPECT_EQ(ZK_OK, f->FSFindFirst("\\data\\r7*", &record));
  EXPECT_STREQ("r700", record.longName);
  EXPECT_EQ(700u, std::uint64_t{record.size});  // a copy: the field of the packed record is not aligned
  EXPECT_EQ(ZK_OK, f->FSFindNext(&record));
  EXPECT_STREQ("r70000", record.longName);
  EXPECT_EQ(ERR_NO_MORE_ENTRIES, f->FSFindNext(&record));
  f->FSFindClose();
  // With no match, the first call itself reports the end of the entries.
  EXPECT_EQ(ERR_NO_MORE_ENTRIES, f->FSFindFirst("\\data\\*.none", &record));
  EXPECT_EQ(ZK_OK, zkFileFree(f));
}

TEST_P(NtfsFileObject, FilesAndDirectoriesAreMadeRenamedAndDeleted) {
  if (!Ready()) return;
  FILE_BASE* f = nullptr;
  std::uint32_t n = 0;
  // Made by each creating open mode, written and closed.
  struct Made {
    const char* path;
    std::uint32_t mode;
    const char* text;
  } made[] = {{"\\new.txt", FILE_CREATE_NEW, "new"},
              {"\\data\\A Long New Name.txt", FILE_CREATE_ALWAYS, "always"},
              {"\\a\\appended.log", FILE_OPEN_APPEND, "appended"}};
  for (const Made& m : made) {
    ASSERT_EQ(ZK_OK, zkFileOpen(&f, m.path, m.mode, pi_, 0, 0)) << m.path;
    ASSERT_EQ(ZK_OK, zkFileWrite(f, m.text, static_cast<std::uint32_t>(std::strlen(m.text)), &n)) << m.path;
    ASSERT_EQ(ZK_OK, zkFileClose(f, 0, nullptr)) << m.path;
  }
  EXPECT_EQ(ERR_FILE_EXISTS, zkFileOpen(&f, "\\new.txt", FILE_CREATE_NEW, pi_, 0, 0));
  // A missing parent directory has its own error and is not created on the way.
  EXPECT_EQ(ERR_FILE_NO_PATH, zkFileOpen(&f, "\\nowhere\\x.txt", FILE_CREATE_ALWAYS, pi_, 0, 0));

  // A directory, a file renamed into it (8.3 name answered) and one renamed in place.
  ASSERT_EQ(ZK_OK, zkFileOpen(&f, "\\Made Dir", FILE_INIT_ONLY, pi_, 0, 0));
  EXPECT_EQ(ZK_OK, f->CreateDir());
  EXPECT_EQ(ERR_FILE_EXISTS, f->CreateDir());
  EXPECT_EQ(ZK_OK, f->IsDirectory());
  EXPECT_EQ(ZK_OK, zkFileFree(f));
  ASSERT_EQ(ZK_OK, zkFileOpen(&f, "\\new.txt", FILE_INIT_ONLY, pi_, 0, 0));
  char shortName[14] = {};
  // A target with a path moves the file to that directory; a bare name, as for R701.BIN below,
  // keeps it where it is. The short name drops the space and keeps six letters: "Moved Here" gives
  // MOVEDH~1.
  EXPECT_EQ(ZK_OK, f->Rename("\\Made Dir\\Moved Here.txt", nullptr, shortName));
  EXPECT_STREQ("MOVEDH~1.TXT", shortName);
  EXPECT_EQ(ZK_OK, zkFileFree(f));
  ASSERT_EQ(ZK_OK, zkFileOpen(&f, "\\data\\r700", FILE_INIT_ONLY, pi_, 0, 0));
  EXPECT_EQ(ZK_OK, f->Rename("R701.BIN", nullptr, nullptr));
  EXPECT_EQ(ZK_OK, zkFileFree(f));
  // A wanted 8.3 name is taken when it is valid and free; else one is made.
  struct Wanted {
    const char* from;
    const char* to;
    const char* wanted;
    const char* shortName;
  } wanted[] = {{"\\data\\r1", "Quarterly Report.txt", "QREPORT.TXT", "QREPORT.TXT"},
                {"\\data\\r0", "Quarterly Report 2.txt", "QREPORT.TXT", "QUARTE~1.TXT"},     // taken
                {"\\data\\r70000", "Quarterly Report 3.txt", "bad?name", "QUARTE~2.TXT"}};  // no valid name
  // The rows depend on their order, all in \data: the first takes QREPORT.TXT, so the second falls
  // back to QUARTE~1.TXT, which in turn pushes the third to ~2.
  for (const Wanted& w : wanted) {
    ASSERT_EQ(ZK_OK, zkFileOpen(&f, w.from, FILE_INIT_ONLY, pi_, 0, 0)) << w.from;
    char made[14] = {};
    EXPECT_EQ(ZK_OK, f->Rename(w.to, w.wanted, made)) << w.to;
    EXPECT_STREQ(w.shortName, made) << w.to;
    EXPECT_EQ(ZK_OK, zkFileFree(f));
  }
  EXPECT_EQ("new", Get("\\Made Dir\\Moved Here.txt"));
  EXPECT_EQ("<missing>", Get("\\new.txt"));

  // Deletes: a directory is no file, a directory that holds a file is kept.
  ASSERT_EQ(ZK_OK, zkFileOpen(&f, "\\Made Dir", FILE_INIT_ONLY, pi_, 0, 0));
  EXPECT_EQ(ERR_IS_A_DIRECTORY, f->Delete());
  EXPECT_EQ(ERR_DIRECTORY_NOT_EMPTY, f->RemoveDir());
  EXPECT_EQ(ZK_OK, zkFileFree(f));
  ASSERT_EQ(ZK_OK, zkFileOpen(&f, "\\Made Dir\\Moved Here.txt", FILE_INIT_ONLY, pi_, 0, 0));
  EXPECT_EQ(ERR_NOT_A_DIRECTORY, f->RemoveDir());
  EXPECT_EQ(ZK_OK, f->Delete());
  EXPECT_EQ(ZK_OK, zkFileFree(f));
  ASSERT_EQ(ZK_OK, zkFileOpen(&f, "\\Made Dir", FILE_INIT_ONLY, pi_, 0, 0));
  // Works only now that the file inside has been deleted; the same call failed above.
  EXPECT_EQ(ZK_OK, f->RemoveDir());
  EXPECT_EQ(ZK_OK, zkFileFree(f));

  ExpectCleanVolume();
  EXPECT_EQ("always", Tool("ntfscat " + part_ + " '/data/A Long New Name.txt'"));
  EXPECT_EQ("appended", Tool("ntfscat " + part_ + " /a/appended.log"));
  EXPECT_TRUE(zktest::ReadWholeFile(src_ + "/r700") == Tool("ntfscat " + part_ + " /data/R701.BIN"));
  EXPECT_EQ("", Tool("ntfsls -p '/Made Dir' " + part_));
  // Bit 0x0001 of these flags marks a volume as dirty, so zero means that the engine left it
  // unmarked.
  EXPECT_NE(std::string::npos, Tool("ntfsinfo -m " + part_).find("Volume Flags: 0x0000"));
}

TEST_P(NtfsFileObject, NewGeometryReachesTheSetupCopyOfTheBootSector) {
  if (!Ready()) return;
  int status = -1;
  // The single quotes keep the shell from expanding $WIN_NT$ in the directory name. The copy is
  // taken from the volume's own first 512 bytes, so both start out alike.
  const std::string out = zktest::RunCommand(
      "set -e; cd " + dir_.path() + "; mkdir mnt; ntfs-3g part.img mnt; mkdir 'mnt/$WIN_NT$.~BT';"
      " head -c 512 part.img > 'mnt/$WIN_NT$.~BT/BOOTSECT.DAT'; umount mnt; rmdir mnt 2>&1",
      &status);
  ASSERT_EQ(0, status) << out;
  // The image was changed outside the engine, so it must be placed and loaded again; the state
  // from SetUp does not know the new file.
  PlacePartition();
  ASSERT_EQ(ZK_OK, Load(true));
  ASSERT_EQ(ZK_OK, volume_->SetGeometry(64, 32));
  ASSERT_EQ(ZK_OK, Load(false));
  PlacePartitionBack();
  const std::string boot = zktest::ReadWholeFile(part_).substr(0, 512);
  // Offset 0x18 holds the sectors per track and 0x1A the heads, so SetGeometry takes the heads
  // first.
  EXPECT_EQ(32, boot[0x18]);
  EXPECT_EQ(64, boot[0x1A]);
  EXPECT_TRUE(boot == Tool("ntfscat " + part_ + " '/$WIN_NT$.~BT/BOOTSECT.DAT'"));
  zktest::RunCommand(zktest::kNtfsSbinPath + "ntfsfix -n " + part_ + " >/dev/null 2>&1", &status);
  EXPECT_EQ(0, status);
}

// Five tests at three sizes make 15 runs. A file of 300,000 bytes would take 586, 74 or 5
// clusters.
INSTANTIATE_TEST_SUITE_P(Clusters, NtfsFileObject, ::testing::Values(512u, 4096u, 65536u));

}  // namespace
