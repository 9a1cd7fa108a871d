// FAT file handles on volumes made by mkfs.fat inside sfdisk-laid disks: reads at and past the end,
// writes that grow, cut and refill files, creation with and without long names, rename, copy,
// delete, the 0xE5 lead byte, and the disk-full paths; every changed volume is checked by fsck.fat
// and, where names matter, read back by mtools.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/fs/fat/fat_file.h"
#include "engine/fs/fat/fat_filesystem.h"
#include "engine/fs/fat/fat_names.h"
#include "tests/engine/fs/fs_disk_fixture.h"
#include "tests/foundation/code_page_fixture.h"

namespace {

using zktest::RunCommand;

class FatFiles : public FsDiskFixture {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(zktest::LoadStandardCodePages()); }
  static void TearDownTestSuite() { FreeCodePages(); }

  void SetUp() override {
    FsDiskFixture::SetUp();
    for (const char* tool : {"mkfs.fat", "fsck.fat", "sfdisk", "mdir"})
      if (!zktest::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  void TearDown() override {
    volume_.reset();
    FsDiskFixture::TearDown();
  }

  // A disk of `mib` MiB with one FAT partition made by mkfs.fat (FAT type `bits`), opened.
  FAT_FILESYSTEM* Volume(int bits, std::uint32_t mib, const std::string& extra = "") {
    const char* type = bits == 12 ? "01" : bits == 16 ? "06" : "0c";
    // The disks of an earlier case are given up: their partitions have other sizes.
    volume_.reset();
    zkLibClose();
    image_ = PartitionedImage("v.img", mib * 2048ull, std::string("label: dos\\n,,") + type + "\\n");
    int status = -1;
    RunCommand(zktest::kSbinPath + "mkfs.fat -F " + std::to_string(bits) + " " + extra + " --offset 2048 " + image_ +
                   " " + std::to_string((mib * 2048 - 2048) / 2) + " >/dev/null 2>&1",
               &status);
    EXPECT_EQ(0, status);
    const auto pis = OpenPartitions(image_);
    if (pis.empty()) return nullptr;
    volume_.reset(new FAT_FILESYSTEM(pis[0]));
    EXPECT_EQ(ZK_OK, volume_->Init()) << volume_->GetBootSectorFault();
    return volume_.get();
  }
  std::unique_ptr<FAT_FILE_HANDLE> Open(const char16_t* path, std::uint32_t mask = FAT_MASK_ANY) {
    FAT_FILE_HANDLE* f = nullptr;
    EXPECT_EQ(ZK_OK, volume_->wFileOpen(path, &f, mask)) << "open";
    return std::unique_ptr<FAT_FILE_HANDLE>(f);
  }
  std::unique_ptr<FAT_FILE_HANDLE> Create(const char16_t* path, const std::string& contents) {
    EXPECT_EQ(ZK_OK, volume_->wFileCreate(path, ATTR_ARCHIVE));
    auto f = Open(path);
    if (f && !contents.empty()) {
      EXPECT_EQ(ZK_OK, volume_->Write(f.get(), contents.data(), contents.size()));
    }
    return f;
  }
  std::string ReadAll(FAT_FILE_HANDLE* f) {
    std::string s(f->GetSize(), '\0');
    EXPECT_EQ(ZK_OK, volume_->Seek(f, 0));
    EXPECT_EQ(ZK_OK, volume_->Read(f, s.data(), static_cast<std::uint32_t>(s.size())));
    return s;
  }
  // fsck.fat's findings on the partition (nothing but its banner and summary when clean).
  std::string Fsck() {
    const std::string part = dir_ / "part.img";
    RunCommand("dd if=" + image_ + " of=" + part + " bs=1M skip=1 status=none");
    int status = -1;
    const std::string report = RunCommand(zktest::kSbinPath + "fsck.fat -n " + part + " 2>&1", &status);
    const auto lines = std::count(report.begin(), report.end(), '\n');
    return status == 0 && lines <= 2 ? std::string() : report;
  }
  std::string Mdir(const std::string& path) {
    return RunCommand("LC_ALL=C.UTF-8 MTOOLS_SKIP_CHECK=1 mdir -a -i " + image_ + "@@1M '::" + path + "' 2>&1");
  }

  std::string image_;
  std::unique_ptr<FAT_FILESYSTEM> volume_;
};

std::string Pattern(std::size_t n, int seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + seed * 7 + (i >> 9)) & 0xFF);
  return s;
}

