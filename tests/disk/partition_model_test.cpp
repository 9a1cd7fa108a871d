/*
 * Builds small disk images with crafted partition tables and boot sectors, opens them through the
 * library and checks the list of partition records that results. The bytes have to be on the image
 * before Open, because opening reads the tables and boot sectors and links the records from
 * firstPi in disk order. Tests then compare that list, or look records up in it with the walking
 * helpers. Damaged images are opened twice, with and without the SW_IPE switch that ignores table
 * errors, and their checksum must not change. Type names and dump formatting are checked directly,
 * without a disk.
 */
#include "disk/pi.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "disk/disk_codes.h"
#include "disk/disk_upcalls.h"
#include "disk/drive_info.h"
#include "disk/free_space.h"
#include "disk/table_checks.h"
#include "tests/disk/model_fixture.h"

namespace {

using zktest::CLASSIC_PART;
using zktest::CRAFTED_ENTRY;

// Geometry of the crafted disks: 64 heads x 32 sectors, so a cylinder is 2048 sectors (1 MiB).
constexpr std::uint32_t T = 32;
// A partition that starts one track into a cylinder and ends with it has C - T = 2016 sectors.
constexpr std::uint32_t C = 2048;
constexpr std::uint32_t kDiskSectors = 8 * C;

using PartitionModel = ModelFixture;

// One expected list entry. tableSector and slot say which table holds the partition's entry; free
// space and the first EPBR have none and carry kNoTableSector and kNoSlot.
struct EXPECTED_RECORD {
  std::uint32_t start, count;
  std::uint8_t type, fs;
  std::int32_t kind;
  std::uint32_t tableSector;
  std::uint8_t slot;
};

// The records are gathered first so that a wrong count stops the helper before the loop could
// index past the shorter list.
void ExpectRecords(DRIVE_INFO* disk, const std::vector<EXPECTED_RECORD>& expected) {
  std::vector<PI*> got;
  for (PI* p = disk->firstPi; p; p = p->next) got.push_back(p);
  ASSERT_EQ(expected.size(), got.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(expected[i].start, got[i]->startSector);
    EXPECT_EQ(expected[i].count, got[i]->sectorCount);
    EXPECT_EQ(expected[i].type, got[i]->typeByte);
    EXPECT_EQ(expected[i].fs, got[i]->fsCode);
    EXPECT_EQ(expected[i].kind, GetPiKind(got[i]));
    EXPECT_EQ(expected[i].tableSector, got[i]->tableSector);
    EXPECT_EQ(expected[i].slot, got[i]->slot);
  }
}

// The disk by cylinder: 0 a primary, 1 free, 2 to 5 the extended partition with logicals in 2 and
// 3 and free space in 4 and 5, then 6 and 7 free.
TEST_F(PartitionModel, ClassicLayoutListsContainerPlaceholdersLogicalsAndFreeSpaceInDiskOrder) {
  const std::string img = NewImage("classic.img", kDiskSectors);
  const CLASSIC_PART ext{0x05, 2 * C, 4 * C};
  zktest::WriteClassicLayout(img, {{0x06, T, C - T}}, &ext, {{0x83, 2 * C + T, C - T}, {0x06, 3 * C + T, C - T}});
  PutFatBootSector(img, T, "SYSTEM     ", 0x1234ABCD, C - T);
  PutFatBootSector(img, 3 * C + T, "NO NAME    ", 0x55667788, C - T);
  // Sector 2 * C is the first EPBR. The eight bytes put at offset 395 come back below as the first
  // logical's boot menu name, with the blanks cut off.
  zktest::WriteFileRange(img, std::uint64_t{2 * C} * 512 + 395, "LINUX   ", 8);

  DRIVE_INFO* disk = Open(img);
  ASSERT_NE(nullptr, disk);
  // Each EPBR record spans its whole cylinder, logical included. The first starts where the
  // container does, so no entry points to it; the second is found through slot 1 of the first.
  ExpectRecords(disk, {
                          {T, C - T, 0x06, FS_FAT, PI_KIND_PRIMARY, 0, 0},
                          {C, C, 0x00, FS_FREE, PI_KIND_FREE, kNoTableSector, kNoSlot},
                          {2 * C, 4 * C, 0x05, FS_EXTENDED, PI_KIND_EXTENDED, 0, 1},
                          {2 * C, C, 0x05, FS_EPBR, PI_KIND_EPBR, kNoTableSector, kNoSlot},
                          {2 * C + T, C - T, 0x83, FS_LINUX, PI_KIND_LOGICAL, 2 * C, 0},
                          {3 * C, C, 0x05, FS_EPBR, PI_KIND_EPBR, 2 * C, 1},
                          {3 * C + T, C - T, 0x06, FS_FAT, PI_KIND_LOGICAL, 3 * C, 0},
                          {4 * C, 2 * C, 0x00, FS_FREE, PI_KIND_FREE, kNoTableSector, kNoSlot},
                          {6 * C, 2 * C, 0x00, FS_FREE, PI_KIND_FREE, kNoTableSector, kNoSlot},
                      });
  const auto r = Records(disk);
  EXPECT_EQ(r[2], disk->extendedPi);
  EXPECT_STREQ("SYSTEM     ", r[0]->label);  // a FAT label keeps its trailing blanks
  EXPECT_EQ(0x1234ABCDu, r[0]->serial);
  EXPECT_STREQ("", r[6]->label);  // "NO NAME" is no label
  EXPECT_STREQ("LINUX", r[4]->bootMenuName);
  // Free space inside the container counts as logical (record 7), free space behind it does not
  // (record 8).
  for (int i : {3, 4, 5, 6, 7}) EXPECT_TRUE(r[i]->flags & PI_FLAG_LOGICAL) << i;
  EXPECT_FALSE(r[8]->flags & PI_FLAG_LOGICAL);
  EXPECT_TRUE(r[0]->flags & PI_FLAG_CYL_ALIGNED);
  // Room reaches to the next partition at the same level (free space does not count); the
  // container skips its logical run.
  EXPECT_EQ(2 * C - T, r[0]->room);
  // No primary follows, so the room runs to the disk's end: 8 * C - 2 * C.
  EXPECT_EQ(6 * C, r[2]->room);
  // The next EPBR at 3 * C bounds the first logical: 3 * C - (2 * C + T) = C - T.
  EXPECT_EQ(C - T, r[4]->room);
  // The container's free total is the free space inside it.
  EXPECT_EQ(2 * C, r[2]->freeSectors);
  // The container has 4 * C sectors and 2 * C of them are free, so each logical counts as used
  // together with the track before it.
  EXPECT_EQ(2 * C, r[2]->usedSectors);

  // Walking helpers over the same list.
  EXPECT_EQ(r[2], NextPrimaryLevelPi(r[1]));
  // From the container the walk jumps over records 3 to 7, which lie inside it.
  EXPECT_EQ(r[8], NextPrimaryLevelPi(r[2]));
  EXPECT_EQ(r[4], NextLogicalPi(r[3]));
  // The walk stops at the next EPBR, so it finds the one logical of its own EPBR and not the
  // logical behind the following one.
  EXPECT_EQ(nullptr, NextLogicalPi(r[4]));
  EXPECT_EQ(r[5], FindEpbrPiBefore(r[6]));
  EXPECT_EQ(r[5], NextEpbrPi(r[3]));
  EXPECT_EQ(nullptr, NextEpbrPi(r[5]));
  EXPECT_FALSE(IsEmptyEpbrPi(r[3]));
  // With PI_KIND_FIRST_OF the range is ignored and the first record of the kind is returned.
  EXPECT_EQ(r[4], FindPi(disk->firstPi, 0, 0, PI_KIND_FIRST_OF | PI_KIND_LOGICAL));
  // Equal bounds ask for the record over that one sector; 3 * C + 100 lies in the second logical,
  // which starts at 3 * C + 32.
  EXPECT_EQ(r[6], FindPi(disk->firstPi, 3 * C + 100, 3 * C + 100, PI_KIND_LOGICAL));
  EXPECT_EQ(r[0], FindPi(disk->firstPi, 100, 50, PI_KIND_FIRST_OF | PI_KIND_PRIMARY));
  // The range runs backwards, from 100 to 50. Record 0 covers both sectors, yet without
  // PI_KIND_FIRST_OF nothing matches.
  EXPECT_EQ(nullptr, FindPi(disk->firstPi, 100, 50, PI_KIND_PRIMARY));
  // A record that ends exactly where the range begins does not overlap it.
  EXPECT_EQ(nullptr, FindPi(disk->firstPi, C, C, PI_KIND_PRIMARY));

  // Boot records are dumped for file systems that have one; the first disk has no active record.
  EXPECT_EQ(ZK_OK, DumpBootSectors(r[0]));
  EXPECT_EQ(ERR_NOT_BOOT_RECORD, DumpBootSectors(r[1]));
  EXPECT_EQ(ERR_NOT_BOOT_RECORD, DumpBootSectors(nullptr));
  std::uint8_t boot[512];
  ASSERT_EQ(ZK_OK, ReadBootSect(r[6], boot));
  // Offset 54 of a FAT16 boot sector holds the file system's name, so this shows that the
  // logical's own first sector was read.
  EXPECT_EQ(0, std::memcmp(boot + 54, "FAT16   ", 8));
  DumpDiskPartitions(disk);
}

TEST_F(PartitionModel, CopiesAreDetachedAndOnlyCopiesAreFreedAsCopies) {
  const std::string img = NewImage("one.img", kDiskSectors);
  zktest::WriteClassicLayout(img, {{0x83, C, C}}, nullptr, {});
  DRIVE_INFO* disk = Open(img);
  PI* linked = disk->firstPi;
  ASSERT_NE(nullptr, linked);
  PI* copy = nullptr;
  ASSERT_EQ(ZK_OK, DuplicatePi(linked, &copy));
  EXPECT_TRUE(copy->flags & PI_FLAG_DETACHED);
  EXPECT_EQ(linked->startSector, copy->startSector);
  // FreeDuplicatePi takes the address of the pointer and clears it on success. A spare pointer is
  // passed so that linked stays usable whatever the call does.
  PI* keep = linked;
  EXPECT_EQ(ERR_NOT_DETACHED, FreeDuplicatePi(&keep));
  EXPECT_EQ(linked, disk->firstPi);
  EXPECT_EQ(ZK_OK, FreeDuplicatePi(&copy));
  EXPECT_EQ(nullptr, copy);
  // The successor is saved first, because the record cannot be read once DeletePi has freed it.
  PI* second = linked->next;
  ASSERT_EQ(ZK_OK, DeletePi(&linked));
  EXPECT_EQ(second, disk->firstPi);
}

// Damaged tables open without hanging and without a single write, as a bad-table placeholder or,
// with table errors ignored, with the records read so far.
TEST_F(PartitionModel, DamagedTablesOpenWithoutHangingOrWriting) {
  struct CASE {
    const char* name;
    std::function<void(const std::string&)> craft;
    ZKRESULT tableError;      // of the placeholder without the ignore switch; 0 = no placeholder
    std::size_t keptRecords;  // non-free records with the ignore switch
  };
  const CLASSIC_PART ext{0x05, 2 * C, 4 * C};
  // Lays down a sound container with one logical; the cases then overwrite the EPBR at 2 * C with
  // a damaged one.
  auto extendedWithOneLogical = [&](const std::string& img) {
    zktest::WriteClassicLayout(img, {}, &ext, {{0x83, 2 * C + T, C - T}});
  };
  // A logical's stored start counts from its own EPBR, a link's from the start of the extended
  // partition. So a link of 0 means sector 2 * C and a link of C means 3 * C.
  const std::vector<CASE> cases = {
      {"EPBR that links to itself",
       [&](const std::string& img) {
         extendedWithOneLogical(img);
         // The link of 0 leads back to this same sector. With errors ignored 4 records stay, one
         // more than the container, EPBR and logical of a chain without a link.
         zktest::WriteCraftedTable(img, 2 * C, {{0, 0x83, T, C - T, 2 * C + T}, {1, 0x05, 0, C, 2 * C}});
       },
       TABLE_ERR_CHAIN_BACKWARDS, 4},
      {"two EPBRs that link to each other",
       [&](const std::string& img) {
         extendedWithOneLogical(img);
         zktest::WriteCraftedTable(img, 2 * C, {{0, 0x83, T, C - T, 2 * C + T}, {1, 0x05, C, C, 3 * C}});
         // The second EPBR is reached at 3 * C and links back to 2 * C, so a reader that only
         // follows links would go round for ever.
         zktest::WriteCraftedTable(img, 3 * C, {{0, 0x83, T, C - T, 3 * C + T}, {1, 0x05, 0, C, 2 * C}});
       },
       TABLE_ERR_CHAIN_BACKWARDS, 6},
      {"link that leaves the extended partition",
       [&](const std::string& img) {
         extendedWithOneLogical(img);
         // The link resolves to 2 * C + 40 * C = 42 * C, outside the container, which ends at 6 *
         // C, and outside the disk.
         zktest::WriteCraftedTable(img, 2 * C, {{0, 0x83, T, C - T, 2 * C + T}, {1, 0x05, 40 * C, C, 42 * C}});
       },
       TABLE_ERR_CHAIN_BACKWARDS, 4},
      {"entry whose end wraps past sector 2^32",
       [&](const std::string& img) {
         // 0xFFFFF000 + 0x2000 is 0x1000 in 32 bits, sector 4096, which would look like an end
         // inside the disk.
         zktest::WriteCraftedTable(img, 0, {{0, 0x83, C, C, C}, {1, 0x06, 0xFFFFF000u, 0x2000, 0}});
       },
       TABLE_ERR_ENDS_AFTER_END, 1},
      {"logical entry whose absolute start wraps",
       [&](const std::string& img) {
         extendedWithOneLogical(img);
         // 2 * C + 0xFFFFFFF0 wraps to 0xFF0, sector 4080, just before the EPBR. The logical is
         // dropped, which leaves the container and its EPBR.
         zktest::WriteCraftedTable(img, 2 * C, {{0, 0x83, 0xFFFFFFF0u, 0x100, 2 * C + T}});
       },
       TABLE_ERR_ENDS_AFTER_END, 2},
      {"entry past the end of the disk",
       [&](const std::string& img) {
         // The 0 that follows makes the loop skip its placeholder checks for this case.
         zktest::WriteCraftedTable(img, 0, {{0, 0x83, C, C, C}, {1, 0x06, 20 * C, 2 * C, 0}});
       },
       0, 2},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string img = NewImage("damaged.img", kDiskSectors);
    c.craft(img);
    // Taken after the damage is written and compared after both opens and closes, so a write by
    // either one shows.
    const std::uint64_t before = zktest::FileChecksum(img);

    DRIVE_INFO* disk = Open(img);
    ASSERT_NE(nullptr, disk);
    auto records = Records(disk);
    if (c.tableError) {
      ASSERT_EQ(1u, records.size());
      EXPECT_EQ(FS_BAD_TABLE, records[0]->fsCode);
      // In a bad-table placeholder tableSector holds the error code instead of a sector.
      EXPECT_EQ(c.tableError, records[0]->tableSector);
      EXPECT_EQ(kDiskSectors, records[0]->sectorCount);
      EXPECT_FALSE(records[0]->flags & PI_FLAG_ACCESSIBLE);
      EXPECT_TRUE(disk->flags & DRIVE_FLAG_NO_FREE_PIS);
    }
    Close();

    // The image is opened again because the switch takes effect while the tables are read.
    SetDiskSwitch(SW_IPE, true);
    disk = Open(img);
    ASSERT_NE(nullptr, disk);
    std::size_t kept = 0;
    for (PI* p : Records(disk)) {
      if (p->fsCode == FS_FREE) {
        // Free space never wraps: it lies inside the disk.
        EXPECT_LE(std::uint64_t{p->startSector} + p->sectorCount, kDiskSectors);
        continue;
      }
      ++kept;
      EXPECT_NE(FS_BAD_TABLE, p->fsCode);
    }
    EXPECT_EQ(c.keptRecords, kept);
    Close();
    // Back off before the next case, whose first open expects the placeholder.
    SetDiskSwitch(SW_IPE, false);
    EXPECT_EQ(before, zktest::FileChecksum(img));
  }
}

// An entry past the disk's end is a damaged table; with table errors ignored it is kept, marked
// unreadable.
TEST_F(PartitionModel, EntryPastTheDiskEndIsATableErrorAndKeptWhenErrorsAreIgnored) {
  const std::string img = NewImage("past.img", kDiskSectors);
  zktest::WriteCraftedTable(img, 0, {{0, 0x06, 20 * C, 2 * C, 0}});
  DRIVE_INFO* disk = Open(img);
  auto r = Records(disk);
  ASSERT_EQ(1u, r.size());
  EXPECT_EQ(FS_BAD_TABLE, r[0]->fsCode);
  // The start itself, 20 * C, is past the disk's 8 * C sectors, so this code is reported and not
  // the one for an entry that merely ends too late.
  EXPECT_EQ(TABLE_ERR_BEGINS_AFTER_END, r[0]->tableSector);
  Close();
  SetDiskSwitch(SW_IPE, true);
  disk = Open(img);
  r = Records(disk);
  ASSERT_FALSE(r.empty());
  // The list is in disk order, so the entry past the end comes last, behind the free space.
  EXPECT_EQ(20 * C, r.back()->startSector);
  EXPECT_EQ(FS_FAT, r.back()->fsCode);
  EXPECT_TRUE(r.back()->flags & PI_FLAG_UNREADABLE);
  Close();
  SetDiskSwitch(SW_IPE, false);
}

// A logical partition at another offset from its EPBR than one head (two tracks, or the sector
// right after it as sfdisk puts it) is read as it stands on a cylinder-laid disk; one whose EPBR
// entry puts it over its own table sector is a damaged table.
TEST_F(PartitionModel, LogicalAtAnyOffsetBehindItsEpbrIsReadAndOneOverItIsABadTable) {
  struct CASE {
    std::uint32_t offset;  // of the logical partition from its EPBR
    bool damaged;
  } cases[] = {{2 * T, false}, {1, false}, {0, true}};
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.offset);
    const std::string img = NewImage("offset" + std::to_string(c.offset) + ".img", kDiskSectors);
    const CLASSIC_PART ext{0x05, 2 * C, 4 * C};
    zktest::WriteClassicLayout(img, {}, &ext, {});
    // The length shrinks with the offset, so the logical ends at 3 * C in each case and only its
    // start varies.
    zktest::WriteCraftedTable(img, 2 * C, {{0, 0x06, c.offset, C - c.offset, 2 * C + c.offset}});
    DRIVE_INFO* disk = Open(img);
    if (c.damaged) {
      ASSERT_EQ(1u, Records(disk).size());
      EXPECT_EQ(FS_BAD_TABLE, disk->firstPi->fsCode);
      // Offset 0 places the logical at 2 * C, the sector that holds its own EPBR.
      EXPECT_EQ(TABLE_ERR_LOGICAL_OFFSET, disk->firstPi->tableSector);
    } else {
      std::vector<PI*> r;
      for (PI* p : Records(disk))
        if (p->fsCode != FS_FREE) r.push_back(p);
      ASSERT_EQ(3u, r.size());
      EXPECT_EQ(FS_EXTENDED, r[0]->fsCode);
      EXPECT_EQ(FS_EPBR, r[1]->fsCode);
      EXPECT_EQ(2 * C + c.offset, r[2]->startSector);
    }
    Close();
  }
}

