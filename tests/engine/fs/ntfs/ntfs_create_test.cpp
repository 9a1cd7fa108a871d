// New files and directories through zkengine ntfs put and mkdir on a volume made by mkntfs: 8.3
// names made beside long names (with rising numeric tails), link counts, the parent's security,
// refusals that write nothing, a directory filled until its index grows into blocks, deletion, and
// renames and moves across directories; ntfsfix,
// ntfsls, fls, ntfsinfo and ntfscat judge the result.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/endian.h"
#include "tests/engine/fs/ntfs/ntfs_disk_fixture.h"

namespace {

class NtfsCreate : public zktest::NtfsDiskFixture {
 protected:
  void SetUp() override {
    MakeVolume({"mkntfs", "ntfsls", "ntfsfix", "ntfsinfo", "ntfscat", "fls"},
               "truncate -s 32M disk.img; printf 'label: dos\\n,,7\\n' | sfdisk -q disk.img; "
               "size=$(sfdisk -d disk.img | sed -n 's/.*size= *\\([0-9]*\\),.*/\\1/p'); "
               "truncate -s $((size * 512)) part.img; mkntfs -q -F -Q -p 2048 -H 255 -S 63 part.img >/dev/null; "
               "printf 'hello' > hello");
    if (!Ready()) return;
    zktest::RunCommand("echo '" + disk_ + " writable' > " + dir_.path() + "/map");
  }
  int Zk(const std::string& args, std::string* out = nullptr) {
    int status = 0;
    const std::string text = zktest::RunCommand("ZK_DISKMAP=" + dir_.path() + "/map " + std::string(ZK_TEST_BIN) +
                                                    "/zkengine ntfs " + args + " 2>&1",
                                                &status);
    if (out) *out = text;
    return status;
  }
  std::string Tool(const std::string& command) {
    PlacePartitionBack();
    return zktest::RunCommand(zktest::kNtfsSbinPath + command + " 2>&1");
  }
  // Mounts the partition image through the Linux driver at mnt/ (made when missing); false when
  // the driver cannot mount here.
  bool MountDriver(const std::string& options = "") {
    int status = 0;
    zktest::RunCommand("mkdir -p " + dir_.path() + "/mnt; " + zktest::kNtfsSbinPath + "ntfs-3g " + options + part_ + " " +
                           dir_.path() + "/mnt 2>&1",
                       &status);
    return status == 0;
  }
  // zkengine's check of the partition: its exit status, its output in *out.
  int EngineCheck(std::string* out) {
    int status = 0;
    *out = zktest::RunCommand("ZK_DISKMAP=" + dir_.path() + "/map " + std::string(ZK_TEST_BIN) + "/zkengine check 1:1 2>&1",
                              &status);
    return status;
  }
  std::vector<std::string> Listing(const std::string& dir) {
    std::istringstream in(Tool("ntfsls -a -p '" + dir + "' " + part_));
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);)
      if (line != "." && line != ".." && !line.empty() && line[0] != '$') out.push_back(line);
    std::sort(out.begin(), out.end());
    return out;
  }
  // ntfsfix -n, ntfsresize -i -f and zkengine's check accept the volume.
  void ExpectCheckersAccept() {
    EXPECT_NE(std::string::npos, Tool("ntfsfix -n " + part_).find("processed successfully"));
    int resize = 0;
    const std::string accounted = zktest::RunCommand(zktest::kNtfsSbinPath + "ntfsresize -i -f " + part_ + " 2>&1", &resize);
    EXPECT_EQ(0, resize) << accounted;
    std::string checked;
    EXPECT_EQ(0, EngineCheck(&checked)) << checked;
  }
};

TEST_F(NtfsCreate, FilesAndDirectoriesGetTheirNamesLinksAndTheParentsSecurity) {
  if (!Ready()) return;
  const std::string hello = dir_.path() + "/hello";
  ASSERT_EQ(0, Zk("mkdir 1:1 /Docs"));
  struct Case {
    const char* path;
    const char* shortName;  // null: the name serves as its own 8.3 name
    int links;
  } cases[] = {
      {"/Docs/Long File Name.txt", "LONGFI~1.TXT", 2},
      {"/Docs/Long File Named.txt", "LONGFI~2.TXT", 2},  // same basis: the tail rises
      {"/Docs/lower.txt", "LOWER.TXT", 2},                // lower case is no valid 8.3 name
      {"/UPPER.TXT", nullptr, 1},
  };
  for (const Case& c : cases) ASSERT_EQ(0, Zk("put 1:1 '" + std::string(c.path) + "' " + hello)) << c.path;

  EXPECT_NE(std::string::npos, Tool("ntfsfix -n " + part_).find("processed successfully"));
  for (const Case& c : cases) {
    const std::string info = Tool("ntfsinfo -F '" + std::string(c.path) + "' " + part_);
    EXPECT_NE(std::string::npos, info.find("Number of Hard Links:\t " + std::to_string(c.links))) << c.path;
    if (c.shortName) EXPECT_NE(std::string::npos, info.find(std::string("'") + c.shortName + "'")) << c.path;
    // The descriptor the root passes on lives in $Secure: the file names its security id.
    EXPECT_EQ(std::string::npos, info.find("$SECURITY_DESCRIPTOR")) << c.path;
    EXPECT_EQ(std::string::npos, info.find("Security ID:\t\t 0 ")) << c.path;
    EXPECT_NE(std::string::npos, info.find("Security ID:")) << c.path;
    EXPECT_EQ("hello", Tool("ntfscat " + part_ + " '" + std::string(c.path) + "'")) << c.path;
  }
  EXPECT_EQ((std::vector<std::string>{"Long File Name.txt", "Long File Named.txt", "lower.txt"}), Listing("/Docs"));
  const std::string docs = Tool("ntfsinfo -F /Docs " + part_);
  EXPECT_NE(std::string::npos, docs.find("$INDEX_ROOT")) << docs;
}

