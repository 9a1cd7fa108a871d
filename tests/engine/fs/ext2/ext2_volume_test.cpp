// ext2 volumes made by the host's mke2fs, read through the engine and judged by dumpe2fs, debugfs,
// blkid and e2fsck.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "disk/sect_list.h"
#include "engine/fs/dirlist.h"
#include "engine/fs/ext2/ext2_filesystem.h"
#include "foundation/bitmap.h"
#include "tests/engine/fs/ext2/ext2_fixture.h"

namespace {

using ext2test::Quote;
using ext2test::Shell;

constexpr std::uint32_t kDiskMiB = 8;

// A tree for mke2fs -d: empty, small and block-sized files, one large enough for double indirect
// blocks at 1 KiB, a subdirectory and a symbolic link.
void MakeTree(const std::string& root) {
  Shell("mkdir -p " + Quote(root + "/etc") + " " + Quote(root + "/data/deep"));
  auto write = [&](const std::string& name, std::size_t size, unsigned seed) {
    std::ofstream out(root + "/" + name, std::ios::binary);
    for (std::size_t i = 0; i < size; ++i) out.put(static_cast<char>((i * 31 + seed + i / 977) & 0xFF));
  };
  write("empty", 0, 0);
  write("one", 1, 1);
  write("etc/fstab", 300, 2);
  write("data/block", 1024, 3);
  write("data/odd", 5000, 4);
  write("data/deep/large", 300 * 1024, 5);
  Shell("ln -sfn etc/fstab " + Quote(root + "/fstab-link"));
}

// Free blocks of every group as dumpe2fs lists them.
std::set<std::uint32_t> DumpFreeBlocks(const std::string& part) {
  std::set<std::uint32_t> free;
  std::istringstream in(Shell("dumpe2fs " + Quote(part) + " 2>/dev/null"));
  for (std::string line; std::getline(in, line);) {
    const auto at = line.find("  Free blocks: ");
    if (at != 0) continue;
    std::istringstream list(line.substr(15));
    for (std::string item; std::getline(list, item, ',');) {
      if (item.find_first_of("0123456789") == std::string::npos) continue;
      const auto dash = item.find('-');
      const std::uint32_t a = std::stoul(item), b = dash == std::string::npos ? a : std::stoul(item.substr(dash + 1));
      for (std::uint32_t x = a; x <= b; ++x) free.insert(x);
    }
  }
  return free;
}

// debugfs "ls -p": /inode/mode/uid/gid/name/size/ per entry.
// debugfs leaves the size of a directory empty.
struct LISTED {
  std::uint32_t inode;
  std::int64_t size;  // -1 for none
};
std::map<std::string, LISTED> DebugfsList(const std::string& part, const std::string& dir) {
  std::map<std::string, LISTED> entries;
  std::istringstream in(Shell("debugfs -R " + Quote("ls -p " + dir) + " " + Quote(part) + " 2>/dev/null"));
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> f;
    std::istringstream fields(line);
    for (std::string x; std::getline(fields, x, '/');) f.push_back(x);
    if (f.size() < 7) continue;
    entries[f[5]] = {static_cast<std::uint32_t>(std::stoul(f[1])), f[6].empty() ? -1 : std::stoll(f[6])};
  }
  return entries;
}

// The data blocks of a file in logical order, from the BLOCKS section of debugfs "stat":
// "(0-11):245-256, (IND):257, (12-267):258-513, ..." (indirect blocks left out).
std::vector<std::uint32_t> DebugfsDataBlocks(const std::string& part, const std::string& path) {
  std::vector<std::uint32_t> blocks;
  const std::string stat = Shell("debugfs -R " + Quote("stat " + path) + " " + Quote(part) + " 2>/dev/null");
  const auto at = stat.find("BLOCKS:");
  if (at == std::string::npos) return blocks;
  std::istringstream in(stat.substr(at + 7));
  for (std::string item; in >> item;) {
    if (item.find("IND)") != std::string::npos || item.rfind("TOTAL", 0) == 0) continue;
    const auto colon = item.find("):");
    if (colon == std::string::npos) continue;
    std::string phys = item.substr(colon + 2);
    if (!phys.empty() && phys.back() == ',') phys.pop_back();
    const auto dash = phys.find('-');
    const std::uint32_t a = std::stoul(phys), b = dash == std::string::npos ? a : std::stoul(phys.substr(dash + 1));
    for (std::uint32_t x = a; x <= b; ++x) blocks.push_back(x);
  }
  return blocks;
}

