// Volumes whose files need attribute lists (made through ntfs-3g at 4 KiB and 64 KiB clusters)
// through the zkengine commands other than resize: copied into less and into more room, stored and
// restored with --fit into less room, checked, and their list-bearing files removed under one name,
// renamed under one name and given new contents, then checked and repaired. After each the volume
// is judged by ntfsresize -i -f and ntfsfix -n, and through an ntfs-3g mount every file's and
// stream's md5, every hard link (inode) and every link count is what the command should leave.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/engine/fs/ntfs/ntfs_disk_fixture.h"
#include "tests/engine/fs/ntfs/ntfs_list_shapes.h"
#include "tests/support/run_command.h"

namespace {

using zktest::kListShapes;
using zktest::kListShapeSums;
using zktest::LIST_SHAPE;

// One line of kListShapeSums: a file as ntfs-3g shows it.
struct SEEN {
  std::string inode;
  int links = 0;
  std::string md5, streams;
  bool operator==(const SEEN&) const = default;
};
using FILES = std::map<std::string, SEEN>;

FILES ParseSums(const std::string& text) {
  FILES files;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string path;
    SEEN seen;
    fields >> path >> seen.inode >> seen.links >> seen.md5;
    std::getline(fields, seen.streams);
    files[path] = seen;
  }
  return files;
}

// What differs between the files expected and those seen, one path a line (the first few).
std::string Differences(const FILES& expected, const FILES& seen) {
  std::string out;
  int n = 0;
  auto line = [](const SEEN& f) { return f.inode + " " + std::to_string(f.links) + " " + f.md5 + f.streams.substr(0, 40); };
  auto say = [&](const std::string& path, const std::string& what) {
    if (n++ < 8) out += "  " + path + ": " + what + "\n";
  };
  for (const auto& [path, e] : expected) {
    const auto s = seen.find(path);
    if (s == seen.end())
      say(path, "missing");
    else if (!(s->second == e))
      say(path, "expected " + line(e) + ", seen " + line(s->second));
  }
  for (const auto& [path, s] : seen)
    if (!expected.count(path)) say(path, "not expected");
  return out;
}

class NtfsListShapeCommands : public zktest::NtfsDiskFixture, public ::testing::WithParamInterface<LIST_SHAPE> {
 protected:
  // zkengine over the disks in the map's order ("PATH" or "PATH writable").
  int Zk(const std::vector<std::string>& disks, const std::string& args, std::string* out) {
    std::string map;
    for (const std::string& d : disks) map += d + "\n";
    std::ofstream(dir_.path() + "/map") << map;
    int status = 0;
    *out = zktest::RunCommand("ZK_DISKMAP=" + dir_.path() + "/map " + std::string(ZK_TEST_BIN) + "/zkengine " + args +
                                  " 2>&1",
                              &status);
    return status;
  }
  int Tool(const std::string& command, std::string* out = nullptr) {
    int status = 0;
    const std::string said = zktest::RunCommand(zktest::kNtfsSbinPath + command + " 2>&1", &status);
    if (out) *out = said;
    return status;
  }
  // A disk of `mib` MiB in the test folder with an empty DOS partition table.
  std::string EmptyDisk(const std::string& name, int mib) {
    const std::string path = dir_.path() + "/" + name;
    std::string out;
    Tool("rm -f " + path + "; truncate -s " + std::to_string(mib) + "M " + path + " && echo 'label: dos' | sfdisk -q " +
             path,
         &out);
    return path;
  }
  // The disk's first partition copied out and judged: ntfsresize -i -f and ntfsfix -n clean, and
  // through an ntfs-3g mount the files as expected.
  void Judge(const std::string& disk, const FILES& expected, const std::string& when) {
    SCOPED_TRACE(when);
    std::string out;
    Tool("sfdisk -d " + disk, &out);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(start= *(\d+), size= *(\d+))"))) << out;
    const std::string judged = dir_.path() + "/judged.img", mnt = dir_.path() + "/mnt";
    ASSERT_EQ(0, Tool("rm -f " + judged + "; dd if=" + disk + " of=" + judged + " bs=512 skip=" + m[1].str() +
                          " count=" + m[2].str() + " conv=sparse status=none",
                      &out));
    EXPECT_EQ(0, Tool("ntfsresize -i -f " + judged, &out)) << out;
    EXPECT_EQ(0, Tool("ntfsfix -n " + judged, &out)) << out;
    ASSERT_EQ(0, Tool("ntfs-3g -o ro " + judged + " " + mnt + " && (cd " + mnt + " && " + kListShapeSums + ") > " +
                          dir_.path() + "/now; umount " + mnt,
                      &out))
        << out;
    const FILES seen = ParseSums(zktest::ReadWholeFile(dir_.path() + "/now"));
    EXPECT_TRUE(seen == expected) << Differences(expected, seen);
  }
  // Runs the command, which must succeed.
  void ZkOk(const std::vector<std::string>& disks, const std::string& args) {
    std::string out;
    EXPECT_EQ(0, Zk(disks, args, &out)) << args << ": " << out;
  }
};