TEST_F(NtfsCreate, RefusedCreationsWriteNothing) {
  if (!Ready()) return;
  const std::string hello = dir_.path() + "/hello";
  ASSERT_EQ(0, Zk("mkdir 1:1 /Docs"));
  ASSERT_EQ(0, Zk("put 1:1 /Docs/a " + hello));
  PlacePartitionBack();
  const std::string before = zktest::ReadWholeFile(part_);
  struct Case {
    const char* args;
    const char* says;
  } cases[] = {
      {"mkdir 1:1 /Docs", "exists already"},
      {"mkdir 1:1 /docs/A", "exists already"},  // letter case does not matter
      {"mkdir 1:1 /nope/x", "does not exist"},
      {"mkdir 1:1 /Docs/a/x", "does not exist"},  // a file is no directory
      {"mkdir 1:1 '/Docs/b?'", "505"},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(1, Zk(c.args, &out)) << c.args;
    EXPECT_NE(std::string::npos, out.find(c.says)) << c.args << ": " << out;
  }
  PlacePartitionBack();
  EXPECT_TRUE(before == zktest::ReadWholeFile(part_));
}

TEST_F(NtfsCreate, ADirectoryFilledPastItsRootGrowsBlocksTheToolsRead) {
  if (!Ready()) return;
  const std::string hello = dir_.path() + "/hello";
  ASSERT_EQ(0, Zk("mkdir 1:1 /Many"));
  std::vector<std::string> expected;
  for (int i = 0; i < 120; ++i) {
    const std::string name = "a file with a long name number " + std::to_string(i);
    ASSERT_EQ(0, Zk("put 1:1 '/Many/" + name + "' " + hello)) << name;
    expected.push_back(name);
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(expected, Listing("/Many"));
  EXPECT_NE(std::string::npos, Tool("ntfsfix -n " + part_).find("processed successfully"));
  EXPECT_NE(std::string::npos, Tool("ntfsinfo -F /Many " + part_).find("$INDEX_ALLOCATION"));
  const std::string fls = Tool("fls -r " + part_);
  std::size_t shown = 0;
  for (std::size_t at = 0; (at = fls.find("long name number", at)) != std::string::npos; ++at) ++shown;
  EXPECT_EQ(120u, shown) << fls;
  EXPECT_EQ("hello", Tool("ntfscat " + part_ + " '/Many/" + expected[77] + "'"));
}

}  // namespace

namespace {

// A figure of zkengine ntfs info ("free=", "cluster=").
long InfoField(const std::string& info, const std::string& field) {
  const auto at = info.find(" " + field);
  return at == std::string::npos ? -1 : std::atol(info.c_str() + at + 1 + field.size());
}

TEST_F(NtfsCreate, DeletingFreesNamesClustersAndRecordsAndRefusesWhatMustStay) {
  if (!Ready()) return;
  zktest::RunCommand("head -c 300000 /dev/urandom > " + dir_.path() + "/big");
  std::string info;
  ASSERT_EQ(0, Zk("mkdir 1:1 /Docs"));
  ASSERT_EQ(0, Zk("put 1:1 /Docs/big " + dir_.path() + "/big"));
  std::vector<std::string> names;
  for (int i = 0; i < 12; ++i) names.push_back("/Docs/a long file name " + std::to_string(i) + ".txt");
  for (const std::string& n : names) ASSERT_EQ(0, Zk("put 1:1 '" + n + "' " + dir_.path() + "/hello")) << n;

  PlacePartitionBack();
  const std::string full = zktest::ReadWholeFile(part_);
  struct Case {
    const char* args;
    const char* says;
  } refused[] = {
      {"rm 1:1 /Docs", "not empty"},
      {"rm 1:1 '/$MFT'", "volume's own files"},
      {"rm 1:1 /", "505"},
      {"rm 1:1 /Docs/nothing", "504"},
  };
  for (const Case& c : refused) {
    std::string out;
    EXPECT_EQ(1, Zk(c.args, &out)) << c.args;
    EXPECT_NE(std::string::npos, out.find(c.says)) << c.args << ": " << out;
  }
  PlacePartitionBack();
  EXPECT_TRUE(full == zktest::ReadWholeFile(part_));

  ASSERT_EQ(0, Zk("info 1:1", &info));
  const long freeBefore = InfoField(info, "free=");
  const long cluster = InfoField(info, "cluster=");
  ASSERT_GT(cluster, 0) << info;
  ASSERT_EQ(0, Zk("rm 1:1 /Docs/big"));
  ASSERT_EQ(0, Zk("info 1:1", &info));
  EXPECT_EQ(freeBefore + (300000 + cluster - 1) / cluster, InfoField(info, "free="));  // its clusters are free again
  EXPECT_EQ(std::string::npos, Tool("ntfsls -a -p /Docs " + part_).find("big"));
  for (std::size_t i = 0; i < names.size(); ++i) {
    ASSERT_EQ(0, Zk("rm 1:1 '" + names[i] + "'")) << names[i];
    if (i == 5) {
      // Both names of a file go: the long one and its 8.3 name.
      const std::string left = Tool("ntfsls -a -s -p /Docs " + part_);
      EXPECT_EQ(std::string::npos, left.find("a long file name 0.txt")) << left;
      EXPECT_EQ(std::string::npos, left.find("ALONGF~1.TXT")) << left;
      EXPECT_NE(std::string::npos, left.find("a long file name 6.txt")) << left;
    }
  }
  ASSERT_EQ(0, Zk("rm 1:1 /Docs"));
  EXPECT_NE(std::string::npos, Tool("ntfsfix -n " + part_).find("processed successfully"));
  const std::string root = Tool("ntfsls -a " + part_);
  EXPECT_EQ(std::string::npos, root.find("Docs")) << root;
  const std::string fls = Tool("fls -r " + part_);
  EXPECT_EQ(std::string::npos, fls.find("long file name")) << fls;
}

}  // namespace