TEST_F(FatFiles, ReadsUpToTheEndAndNoFurther) {
  FAT_FILESYSTEM* v = Volume(16, 16);
  ASSERT_TRUE(v);
  const std::uint32_t cluster = v->GetClusterBytes();
  const std::string data = Pattern(2 * cluster, 1);  // ends on a cluster boundary
  auto f = Create(u"\\end.bin", data);
  ASSERT_TRUE(f);
  EXPECT_EQ(data, ReadAll(f.get()));
  char byte = 0;
  EXPECT_EQ(ERR_FAT_PAST_END, v->Read(f.get(), &byte, 1));
  // After a seek to the end the current cluster lies past the chain: even 0 bytes are refused.
  ASSERT_EQ(ZK_OK, v->Seek(f.get(), f->GetSize()));
  EXPECT_EQ(ERR_FAT_PAST_END, v->Read(f.get(), &byte, 0));
  EXPECT_EQ(ERR_FAT_SEEK, v->Seek(f.get(), f->GetSize() + 1));
  // Unaligned reads across sector and cluster boundaries.
  for (std::uint32_t pos : {1u, 511u, 513u, cluster - 3, cluster + 100}) {
    std::string part(700, '\0');
    ASSERT_EQ(ZK_OK, v->Seek(f.get(), pos));
    ASSERT_EQ(ZK_OK, v->Read(f.get(), part.data(), 700)) << pos;
    EXPECT_EQ(data.substr(pos, 700), part) << pos;
  }
}

TEST_F(FatFiles, WritesGrowCutAndRefill) {
  struct Case {
    int bits;
    std::uint32_t mib;
  } cases[] = {{12, 8}, {16, 16}, {32, 40}};
  for (const Case& c : cases) {
    SCOPED_TRACE("FAT" + std::to_string(c.bits));
    FAT_FILESYSTEM* v = Volume(c.bits, c.mib);
    ASSERT_TRUE(v);
    const std::uint32_t freeBefore = FatInfoCountFreeClusters(v->GetFatInfo());
    std::string model = Pattern(1000, 2);
    auto f = Create(u"\\grow.bin", model);
    ASSERT_TRUE(f);
    // A write that ends inside a sector keeps the rest of that sector.
    ASSERT_EQ(ZK_OK, v->Seek(f.get(), 100));
    ASSERT_EQ(ZK_OK, v->Write(f.get(), "patch", 5));
    model.replace(100, 5, "patch");
    // A write beyond the end grows the file over several clusters.
    const std::string tail = Pattern(3 * v->GetClusterBytes() + 17, 3);
    ASSERT_EQ(ZK_OK, v->Seek(f.get(), static_cast<std::uint32_t>(model.size())));
    ASSERT_EQ(ZK_OK, v->Write(f.get(), tail.data(), static_cast<std::uint32_t>(tail.size())));
    model += tail;
    // Growing by size reads as zeros, also where the clusters held other data before.
    ASSERT_EQ(ZK_OK, v->SetFileSize(f.get(), static_cast<std::uint32_t>(model.size() + 900)));
    model.resize(model.size() + 900, '\0');
    EXPECT_EQ(model, ReadAll(f.get()));
    EXPECT_EQ("", Fsck());

    // Cut to 0: no cluster stays with the file, and the first one is free again.
    const std::uint32_t first = f->GetStartCluster();
    ASSERT_EQ(ZK_OK, v->SetFileSize(f.get(), 0));
    EXPECT_EQ(0u, f->GetStartCluster());
    EXPECT_EQ(0u, v->GetNextCluster(first));
    EXPECT_EQ(freeBefore, FatInfoCountFreeClusters(v->GetFatInfo()));
    EXPECT_EQ("", Fsck());
    auto again = Open(u"\\GROW.BIN");
    ASSERT_TRUE(again);
    EXPECT_EQ(0u, again->GetSize());
    EXPECT_EQ(0u, again->GetStartCluster());

    // And refilled from nothing.
    const std::string refill = Pattern(5000, 4);
    ASSERT_EQ(ZK_OK, v->Seek(f.get(), 0));
    ASSERT_EQ(ZK_OK, v->Write(f.get(), refill.data(), static_cast<std::uint32_t>(refill.size())));
    EXPECT_EQ(refill, ReadAll(f.get()));
    EXPECT_EQ("", Fsck());
  }
}

