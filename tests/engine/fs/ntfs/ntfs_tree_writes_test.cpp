// zkengine ntfs put, truncate and attrib over the tree volumes: random batches of whole writes,
// writes at offsets past the end, cuts and extensions against a model of the files; after every
// batch the files read back equal the model, and at the end ntfsresize's full walk and ntfsfix
// accept the volume and ntfscat shows the model's bytes.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>

#include "tests/engine/fs/ntfs/ntfs_tree_fixture.h"

namespace {

void WriteWholeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

class NtfsTreeWrites : public zktest::NtfsTreeFixture, public ::testing::WithParamInterface<std::uint32_t> {
 protected:
  void SetUp() override {
    MakeTree(GetParam());
    if (!Ready()) return;
    zktest::RunCommand("echo '" + disk_ + " writable' > " + dir_.path() + "/map");
  }
  std::string Zk(const std::string& args, int* status = nullptr) {
    return zktest::RunCommand("ZK_DISKMAP=" + dir_.path() + "/map " + std::string(ZK_TEST_BIN) + "/zkengine ntfs " +
                                  args + " 2>&1",
                              status);
  }
};

TEST_P(NtfsTreeWrites, RandomWritesGrowthsAndCutsKeepTheVolumeSoundAndEqualToAModel) {
  if (!Ready()) return;
  std::map<std::string, std::string> model;
  for (const char* n : {"r5000", "r70000", "r300000"}) model[std::string("/data/") + n] = zktest::ReadWholeFile(src_ + "/" + n);
  // Files stored inside their records: they grow there while the record has room, then move to
  // clusters.
  model["/data/r0"] = "";
  model["/a/b/c/d/e/f/g/h/i/j/k/l/leaf.txt"] = "leaf\n";
  int status = -1;
  std::string out;
  zktest::RunCommand("printf 'grown in place' > " + dir_.path() + "/small");
  out = Zk("put 1:1 /a/b/c/d/e/f/g/h/i/j/k/l/leaf.txt " + dir_.path() + "/small --offset 5", &status);
  ASSERT_EQ(0, status) << out;
  model["/a/b/c/d/e/f/g/h/i/j/k/l/leaf.txt"] = "leaf\ngrown in place";
  std::mt19937 random(GetParam());
  const std::string host = dir_.path() + "/chunk";
  for (int batch = 0; batch < 3; ++batch) {
    for (int op = 0; op < 10; ++op) {
      auto it = model.begin();
      std::advance(it, random() % model.size());
      std::string& file = it->second;
      switch (random() % 3) {
        case 0: {  // new contents
          std::string bytes(random() % 200000, '\0');
          for (char& c : bytes) c = static_cast<char>(random());
          WriteWholeFile(host, bytes);
          out = Zk("put 1:1 " + it->first + " " + host, &status);
          file = bytes;
          break;
        }
        case 1: {  // bytes at an offset, possibly past the end
          const std::size_t at = random() % (file.size() + 20000);
          std::string bytes(1 + random() % 30000, '\0');
          for (char& c : bytes) c = static_cast<char>(random());
          WriteWholeFile(host, bytes);
          out = Zk("put 1:1 " + it->first + " " + host + " --offset " + std::to_string(at), &status);
          if (file.size() < at + bytes.size()) file.resize(at + bytes.size(), '\0');
          file.replace(at, bytes.size(), bytes);
          break;
        }
        default: {  // cut or extend
          const std::size_t size = random() % 250000;
          out = Zk("truncate 1:1 " + it->first + " " + std::to_string(size), &status);
          file.resize(size, '\0');
          break;
        }
      }
      ASSERT_EQ(0, status) << out;
    }
    for (const auto& [path, bytes] : model) EXPECT_TRUE(bytes == Zk("get 1:1 '" + path + "'")) << path << " batch " << batch;
  }
  // Attributes too, through the directory entries.
  EXPECT_EQ("A-HR- 0x00000023 /UPPER.TXT\n", Zk("attrib 1:1 /UPPER.TXT +R +H"));
  EXPECT_EQ("A-H-- 0x00000022 /upper.txt\n", Zk("attrib 1:1 /upper.txt -r"));

  PlacePartitionBack();
  out = zktest::RunCommand(zktest::kNtfsSbinPath + "ntfsresize -i -f " + part_ + " 2>&1", &status);
  EXPECT_EQ(0, status) << out;
  out = zktest::RunCommand(zktest::kNtfsSbinPath + "ntfsfix -n " + part_ + " 2>&1", &status);
  EXPECT_EQ(0, status) << out;
  for (const auto& [path, bytes] : model) EXPECT_TRUE(bytes == Tool("ntfscat " + part_ + " '" + path + "'")) << path;
  EXPECT_NE(std::string::npos, Tool("ntfsinfo -F /UPPER.TXT " + part_).find("HIDDEN ARCHIVE (0x00000022)"));
}

TEST_P(NtfsTreeWrites, RefusedWritesChangeNothing) {
  if (!Ready()) return;
  WriteWholeFile(dir_.path() + "/chunk", std::string(5000, 'x'));
  const std::string before = zktest::ReadWholeFile(disk_);
  struct Case {
    std::string args;
    const char* says;
  } cases[] = {
      {"put 1:1 /nothing/x " + dir_.path() + "/chunk", "does not exist; make it first"},
      {"put 1:1 /a " + dir_.path() + "/chunk", "is a directory"},
      {"put 1:1 '/a:UPPER.TXT' " + dir_.path() + "/chunk", "no valid NTFS path"},
      {"truncate 1:1 /nothing 10", "not on the volume"},
  };
  for (const Case& c : cases) {
    int status = -1;
    const std::string out = Zk(c.args, &status);
    EXPECT_EQ(1, status) << c.args;
    EXPECT_NE(std::string::npos, out.find(c.says)) << c.args << ": " << out;
  }
  EXPECT_TRUE(before == zktest::ReadWholeFile(disk_));
}

// The paths the engine gives partitions without a drive letter reach NTFS files through the same
// shared volume: listed, read, written in place and made.
TEST_P(NtfsTreeWrites, PartitionPathsReachNtfsFiles) {
  if (!Ready()) return;
  auto file = [&](const std::string& args, int* status) {
    return zktest::RunCommand("ZK_DISKMAP=" + dir_.path() + "/map " + std::string(ZK_TEST_BIN) + "/zkengine file " +
                                  args + " 2>/dev/null",
                              status);
  };
  int status = -1;
  EXPECT_EQ("a/\nbig/\ndata/\nLong File Name.txt\nUPPER.TXT\n", file("ls '\\\\.\\disk1.part1\\'", &status));
  EXPECT_EQ(0, status);
  EXPECT_TRUE(zktest::ReadWholeFile(src_ + "/r70000") == file("cat '\\\\.\\disk1.part1\\data\\r70000'", &status));
  EXPECT_EQ(0, status);
  WriteWholeFile(dir_.path() + "/chunk", "replaced");
  file("put '\\\\.\\disk1.part1\\data\\r300000' " + dir_.path() + "/chunk", &status);
  EXPECT_EQ(0, status);
  file("put '\\\\.\\disk1.part1\\data\\new' " + dir_.path() + "/chunk", &status);
  EXPECT_EQ(0, status);
  PlacePartitionBack();
  EXPECT_EQ("replaced", Tool("ntfscat " + part_ + " /data/r300000"));
  EXPECT_EQ("replaced", Tool("ntfscat " + part_ + " /data/new"));
  zktest::RunCommand(zktest::kNtfsSbinPath + "ntfsresize -i -f " + part_ + " >/dev/null 2>&1", &status);
  EXPECT_EQ(0, status);
}

INSTANTIATE_TEST_SUITE_P(Clusters, NtfsTreeWrites, ::testing::Values(512u, 4096u, 65536u));

}  // namespace