namespace {

TEST_F(NtfsCreate, RenamesAndMovesCarryTheFileAndItsNamesAcrossDirectories) {
  if (!Ready()) return;
  const std::string hello = dir_.path() + "/hello";
  for (const char* d : {"/A", "/A/B"}) ASSERT_EQ(0, Zk(std::string("mkdir 1:1 ") + d));
  ASSERT_EQ(0, Zk("put 1:1 '/A/Long Name One.txt' " + hello));
  ASSERT_EQ(0, Zk("put 1:1 /A/x.txt " + hello));
  struct Step {
    const char* args;
    int status;
    const char* says;  // for a refusal
  } steps[] = {
      {"mv 1:1 '/A/Long Name One.txt' '/A/B/Another Long Name.txt'", 0, nullptr},  // across directories
      {"mv 1:1 /A/x.txt /A/B", 0, nullptr},                                       // into a directory
      {"mv 1:1 /A /A/B/C", 1, "below itself"},
      {"mv 1:1 /A/B/x.txt '/A/B/Another Long Name.txt'", 1, "exists already"},
      {"mv 1:1 /A/B/x.txt /A/B/X.TXT", 0, nullptr},  // letter case only: one 8.3-valid name now
      {"mv 1:1 /A/B /Top", 0, nullptr},              // a directory with what it holds
      {"mv 1:1 /nothing /A/y", 1, "504"},
      {"mv 1:1 /Top/X.TXT /nowhere/y", 1, "does not exist"},
  };
  for (const Step& s : steps) {
    std::string out;
    EXPECT_EQ(s.status, Zk(s.args, &out)) << s.args << ": " << out;
    if (s.says) EXPECT_NE(std::string::npos, out.find(s.says)) << s.args << ": " << out;
  }
  EXPECT_NE(std::string::npos, Tool("ntfsfix -n " + part_).find("processed successfully"));
  EXPECT_EQ((std::vector<std::string>{"Another Long Name.txt", "X.TXT"}), Listing("/Top"));
  EXPECT_EQ(std::vector<std::string>{}, Listing("/A"));
  const std::string moved = Tool("ntfsinfo -F '/Top/Another Long Name.txt' " + part_);
  EXPECT_NE(std::string::npos, moved.find("'ANOTHE~1.TXT'")) << moved;
  EXPECT_NE(std::string::npos, moved.find("Number of Hard Links:\t 2")) << moved;
  EXPECT_EQ(std::string::npos, moved.find("LONGNA~1")) << moved;
  const std::string upper = Tool("ntfsinfo -F /Top/X.TXT " + part_);
  EXPECT_NE(std::string::npos, upper.find("Number of Hard Links:\t 1")) << upper;
  for (const char* f : {"/Top/X.TXT", "/Top/Another Long Name.txt"})
    EXPECT_EQ("hello", Tool("ntfscat " + part_ + " '" + f + "'")) << f;
  const std::string fls = Tool("fls -r -p " + part_);
  EXPECT_NE(std::string::npos, fls.find("Top/Another Long Name.txt")) << fls;
  EXPECT_EQ(std::string::npos, fls.find("A/B")) << fls;
}

}  // namespace

namespace {

TEST_F(NtfsCreate, AFullVolumeRefusesNewFilesBeforeWritingAnything) {
  if (!Ready()) return;
  ASSERT_EQ(0, Zk("mkdir 1:1 /Docs"));
  // A file takes every free cluster but two: too few for the index to grow by a block.
  std::string info;
  ASSERT_EQ(0, Zk("info 1:1", &info));
  const long free = InfoField(info, "free="), cluster = InfoField(info, "cluster=");
  ASSERT_GT(free, 2);
  zktest::RunCommand("head -c " + std::to_string((free - 2) * cluster) + " /dev/zero > " + dir_.path() + "/fill");
  ASSERT_EQ(0, Zk("put 1:1 /fill " + dir_.path() + "/fill"));
  PlacePartitionBack();
  const std::string before = zktest::ReadWholeFile(part_);
  for (const char* args : {"put 1:1 '/Docs/a new file.txt' ", "mkdir 1:1 /Docs/Sub", "mv 1:1 /fill '/Docs/the fill'"}) {
    std::string out;
    EXPECT_EQ(1, Zk(std::string(args) + (args[0] == 'p' ? dir_.path() + "/hello" : ""), &out)) << args;
    EXPECT_NE(std::string::npos, out.find("no room")) << args << ": " << out;
  }
  PlacePartitionBack();
  EXPECT_TRUE(before == zktest::ReadWholeFile(part_));
}

}  // namespace