TEST_F(FatFiles, CreatesEntriesLongNamesAndDirectories) {
  FAT_FILESYSTEM* v = Volume(16, 16);
  ASSERT_TRUE(v);
  struct Case {
    const char16_t* path;
    std::uint32_t lfnPieces;  // long-name pieces in front of the short entry
  } cases[] = {
      {u"\\A.TXT", 0},
      {u"\\a.txt2", 1},                      // case and length: a long name
      {u"\\abcdefghijklmnopqrstuvwxyz", 3},  // 26 characters and the zero
      {u"\\Long File Name 1.txt", 2},
      {u"\\Long File Name 2.txt", 2},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(ZK_OK, v->wFileCreate(c.path, ATTR_ARCHIVE));
    auto f = Open(c.path);
    ASSERT_TRUE(f);
    EXPECT_EQ(c.lfnPieces, v->CountLfnEntries(f.get()));
  }
  EXPECT_EQ(ERR_NAME_EXISTS, v->wFileCreate(u"\\a.TXT", ATTR_ARCHIVE));
  EXPECT_EQ(ERR_INVALID_NAME, v->wFileCreate(u"\\a*b", ATTR_ARCHIVE));
  char shortName[kShortNameTextBytes];
  ASSERT_EQ(ZK_OK, v->wGetSFNForLFN(u"\\Long File Name 2.txt", shortName));
  EXPECT_STREQ("LONGFI~2.TXT", shortName);

  ASSERT_EQ(ZK_OK, v->wFileCreate(u"\\New Folder", ATTR_DIRECTORY));
  auto d = Open(u"\\New Folder", FAT_MASK_DIRECTORY);
  ASSERT_TRUE(d);
  std::vector<std::uint8_t> cluster(v->GetClusterBytes());
  ASSERT_EQ(ZK_OK, v->ReadCluster(d->GetStartCluster(), cluster.data()));
  EXPECT_EQ(0, std::memcmp(cluster.data(), ".          ", 11));
  EXPECT_EQ(0, std::memcmp(cluster.data() + 32, "..         ", 11));
  EXPECT_TRUE(std::all_of(cluster.begin() + 64, cluster.end(), [](std::uint8_t b) { return b == 0; }));
  // Enough entries to grow the directory past its first cluster.
  for (int i = 0; i < 40; ++i) {
    const std::u16string name = u"\\New Folder\\entry number " + std::u16string(1, u'A' + i % 26) +
                                std::u16string(1, u'a' + i / 26);
    ASSERT_EQ(ZK_OK, v->wFileCreate(name.c_str(), ATTR_ARCHIVE));
  }
  EXPECT_EQ("", Fsck());
  const std::string root = Mdir("/");
  for (const char* name : {"A        TXT", "a.txt2", "abcdefghijklmnopqrstuvwxyz", "Long File Name 2.txt", "New Folder"})
    EXPECT_NE(std::string::npos, root.find(name)) << name << "\n" << root;
  EXPECT_NE(std::string::npos, Mdir("/New Folder").find("entry number Nb")) << Mdir("/New Folder");
}

