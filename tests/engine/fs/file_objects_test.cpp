// One table of behaviour run against the three file objects: the host's files (a temporary folder
// given a drive letter), the engine's FAT driver (a FAT partition that mkfs.fat made on an
// sfdisk-default disk image) and the whole-file cache. Where the classes differ by design, the
// case names each one's answer.
#include <gtest/gtest.h>

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>

#include "engine/fs/file_objects.h"
#include "foundation/drive_map.h"
#include "foundation/file_object.h"
#include "foundation/os_file_object.h"
#include "tests/engine/fs/fs_disk_fixture.h"
#include "tests/foundation/code_page_fixture.h"

namespace {

using zktest::RunCommand;

enum class Kind { Host, Fat, Cache };

std::string Pattern(std::size_t n, int seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 13 + seed * 7 + (i >> 8)) & 0xFF);
  return s;
}

template <Kind K>
struct KindTag {
  static constexpr Kind kind = K;
};

template <class Tag>
class FileObjects : public FsDiskFixture {
 protected:
  static constexpr Kind kKind = Tag::kind;
  static void SetUpTestSuite() { ASSERT_TRUE(zktest::LoadStandardCodePages()); }
  static void TearDownTestSuite() { FreeCodePages(); }

  void SetUp() override {
    FsDiskFixture::SetUp();
    if (kKind == Kind::Fat) {
      for (const char* tool : {"mkfs.fat", "sfdisk", "mtype"})
        if (!zktest::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
      // 40 MiB, one partition to the end, FAT as mkfs.fat chooses it.
      const std::string image = PartitionedImage("fat.img", 40 * 2048, "label: dos\\n,,0e\\n");
      ASSERT_FALSE(image.empty());
      int status = -1;
      RunCommand(zktest::kSbinPath + "mkfs.fat --offset 2048 " + image + " " + std::to_string((40 * 2048 - 2048) / 2) +
                     " >/dev/null 2>&1",
                 &status);
      ASSERT_EQ(0, status);
      const auto pis = OpenPartitions(image);
      ASSERT_EQ(1u, pis.size());
      pi_ = pis[0];
      InstallEngineFileAccess();
    } else {
      folder_ = dir_ / "drive";
      std::filesystem::create_directories(folder_);
      zk::SetDriveMap("Q=" + folder_);
    }
  }
  void TearDown() override {
    RemoveEngineFileAccess();
    zk::SetDriveMap("");
    FsDiskFixture::TearDown();
  }

  std::string Path(const std::string& name) const { return kKind == Kind::Fat ? "\\" + name : "Q:\\" + name; }
  std::uint32_t CacheSize() const { return kKind == Kind::Cache ? 1u << 20 : 0; }

  ZKRESULT Open(const std::string& name, std::uint32_t mode, FILE_BASE** file) {
    return zkFileOpen(file, Path(name).c_str(), mode, pi_, 0, CacheSize());
  }
  // Closes, writing a modified cache back.
  ZKRESULT Close(FILE_BASE* file) { return zkFileClose(file, FILE_CLOSE_WRITE_BACK, nullptr); }

  void Put(const std::string& name, const std::string& bytes) {
    FILE_BASE* f = nullptr;
    ASSERT_EQ(ZK_OK, Open(name, FILE_CREATE_ALWAYS, &f)) << name;
    std::uint32_t n = 0;
    if (!bytes.empty()) {
      ASSERT_EQ(ZK_OK, zkFileWrite(f, bytes.data(), static_cast<std::uint32_t>(bytes.size()), &n));
    }
    ASSERT_EQ(ZK_OK, zkFileSetSize(f, static_cast<std::uint32_t>(bytes.size()), 0));
    ASSERT_EQ(ZK_OK, Close(f));
  }
  // The whole file through a plain read open; "<missing>" when it cannot be opened.
  std::string Get(const std::string& name) {
    FILE_BASE* f = nullptr;
    if (zkFileOpen(&f, Path(name).c_str(), FILE_READ, pi_, 0, 0) != ZK_OK) return "<missing>";
    std::uint64_t size = 0;
    EXPECT_EQ(ZK_OK, zkFileGetSize(f, &size));
    std::string s(size, '\0');
    std::uint32_t n = 0;
    if (size) {
      EXPECT_EQ(ZK_OK, zkFileRead(f, s.data(), static_cast<std::uint32_t>(size), &n));
    }
    EXPECT_EQ(ZK_OK, zkFileClose(f, 0, nullptr));
    return s.substr(0, n);
  }
  // An unopened object for name operations.
  FILE_BASE* Unopened(const std::string& name) {
    FILE_BASE* f = nullptr;
    EXPECT_EQ(ZK_OK, zkFileOpen(&f, Path(name).c_str(), FILE_INIT_ONLY, pi_, 0, CacheSize()));
    return f;
  }
  // What a class answers: host, FAT, cache.
  static ZKRESULT Pick(ZKRESULT host, ZKRESULT fat, ZKRESULT cache) {
    return kKind == Kind::Host ? host : kKind == Kind::Fat ? fat : cache;
  }

  PI* pi_ = nullptr;
  std::string folder_;
};

using Kinds = ::testing::Types<KindTag<Kind::Host>, KindTag<Kind::Fat>, KindTag<Kind::Cache>>;
class KindNames {
 public:
  template <class T>
  static std::string GetName(int) {
    return T::kind == Kind::Host ? "Host" : T::kind == Kind::Fat ? "Fat" : "Cache";
  }
};
TYPED_TEST_SUITE(FileObjects, Kinds, KindNames);

// Each mode on an existing file ("abcdef") and on a missing one, then "XY" written where the open
// leaves the position.
TYPED_TEST(FileObjects, OpenModes) {
  using F = TestFixture;
  struct Case {
    const char* what;
    std::uint32_t mode;
    bool exists;
    ZKRESULT result;
    const char* after;  // the file after the write ("" when the open fails or is read-only)
  };
  const ZKRESULT refusedAppend = F::Pick(ERR_INVALID_PARAMETER, ZK_OK, ERR_INVALID_PARAMETER);
  const Case cases[] = {
      {"read", FILE_READ, true, ZK_OK, "abcdef"},
      {"read a missing file", FILE_READ, false, ERR_FILE_NOT_FOUND, ""},
      {"read-write", FILE_READ_WRITE, true, ZK_OK, "XYcdef"},
      {"read-write a missing file", FILE_READ_WRITE, false, ERR_FILE_NOT_FOUND, ""},
      {"append", FILE_APPEND, true, ZK_OK, "abcdefXY"},
      {"append to a missing file", FILE_APPEND, false, ERR_FILE_NOT_FOUND, ""},
      {"open-append", FILE_OPEN_APPEND, true, refusedAppend, refusedAppend ? "" : "abcdefXY"},
      {"open-append a missing file", FILE_OPEN_APPEND, false, refusedAppend, refusedAppend ? "" : "XY"},
      {"create-new over a file", FILE_CREATE_NEW, true, ERR_FILE_EXISTS, ""},
      {"create-new", FILE_CREATE_NEW, false, ZK_OK, "XY"},
      // The FAT object keeps the old contents until its size is set.
      {"create-always over a file", FILE_CREATE_ALWAYS, true, ZK_OK, F::kKind == Kind::Fat ? "XYcdef" : "XY"},
      {"create-always", FILE_CREATE_ALWAYS, false, ZK_OK, "XY"},
      {"a private open", FILE_READ | FILE_FLAG_PRIVATE, true, F::Pick(ERR_INVALID_PARAMETER, ERR_INVALID_PARAMETER, ZK_OK),
       "abcdef"},
      {"shared and private together", FILE_READ | FILE_FLAG_SHARED | FILE_FLAG_PRIVATE, true, ERR_INVALID_PARAMETER, ""},
      {"an unknown mode", FILE_READ | FILE_READ_WRITE, true, ERR_INVALID_PARAMETER, ""},
  };
  int k = 0;
  for (const Case& c : cases) {
    const std::string name = "m" + std::to_string(k++) + ".txt";
    if (c.exists) this->Put(name, "abcdef");
    FILE_BASE* f = nullptr;
    ASSERT_EQ(c.result, this->Open(name, c.mode, &f)) << c.what;
    if (c.result) {
      EXPECT_EQ(nullptr, f) << c.what;
      EXPECT_EQ(c.exists ? "abcdef" : "<missing>", this->Get(name)) << c.what;
      continue;
    }
    std::uint32_t n = 0;
    const ZKRESULT w = zkFileWrite(f, "XY", 2, &n);
    if ((c.mode & 0x7F) == FILE_READ) {
      EXPECT_EQ(ERR_INVALID_PARAMETER, w) << c.what;
      EXPECT_EQ(0u, n) << c.what;
    } else {
      EXPECT_EQ(ZK_OK, w) << c.what;
    }
    EXPECT_EQ(ZK_OK, this->Close(f)) << c.what;
    EXPECT_EQ(c.after, this->Get(name)) << c.what;
  }
}

TYPED_TEST(FileObjects, ReadsAndWritesAtOffsets) {
  using F = TestFixture;
  const std::string data = Pattern(10000, 1);
  this->Put("data.bin", data);
  FILE_BASE* f = nullptr;
  ASSERT_EQ(ZK_OK, this->Open("data.bin", FILE_READ_WRITE, &f));
  for (std::uint32_t at : {0u, 511u, 512u, 4095u, 9000u}) {
    std::string part(300, '\0');
    std::uint32_t n = 0;
    ASSERT_EQ(ZK_OK, zkFileSeek(f, at, 0, FILE_SEEK_START)) << at;
    ASSERT_EQ(ZK_OK, zkFileRead(f, part.data(), 300, &n)) << at;
    EXPECT_EQ(data.substr(at, 300), part.substr(0, n)) << at;
  }
  // 100 bytes asked 10 before the end: 10 arrive; the host's file I/O calls that success.
  std::string tail(100, '\0');
  std::uint32_t n = 0;
  // Past the end only the host's files let the position go.
  EXPECT_EQ(F::Pick(ZK_OK, ERR_FILE_IO, ERR_FILE_IO), zkFileSeek(f, 10, 0, FILE_SEEK_END));
  ASSERT_EQ(ZK_OK, zkFileSeek(f, 9990, 0, FILE_SEEK_START));
  EXPECT_EQ(F::Pick(ZK_OK, ERR_FILE_END, ERR_FILE_END), zkFileRead(f, tail.data(), 100, &n));
  EXPECT_EQ(10u, n);
  EXPECT_EQ(data.substr(9990), tail.substr(0, n));
  // Relative seeks; a high word is refused.
  ASSERT_EQ(ZK_OK, zkFileSeek(f, 100, 0, FILE_SEEK_START));
  ASSERT_EQ(ZK_OK, zkFileSeek(f, 50, 0, FILE_SEEK_CURRENT));
  std::uint64_t at = 0;
  ASSERT_EQ(ZK_OK, f->GetPosition(&at));
  EXPECT_EQ(150u, at);
  EXPECT_EQ(ERR_FILE_IO, zkFileSeek(f, 0, 1, FILE_SEEK_START));
  EXPECT_EQ(ERR_INVALID_PARAMETER, zkFileSeek(f, 0, 0, 0x800000));
  // Overwrite across a sector boundary, then append at the end.
  ASSERT_EQ(ZK_OK, zkFileSeek(f, 500, 0, FILE_SEEK_START));
  ASSERT_EQ(ZK_OK, zkFileWrite(f, "0123456789012345678901234", 25, &n));
  ASSERT_EQ(ZK_OK, zkFileSeek(f, 0, 0, FILE_SEEK_END));
  ASSERT_EQ(ZK_OK, zkFileWrite(f, "END", 3, &n));
  ASSERT_EQ(ZK_OK, this->Close(f));
  std::string expected = data;
  expected.replace(500, 25, "0123456789012345678901234");
  expected += "END";
  EXPECT_EQ(expected, this->Get("data.bin"));
}

// SetSize grows with zeros and cuts; both stay after the file is closed and opened again.
TYPED_TEST(FileObjects, GrowsWithZerosAndShrinks) {
  const std::string data = Pattern(3000, 2);
  this->Put("size.bin", data);
  FILE_BASE* f = nullptr;
  ASSERT_EQ(ZK_OK, this->Open("size.bin", FILE_READ_WRITE, &f));
  ASSERT_EQ(ZK_OK, zkFileSetSize(f, 9000, 0));
  std::uint64_t size = 0;
  ASSERT_EQ(ZK_OK, zkFileGetSize(f, &size));
  EXPECT_EQ(9000u, size);
  ASSERT_EQ(ZK_OK, this->Close(f));
  EXPECT_EQ(data + std::string(6000, '\0'), this->Get("size.bin"));

  ASSERT_EQ(ZK_OK, this->Open("size.bin", FILE_READ_WRITE, &f));
  ASSERT_EQ(ZK_OK, zkFileSetSize(f, 1000, 0));
  ASSERT_EQ(ZK_OK, this->Close(f));
  EXPECT_EQ(data.substr(0, 1000), this->Get("size.bin"));

  // A file opened for reading cannot be sized.
  ASSERT_EQ(ZK_OK, zkFileOpen(&f, this->Path("size.bin").c_str(), FILE_READ, this->pi_, 0, 0));
  EXPECT_NE(ZK_OK, zkFileSetSize(f, 10, 0));
  ASSERT_EQ(ZK_OK, zkFileClose(f, 0, nullptr));
  EXPECT_EQ(data.substr(0, 1000), this->Get("size.bin"));
}

TYPED_TEST(FileObjects, Attributes) {
  using F = TestFixture;
  this->Put("attr.txt", "attr");
  const std::string path = this->Path("attr.txt");
  std::uint32_t a = 0xFFFF;
  if (F::kKind == Kind::Cache) {
    // The cache neither reads nor writes attributes: the word stays as it was given, and the
    // file keeps its own.
    FILE_BASE* f = nullptr;
    ASSERT_EQ(ZK_OK, this->Open("attr.txt", FILE_READ_WRITE, &f));
    EXPECT_EQ(ZK_OK, f->SetAttributes(FILE_ATTR_HIDDEN));
    EXPECT_EQ(ZK_OK, f->GetAttributes(&a));
    EXPECT_EQ(0xFFFFu, a);
    ASSERT_EQ(ZK_OK, this->Close(f));
    ASSERT_EQ(ZK_OK, zkFileGetAttributes(path.c_str(), &a, this->pi_, 0));
    EXPECT_EQ(FILE_ATTR_ARCHIVE, a);
    return;
  }
  ASSERT_EQ(ZK_OK, zkFileSetAttributes(path.c_str(), FILE_ATTR_HIDDEN | FILE_ATTR_SYSTEM, this->pi_, 0));
  ASSERT_EQ(ZK_OK, zkFileGetAttributes(path.c_str(), &a, this->pi_, 0));
  EXPECT_EQ(FILE_ATTR_HIDDEN | FILE_ATTR_SYSTEM, a);
  // Read-only: a writing open still succeeds, and the file is read-only again after Close.
  ASSERT_EQ(ZK_OK, zkFileSetAttributes(path.c_str(), FILE_ATTR_READONLY | FILE_ATTR_ARCHIVE, this->pi_, 0));
  FILE_BASE* f = nullptr;
  ASSERT_EQ(ZK_OK, this->Open("attr.txt", FILE_READ_WRITE, &f));
  std::uint32_t n = 0;
  ASSERT_EQ(ZK_OK, zkFileWrite(f, "ATTR", 4, &n));
  ASSERT_EQ(ZK_OK, this->Close(f));
  EXPECT_EQ("ATTR", this->Get("attr.txt"));
  ASSERT_EQ(ZK_OK, zkFileGetAttributes(path.c_str(), &a, this->pi_, 0));
  EXPECT_EQ(FILE_ATTR_READONLY | FILE_ATTR_ARCHIVE, a);
  // A directory reports its bit; the root of a FAT volume is a system directory.
  FILE_BASE* dir = this->Unopened("folder");
  ASSERT_TRUE(dir);
  ASSERT_EQ(ZK_OK, dir->CreateDir());
  EXPECT_EQ(ZK_OK, dir->IsDirectory());
  ASSERT_EQ(ZK_OK, dir->GetAttributes(&a));
  EXPECT_TRUE(a & FILE_ATTR_DIRECTORY);
  zkFileFree(dir);
  FILE_BASE* file = this->Unopened("attr.txt");
  EXPECT_EQ(ERR_NOT_A_DIRECTORY, file->IsDirectory());
  zkFileFree(file);
  if (F::kKind == Kind::Fat) {
    ASSERT_EQ(ZK_OK, zkFileGetAttributes("\\", &a, this->pi_, 0));
    EXPECT_EQ(FILE_ATTR_DIRECTORY | FILE_ATTR_SYSTEM, a);
  }
}

TYPED_TEST(FileObjects, FindsByPattern) {
  using F = TestFixture;
  for (const char* name : {"alpha.txt", "BETA.TXT", "gamma.bin", "noext"}) this->Put(name, name);
  FILE_BASE* dir = this->Unopened("sub");
  ASSERT_EQ(F::Pick(ZK_OK, ZK_OK, ERR_NOT_POSSIBLE), dir->CreateDir());
  FILE_FIND_RECORD record;
  auto all = [&](const std::string& pattern, ZKRESULT* first) {
    std::set<std::string> names;
    *first = dir->FSFindFirst(this->Path(pattern).c_str(), &record);
    if (*first) return names;
    do {
      names.insert(record.longName);
      if (strcasecmp(record.longName, "sub") == 0) {
        EXPECT_TRUE(record.attributes & FILE_ATTR_DIRECTORY);
      }
      if (std::strcmp(record.longName, "gamma.bin") == 0) {
        EXPECT_EQ(9u, record.size);
      }
    } while (dir->FSFindNext(&record) == ZK_OK);
    dir->FSFindClose();
    return names;
  };
  ZKRESULT first = 0;
  if (F::kKind == Kind::Cache) {
    all("*.*", &first);
    EXPECT_EQ(ERR_NOT_POSSIBLE, first);
    zkFileFree(dir);
    return;
  }
  const std::set<std::string> txt = all("*.txt", &first);
  ASSERT_EQ(ZK_OK, first);
  EXPECT_EQ((std::set<std::string>{"alpha.txt", "BETA.TXT"}), txt);
  std::set<std::string> every = all("*.*", &first);
  ASSERT_EQ(ZK_OK, first);
  // A directory made without a long name reads back by its short name on FAT.
  every.erase("SUB");
  every.erase("sub");
  EXPECT_EQ((std::set<std::string>{"alpha.txt", "BETA.TXT", "gamma.bin", "noext"}), every);
  EXPECT_EQ((std::set<std::string>{"gamma.bin"}), all("g?mma.*", &first));
  all("*.zzz", &first);
  EXPECT_EQ(F::Pick(ERR_FILE_NOT_FOUND, ERR_NO_MORE_ENTRIES, 0), first);
  // The empty folder holds nothing but its dot entries.
  all("sub\\*", &first);
  EXPECT_EQ(ERR_NO_MORE_ENTRIES, first);
  zkFileFree(dir);
}

TYPED_TEST(FileObjects, DeletesAndRenames) {
  using F = TestFixture;
  this->Put("old.txt", "contents");
  this->Put("other.txt", "other");
  FILE_BASE* f = this->Unopened("old.txt");
  ASSERT_TRUE(f);
  if (F::kKind == Kind::Cache) {
    EXPECT_EQ(ERR_NOT_POSSIBLE, f->Rename(this->Path("new.txt").c_str(), nullptr, nullptr));
    EXPECT_EQ(ERR_NOT_POSSIBLE, f->Delete());
    zkFileFree(f);
    EXPECT_EQ("contents", this->Get("old.txt"));
    return;
  }
  // A name that is taken stays with its file.
  EXPECT_EQ(ERR_FILE_EXISTS, f->Rename(this->Path("other.txt").c_str(), nullptr, nullptr));
  char shortName[14] = {};
  ASSERT_EQ(ZK_OK, f->Rename(this->Path("new.txt").c_str(), nullptr, shortName));
  EXPECT_STREQ("NEW.TXT", shortName);
  zkFileFree(f);
  EXPECT_EQ("<missing>", this->Get("old.txt"));
  EXPECT_EQ("contents", this->Get("new.txt"));
  EXPECT_EQ("other", this->Get("other.txt"));

  // A hidden system file goes; a folder is no file to delete; a folder with a file stays.
  ASSERT_EQ(ZK_OK, zkFileSetAttributes(this->Path("new.txt").c_str(), FILE_ATTR_HIDDEN | FILE_ATTR_SYSTEM, this->pi_, 0));
  f = this->Unopened("new.txt");
  EXPECT_EQ(ZK_OK, f->Delete());
  zkFileFree(f);
  EXPECT_EQ("<missing>", this->Get("new.txt"));

  FILE_BASE* dir = this->Unopened("full");
  ASSERT_EQ(ZK_OK, dir->CreateDir());
  EXPECT_EQ(ERR_FILE_EXISTS, dir->CreateDir());
  this->Put("full\\inside.txt", "in");
  EXPECT_EQ(ERR_IS_A_DIRECTORY, dir->Delete());
  EXPECT_EQ(ERR_DIRECTORY_NOT_EMPTY, dir->RemoveDir());
  EXPECT_EQ("in", this->Get("full\\inside.txt"));
  FILE_BASE* inner = this->Unopened("full\\inside.txt");
  EXPECT_EQ(ERR_NOT_A_DIRECTORY, inner->RemoveDir());
  EXPECT_EQ(ZK_OK, inner->Delete());
  zkFileFree(inner);
  EXPECT_EQ(ZK_OK, dir->RemoveDir());
  zkFileFree(dir);
  dir = this->Unopened("full");
  EXPECT_NE(ZK_OK, dir->IsDirectory());
  zkFileFree(dir);
}

// Host files and the cache over them: the cache's limits and write-back, the factory's path rules,
// and the confinement of drive paths.
class PlainFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = dir_ / "drive";
    std::filesystem::create_directories(folder_);
    zk::SetDriveMap("Q=" + folder_);
  }
  void TearDown() override { zk::SetDriveMap(""); }
  void Write(const std::string& name, const std::string& bytes) {
    FILE* out = std::fopen((folder_ + "/" + name).c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), out);
    std::fclose(out);
  }
  std::string Read(const std::string& name) {
    std::string s;
    if (FILE* in = std::fopen((folder_ + "/" + name).c_str(), "rb")) {
      char buffer[4096];
      for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, in)) > 0;) s.append(buffer, n);
      std::fclose(in);
    }
    return s;
  }
  zktest::TempDir dir_;
  std::string folder_;
};