class Ext2Volume : public Ext2DiskFixture {
 protected:
  void TearDown() override {
    if (volume_) {
      volume_->UnInit();
      CloseFileSystem(volume_);
    }
    Ext2DiskFixture::TearDown();
  }
  // A disk whose partition carries a populated fixture volume; the volume opened through the engine.
  EXT2_FILESYSTEM* OpenFixture(const std::string& extra, ZKRESULT expectInit = ZK_OK) {
    const std::string tree = dir_ / "tree";
    MakeTree(tree);
    image_ = MakeDisk(kDiskMiB);
    MakeExt2(image_, kDiskMiB, ext2test::kFixtureFeatures + " -U 8e5c4a9e-0000-4000-8000-000000000048 -d " + Quote(tree) + " " + extra);
    pi_ = OpenPartition(image_);
    EXPECT_NE(nullptr, pi_);
    if (!pi_) return nullptr;
    EXPECT_EQ(FS_EXT2, pi_->fsCode);
    EXPECT_EQ(ZK_OK, OpenFileSystem(pi_, &volume_, 0, 0));
    auto* ext2 = dynamic_cast<EXT2_FILESYSTEM*>(volume_);
    EXPECT_NE(nullptr, ext2);
    if (ext2) {
      EXPECT_EQ(expectInit, ext2->Init());
    }
    return ext2;
  }
  std::string Part() {
    if (volume_) volume_->UnInit();
    return ExtractPartition(image_);
  }
  std::string ReadAll(EXT2_FILESYSTEM* v, const std::string& path) {
    EXT2_FILE_HANDLE* f = nullptr;
    EXPECT_EQ(ZK_OK, v->OpenFile(path.c_str(), &f)) << path;
    std::string data(v->GetFileSize(f), '\0');
    std::uint32_t got = 0;
    EXPECT_EQ(ZK_OK, v->Read(f, data.data(), static_cast<std::uint32_t>(data.size()), &got));
    EXPECT_EQ(data.size(), got);
    EXPECT_EQ(ZK_OK, v->CloseFile(f));
    return data;
  }

  PI* pi_ = nullptr;
  FILESYSTEM* volume_ = nullptr;
};

