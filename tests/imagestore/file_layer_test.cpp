/*
 * Exercises the image store's file access from path text up to volumes: normalising and matching
 * names, reading and writing files, walking and deleting folders, and telling what kind of drive a
 * path lies on. The file and folder tests work on real files in a temporary folder. The volume
 * tests mostly replace the process-wide file system provider with one that reads a made-up mount
 * table and sysfs tree, so the Fs calls answer for drives the machine does not have; the fixture
 * must put the former provider back afterwards.
 */
#include "imagestore/file_layer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "tests/imagestore/temp_folder.h"

namespace zk::imagestore {
namespace {

namespace fs = std::filesystem;
using test::TempFolder;

TEST(FileLayerPath, NormalisesToOneCanonicalForm) {
  struct Case {
    std::string in;
    std::string out;
  };
  // An absolute path has its ".." folded, and one at the root is dropped; a relative path keeps
  // its ".." and loses only the doubled slash. A trailing slash goes, except where it is the whole
  // path.
  const Case cases[] = {
      {"/images//a.zki", "/images/a.zki"},
      {"/images/sub/../a.zki", "/images/a.zki"},
      {"/../a.zki", "/a.zki"},
      {"/a/./b/", "/a/b"},
      {"//server/share/x", "/server/share/x"},
      {"/home/user/.images/a.zki", "/home/user/.images/a.zki"},
      {"rel//dir/../a.zki", "rel/dir/../a.zki"},
      {"/", "/"},
      {"", ""},
  };
  for (const auto& c : cases) {
    std::string out;
    ASSERT_TRUE(NormalizePath(c.in, &out)) << c.in;
    EXPECT_EQ(out, c.out) << c.in;
  }
  // The limit counts the leading slash: a slash and kMaxPathLength - 1 letters just fit, one
  // letter more is refused.
  std::string out;
  EXPECT_TRUE(NormalizePath("/" + std::string(kMaxPathLength - 1, 'a'), &out));
  EXPECT_FALSE(NormalizePath("/" + std::string(kMaxPathLength, 'a'), &out));
}

TEST(FileLayerPath, WildcardsMatchSpanNames) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  };
  const Case cases[] = {
      {"IMAGE.*", "image.zki", true},     {"IMAGE.*", "IMAGE.002", true},  {"IMAGE.*", "image", true},
      {"IMAGE.*", "image2.zki", false},   {"IMAGE.*", "image.", true},     {"*.zki", "a.b.zki", true},
      {"a*b*c", "aXbYbZc", true},         {"a*b*c", "aXbYbZ", false},      {"?.txt", "\xC3\xA9.txt", true},
      {"??.txt", "\xC3\xA9.txt", false},  {"\xC3\xA9*", "\xC3\xA9t\xC3\xA9", true}, {"*", "", true},
      {"a?", "a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(MatchWildcard(c.pattern, c.name), c.match) << c.pattern << " / " << c.name;
}

TEST(FileLayerFiles, CreateWriteReadAndCutBack) {
  TempFolder tmp;
  const std::string path = tmp / "a.zki";
  FileRef file(FsCreateNew(path));
  ASSERT_TRUE(file);
  EXPECT_EQ(FsCreateNew(path), nullptr) << "a new file only";
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The two masks together leave 0027: group write and all rights of others must be off, while
  // group read is not tested.
  EXPECT_EQ(st.st_mode & 0077 & 0027, 0u) << "not readable by others";

  std::vector<std::uint8_t> data(3 << 20);
  // The pattern repeats every 256 bytes and 1000 is no multiple of 256, so a read from the wrong
  // place, such as the file's start, would not compare equal below.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  std::uint32_t done = 0;
  ASSERT_TRUE(file->Write(data.data(), static_cast<std::uint32_t>(data.size()), &done));
  EXPECT_EQ(done, data.size());
  EXPECT_EQ(file->Tell(), data.size());
  EXPECT_EQ(file->GetSize(), data.size());

  FileRef reader(FsOpenRead(tmp.Path() + "//./a.zki"));
  ASSERT_TRUE(reader);
  // 100 bytes longer than the file, so the read from 1000 on asks for more than is left and must
  // come back short.
  std::vector<std::uint8_t> back(data.size() + 100);
  ASSERT_TRUE(reader->Seek(1000));
  ASSERT_TRUE(reader->Read(back.data(), static_cast<std::uint32_t>(back.size()), &done));
  EXPECT_EQ(done, data.size() - 1000) << "end of file: a short count, answered true";
  EXPECT_TRUE(std::equal(data.begin() + 1000, data.end(), back.begin()));
  EXPECT_TRUE(reader->Write(nullptr, 0, &done) && done == 0) << "length 0 answers true at once";
  std::uint32_t one = 0;
  EXPECT_FALSE(reader->Write(data.data(), 1, &one)) << "a read-only handle cannot write";

  // Cutting the file also moves the position, which stood at 3 MiB, back to the new end, so a
  // following write would continue at 131072 and leave no gap.
  ASSERT_TRUE(file->SetSize(131072));
  EXPECT_EQ(file->GetSize(), 131072u);
  EXPECT_EQ(file->Tell(), 131072u);

  const std::uint64_t stamp = 132000000000000000ull;  // 2019-04-15
  ASSERT_TRUE(file->SetTime(stamp));
  std::uint64_t time = 0;
  ASSERT_TRUE(file->GetTime(&time));
  EXPECT_EQ(time, stamp);

  EXPECT_EQ(FsOpenReadWrite(tmp.Path()), nullptr) << "a folder is not a file";
  EXPECT_EQ(FsOpenRead(tmp / "missing"), nullptr);
}

// A file size limit stands in for a full disk: the write gets as far as byte 100000 and then fails
// in the system, which the file layer must report through the count and not through its answer.
TEST(FileLayerFiles, FullMediumIsAShortWriteAnsweredTrue) {
  TempFolder tmp;
  FileRef file(FsCreateNew(tmp / "big"));
  ASSERT_TRUE(file);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // Going over the limit raises SIGXFSZ, whose default action ends the process; ignored, it lets
  // the write fail with an error instead.
  auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  // Only the soft limit is lowered, so the old value can be set again without privileges.
  small.rlim_cur = 100000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  std::vector<std::uint8_t> data(300000, 0x5A);
  std::uint32_t done = 0;
  // The answers are kept and checked only after the limit and the handler are restored, because
  // both hold for the whole process, the test's own output included.
  const bool ok = file->Write(data.data(), static_cast<std::uint32_t>(data.size()), &done);
  // Starts at 1 so that the 0 expected below must have been stored by Write.
  std::uint32_t second = 1;
  const bool again = file->Write(data.data(), 10, &second);
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, oldHandler);
  EXPECT_TRUE(ok);
  EXPECT_EQ(done, 100000u);
  EXPECT_TRUE(again);
  EXPECT_EQ(second, 0u);
}

TEST(FileLayerFolders, FindInfoAttributesAndFolders) {
  TempFolder tmp;
  TempFolder::Write(tmp / "b.zki", "12345");
  TempFolder::Write(tmp / ".hidden", "x");
  fs::create_directory(tmp / "sub");
  TempFolder::Write(tmp / "ro.txt", "r");
  ASSERT_TRUE(FsSetAttributes(tmp / "ro.txt", FILE_ATTR_READONLY));

  std::vector<std::string> names;
  FileInfo info;
  FindRef find(FsFindFirst(tmp.Path(), &info));
  ASSERT_TRUE(find);
  // FsFindFirst has already filled info with the first entry, so the body runs before FindNext is
  // asked.
  do {
    names.push_back(info.name);
    // A file carries the archive bit, with the read-only bit added where it is set; a folder
    // carries the directory bit alone and has size 0.
    const std::uint32_t expected = info.name == "sub"      ? FILE_ATTR_DIRECTORY
                                   : info.name == "ro.txt" ? FILE_ATTR_ARCHIVE | FILE_ATTR_READONLY
                                                           : FILE_ATTR_ARCHIVE;
    EXPECT_EQ(info.attributes, expected) << info.name;
    EXPECT_EQ(info.size, info.name == "b.zki" ? 5u : info.name == "ro.txt" ? 1u : 0u) << info.name;
  } while (find->FindNext(&info));
  // The system lists a folder in no particular order.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"b.zki", "ro.txt", "sub"})) << "names beginning with . are skipped";
  EXPECT_EQ(FsFindFirst(tmp / "sub", &info), nullptr) << "an empty folder finds nothing";

  ASSERT_TRUE(FsGetInfo("/", &info));
  EXPECT_EQ(info.name, "/");
  EXPECT_EQ(info.attributes & FILE_ATTR_DIRECTORY, FILE_ATTR_DIRECTORY);
  std::uint32_t attributes = 0;
  ASSERT_TRUE(FsSetAttributes(tmp / "ro.txt", 0));
  ASSERT_TRUE(FsGetAttributes(tmp / "ro.txt", &attributes));
  EXPECT_EQ(attributes & FILE_ATTR_READONLY, 0u);

  EXPECT_TRUE(FsMove(tmp / "b.zki", tmp / "c.zki"));
  // Even an empty file at the target is enough to refuse the move, and c.zki must still be there
  // for the deletion that follows.
  TempFolder::Write(tmp / "d.zki", "");
  EXPECT_FALSE(FsMove(tmp / "c.zki", tmp / "d.zki")) << "no overwrite";
  EXPECT_TRUE(FsDelete(tmp / "c.zki"));
  EXPECT_FALSE(FsDelete(tmp / "sub")) << "folders are removed with RemoveFolder";
  EXPECT_TRUE(FsRemoveFolder(tmp / "sub"));

  // The last part of the path is taken as a file name: x, y and z become folders, and image.zki
  // stays free for FsCreateNew, which takes only a new name.
  const std::string deep = tmp / "x/y/z/image.zki";
  ASSERT_TRUE(CreatePathFolders(deep));
  EXPECT_TRUE(fs::is_directory(tmp / "x/y/z"));
  FileRef created(FsCreateNew(deep));
  EXPECT_TRUE(created);

  std::string full;
  // The path is made absolute first, so its ".." is folded, unlike in the relative case of
  // NormalizePath. The test creates neither a nor b.zki.
  ASSERT_TRUE(FsGetFullPath("a/../b.zki", &full));
  EXPECT_EQ(full, fs::current_path().string() + "/b.zki");
}

TEST(FileLayerFolders, TreeDeletionNeitherFollowsLinksNorLeavesTheTree) {
  TempFolder tmp;
  TempFolder::Write(tmp / "outside/keep.txt", "keep");
  TempFolder::Write(tmp / "medium/a/b/c.txt", "c");
  TempFolder::Write(tmp / "medium/top.txt", "t");
  TempFolder::Write(tmp / "medium/a/ro.txt", "r");
  ::chmod((tmp / "medium/a/ro.txt").c_str(), 0444);
  // One link leads to a folder and one to a file, both outside the tree. The links themselves must
  // go, but a deletion that went through the first would take keep.txt with it.
  fs::create_directory_symlink(tmp / "outside", tmp / "medium/a/link");
  fs::create_symlink(tmp / "outside/keep.txt", tmp / "medium/file-link");
  ASSERT_TRUE(DeleteFolderTree(tmp / "medium"));
  EXPECT_FALSE(fs::exists(tmp / "medium"));
  EXPECT_TRUE(fs::exists(tmp / "outside/keep.txt"));
  EXPECT_FALSE(DeleteFolderTree("/"));
}

// A mount table and sysfs of our own: a fixed disk, a USB stick (removable through its disk), a
// CD, a floppy, an NFS share, a read-only stick and a btrfs volume with an anonymous number.
class FakeVolumes : public ::testing::Test {
 protected:
  // The mount points are plain folders under tmp; only the mount table written here makes them
  // drives, so files can really be created in them.
  void SetUp() override {
    for (const char* m : {"fixed", "usb", "cd", "floppy", "nfs", "ro-usb", "btrfs"}) fs::create_directories(tmp / m);
    const std::string p = tmp.Path();
    // The third field is the device number that leads into sysfs. Options stand both before the
    // dash (the mount's) and after it (the file system's): ro-usb is read-only only by the latter.
    TempFolder::Write(tmp / "proc/self/mountinfo",
                      "21 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
                      "30 21 8:2 / " + p + "/fixed rw - ext4 /dev/sda2 rw\n"
                      "31 21 8:17 / " + p + "/usb rw,nosuid master:3 - vfat /dev/sdb1 rw,uid=1000\n"
                      "32 21 11:0 / " + p + "/cd ro - iso9660 /dev/sr0 ro\n"
                      "33 21 2:0 / " + p + "/floppy rw - vfat /dev/fd0 rw\n"
                      "34 21 0:50 / " + p + "/nfs rw - nfs4 server:/export rw,vers=4.2\n"
                      "35 21 8:33 / " + p + "/ro-usb rw - vfat /dev/sdc1 ro\n"
                      "36 21 0:45 / " + p + "/btrfs rw - btrfs /dev/nonexistent-node rw\n");
    TempFolder::Write(tmp / "sys/block/sda/removable", "0\n");
    TempFolder::Write(tmp / "sys/block/sdb/removable", "1\n");
    TempFolder::Write(tmp / "sys/block/sdc/removable", "1\n");
    // A partition's folder has no "removable" file of its own; the answer lies in the disk's
    // folder above it, so sdb1 is removable through sdb.
    for (const char* d : {"sda/sda1", "sda/sda2", "sdb/sdb1", "sdc/sdc1"}) {
      fs::create_directories(tmp / ("sys/block/" + std::string(d)));
      TempFolder::Write(tmp / ("sys/block/" + std::string(d) + "/partition"), "1\n");
    }
    // Links from device number to partition, as sysfs has them: 8:17 leads to sdb/sdb1. There is
    // none for 11:0 or 2:0, so the CD and the floppy must be recognised without sysfs.
    fs::create_directories(tmp / "sys/dev/block");
    fs::create_directory_symlink(tmp / "sys/block/sda/sda1", tmp / "sys/dev/block/8:1");
    fs::create_directory_symlink(tmp / "sys/block/sda/sda2", tmp / "sys/dev/block/8:2");
    fs::create_directory_symlink(tmp / "sys/block/sdb/sdb1", tmp / "sys/dev/block/8:17");
    fs::create_directory_symlink(tmp / "sys/block/sdc/sdc1", tmp / "sys/dev/block/8:33");
    provider = NewPosixProvider(std::make_shared<LinuxVolumeTable>(tmp / "proc", tmp / "sys"));
    // The provider is handed over as a plain pointer and stays owned by the fixture, so TearDown
    // must put the former one back before the members are destroyed.
    previous = SetFileSystemProvider(provider.get());
  }
  void TearDown() override { SetFileSystemProvider(previous); }

