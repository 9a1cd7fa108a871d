// zkengine fat against mtools: the same random sequence of file operations (create, write at
// offsets, grow, shrink, cut to 0, rename and move, delete, mkdir, rmdir; short, long and code page
// 932 names) runs through zkengine on one image and through mtools on a twin. After every batch
// both images hold the expected tree and contents, read by zkengine and by mtools, and fsck.fat
// finds nothing on ours.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine_fixture.h"

namespace {

using zktest::kSbin;
using zktest::RunCommand;
namespace fs = std::filesystem;

// "蕁" is 0xE5 0x40 in code page 932: as a short name its first byte must be stored as 0x05.
const std::string kE5 = "\xE8\x95\x81";

struct NAME {
  std::string name;  // UTF-8
  bool shortOnly;    // a valid upper-case 8.3 name in code page 932: stored without a long name
};

const std::vector<NAME> kFileNames = {
    {"README.TXT", true},           {"notes.txt", false},          {"A long file name.data", false},
    {"日本語.TXT", true},           {"日本語ファイル名.txt", false}, {kE5 + ".TXT", true},
    {kE5 + kE5 + "file.bin", false}, {"x+y;z.txt", false},         {"Mixed Case Name.Txt", false},
    {"LONGNAMEFILE.TXT", false},    {"DATA.BIN", true},            {"e.x", false},
};
const std::vector<NAME> kDirNames = {{"DIR1", true}, {"Sub Dir", false}, {"資料", true}, {"deep.er", false}};

struct FAT_KIND {
  const char* name;
  int fatBits;
  const char* partitionType;
  std::uint64_t diskSectors;
};

// The name as mtools shows an entry of ours without a long name: its code page 932 bytes read in
// mtools' default code page 850.
std::string MtoolsView(const std::string& utf8) {
  static std::map<std::string, std::string> known;
  auto it = known.find(utf8);
  if (it == known.end())
    it = known.emplace(utf8, RunCommand("printf '%s' '" + utf8 + "' | iconv -f UTF-8 -t CP932 | iconv -f CP850 -t UTF-8")).first;
  return it->second;
}

class FatDifferential : public zktest::EngineDisks {
 protected:
  void SetUp() override {
    for (const char* tool : {"mkfs.fat", "fsck.fat", "mcopy", "mmove", "sfdisk", "iconv"})
      if (!zktest::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
  }

  void MakeTwins(const FAT_KIND& kind) {
    ours_ = Sfdisk("ours.img", std::string("label: dos\\n,,") + kind.partitionType + "\\n", kind.diskSectors);
    const std::uint64_t kib = (kind.diskSectors - 2048) / 2;
    int status = -1;
    RunCommand(kSbin + "mkfs.fat -F " + std::to_string(kind.fatBits) + " --offset 2048 " + ours_ + " " +
                   std::to_string(kib) + " >/dev/null 2>&1",
               &status);
    ASSERT_EQ(0, status);
    twin_ = dir_ / "twin.img";
    fs::copy_file(ours_, twin_, fs::copy_options::overwrite_existing);
    std::ofstream(dir_ / "ours.map") << ours_ << " rw\n";
    std::ofstream(dir_ / "twin.map") << twin_ << "\n";
  }

  // zkengine on our image (or on the twin, read-only); the exit status.
  int Engine(const std::string& args, std::string* out = nullptr, bool twin = false) {
    int status = -1;
    const std::string err = dir_ / ("zkengine." + std::to_string(::getpid()) + ".err");
    const std::string o = RunCommand("ZK_DISKMAP=" + dir_ / (twin ? "twin.map" : "ours.map") + " " ZK_TEST_BIN
                                     "/zkengine fat " + args + " 2>" + err,
                                     &status);
    if (out) *out = o;
    if (status != 0) ADD_FAILURE() << "zkengine fat " << args << ": " << RunCommand("cat " + err);
    return status;
  }

  // The twin's commands of a batch run together, in one shell, before the batch is checked.
  void Mtools(const std::string& command) { pending_ += command + " -i " + twin_ + "@@1M && "; }
  void RunMtools() {
    if (pending_.empty()) return;
    int status = -1;
    const std::string out = RunCommand("export LC_ALL=C.UTF-8 MTOOLS_SKIP_CHECK=1; " + pending_ + "true 2>&1", &status);
    EXPECT_EQ(0, status) << pending_ << ": " << out;
    pending_.clear();
  }
  std::string pending_;

  static std::string Q(const std::string& s) { return "'" + s + "'"; }
  static std::string Lower(std::string s) {
    for (char& c : s)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return s;
  }

  // ---- The model and the operations ----

  std::map<std::string, std::string> files_;  // path -> contents
  std::set<std::string> dirs_;
  std::map<std::string, bool> shortOnly_;  // path component -> stored without a long name
  std::mt19937 rng_;
  std::uint32_t hostFiles_ = 0;

  std::uint32_t Pick(std::uint32_t n) { return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(rng_); }
  std::string RandomBytes(std::size_t n) {
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(Pick(256));
    return s;
  }
  bool Exists(const std::string& path) const { return files_.count(path) || dirs_.count(path); }
  static std::string Parent(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash);
  }
  std::string RandomDir() {
    std::vector<std::string> all = {""};
    all.insert(all.end(), dirs_.begin(), dirs_.end());
    return all[Pick(static_cast<std::uint32_t>(all.size()))];
  }
  template <class T>
  std::string RandomKey(const T& container) {
    auto it = container.begin();
    std::advance(it, Pick(static_cast<std::uint32_t>(container.size())));
    if constexpr (std::is_same_v<T, std::set<std::string>>) return *it;
    else return it->first;
  }
  std::string NewPath(const std::vector<NAME>& pool) {
    for (int tries = 0; tries < 20; ++tries) {
      const std::string dir = RandomDir();
      const NAME& n = pool[Pick(static_cast<std::uint32_t>(pool.size()))];
      const std::string path = dir.empty() ? n.name : dir + "/" + n.name;
      shortOnly_[n.name] = n.shortOnly;
      if (!Exists(path) && std::count(path.begin(), path.end(), '/') < 4) return path;
    }
    return "";
  }
  std::string Host(const std::string& contents) {
    const std::string path = dir_ / ("data" + std::to_string(hostFiles_++) + ".bin");
    std::ofstream(path, std::ios::binary) << contents;
    return path;
  }

