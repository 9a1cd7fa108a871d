// The same random sequence of changes (directories made, moved and deleted, files made and
// rewritten, renamed, moved across directories, deleted) through zkengine ntfs on one copy of a volume made by mkntfs, and
// through the ntfs-3g driver mounted over another copy. After every batch both copies hold the same
// tree (fls) with the same contents (ntfscat), and ours is clean for ntfsfix -n and ntfsresize's
// full walk. The driver makes no 8.3 names: on its copy every file has one name and one link; on
// ours a name that is no valid upper-case 8.3 name has the 8.3 name a model of the rule expects
// (basis name, numeric tail rising past the names the directory holds) and two links.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/engine/fs/ntfs/ntfs_disk_fixture.h"

namespace {

// The volume as zkengine names it: disk and partition.
const std::string kVolume = "1:1";

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The names a directory holds, long and 8.3, compared without case.
struct DIRECTORY {
  std::set<std::string> names;  // upper case
};

struct FILE_MODEL {
  std::string content;
  std::string shortName;  // empty: the name is its own 8.3 name
};

// Param: the cluster size of the volume (4 KiB is mkntfs's own choice here; on 8 and 64 KiB clusters
// the 4 KiB index blocks are smaller than a cluster).
class NtfsDifferential : public zktest::NtfsDiskFixture, public ::testing::WithParamInterface<std::uint32_t> {
 protected:
  void SetUp() override {
    MakeVolume({"mkntfs", "ntfs-3g", "ntfscat", "ntfsinfo", "ntfsfix", "ntfsresize", "fls"},
               "truncate -s 24M disk.img; printf 'label: dos\\n,,7\\n' | sfdisk -q disk.img; "
               "size=$(sfdisk -d disk.img | sed -n 's/.*size= *\\([0-9]*\\),.*/\\1/p'); "
               "truncate -s $((size * 512)) part.img; mkntfs -q -F -Q " +
                   (GetParam() == 4096 ? std::string() : "-c " + std::to_string(GetParam())) +
                   " -p 2048 -H 255 -S 63 part.img >/dev/null; cp part.img ref.img; mkdir mnt");
    if (!Ready()) return;
    ref_ = dir_.path() + "/ref.img";
    mnt_ = dir_.path() + "/mnt";
    zktest::RunCommand("echo '" + disk_ + " writable' > " + dir_.path() + "/map");
    if (!Mount()) GTEST_SKIP() << "the ntfs-3g driver cannot mount here (no FUSE)";
    dirs_[""] = DIRECTORY{};
  }
  void TearDown() override {
    if (mounted_) zktest::RunCommand("umount " + mnt_ + " 2>/dev/null");
    zktest::NtfsDiskFixture::TearDown();
  }
  bool Mount() {
    int status = 0;
    zktest::RunCommand(zktest::kNtfsSbinPath + "ntfs-3g " + ref_ + " " + mnt_ + " 2>&1", &status);
    mounted_ = status == 0;
    return mounted_;
  }
  void Unmount() {
    zktest::RunCommand("umount " + mnt_ + " 2>&1");
    mounted_ = false;
  }
  void Zk(const std::string& args) {
    int status = 0;
    const std::string out = zktest::RunCommand("ZK_DISKMAP=" + dir_.path() + "/map " + std::string(ZK_TEST_BIN) +
                                                   "/zkengine ntfs " + args + " 2>&1",
                                               &status);
    EXPECT_EQ(0, status) << args << ": " << out;
  }
  static std::string Quote(const std::string& s) { return "'" + s + "'"; }
  static std::string Parent(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash);
  }
  static std::string Leaf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