TEST_F(PartitionModel, DynamicDiskIsOneWholeDiskRecord) {
  const std::string img = NewImage("dyn.img", kDiskSectors);
  // The entry starts at T, but the record expected below starts at sector 0 and covers the whole
  // disk, so its bounds do not come from the entry.
  zktest::WriteCraftedTable(img, 0, {{0, 0x42, T, kDiskSectors - T, T}});
  DRIVE_INFO* disk = Open(img);
  ASSERT_EQ(1u, Records(disk).size());
  EXPECT_EQ(FS_DYNAMIC, disk->firstPi->fsCode);
  EXPECT_EQ(0x42, disk->firstPi->typeByte);
  EXPECT_EQ(0u, disk->firstPi->startSector);
  EXPECT_EQ(kDiskSectors, disk->firstPi->sectorCount);
  EXPECT_TRUE(disk->flags & DRIVE_FLAG_DYNAMIC);
}

// One primary partition per case, its first sectors crafted; what the boot sector says.
TEST_F(PartitionModel, FileSystemsAreRecognisedFromTypeAndBootSector) {
  // craft fills the partition's first sectors in memory. The fields with defaults matter to a few
  // cases: a null typeName skips the name check, and failFirstSector reads the partition again
  // with its first sector failing.
  struct CASE {
    const char* name;
    std::uint8_t type;
    std::function<void(std::uint8_t* sectors)> craft;  // the partition's first 8 sectors
    std::uint8_t fs;
    const char* label;
    std::uint32_t flags2 = 0;
    bool failFirstSector = false;
    const char* typeName = nullptr;
  };
  auto bootSignature = [](std::uint8_t* s) {
    s[510] = 0x55;
    s[511] = 0xAA;
  };
  // Multi-byte fields are little-endian: bytes 0 and 8 at offset 11 give 0x0800 = 2048, and 0x10
  // at offset 41 gives 0x1000 = 4096 sectors. The 16-bit total at offset 19 is zero on NTFS; with
  // 100 there the same sector is taken for HPFS.
  auto ntfs = [&](std::uint8_t* s, std::uint16_t total16) {
    std::memcpy(s + 3, "NTFS    ", 8);
    s[11] = 0;
    s[12] = 8;  // 2048 bytes per sector
    s[19] = static_cast<std::uint8_t>(total16);
    s[40] = 0x00;
    s[41] = 0x10;  // 4096 sectors
    std::memcpy(s + 72, "\x44\x33\x22\x11", 4);
    bootSignature(s);
  };
  // Offset 11 gives 0x0200 = 512 bytes per sector and offset 32 gives 0x0800 = 2048 sectors, the
  // partition's size C. The serial bytes 04 03 02 01 read as 0x01020304.
  auto fat32 = [&](std::uint8_t* s) {
    s[11] = 0;
    s[12] = 2;
    s[32] = 0x00;
    s[33] = 0x08;
    std::memcpy(s + 67, "\x04\x03\x02\x01", 4);
    std::memcpy(s + 71, "BIG VOLUME ", 11);
    bootSignature(s);
  };
  const std::vector<CASE> cases = {
      {"FAT16 with a label", 0x06, [&](std::uint8_t* s) {
         // 0x29 marks the extended boot record, which says that the serial and label fields after
         // it are present.
         s[38] = 0x29;
         std::memcpy(s + 43, "DATA       ", 11);
         std::memcpy(s + 54, "FAT16   ", 8);
         bootSignature(s);
       }, FS_FAT, "DATA       "},
      {"FAT type without a boot signature", 0x06, [](std::uint8_t*) {}, FS_UNFORMATTED, ""},
      {"NTFS", 0x07, [&](std::uint8_t* s) { ntfs(s, 0); }, FS_NTFS, ""},
      {"NTFS-like with a 16-bit total", 0x07, [&](std::uint8_t* s) { ntfs(s, 100); }, FS_HPFS, ""},
      {"HPFS", 0x07, [&](std::uint8_t* s) {
         s[38] = 0x28;
         std::memcpy(s + 54, "HPFS", 4);
         bootSignature(s);
       }, FS_HPFS, ""},
      {"FAT32 read from the backup boot sector", 0x0C, [&](std::uint8_t* s) { fat32(s + 6 * 512); }, FS_FAT32,
       "BIG VOLUME ", 0, true},
      {"ext2 superblock", 0x83, [](std::uint8_t* s) {
         // The ext2 superblock starts 1024 bytes into the partition, and its magic number 0xEF53
         // is stored low byte first at offset 56.
         s[2 * 512 + 56] = 0x53;
         s[2 * 512 + 57] = 0xEF;
       }, FS_EXT2, ""},
      {"Linux type without ext2", 0x83, [](std::uint8_t*) {}, FS_LINUX, ""},
      {"swap", 0x82, [](std::uint8_t* s) { std::memcpy(s + 7 * 512 + 502, "SWAPSPACE2", 10); }, FS_LINUX_SWAP,
       "SWAPSPACE2"},
      {"swap type without a signature", 0x82, [](std::uint8_t* s) { std::memcpy(s + 7 * 512 + 502, "NOT A SWAP", 10); },
       FS_UNKNOWN, "NOT A SWAP"},
      {"EISA utility", 0x12, [&](std::uint8_t* s) {
         // Both utility cases have type 0x12 and end up as FS_FAT. Only the text in the boot
         // sector decides which flag and name they get.
         std::memcpy(s + 39, "EISA", 4);
         bootSignature(s);
       }, FS_FAT, "", PI_FLAG2_COMPAQ_EISA, false, "Compaq"},
      {"utility partition of the other maker", 0x12, [&](std::uint8_t* s) {
         std::memcpy(s + 43, "HP_UTILITY", 10);
         bootSignature(s);
       }, FS_FAT, "", PI_FLAG2_HP_UTILITY, false, "HP"},
      {"XENIX", 0x02, [](std::uint8_t*) {}, FS_XENIX, ""},
      {"NetWare", 0x65, [](std::uint8_t*) {}, FS_NETWARE, ""},
      {"interrupted operation", 0x3C, [](std::uint8_t*) {}, FS_RECOVERY, ""},
      {"unknown type", 0x9F, [](std::uint8_t*) {}, FS_UNKNOWN, "", 0, false, "Type 9F"},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string img = NewImage("fs.img", kDiskSectors);
    zktest::WriteCraftedTable(img, 0, {{0, c.type, C, C, C}});
    // Eight sectors are 4096 bytes. The swap cases write ten bytes at 7 * 512 + 502 = 4086 and so
    // fill the buffer exactly to its end.
    std::vector<std::uint8_t> sectors(8 * 512);
    c.craft(sectors.data());
    zktest::WriteFileRange(img, std::uint64_t{C} * 512, sectors.data(), sectors.size());
    SetDiskSwitch(SW_IPE, true);
    DRIVE_INFO* disk = Open(img);
    PI* pi = FindPi(disk->firstPi, 0, 0, PI_KIND_FIRST_OF | PI_KIND_PRIMARY);
    ASSERT_NE(nullptr, pi);
    if (c.failFirstSector) {
      // The first sector fails once the disk is open: recognise the partition again.
      InjectSectorFault(0, C, DISK_FAULT::Read);
      // While the disk was being opened the first sector was readable but held zeros, so that pass
      // did not use the backup. The code is set by hand so that the retry treats the partition as
      // FAT32 and turns to sector 6.
      pi->fsCode = FS_FAT32;
      ASSERT_EQ(ZK_OK, ReadPiBootSector(pi));
      EXPECT_FALSE(pi->flags & PI_FLAG_UNREADABLE);
      // Cleared at once, or the fault on sector C would also hit the next case's image.
      ClearDiskFaults();
    }
    EXPECT_EQ(c.fs, pi->fsCode);
    EXPECT_STREQ(c.label, pi->label);
    // The whole word is compared, so a flag that was set without being expected fails too.
    EXPECT_EQ(c.flags2, pi->flags2);
    if (c.typeName) {
      EXPECT_STREQ(c.typeName, GetPiTypeName(pi, 1));
    }
    if (c.fs == FS_NTFS) {  // the label comes from the NTFS layer
      EXPECT_EQ(0x11223344u, pi->serial);
      EXPECT_EQ(4096u, pi->fileSystemSectors);
      // The multiplier is the file system's sector size in disk sectors: 2048 / 512 = 4.
      EXPECT_EQ(2048, pi->bytesPerSector);
      EXPECT_EQ(4, pi->sectorMultiplier);
    }
    if (c.fs == FS_FAT32) {
      EXPECT_EQ(0x01020304u, pi->serial);
      EXPECT_EQ(2048u, pi->fileSystemSectors);
    }
    if (c.fs == FS_UNFORMATTED) {
      EXPECT_EQ(0u, pi->usedSectors);
      // With no file system on it, the whole partition counts as free.
      EXPECT_EQ(C, pi->freeSectors);
    }
    if (c.type == 0x3C) {
      EXPECT_TRUE(pi->flags & PI_FLAG_IN_PROGRESS);
    }
    Close();
  }
}

