// The FAT volume's framework services on volumes made by mkfs.fat and filled by mtools: directory
// listings equal sleuthkit's fls, file extents equal istat, swap and hibernation files are cut as
// asked (and the volume stays clean for fsck.fat), bad-cluster marks, and the search for a Windows
// NT installation over trees made with mmd, look-alikes included.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "disk/sect_list.h"
#include "engine/fs/dirlist.h"
#include "engine/fs/fat/fat_file.h"
#include "engine/fs/fat/fat_filesystem.h"
#include "engine/fs/file_search.h"
#include "foundation/bitmap.h"
#include "disk/disk_upcalls.h"
#include "foundation/file_object.h"
#include "tests/engine/fs/fat/fat_filled_volume.h"

namespace {

using zktest::RunCommand;

std::string EnginePath(const std::string& tskPath) {
  std::string out = "\\";
  for (char c : tskPath) out += c == '/' ? '\\' : c;
  return out;
}

// Upper-cases names that fit 8.3 in lower case; long names stay.
std::string Upper83(std::string name) {
  const auto dot = name.find('.');
  const bool fits = name.find(' ') == std::string::npos && (dot == std::string::npos ? name.size() <= 8 : dot <= 8 && name.size() - dot <= 4);
  if (fits)
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name;
}

const char* const kTreeFill =
    "mkdir -p Docs/Deep/er; for i in 1 2 3 4 5 6; do head -c $((i * 3001)) /dev/urandom > \"file number $i.bin\"; "
    "done; : > empty.txt; head -c 513 /dev/urandom > Docs/odd.bin; echo deep > Docs/Deep/er/x.txt; "
    "mcopy -s -i $at *.bin empty.txt Docs ::/; mdel -i $at '::/file number 2.bin' '::/file number 4.bin'; "
    "rewind_hint; head -c 40000 /dev/urandom > Docs/Deep/refill.bin; mcopy -i $at Docs/Deep/refill.bin ::/Docs/Deep/; ";

class FatServicesOracle : public zktest::FatFilledVolume, public ::testing::WithParamInterface<int> {};

TEST_P(FatServicesOracle, ListingsEqualFlsAndExtentsEqualIstat) {
  const int bits = GetParam();
  const std::string image = Build(bits, bits == 32 ? 1 : bits == 16 ? 4 : 8, bits == 32 ? 40 : bits == 16 ? 16 : 8,
                                  kTreeFill);
  ASSERT_FALSE(image.empty());
  const std::vector<zktest::TSK_ENTRY> entries = TskEntries(image);
  FILESYSTEM* fs = nullptr;
  FAT_FILESYSTEM* fat = Open(image, &fs);
  ASSERT_NE(nullptr, fat);
  const std::uint32_t spc = fat->GetSectorsPerCluster();

  // Children of each directory as fls names them, and their sizes.
  std::map<std::string, std::map<std::string, std::uint32_t>> children;
  for (const zktest::TSK_ENTRY& e : entries) {
    if (e.path.empty()) continue;
    const auto slash = e.path.rfind('/');
    const std::string parent = slash == std::string::npos ? "" : e.path.substr(0, slash);
    // A name stored as 8.3 alone is listed as it is stored (sleuthkit applies the case bits).
    children[parent][Upper83(e.path.substr(slash == std::string::npos ? 0 : slash + 1))] = e.directory ? 0 : e.size;
    if (e.directory) children[e.path];
  }
  for (const auto& [dir, expected] : children) {
    SCOPED_TRACE(dir);
    DIRLIST list;
    list.SetWantDetails(1);
    ASSERT_EQ(ZK_OK, fat->ListDirectory(&list, EnginePath(dir).c_str(), 1));
    std::map<std::string, std::uint32_t> got;
    for (std::uint32_t i = 0; i < list.GetCount(); ++i) {
      const DIRLIST_ENTRY* e = list.Entry(i);
      if (e->name == "." || e->name == "..") continue;
      got[Upper83(e->name)] = e->attributes & 0x10 ? 0 : e->sizeLow;
      // The offset names the entry itself.
      EXPECT_EQ(0u, e->extra % 32);
    }
    EXPECT_EQ(expected, got);
    // Two names: the long one and the 8.3 one.
    DIRLIST both;
    ASSERT_EQ(ZK_OK, fat->GetDirList(&both, EnginePath(dir).c_str(), 0));
    EXPECT_EQ(list.GetCount(), both.GetCount());
    for (std::uint32_t i = 0; i < both.GetCount(); ++i) {
      const DIRLIST_ENTRY* e = both.Entry(i);
      if (e->name.find(' ') != std::string::npos) EXPECT_NE("", e->shortName) << e->name;
      if (e->name == "empty.txt") EXPECT_EQ("EMPTY.TXT", e->shortName);
    }
  }

  // Extents: whole clusters, their first sectors those istat lists for the file's size.
  for (const zktest::TSK_ENTRY& e : entries) {
    if (e.directory) continue;
    SCOPED_TRACE(e.path);
    FILE_EXTENT* runs = fat->GetFileExtents(EnginePath(e.path).c_str());
    std::vector<std::uint32_t> sectors;
    std::uint32_t previousEnd = 0;
    for (const FILE_EXTENT* r = runs; r; r = r->next) {
      EXPECT_NE(previousEnd, r->startSector) << "adjacent runs were not merged";
      for (std::uint32_t k = 0; k < r->sectorCount; ++k) sectors.push_back(r->startSector + k);
      previousEnd = r->startSector + r->sectorCount;
    }
    FreeExtentList(runs);
    EXPECT_EQ((e.sectors.size() + spc - 1) / spc * spc, sectors.size());
    sectors.resize(std::min(sectors.size(), e.sectors.size()));
    EXPECT_EQ(e.sectors, sectors);
  }
  EXPECT_EQ(nullptr, fat->GetFileExtents("\\no such file"));
  DIRLIST none;
  EXPECT_NE(ZK_OK, fat->ListDirectory(&none, "\\no such dir", 1));
  CloseFileSystem(fs);
}

INSTANTIATE_TEST_SUITE_P(Types, FatServicesOracle, ::testing::Values(12, 16, 32));

class FatSwapFiles : public zktest::FatFilledVolume {};

TEST_F(FatSwapFiles, MapsKeepFourKilobytesAndTruncationLeavesACleanVolume) {
  // 4 KB clusters; hiberfile.sys has a long name, HIBERFIL.SYS does not.
  const std::string image = Build(16, 8, 64,
                                  "head -c 1048576 /dev/urandom > PAGEFILE.SYS; head -c 65536 /dev/urandom > "
                                  "hiberfile.sys; head -c 65536 /dev/urandom > HIBERFIL.SYS; "
                                  "head -c 20000 /dev/urandom > WIN386.SWP; mcopy -i $at * ::/; ");
  ASSERT_FALSE(image.empty());
  FILESYSTEM* fs = nullptr;
  FAT_FILESYSTEM* fat = Open(image, &fs);
  ASSERT_NE(nullptr, fat);
  auto sectorsOf = [&](const char* path, std::uint32_t flags) {
    Bitmap* map = nullptr;
    EXPECT_EQ(ZK_OK, fat->GenerateBitmap(&map, flags));
    std::unique_ptr<Bitmap> hold(map);
    FILE_EXTENT* runs = fat->GetFileExtents(path);
    std::uint32_t n = 0;
    for (const FILE_EXTENT* r = runs; r; r = r->next) n += map->CountSet(r->startSector, r->startSector + r->sectorCount - 1, 0xFFFFFFFF);
    FreeExtentList(runs);
    return n;
  };
  EXPECT_EQ(2048u, sectorsOf("\\PAGEFILE.SYS", BITMAP_FILE_DATA));
  EXPECT_EQ(8u, sectorsOf("\\PAGEFILE.SYS", BITMAP_FILE_DATA | BITMAP_TRIM_SWAP));
  EXPECT_EQ(8u, sectorsOf("\\WIN386.SWP", BITMAP_FILE_DATA | BITMAP_TRIM_SWAP));
  EXPECT_EQ(8u, sectorsOf("\\hiberfile.sys", BITMAP_FILE_DATA | BITMAP_TRIM_SWAP));
  EXPECT_EQ(128u, sectorsOf("\\HIBERFIL.SYS", BITMAP_FILE_DATA | BITMAP_TRIM_SWAP));

  const std::uint32_t usedBefore = fat->CountUsedClusters();
  ASSERT_EQ(ZK_OK, fat->TruncateSwapFiles());
  ASSERT_EQ(ZK_OK, fat->WriteFats(0));
  // 1 MB and 20,000 bytes of 4 KB clusters, down to one cluster each.
  EXPECT_EQ(usedBefore - (256 - 1) - (5 - 1), fat->CountUsedClusters());
  CloseFileSystem(fs);
  zkLibClose();
  const std::string part = dir_ / "part.img";
  RunCommand("dd if=" + image + " of=" + part + " bs=1M skip=1 status=none");
  int status = -1;
  const std::string fsck = RunCommand(zktest::kSbinPath + "fsck.fat -n " + part + " 2>&1", &status);
  EXPECT_EQ(0, status) << fsck;
  const std::string listing = RunCommand("MTOOLS_SKIP_CHECK=1 mdir -i " + part + " ::/ 2>&1");
  EXPECT_NE(std::string::npos, listing.find("PAGEFILE SYS      4096")) << listing;
}

class FatBadClusters : public zktest::FatFilledVolume {};

TEST_F(FatBadClusters, MarksListsAndClearsBadClusters) {
  const std::string image = Build(16, 4, 16, "head -c 5000 /dev/urandom > a.bin; mcopy -i $at a.bin ::/; ");
  ASSERT_FALSE(image.empty());
  FILESYSTEM* fs = nullptr;
  FAT_FILESYSTEM* fat = Open(image, &fs);
  ASSERT_NE(nullptr, fat);
  const std::uint32_t lastCluster = fat->GetLastCluster();
  const std::uint32_t lastFirst = fat->ClusterToSector(lastCluster);
  SECT_LIST add;
  ASSERT_EQ(ZK_OK, add.Add(lastFirst + 2));
  ASSERT_EQ(ZK_OK, fat->AddBadSectors(&add));
  SECT_LIST bad;
  ASSERT_EQ(ZK_OK, fat->GetBadSectors(&bad));
  ASSERT_EQ(4u, bad.GetCount());
  for (std::uint32_t k = 0; k < 4; ++k) EXPECT_EQ(lastFirst + k, bad.GetSector(k));

  FILE_EXTENT* runs = fat->GetFileExtents("\\a.bin");
  ASSERT_NE(nullptr, runs);
  SECT_LIST onData;
  ASSERT_EQ(ZK_OK, onData.Add(runs->startSector));
  FreeExtentList(runs);
  EXPECT_EQ(2022u, fat->AddBadSectors(&onData));
  SECT_LIST inFat;
  ASSERT_EQ(ZK_OK, inFat.Add(1));
  EXPECT_EQ(509u, fat->AddBadSectors(&inFat));
  // A copy onto a target whose FAT area has a bad sector cannot be made.
  PI* pi = fat->GetPI();
  SECT_LIST targetBad;
  ASSERT_EQ(ZK_OK, targetBad.Add(pi->startSector + 2));
  Bitmap* map = nullptr;
  EXPECT_EQ(509u, fat->MarkBadSectors(&map, &targetBad, pi));
  EXPECT_EQ(nullptr, map);

  ASSERT_EQ(ZK_OK, fat->ClearBadClusters());
  SECT_LIST none;
  ASSERT_EQ(ZK_OK, fat->GetBadSectors(&none));
  EXPECT_EQ(0u, none.GetCount());
  CloseFileSystem(fs);
}

struct ROOT_CASE {
  const char* what;
  const char* tree;  // shell lines run in the fill folder; $install D makes a full installation in D
  const char* root;  // "" when none must be found
};

void PrintTo(const ROOT_CASE& c, std::ostream* os) { *os << c.what; }

class FatSystemRoot : public zktest::FatFilledVolume, public ::testing::WithParamInterface<ROOT_CASE> {};

TEST_P(FatSystemRoot, FindsInstallationsAndRejectsLookAlikes) {
  const ROOT_CASE& c = GetParam();
  const std::string fill =
      std::string("install() { mmd -i $at ::/$1 ::/$1/system32 ::/$1/system32/config; echo k > ntoskrnl.exe; "
                  "mcopy -i $at ntoskrnl.exe ::/$1/system32/; for h in SAM SOFTWARE SECURITY SYSTEM; do "
                  "echo h > $h; mcopy -i $at $h ::/$1/system32/config/; done; }; ") +
      c.tree;
  const std::string image = Build(16, 4, 16, fill);
  ASSERT_FALSE(image.empty());
  const auto parts = OpenPartitions(image);
  ASSERT_EQ(1u, parts.size());
  std::string root = "unchanged";
  const ZKRESULT r = FindNtSystemRootOfPartition(parts[0], &root);
  EXPECT_EQ(std::string(c.root), root);
  EXPECT_EQ(*c.root ? ZK_OK : ERR_NO_PARTITION_FILES, r);
  EXPECT_EQ(nullptr, parts[0]->fileSystem) << "the volume was left open";
}

INSTANTIATE_TEST_SUITE_P(
    Trees, FatSystemRoot,
    ::testing::Values(
        ROOT_CASE{"WINNT", "install WINNT; ", "\\WINNT"},
        ROOT_CASE{"WINDOWS", "install WINDOWS; ", "\\Windows"},
        ROOT_CASE{"WINNT35 beside an empty WINNT", "mmd -i $at ::/WINNT; install WINNT35; ", "\\WINNT35"},
        ROOT_CASE{"another name, found by the kernel", "install OS; ", "\\OS"},
        ROOT_CASE{"a deeper one", "mmd -i $at ::/Sys; install Sys/Nt; ", "\\SYS\\NT"},
        ROOT_CASE{"no config folder", "mmd -i $at ::/WINNT ::/WINNT/system32; echo k > ntoskrnl.exe; "
                                      "mcopy -i $at ntoskrnl.exe ::/WINNT/system32/; ",
                  ""},
        ROOT_CASE{"hives without a kernel",
                  "install WINNT; mdel -i $at ::/WINNT/system32/ntoskrnl.exe; ", ""},
        ROOT_CASE{"a kernel outside system32", "mmd -i $at ::/Tools; echo k > ntoskrnl.exe; "
                                               "mcopy -i $at ntoskrnl.exe ::/Tools/; ",
                  ""},
        ROOT_CASE{"WINNT as a file", "echo x > WINNT; mcopy -i $at WINNT ::/; ", ""},
        ROOT_CASE{"an empty volume", ": ; ", ""}));

}  // namespace