TEST_F(FatFiles, LeadByteE5NameStaysVisible) {
  FAT_FILESYSTEM* v = Volume(12, 8);
  ASSERT_TRUE(v);
  const std::u16string name = u"\\\u8541.TXT";  // 0xE5 0x40 in code page 932
  auto f = Create(name.c_str(), "kanji");
  ASSERT_TRUE(f);
  EXPECT_EQ(0, v->CountLfnEntries(f.get()));
  EXPECT_EQ(DIR_KANJI_E5, f->entry.name[0]);
  auto back = Open(name.c_str());
  ASSERT_TRUE(back);
  EXPECT_EQ("kanji", ReadAll(back.get()));
  EXPECT_EQ("", Fsck());
  // mtools shows the entry (with 0xE5 read in its own code page 850 as "Õ").
  EXPECT_NE(std::string::npos, Mdir("/").find("\xC3\x95@")) << Mdir("/");
}

TEST_F(FatFiles, RenameMovesTheDataAndDropsTheOldEntries) {
  FAT_FILESYSTEM* v = Volume(32, 40);
  ASSERT_TRUE(v);
  auto f = Create(u"\\Old long name.txt", Pattern(3000, 5));
  ASSERT_TRUE(f);
  ASSERT_EQ(ZK_OK, v->wFileCreate(u"\\Dir", ATTR_DIRECTORY));
  ASSERT_EQ(ZK_OK, v->wFileCreate(u"\\Dir\\Sub", ATTR_DIRECTORY));
  const FAT_DIR_ENTRY before = f->entry;
  const std::uint32_t freeBefore = FatInfoCountFreeClusters(v->GetFatInfo());

  ASSERT_EQ(ZK_OK, v->wFileRename(u"\\Old long name.txt", u"\\Dir\\New name.bin", FAT_MASK_ANY));
  auto moved = Open(u"\\Dir\\New name.bin");
  ASSERT_TRUE(moved);
  EXPECT_EQ(0, std::memcmp(reinterpret_cast<const std::uint8_t*>(&before) + 13,
                           reinterpret_cast<const std::uint8_t*>(&moved->entry) + 13, 19));
  EXPECT_EQ(Pattern(3000, 5), ReadAll(moved.get()));
  // The old short entry and both of its long-name pieces are marked deleted.
  std::uint8_t old[3 * kDirEntryBytes];
  const std::uint32_t e = v->GetDirEntryIndex(0, f->entryCluster, f->entrySector, f->entryIndex);
  ASSERT_EQ(ZK_OK, v->ReadDirEntries(0, e - 2, 3, old));
  for (int k = 0; k < 3; ++k) EXPECT_EQ(DIR_DELETED, old[k * kDirEntryBytes]) << k;
  FAT_FILE_HANDLE* gone = nullptr;
  EXPECT_EQ(ERR_NAME_NOT_FOUND, v->wFileOpen(u"\\Old long name.txt", &gone, FAT_MASK_ANY));

  // A directory moves with its contents, takes no new cluster, and its ".." follows it.
  ASSERT_EQ(ZK_OK, v->wFileRename(u"\\Dir", u"\\Moved Dir", FAT_MASK_ANY));
  EXPECT_EQ(freeBefore, FatInfoCountFreeClusters(v->GetFatInfo()));
  ASSERT_EQ(ZK_OK, v->wFileRename(u"\\Moved Dir\\Sub", u"\\Sub at root", FAT_MASK_ANY));
  // Never below itself.
  EXPECT_NE(ZK_OK, v->wFileRename(u"\\Moved Dir", u"\\Moved Dir\\inner", FAT_MASK_ANY));
  EXPECT_EQ("", Fsck());
  EXPECT_NE(std::string::npos, Mdir("/Moved Dir").find("New name.bin"));
}