TEST_F(PlainFiles, KeepsToItsMaximum) {
  Write("big.bin", std::string(1001, 'b'));
  Write("fits.bin", std::string(1000, 'f'));
  FILE_BASE* f = nullptr;
  EXPECT_EQ(ERR_FILE_TOO_LARGE, zkFileOpen(&f, "Q:\\big.bin", FILE_READ, nullptr, 0, 1000));
  EXPECT_EQ(nullptr, f);
  ASSERT_EQ(ZK_OK, zkFileOpen(&f, "Q:\\fits.bin", FILE_READ_WRITE, nullptr, 0, 1000));
  std::uint32_t n = 0;
  EXPECT_EQ(ERR_INVALID_PARAMETER, zkFileSetSize(f, 1000, 0));
  ASSERT_EQ(ZK_OK, zkFileSeek(f, 990, 0, FILE_SEEK_START));
  EXPECT_EQ(ZK_OK, zkFileWrite(f, "0123456789", 10, &n));
  EXPECT_EQ(ERR_FILE_FULL, zkFileWrite(f, "X", 1, &n));
  EXPECT_EQ(0u, n);
  // Past the data the position cannot go.
  EXPECT_EQ(ERR_FILE_IO, zkFileSeek(f, 1, 0, FILE_SEEK_END));
  // A growth reads as zeros, whatever the buffer held there before a cut.
  ASSERT_EQ(ZK_OK, zkFileSetSize(f, 10, 0));
  ASSERT_EQ(ZK_OK, zkFileSetSize(f, 20, 0));
  ASSERT_EQ(ZK_OK, zkFileSeek(f, 0, 0, FILE_SEEK_START));
  char back[20];
  ASSERT_EQ(ZK_OK, zkFileRead(f, back, 20, &n));
  EXPECT_EQ(std::string(10, 'f') + std::string(10, '\0'), std::string(back, 20));
  ASSERT_EQ(ZK_OK, zkFileClose(f, FILE_CLOSE_WRITE_BACK, nullptr));
  EXPECT_EQ(std::string(10, 'f') + std::string(10, '\0'), Read("fits.bin"));
}