TEST_F(Ext2Volume, UsedBlockMapIsTheComplementOfTheFreeBlocks) {
  struct Case {
    std::uint32_t blockSize;
    std::uint32_t bootBlocks;  // a 1 KiB volume's group metadata starts with the boot block
  } cases[] = {{1024, 1}, {4096, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.blockSize);
    EXT2_FILESYSTEM* v = OpenFixture("-b " + std::to_string(c.blockSize));
    ASSERT_NE(nullptr, v);
    const std::vector<std::uint8_t> before = zktest::ReadFileRange(image_, 0, kDiskMiB << 20);
    Bitmap* map = nullptr;
    ASSERT_EQ(ZK_OK, v->GenerateBitmap(&map, 1));
    std::unique_ptr<Bitmap> owned(map);
    const std::uint32_t blocks = v->GetBlockCount();
    EXPECT_EQ(PartitionKiB(kDiskMiB) * 1024 / c.blockSize, blocks);
    EXPECT_EQ(blocks, map->GetValidBits());
    EXPECT_EQ(blocks, map->GetUnitCount());
    EXPECT_EQ(c.blockSize / 512, map->GetUnitsPerBit());
    const ext2_filsys fs = v->GetFs();
    EXPECT_EQ(c.bootBlocks + fs->desc_blocks + fs->inode_blocks_per_group, map->GetMark2());
    const std::uint32_t inodeTable = fs->inode_blocks_per_group;
    EXPECT_EQ(inodeTable + fs->desc_blocks + c.bootBlocks, v->GetGroupMetaBlocks());

    // A restored volume's map gets the inode tables added: exactly the runs dumpe2fs names.
    Bitmap clear;
    ASSERT_EQ(ZK_OK, clear.Create(blocks, 0));
    Bitmap* tables = nullptr;
    ASSERT_EQ(ZK_OK, v->AddInodeTablesToBitmap(&clear, &tables));
    std::unique_ptr<Bitmap> ownedTables(tables);
    ASSERT_EQ(ZK_OK, v->UnInit());
    std::uint32_t tableBlocks = 0;
    std::istringstream dump(Shell("dumpe2fs " + Quote(ExtractPartition(image_, "tables.img")) + " 2>/dev/null"));
    for (std::string line; std::getline(dump, line);) {
      const auto at = line.find("Inode table at ");
      if (at == std::string::npos) continue;
      const std::uint32_t first = std::stoul(line.substr(at + 15));
      const std::uint32_t last = std::stoul(line.substr(line.find('-', at + 15) + 1));
      EXPECT_EQ(last - first + 1, tables->CountSet(first, last, 0xFFFFFFFF)) << line;
      tableBlocks += last - first + 1;
    }
    EXPECT_NE(0u, tableBlocks);
    EXPECT_EQ(tableBlocks, tables->GetSetCount());
    // Reading the map wrote nothing.
    EXPECT_TRUE(before == zktest::ReadFileRange(image_, 0, kDiskMiB << 20));
    const std::set<std::uint32_t> free = DumpFreeBlocks(ExtractPartition(image_));
    ASSERT_FALSE(free.empty());
    std::uint32_t mismatches = 0, lastUsed = 0;
    for (std::uint32_t b = 0; b < blocks; ++b) {
      const bool used = b == 0 || !free.count(b);
      mismatches += used != map->IsSet(b);
      if (used) lastUsed = b;
    }
    EXPECT_EQ(0u, mismatches);
    EXPECT_EQ(lastUsed, map->GetMark1());
    CloseFileSystem(volume_);
    zkLibClose();
  }
}

TEST_F(Ext2Volume, ListingsAndContentsMatchDebugfs) {
  EXT2_FILESYSTEM* v = OpenFixture("");
  ASSERT_NE(nullptr, v);
  std::map<std::string, std::map<std::string, EXT2_DIR_ENTRY>> ours;
  for (const char* dir : {"/", "/data", "\\data\\deep", "/etc"}) {
    std::string key = ext2LibraryPath(dir);
    ASSERT_EQ(ZK_OK, v->ListEntries(dir, [&](const EXT2_DIR_ENTRY& e) {
      ours[key][e.name] = e;
      return ZK_OK;
    })) << dir;
  }
  std::map<std::string, std::string> contents;
  for (const char* file : {"/empty", "/one", "\\etc\\fstab", "/data/block", "/data/odd", "/data/deep/large", "/fstab-link"})
    contents[file] = ReadAll(v, file);
  // The attribute word: directories, root ownership, the mode in the high half.
  const EXT2_DIR_ENTRY& data = ours["/"]["data"];
  EXPECT_EQ(EXT2_ATTR_DIRECTORY | EXT2_ATTR_ALWAYS, data.attributes & 0xFFFF & (EXT2_ATTR_DIRECTORY | EXT2_ATTR_ALWAYS | EXT2_ATTR_READ_ONLY));
  EXPECT_EQ(0x4000u, data.attributes >> 16 & 0xF000);

  const std::string part = Part();
  for (const auto& [dir, entries] : ours) {
    SCOPED_TRACE(dir);
    const auto listed = DebugfsList(part, dir);
    ASSERT_EQ(listed.size(), entries.size());
    for (const auto& [name, e] : entries) {
      ASSERT_TRUE(listed.count(name)) << name;
      EXPECT_EQ(listed.at(name).inode, e.inode) << name;
      if (listed.at(name).size >= 0) {
        EXPECT_EQ(static_cast<std::uint64_t>(listed.at(name).size), e.size) << name;
      }
    }
  }
  for (const auto& [file, data] : contents) {
    std::string path = ext2LibraryPath(file.c_str());
    if (path == "/fstab-link") path = "/etc/fstab";  // the link is followed
    EXPECT_TRUE(data == Shell("debugfs -R " + Quote("cat " + path) + " " + Quote(part) + " 2>/dev/null")) << file;
  }
  EXPECT_EQ(300u * 1024, contents["/data/deep/large"].size());
}