namespace {

// Files the Linux driver wrote through a mount: its records keep an older end marker after the
// attributes' end, a $SECURITY_DESCRIPTOR of their own and a short $STANDARD_INFORMATION; a file
// with 31 hard links keeps its names in extension records named by an attribute list, and a file
// fragmented into 140 runs spreads its $DATA over extension records through a non-resident list. rm removes each of them: the
// names go, the clusters are free again (counted by the engine and by ntfsresize -i -f, which
// reports a used cluster no file owns), ntfsfix and the engine's check find nothing. A name of the
// linked file takes only itself away: the file, its data and its other names stay until the last.
TEST_F(NtfsCreate, DeletingFilesTheLinuxDriverWroteFreesTheirNamesClustersAndRecords) {
  if (!Ready()) return;
  if (!zktest::HaveTool("ntfs-3g") || !zktest::HaveTool("ntfsresize") || !zktest::HaveTool("ntfsfallocate"))
    GTEST_SKIP() << "ntfs-3g is not installed (see tools/debian-packages)";
  const std::string mnt = dir_.path() + "/mnt";
  if (!MountDriver()) GTEST_SKIP() << "the ntfs-3g driver cannot mount here (no FUSE)";
  int status = 0;
  zktest::RunCommand("cd " + mnt + " && mkdir A B && echo small > small.txt && head -c 100000 /dev/urandom > big.bin && "
                     "echo inside > A/inside.txt && head -c 50000 /dev/urandom > linked && "
                     "for i in $(seq 1 30); do ln linked \"A/link number $i with a long name\"; done && ln linked B/other && "
                     "echo keep > keep.txt; cd /; umount " + mnt, &status);
  ASSERT_EQ(0, status);
  // One cluster in two for 140 clusters: $DATA's runs spill into extension records.
  zktest::RunCommand("cd " + dir_.path() + " && " + zktest::kNtfsSbinPath + "ntfscp -q part.img hello frag && " +
                     "for i in $(seq 1 140); do " + zktest::kNtfsSbinPath + "ntfsfallocate -o $((i * 8192)) -l 4096 "
                     "part.img /frag >/dev/null 2>&1; done");
  PlacePartition();
  ASSERT_NE(std::string::npos, Tool("ntfsinfo -F /linked " + part_).find("$ATTRIBUTE_LIST"));
  ASSERT_NE(std::string::npos, Tool("ntfsinfo -F /frag " + part_).find("$ATTRIBUTE_LIST"));

  struct Case {
    const char* path;
    long clusters;  // freed by its removal
    const char* gone;  // a name that leaves with it
    const char* dir;   // ... from this directory
  } cases[] = {
      {"/small.txt", 0, "small.txt", "/"},
      {"/big.bin", 25, "big.bin", "/"},
      {"/A/inside.txt", 0, "inside.txt", "/A"},
      {"/A/link number 7 with a long name", 0, "link number 7 with a long name", "/A"},
      // 140 allocated clusters, the one its first bytes went to and the one of its attribute list,
      // which no longer fits the record (its $FILE_NAME went into an extension record).
      {"/frag", 142, "frag", "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string info;
    ASSERT_EQ(0, Zk("info 1:1", &info));
    const long freeBefore = InfoField(info, "free=");
    std::string out;
    ASSERT_EQ(0, Zk(std::string("rm 1:1 '") + c.path + "'", &out)) << out;
    ASSERT_EQ(0, Zk("info 1:1", &info));
    EXPECT_EQ(freeBefore + c.clusters, InfoField(info, "free="));
    const std::string listing = Tool(std::string("ntfsls -a -p ") + c.dir + " " + part_);
    EXPECT_EQ(std::string::npos, listing.find(c.gone)) << listing;
    EXPECT_NE(std::string::npos, Tool("ntfsfix -n " + part_).find("processed successfully"));
    int resize = 0;
    const std::string accounted = zktest::RunCommand(zktest::kNtfsSbinPath + "ntfsresize -i -f " + part_ + " 2>&1", &resize);
    EXPECT_EQ(0, resize) << accounted;
  }
  // The linked file lost one name: its other 31 stay, with their data, and the link count follows.
  EXPECT_EQ((std::vector<std::string>{"other"}), Listing("/B"));
  EXPECT_EQ(29u, Listing("/A").size());
  EXPECT_EQ(Tool("ntfscat " + part_ + " /linked"), Tool("ntfscat " + part_ + " /B/other"));
  EXPECT_EQ(50000u, Tool("ntfscat " + part_ + " /B/other").size());
  EXPECT_NE(std::string::npos, Tool("ntfsinfo -F /linked " + part_).find("Number of Hard Links:\t 31"));
  // Name by name: the clusters come free with the last name only.
  std::vector<std::string> names{"/linked"};
  for (int i = 1; i <= 30; ++i)
    if (i != 7) names.push_back("/A/link number " + std::to_string(i) + " with a long name");
  names.push_back("/B/other");
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    std::string info;
    ASSERT_EQ(0, Zk("info 1:1", &info));
    const long freeBefore = InfoField(info, "free=");
    std::string out;
    ASSERT_EQ(0, Zk("rm 1:1 '" + names[i] + "'", &out)) << out;
    ASSERT_EQ(0, Zk("info 1:1", &info));
    const long freed = InfoField(info, "free=") - freeBefore;
    if (i + 1 < names.size()) {
      // The data stays; the list's form (resident or in a cluster) and the index may take or give one.
      EXPECT_LE(std::labs(freed), 1);
      EXPECT_EQ(50000u, Tool("ntfscat " + part_ + " /B/other").size());
    } else {
      EXPECT_GE(freed, 13);
    }
    if (i % 10 == 0 || i + 1 == names.size()) {
      int resize = 0;
      const std::string accounted = zktest::RunCommand(zktest::kNtfsSbinPath + "ntfsresize -i -f " + part_ + " 2>&1", &resize);
      EXPECT_EQ(0, resize) << accounted;
    }
  }
  EXPECT_EQ((std::vector<std::string>{}), Listing("/B"));
  EXPECT_EQ((std::vector<std::string>{}), Listing("/A"));
  EXPECT_EQ((std::vector<std::string>{"A", "B", "keep.txt"}), Listing("/"));
  EXPECT_EQ("keep\n", Tool("ntfscat " + part_ + " keep.txt"));
  std::string checked;
  EXPECT_EQ(0, EngineCheck(&checked)) << checked;
}


// A file with 150 hard links keeps its names in extension records named by a non-resident
// attribute list. Removing one name rewrites that list: the other 150 names and the data stay, and
// the file goes with its last name only.
TEST_F(NtfsCreate, RemovingOneOfManyHardLinksKeepsTheFileUnderTheOthers) {
  if (!Ready()) return;
  if (!zktest::HaveTool("ntfs-3g") || !zktest::HaveTool("ntfsresize")) GTEST_SKIP() << "ntfs-3g is not installed";
  const std::string mnt = dir_.path() + "/mnt";
  if (!MountDriver()) GTEST_SKIP() << "the ntfs-3g driver cannot mount here (no FUSE)";
  int status = 0;
  zktest::RunCommand("cd " + mnt + " && head -c 30000 /dev/urandom > f && for i in $(seq 1 150); do ln f l$i; done; "
                     "cd /; umount " + mnt, &status);
  ASSERT_EQ(0, status);
  PlacePartition();
  const std::string data = Tool("ntfscat " + part_ + " /f");
  ASSERT_EQ(30000u, data.size());
  std::string out;
  for (const char* name : {"/l77", "/f", "/l1"}) ASSERT_EQ(0, Zk(std::string("rm 1:1 ") + name, &out)) << name << out;
  const std::string info = Tool("ntfsinfo -F /l2 " + part_);
  EXPECT_NE(std::string::npos, info.find("Number of Hard Links:\t 148")) << info;
  EXPECT_EQ(148u, Listing("/").size());
  for (const char* name : {"/l2", "/l76", "/l78", "/l150"}) EXPECT_TRUE(data == Tool("ntfscat " + part_ + " " + name)) << name;
  ExpectCheckersAccept();
}

// Moving one name of a file that has others moves that name only: the other names stay where they
// were, every name reads the same data, and the link count is unchanged. A file whose base record
// has no room for the new name (150 links, their names spread over extension records) gets the new
// name where the old one lay.
TEST_F(NtfsCreate, MovingOneOfAFilesHardLinksKeepsTheOthers) {
  if (!Ready()) return;
  if (!zktest::HaveTool("ntfs-3g") || !zktest::HaveTool("ntfsresize")) GTEST_SKIP() << "ntfs-3g is not installed";
  const std::string mnt = dir_.path() + "/mnt";
  if (!MountDriver()) GTEST_SKIP() << "the ntfs-3g driver cannot mount here (no FUSE)";
  int status = 0;
  zktest::RunCommand("cd " + mnt + " && mkdir d && head -c 3000 /dev/urandom > f && ln f g && ln f h && "
                     "head -c 30000 /dev/urandom > m && for i in $(seq 1 150); do ln m l$i; done; cd /; umount " + mnt,
                     &status);
  ASSERT_EQ(0, status);
  PlacePartition();
  const std::string small = Tool("ntfscat " + part_ + " /f");
  ASSERT_EQ(3000u, small.size());
  struct Case {
    const char* from;
    const char* to;
    const char* stays;  // another name of the same file
    int links;
  } cases[] = {
      {"/f", "/d/Moved Name.txt", "/g", 3},
      {"/g", "/G2.TXT", "/h", 3},  // in the same directory, as a valid 8.3 name
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " to " + c.to);
    std::string out;
    ASSERT_EQ(0, Zk(std::string("mv 1:1 ") + c.from + " '" + c.to + "'", &out)) << out;
    EXPECT_TRUE(small == Tool("ntfscat " + part_ + " '" + c.to + "'"));
    EXPECT_TRUE(small == Tool("ntfscat " + part_ + " " + c.stays));
    EXPECT_NE(std::string::npos, Tool("ntfscat " + part_ + " " + c.from).find("No such file"));
    const std::string info = Tool("ntfsinfo -F " + std::string(c.stays) + " " + part_);
    EXPECT_NE(std::string::npos, info.find("Number of Hard Links:\t " + std::to_string(c.links))) << info.substr(0, 600);
    EXPECT_NE(std::string::npos, Tool("ntfsfix -n " + part_).find("processed successfully"));
    int resize = 0;
    const std::string accounted =
        zktest::RunCommand(zktest::kNtfsSbinPath + "ntfsresize -i -f " + part_ + " 2>&1", &resize);
    EXPECT_EQ(0, resize) << accounted;
  }
  EXPECT_EQ((std::vector<std::string>{"Moved Name.txt"}), Listing("/d"));
  EXPECT_EQ(154u, Listing("/").size());  // d, G2.TXT, h, m and l1 to l150
  // The file whose base record is full.
  const std::string large = Tool("ntfscat " + part_ + " /m");
  std::string out;
  ASSERT_EQ(0, Zk("mv 1:1 /l7 /d/x", &out)) << out;
  EXPECT_TRUE(large == Tool("ntfscat " + part_ + " /d/x"));
  EXPECT_TRUE(large == Tool("ntfscat " + part_ + " /l8"));
  EXPECT_NE(std::string::npos, Tool("ntfscat " + part_ + " /l7").find("No such file"));
  EXPECT_NE(std::string::npos, Tool("ntfsinfo -F /m " + part_).find("Number of Hard Links:\t 151"));
  EXPECT_EQ((std::vector<std::string>{"Moved Name.txt", "x"}), Listing("/d"));
  EXPECT_NE(std::string::npos, Tool("ntfsfix -n " + part_).find("processed successfully"));
  int resize = 0;
  const std::string accounted = zktest::RunCommand(zktest::kNtfsSbinPath + "ntfsresize -i -f " + part_ + " 2>&1", &resize);
  EXPECT_EQ(0, resize) << accounted;
  std::string checked;
  EXPECT_EQ(0, EngineCheck(&checked)) << checked;
}