TEST_F(PlainFiles, CreateAlwaysWritesBackOnlyWhenAsked) {
  Write("keep.txt", "keep");
  FILE_BASE* f = nullptr;
  ASSERT_EQ(ZK_OK, zkFileOpen(&f, "Q:\\keep.txt", FILE_CREATE_ALWAYS, nullptr, 0, 100));
  ASSERT_EQ(ZK_OK, zkFileClose(f, 0, nullptr));
  EXPECT_EQ("keep", Read("keep.txt"));
  ASSERT_EQ(ZK_OK, zkFileOpen(&f, "Q:\\keep.txt", FILE_CREATE_ALWAYS, nullptr, 0, 100));
  ASSERT_EQ(ZK_OK, zkFileClose(f, FILE_CLOSE_WRITE_BACK, nullptr));
  EXPECT_TRUE(std::filesystem::exists(folder_ + "/keep.txt"));
  EXPECT_EQ("", Read("keep.txt"));
  // A read hits the end of the data: the count of what arrived stays.
  Write("short.txt", "abc");
  ASSERT_EQ(ZK_OK, zkFileOpen(&f, "Q:\\short.txt", FILE_READ, nullptr, 0, 100));
  char buffer[10];
  std::uint32_t n = 0;
  EXPECT_EQ(ERR_FILE_END, zkFileRead(f, buffer, 10, &n));
  EXPECT_EQ(3u, n);
  EXPECT_EQ(ERR_INVALID_PARAMETER, zkFileWrite(f, "x", 1, &n));
  EXPECT_EQ(0u, n);
  ASSERT_EQ(ZK_OK, zkFileClose(f, FILE_CLOSE_WRITE_BACK, nullptr));
}

