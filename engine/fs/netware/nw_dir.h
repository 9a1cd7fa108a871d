// The directory table of a NetWare volume: 128-byte entries in a chain of volume blocks (with a
// mirror chain). The table is read whole; entries are given by index. Only the fields below are
// interpreted; the rest of an entry is carried unchanged.
#pragma once

#include <cstdint>
#include <vector>

#include "foundation/result_codes.h"

class Bitmap;
class NWFat;
class NWVolume;
class ZKERRORMGR;

inline constexpr ZKRESULT ERR_NW_SUBALLOC_NODE = 1422;
inline constexpr ZKRESULT ERR_NW_ROOT_ENTRY = 1423;
inline constexpr ZKRESULT ERR_NW_SUBALLOC_COUNT = 1424;
inline constexpr ZKRESULT ERR_NW_DIR_ENTRY = 1425;
inline constexpr ZKRESULT ERR_NW_PARENT_NOT_DIR = 1426;
inline constexpr ZKRESULT ERR_NW_DIR_CHAIN = 1463;
inline constexpr ZKRESULT ERR_NW_FILE_HEAD = 1476;
inline constexpr ZKRESULT ERR_NW_SUBALLOC_HEAD = 1477;

inline constexpr std::uint32_t kNwDirEntrySize = 128;
inline constexpr std::int32_t kNwDirEntryFree = -1;
inline constexpr std::int32_t kNwEntryRoot = -3;
inline constexpr std::int32_t kNwEntrySubAlloc = -5;
inline constexpr std::uint8_t kNwFlagDirectory = 0x04;
inline constexpr std::uint8_t kNwFlagsDeleted = 0x21;

class NWDir {
 public:
  explicit NWDir(NWVolume* volume) : m_pVol(volume) {}

  // Reads the whole directory chain (a block that cannot be read is taken from the mirror).
  ZKRESULT load();

  std::uint32_t getTotalEntries() const { return total_; }
  const std::uint8_t* getEntry(std::uint32_t index) const { return table_.data() + std::size_t{index} * kNwDirEntrySize; }
  // The entry to change; the table is written back by write().
  std::uint8_t* getEntryForWrite(std::uint32_t index) {
    dirty_ = true;
    return table_.data() + std::size_t{index} * kNwDirEntrySize;
  }
  // 128 zero bytes with the free marker.
  void clearEntry(std::uint32_t index);
  // Writes a changed table to both directory chains, block by block; a write error leaves the
  // table marked changed and is the answer.
  ZKRESULT write();
  bool isDirty() const { return dirty_; }
  // Bit 0: live file entries; bit 1: directory entries (kept by purgeEntries).
  void setFilter(std::uint32_t filter) { filter_ = filter; }
  // Frees the chains of deleted entries (deleted directories too unless filter bit 1 is set) in
  // the FAT's entry range and clears the entries; a purged directory's whole subtree goes with it.
  // When anything was purged the FAT is written and the table marked changed. *purged tells
  // whether anything was.
  ZKRESULT purgeEntries(bool* purged);
  // The entries purgeEntries takes, one flag per entry: the deleted ones and every entry below a
  // purged directory.
  std::vector<bool> entriesToPurge() const;
  // After blocks moved (moves[b] = new place of block b for every b set in `moved`): the chain
  // heads in suballocation nodes, the root entry and file entries follow them, and with
  // `ownBlocks` so do the directory's own block lists (a directory read after the blocks were
  // renumbered has its lists in the new numbers already). `moves` holds as many entries as
  // `moved` has bits. Changed entries are written by write().
  ZKRESULT updateMovedBlocks(const std::uint32_t* moves, const Bitmap& moved, bool ownBlocks = true);
  std::int32_t parentOf(std::uint32_t index) const;
  // The chain head of an entry (kind 0: byte 52, kind 1: byte 44); false for entries without one.
  bool chainHeadOf(std::uint32_t index, std::uint32_t* head) const;
  bool isLiveFile(std::uint32_t index) const;

  // Root entry, suballocation nodes and every entry; the chain heads found are set in
  // `referenced` (blocks-in-volume bits). Findings logged; a nonzero log answer ends the check.
  ZKRESULT check(ZKERRORMGR* mgr, Bitmap* referenced, const NWFat* fat);
  // The chain heads the check takes as referenced (the root's two chains, the suballocation
  // chains, every file entry's head inside the volume), set in `referenced`; nothing is filed.
  ZKRESULT markReferencedHeads(Bitmap* referenced);
  // The blocks of the directory's own chains: both copies, the root's two chains and the
  // suballocation chains.
  ZKRESULT markUsedBlocks(Bitmap* map);
  ZKRESULT collectSuballocChains();

 private:
  NWVolume* m_pVol;
  std::vector<std::uint8_t> table_;
  std::uint32_t total_ = 0;
  std::vector<std::uint32_t> suballocHeads_;
  std::vector<std::uint32_t> primaryBlocks_, mirrorBlocks_;
  bool dirty_ = false;
  std::uint32_t filter_ = 0;
  bool suballocCollected_ = false;
};