// Renaming a name of a file whose base record is full (made by ntfs-3g: 150 hard links, their
// names spread over extension records; files with 60 named streams, with a second name and
// without; a file with two names and two streams filling its record, without a list): the new
// name goes where there is room, in the record the old name left, in a record of its own that the
// list names, or in the base record once a stream has moved out of it. Every name of every file
// reads the same data and streams, link counts are as before, and the checkers accept the volume.
TEST_F(NtfsCreate, RenamingANameOfAFileWithAFullBaseRecordFindsRoomForTheNewName) {
  if (!Ready()) return;
  if (!zktest::HaveTool("ntfs-3g") || !zktest::HaveTool("ntfsresize") || !zktest::HaveTool("python3"))
    GTEST_SKIP() << "ntfs-3g is not installed";
  const std::string mnt = dir_.path() + "/mnt";
  if (!MountDriver()) GTEST_SKIP() << "the ntfs-3g driver cannot mount here (no FUSE)";
  // Every name: its file's inode, md5, link count and streams' md5 (the paths apart).
  const std::string sums =
      "python3 -c \"import os, hashlib\nfor d, _, fs in sorted(os.walk('.')):\n for f in sorted(fs):\n"
      "  p = os.path.join(d, f); st = os.stat(p)\n"
      "  s = [hashlib.md5(n.encode() + os.getxattr(p, n)).hexdigest() for n in sorted(os.listxattr(p))]\n"
      "  print(st.st_ino, st.st_nlink, hashlib.md5(open(p, 'rb').read()).hexdigest(), ' '.join(s))\" | sort";
  int status = 0;
  zktest::RunCommand("cd " + mnt + " && mkdir d && head -c 30000 /dev/urandom > m && for i in $(seq 1 150); do "
                     "ln m l$i; done && head -c 5000 /dev/urandom > s && ln s s2 && head -c 5000 /dev/urandom > u && "
                     "head -c 10 /dev/urandom > t && ln t t2 && python3 -c \"import os\n"
                     "for i in range(60): os.setxattr('s', 'user.s%d' % i, os.urandom(300))\n"
                     "for i in range(60): os.setxattr('u', 'user.s%d' % i, os.urandom(300))\n"
                     "for i in range(2): os.setxattr('t', 'user.t%d' % i, os.urandom(370))\" && " + sums +
                     " > ../before; cd /; umount " + mnt,
                     &status);
  ASSERT_EQ(0, status);
  PlacePartition();
  const char* const renames[][2] = {
      {"/l7", "/d/x"},                                                     // shorter, in another directory
      {"/l100", "/l100 renamed to a name much longer than any before it"},  // longer, same directory
      {"/m", "/d/m renamed"},                                              // a name of the base record
      {"/s", "/s renamed to a longer name beside its sixty streams"},      // the file with streams
      {"/u", "/d/u, its only name, renamed to a longer one"},             // one name, its streams apart
      {"/t", "/t renamed to a name its record has no room for"},          // no list: a stream moves out
  };
  for (const auto& rename : renames) {
    std::string out;
    EXPECT_EQ(0, Zk(std::string("mv 1:1 '") + rename[0] + "' '" + rename[1] + "'", &out)) << rename[0] << ": " << out;
  }
  PlacePartitionBack();
  ASSERT_TRUE(MountDriver("-o ro "));
  const std::string listing = zktest::RunCommand("cd " + mnt + " && ls -a . d");
  const std::string after = zktest::RunCommand("cd " + mnt + " && " + sums + "; cd /; umount " + mnt);
  EXPECT_TRUE(zktest::ReadWholeFile(dir_.path() + "/before") == after) << after.substr(0, 400);
  for (const auto& rename : renames) {
    const std::string to = std::string(rename[1]).substr(std::string(rename[1]).rfind('/') + 1);
    const std::string from = std::string(rename[0]).substr(1);
    EXPECT_NE(std::string::npos, listing.find("\n" + to + "\n")) << to;
    EXPECT_EQ(std::string::npos, listing.find("\n" + from + "\n")) << from;
  }
  // The file without a list has one now: a stream left its base record for the new name.
  EXPECT_NE(std::string::npos, Tool("ntfsinfo -F /t2 " + part_).find("$ATTRIBUTE_LIST"));
  ExpectCheckersAccept();
}

}  // namespace