  // Declared first and so destroyed last: the folder outlives the provider whose table points into
  // it.
  TempFolder tmp;
  std::unique_ptr<FileSystemProvider> provider;
  FileSystemProvider* previous = nullptr;
};

TEST_F(FakeVolumes, DriveKindFromTheMountTableAndSysfs) {
  struct Case {
    std::string path;
    std::uint32_t kind;
  };
  // Most of these files and folders do not exist, so the volume must be found from the path. usbx
  // falls back to the root mount, 8:1 on sda, which is not removable.
  const Case cases[] = {
      {tmp / "fixed/images/a.zki", 0},
      {tmp / "usb/new/folder/a.zki", DRIVE_KIND_REMOVABLE},
      {tmp / "cd/a.zki", DRIVE_KIND_REMOVABLE | DRIVE_KIND_CD},
      {tmp / "floppy", DRIVE_KIND_REMOVABLE | DRIVE_KIND_FLOPPY},
      {tmp / "nfs/x/../a.zki", DRIVE_KIND_NETWORK},
      {tmp / "btrfs/a.zki", 0},
      {tmp / "usbx", 0},  // a name that begins like a mount point is not under it
  };
  for (const auto& c : cases) {
    // Starts at a value no case expects, so a call that stores nothing cannot pass for kind 0.
    std::uint32_t kind = 0xFF;
    ASSERT_TRUE(FsGetDriveKind(c.path, &kind)) << c.path;
    EXPECT_EQ(kind, c.kind) << c.path;
  }
  std::string name;
  ASSERT_TRUE(FsGetNetworkName(tmp / "nfs/a.zki", &name));
  EXPECT_EQ(name, "server:/export");
  EXPECT_FALSE(FsGetNetworkName(tmp / "usb/a.zki", &name));
}

TEST_F(FakeVolumes, MediaStatusProbesRemovableMedia) {
  TempFolder::Write(tmp / "usb/$@ZK1.TMP", "someone else's");
  struct Case {
    std::string path;
    std::uint32_t status;
  };
  // The three writable volumes have 0x04 set and 0x10 clear, the two read-only ones the reverse;
  // the CD has 0x08 as well.
  const Case cases[] = {
      {tmp / "fixed/a.zki", 0x07}, {tmp / "nfs/a.zki", 0x07},    {tmp / "usb/dir/a.zki", 0x07},
      {tmp / "cd/a.zki", 0x1B},    {tmp / "ro-usb/a.zki", 0x13},
  };
  for (const auto& c : cases) {
    std::uint32_t status = 0xFF;
    ASSERT_TRUE(FsGetMediaStatus(c.path, &status)) << c.path;
    EXPECT_EQ(status, c.status) << c.path;
  }
  EXPECT_TRUE(fs::exists(tmp / "usb/$@ZK1.TMP")) << "an existing probe name is skipped, not removed";
  EXPECT_FALSE(fs::exists(tmp / "usb/$@ZK2.TMP")) << "the probe is removed";
}

TEST_F(FakeVolumes, DrivesAndFreeSpace) {
  std::vector<std::string> drives;
  for (std::uint32_t i = 0; i < FsGetDriveCount(); ++i) {
    std::string name;
    ASSERT_TRUE(FsGetDriveName(i, &name));
    drives.push_back(name);
  }
  // The table has eight lines, the root among them; without nfs seven remain, and btrfs counts in
  // spite of its anonymous device number.
  EXPECT_EQ(drives.size(), 7u) << "block-device mounts only (not nfs)";
  std::uint64_t total = 0, free = 0;
  // Nothing below "fixed" exists here, yet the space of its volume must be given, as for an image
  // still to be created.
  ASSERT_TRUE(FsGetFreeSpace(tmp / "fixed/not/yet/there.zki", &total, &free));
  EXPECT_GT(total, 0u);
  EXPECT_LE(free, total);
  FsFlushDrive(tmp / "usb/a.zki");
}

// Runs with the system's real mount table. The temporary folder may lie on any kind of volume, so
// only the present bit has a fixed expectation.
TEST(FileLayerVolumes, TheSystemsOwnTableAnswersForTemporaryFiles) {
  TempFolder tmp;
  std::uint32_t kind = 0xFF, status = 0xFF;
  EXPECT_TRUE(FsGetDriveKind(tmp / "a.zki", &kind));
  EXPECT_TRUE(FsGetMediaStatus(tmp / "a.zki", &status));
  EXPECT_EQ(status & MEDIA_PRESENT, MEDIA_PRESENT);
}

TEST(FileLayerVolumes, ParsesMountInfoLines) {
  // The number of optional fields before the dash varies (two here, none below), so what follows
  // must be found by the dash and not by counting. \040 is the table's octal escape for a space.
  auto e = ParseMountInfoLine("36 35 98:0 /mnt1 /mnt/with\\040space rw,noatime master:1 shared:2 - ext3 /dev/root rw,errors=continue");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->mountPoint, "/mnt/with space");
  EXPECT_EQ(e->fsType, "ext3");
  EXPECT_EQ(e->source, "/dev/root");
  EXPECT_EQ(e->major, 98u);
  EXPECT_FALSE(e->readOnly);
  // Here "ro" stands before the dash and "rw" after it: the mount's own option is enough to make
  // the entry read-only.
  e = ParseMountInfoLine("1 2 8:3 / /media/stick ro - vfat /dev/sdb1 rw");
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->readOnly);
  EXPECT_FALSE(ParseMountInfoLine("garbage"));
  EXPECT_FALSE(ParseMountInfoLine("1 2 x / /m rw - ext4"));
}

}  // namespace
}  // namespace zk::imagestore