TEST_F(Ext2Volume, PathsNotFoundAndNotRegularAreRefused) {
  EXT2_FILESYSTEM* v = OpenFixture("");
  ASSERT_NE(nullptr, v);
  EXT2_FILE_HANDLE* f = nullptr;
  EXPECT_EQ(ERR_EXT2_FILE_NOT_FOUND, v->OpenFile("/etc/missing", &f));
  EXPECT_EQ(ERR_EXT2_FILE_NOT_FOUND, v->OpenFile("/data", &f));  // a directory
  EXPECT_EQ(nullptr, f);
  EXPECT_EQ(ERR_EXT2_FILE_NOT_FOUND, v->ListEntries("/nowhere", [](const EXT2_DIR_ENTRY&) { return ZK_OK; }));
  // Only a path that starts with a backslash (or .\ or ..\) is taken with slashes.
  EXPECT_EQ("/etc/fstab", ext2LibraryPath("\\etc\\fstab"));
  EXPECT_EQ("./etc/fstab", ext2LibraryPath(".\\etc\\fstab"));
  EXPECT_EQ("etc\\fstab", ext2LibraryPath("etc\\fstab"));
  EXPECT_EQ(255u, ext2LibraryPath(std::string(400, 'a').c_str()).size());
  // The listing's callback ends the walk with its answer.
  int seen = 0;
  EXPECT_EQ(ERR_USER_CANCELLED, v->ListEntries("/", [&](const EXT2_DIR_ENTRY&) { return ++seen == 2 ? ERR_USER_CANCELLED : ZK_OK; }));
  EXPECT_EQ(2, seen);
}

TEST_F(Ext2Volume, ShortenedFileHasNoStaleTailAndTheVolumeStaysClean) {
  EXT2_FILESYSTEM* v = OpenFixture("");
  ASSERT_NE(nullptr, v);
  const std::string text = "/dev/sda1 / ext2 defaults 0 1\n";
  EXT2_FILE_HANDLE* f = nullptr;
  ASSERT_EQ(ZK_OK, v->OpenFile("\\etc\\fstab", &f));
  EXPECT_EQ(300u, v->GetFileSize(f));
  ASSERT_EQ(ZK_OK, v->Seek(f, 0));
  ASSERT_EQ(ZK_OK, v->Write(f, text.data(), static_cast<std::uint32_t>(text.size())));
  ASSERT_EQ(ZK_OK, v->SetFileSize(f, text.size()));
  EXPECT_EQ(text.size(), v->GetFileSize(f));
  ASSERT_EQ(ZK_OK, v->CloseFile(f));
  // A file grown past a block boundary.
  std::string grown(3000, 'x');
  ASSERT_EQ(ZK_OK, v->OpenFile("/one", &f));
  ASSERT_EQ(ZK_OK, v->Write(f, grown.data(), static_cast<std::uint32_t>(grown.size())));
  ASSERT_EQ(ZK_OK, v->CloseFile(f));

  const std::string part = Part();
  EXPECT_EQ(text, Shell("debugfs -R 'cat /etc/fstab' " + Quote(part) + " 2>/dev/null"));
  EXPECT_TRUE(grown == Shell("debugfs -R 'cat /one' " + Quote(part) + " 2>/dev/null"));
  int status = -1;
  const std::string check = zktest::RunCommand(ext2test::kSbin + "e2fsck -fn " + Quote(part) + " 2>&1", &status);
  EXPECT_EQ(0, status) << check;
}