namespace {

// Files whose attribute list names their records (300 hard links; 200 named streams) and whose
// data is small enough to live in a record: put grows it in its record, moves it to clusters and
// cuts it again; the list stays true, and the other names and streams are as they were.
TEST_F(NtfsCreate, TheSmallDataOfFilesWithAnAttributeListGrowsAndShrinks) {
  if (!Ready()) return;
  if (!zktest::HaveTool("ntfs-3g") || !zktest::HaveTool("ntfsresize") || !zktest::HaveTool("python3"))
    GTEST_SKIP() << "ntfs-3g is not installed";
  const std::string mnt = dir_.path() + "/mnt";
  if (!MountDriver()) GTEST_SKIP() << "the ntfs-3g driver cannot mount here (no FUSE)";
  int status = 0;
  // The streams' values, hashed through the driver.
  const std::string streamsHash = "python3 -c \"import os, hashlib; h = hashlib.md5(); "
                                  "[h.update(os.getxattr('" + mnt + "/streams', n)) for n in sorted(os.listxattr('" +
                                  mnt + "/streams'))]; print(len(os.listxattr('" + mnt + "/streams')), h.hexdigest())\"";
  zktest::RunCommand("cd " + mnt + " && head -c 100 /dev/urandom > links && for i in $(seq 1 300); do ln links l$i; done && "
                     "head -c 60 /dev/urandom > streams && python3 -c \"import os\nfor i in range(200): "
                     "os.setxattr('streams', 'user.s%d' % i, os.urandom(100))\"; cd /; umount " + mnt, &status);
  ASSERT_EQ(0, status);
  const std::string streamsBefore =
      zktest::RunCommand(zktest::kNtfsSbinPath + "ntfs-3g -o ro " + part_ + " " + mnt + " && " + streamsHash + "; umount " + mnt);
  ASSERT_EQ(0u, streamsBefore.find("200 ")) << streamsBefore;
  PlacePartition();
  for (const char* path : {"/links", "/streams"})
    ASSERT_NE(std::string::npos, Tool(std::string("ntfsinfo -F ") + path + " " + part_).find("$ATTRIBUTE_LIST")) << path;

  struct Case {
    const char* path;
    std::size_t size;  // the new contents' length (each put replaces the last)
  } cases[] = {
      {"/links", 300},     // grows in its record, or into clusters where the record is full
      {"/links", 200000},  // into clusters
      {"/links", 10},      // cut, kept in clusters
      {"/streams", 90},
      {"/streams", 70000},
      {"/streams", 5},
  };
  const std::string host = dir_.path() + "/contents";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " to " + std::to_string(c.size));
    zktest::RunCommand("head -c " + std::to_string(c.size) + " /dev/urandom > " + host);
    std::string out;
    ASSERT_EQ(0, Zk(std::string("put 1:1 ") + c.path + " " + host, &out)) << out;
    EXPECT_TRUE(zktest::ReadWholeFile(host) == Tool(std::string("ntfscat ") + part_ + " " + c.path));
    EXPECT_NE(std::string::npos, Tool("ntfsfix -n " + part_).find("processed successfully"));
    int resize = 0;
    const std::string accounted = zktest::RunCommand(zktest::kNtfsSbinPath + "ntfsresize -i -f " + part_ + " 2>&1", &resize);
    EXPECT_EQ(0, resize) << accounted;
  }
  // Every name of the linked file reads its last contents; the streams are as they were.
  const std::string links = Tool("ntfscat " + part_ + " /links");
  EXPECT_EQ(10u, links.size());
  for (const char* name : {"/l1", "/l150", "/l300"}) EXPECT_TRUE(links == Tool("ntfscat " + part_ + " " + name)) << name;
  EXPECT_NE(std::string::npos, Tool("ntfsinfo -F /l7 " + part_).find("Number of Hard Links:\t 301"));
  PlacePartitionBack();
  EXPECT_EQ(streamsBefore, zktest::RunCommand(zktest::kNtfsSbinPath + "ntfs-3g -o ro " + part_ + " " + mnt + " && " +
                                              streamsHash + "; umount " + mnt));
  std::string checked;
  EXPECT_EQ(0, EngineCheck(&checked)) << checked;
}

}  // namespace

