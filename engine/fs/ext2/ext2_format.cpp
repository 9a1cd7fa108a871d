// ext2 format: the library lays out superblock and groups; around it we keep bad blocks out of
// use, zero the inode tables and make the root directory, lost+found, the reserved inodes and the
// bad-blocks inode.
#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "disk/partition_tables.h"
#include "disk/sect_list.h"
#include "disk/unordered_writes.h"
#include "engine/fs/ext2/ext2_bad_blocks.h"
#include "engine/fs/ext2/ext2_errors.h"
#include "engine/fs/ext2/ext2_filesystem.h"
#include "engine/fs/format_start.h"
#include "foundation/progress.h"

namespace {

inline constexpr std::uint32_t MSG_TESTING_BAD_SECTORS = 427;
inline constexpr std::uint32_t MSG_WRITING_INODE_TABLES = 317;
inline constexpr std::uint32_t MSG_MAKING_STRUCTURES = 440;
// lost+found gets 12 blocks in all, whatever the block size.
inline constexpr int kLostFoundExpansions = 11;
// The partition sector that holds the primary superblock (byte 1024).
inline constexpr std::uint32_t kPrimarySuperSector = 2;
// Volumes of at least 512 MiB get blocks of 4 KiB, smaller ones keep 1 KiB (less room lost to
// partly used blocks where room is short).
inline constexpr std::uint32_t kLargeBlockSectors = 512u * 2048;

// The main level's own percent, outside the range given to its child.
void SetMainPercent(PROGRESS& main, std::uint32_t percent) {
  main.SetRange(0, 100);
  main.SetPercent(percent);
}

// Read-tests the partition and turns the failing sectors into the volume's bad blocks: none may
// lie in the primary superblock and descriptors; those in a backup copy are given back to the
// free counts (the library counted them as metadata) and every one is marked used.
errcode_t TestAndMarkBadBlocks(PI* pi, ext2_filsys fs, ext2_badblocks_list* bad) {
  BAD_SECT_LIST sectors;
  const SECTOR_TEST_RANGE range{pi->disk, pi->startSector, pi->sectorCount};
  if (ZKRESULT r = sectors.TestSects(range, 0, pi->sectorCount, MSG_TESTING_BAD_SECTORS, 0xFFFFFFFF)) return r;
  if (errcode_t r = ext2BadBlocksFromSectors(&sectors, bad, fs)) return r;
  if (!*bad) return 0;
  const blk64_t first = fs->super->s_first_data_block;
  // The boot block of a 1 KiB volume lies before the file system: nothing of it is kept.
  for (blk_t b = 0; b < first; ++b) ext2fs_badblocks_list_del(*bad, b);
  const blk64_t primaryEnd = first + fs->desc_blocks + 1;
  ext2_badblocks_iterate it = nullptr;
  if (errcode_t r = ext2fs_badblocks_list_iterate_begin(*bad, &it)) return r;
  blk_t b = 0;
  errcode_t result = 0;
  while (ext2fs_badblocks_list_iterate(it, &b)) {
    if (b >= first && b <= primaryEnd) {
      result = ERR_EXT2_LIBRARY;  // an engine code: passes the error map unchanged
      break;
    }
    // A bad block where a group keeps its superblock copy and descriptors was counted as metadata
    // by the library; the bad-blocks inode counts it again when it takes it. A group without a
    // copy has ordinary free blocks there, counted once.
    const dgrp_t group = ext2fs_group_of_blk2(fs, b);
    const blk64_t groupFirst = ext2fs_group_first_block2(fs, group);
    if (group > 0 && b <= groupFirst + fs->desc_blocks && ext2fs_bg_has_super(fs, group)) {
      ext2fs_bg_free_blocks_count_set(fs, group, ext2fs_bg_free_blocks_count(fs, group) + 1);
      ext2fs_free_blocks_count_add(fs->super, 1);
    }
    ext2fs_mark_block_bitmap2(fs->block_map, b);
  }
  ext2fs_badblocks_list_iterate_end(it);
  return result;
}

// Makes every group's inode table read as zeros: the volume keeps no flag that lets a reader skip
// a table. Nothing is read: a disk that knows the tables read as zeros (a fresh or sparse image)
// is left alone, and the rest are zeroed by the disk (see ext2ZeroStaleBlocks), so a format does
// not send the tables' size in zeros. The child level follows the groups.
errcode_t ZeroInodeTables(ext2_filsys fs, PROGRESS& level) {
  // A fresh or discarded disk answers for all tables at once: one question instead of one a group.
  blk64_t first = ~blk64_t{0}, end = 0;
  for (dgrp_t g = 0; g < fs->group_desc_count; ++g) {
    first = std::min(first, ext2fs_inode_table_loc(fs, g));
    end = std::max(end, ext2fs_inode_table_loc(fs, g) + fs->inode_blocks_per_group);
  }
  const bool allZeros = end > first && ext2ReadsAsZeros(fs->io, first, end - first);
  for (dgrp_t g = 0; g < fs->group_desc_count; ++g) {
    if (level.SetPercent(static_cast<std::uint32_t>(std::uint64_t{g} * 100 / fs->group_desc_count)) == ERR_USER_CANCELLED)
      return EXT2_ET_CANCEL_REQUESTED;
    if (allZeros) continue;
    if (errcode_t r = ext2ZeroStaleBlocks(fs->io, ext2fs_inode_table_loc(fs, g), fs->inode_blocks_per_group)) return r;
  }
  return 0;
}

errcode_t MakeStructures(ext2_filsys fs, ext2_badblocks_list bad, PROGRESS& level) {
  if (errcode_t r = ext2fs_mkdir(fs, EXT2_ROOT_INO, EXT2_ROOT_INO, nullptr)) return r;
  level.SetPercent(30);
  ext2_ino_t lostFound = 0;
  if (errcode_t r = ext2fs_mkdir(fs, EXT2_ROOT_INO, 0, "lost+found")) return r;
  if (errcode_t r = ext2fs_lookup(fs, EXT2_ROOT_INO, "lost+found", 10, nullptr, &lostFound)) return r;
  for (int i = 0; i < kLostFoundExpansions; ++i)
    if (errcode_t r = ext2fs_expand_dir(fs, lostFound)) return r;
  for (ext2_ino_t ino = EXT2_ROOT_INO + 1; ino < EXT2_FIRST_INODE(fs->super); ++ino) ext2fs_inode_alloc_stats2(fs, ino, +1, 0);
  ext2fs_mark_ib_dirty(fs);
  ext2fs_inode_alloc_stats2(fs, EXT2_BAD_INO, +1, 0);
  ext2_badblocks_list empty = nullptr;
  if (!bad) {
    if (errcode_t r = ext2fs_badblocks_list_create(&empty, 1)) return r;
    bad = empty;
  }
  const errcode_t r = ext2fs_update_bb_inode(fs, bad);
  if (empty) ext2fs_badblocks_list_free(empty);
  return r;
}

ZKRESULT FormatOpenVolume(EXT2_FILESYSTEM& volume, PI* pi, const char* label, std::uint32_t test, PROGRESS& main,
                          std::uint32_t* freeSectors) {
  ext2_filsys fs = volume.GetFs();
  main.SetRange(0, 60);
  std::memset(fs->super->s_volume_name, 0, sizeof(fs->super->s_volume_name));
  if (label) std::memcpy(fs->super->s_volume_name, label, std::min(std::strlen(label), sizeof(fs->super->s_volume_name)));
  ext2fs_mark_super_dirty(fs);

  ext2_badblocks_list bad = nullptr;
  struct FREE_LIST {
    ext2_badblocks_list* list;
    ~FREE_LIST() {
      if (*list) ext2fs_badblocks_list_free(*list);
    }
  } freeBad{&bad};
  if (test)
    if (errcode_t r = TestAndMarkBadBlocks(pi, fs, &bad)) return ext2MapError(r);

  SetMainPercent(main, 60);
  main.SetRange(60, 90);
  std::optional<UNORDERED_WRITES> unordered;
  {
    PROGRESS tables;
    tables.SetTextId(MSG_WRITING_INODE_TABLES);
    tables.SetPercent(0);
    if (errcode_t r = ext2fs_allocate_tables(fs)) return ext2MapError(r);
    {
      // The two marks need no order between them: one sync takes both to the disk, before any
      // new structure.
      UNORDERED_WRITES marks;
      // The layout, the read test and the bad blocks are settled without a write.
      if (ZKRESULT r = BeginFormatWrites(pi)) return r;
      // The old volume is known by its superblock, not by the first sector: it goes too, so that
      // a format cut short never shows the old volume over half-zeroed inode tables.
      if (ZKRESULT r = GiveUpFormatSector(pi, kPrimarySuperSector)) return r;
      if (ZKRESULT r = marks.End()) return r;
    }
    pi->fsCode = FS_UNFORMATTED;
    // The new structures need no order among themselves: the primary superblock, written last,
    // makes them a volume, and the I/O manager syncs everything before it goes out.
    unordered.emplace();
    if (errcode_t r = ZeroInodeTables(fs, tables)) return ext2MapError(r);
    tables.SetPercent(100);
    tables.Done();
  }
  SetMainPercent(main, 90);
  main.SetRange(90, 100);
  PROGRESS structures;
  structures.SetTextId(MSG_MAKING_STRUCTURES);
  structures.SetPercent(0);
  if (errcode_t r = MakeStructures(fs, bad, structures)) return ext2MapError(r);
  if (ZKRESULT r = volume.AfterOpen()) return r;
  // The counts come from the bitmaps in memory, which the close writes as they stand.
  std::uint64_t freeBlocks = 0, freeInodes = 0;
  if (errcode_t r = ext2CountFree(fs, &freeBlocks, &freeInodes)) return ext2MapError(r);
  const std::uint64_t inodesCount = fs->super->s_inodes_count;
  const std::uint64_t madeFree = freeBlocks * volume.GetSectorsPerBlock();
  structures.SetPercent(60);
  // The close writes every group's bitmaps, superblock copy and descriptors one by one: held
  // together, a group's go out as one write, all before the primary superblock.
  if (errcode_t r = ext2GatherWrites(fs->io, true)) return ext2MapError(r);
  if (ZKRESULT r = volume.UnInit()) return r;
  if (ZKRESULT r = unordered->End()) return r;
  if (freeSectors) *freeSectors = static_cast<std::uint32_t>(madeFree);
  pi->estimateWord = static_cast<std::uint32_t>(inodesCount - std::min<std::uint64_t>(freeInodes, inodesCount));
  structures.SetPercent(100);
  structures.Done();
  SetMainPercent(main, 100);
  return main.Done();
}

}  // namespace