TEST_F(FatFiles, CopyDeleteAndTheirRefusals) {
  FAT_FILESYSTEM* v = Volume(16, 16);
  ASSERT_TRUE(v);
  Create(u"\\source.bin", Pattern(10000, 6));
  Create(u"\\target.bin", "keep me");
  EXPECT_EQ(ERR_NAME_EXISTS, v->wFileCopy(u"\\source.bin", u"\\target.bin", FAT_MASK_ANY));
  auto kept = Open(u"\\target.bin");
  ASSERT_TRUE(kept);
  EXPECT_EQ("keep me", ReadAll(kept.get()));
  ASSERT_EQ(ZK_OK, v->wFileCopy(u"\\source.bin", u"\\copy.bin", FAT_MASK_ANY));
  auto copy = Open(u"\\copy.bin");
  ASSERT_TRUE(copy);
  EXPECT_EQ(Pattern(10000, 6), ReadAll(copy.get()));
  EXPECT_NE(Open(u"\\source.bin")->GetStartCluster(), copy->GetStartCluster());

  ASSERT_EQ(ZK_OK, v->wFileCreate(u"\\full", ATTR_DIRECTORY));
  Create(u"\\full\\inside.txt", "x");
  EXPECT_EQ(ERR_DIR_NOT_EMPTY, v->wFileDelete(u"\\full", FAT_MASK_ANY));
  ASSERT_EQ(ZK_OK, v->wFileDelete(u"\\full\\inside.txt", FAT_MASK_ANY));
  ASSERT_EQ(ZK_OK, v->wFileDelete(u"\\full", FAT_MASK_ANY));
  ASSERT_EQ(ZK_OK, v->wFileDelete(u"\\source.bin", FAT_MASK_ANY));
  EXPECT_EQ("", Fsck());
}

TEST_F(FatFiles, DiskFullLeavesFilesAsTheyWere) {
  FAT_FILESYSTEM* v = Volume(12, 8);
  ASSERT_TRUE(v);
  const std::uint32_t freeBytes = FatInfoCountFreeClusters(v->GetFatInfo()) * v->GetClusterBytes();
  // WriteClusters grows in 8 MiB steps; on a smaller volume a write that fits still succeeds.
  ASSERT_EQ(ZK_OK, v->wFileCreate(u"\\big.bin", ATTR_ARCHIVE));
  auto f = Open(u"\\big.bin");
  ASSERT_TRUE(f);
  const std::string half = Pattern(freeBytes / 2, 7);
  ASSERT_EQ(ZK_OK, v->WriteClusters(f.get(), half.data(), static_cast<std::uint32_t>(half.size())));
  EXPECT_EQ(half.size(), f->GetSize());
  EXPECT_EQ(half, ReadAll(f.get()));
  // A write that does not fit fails with disk full and changes nothing.
  const std::uint32_t freeNow = FatInfoCountFreeClusters(v->GetFatInfo());
  const std::string tooMuch = Pattern(freeBytes, 8);
  ASSERT_EQ(ZK_OK, v->Seek(f.get(), f->GetSize()));
  EXPECT_EQ(ERR_FAT_DISK_FULL, v->Write(f.get(), tooMuch.data(), static_cast<std::uint32_t>(tooMuch.size())));
  EXPECT_EQ(half.size(), f->GetSize());
  EXPECT_EQ(freeNow, FatInfoCountFreeClusters(v->GetFatInfo()));
  EXPECT_EQ(half, ReadAll(f.get()));
  EXPECT_EQ("", Fsck());
}

