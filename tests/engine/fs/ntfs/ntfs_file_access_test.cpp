// Files by path on volumes made by mkntfs and filled through the ntfs-3g driver and ntfscp: paths
// resolved as ntfsinfo finds them (':' never redirects a path), files read as ntfscat shows them,
// and writes past the end, rewritten headers and cuts at close judged by ntfscat, ntfsfix and
// ntfsresize.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/fs/ntfs/ntfs_codes.h"
#include "engine/fs/ntfs/ntfs_file_handle.h"
#include "engine/fs/ntfs/ntfs_volume.h"
#include "tests/engine/fs/ntfs/ntfs_tree_fixture.h"

using namespace ntfs;

namespace {

const char kLeaf[] = "\\a\\b\\c\\d\\e\\f\\g\\h\\i\\j\\k\\l\\leaf.txt";

class NtfsFileAccess : public zktest::NtfsTreeFixture, public ::testing::WithParamInterface<std::uint32_t> {
 protected:
  void SetUp() override {
    MakeTree(GetParam());
    if (!Ready()) return;
    ASSERT_EQ(ZK_OK, Load(true));
  }
  // The inode ntfsinfo finds for a path ('/'-separated).
  std::uint32_t ToolInode(const std::string& path) {
    const std::string out =
        Tool("ntfsinfo -F '" + path + "' " + part_ + " | sed -n 's/^Dumping Inode \\([0-9]*\\).*/\\1/p' | head -n 1");
    return out.empty() ? 0 : static_cast<std::uint32_t>(std::stoul(out));
  }
  std::string ReadWhole(const char* path) {
    NTFS_FILE_HANDLE* h = nullptr;
    EXPECT_EQ(ZK_OK, volume_->OpenFile(path, &h)) << path;
    if (!h) return {};
    std::string out(volume_->GetFileSize(h), '\0');
    EXPECT_EQ(ZK_OK, volume_->Read(h, out.data(), static_cast<std::uint32_t>(out.size()))) << path;
    EXPECT_EQ(ZK_OK, volume_->CloseFile(h));
    return out;
  }
  // The volume written back to part.img, judged by ntfsfix and ntfsresize's full walk.
  void ExpectCleanVolume() {
    ASSERT_EQ(ZK_OK, Load(false));  // everything the engine held is written
    PlacePartitionBack();
    int status = 0;
    std::string out = zktest::RunCommand(zktest::kNtfsSbinPath + "ntfsfix -n " + part_ + " 2>&1", &status);
    EXPECT_EQ(0, status) << out;
    out = zktest::RunCommand(zktest::kNtfsSbinPath + "ntfsresize -i -f " + part_ + " 2>&1", &status);
    EXPECT_EQ(0, status) << out;
  }
  std::string Cat(const std::string& path) { return Tool("ntfscat " + part_ + " '" + path + "'"); }
};

TEST_P(NtfsFileAccess, PathsResolveAsTheToolsFindThemAndColonsNeverRedirect) {
  if (!Ready()) return;
  const std::uint32_t leaf = ToolInode("/a/b/c/d/e/f/g/h/i/j/k/l/leaf.txt");
  const std::uint32_t l = ToolInode("/a/b/c/d/e/f/g/h/i/j/k/l");
  const std::uint32_t b = ToolInode("/a/b");
  ASSERT_NE(0u, leaf);
  struct Case {
    std::string path;
    ZKRESULT result;
    std::uint32_t record;
    std::uint32_t parent;
  } cases[] = {
      {kLeaf, ZK_OK, leaf, l},
      {std::string("C:") + kLeaf, ZK_OK, leaf, l},       // a drive prefix is dropped
      {std::string("d:") + (kLeaf + 1), ZK_OK, leaf, l},  // without the backslash, too
      {"A\\B", ZK_OK, b, ToolInode("/a")},              // letter case does not matter
      {"\\", ZK_OK, FRS_ROOT, FRS_ROOT},                 // the root's own entry
      {"\\longfi~1.txt", ZK_OK, ToolInode("/Long File Name.txt"), FRS_ROOT},
      {"", ERR_NTFS_INVALID_PATH, 0xFFFFFFFF, 0xFFFFFFFF},
      {"\\a\\", ERR_NTFS_INVALID_PATH, 0xFFFFFFFF, 0xFFFFFFFF},
      {"a\\\\b", ERR_NTFS_INVALID_PATH, 0xFFFFFFFF, 0xFFFFFFFF},
      // Text after a ':' would otherwise open a file of the root: refused, never redirected.
      {"\\a:UPPER.TXT", ERR_NTFS_INVALID_PATH, 0xFFFFFFFF, 0xFFFFFFFF},
      {"C:\\a\\b:x", ERR_NTFS_INVALID_PATH, 0xFFFFFFFF, 0xFFFFFFFF},
      {"1:\\a", ERR_NTFS_INVALID_PATH, 0xFFFFFFFF, 0xFFFFFFFF},
      // Names Windows cannot open.
      {"\\a\\b*", ERR_NTFS_INVALID_PATH, 0xFFFFFFFF, 0xFFFFFFFF},
      {"\\a?", ERR_NTFS_INVALID_PATH, 0xFFFFFFFF, 0xFFFFFFFF},
      {"\\a/b", ERR_NTFS_INVALID_PATH, 0xFFFFFFFF, 0xFFFFFFFF},
      {"\\a\\nothing", ERR_NTFS_NAME_NOT_FOUND, 0xFFFFFFFF, 0xFFFFFFFF},
      {"\\UPPER.TXT\\x", ERR_NTFS_NO_ATTRIBUTE, 0xFFFFFFFF, 0xFFFFFFFF},  // a file is no directory
  };
  for (const Case& c : cases) {
    std::uint32_t record = 0, parent = 0;
    EXPECT_EQ(c.result, volume_->FindFileA(c.path.c_str(), &record, &parent)) << c.path;
    EXPECT_EQ(c.record, record) << c.path;
    EXPECT_EQ(c.parent, parent) << c.path;
  }
}

TEST_P(NtfsFileAccess, FilesReadAsNtfscatShowsThem) {
  if (!Ready()) return;
  for (const char* n : {"r0", "r1", "r700", "r5000", "r70000", "r300000"}) {
    const std::string expected = zktest::ReadWholeFile(src_ + "/" + n);
    EXPECT_TRUE(expected == ReadWhole(("\\data\\" + std::string(n)).c_str())) << n;
  }
  EXPECT_EQ("leaf\n", ReadWhole(kLeaf));
  // A directory has no unnamed $DATA; a failed open leaves no handle.
  NTFS_FILE_HANDLE* h = reinterpret_cast<NTFS_FILE_HANDLE*>(1);
  EXPECT_EQ(ERR_NTFS_NO_ATTRIBUTE, volume_->OpenFile("\\a", &h));
  EXPECT_EQ(nullptr, h);
  EXPECT_EQ(ERR_NTFS_INVALID_PATH, volume_->OpenFile("\\data\\", &h));
  // Reading past the data fails and leaves the position.
  ASSERT_EQ(ZK_OK, volume_->OpenFile("\\data\\r700", &h));
  ASSERT_EQ(ZK_OK, volume_->Seek(h, 600));
  char buffer[200];
  EXPECT_NE(ZK_OK, volume_->Read(h, buffer, 200));
  EXPECT_EQ(ZK_OK, volume_->Read(h, buffer, 100));
  EXPECT_EQ(ZK_OK, volume_->CloseFile(h));
}

TEST_P(NtfsFileAccess, WritesPastTheEndKeepEveryByteAndRewrittenHeadersStay) {
  if (!Ready()) return;
  std::string r70000 = zktest::ReadWholeFile(src_ + "/r70000");
  std::string r5000 = zktest::ReadWholeFile(src_ + "/r5000");
  const std::string tail(100, 'T'), body(10000, 'B');
  NTFS_FILE_HANDLE* h = nullptr;
  // A write that starts past the end: the gap reads as zeros.
  ASSERT_EQ(ZK_OK, volume_->OpenFile("\\data\\r70000", &h));
  ASSERT_EQ(ZK_OK, volume_->Seek(h, 75000));
  ASSERT_EQ(ZK_OK, volume_->Write(h, tail.data(), 100));
  EXPECT_EQ(75100u, volume_->GetFileSize(h));
  ASSERT_EQ(ZK_OK, volume_->CloseFile(h));
  r70000 += std::string(5000, '\0') + tail;
  // Append a body, then go back and rewrite the header (as a hive writer does): the body stays.
  ASSERT_EQ(ZK_OK, volume_->OpenFile("\\data\\r5000", &h));
  ASSERT_EQ(ZK_OK, volume_->Seek(h, 5000));
  ASSERT_EQ(ZK_OK, volume_->Write(h, body.data(), 10000));
  ASSERT_EQ(ZK_OK, volume_->Seek(h, 0));
  ASSERT_EQ(ZK_OK, volume_->Write(h, "HEAD", 4));
  ASSERT_EQ(ZK_OK, volume_->CloseFile(h));
  r5000 = "HEAD" + r5000.substr(4) + body;

  EXPECT_TRUE(r70000 == ReadWhole("\\data\\r70000"));
  EXPECT_TRUE(r5000 == ReadWhole("\\data\\r5000"));
  ExpectCleanVolume();
  EXPECT_TRUE(r70000 == Cat("/data/r70000"));
  EXPECT_TRUE(r5000 == Cat("/data/r5000")) << Tool("ntfsinfo -v -F /data/r5000 " + part_);
}

TEST_P(NtfsFileAccess, AFileCutAtCloseGivesBackItsClusters) {
  if (!Ready()) return;
  const std::string r300000 = zktest::ReadWholeFile(src_ + "/r300000");
  NTFS_FILE_HANDLE* h = nullptr;
  ASSERT_EQ(ZK_OK, volume_->OpenFile("\\data\\r300000", &h));
  ASSERT_EQ(ZK_OK, volume_->Seek(h, 1000));
  ASSERT_EQ(ZK_OK, volume_->Write(h, "cut", 3));
  h->flags |= NTFS_FILE_HANDLE::kCutAtClose;
  ASSERT_EQ(ZK_OK, volume_->CloseFile(h));
  EXPECT_TRUE(r300000.substr(0, 1000) + "cut" == ReadWhole("\\data\\r300000"));
  ExpectCleanVolume();
  EXPECT_TRUE(r300000.substr(0, 1000) + "cut" == Cat("/data/r300000"));
  // The entry in the directory shows the new size.
  EXPECT_NE(std::string::npos, Tool("ntfsls -l -p /data " + part_).find(" 1003 "));
}

INSTANTIATE_TEST_SUITE_P(Clusters, NtfsFileAccess, ::testing::Values(512u, 4096u, 65536u));

}  // namespace