TEST_F(Ext2Volume, LabelMatchesBlkidAndIsCutToTheBuffer) {
  EXT2_FILESYSTEM* v = OpenFixture("-L SIXTEEN-CHARS-");
  ASSERT_NE(nullptr, v);
  char label[32];
  ASSERT_EQ(ZK_OK, v->GetVolumeLabel(label, sizeof(label)));
  EXPECT_STREQ("SIXTEEN-CHARS-", label);
  ASSERT_EQ(ZK_OK, v->GetVolumeLabel(label, 17));
  EXPECT_STREQ("SIXTEEN-CHARS-", label);
  ASSERT_EQ(ZK_OK, v->GetVolumeLabel(label, 6));
  EXPECT_STREQ("SIXTE", label);
  EXPECT_EQ(ERR_INVALID_PARAMETER, v->GetVolumeLabel(label, 0));
  EXPECT_EQ(ERR_INVALID_PARAMETER, v->GetVolumeLabel(nullptr, 8));
  v->UnInit();
  CloseFileSystem(volume_);

  // Through the partition record, as the engine's label query does; blkid agrees.
  char byPi[17] = {};
  ASSERT_EQ(ZK_OK, ext2GetLabel(pi_, byPi, sizeof(byPi)));
  const std::string blkid = Shell("blkid -p -o value -s LABEL " + Quote(ExtractPartition(image_)));
  EXPECT_EQ(blkid, std::string(byPi) + "\n");
  std::uint32_t freeSectors = 0;
  ASSERT_EQ(ZK_OK, ext2EstimateFilesAndFreeSects(pi_, &freeSectors));
  const std::string dump = Shell("dumpe2fs -h " + Quote(ExtractPartition(image_, "p2.img")) + " 2>/dev/null");
  const auto at = dump.find("Free blocks:");
  ASSERT_NE(std::string::npos, at);
  EXPECT_EQ(std::stoul(dump.substr(at + 12)) * 2, freeSectors);
  EXPECT_EQ(11u + 10, pi_->estimateWord);  // reserved inodes, root, lost+found and the tree's 9
}

// The volume object is shared by everyone who has the partition open (a restore holds it while
// it repairs the volume and asks for its label): the entry points keyed by the partition leave a
// held volume open.
TEST_F(Ext2Volume, EntryPointsLeaveAVolumeHeldOpen) {
  EXT2_FILESYSTEM* v = OpenFixture("-L held");
  ASSERT_NE(nullptr, v);
  char label[17] = {};
  ASSERT_EQ(ZK_OK, ext2GetLabel(pi_, label, sizeof(label)));
  EXPECT_STREQ("held", label);
  std::uint32_t freeSectors = 0;
  ASSERT_EQ(ZK_OK, ext2EstimateFilesAndFreeSects(pi_, &freeSectors));
  ASSERT_TRUE(v->IsOpen());
  EXPECT_EQ(ZK_OK, v->ClearBadClusters());
  Bitmap* map = nullptr;
  ASSERT_EQ(ZK_OK, v->GenerateBitmap(&map, 1));
  delete map;
  const std::string part = Part();
  int status = -1;
  const std::string check = zktest::RunCommand(ext2test::kSbin + "e2fsck -fn " + Quote(part) + " 2>&1", &status);
  EXPECT_EQ(0, status) << check;
}