// One edit of the shape's files ("rm PATH", "mv PATH NEWPATH", "put PATH") as `zkengine ntfs`
// arguments, and what it leaves in `files`: rm drops the name and lowers the others' link count,
// mv renames the one name, put gives the file (under every name) the host file's contents.
std::string Edit(const std::string& edit, const std::string& contents, const std::string& contentsMd5, FILES* files) {
  std::istringstream words(edit);
  std::string op, path, to;
  words >> op >> path >> to;
  const std::string args =
      "ntfs " + op + " 1:1 /" + path + (op == "mv" ? " /" + to : op == "put" ? " " + contents : "");
  const auto at = files->find("./" + path);
  if (at == files->end()) return args;
  const SEEN file = at->second;
  if (op == "rm") {
    files->erase(at);
    for (auto& [_, f] : *files)
      if (f.inode == file.inode) --f.links;
  } else if (op == "mv") {
    files->erase(at);
    (*files)["./" + to] = file;
  } else if (op == "put") {
    for (auto& [_, f] : *files)
      if (f.inode == file.inode) f.md5 = contentsMd5;
  }
  return args;
}

TEST_P(NtfsListShapeCommands, EveryCommandKeepsEveryFileStreamAndLink) {
  const LIST_SHAPE& shape = GetParam();
  MakeVolume({"sfdisk", "mkntfs", "ntfs-3g", "ntfsresize", "ntfsfix", "python3", "md5sum"},
             zktest::ListShapeVolume(shape.cluster, shape.fill, shape.mib) +
                 "; head -c 70000 /dev/urandom > contents");
  if (!Ready()) return;
  if (std::ifstream(dir_.path() + "/nofuse")) GTEST_SKIP() << "the ntfs-3g driver cannot mount here";
  FILES files = ParseSums(zktest::ReadWholeFile(dir_.path() + "/sums"));
  ASSERT_FALSE(files.empty());
  const std::string source = disk_, writable = disk_ + " writable";
  const int less = shape.mib * 5 / 8, more = shape.mib + 16;

  // Into less and into more room by copy, then stored and restored with --fit into less room.
  const std::string smaller = EmptyDisk("smaller.img", shape.mib * 2);
  ZkOk({source, smaller + " writable"}, "--yes copy 1:1 --to-disk 2 --size " + std::to_string(less) + "M");
  Judge(smaller, files, "copy --size " + std::to_string(less) + "M");
  const std::string larger = EmptyDisk("larger.img", shape.mib * 2);
  ZkOk({source, larger + " writable"}, "--yes copy 1:1 --to-disk 2 --size " + std::to_string(more) + "M");
  Judge(larger, files, "copy --size " + std::to_string(more) + "M");
  Tool("rm -f " + smaller + " " + larger);
  const std::string image = dir_.path() + "/stored.zki";
  ZkOk({source}, "image create " + image + " --disk 1");
  const std::string room = EmptyDisk("room.img", less + 1);
  ZkOk({room + " writable"}, "--yes image restore " + image + " --disk 1 --fit");
  Judge(room, files, "image restore --fit into " + std::to_string(less) + " MiB");
  Tool("rm -f " + room + " " + image);

  std::string out;
  EXPECT_EQ(0, Zk({writable}, "check 1:1", &out)) << out;
  EXPECT_NE(std::string::npos, out.find("no problems found")) << out;

  // The list-bearing files removed under one name, renamed under one name, given new contents.
  std::string contentsMd5;
  Tool("md5sum < " + dir_.path() + "/contents | cut -c1-32", &contentsMd5);
  contentsMd5.resize(32);
  std::istringstream edits(shape.edits);
  for (std::string edit; std::getline(edits, edit, ';');) {
    ZkOk({writable}, Edit(edit, dir_.path() + "/contents", contentsMd5, &files));
    Judge(source, files, "ntfs " + edit);
  }
  EXPECT_EQ(0, Zk({writable}, "check 1:1", &out)) << out;
  EXPECT_NE(std::string::npos, out.find("no problems found")) << out;
  ZkOk({writable}, "--yes check 1:1");
  Judge(source, files, "check --yes");
}

INSTANTIATE_TEST_SUITE_P(Shapes, NtfsListShapeCommands, ::testing::ValuesIn(kListShapes), zktest::ListShapeTestName);

}  // namespace