  void PutWhole(const std::string& path, const std::string& contents) {
    files_[path] = contents;
    const std::string host = Host(contents);
    Engine("put 1 " + Q("/" + path) + " " + host);
    Mtools("mcopy -o " + host + " " + Q("::/" + path));
  }
  void WriteAt(const std::string& path, std::size_t offset, const std::string& data) {
    std::string& f = files_[path];
    if (f.size() < offset + data.size()) f.resize(offset + data.size(), '\0');
    f.replace(offset, data.size(), data);
    Engine("put 1 " + Q("/" + path) + " " + Host(data) + " --offset " + std::to_string(offset));
    Mtools("mcopy -o " + Host(f) + " " + Q("::/" + path));
  }
  void Resize(const std::string& path, std::size_t size) {
    files_[path].resize(size, '\0');
    Engine("truncate 1 " + Q("/" + path) + " " + std::to_string(size));
    Mtools("mcopy -o " + Host(files_[path]) + " " + Q("::/" + path));
  }
  void Move(const std::string& from, const std::string& to) {
    if (files_.count(from)) {
      files_[to] = files_[from];
      files_.erase(from);
    } else {
      std::map<std::string, std::string> movedFiles;
      std::set<std::string> movedDirs;
      for (auto& [p, c] : files_) movedFiles[p.rfind(from + "/", 0) == 0 ? to + p.substr(from.size()) : p] = c;
      for (const auto& d : dirs_) movedDirs.insert(d == from || d.rfind(from + "/", 0) == 0 ? to + d.substr(from.size()) : d);
      files_.swap(movedFiles);
      dirs_.swap(movedDirs);
    }
    Engine("mv 1 " + Q("/" + from) + " " + Q("/" + to));
    Mtools("mmove " + Q("::/" + from) + " " + Q("::/" + to));
  }
  void MakeDir(const std::string& path) {
    dirs_.insert(path);
    Engine("mkdir 1 " + Q("/" + path));
    Mtools("mmd " + Q("::/" + path));
  }
  void Remove(std::string path) {
    const bool dir = dirs_.count(path) != 0;
    files_.erase(path);
    dirs_.erase(path);
    Engine("rm 1 " + Q("/" + path));
    Mtools(std::string(dir ? "mrd " : "mdel ") + Q("::/" + path));
  }
  bool IsEmptyDir(const std::string& d) const {
    for (const auto& [p, c] : files_)
      if (Parent(p) == d) return false;
    for (const auto& x : dirs_)
      if (Parent(x) == d) return false;
    return true;
  }