TEST(PartitionTypes, HiddenTypesNamesAndMatches) {
  EXPECT_TRUE(IsHiddenType(0x1B));
  EXPECT_FALSE(IsHiddenType(0x0B));
  EXPECT_EQ(0x1C, GetHiddenType(0x0C, true));
  // Most hidden forms here add 0x10, as 0x0C to 0x1C, but 0x65 has its own partner 0x3D, and 0x83
  // has none and comes back unchanged.
  EXPECT_EQ(0x3D, GetHiddenType(0x65, true));
  EXPECT_EQ(0x83, GetHiddenType(0x83, true));
  EXPECT_EQ(0x0C, GetHiddenType(0x0C, false));
  EXPECT_TRUE(TypeMatchesFs(0x07, FS_NTFS));
  EXPECT_TRUE(TypeMatchesFs(0x07, FS_HPFS));
  // A type byte and a file system code that sound alike need not match: 0x83 is no match for
  // FS_LINUX, while the hidden type 0x1C is accepted with FS_UNKNOWN.
  EXPECT_FALSE(TypeMatchesFs(0x83, FS_LINUX));
  EXPECT_TRUE(TypeMatchesFs(0x1C, FS_UNKNOWN));

  PI pi;
  struct NAME_CASE {
    std::uint8_t type, fs;
    const char* name;
  };
  // The name depends on both values: type 0x17 is named after HPFS or NTFS according to the file
  // system code.
  for (const NAME_CASE& c : std::vector<NAME_CASE>{{0x00, FS_FREE, "Unallocated"},
                                                   {0x05, FS_EPBR, "EPBR"},
                                                   {0x17, FS_HPFS, "Hidden HPFS"},
                                                   {0x17, FS_NTFS, "Hidden NTFS"},
                                                   {0x87, FS_NTFS, "NT Stripe/Vol Set"},
                                                   {0xDE, FS_FAT, "Quon"},
                                                   {0x12, FS_FAT, "Utility"},
                                                   {0x83, FS_LINUX, "Linux Ext2"},
                                                   {0x0C, FS_FAT32, "FAT32X"},
                                                   {0x3C, FS_RECOVERY, "ZkRP"}}) {
    pi.typeByte = c.type;
    pi.fsCode = c.fs;
    EXPECT_STREQ(c.name, GetPiTypeName(&pi, 0)) << int(c.type);
  }
  pi.typeByte = 0x9F;
  pi.fsCode = FS_UNKNOWN;
  // Mode 0 gives an empty name for a type it does not know; mode 1 falls back to the number in
  // hex.
  EXPECT_STREQ("", GetPiTypeName(&pi, 0));
  EXPECT_STREQ("Type 9F", GetPiTypeName(&pi, 1));
}