TEST_F(FatFiles, ShortNameChangeKeepsTheLongName) {
  FAT_FILESYSTEM* v = Volume(16, 16);
  ASSERT_TRUE(v);
  Create(u"\\A long name.txt", "x");
  Create(u"\\OTHER.TXT", "y");
  EXPECT_EQ(ERR_NAME_EXISTS, v->wSetSFNForLFN(u"\\A long name.txt", "OTHER.TXT"));
  ASSERT_EQ(ZK_OK, v->wSetSFNForLFN(u"\\A long name.txt", "NEWSHORT.TXT"));
  char shortName[kShortNameTextBytes];
  ASSERT_EQ(ZK_OK, v->wGetSFNForLFN(u"\\A long name.txt", shortName));
  EXPECT_STREQ("NEWSHORT.TXT", shortName);
  EXPECT_EQ("", Fsck());
  const std::string root = Mdir("/");
  EXPECT_NE(std::string::npos, root.find("NEWSHORT TXT")) << root;
  EXPECT_NE(std::string::npos, root.find("A long name.txt")) << root;
}

// An "EA DATA. SF" of our own: header with group bases, handle table, and records behind them.
TEST_F(FatFiles, ExtendedAttributesByHandle) {
  FAT_FILESYSTEM* v = Volume(16, 16);
  ASSERT_TRUE(v);
  EXPECT_EQ(ERR_NAME_NOT_FOUND, v->OpenEaFile());
  const std::uint32_t c = v->GetClusterBytes();
  std::string file(6 * c, '\0');
  file[0] = 'E';
  file[1] = 'D';
  auto put16 = [&](std::size_t at, std::uint16_t x) {
    file[at] = static_cast<char>(x & 0xFF);
    file[at + 1] = static_cast<char>(x >> 8);
  };
  put16(32, 1);      // group 0 (handles 0-127): base cluster 1, also the table's length
  put16(34, 2);      // group 1 (handles 128-255): base cluster 2
  for (std::uint32_t h = 0; h < (c - 512) / 2; ++h) put16(512 + 2 * h, 0xFFFF);
  put16(512 + 2 * 1, 1);    // handle 1: cluster 1 + 1
  put16(512 + 2 * 130, 1);  // handle 130: cluster 2 + 1, a record longer than a cluster
  const std::string small = "small record";
  // A record is 26 bytes and then its length word, which counts itself and the data after it.
  put16(2 * c + 26, static_cast<std::uint16_t>(small.size() + 2));
  file.replace(2 * c + 28, small.size(), small);
  const std::string large = Pattern(c + 100, 9);
  put16(3 * c + 26, static_cast<std::uint16_t>(large.size() + 2));
  file.replace(3 * c + 28, large.size(), large);
  Create(u"\\EA data file", file);
  ASSERT_EQ(ZK_OK, v->wSetSFNForLFN(u"\\EA data file", "EA DATA. SF"));

  ASSERT_EQ(ZK_OK, v->OpenEaFile());
  std::uint32_t offset = 0;
  ASSERT_EQ(ZK_OK, v->GetEaOffset(130, &offset));
  EXPECT_EQ(3u, offset);
  std::vector<std::uint8_t> buffer(2 * c);
  ASSERT_EQ(ZK_OK, v->ReadEa(1, buffer.data(), static_cast<std::uint32_t>(buffer.size())));
  EXPECT_EQ(small, std::string(reinterpret_cast<char*>(buffer.data()) + 28, small.size()));
  ASSERT_EQ(ZK_OK, v->ReadEa(130, buffer.data(), static_cast<std::uint32_t>(buffer.size())));
  EXPECT_EQ(large, std::string(reinterpret_cast<char*>(buffer.data()) + 28, large.size()));
  struct Case {
    std::uint32_t handle;
    std::uint32_t bufferSize;
    ZKRESULT expected;
  } cases[] = {
      {2, 4096, ERR_EA_HANDLE_UNUSED},
      {(c - 512) / 2, 4096, ERR_EA_HANDLE_RANGE},
      {130, 100, ERR_EA_BUFFER_SMALL},
  };
  for (const Case& k : cases) EXPECT_EQ(k.expected, v->ReadEa(k.handle, buffer.data(), k.bufferSize)) << k.handle;
}

}  // namespace