  void RandomOperation() {
    const std::size_t sizes[] = {0, 1, 100, 511, 512, 513, 2048, 4097, 9000, 20000};
    switch (Pick(10)) {
      case 0:
      case 1: {
        const std::string path = files_.empty() || Pick(2) ? NewPath(kFileNames) : RandomKey(files_);
        if (!path.empty()) PutWhole(path, RandomBytes(sizes[Pick(10)]));
        return;
      }
      case 2:
      case 3:
        if (!files_.empty()) {
          const std::string path = RandomKey(files_);
          WriteAt(path, Pick(static_cast<std::uint32_t>(files_[path].size() + 3000)), RandomBytes(1 + Pick(5000)));
        }
        return;
      case 4:
        if (!files_.empty()) {
          const std::string path = RandomKey(files_);
          const std::size_t size = files_[path].size();
          Resize(path, Pick(3) == 0 ? size + 1 + Pick(6000) : Pick(4) == 0 ? 0 : Pick(static_cast<std::uint32_t>(size + 1)));
        }
        return;
      case 5:
      case 6: {
        const bool dir = !dirs_.empty() && Pick(3) == 0;
        if (files_.empty() && !dir) return;
        const std::string from = dir ? RandomKey(dirs_) : RandomKey(files_);
        const std::string to = NewPath(dir ? kDirNames : kFileNames);
        // A directory never moves below itself.
        if (!to.empty() && !(dir && (to.rfind(from + "/", 0) == 0))) Move(from, to);
        return;
      }
      case 7:
        if (!files_.empty()) Remove(RandomKey(files_));
        return;
      case 8: {
        const std::string path = NewPath(kDirNames);
        if (!path.empty()) MakeDir(path);
        return;
      }
      default:
        for (const auto& d : dirs_)
          if (IsEmptyDir(d)) return Remove(d);
    }
  }

  // ---- Checks ----