namespace {

// Small data in a record that a resident named stream fills to the last bytes: the record cannot
// hold even the form without clusters, so the data goes to an extension record of its own before
// it grows into clusters. Without an attribute list the base record cannot hold the new list
// either: the stream goes first. Every stream keeps its value, the data reads back whole.
TEST_F(NtfsCreate, SmallDataInAFullRecordMovesOutBeforeItGrowsIntoClusters) {
  if (!Ready()) return;
  if (!zktest::HaveTool("ntfs-3g") || !zktest::HaveTool("ntfsresize") || !zktest::HaveTool("python3"))
    GTEST_SKIP() << "ntfs-3g is not installed";
  const std::string mnt = dir_.path() + "/mnt";
  if (!MountDriver()) GTEST_SKIP() << "the ntfs-3g driver cannot mount here (no FUSE)";
  int status = 0;
  // "plain": one stream, no list; "listed": 200 streams, a list in clusters, two streams left in
  // the base record beside the data.
  zktest::RunCommand("cd " + mnt + " && head -c 10 /dev/urandom > plain && head -c 10 /dev/urandom > listed && "
                     "python3 -c \"import os\nos.setxattr('plain', 'user.zz', os.urandom(100))\n"
                     "for i in range(200): os.setxattr('listed', 'user.s%d' % i, os.urandom(100))\"; cd /; umount " + mnt,
                     &status);
  ASSERT_EQ(0, status);
  PlacePartition();
  const std::string streamsHash =
      "python3 -c \"import os, hashlib\nfor f in ('plain', 'listed'):\n h = hashlib.md5()\n"
      " for n in sorted(os.listxattr('" + mnt + "/' + f)): h.update(n.encode() + os.getxattr('" + mnt + "/' + f, n))\n"
      " print(f, len(os.listxattr('" + mnt + "/' + f)), h.hexdigest())\"";
  for (const char* name : {"plain", "listed"}) {
    SCOPED_TRACE(name);
    // The first resident named stream of the base record grows until fewer than 8 bytes are left.
    ASSERT_EQ(ZK_OK, Load(true));
    std::vector<std::uint8_t> entry;
    const std::u16string wide(name, name + std::char_traits<char>::length(name));
    ASSERT_EQ(ZK_OK, volume_->LookupName(wide.c_str(), ntfs::FRS_ROOT, &entry));
    ASSERT_EQ(ZK_OK, volume_->OpenFrs(static_cast<std::uint32_t>(zk::LoadLE64(entry.data())), FRS_MODE_READ_IN_USE, &frs_));
    const std::uint32_t frsSize = volume_->GetFrsSize();
    const std::uint8_t* a = nullptr;
    ASSERT_EQ(ZK_OK, ntfs::FindAttribute(frs_->BaseRecord(), frsSize, ntfs::ATTR_DATA, 0, nullptr, -1, true, &a))
        << "the data is not in the base record";
    std::u16string stream;
    for (ZKRESULT w = ntfs::FirstAttribute(frs_->BaseRecord(), frsSize, &a); w == ZK_OK && stream.empty();
         w = ntfs::NextAttribute(frs_->BaseRecord(), frsSize, &a)) {
      const auto* h = ntfs::AttributeAt(a);
      if (h->type == ntfs::ATTR_END) break;
      if (h->type == ntfs::ATTR_DATA && h->nameLength && !h->nonResident)
        for (std::uint32_t i = 0; i < h->nameLength; ++i) stream += static_cast<char16_t>(zk::LoadLE16(a + h->nameOffset + 2 * i));
    }
    ASSERT_FALSE(stream.empty()) << "no resident stream in the base record";
    const auto* rh = ntfs::RecordHeader(frs_->BaseRecord());
    NTFS_ATTRIBUTE* s = nullptr;
    ASSERT_EQ(ZK_OK, frs_->OpenAttribute(ATTR_MODE_RESIDENT, ntfs::ATTR_DATA, static_cast<std::int32_t>(stream.size()),
                                         stream.data(), -1, &s));
    std::uint32_t length = 0;
    const std::uint8_t* value = s->GetResidentValue(&length);
    std::vector<std::uint8_t> grown(value, value + length);
    frs_->CloseAttribute(s);
    grown.resize(length + ((rh->bytesAllocated.Get() - rh->bytesInUse.Get()) & ~7u), 'v');
    ASSERT_EQ(ZK_OK, frs_->RewriteResident(ntfs::ATTR_DATA, static_cast<std::int32_t>(stream.size()), stream.data(),
                                           grown.data(), static_cast<std::uint32_t>(grown.size()), false));
    ASSERT_LT(rh->bytesAllocated.Get() - rh->bytesInUse.Get(), 8u);
    ASSERT_EQ(ZK_OK, volume_->CloseFrs(frs_));
    CloseFileSystem(fs_);
    fs_ = nullptr;
    volume_ = nullptr;
    zkLibClose();
  }
  PlacePartitionBack();
  const std::string streamsBefore =
      zktest::RunCommand(zktest::kNtfsSbinPath + "ntfs-3g -o ro " + part_ + " " + mnt + " && " + streamsHash + "; umount " + mnt);
  ASSERT_NE(std::string::npos, streamsBefore.find("listed 200 ")) << streamsBefore;
  const std::string host = dir_.path() + "/contents";
  for (const char* path : {"/plain", "/listed"}) {
    SCOPED_TRACE(path);
    zktest::RunCommand("head -c 70000 /dev/urandom > " + host);
    std::string out;
    ASSERT_EQ(0, Zk(std::string("put 1:1 ") + path + " " + host, &out)) << out;
    EXPECT_TRUE(zktest::ReadWholeFile(host) == Tool(std::string("ntfscat ") + part_ + " " + path));
    EXPECT_NE(std::string::npos, Tool("ntfsfix -n " + part_).find("processed successfully"));
    int resize = 0;
    const std::string accounted = zktest::RunCommand(zktest::kNtfsSbinPath + "ntfsresize -i -f " + part_ + " 2>&1", &resize);
    EXPECT_EQ(0, resize) << accounted;
  }
  EXPECT_NE(std::string::npos, Tool("ntfsinfo -F /plain " + part_).find("$ATTRIBUTE_LIST"));
  PlacePartitionBack();
  EXPECT_EQ(streamsBefore, zktest::RunCommand(zktest::kNtfsSbinPath + "ntfs-3g -o ro " + part_ + " " + mnt + " && " +
                                              streamsHash + "; umount " + mnt));
  std::string checked;
  EXPECT_EQ(0, EngineCheck(&checked)) << checked;
}

}  // namespace