ZKRESULT ext2Format(PI* pi, const char* label, std::uint32_t test, std::uint32_t* freeSectors) {
  if (!pi) return ERR_OUT_OF_MEMORY;
  std::unique_ptr<PROGRESS> main(new PROGRESS);
  if (!main) return ERR_OUT_OF_MEMORY;
  FILESYSTEM* base = nullptr;
  ZKRESULT r = OpenFileSystem(pi, &base, 0, FS_EXT2);
  if (r) return r;
  auto* volume = dynamic_cast<EXT2_FILESYSTEM*>(base);
  // Every group carries a block bitmap, an inode bitmap and an inode table, so the group count
  // sets what a format writes: 1 KiB blocks make groups of 8 MiB, and a 64 GiB volume 8192
  // groups whose bitmaps alone are 16 MiB (32 MiB of a disk of 4 KiB sectors); 4 KiB blocks make
  // groups of 128 MiB.
  const std::uint32_t blockSize = pi->sectorCount >= kLargeBlockSectors ? 4096 : 1024;
  r = volume ? volume->OpenFs(0, blockSize, true) : ERR_OUT_OF_MEMORY;
  if (!r) r = FormatOpenVolume(*volume, pi, label, test, *main, freeSectors);
  if (r && volume && volume->GetFs()) {
    // A half-made layout is dropped, never written out as if it were a volume.
    ext2fs_free(volume->GetFs());
    volume->DetachFs();
  }
  main.reset();
  CloseFileSystem(base);
  return r;
}