  // The tree as `zkengine fat ls -r` prints it, from the model.
  std::string ExpectedListing() const {
    std::vector<std::string> lines;
    for (const auto& d : dirs_) lines.push_back("d - " + d);
    for (const auto& [p, c] : files_) lines.push_back("f " + std::to_string(c.size()) + " " + p);
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  }
  static std::string NormalListing(const std::string& listing) {
    std::vector<std::string> lines;
    std::istringstream in(listing);
    std::string kind, size, line;
    while (in >> kind >> size && std::getline(in, line)) lines.push_back(kind + " " + size + " " + line.substr(1));
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  }
  // The tree as mtools extracts it; on our image names stored without a long name come out in
  // mtools' code page.
  std::string ExpectedExtract(bool oursView) const {
    auto view = [&](const std::string& path) {
      if (!oursView) return path;
      std::string out, part;
      std::istringstream in(path);
      while (std::getline(in, part, '/')) {
        const auto it = shortOnly_.find(part);
        out += (out.empty() ? "" : "/") + (it != shortOnly_.end() && it->second ? MtoolsView(part) : part);
      }
      return out;
    };
    std::vector<std::string> lines;
    for (const auto& d : dirs_) lines.push_back("d " + view(d));
    for (const auto& [p, c] : files_) lines.push_back("f " + view(p) + " " + std::to_string(std::hash<std::string>{}(c)));
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  }
  std::string Extract(const std::string& image) {
    const std::string out = dir_ / "extract";
    fs::remove_all(out);
    fs::create_directories(out);
    int status = -1;
    const std::string log =
        RunCommand("LC_ALL=C.UTF-8 MTOOLS_SKIP_CHECK=1 mcopy -s -n -i " + image + "@@1M ::/ " + out + "/ 2>&1", &status);
    EXPECT_EQ(0, status) << log;
    std::vector<std::string> lines;
    for (const auto& e : fs::recursive_directory_iterator(out)) {
      const std::string rel = fs::relative(e.path(), out).string();
      if (e.is_directory()) {
        lines.push_back("d " + rel);
      } else {
        std::ifstream f(e.path(), std::ios::binary);
        const std::string c((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        lines.push_back("f " + rel + " " + std::to_string(std::hash<std::string>{}(c)));
      }
    }
    std::sort(lines.begin(), lines.end());
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    return text;
  }
  void CheckBoth(const std::string& when) {
    SCOPED_TRACE(when);
    RunMtools();
    std::string listing;
    Engine("ls 1 -r", &listing);
    EXPECT_EQ(ExpectedListing(), NormalListing(listing)) << "our image, read by zkengine";
    // mtools keeps a name like "e.x" as a short name with case bits, and loses those bits when
    // it moves the directory that holds it: on the twin, letters are compared without case.
    Engine("ls 1 -r", &listing, true);
    EXPECT_EQ(Lower(ExpectedListing()), Lower(NormalListing(listing))) << "the mtools twin, read by zkengine";
    EXPECT_EQ(ExpectedExtract(true), Extract(ours_)) << "our image, read by mtools";
    EXPECT_EQ(Lower(ExpectedExtract(false)), Lower(Extract(twin_))) << "the mtools twin, read by mtools";
    // fsck.fat reads a volume file: the partition alone.
    const std::string part = dir_ / "part.img";
    RunCommand("dd if=" + ours_ + " of=" + part + " bs=1M skip=1 status=none");
    int status = -1;
    const std::string report = RunCommand(kSbin + "fsck.fat -n " + part + " 2>&1", &status);
    const auto lines = std::count(report.begin(), report.end(), '\n');
    EXPECT_TRUE(status == 0 && lines <= 2) << report;
  }

  std::string ours_, twin_;
};

const FAT_KIND kKinds[] = {
    {"FAT12", 12, "01", 8 * 2048},
    {"FAT16", 16, "06", 24 * 2048},
    {"FAT32", 32, "0c", 40 * 2048},
};

TEST_F(FatDifferential, RandomOperationsAgreeWithMtools) {
  for (const FAT_KIND& kind : kKinds) {
    // One fixed seed on every type, a second one on FAT32.
    for (std::uint32_t seed : {29u, kind.fatBits == 32 ? 7u : 0u}) {
      if (seed == 0) continue;
      SCOPED_TRACE(std::string(kind.name) + " seed " + std::to_string(seed));
      files_.clear();
      dirs_.clear();
      rng_.seed(seed);
      MakeTwins(kind);
      if (HasFatalFailure()) return;
      // The cases that once lost data: a short name led by 0xE5, a file cut to 0 and grown again,
      // a long name in a subdirectory that grows past its first cluster.
      shortOnly_[kE5 + ".TXT"] = true;
      PutWhole(kE5 + ".TXT", RandomBytes(3000));
      Resize(kE5 + ".TXT", 0);
      CheckBoth("after the 0xE5 name and the cut to 0");
      WriteAt(kE5 + ".TXT", 700, "grown again");
      MakeDir("DIR1");
      for (int i = 0; i < 8; ++i) PutWhole("DIR1/A long file name " + std::to_string(i) + ".data", RandomBytes(Pick(900)));
      CheckBoth("after the prologue");
      for (int batch = 0; batch < 3; ++batch) {
        for (int i = 0; i < 10; ++i) RandomOperation();
        CheckBoth("after batch " + std::to_string(batch));
        if (HasFailure()) return;
      }
    }
  }
}

}  // namespace