// The factory's path rules and its choice of class.
TEST_F(PlainFiles, FactoryRules) {
  struct Case {
    const char* what;
    std::string path;
    ZKRESULT result;
  };
  const Case cases[] = {
      {"259 characters", "Q:\\" + std::string(256, 'a'), ZK_OK},
      {"260 characters", "Q:\\" + std::string(257, 'a'), ERR_INVALID_PARAMETER},
      {"empty", "", ERR_INVALID_PARAMETER},
      {"a drive root", "Q:\\", ZK_OK},
  };
  for (const Case& c : cases) {
    FILE_BASE* f = nullptr;
    int osIo = -1;
    EXPECT_EQ(c.result, InitFileAccess(&f, c.path.c_str(), FILE_INIT_ONLY, nullptr, 0, 0, &osIo)) << c.what;
    if (c.result == ZK_OK) {
      ASSERT_TRUE(f) << c.what;
      EXPECT_EQ(FILE_TYPE_OS, f->GetTypeTag());
      EXPECT_EQ(1, osIo);
    }
    zkFileFree(f);
  }
  // A folder path loses its trailing backslash, a drive root keeps it.
  FILE_BASE* f = nullptr;
  ASSERT_EQ(ZK_OK, InitFileAccess(&f, "Q:\\dir\\", FILE_INIT_ONLY, nullptr, 0, 0));
  EXPECT_STREQ("Q:\\dir", f->GetPath());
  zkFileFree(f);
  ASSERT_EQ(ZK_OK, InitFileAccess(&f, "Q:\\", FILE_INIT_ONLY, nullptr, 0, 0));
  EXPECT_STREQ("Q:\\", f->GetPath());
  EXPECT_EQ(ZK_OK, f->IsDirectory());
  zkFileFree(f);
  // A named stream is refused; a pattern with a digit in front has no drive letter.
  EXPECT_EQ(ERR_NOT_POSSIBLE, zkFileOpen(&f, "Q:\\x", FILE_READ, nullptr, 1, 0));
  ASSERT_EQ(ZK_OK, InitFileAccess(&f, "Q:\\", FILE_INIT_ONLY, nullptr, 0, 0));
  FILE_FIND_RECORD record;
  EXPECT_EQ(ERR_NO_DRIVE_LETTER, f->FSFindFirst("1:\\*", &record));
  zkFileFree(f);
}