namespace {

class FatVolumeBookkeeping : public zktest::FatFilledVolume {};

TEST_F(FatVolumeBookkeeping, HandlesHiddenSectorsAndTheExtendedAttributeFile) {
  const std::string image = Build(16, 4, 16, "mkdir Docs; echo a > Docs/a.txt; echo b > Docs/b.txt; mcopy -s -i $at Docs ::/; ");
  ASSERT_FALSE(image.empty());
  // A wrong hidden-sectors value in the boot sector.
  const std::uint8_t zero[4] = {};
  zktest::WriteFileRange(image, kPartitionStart * 512 + 28, zero, 4);
  FILESYSTEM* fs = nullptr;
  FAT_FILESYSTEM* fat = Open(image, &fs);
  ASSERT_NE(nullptr, fat);

  // A directory listed by path hands its handle out; listed again through it, the same entries.
  DIRLIST first;
  first.SetWantDetails(1);
  FAT_FILE_HANDLE* dir = nullptr;
  ASSERT_EQ(ZK_OK, fat->ListDirectoryEx(&first, "\\Docs", nullptr, &dir, 1));
  ASSERT_NE(nullptr, dir);
  EXPECT_EQ(4u, first.GetCount());  // ".", "..", a.txt, b.txt
  DIRLIST again;
  ASSERT_EQ(ZK_OK, fat->ListDirectoryEx(&again, "", dir, nullptr, 1));
  EXPECT_EQ(first.GetCount(), again.GetCount());
  delete dir;
  // Details: the write date as the volume keeps it, and each entry's byte offset in order.
  const DIRLIST_ENTRY* a = first.Entry(2)->name == "A.TXT" ? first.Entry(2) : first.Entry(3);
  ASSERT_EQ("A.TXT", a->name);
  EXPECT_GE(a->modifiedDate.year, 46);
  EXPECT_EQ(2u, a->sizeLow);
  for (std::uint32_t i = 0; i < first.GetCount(); ++i) EXPECT_EQ(32 * i, first.Entry(i)->extra);

  // The hidden sectors follow the partition's start (the volume keeps no boot-sector files).
  EXPECT_EQ(ZK_OK, fat->UpdateHiddenSectors());
  EXPECT_EQ(kPartitionStart, zktest::Le32(zktest::ReadFileRange(image, kPartitionStart * 512 + 28, 4).data()));
  EXPECT_EQ(kPartitionStart, fat->GetFatInfo()->hiddenSectors);

  // No "EA DATA. SF": FAT writes are deferred.
  ASSERT_EQ(ZK_OK, fat->DetectEaFile());
  EXPECT_TRUE(fat->IsDeferredFat());
  fat->SetDeferredFat(false);
  CloseFileSystem(fs);
}

}  // namespace