TEST_F(Ext2Volume, FeaturesNotCarriedAreRefused) {
  image_ = MakeDisk(kDiskMiB);
  MakeExt2(image_, kDiskMiB, "-O extent");  // block maps this engine does not read
  pi_ = OpenPartition(image_);
  ASSERT_NE(nullptr, pi_);
  ASSERT_EQ(ZK_OK, OpenFileSystem(pi_, &volume_, 0, 0));
  auto* v = dynamic_cast<EXT2_FILESYSTEM*>(volume_);
  ASSERT_NE(nullptr, v);
  EXPECT_EQ(ERR_EXT2_UNSUPPORTED, v->Init());
  EXPECT_FALSE(v->IsOpen());
  EXPECT_EQ(nullptr, v->GetFs());
  Bitmap* map = nullptr;
  EXPECT_EQ(ERR_EXT2_NOT_OPEN, v->GenerateBitmap(&map, 1));
  // A journal alone is refused too.
  CloseFileSystem(volume_);
  zkLibClose();
  MakeExt2(image_, kDiskMiB, "-O none,has_journal");
  pi_ = OpenPartition(image_);
  ASSERT_NE(nullptr, pi_);
  char label[8];
  EXPECT_EQ(ERR_EXT2_UNSUPPORTED, ext2GetLabel(pi_, label, sizeof(label)));
}

TEST_F(Ext2Volume, BadBlocksAreListedAndLeftOutOfTheUsedMap) {
  EXT2_FILESYSTEM* v = OpenFixture("-b 1024");
  ASSERT_NE(nullptr, v);
  // The file's blocks, one extent per block, as debugfs lists them.
  std::vector<std::uint32_t> blocks;
  for (FILE_EXTENT* e = v->GetFileExtents("\\data\\deep\\large"); e;) {
    EXPECT_EQ(2u, e->sectorCount);
    blocks.push_back(e->startSector / 2);
    FILE_EXTENT* next = e->next;
    delete e;
    e = next;
  }
  ASSERT_EQ(300u, blocks.size());
  EXPECT_EQ(DebugfsDataBlocks(ExtractPartition(image_), "/data/deep/large"), blocks);
  EXPECT_EQ(nullptr, v->GetFileExtents("/data"));

  // Two blocks in use become bad: the bad-block list overrides the library's map.
  const std::uint32_t a = blocks[0], b = blocks[9];
  Bitmap* map = nullptr;
  SECT_LIST sectors;
  for (std::uint32_t s : {a * 2, a * 2 + 1, b * 2 + 1, 20000u /* beyond the volume */}) sectors.Add(s);
  ASSERT_EQ(ZK_OK, v->AddBadSectors(&sectors));
  ASSERT_EQ(ZK_OK, v->GenerateBitmap(&map, 1));
  std::unique_ptr<Bitmap> after(map);
  EXPECT_FALSE(after->IsSet(a));
  EXPECT_FALSE(after->IsSet(b));
  EXPECT_TRUE(after->IsSet(0));

  // Before a copy onto a partition of the same disk: the bad blocks in the overlap become the
  // target's bad sectors (absolute).
  SECT_LIST target;
  ASSERT_EQ(ZK_OK, v->MarkBadSectors(&map, &target, pi_));
  delete map;
  ASSERT_EQ(4u, target.GetCount());
  EXPECT_EQ(pi_->startSector + a * 2, target.GetSector(0));
  EXPECT_EQ(pi_->startSector + b * 2 + 1, target.GetSector(3));

  ASSERT_EQ(ZK_OK, v->UnInit());
  const std::string part = ExtractPartition(image_);
  EXPECT_EQ(std::to_string(a) + "\n" + std::to_string(b) + "\n", Shell("dumpe2fs -b " + Quote(part) + " 2>/dev/null"));

  // Reset: the absolute list replaces the old bad blocks.
  ASSERT_EQ(ZK_OK, v->Init());
  SECT_LIST absolute;
  absolute.Add(pi_->startSector + 4000);
  absolute.Add(5);  // before the partition: ignored
  ASSERT_EQ(ZK_OK, v->ResetBadClusters(&absolute));
  ASSERT_EQ(ZK_OK, v->UnInit());
  EXPECT_EQ("2000\n", Shell("dumpe2fs -b " + Quote(ExtractPartition(image_, "p2.img")) + " 2>/dev/null"));
}

}  // namespace