// Sizes past 4 GB cannot be carried in the 32-bit interface.
TEST_F(PlainFiles, FilesOf4GBOrMoreAreRefusedTheirSize) {
  Write("huge.bin", "x");
  ASSERT_EQ(0, truncate((folder_ + "/huge.bin").c_str(), 0x100000000ll));
  FILE_BASE* f = nullptr;
  ASSERT_EQ(ZK_OK, zkFileOpen(&f, "Q:\\huge.bin", FILE_READ, nullptr, 0, 0));
  std::uint64_t size = 0;
  EXPECT_EQ(ERR_FILE_OVER_4GB, f->Size(&size));
  EXPECT_EQ(0xFFFFFFFFFFFFFFFFull, size);
  EXPECT_EQ(ERR_FILE_OVER_4GB, zkFileGetSize(f, &size));
  EXPECT_EQ(0u, size);
  EXPECT_EQ(ZK_OK, zkFileSeek(f, 0xFFFFFFF0u, 0, FILE_SEEK_START));
  EXPECT_EQ(ERR_FILE_IO, zkFileSeek(f, 0x100, 0, FILE_SEEK_CURRENT));
  ASSERT_EQ(ZK_OK, zkFileClose(f, 0, nullptr));
  // The cache takes the size error as it comes.
  EXPECT_EQ(ERR_FILE_OVER_4GB, zkFileOpen(&f, "Q:\\huge.bin", FILE_READ, nullptr, 0, 1 << 20));
}

