// Files on partitions without a drive letter, on an sfdisk-default disk: a Linux partition first,
// a FAT partition (made by mkfs.fat, filled by mtools) second. Paths of both forms name the
// partitions, the extender reads and writes their files for the path functions, and mtools reads
// back what the engine wrote. The disk layer's hibernation check and its MSDOS.SYS reader reach the
// FAT partition through the engine's file objects.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>
#include <tuple>

#include "disk/disk_codes.h"
#include "disk/hibernation.h"
#include "disk/partition_handles.h"
#include "engine/fs/filesystem.h"
#include "engine/fs/file_objects.h"
#include "engine/fs/hidden_partitions.h"
#include "foundation/file_access.h"
#include "foundation/file_object.h"
#include "tests/engine/fs/fs_disk_fixture.h"
#include "tests/foundation/code_page_fixture.h"

namespace {

using zktest::RunCommand;

class HiddenPartitions : public FsDiskFixture {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(zktest::LoadStandardCodePages()); }
  static void TearDownTestSuite() { FreeCodePages(); }

  void SetUp() override {
    FsDiskFixture::SetUp();
    for (const char* tool : {"mkfs.fat", "sfdisk", "mcopy", "mtype", "mmd"})
      if (!zktest::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
    image_ = PartitionedImage("disk.img", 48 * 2048, "label: dos\\n,8MiB,83\\n,,0e\\n");
    ASSERT_FALSE(image_.empty());
    const auto parts = zktest::SfdiskPartitions(image_);
    ASSERT_EQ(2u, parts.size());
    std::tie(fatStart_, fatSectors_, std::ignore) = *parts.rbegin();
    int status = -1;
    RunCommand(zktest::kSbinPath + "mkfs.fat --offset " + std::to_string(fatStart_) + " " + image_ + " " +
                   std::to_string(fatSectors_ / 2) + " >/dev/null 2>&1",
               &status);
    ASSERT_EQ(0, status);
    Put("BOOT.INI", "[boot loader]\r\ntimeout=30\r\n");
    ASSERT_EQ("", Mtools("mmd", "::FULL"));
    Put("FULL/KEEP.TXT", "keep me");
    InstallEngineFileAccess();
  }
  void TearDown() override {
    RemoveEngineFileAccess();
    FsDiskFixture::TearDown();
  }

  std::string Mtools(const std::string& tool, const std::string& args) {
    return RunCommand("MTOOLS_SKIP_CHECK=1 " + tool + " -i " + image_ + "@@" + std::to_string(fatStart_ * 512ull) +
                      " " + args + " 2>&1");
  }
  // A file put on the FAT partition by mcopy.
  void Put(const std::string& name, const std::string& bytes) {
    const std::string source = dir_ / "source";
    std::ofstream(source, std::ios::binary) << bytes;
    ASSERT_EQ("", Mtools("mcopy", "-o " + source + " ::" + name));
  }
  std::string Mtype(const std::string& name) { return Mtools("mtype", "::" + name); }

  PI* FatPi() {
    const auto pis = OpenPartitions(image_);
    return pis.size() == 2 ? pis[1] : nullptr;
  }

  std::uint32_t fatStart_ = 0, fatSectors_ = 0;
};

TEST_F(HiddenPartitions, PathFormsNameThePartitions) {
  struct Case {
    const char* path;
    int disk;        // the disk form's answer: 1 with these indexes, -1 for "not this form"
    std::uint32_t d, p, rest;
  };
  const Case cases[] = {
      {"\\\\.\\disk1.part2", 1, 0, 1, 15},
      {"\\\\.\\DISK1.PART2\\", 1, 0, 1, 15},
      {"\\\\.\\Disk12.Part3\\boot.ini", 1, 11, 2, 16},
      {"\\\\.\\disk0.part1", -1, 0, 0, 0},
      {"\\\\.\\disk1.part0", -1, 0, 0, 0},
      {"\\\\.\\disk1.part2x", -1, 0, 0, 0},
      {"\\\\.\\disk1", -1, 0, 0, 0},
      {"\\\\.\\diskA.part1", -1, 0, 0, 0},
      {"C:\\BOOT.INI", -1, 0, 0, 0},
  };
  for (const Case& c : cases) {
    std::size_t rest = 0;
    std::uint32_t d = 99, p = 99;
    EXPECT_EQ(c.disk == 1, HidPartParsePath(c.path, &rest, &d, &p) == 1) << c.path;
    if (c.disk == 1) {
      EXPECT_EQ(c.d, d) << c.path;
      EXPECT_EQ(c.p, p) << c.path;
      EXPECT_EQ(c.rest, rest) << c.path;
    }
  }
  std::size_t rest = 0;
  std::uint32_t k = 0;
  EXPECT_EQ(1, HidPartParseNumber("3:\\x", &rest, &k));
  EXPECT_EQ(3u, k);
  EXPECT_EQ(2u, rest);
  EXPECT_EQ(0, HidPartParseNumber("0:\\x", &rest, &k));
  EXPECT_EQ(0, HidPartParseNumber("C:\\x", &rest, &k));

  PI* fat = FatPi();
  ASSERT_TRUE(fat);
  EXPECT_EQ(fat, HidPartGetPi("\\\\.\\disk1.part2\\BOOT.INI"));
  EXPECT_NE(nullptr, HidPartGetPi("\\\\.\\disk1.part1"));
  EXPECT_EQ(nullptr, HidPartGetPi("\\\\.\\disk1.part3"));
  EXPECT_EQ(nullptr, HidPartGetPi("\\\\.\\disk2.part1"));
  // The number form counts every record but EPBR entries, free space included.
  std::uint32_t number = 0, counted = 0;
  for (PI* p = Nth(0)->firstPi; p; p = p->next) {
    if (p->fsCode == FS_EPBR) continue;
    ++counted;
    if (p == fat) number = counted;
  }
  ASSERT_NE(0u, number);
  EXPECT_EQ(fat, HidPartGetPi((std::to_string(number) + ":\\BOOT.INI").c_str()));
  EXPECT_EQ(nullptr, HidPartGetPi((std::to_string(counted + 1) + ":").c_str()));
}

// The disk form numbers partitions as the host's tools do: a FAT volume in the second logical
// partition is part6, whatever comes before it; the extended container and a missing primary
// entry name nothing.
TEST_F(HiddenPartitions, DiskFormNumbersPartitionsAsTheHostDoes) {
  zkLibClose();
  const std::string image = PartitionedImage("logical.img", 48 * 2048, "label: dos\\n,8MiB,83\\n,,5\\n,8MiB,83\\n,,0e\\n");
  ASSERT_FALSE(image.empty());
  const std::vector<PI*> pis = OpenPartitions(image);
  ASSERT_EQ(3u, pis.size());
  const struct {
    const char* path;
    PI* wanted;
  } cases[] = {
      {"\\\\.\\disk1.part1", pis[0]},
      {"\\\\.\\disk1.part2", nullptr},  // the extended container
      {"\\\\.\\disk1.part3", nullptr},
      {"\\\\.\\disk1.part5", pis[1]},
      {"\\\\.\\disk1.part6\\BOOT.INI", pis[2]},
      {"\\\\.\\disk1.part7", nullptr},
  };
  for (const auto& c : cases) EXPECT_EQ(c.wanted, HidPartGetPi(c.path)) << c.path;
}

TEST_F(HiddenPartitions, ExtenderReadsAndWritesFiles) {
  ASSERT_TRUE(FatPi());
  FILEHANDLE* h = FileSysOpenReadOnly("\\\\.\\disk1.part2\\BOOT.INI");
  ASSERT_TRUE(h);
  char text[64] = {};
  std::uint32_t n = 0;
  ASSERT_TRUE(h->Read(text, sizeof text, &n));
  EXPECT_EQ("[boot loader]\r\ntimeout=30\r\n", std::string(text, n));
  h->Release();

  // A write past the end grows the file; the size is on the disk once the handle is gone.
  h = FileSysOpen("\\\\.\\disk1.part2\\boot.ini");
  ASSERT_TRUE(h);
  ASSERT_TRUE(h->SetPosition(h->GetSize()));
  const std::string more = "default=multi(0)disk(0)rdisk(0)partition(2)\\WINNT\r\n";
  ASSERT_TRUE(h->Write(more.data(), static_cast<std::uint32_t>(more.size()), &n));
  h->Release();
  EXPECT_EQ("[boot loader]\r\ntimeout=30\r\n" + more, Mtype("BOOT.INI"));

  h = FileSysCreate("\\\\.\\disk1.part2\\FULL\\NEW.TXT");
  ASSERT_TRUE(h);
  ASSERT_TRUE(h->Write("fresh", 5, &n));
  h->Release();
  EXPECT_EQ("fresh", Mtype("FULL/NEW.TXT"));
  EXPECT_EQ(nullptr, FileSysOpen("\\\\.\\disk1.part2\\MISSING.TXT"));
  EXPECT_EQ(nullptr, FileSysOpen("\\\\.\\disk1.part1\\etc\\fstab"));
}

TEST_F(HiddenPartitions, ExtenderListsAndKeepsNonEmptyFolders) {
  ASSERT_TRUE(FatPi());
  FILESYSEXTENDER* x = GetHiddenPartitionExtender();
  char name[260] = {};
  std::uint32_t attributes = 0;
  ASSERT_TRUE(FileSysGetFileInfo("\\\\.\\disk1.part2", name, sizeof name, &attributes, nullptr, nullptr));
  EXPECT_STREQ("\\", name);
  EXPECT_EQ(FILE_ATTR_DIRECTORY, attributes);
  std::uint64_t size = 0;
  ASSERT_TRUE(FileSysGetFileInfo("\\\\.\\disk1.part2\\FULL\\KEEP.TXT", name, sizeof name, &attributes, nullptr, &size));
  EXPECT_STREQ("KEEP.TXT", name);
  EXPECT_EQ(7u, size);

  std::set<std::string> names;
  FILEITERATOR* it = FileSysFindFirst("\\\\.\\disk1.part2\\", name, sizeof name, &attributes, nullptr, nullptr);
  ASSERT_TRUE(it);
  do names.insert(name);
  while (it->Next(name, sizeof name, &attributes, nullptr, nullptr));
  it->Release();
  EXPECT_EQ((std::set<std::string>{"BOOT.INI", "FULL"}), names);

  // A folder with a file in it stays, and so does its file.
  EXPECT_FALSE(FileSysDelete("\\\\.\\disk1.part2\\FULL"));
  EXPECT_EQ("keep me", Mtype("FULL/KEEP.TXT"));
  EXPECT_TRUE(FileSysCreateDirectory("\\\\.\\disk1.part2\\EMPTY"));
  EXPECT_TRUE(FileSysDelete("\\\\.\\disk1.part2\\EMPTY"));

  // Only the FAT partition is offered as a volume; free space is known only where a volume is.
  ASSERT_EQ(1u, x->GetVolumeCount());
  ASSERT_TRUE(x->GetVolumeRoot(0, name, sizeof name));
  EXPECT_STREQ("\\\\.\\disk1.part2", name);
  std::uint64_t total = 0, free = 0;
  ASSERT_TRUE(FileSysGetFreeSpace("\\\\.\\disk1.part2", &total, &free));
  EXPECT_GT(total, 30ull << 20);
  EXPECT_GT(free, 0u);
  EXPECT_LT(free, total);
  EXPECT_FALSE(FileSysGetFreeSpace("\\\\.\\disk1.part1", &total, &free));
  EXPECT_EQ(0u, total);
}

// zkFileOpen on the partition record that a path names: the FAT file object.
TEST_F(HiddenPartitions, FileObjectsOnTheNamedPartition) {
  ASSERT_TRUE(FatPi());
  PI* pi = HidPartGetPi("\\\\.\\disk1.part2");
  ASSERT_TRUE(pi);
  FILE_BASE* f = nullptr;
  ASSERT_EQ(ZK_OK, zkFileOpen(&f, "\\BOOT.INI", FILE_READ_WRITE, pi, 0, 0x10000));
  EXPECT_EQ(FILE_TYPE_CACHE, f->GetTypeTag());
  std::uint32_t n = 0;
  ASSERT_EQ(ZK_OK, zkFileWrite(f, "[BOOT", 5, &n));
  ASSERT_EQ(ZK_OK, zkFileSetSize(f, 13, 0));
  ASSERT_EQ(ZK_OK, zkFileClose(f, FILE_CLOSE_WRITE_BACK, nullptr));
  EXPECT_EQ("[BOOT loader]", Mtype("BOOT.INI"));
  ASSERT_EQ(ZK_OK, zkFileOpen(&f, "\\FULL\\KEEP.TXT", FILE_READ, pi, 0, 0));
  EXPECT_EQ(FILE_TYPE_FAT, f->GetTypeTag());
  char text[16] = {};
  EXPECT_EQ(ERR_FILE_END, zkFileRead(f, text, sizeof text, &n));
  EXPECT_EQ("keep me", std::string(text, n));
  ASSERT_EQ(ZK_OK, zkFileClose(f, 0, nullptr));
  // A Linux partition has no file I/O; the engine's I/O flag changes nothing there.
  EXPECT_EQ(ERR_NO_FILE_IO, zkFileOpen(&f, "\\etc\\fstab", FILE_READ, HidPartGetPi("\\\\.\\disk1.part1"), 0, 0));
  EXPECT_EQ(nullptr, f);
}

// Every mount an object takes is given back: the volume object goes with the last file, and a lock
// the partition had before stays. A disk that is not writable is read, never written.
TEST_F(HiddenPartitions, MountsAndLocksAreBalanced) {
  PI* pi = FatPi();
  ASSERT_TRUE(pi);
  FILE_BASE* a = nullptr;
  FILE_BASE* b = nullptr;
  ASSERT_EQ(ZK_OK, zkFileOpen(&a, "\\BOOT.INI", FILE_READ, pi, 0, 0));
  ASSERT_EQ(ZK_OK, zkFileOpen(&b, "\\FULL\\KEEP.TXT", FILE_READ_WRITE, pi, 0, 0));
  EXPECT_NE(nullptr, pi->fileSystem);
  EXPECT_TRUE(pi->flags & PI_FLAG_LOCKED);
  FILE_FIND_RECORD record;
  EXPECT_EQ(ZK_OK, a->FSFindFirst("\\*", &record));
  EXPECT_EQ(ZK_OK, zkFileClose(a, 0, nullptr));
  EXPECT_EQ(ZK_OK, zkFileClose(b, 0, nullptr));
  EXPECT_EQ(nullptr, pi->fileSystem);
  EXPECT_FALSE(pi->flags & PI_FLAG_LOCKED);
  EXPECT_EQ(ERR_FILE_NOT_FOUND, zkFileOpen(&a, "\\NONE.TXT", FILE_READ, pi, 0, 0));
  EXPECT_EQ(nullptr, pi->fileSystem);

  zkhandle h = kNoHandle;
  ASSERT_EQ(ZK_OK, zkLogOpen(pi, &h));
  ASSERT_EQ(ZK_OK, zkLogLock(h));
  ASSERT_EQ(ZK_OK, zkFileOpen(&a, "\\BOOT.INI", FILE_READ_WRITE, pi, 0, 0));
  EXPECT_EQ(ZK_OK, zkFileClose(a, 0, nullptr));
  EXPECT_TRUE(pi->flags & PI_FLAG_LOCKED);
  EXPECT_EQ(ZK_OK, zkLogUnlock(h, 0));
  EXPECT_EQ(ZK_OK, zkLogClose(h));

  zkLibClose();
  ASSERT_EQ(ZK_OK, OpenLib({Disk(image_, false)}));
  pi = HidPartGetPi("\\\\.\\disk1.part2");
  ASSERT_TRUE(pi);
  EXPECT_EQ("[boot loader]\r\ntimeout=30\r\n", [&] {
    FILE_BASE* f = nullptr;
    char text[64] = {};
    std::uint32_t n = 0;
    if (zkFileOpen(&f, "\\BOOT.INI", FILE_READ, pi, 0, 0) != ZK_OK) return std::string("<no open>");
    zkFileRead(f, text, sizeof text, &n);
    zkFileClose(f, 0, nullptr);
    return std::string(text, n);
  }());
  EXPECT_EQ(ERR_ACCESS_DENIED, zkFileOpen(&a, "\\BOOT.INI", FILE_READ_WRITE, pi, 0, 0));
  EXPECT_EQ(ERR_ACCESS_DENIED, zkFileSetAttributes("\\BOOT.INI", FILE_ATTR_HIDDEN, pi, 0));
  EXPECT_EQ(nullptr, pi->fileSystem);
}

// The disk layer reads MSDOS.SYS and finds a hibernation file through the FAT file object.
TEST_F(HiddenPartitions, HibernationCheckFindsTheFile) {
  Put("MSDOS.SYS", "[Paths]\r\nWinDir=C:\\WINDOWS\r\nWinBootDir=C:\\WINDOWS\r\n");
  PI* pi = FatPi();
  ASSERT_TRUE(pi);
  char winDir[kWinDirSize] = {}, winBootDir[kWinDirSize] = {};
  ASSERT_EQ(ZK_OK, ReadWinDirs(pi, winDir, winBootDir, nullptr));
  EXPECT_STREQ("C:\\WINDOWS", winDir);
  EXPECT_STREQ("C:\\WINDOWS", winBootDir);
  EXPECT_EQ(ZK_OK, CheckForHibernate());
  zkLibClose();

  std::string sector(4096, '\0');
  sector.replace(0, 4, "hibr");
  Put("HIBERFIL.SYS", sector);
  EXPECT_EQ(ERR_HIBERNATED_2000, OpenLib({Disk(image_, true)}));
  zkLibClose();
  sector.replace(0, 4, "wake");
  Put("HIBERFIL.SYS", sector);
  EXPECT_EQ(ZK_OK, OpenLib({Disk(image_, true)}));
}

}  // namespace