  // The 8.3 name our rule gives a long name in the directory (names here are ASCII letters,
  // digits, spaces and one dot): the basis drops the spaces and keeps at most 8 characters; its
  // "~1" follows a base of up to 6 and covers the end of a longer one (the last two of 8, so 7 keep
  // 5); a higher tail takes more of the base where the 8 would be passed.
  std::string ShortNameFor(const std::string& name, const DIRECTORY& d) {
    const auto dot = name.rfind('.');
    std::string base = Upper(dot == std::string::npos ? name : name.substr(0, dot));
    std::string ext = Upper(dot == std::string::npos ? "" : name.substr(dot + 1)).substr(0, 3);
    base.erase(std::remove(base.begin(), base.end(), ' '), base.end());
    const std::size_t length = std::min<std::size_t>(base.size(), 8);
    const std::size_t at = length <= 6 ? length : length - 2;
    for (int k = 1;; ++k) {
      const std::string tail = "~" + std::to_string(k);
      const std::string candidate =
          base.substr(0, std::min(at, 8 - tail.size())) + tail + (ext.empty() ? "" : "." + ext);
      if (!d.names.count(candidate)) return candidate;
    }
  }
  static bool Valid83(const std::string& name) { return name == Upper(name) && name.find(' ') == std::string::npos; }

  void Add(const std::string& path, const std::string& content) {
    DIRECTORY& d = dirs_[Parent(path)];
    FILE_MODEL f;
    f.content = content;
    if (!Valid83(Leaf(path))) f.shortName = ShortNameFor(Leaf(path), d);
    d.names.insert(Upper(Leaf(path)));
    if (!f.shortName.empty()) d.names.insert(f.shortName);
    files_[path] = f;
  }
  void Forget(const std::string& path) {
    DIRECTORY& d = dirs_[Parent(path)];
    d.names.erase(Upper(Leaf(path)));
    if (files_.count(path)) {
      if (!files_[path].shortName.empty()) d.names.erase(files_[path].shortName);
      files_.erase(path);
    }
  }

