/*
 * Checks the file functions against the host's own tools: ls, stat and df run on the same folder
 * through RunCommand. Two plain tests cover path and time conversion; the others share a fixture
 * that builds a small folder and maps part of it as drive C and the whole as drive D. The drive
 * map is set before each of these tests and reset after it. Handles and iterators sit in
 * unique_ptr, so they are released even when an ASSERT leaves a test early.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <iomanip>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/drive_map.h"
#include "foundation/file_access.h"
#include "tests/foundation/temp_folder.h"

namespace {

struct Released {
  void operator()(FILEHANDLE* f) const {
    if (f) f->Release();
  }
  void operator()(FILEITERATOR* f) const {
    if (f) f->Release();
  }
};
using Handle = std::unique_ptr<FILEHANDLE, Released>;
using Iterator = std::unique_ptr<FILEITERATOR, Released>;

std::string Canon(const char* in) {
  char out[FILESYS_PATH_BUFFER];
  return CanonicalizePath(in, out, sizeof out) ? std::string(out) : std::string("<fail>");
}

// A rooted path stops climbing at its root, so C:\.. stays C:\, and three dots climb two levels,
// which takes C:\a\...\b to C:\b. A path without a root keeps its double dots, because what they
// climb from is not known. A network path needs both server and share.
TEST(CanonicalizePath, Table) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"c:/a/b/../c", "C:\\a\\c"},
      {"C:\\..", "C:\\"},
      {"C:\\a\\...\\b", "C:\\b"},
      {"C:\\a\\.\\b\\", "C:\\a\\b"},
      {"a\\..\\b", "a\\..\\b"},
      {"C:rel\\..\\x", "C:rel\\..\\x"},
      {"c:", "C:"},
      {"\\\\server", "<fail>"},
      {"\\\\server\\", "<fail>"},
      {"\\\\server\\share/x", "\\\\server\\share\\x"},
      {"\\\\server\\share", "\\\\server\\share"},
      {"//srv/share/a/../b", "\\\\srv\\share\\b"},
      {"\\\\.\\D:", "\\\\.\\D:"},
      {"/tmp//x/./y", "\\tmp\\x\\y"},
      {"/tmp/x/../../..", "\\"},
      {"C:\\a\\.hidden", "<fail>"},
      {"rel/.hidden", "rel\\.hidden"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Canon(c.in), c.out) << c.in;

  char small[4];
  // Three characters and the terminating zero need four bytes; with less room the call fails
  // instead of cutting the path.
  EXPECT_FALSE(CanonicalizePath("C:\\", small, 3));
  EXPECT_TRUE(CanonicalizePath("C:\\", small, 4));
  EXPECT_FALSE(CanonicalizePath("C:\\", nullptr, 4));
}

// FILETIME counts steps of 100 ns from the start of 1601, so one millisecond is 10000. The last
// second of 29 February 2000 is 951782400 + 86399 = 951868799 in Unix time. 2001 has no such day,
// and 1600 lies before the count begins.
TEST(MakeFileTime, KnownDates) {
  FILETIME t;
  ASSERT_TRUE(MakeFileTime(&t, 1970, 1, 1, 0, 0, 0, 0));
  EXPECT_EQ(FileTimeValue(t), FILETIME_UNIX_EPOCH);
  ASSERT_TRUE(MakeFileTime(&t, 1601, 1, 1, 0, 0, 0, 1));
  EXPECT_EQ(FileTimeValue(t), 10000u);
  ASSERT_TRUE(MakeFileTime(&t, 2000, 2, 29, 23, 59, 59, 999));
  EXPECT_EQ(TimespecFromFileTime(t).tv_sec, 951868799);
  EXPECT_FALSE(MakeFileTime(&t, 2001, 2, 29, 0, 0, 0, 0));
  EXPECT_FALSE(MakeFileTime(&t, 1600, 12, 31, 0, 0, 0, 0));
}

// A folder with files of known sizes, mapped as drive C.
class FileAccess : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    dir_.Write("Images/Disk1.IMG", std::string(5000, 'x'));
    dir_.Write("Images/.hidden", "h");
    dir_.Write("Images/b.txt", "");
    dir_.Write("Images/Sub/deep.txt", "deep");
    dir_.Write("secret.txt", "outside");  // beside the mapped folder
    ::mkdir((dir_ / "Images/Empty").c_str(), 0755);
    // C shows Images and nothing beside it, while D shows the whole temporary folder. That puts
    // secret.txt within reach through D and out of reach through C.
    zk::SetDriveMap("C=" + (dir_ / "Images") + ";d=" + dir_.path());
  }
  // Runs before dir_ is destroyed, so the map does not go on naming a folder that is gone.
  void TearDown() override { zk::SetDriveMap(""); }

  TempFolder dir_;
};

TEST_F(FileAccess, ListingAgreesWithLsAndStat) {
  for (std::string folder : {std::string("C:\\"), dir_ / "Images"}) {
    std::vector<std::string> names;
    char name[256];
    std::uint32_t attributes = 0;
    FILETIME time;
    std::uint64_t size = 0;
    std::map<std::string, std::string> ours;
    // FindFirst already fills in the first entry, so the loop must record it before calling Next.
    Iterator it(FileSysFindFirst(folder.c_str(), name, sizeof name, &attributes, &time, &size));
    ASSERT_NE(it, nullptr) << folder;
    do {
      names.push_back(name);
      // Rewrites the time as Unix seconds with seven decimals, the form stat prints for %.7Y. The
      // fraction needs its leading zeros: 5 units past a second must read .0000005 and not .5.
      std::uint64_t units = FileTimeValue(time) - FILETIME_UNIX_EPOCH;
      std::ostringstream line;
      line << ((attributes & FILE_ATTRIBUTE_DIRECTORY) ? "d" : "f") << ' '
           << ((attributes & FILE_ATTRIBUTE_DIRECTORY) ? 0 : size) << ' ' << units / 10000000 << '.'
           << std::setw(7) << std::setfill('0') << units % 10000000;
      ours[name] = line.str();
    } while (it->Next(name, sizeof name, &attributes, &time, &size));

    // Every entry but "." and "..", dot-files included, in name order.
    std::string ls = RunCommand("LC_ALL=C ls -A1 '" + (dir_ / "Images") + "'");
    std::string expected;
    for (const std::string& n : names) expected += n + "\n";
    EXPECT_EQ(expected, ls);

    for (const auto& [n, line] : ours) {
      std::istringstream fields(RunCommand("stat -c '%s %.7Y %F' '" + (dir_ / "Images/") + n + "'"));
      std::string sizeText, timeText, kindText;
      // For a file %F prints several words, such as "regular empty file"; the first is enough to
      // tell it from a directory.
      fields >> sizeText >> timeText >> kindText;
      std::string kind = kindText == "directory" ? "d" : "f";
      // stat gives a folder a size of its own, while the lines built above hold 0 for folders.
      if (kind == "d") sizeText = "0";
      EXPECT_EQ(line, kind + " " + sizeText + " " + timeText) << n;
    }
  }
}

TEST_F(FileAccess, FreeSpaceAgreesWithDf) {
  // Other tests write to the same file system while this runs: df's figure must lie between our
  // look before it and our look after it, give or take what a busy test run moves in between.
  // That still tells the space a caller may use (f_bavail) from the space the file system has
  // free (f_bfree, which includes the reserve).
  std::uint64_t total = 0, freeBefore = 0, freeAfter = 0;
  ASSERT_TRUE(FileSysGetFreeSpace("C:\\Sub", &total, &freeBefore));
  std::istringstream df(RunCommand("df -B1 --output=size,avail '" + dir_.path() + "' | tail -1"));
  ASSERT_TRUE(FileSysGetFreeSpace("C:\\Sub", nullptr, &freeAfter));
  std::uint64_t dfTotal = 0, dfAvail = 0;
  df >> dfTotal >> dfAvail;
  EXPECT_EQ(total, dfTotal);
  const std::uint64_t slack = 64ull << 20;
  // The slack is added to one side and not taken from the other, because the numbers are unsigned:
  // with less than 64 MiB free, the difference would wrap to a huge value.
  EXPECT_GE(dfAvail + slack, std::min(freeBefore, freeAfter));
  EXPECT_LE(dfAvail, std::max(freeBefore, freeAfter) + slack);
  std::uint64_t free = 0;
  EXPECT_TRUE(FileSysGetFreeSpace(dir_.path().c_str(), nullptr, &free));
  EXPECT_FALSE(FileSysGetFreeSpace("Q:\\", &total, &free));
}

TEST_F(FileAccess, DrivePathsIgnoreCaseAndStayInside) {
  // Three links lead out of Images: by absolute path, by relative path and through the parent
  // folder. The fourth stays inside and must work, so refusing links altogether would fail here
  // too.
  ASSERT_EQ(::symlink((dir_ / "secret.txt").c_str(), (dir_ / "Images/abs-link").c_str()), 0);
  ASSERT_EQ(::symlink("../secret.txt", (dir_ / "Images/rel-link").c_str()), 0);
  ASSERT_EQ(::symlink("..", (dir_ / "Images/up").c_str()), 0);
  ASSERT_EQ(::symlink("Sub/deep.txt", (dir_ / "Images/inner-link").c_str()), 0);
  // Dots are resolved on the text before the disk is asked: there is no folder named a, yet the
  // row that climbs out of it opens deep.txt. Without a backslash after the colon, a path starts
  // at the drive's root. The D row proves that secret.txt can be read, so its refusal through the
  // links on C is due to the drive's boundary.
  struct Case {
    const char* path;
    const char* content;  // null: refused
  } cases[] = {
      {"c:\\images\\..\\..\\secret.txt", nullptr},  // clamped at the root: no such file there
      {"C:\\..\\secret.txt", nullptr},
      {"C:..\\secret.txt", nullptr},
      {"C:\\...\\secret.txt", nullptr},
      {"C:\\a\\.\\..\\..\\Sub\\deep.txt", "deep"},
      {"C:rel\\..\\..\\Sub\\DEEP.TXT", "deep"},
      {"c:sub\\deep.txt", "deep"},
      {"C:\\SUB\\Deep.Txt", "deep"},
      {"C:/Sub/deep.txt", "deep"},
      {"C:\\abs-link", nullptr},
      {"C:\\rel-link", nullptr},
      {"C:\\up\\secret.txt", nullptr},
      {"C:\\inner-link", "deep"},
      {"C:\\Sub\\..\\..\\..\\..\\etc\\passwd", nullptr},
      {"C:\\\\etc\\passwd", nullptr},
      {"\\\\.\\C:\\Sub\\deep.txt", "deep"},
      {"Q:\\anything", nullptr},
      {"D:\\secret.txt", "outside"},
      // Names that begin with a dot are files like any other, below a drive too.
      {"C:\\.hidden", "h"},
      {"c:\\sub\\..\\.HIDDEN", "h"},
  };
  for (const Case& c : cases) {
    Handle f(FileSysOpenReadOnly(c.path));
    if (!c.content) {
      EXPECT_EQ(f, nullptr) << c.path;
      continue;
    }
    ASSERT_NE(f, nullptr) << c.path;
    char buf[16] = {};
    std::uint32_t got = 0;
    EXPECT_TRUE(f->Read(buf, sizeof buf, &got));
    EXPECT_EQ(std::string(buf, got), c.content) << c.path;
  }
  // Creating through a link that leads out is refused too, and leaves nothing outside.
  EXPECT_EQ(Handle(FileSysCreate("C:\\up\\made.txt")), nullptr);
  EXPECT_FALSE(dir_.Exists("made.txt"));
  // The answer alone is not enough: a call that deleted the file and then returned false would
  // pass without the look at the disk.
  EXPECT_FALSE(FileSysDelete("C:\\up\\secret.txt"));
  EXPECT_TRUE(dir_.Exists("secret.txt"));
  EXPECT_FALSE(FileSysCreateDirectory("C:\\up\\newdir"));
  EXPECT_FALSE(FileSysExists("C:\\up\\secret.txt"));
}

TEST_F(FileAccess, CreateWriteReadRenameDelete) {
  EXPECT_EQ(Handle(FileSysCreate("C:\\disk1.img")), nullptr);  // exists in another case
  Handle f(FileSysCreate("C:\\Sub\\new.bin"));
  ASSERT_NE(f, nullptr);
  // The pattern repeats after 256 bytes, so a read from a wrong offset shows unless it is off by a
  // multiple of 256. As unsigned bytes, offset 100 holds 188, offset 200000 holds 192 and offset 7
  // holds 49.
  std::string data(300000, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  std::uint32_t count = 0;
  ASSERT_TRUE(f->Write(data.data(), static_cast<std::uint32_t>(data.size()), &count));
  EXPECT_EQ(count, data.size());
  EXPECT_EQ(f->GetSize(), data.size());
  EXPECT_EQ(f->GetPosition(), data.size());
  EXPECT_TRUE(f->Write(nullptr, 0, &count));
  EXPECT_EQ(count, 0u);
  ASSERT_TRUE(f->SetPosition(100));
  std::string back(1000, '\0');
  ASSERT_TRUE(f->Read(back.data(), 1000, &count));
  EXPECT_EQ(back, data.substr(100, 1000));
  // Reading past the end is a short count, not a failure.
  ASSERT_TRUE(f->SetPosition(data.size() - 10));
  ASSERT_TRUE(f->Read(back.data(), 1000, &count));
  EXPECT_EQ(count, 10u);
  // Positioned reads give the same bytes wherever the position stands, and the same short count.
  ASSERT_TRUE(f->SetPosition(7));
  ASSERT_TRUE(f->ReadAt(200000, back.data(), 1000, &count));
  EXPECT_EQ(count, 1000u);
  EXPECT_EQ(back, data.substr(200000, 1000));
  ASSERT_TRUE(f->ReadAt(data.size() - 10, back.data(), 1000, &count));
  EXPECT_EQ(count, 10u);
  ASSERT_TRUE(f->ReadAt(data.size() + 5, back.data(), 1000, &count));
  EXPECT_EQ(count, 0u);
  // The size is changed before the time is set, since truncating would stamp the file with the
  // present time.
  ASSERT_TRUE(f->SetSize(50));
  EXPECT_EQ(f->GetSize(), 50u);
  FILETIME when;
  ASSERT_TRUE(MakeFileTime(&when, 2001, 9, 9, 1, 46, 40, 0));
  ASSERT_TRUE(f->SetFileTime(when));
  EXPECT_EQ(FileTimeValue(f->GetFileTime()), FileTimeValue(when));
  // Closes the file before stat looks, so closing must leave the set time alone. In UTC, 9
  // September 2001 at 1:46:40 is Unix second 1000000000.
  f.reset();
  EXPECT_EQ(RunCommand("stat -c %Y '" + (dir_ / "Images/Sub/new.bin") + "'"), "1000000000\n");

  // The old name is matched without regard to case, but the new one reaches the disk as written.
  EXPECT_TRUE(FileSysRename("C:\\SUB\\NEW.BIN", "C:\\moved.bin"));
  EXPECT_FALSE(FileSysRename("C:\\moved.bin", "C:\\DISK1.img"));  // never replaces
  EXPECT_TRUE(dir_.Exists("Images/moved.bin"));
  EXPECT_TRUE(FileSysSetAttributes("C:\\moved.bin", FILE_ATTRIBUTE_READONLY));
  std::uint32_t attributes = 0;
  ASSERT_TRUE(FileSysGetAttributes("C:\\moved.bin", &attributes));
  // The archive flag comes back although the call above did not set it, so callers cannot expect
  // to read exactly what they wrote.
  EXPECT_EQ(attributes, FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY);
  EXPECT_TRUE(FileSysSetAttributes("C:\\moved.bin", 0));
  EXPECT_TRUE(FileSysDelete("c:\\MOVED.BIN"));
  EXPECT_FALSE(FileSysExists("C:\\moved.bin"));
  EXPECT_TRUE(FileSysCreateDirectory("C:\\Sub\\New"));
  EXPECT_TRUE(FileSysRemoveDirectory("C:\\sub\\new"));
  EXPECT_FALSE(FileSysDelete("C:\\"));
  // A folder is not a file to open.
  EXPECT_EQ(Handle(FileSysOpenReadOnly("C:\\Sub")), nullptr);
  EXPECT_EQ(Handle(FileSysOpen("C:\\Sub")), nullptr);
  EXPECT_EQ(Handle(FileSysOpenStream("C:\\Disk1.img", "CDTMEDIA")), nullptr);
}

TEST_F(FileAccess, InfoRootsAndVolumes) {
  char name[64];
  std::uint32_t attributes = 0;
  FILETIME time;
  std::uint64_t size = 1;
  // The missing folder is cancelled by the dots after it and is not looked up. The name comes back
  // as the disk spells it, not as typed.
  ASSERT_TRUE(FileSysGetFileInfo("c:\\images-not-here\\..\\DISK1.IMG", name, sizeof name, &attributes, &time, &size));
  EXPECT_STREQ(name, "Disk1.IMG");
  EXPECT_EQ(size, 5000u);
  ASSERT_TRUE(FileSysGetFileInfo("C:", name, sizeof name, &attributes, &time, &size));
  EXPECT_STREQ(name, "\\");
  EXPECT_EQ(attributes, FILE_ATTRIBUTE_DIRECTORY);
  // A name that does not fit is cut and the call still succeeds, unlike FileSysGetFullPath, which
  // fails. Outputs that are not wanted may be null.
  ASSERT_TRUE(FileSysGetFileInfo("C:\\Disk1.IMG", name, 4, nullptr, nullptr, nullptr));
  EXPECT_STREQ(name, "Dis");
  EXPECT_FALSE(FileSysGetFileInfo("C:\\none", name, sizeof name, &attributes, &time, &size));

  // The set of all drives.
  EXPECT_TRUE(FileSysExists("\\\\."));
  ASSERT_TRUE(FileSysGetFileInfo("\\\\.", name, sizeof name, &attributes, &time, &size));
  EXPECT_STREQ(name, "\\\\.");
  EXPECT_EQ(attributes, FILE_ATTRIBUTE_DIRECTORY);
  FILETIME y1980;
  MakeFileTime(&y1980, 1980, 1, 1, 0, 0, 0, 0);
  std::vector<std::string> drives;
  Iterator it(FileSysFindFirst("\\\\.", name, sizeof name, &attributes, &time, &size));
  ASSERT_NE(it, nullptr);
  do {
    drives.push_back(name);
    EXPECT_EQ(FileTimeValue(time), FileTimeValue(y1980));
    EXPECT_EQ(attributes, FILE_ATTRIBUTE_DIRECTORY);
  } while (it->Next(name, sizeof name, &attributes, &time, &size));
  EXPECT_EQ(drives, (std::vector<std::string>{"C:", "D:"}));
  // Starts at 99 so that the 0 expected below must come from the call.
  std::uint32_t flags = 99;
  EXPECT_TRUE(FileSysGetDriveFlags("C:\\", &flags));
  EXPECT_EQ(flags, 0u);
  EXPECT_FALSE(FileSysGetDriveFlags("E:\\", &flags));
  EXPECT_TRUE(FileSysGetAccessFlags("C:\\Sub", &flags));
  EXPECT_EQ(flags, ACCESS_WRITABLE);
  EXPECT_FALSE(FileSysGetNetworkName("C:\\", name, sizeof name));

  // An empty folder lists nothing.
  EXPECT_EQ(Iterator(FileSysFindFirst("C:\\Empty", name, sizeof name, &attributes, &time, &size)), nullptr);

  char full[FILESYS_PATH_BUFFER];
  // Unlike CanonicalizePath, which keeps such a path relative, this completes it from the drive's
  // root.
  ASSERT_TRUE(FileSysGetFullPath("c:a/../b/", full, sizeof full));
  EXPECT_STREQ(full, "C:\\b");
  EXPECT_FALSE(FileSysGetFullPath("c:\\abc", full, 5));
  ASSERT_TRUE(FileSysGetFullPath("\\\\.\\D:", full, sizeof full));
  EXPECT_STREQ(full, "D:\\");
  char root[FILESYS_PATH_BUFFER];
  EXPECT_EQ(FileSysGetRootPath("c:\\Sub\\deep.txt", root, sizeof root), 1);
  EXPECT_STREQ(root, "C:");
  // A null buffer of size 0 asks whether there is a root without fetching it.
  EXPECT_EQ(FileSysGetRootPath("\\\\srv\\share\\dir\\f", nullptr, 0), 1);
  EXPECT_EQ(FileSysGetRootPath("\\\\srv\\share\\dir\\f", root, sizeof root), 1);
  EXPECT_STREQ(root, "\\\\srv\\share");
  // For a host path the root is the mount point of its file system, which df prints as the target.
  std::string mount = RunCommand("df --output=target '" + dir_.path() + "' | tail -1");
  ASSERT_EQ(FileSysGetRootPath((dir_ / "Images/Sub").c_str(), root, sizeof root), 1);
  EXPECT_EQ(std::string(root) + "\n", mount);
}

// Runs body in a child process whose files may not grow beyond limit bytes; returns its exit code.
template <class Body>
int WithFileSizeLimit(rlim_t limit, Body body) {
  // The limit is set after the fork, so it ends with the child and the test process keeps its own.
  pid_t pid = fork();
  if (pid == 0) {
    // Left at its default, this signal would kill the child at the limit; ignored, it lets the
    // write return an error.
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit rl = {limit, limit};
    setrlimit(RLIMIT_FSIZE, &rl);
    _exit(body());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // 100 marks a child that did not exit by itself, for instance one killed by a signal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST_F(FileAccess, ShortWriteIsAFailure) {
  std::string path = dir_ / "limited.bin";
  // Of 10000 bytes the first 4096 fit. Write must report failure and still give the count that
  // reached the file. The codes keep the faults apart: 2 is no file, 3 a false success, 4 a wrong
  // count.
  int code = WithFileSizeLimit(4096, [&] {
    FILEHANDLE* f = FileSysCreate(path.c_str());
    if (!f) return 2;
    std::string data(10000, 'w');
    std::uint32_t count = 0;
    bool ok = f->Write(data.data(), static_cast<std::uint32_t>(data.size()), &count);
    f->Release();
    if (ok) return 3;
    return count == 4096 ? 0 : 4;
  });
  EXPECT_EQ(code, 0);
}

// These paths carry no drive letter, so the map and its matching without regard to case play no
// part. Dots in them are still followed.
TEST_F(FileAccess, HostPathsAreUsedAsTheyStand) {
  dir_.Write("plain/Case.txt", "p");
  std::string path = dir_ / "plain/Case.txt";
  Handle f(FileSysOpenReadOnly(path.c_str()));
  EXPECT_NE(f, nullptr);
  std::string other = dir_ / "plain/CASE.TXT";
  EXPECT_EQ(Handle(FileSysOpenReadOnly(other.c_str())), nullptr);  // host names keep their case
  std::string dotted = dir_ / "plain/../plain/./Case.txt";
  EXPECT_TRUE(FileSysExists(dotted.c_str()));
}

}  // namespace