namespace {

// debugfs "ls -l": inode, mode, (type), uid, gid, size, dd-Mon-yyyy hh:mm, name per entry.
struct LONG_LISTED {
  std::uint64_t size = 0;
  bool directory = false;
  int day = 0, month = 0, year = 0, hour = 0, minute = 0;
};
std::map<std::string, LONG_LISTED> DebugfsLongList(const std::string& part, const std::string& dir) {
  static const std::string kMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";
  std::map<std::string, LONG_LISTED> entries;
  std::istringstream in(Shell("debugfs -R " + Quote("ls -l " + dir) + " " + Quote(part) + " 2>/dev/null"));
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> f;
    std::istringstream fields(line);
    for (std::string x; fields >> x;) f.push_back(x);
    if (f.size() < 8) continue;
    const std::string& date = f[f.size() - 3];  // dd-Mon-yyyy
    LONG_LISTED e;
    e.size = std::stoull(f[f.size() - 4]);
    e.directory = (std::stoul(f[1], nullptr, 8) & 0170000) == 040000;
    e.day = std::stoi(date.substr(0, date.find('-')));
    e.month = static_cast<int>(kMonths.find(date.substr(date.find('-') + 1, 3)) / 3 + 1);
    e.year = std::stoi(date.substr(date.rfind('-') + 1));
    e.hour = std::stoi(f[f.size() - 2].substr(0, 2));
    e.minute = std::stoi(f[f.size() - 2].substr(3, 2));
    entries[f.back()] = e;
  }
  return entries;
}

}  // namespace

// The directory listing of the file-system slot: one entry per directory entry with its name and
// attribute word; with details the size and the modification time, as debugfs "ls -l" shows them.
TEST_F(Ext2Volume, ListDirectoryMatchesDebugfsLongListing) {
  EXT2_FILESYSTEM* v = OpenFixture("");
  ASSERT_NE(nullptr, v);
  FILESYSTEM* slot = v;  // reached as any volume is
  std::map<std::string, std::map<std::string, DIRLIST_ENTRY>> ours;
  for (const char* dir : {"/", "/data", "\\data\\deep", "/etc"}) {
    DIRLIST list;
    list.SetWantDetails(1);
    ASSERT_EQ(ZK_OK, slot->ListDirectory(&list, dir, 0)) << dir;
    for (std::uint32_t i = 0; i < list.GetCount(); ++i) ours[ext2LibraryPath(dir)][list.Entry(i)->name] = *list.Entry(i);
  }
  DIRLIST plain;
  ASSERT_EQ(ZK_OK, slot->ListDirectory(&plain, "/data", 0));
  EXPECT_EQ(ours["/data"].size(), plain.GetCount());
  for (std::uint32_t i = 0; i < plain.GetCount(); ++i) {
    const DIRLIST_ENTRY& e = *plain.Entry(i);
    EXPECT_EQ(ours["/data"][e.name].attributes, e.attributes) << e.name;
    EXPECT_EQ(0u, e.sizeLow) << e.name;  // no details asked for
  }
  DIRLIST missing;
  EXPECT_EQ(ERR_EXT2_FILE_NOT_FOUND, slot->ListDirectory(&missing, "/nowhere", 0));
  EXPECT_EQ(0u, missing.GetCount());

  const std::string part = Part();
  for (const auto& [dir, entries] : ours) {
    SCOPED_TRACE(dir);
    const auto listed = DebugfsLongList(part, dir);
    ASSERT_EQ(listed.size(), entries.size());
    for (const auto& [name, e] : entries) {
      ASSERT_TRUE(listed.count(name)) << name;
      const LONG_LISTED& l = listed.at(name);
      EXPECT_EQ(l.size, e.sizeLow | std::uint64_t{e.sizeHigh} << 32) << name;
      EXPECT_EQ(l.day, e.modifiedDate.day) << name;
      EXPECT_EQ(l.month, e.modifiedDate.month) << name;
      EXPECT_EQ(l.year, e.modifiedDate.year + 1980) << name;
      EXPECT_EQ(l.hour, e.modifiedTime.hour) << name;
      EXPECT_EQ(l.minute, e.modifiedTime.minute) << name;
      EXPECT_EQ(l.directory, (e.attributes & EXT2_ATTR_DIRECTORY) != 0) << name;
    }
  }
}