  // A name no entry of the directory has: a valid 8.3 name or a long one (shared bases make tails).
  std::string NewName(const DIRECTORY& d, bool directory) {
    static const char* bases[] = {"Report", "Quarterly report", "notes", "Holiday photos", "budget plan"};
    for (;;) {
      std::string name;
      if (random_() % 3 == 0) {
        name = "F" + std::to_string(random_() % 1000) + (directory ? "" : ".TXT");
      } else {
        name = std::string(bases[random_() % 5]) + " " + std::to_string(random_() % 40) + (directory ? "" : ".txt");
      }
      if (!d.names.count(Upper(name))) return name;
    }
  }
  std::string Content() {
    std::string s(random_() % 3 == 0 ? 3000 + random_() % 30000 : random_() % 600, '\0');
    for (char& c : s) c = static_cast<char>('a' + random_() % 26);
    return s;
  }
  std::string HostFile(const std::string& content) {
    const std::string path = dir_.path() + "/content";
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  template <class Map>
  std::string Pick(const Map& m) {
    auto at = m.begin();
    std::advance(at, random_() % m.size());
    return at->first;
  }

  // One random change on both copies.
  void Step() {
    const int kind = static_cast<int>(random_() % 20);
    if (kind < 2 && dirs_.size() < 10) {
      const std::string parent = Pick(dirs_);
      const std::string path = (parent.empty() ? "" : parent + "/") + NewName(dirs_[parent], true);
      Zk("mkdir " + kVolume + " " + Quote("/" + path));
      std::filesystem::create_directory(mnt_ + "/" + path);
      DIRECTORY& d = dirs_[parent];
      d.names.insert(Upper(Leaf(path)));
      if (!Valid83(Leaf(path))) {
        const std::string s = ShortNameFor(Leaf(path), d);
        d.names.insert(s);
        dirShort_[path] = s;
      }
      dirs_[path] = DIRECTORY{};
      ++done_["mkdir"];
    } else if (kind < 9 || files_.empty()) {
      const std::string parent = Pick(dirs_);
      const std::string path = (parent.empty() ? "" : parent + "/") + NewName(dirs_[parent], false);
      const std::string content = Content();
      Zk("put " + kVolume + " " + Quote("/" + path) + " " + HostFile(content));
      std::ofstream(mnt_ + "/" + path, std::ios::binary) << content;
      Add(path, content);
      ++done_["create"];
    } else if (kind < 12) {
      const std::string path = Pick(files_);
      const std::string content = Content();
      Zk("put " + kVolume + " " + Quote("/" + path) + " " + HostFile(content));
      std::ofstream(mnt_ + "/" + path, std::ios::binary | std::ios::trunc) << content;
      files_[path].content = content;
      ++done_["rewrite"];
    } else if (kind < 17) {
      // A rename in place, or a move into another directory under a new name.
      const std::string from = Pick(files_);
      const std::string parent = kind < 14 ? Parent(from) : Pick(dirs_);
      const std::string to = (parent.empty() ? "" : parent + "/") + NewName(dirs_[parent], false);
      Zk("mv " + kVolume + " " + Quote("/" + from) + " " + Quote("/" + to));
      std::filesystem::rename(mnt_ + "/" + from, mnt_ + "/" + to);
      const std::string content = files_[from].content;
      Forget(from);
      Add(to, content);
      ++done_[parent == Parent(from) ? "rename" : "move"];
    } else if (kind < 19 || dirs_.size() < 2) {
      const std::string path = Pick(files_);
      Zk("rm " + kVolume + " " + Quote("/" + path));
      std::filesystem::remove(mnt_ + "/" + path);
      Forget(path);
      ++done_["delete"];
    } else {
      DirectoryStep();
    }
  }

  // A directory moved with everything below it into another directory (never below itself) under a
  // new name, or, when it is empty, deleted.
  void DirectoryStep() {
    std::vector<std::string> empties;
    for (const auto& [path, d] : dirs_) {
      bool empty = !path.empty();
      for (const auto& [file, f] : files_) empty &= file.rfind(path + "/", 0) != 0;
      for (const auto& [other, o] : dirs_) empty &= other.rfind(path + "/", 0) != 0;
      if (empty) empties.push_back(path);
    }
    const bool remove = !empties.empty() && random_() % 2;
    std::string from;
    if (remove) from = empties[random_() % empties.size()];
    else do from = Pick(dirs_);
    while (from.empty());
    const std::string prefix = from + "/";
    DIRECTORY& oldParent = dirs_[Parent(from)];
    auto forgetName = [&]() {
      oldParent.names.erase(Upper(Leaf(from)));
      if (dirShort_.count(from)) oldParent.names.erase(dirShort_[from]);
      dirShort_.erase(from);
    };
    if (remove) {
      Zk("rm " + kVolume + " " + Quote("/" + from));
      std::filesystem::remove(mnt_ + "/" + from);
      forgetName();
      dirs_.erase(from);
      ++done_["directory delete"];
      return;
    }
    std::vector<std::string> targets;
    for (const auto& [path, d] : dirs_)
      if (path != from && path.rfind(prefix, 0) != 0) targets.push_back(path);
    const std::string parent = targets[random_() % targets.size()];
    const std::string to = (parent.empty() ? "" : parent + "/") + NewName(dirs_[parent], true);
    Zk("mv " + kVolume + " " + Quote("/" + from) + " " + Quote("/" + to));
    std::filesystem::rename(mnt_ + "/" + from, mnt_ + "/" + to);
    forgetName();
    DIRECTORY& newParent = dirs_[parent];
    newParent.names.insert(Upper(Leaf(to)));
    if (!Valid83(Leaf(to))) {
      dirShort_[to] = ShortNameFor(Leaf(to), newParent);
      newParent.names.insert(dirShort_[to]);
    }
    // Everything below moves along, 8.3 names and all.
    auto moved = [&](const std::string& path) { return path == from ? to : to + path.substr(from.size()); };
    std::map<std::string, DIRECTORY> dirs;
    std::map<std::string, FILE_MODEL> files;
    std::map<std::string, std::string> shorts;
    for (auto& [path, d] : dirs_) dirs[path == from || path.rfind(prefix, 0) == 0 ? moved(path) : path] = d;
    for (auto& [path, f] : files_) files[path.rfind(prefix, 0) == 0 ? moved(path) : path] = f;
    for (auto& [path, n] : dirShort_) shorts[path.rfind(prefix, 0) == 0 ? moved(path) : path] = n;
    dirs_ = std::move(dirs);
    files_ = std::move(files);
    dirShort_ = std::move(shorts);
    ++done_["directory move"];
  }

  // fls -r -p -u: every path a user opens, with its kind.
  static std::vector<std::string> Tree(const std::string& image) {
    std::istringstream in(zktest::RunCommand("fls -r -p -u " + image + " 2>/dev/null"));
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
      const auto tab = line.find('\t');
      if (tab == std::string::npos || line[tab + 1] == '$') continue;
      out.push_back(line.substr(0, 3) + " " + line.substr(tab + 1));
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  void Compare(const std::string& batch) {
    Unmount();
    PlacePartitionBack();
    const std::vector<std::string> ours = Tree(part_), theirs = Tree(ref_);
    EXPECT_TRUE(ours == theirs) << batch << ": " << ours.size() << " paths against " << theirs.size();
    auto tool = [](const std::string& command) {
      return zktest::RunCommand(zktest::kNtfsSbinPath + command + " 2>/dev/null");
    };
    for (const auto& [path, f] : files_) {
      const std::string q = Quote("/" + path);
      EXPECT_TRUE(f.content == tool("ntfscat " + part_ + " " + q)) << batch << " " << path;
      EXPECT_TRUE(f.content == tool("ntfscat " + ref_ + " " + q)) << batch << " " << path;
      const std::string info = tool("ntfsinfo -F " + q + " " + part_);
      const std::string links = f.shortName.empty() ? "1" : "2";
      EXPECT_NE(std::string::npos, info.find("Number of Hard Links:\t " + links + " ")) << batch << " " << path;
      if (!f.shortName.empty())
        EXPECT_NE(std::string::npos, info.find("Filename:\t\t '" + f.shortName + "'")) << batch << " " << path;
      const std::string ref = tool("ntfsinfo -F " + q + " " + ref_);
      EXPECT_NE(std::string::npos, ref.find("Number of Hard Links:\t 1 ")) << batch << " " << path;
    }
    for (const auto& [path, s] : dirShort_) {
      const std::string info = tool("ntfsinfo -F " + Quote("/" + path) + " " + part_);
      EXPECT_NE(std::string::npos, info.find("Filename:\t\t '" + s + "'")) << batch << " " << path;
    }
    int status = 0;
    const std::string fix = zktest::RunCommand(zktest::kNtfsSbinPath + "ntfsfix -n " + part_ + " 2>&1", &status);
    EXPECT_EQ(0, status) << batch << ": " << fix;
    const std::string walk = zktest::RunCommand(zktest::kNtfsSbinPath + "ntfsresize -i -f " + part_ + " 2>&1", &status);
    EXPECT_EQ(0, status) << batch << ": " << walk;
    ASSERT_TRUE(Mount()) << batch;
  }

  std::string ref_, mnt_;
  bool mounted_ = false;
  std::mt19937 random_{1969};
  std::map<std::string, DIRECTORY> dirs_;  // by path, "" the root
  std::map<std::string, FILE_MODEL> files_;
  std::map<std::string, std::string> dirShort_;
  std::map<std::string, int> done_;  // changes made, by kind
};

TEST_P(NtfsDifferential, RandomChangesAgreeWithTheNtfs3gDriver) {
  if (!Ready()) return;
  for (int batch = 1; batch <= 6; ++batch) {
    for (int i = 0; i < 30; ++i) Step();
    Compare("batch " + std::to_string(batch));
    if (HasFailure()) return;
  }
  // Every kind of change was made.
  for (const char* kind : {"mkdir", "create", "rewrite", "rename", "move", "delete", "directory move", "directory delete"})
    EXPECT_GT(done_[kind], 0) << kind;
}

INSTANTIATE_TEST_SUITE_P(ClusterSizes, NtfsDifferential, ::testing::Values(4096u, 8192u, 65536u),
                         [](const ::testing::TestParamInfo<std::uint32_t>& info) { return std::to_string(info.param); });

}  // namespace