namespace {

// Small data in a record without an attribute list, filled to the last bytes by a resident
// attribute of another type: the data, which must grow into clusters, moves to a record of its own,
// and the record cannot hold the list that names it until that attribute goes to a record of its
// own first. It keeps its value there; the data reads back whole. The second file's records make
// $MFT grow, and its mirror follows.
TEST_F(NtfsCreate, AFullRecordLetsItsLargestMovableAttributeOfAnyTypeGoFirst) {
  if (!Ready()) return;
  const std::string host = dir_.path() + "/contents";
  struct Case {
    const char* path;
    std::uint32_t type;
    std::u16string name;
  } cases[] = {
      {"/ea", 0xE0, u""},                      // $EA
      {"/logged", 0x100, u"$TXF_DATA"},        // $LOGGED_UTILITY_STREAM
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    zktest::RunCommand("head -c 10 /dev/urandom > " + host);
    std::string out;
    ASSERT_EQ(0, Zk(std::string("put 1:1 ") + c.path + " " + host, &out)) << out;
    ASSERT_EQ(ZK_OK, Load(true));
    std::vector<std::uint8_t> entry;
    const std::u16string wide(c.path + 1, c.path + std::char_traits<char>::length(c.path));
    ASSERT_EQ(ZK_OK, volume_->LookupName(wide.c_str(), ntfs::FRS_ROOT, &entry));
    ASSERT_EQ(ZK_OK, volume_->OpenFrs(static_cast<std::uint32_t>(zk::LoadLE64(entry.data())), FRS_MODE_READ_IN_USE, &frs_));
    const auto* rh = ntfs::RecordHeader(frs_->BaseRecord());
    const auto nameLength = static_cast<std::uint32_t>(c.name.size());
    const std::uint32_t header = (24 + 2 * nameLength + 7) & ~7u;
    const std::uint32_t room = (rh->bytesAllocated.Get() - rh->bytesInUse.Get()) & ~7u;
    ASSERT_GT(room, header + 64);
    std::vector<std::uint8_t> value(room - header);
    for (std::size_t i = 0; i < value.size(); ++i) value[i] = static_cast<std::uint8_t>(i * 7 + 1);
    ASSERT_EQ(ZK_OK, frs_->AddResidentAttribute(c.type, nameLength, c.name.data(), value.data(),
                                                static_cast<std::uint32_t>(value.size())));
    ASSERT_LT(rh->bytesAllocated.Get() - rh->bytesInUse.Get(), 8u);
    ASSERT_EQ(ZK_OK, frs_->Write());
    ASSERT_EQ(ZK_OK, volume_->CloseFrs(frs_));
    frs_ = nullptr;
    CloseFileSystem(fs_);
    fs_ = nullptr;
    volume_ = nullptr;
    zkLibClose();

    zktest::RunCommand("head -c 70000 /dev/urandom > " + host);
    ASSERT_EQ(0, Zk(std::string("put 1:1 ") + c.path + " " + host, &out)) << out;
    EXPECT_TRUE(zktest::ReadWholeFile(host) == Tool(std::string("ntfscat ") + part_ + " " + c.path));
    const std::string attribute = Tool("ntfscat -a " + std::to_string(c.type) +
                                       (c.name.empty() ? std::string() : " -n '$TXF_DATA'") + " " + part_ + " " + c.path);
    EXPECT_TRUE(std::string(value.begin(), value.end()) == attribute) << "the attribute lost its value";
    const std::string info = Tool("ntfsinfo -F " + std::string(c.path) + " " + part_);
    EXPECT_NE(std::string::npos, info.find("$ATTRIBUTE_LIST")) << info;
    ExpectCheckersAccept();
  }
}

}  // namespace