// Drive paths stay inside the drive's folder, and the read-only retry changes only the DOS
// attribute word, never the host's modes or owner.
TEST_F(PlainFiles, HostPathsStayInTheirFolder) {
  const std::string outside = dir_ / "outside.txt";
  { std::FILE* o = std::fopen(outside.c_str(), "wb"); std::fputs("secret", o); std::fclose(o); }
  ASSERT_EQ(0, symlink(outside.c_str(), (folder_ + "/abs").c_str()));
  ASSERT_EQ(0, symlink("../outside.txt", (folder_ + "/rel").c_str()));
  std::filesystem::create_directories(folder_ + "/d");
  FILE_BASE* f = nullptr;
  EXPECT_EQ(ERR_INVALID_PATH, zkFileOpen(&f, "Q:\\abs", FILE_READ, nullptr, 0, 0));
  EXPECT_EQ(ERR_INVALID_PATH, zkFileOpen(&f, "Q:\\rel", FILE_READ, nullptr, 0, 0));
  EXPECT_EQ(ERR_INVALID_PATH, zkFileOpen(&f, "Q:\\rel", FILE_READ_WRITE, nullptr, 0, 0));
  // ".." stops at the drive's root: this names Q:\outside.txt, which does not exist.
  EXPECT_EQ(ERR_FILE_NOT_FOUND, zkFileOpen(&f, "Q:\\d\\..\\..\\outside.txt", FILE_READ, nullptr, 0, 0));
  EXPECT_EQ(ERR_FILE_NO_PATH, zkFileOpen(&f, "Q:\\none\\x.txt", FILE_READ, nullptr, 0, 0));
  EXPECT_EQ(ERR_FILE_NO_PATH, zkFileOpen(&f, "R:\\x.txt", FILE_READ, nullptr, 0, 0));
  EXPECT_EQ(nullptr, f);

  Write("ro.txt", "abc");
  ASSERT_EQ(0, chmod((folder_ + "/ro.txt").c_str(), 0640));
  struct stat before;
  ASSERT_EQ(0, stat((folder_ + "/ro.txt").c_str(), &before));
  ASSERT_EQ(ZK_OK, zkFileSetAttributes("Q:\\ro.txt", FILE_ATTR_READONLY | FILE_ATTR_HIDDEN, nullptr, 0));
  ASSERT_EQ(ZK_OK, zkFileOpen(&f, "Q:\\ro.txt", FILE_READ_WRITE, nullptr, 0, 0));
  std::uint32_t a = 0;
  // While open, the attributes answered are the ones the file gets back.
  ASSERT_EQ(ZK_OK, f->GetAttributes(&a));
  EXPECT_EQ(FILE_ATTR_READONLY | FILE_ATTR_HIDDEN, a);
  std::uint32_t n = 0;
  ASSERT_EQ(ZK_OK, zkFileWrite(f, "X", 1, &n));
  // Attributes set on an open file wait for Close.
  ASSERT_EQ(ZK_OK, f->SetAttributes(FILE_ATTR_READONLY));
  ASSERT_EQ(ZK_OK, zkFileClose(f, 0, nullptr));
  ASSERT_EQ(ZK_OK, zkFileGetAttributes("Q:\\ro.txt", &a, nullptr, 0));
  EXPECT_EQ(FILE_ATTR_READONLY, a);
  struct stat after;
  ASSERT_EQ(0, stat((folder_ + "/ro.txt").c_str(), &after));
  EXPECT_EQ(before.st_mode, after.st_mode);
  EXPECT_EQ(before.st_uid, after.st_uid);
  EXPECT_EQ("Xbc", Read("ro.txt"));
  // Times: an unopened object stays unopened; the write time is the host's.
  ASSERT_EQ(ZK_OK, InitFileAccess(&f, "Q:\\ro.txt", FILE_INIT_ONLY, nullptr, 0, 0));
  std::uint64_t created = 0, accessed = 0, modified = 0, fourth = 0;
  ASSERT_EQ(ZK_OK, f->GetDateTime(&created, &accessed, &modified, &fourth));
  EXPECT_EQ(FileTimeValue(FileTimeFromTimespec(after.st_mtim)), modified);
  EXPECT_NE(0u, created);
  EXPECT_EQ(ERR_INVALID_PARAMETER, zkFileRead(f, &a, 1, &n));
  zkFileFree(f);
}

}  // namespace