TEST(TableDumps, MegabytesRoundToOneDecimal) {
  // A megabyte is 2048 sectors, so 2047 is 0.9995 and rounds up to 1.0.
  EXPECT_STREQ("1.0", FormatMegabytes(2047));
  EXPECT_STREQ("0.0", FormatMegabytes(0));
  EXPECT_STREQ("0.5", FormatMegabytes(1024));
  // 4301 / 2048 is 2.1001.
  EXPECT_STREQ("2.1", FormatMegabytes(2 * 2048 + 205));
  // Near the top of the 32-bit range, 4294965452 sectors are 2097151 whole megabytes and 204
  // sectors, about 0.0996 more. Scaling the count by ten in 32 bits would overflow.
  EXPECT_STREQ("2097151.1", FormatMegabytes(0xFFFFFFFFu - 1843));
}

TEST(TableDumps, LoaderAddressesInBothForms) {
  // Bit 0x40 of the third byte selects the linear form and bit 0x80 is the drive. The address
  // takes its low half from the first two bytes, 0x1234, and its next byte, 01, from the fourth.
  const std::uint8_t linear[5] = {0x34, 0x12, 0xC0, 0x01, 3};
  // The first byte packs two values: its low six bits give sector 1, and its top two bits add 256
  // to the second byte, so the cylinder is 256 + 2 = 258. Head 5 and the count 1 follow.
  const std::uint8_t chs[5] = {0x41, 0x02, 0x80, 5, 1};
  EXPECT_STREQ("0x80/0x00011234/#3", FormatLiloAddress(linear));
  EXPECT_STREQ("0x80/(258,5,1)/#1)", FormatLiloAddress(chs));
}

}  // namespace

namespace {

TEST_F(PartitionModel, DiskWithTooManyHeadsIsFiledWithTheErrorManager) {
  const std::string img = NewImage("heads.img", 256 * 63 * 2);
  // The count runs on for the whole process, so the test compares it with its value before the
  // open instead of with a fixed number.
  const std::uint32_t filed = FiledEngineErrorCount();
  // The geometry is passed in with the error the open must end with. The image is two cylinders of
  // 256 * 63 = 16128 sectors, so its size fits and the head count is the reason for the refusal.
  Open(img, 256, 63, ERR_TOO_MANY_HEADS);
  EXPECT_EQ(filed + 1, FiledEngineErrorCount());
}

}  // namespace
