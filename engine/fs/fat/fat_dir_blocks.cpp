/*
 * Holds the directory sectors of a FAT volume in a block store keyed by sector number, so
 * directories can be scanned, relocated, edited and written back. ReadDirectory walks the tree
 * depth first from the root and passes each sector through AddSectorFromDisk into the store, whose
 * CompressBlockData pass classifies the entries, keeps running totals and records in list_ which
 * entry names which start cluster. Later lookups and moves go through that list to patch entries
 * in place and flag their blocks, and WriteDirectory writes flagged blocks out. ReadDirectory has
 * to run before clusters are added or moved, because it creates dirClusterMap_, which those
 * operations require.
 */
#include "engine/fs/fat/fat_dir_blocks.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "engine/fs/fat/fat_blocks.h"
#include "engine/fs/fat/fat_filesystem.h"
#include "foundation/code_page.h"
#include "foundation/debug_log.h"
#include "foundation/progress.h"

namespace {

constexpr std::uint32_t kSector = 512;
// Sizes the buffer in WriteDirectory: 128 sectors of 512 bytes, so one write carries at most 64
// KiB.
constexpr std::uint32_t kWriteRunSectors = 128;

// The index is not limited to one sector: callers also pass a whole cluster or the whole root area
// and count entries through it, so the buffer must be contiguous and long enough for i.
const FAT_DIR_ENTRY& Entry(const std::uint8_t* sector, std::uint32_t i) {
  return *reinterpret_cast<const FAT_DIR_ENTRY*>(sector + i * kDirEntryBytes);
}

// Looks at the first name byte alone, since a free first byte marks the end of a FAT directory. A
// null sector counts as free too.
bool FirstEntryFree(const std::uint8_t* sector) { return !sector || sector[0] == DIR_FREE; }

// The sectors a file of `size` bytes takes at each cluster size.
void FileSpace(std::uint32_t size, std::uint32_t space[8]) {
  // Rounds up to whole sectors in 64 bits, because a size near 4 GiB plus 511 would wrap in 32.
  // Sizes 0, 1, 512 and 513 give 0, 1, 1 and 2 sectors.
  AddClusterSizeTallies(static_cast<std::uint32_t>((std::uint64_t{size} + kSector - 1) / kSector), space);
}

}  // namespace

// A non-empty long name is returned as it is and `pieces` keeps its value. Otherwise the name is
// built from the padded 8+3 field, so "FOO     TXT" becomes "FOO.TXT", and `pieces` is set to 0 so
// that the caller counts the short entry alone.
std::u16string FatEntryDisplayName(const FAT_DIR_ENTRY& e, const char16_t* longName, std::uint32_t* pieces) {
  if (longName && longName[0]) return std::u16string(longName);
  if (pieces) *pieces = 0;
  // Eight base characters, the dot, three extension characters and the terminator make 13.
  char text[13];
  std::size_t n = 0;
  int base = 8;
  while (base > 0 && e.name[base - 1] == ' ') --base;
  // Bits 3 and 4 of the byte after the attributes ask for a lower-case base name and extension
  // (ASCII letters only).
  auto cased = [](std::uint8_t ch, bool lower) {
    return static_cast<char>(lower && ch >= 'A' && ch <= 'Z' ? ch + ('a' - 'A') : ch);
  };
  for (int i = 0; i < base; ++i) text[n++] = cased(e.name[i], (e.reserved & 0x08) != 0);
  // A name that really begins with byte 0xE5 is stored with a substitute, because 0xE5 in that
  // place marks a deleted entry. The real byte is put back here.
  if (n && static_cast<std::uint8_t>(text[0]) == DIR_KANJI_E5) text[0] = static_cast<char>(DIR_DELETED);
  int ext = 3;
  while (ext > 0 && e.name[8 + ext - 1] == ' ') --ext;
  // The dot is added only when an extension remains after trimming, so "README" does not become
  // "README.".
  if (ext) {
    text[n++] = '.';
    for (int i = 0; i < ext; ++i) text[n++] = cased(e.name[8 + i], (e.reserved & 0x10) != 0);
  }
  text[n] = 0;
  // From the DOS code page when its table is loaded, else byte for byte.
  char16_t wide[26] = {};
  if (GetCodePageTable(CP_SLOT_DOS) && GetCodePageTable(CP_SLOT_UTF16)) {
    ConvertCodePageString(CP_SLOT_UTF16, wide, CP_SLOT_DOS, text, 24);
    return std::u16string(wide);
  }
  std::u16string out;
  // The step through uint8_t prevents sign extension where char is signed: byte 0x84 becomes
  // U+0084 and not U+FF84.
  for (std::size_t i = 0; i < n; ++i) out += static_cast<char16_t>(static_cast<std::uint8_t>(text[i]));
  return out;
}

// A node owns its children and also the siblings that follow it, so deleting one from the middle
// of a chain deletes the rest of that chain as well.
DIR_TREE_NODE::~DIR_TREE_NODE() {
  // Siblings and children are freed without recursion, so that a deep tree cannot exhaust the stack.
  std::vector<DIR_TREE_NODE*> pending;
  if (firstChild) pending.push_back(firstChild);
  if (nextSibling) pending.push_back(nextSibling);
  firstChild = nextSibling = nullptr;
  while (!pending.empty()) {
    DIR_TREE_NODE* n = pending.back();
    pending.pop_back();
    if (n->firstChild) pending.push_back(n->firstChild);
    if (n->nextSibling) pending.push_back(n->nextSibling);
    // The links are cleared before the delete so that the nested destructor finds nothing to free;
    // otherwise the nodes already on `pending` would be deleted twice.
    n->firstChild = n->nextSibling = nullptr;
    delete n;
  }
}

// ---- Construction ----

FAT_DIR_BLOCKS::FAT_DIR_BLOCKS(FAT_FILESYSTEM* volume, std::uint32_t volumeSectors)
    : SYSTEM_BLOCKS(volumeSectors), volume_(volume), volumeSectors_(volumeSectors) {
  SetBlockSize(kSector);
  if (volume_) {
    // At least 1, because SetVolumeSize divides by this value.
    sectorsPerCluster_ = std::max<std::uint32_t>(volume_->GetSectorsPerCluster(), 1);
    // Type 3 selects FAT32 handling; any other type is treated as FAT16.
    blockType_ = volume_->GetFatType() == 3 ? DIR_BLOCK_FAT32 : DIR_BLOCK_FAT16;
    firstRootSector_ = volume_->GetFirstRootSector();
  }
}

FAT_DIR_BLOCKS::~FAT_DIR_BLOCKS() {
  delete list_;
  delete dirClusterMap_;
}

std::uint32_t FAT_DIR_BLOCKS::EntryCluster(const FAT_DIR_ENTRY& e) const { return EntryStartCluster(e, Fat32()); }

// Resizes the store's sector map first, then the cluster map if ReadDirectory has made one. With 8
// sectors per cluster, 800,000 sectors give 100,000 cluster bits.
ZKRESULT FAT_DIR_BLOCKS::SetVolumeSize(std::uint32_t volumeSectors) {
  volumeSectors_ = volumeSectors;
  if (ZKRESULT r = SetMapSize(volumeSectors)) return r;
  if (dirClusterMap_) return dirClusterMap_->SetBitCount(volumeSectors / sectorsPerCluster_);
  return ZK_OK;
}

// ---- Classification ----

bool FAT_DIR_BLOCKS::CompressBlockData(BLOCK_DESCRIPTOR* d, std::uint32_t addFlags) {
  // Classifies the entries of one sector and returns true when the sector is free and needs no
  // stored data. longNameBefore_ is kept from call to call, so that a long name ending one sector
  // still counts for the short entry that opens the next; sectors of a directory must therefore
  // arrive in order.
  std::fill(std::begin(d->stats), std::end(d->stats), 0u);
  collected_.clear();
  auto* sector = static_cast<std::uint8_t*>(d->data);
  if (!sector) {
    // Null content stands for a sector of free entries; AddEmptyBlock adds blocks this way.
    d->stats[DIR_STAT_FREE] = kDirEntriesPerSector;
    d->flags |= BLOCK_ALL_ZERO;
    d->dataSize = 0;
    AddToTotals(d, 1);
    return true;
  }
  // Decided before the loop because the data of such a sector is dropped at the end: its entries
  // must be neither relocated nor entered in the start-cluster list.
  const bool allZero = FirstEntryFree(sector);
  bool seenFree = false;
  bool seenLabel = false;
  for (std::uint32_t i = 0; i < kDirEntriesPerSector; ++i) {
    const FAT_DIR_ENTRY& e = Entry(sector, i);
    if (EntryIsFree(e)) {
      ++d->stats[DIR_STAT_FREE];
      seenFree = true;
      continue;
    }
    if (EntryIsDeleted(e)) {
      ++d->stats[DIR_STAT_DELETED];
      if (seenFree)
        DbgPrint("FATDir Warning - Deleted entry found after free entry (Block %d Entry %d)\n", d->blockNumber, i);
      // A deleted slot breaks the run of long-name pieces, so the next short entry is not counted
      // as having a long name.
      longNameBefore_ = false;
      continue;
    }
    if (EntryIsLongName(e)) {
      ++d->stats[DIR_STAT_LONG_NAMES];
      longNameBefore_ = true;
      if (seenFree)
        DbgPrint("FATDir Warning - LFN entry found after free entry (Block %d Entry %d)\n", d->blockNumber, i);
      continue;
    }
    if (EntryIsVolumeLabel(e)) {
      if (seenLabel)
        DbgPrint("FATDir Warning - More than one volume entry found (Block %d Entry %d)\n", d->blockNumber, i);
      seenLabel = true;
      ++d->stats[DIR_STAT_LABELS];
      if (seenFree)
        DbgPrint("FATDir Warning - Deleted entry found after free entry (Block %d Entry %d)\n", d->blockNumber, i);
      longNameBefore_ = false;
      continue;
    }
    if (seenFree)
      DbgPrint("FATDir Warning - Non-free entry found after free entry (Block %d Entry %d)\n", d->blockNumber, i);
    std::uint32_t a = EntryCluster(e);
    // During ReadDirectory with a relocation table, the table's "next" value is the new place of a
    // cluster, not a chain link. If it gives 820 for cluster 500, an entry that starts at 500 is
    // rewritten to 820 and the block is flagged for writing. Zero and special values leave the
    // entry alone.
    if (a != 0 && relocation_ && a < relocation_->GetValidClusters()) {
      const std::uint32_t to = relocation_->GetNextCluster(a);
      if (to != 0 && to < FAT_SPECIAL && !allZero) {
        SetEntryStartCluster(*reinterpret_cast<FAT_DIR_ENTRY*>(sector + i * kDirEntryBytes), to, Fat32() || wide_);
        // From here on the new number counts: it is the one queued for reading and put in the
        // start-cluster list.
        a = to;
        d->flags |= BLOCK_MODIFIED;
        modified_ = true;
      }
    }
    const bool directory = EntryIsDirectory(e);
    if (directory) {
      if (EntryIsDot(e)) {
        ++d->stats[DIR_STAT_DOTS];
      } else if (a == 0) {
        DbgPrint("Warning: Subdirectory has a starting cluster number of 0\n");
      } else if (addFlags & ADD_COLLECT_SUBDIRS) {
        ++d->stats[DIR_STAT_SUBDIRS];
        // Hands the subdirectory to AddSectorFromDisk, which picks up collected_ right after its
        // AddBlock call. Dot entries are kept out, or the walk would be sent back to the directory
        // itself and its parent.
        collected_.push_back(a);
      }
      if (!EntryIsDot(e) && longNameBefore_) ++totals_.dirsWithLongName;
      // Outside FAT32 the high word is not read as part of the start cluster; a nonzero value is
      // counted as an extended attribute reference, the same field ClearOS2EAs resets.
      if (!Fat32() && EntryHighWord(e) != 0) ++totals_.dirsWithEa;
    } else {
      ++d->stats[DIR_STAT_FILES];
      if (a == 0) ++totals_.filesAtClusterZero;
      if (longNameBefore_) ++totals_.filesWithLongName;
      if (!Fat32() && EntryHighWord(e) != 0) ++totals_.filesWithEa;
    }
    longNameBefore_ = false;
    // Dot entries are listed as well. When a directory at cluster 40 moves, its parent's entry,
    // its own "." and the ".." of its subdirectories all name 40, and UpdateStartingCluster finds
    // them together through this list.
    if (a != 0 && !allZero) {
      if (!list_) list_ = new StartClustList;
      if (!list_ || list_->AddToList(a, d->blockNumber, i, !directory, directory) != ZK_OK)
        DbgPrint("CompressBlockData: Unable to add cluster %d to the starting clust list\n", a);
    }
  }
  // Free sectors keep a descriptor but no data, so whoever reads d->data must expect null and take
  // it as a sector without entries.
  if (allZero) {
    d->flags |= BLOCK_ALL_ZERO;
    d->data = nullptr;
    d->dataSize = 0;
  }
  AddToTotals(d, 1);
  return allZero;
}

// Adds a block's counts with sign 1 and takes them back with -1. The counts are cast to signed
// before the product, since -1 times an unsigned 3 would wrap to a huge number.
void FAT_DIR_BLOCKS::AddToTotals(const BLOCK_DESCRIPTOR* d, int sign) {
  const auto v = [&](int k) { return sign * static_cast<std::int32_t>(d->stats[k]); };
  totals_.files += v(DIR_STAT_FILES);
  totals_.deleted += v(DIR_STAT_DELETED);
  totals_.longNames += v(DIR_STAT_LONG_NAMES);
  totals_.subdirectories += v(DIR_STAT_SUBDIRS);
  totals_.free += v(DIR_STAT_FREE);
  totals_.labels += v(DIR_STAT_LABELS);
  totals_.dots += v(DIR_STAT_DOTS);
  totals_.entries += sign * static_cast<std::int32_t>(kDirEntriesPerSector);
}

// ---- Reading ----

ZKRESULT FAT_DIR_BLOCKS::AddSectorFromDisk(std::uint32_t sector, const std::uint8_t* content, bool buildTree,
                                           DIR_TREE_NODE* fileParent, DIR_TREE_NODE*, std::vector<SUBDIR>* found) {
  // Long names and tree nodes come from the entries as read; classification and the start-cluster
  // list come from the store's own pass (CompressBlockData).
  std::vector<SUBDIR> names;
  // Long-name pieces gather in lfn_ across calls, because a name may begin in one sector and have
  // its short entry in the next. This too depends on the sectors of a directory being passed in
  // order.
  if (buildTree) {
    for (std::uint32_t i = 0; i < kDirEntriesPerSector; ++i) {
      const FAT_DIR_ENTRY& e = Entry(content, i);
      if (EntryIsFree(e)) {
        lfn_.Reset();
        break;
      }
      if (EntryIsDeleted(e)) {
        lfn_.Reset();
        continue;
      }
      if (EntryIsLongName(e)) {
        lfn_.Feed(reinterpret_cast<const FAT_LFN_ENTRY&>(e));
        continue;
      }
      // A short entry: the long name counts only when it is complete and made for this name.
      char16_t longName[kLfnBufferChars];
      std::uint32_t pieces = 0;
      const bool valid = lfn_.Take(e, longName, &pieces);
      if (EntryIsVolumeLabel(e) || EntryIsDot(e)) continue;
      std::u16string name = FatEntryDisplayName(e, valid ? longName : nullptr, &pieces);
      const std::uint32_t a = EntryCluster(e);
      if (EntryIsDirectory(e)) {
        // The count is the short entry plus its long-name pieces, so a name with three pieces
        // takes 4 entries. FatEntryDisplayName has already reset `pieces` to 0 if the long name
        // was rejected.
        if (a != 0) names.push_back({a, std::move(name), static_cast<std::int32_t>(1 + pieces)});
      } else if (fileParent) {
        // Files get nodes of their own only where a fileParent is given, which is directly under
        // the root. Deeper down, ReadSubDirectory adds file sizes to the directory's node instead.
        auto* node = new DIR_TREE_NODE;
        if (!node) return ERR_OUT_OF_MEMORY;
        node->name = std::move(name);
        node->kind = 0;
        node->entryCount = static_cast<std::int32_t>(1 + pieces);
        FileSpace(EntrySize(e), node->space);
        // Appends at the tail, so nodes stay in directory order.
        DIR_TREE_NODE** link = &fileParent->firstChild;
        while (*link) link = &(*link)->nextSibling;
        *link = node;
      }
    }
  }
  // AddBlock leads to CompressBlockData, which refills collected_ with the subdirectories of this
  // sector for the loop below.
  if (ZKRESULT r = AddBlock(sector, content, blockType_, kDirEntriesPerSector, ADD_FROM_DISK | ADD_COLLECT_SUBDIRS))
    return r;
  // Subdirectories are matched to their names by start cluster. Without a match, as when no tree
  // is built, the name stays empty and the entry count stays 1.
  for (std::uint32_t c : collected_) {
    SUBDIR s{c, {}, 1};
    for (const SUBDIR& n : names)
      if (n.cluster == c) {
        s.name = n.name;
        s.entries = n.entries;
        break;
      }
    found->push_back(std::move(s));
  }
  collected_.clear();
  return ZK_OK;
}

// Reads the whole directory structure once. After a success, later calls return at once: they
// refresh the root's entry count but fill no new tree and ignore `relocation`. relocation_ is set
// only while the read runs, so each exit past that point clears it.
ZKRESULT FAT_DIR_BLOCKS::ReadDirectory(FAT_BLOCKS* relocation, DIR_TREE_NODE* root) {
  auto recount = [&]() {
    if (!root) return;
    root->entryCount = 0;
    for (DIR_TREE_NODE* c = root->firstChild; c; c = c->nextSibling) root->entryCount += c->entryCount;
  };
  if (read_) {
    recount();
    return ZK_OK;
  }
  relocation_ = relocation;
  DbgPrint("ReadDirectory - Begin\n");
  const std::uint32_t validClusters = volume_->GetClusterLimit();
  delete list_;
  list_ = new StartClustList;
  delete dirClusterMap_;
  // One bit for each cluster number below the volume's limit. ReadSubDirectory sets a bit for each
  // cluster it reads, and so notices one it meets again.
  dirClusterMap_ = new Bitmap;
  if (!list_ || !dirClusterMap_ || dirClusterMap_->Create(validClusters, 0) != ZK_OK) {
    relocation_ = nullptr;
    return ERR_OUT_OF_MEMORY;
  }
  sectorsPerCluster_ = std::max<std::uint32_t>(volume_->GetSectorsPerCluster(), 1);
  // The progress scale: a guess from the volume's size, so that no first pass is needed.
  expectedBlocks_ = static_cast<std::uint32_t>(std::uint64_t{validClusters} * sectorsPerCluster_ / 400);
  std::unique_ptr<PROGRESS> level;
  if (GetMainProgress()) {
    level.reset(new PROGRESS);
    if (!level) {
      relocation_ = nullptr;
      return ERR_OUT_OF_MEMORY;
    }
  }
  // Clears readProgress_ on every way out. It is declared after `level` and so destroyed before
  // it, which means the member never points at a deleted PROGRESS.
  struct PROGRESS_RESET {
    PROGRESS** at;
    ~PROGRESS_RESET() { *at = nullptr; }
  } progressReset{&readProgress_};
  readProgress_ = level.get();

  ZKRESULT r = ZK_OK;
  // Directories still to read, depth first: (start cluster, its tree node).
  struct PENDING {
    std::uint32_t cluster;
    DIR_TREE_NODE* node;
  };
  std::vector<PENDING> stack;
  // Creates the tree nodes for the subdirectories found and pushes them for reading. An explicit
  // stack replaces recursion, so deep nesting does not use up the call stack. For A, B, C it
  // pushes C, B, A, and A is popped first.
  auto queue = [&](DIR_TREE_NODE* parent, std::vector<SUBDIR>& found) -> ZKRESULT {
    // Pushed in reverse so that the first subdirectory is read first.
    for (auto it = found.rbegin(); it != found.rend(); ++it) {
      DIR_TREE_NODE* node = nullptr;
      if (parent) {
        node = new DIR_TREE_NODE;
        if (!node) return ERR_OUT_OF_MEMORY;
        node->name = it->name;
        node->kind = 1;
        node->entryCount = it->entries;
      }
      stack.push_back({it->cluster, node});
    }
    // Children are linked in directory order (the stack holds them reversed).
    if (parent) {
      DIR_TREE_NODE** link = &parent->firstChild;
      while (*link) link = &(*link)->nextSibling;
      // The first subdirectory found lies on top of the stack, so counting down from the top links
      // A, then B, then C.
      for (std::size_t k = 0; k < found.size(); ++k) {
        *link = stack[stack.size() - 1 - k].node;
        link = &(*link)->nextSibling;
      }
    }
    return ZK_OK;
  };

  std::vector<SUBDIR> found;
  if (Fat32()) {
    std::uint32_t rootCluster = volume_->GetRootCluster();
    if (rootCluster == 0) {
      DbgPrint("ReadDirectory - The root directory cluster is zero\n");
      relocation_ = nullptr;
      return ERR_ROOT_CLUSTER_ZERO;
    }
    // No directory entry names the FAT32 root, so the relocation in CompressBlockData cannot reach
    // it. Its move is looked up here and passed to the volume before the root is read.
    if (relocation_ && rootCluster < relocation_->GetValidClusters()) {
      const std::uint32_t to = relocation_->GetNextCluster(rootCluster);
      if (to != 0 && to < FAT_SPECIAL) {
        rootCluster = to;
        volume_->SetRootCluster(to);
      }
    }
    firstRootSector_ = volume_->ClusterToSector(rootCluster);
    r = ReadSubDirectory(rootCluster, root, &found);
    if (r == ZK_OK) r = queue(root, found);
  } else {
    blockType_ = DIR_BLOCK_FAT16;
    firstRootSector_ = volume_->GetFirstRootSector();
    const std::uint32_t rootSectors = volume_->GetRootDirSectors();
    // Outside FAT32 the root is a fixed run of sectors with no cluster chain, so it is read in one
    // piece.
    std::vector<std::uint8_t> buffer(std::size_t{rootSectors} * kSector);
    r = volume_->ReadSectors(buffer.data(), firstRootSector_, rootSectors);
    std::uint32_t keep = rootSectors;
    if (r == ZK_OK) {
      bool seenFree = false;
      for (std::uint32_t i = 0; i < rootSectors * kDirEntriesPerSector; ++i) {
        const FAT_DIR_ENTRY& e = Entry(buffer.data(), i);
        if (EntryIsFree(e)) {
          seenFree = true;
        } else if (seenFree) {
          DbgPrint("ReadDirectory - (Root Entry %d) non-zero entry found after last entry\n", i);
          // Rounds up to the sectors that begin before the stray entry. Entry 20 gives (20 + 15) /
          // 16 = 2, so its own sector is still kept; entry 16 gives 1, so the sector it opens is
          // dropped.
          keep = (i + kDirEntriesPerSector - 1) / kDirEntriesPerSector;
          break;
        }
      }
      lfn_.Reset();
      longNameBefore_ = false;
      for (std::uint32_t k = 0; k < keep && r == ZK_OK; ++k)
        r = AddSectorFromDisk(firstRootSector_ + k, buffer.data() + std::size_t{k} * kSector, root != nullptr, root,
                              root, &found);
      if (r == ZK_OK) r = queue(root, found);
    }
  }

  while (r == ZK_OK && !stack.empty()) {
    const PENDING p = stack.back();
    stack.pop_back();
    // ReadSubDirectory appends to this vector; without the clear, subdirectories of the previous
    // directory would be queued again.
    found.clear();
    // Long-name pieces at the end of one directory must not count for the first entry of the next,
    // so the flag is put back after each read.
    const bool savedFlag = longNameBefore_;
    r = ReadSubDirectory(p.cluster, p.node, &found);
    longNameBefore_ = savedFlag;
    if (r == ZK_OK) r = queue(p.node, found);
  }

  if (r == ZK_OK && root) {
    // Every directory's space includes everything below it: summed children first.
    std::vector<std::pair<DIR_TREE_NODE*, bool>> order{{root, false}};
    while (!order.empty()) {
      // Each directory is popped twice: first to push its subdirectories, then, once these have
      // been summed, to add their totals to its own.
      auto [n, expanded] = order.back();
      order.pop_back();
      if (!expanded) {
        order.push_back({n, true});
        for (DIR_TREE_NODE* c = n->firstChild; c; c = c->nextSibling)
          if (c->kind == 1) order.push_back({c, false});
      } else {
        // File nodes exist only under the root, and their space has not been added anywhere yet.
        // In other directories ReadSubDirectory has already added the file sizes, so only
        // subdirectories are summed.
        for (DIR_TREE_NODE* c = n->firstChild; c; c = c->nextSibling)
          if (c->kind == 1 || n == root) AddTallies(n->space, c->space);
      }
    }
  }
  if (r == ZK_OK) {
    // Set only after the whole walk succeeds, so that a failed read can be tried again.
    read_ = true;
    DbgPrint("ReadDirectory - Successful (Directory has %d blocks with %d entries)\n", GetBlockCount(),
             totals_.entries);
    recount();
  }
  relocation_ = nullptr;
  return r;
}

// Follows one directory's cluster chain and adds its sectors to the store, appending the
// subdirectories to `found`. Damage in the chain or the entries ends the walk but still returns
// ZK_OK, so what was read before stays and the other directories are still visited. Errors come
// from a missing cluster map, disk reads, the store or the progress display.
ZKRESULT FAT_DIR_BLOCKS::ReadSubDirectory(std::uint32_t start, DIR_TREE_NODE* node, std::vector<SUBDIR>* found) {
  const std::uint32_t validClusters = volume_->GetClusterLimit();
  const std::uint32_t clusterBytes = sectorsPerCluster_ * kSector;
  std::vector<std::uint8_t> buffer(clusterBytes);
  if (start >= validClusters)
    DbgPrint("ReadSubDirectory - Starting directory cluster %d is too big (Total Clusters = %d)\n", start,
             validClusters);
  if (!dirClusterMap_) return ERR_NO_DIR_CLUSTER_MAP;
  lfn_.Reset();
  const std::uint32_t rootCluster = Fat32() ? volume_->GetRootCluster() : 0;
  const bool fat32Root = Fat32() && start == rootCluster;
  std::uint32_t ownSectors = 0;
  bool seenFree = false;
  std::uint32_t c = start;
  for (std::uint32_t link = 0;; ++link) {
    // The normal end of a chain also leaves here: end-of-chain marks lie above any valid cluster
    // number, and as they are not below FAT_EOC they pass without a message.
    if (c == 0 || c >= validClusters) {
      if (c == 0)
        DbgPrint("ReadSubDirectory - Directory cluster chain starting at cluster %d has a zero at link %d\n", start,
                 link);
      else if (c < FAT_EOC)
        DbgPrint("ReadSubDirectory - Directory cluster chain starting at cluster %d has a bad value (%d) at link %d\n",
                 start, c, link);
      break;
    }
    // Without this test a chain that loops back on itself would be followed forever.
    if (dirClusterMap_->IsSet(c)) {
      // Read before: a directory cycle, or two directories sharing a cluster.
      DbgPrint("ReadSubDirectory - Cluster %d of the chain starting at cluster %d is already part of a directory\n", c,
               start);
      break;
    }
    dirClusterMap_->SetBit(c);
    const std::uint32_t first = volume_->ClusterToSector(c);
    if (ZKRESULT r = volume_->ReadSectors(buffer.data(), first, sectorsPerCluster_)) return r;
    // In a subdirectory the first two entries are "." and "..". If they are missing, the cluster
    // is not taken for a directory and none of its sectors are stored. Later clusters of the chain
    // and the FAT32 root have no dot entries, so they are exempt.
    if (link == 0 && c != rootCluster && c != volume_->GetSecondRootCluster()) {
      const FAT_DIR_ENTRY& dot = Entry(buffer.data(), 0);
      const FAT_DIR_ENTRY& dotdot = Entry(buffer.data(), 1);
      if (dot.name[0] != '.' || dotdot.name[0] != '.' || dotdot.name[1] != '.') {
        DbgPrint("ReadSubDirectory - Cluster %d appears to contain garbage\n", c);
        return ZK_OK;
      }
    }
    // The whole cluster is checked before any of it is stored. seenFree lasts across the chain, so
    // entries in a cluster that follows the end of the directory are refused as well.
    for (std::uint32_t i = 0; i < clusterBytes / kDirEntryBytes; ++i) {
      const FAT_DIR_ENTRY& e = Entry(buffer.data(), i);
      if (EntryIsFree(e)) {
        seenFree = true;
      } else if (seenFree) {
        DbgPrint("ReadSubDirectory - Cluster %d (Entry %d) non-zero entry found after last entry\n", c, i);
        return ZK_OK;
      }
    }
    // Adds file sizes to the directory's own node. The FAT32 root is left out because its files
    // get separate nodes, and the final summing in ReadDirectory would count them twice.
    if (node && !fat32Root) {
      for (std::uint32_t i = 0; i < clusterBytes / kDirEntryBytes; ++i) {
        const FAT_DIR_ENTRY& e = Entry(buffer.data(), i);
        if (EntryIsFile(e)) FileSpace(EntrySize(e), node->space);
      }
    }
    for (std::uint32_t k = 0; k < sectorsPerCluster_; ++k) {
      if (ZKRESULT r = AddSectorFromDisk(first + k, buffer.data() + std::size_t{k} * kSector, node != nullptr,
                                         fat32Root ? node : nullptr, node, found))
        return r;
      const std::uint32_t blocks = GetBlockCount();
      // Reports every 100 blocks; an error from the progress display ends the read.
      if (readProgress_ && blocks % 100 == 0)
        if (ZKRESULT r = readProgress_->SetPosition(blocks, expectedBlocks_)) return r;
    }
    ownSectors += sectorsPerCluster_;
    c = volume_->GetNextCluster(c);
  }
  // The directory's own clusters count towards its space: a chain of two 8-sector clusters adds 16
  // sectors.
  if (node) AddClusterSizeTallies(ownSectors, node->space);
  return ZK_OK;
}

// ---- Writing ----

ZKRESULT FAT_DIR_BLOCKS::WriteDirectory(bool writeAll, bool showProgress) {
  std::unique_ptr<PROGRESS> level;
  if (showProgress && GetMainProgress()) {
    level.reset(new PROGRESS);
    if (!level) return ERR_OUT_OF_MEMORY;
  }
  const std::uint32_t total = GetBlockCount();
  // Progress is reported about a hundred times: with 2,500 blocks at every 25th. The minimum of 1
  // avoids a modulo by zero for small directories.
  const std::uint32_t step = std::max<std::uint32_t>(total / 100, 1);
  std::uint32_t visited = 0;
  std::uint32_t written = 0;
  if (writeAll || modified_) {
    std::vector<std::uint8_t> run(std::size_t{kWriteRunSectors} * kSector);
    std::uint32_t runFirst = 0, runCount = 0;
    // Writes the gathered run of consecutive sectors and empties it. With nothing gathered it does
    // nothing, so it can also be called after the loop.
    auto flush = [&]() -> ZKRESULT {
      if (runCount == 0) return ZK_OK;
      const ZKRESULT r = volume_->WriteSectors(run.data(), runFirst, runCount);
      written += runCount;
      runCount = 0;
      return r;
    };
    for (std::uint32_t n = GetFirstBlock(); n != kNoBlock; n = GetNextBlock(n)) {
      BLOCK_DESCRIPTOR* d = nullptr;
      if (ZKRESULT r = FindBlock(n, &d)) return r;
      // A cancel is not acted on here: a directory is never left half written.
      if (writeAll && level && ++visited % step == 0) (void)level->SetPosition(visited, total);
      if (!writeAll && !(d->flags & BLOCK_MODIFIED)) continue;
      // Sectors 200, 201 and 202 go out in one write. A gap in the numbers or a full buffer forces
      // out the run before the next block starts a new one.
      if (runCount != 0 && (runFirst + runCount != n || runCount == kWriteRunSectors))
        if (ZKRESULT r = flush()) return r;
      if (runCount == 0) runFirst = n;
      if (ZKRESULT r = GetBlockData(n, run.data() + std::size_t{runCount} * kSector, kSector)) return r;
      ++runCount;
      if (FindBlock(n, &d) == ZK_OK) d->flags &= static_cast<std::uint16_t>(~BLOCK_MODIFIED);
    }
    if (ZKRESULT r = flush()) return r;
    // MoveDirectoryCluster may have changed firstRootSector_ without telling the volume, so the
    // root cluster is derived from it again here.
    if (Fat32()) {
      const std::uint32_t rootCluster = volume_->SectorToCluster(firstRootSector_);
      if (rootCluster != 0) volume_->SetRootCluster(rootCluster);
    }
    modified_ = false;
  }
  if (level) (void)level->Done();
  DbgPrint("WriteDirectory - %d dirty blocks (out of %d) written to disk\n", written, GetBlockCount());
  return ZK_OK;
}

// ---- Store changes ----

ZKRESULT FAT_DIR_BLOCKS::DeleteBlock(std::uint32_t sector) {
  BLOCK_DESCRIPTOR* d = nullptr;
  if (ZKRESULT r = FindBlock(sector, &d)) return r;
  // The counts are subtracted while the descriptor is still in the store, and added back if the
  // store refuses the deletion.
  AddToTotals(d, -1);
  if (ZKRESULT r = SYSTEM_BLOCKS::DeleteBlock(sector)) {
    AddToTotals(d, 1);
    return r;
  }
  if (list_) {
    list_->RemoveBlock(sector);
    const std::uint32_t cluster = volume_->SectorToCluster(sector);
    // When the deleted sector is the first of its cluster, the records of entries that start at
    // that cluster are removed too. Deleting a later sector of the cluster leaves them in place.
    if (cluster != 0 && volume_->ClusterToSector(cluster) == sector) list_->RemoveCluster(cluster);
  }
  modified_ = true;
  return ZK_OK;
}

// Gives a stored sector a new number without touching its entries. The target must lie inside the
// volume and be unoccupied, and both are checked before the store is changed.
ZKRESULT FAT_DIR_BLOCKS::ChangeBlockNumber(std::uint32_t oldNumber, std::uint32_t newNumber, std::uint32_t keepClean) {
  if (oldNumber == newNumber) return ZK_OK;
  if (newNumber >= volumeSectors_) {
    DbgPrint("ChangeBlockNumber : ulNewBlockNumber is out of range\n");
    return ERR_INVALID_PARAMETER;
  }
  if (HasBlock(newNumber)) {
    DbgPrint("ChangeBlockNumber : ulNewBlockNumber is already occupied\n");
    return ERR_BLOCK_EXISTS;
  }
  if (ZKRESULT r = SYSTEM_BLOCKS::ChangeBlockNumber(oldNumber, newNumber, keepClean)) return r;
  // The list records entries by block number and index, so it has to follow the renumbering or
  // lookups would lead to the old sector.
  if (list_) list_->ChangeBlock(oldNumber, newNumber);
  else ResetStartClustList();
  modified_ = true;
  return ZK_OK;
}

// Renumbers the stored sectors of a directory cluster and, if asked, repoints the entries that
// start there. Chain links in the FAT are not changed here. With updateEntries off, the entries
// still name oldCluster when this returns.
ZKRESULT FAT_DIR_BLOCKS::MoveDirectoryCluster(std::uint32_t oldCluster, std::uint32_t newCluster, bool writeNow,
                                              bool updateEntries, bool keepClean, std::vector<LOCATION>* locations) {
  if (oldCluster == newCluster) return ZK_OK;
  if (!dirClusterMap_) return ERR_NO_DIR_CLUSTER_MAP;
  if (newCluster < 2 || newCluster >= volume_->GetClusterLimit() || oldCluster < 2) return ERR_INVALID_PARAMETER;
  const std::uint32_t from = volume_->ClusterToSector(oldCluster);
  const std::uint32_t to = volume_->ClusterToSector(newCluster);
  // Every target sector must be free and inside the volume before anything moves.
  for (std::uint32_t i = 0; i < sectorsPerCluster_; ++i) {
    if (to + i >= volumeSectors_) return ERR_INVALID_PARAMETER;
    if (HasBlock(to + i)) return ERR_BLOCK_EXISTS;
  }
  for (std::uint32_t i = 0; i < sectorsPerCluster_; ++i)
    if (HasBlock(from + i))
      if (ZKRESULT r = ChangeBlockNumber(from + i, to + i, keepClean ? 1 : 0)) return r;
  dirClusterMap_->SetBit(newCluster);
  dirClusterMap_->ClearBit(oldCluster);
  // Matches only when the cluster moved is the first of the root, whose position is kept in this
  // field and not in an entry.
  if (firstRootSector_ == from) firstRootSector_ = to;
  if (!updateEntries) return ZK_OK;
  return UpdateStartingCluster(oldCluster, newCluster, false, writeNow, locations);
}

// Null means either that the block is not in the store or that it is a free sector kept without
// data; callers cannot tell the two apart.
std::uint8_t* FAT_DIR_BLOCKS::BlockData(std::uint32_t block) {
  BLOCK_DESCRIPTOR* d = nullptr;
  if (FindBlock(block, &d) != ZK_OK || !d->data) return nullptr;
  return static_cast<std::uint8_t*>(d->data);
}

// The flag on the block is not enough by itself: WriteDirectory skips its loop unless modified_ is
// set or a full write is asked for.
void FAT_DIR_BLOCKS::MarkBlockModified(std::uint32_t block) {
  BLOCK_DESCRIPTOR* d = nullptr;
  if (FindBlock(block, &d) == ZK_OK) d->flags |= BLOCK_MODIFIED;
  modified_ = true;
}

// Returns a pointer into the stored sector, so an edit through it has to be followed by marking
// the block. The block number is remembered for MarkLastReturnedModified, and each successful call
// replaces it.
FAT_DIR_ENTRY* FAT_DIR_BLOCKS::EntryAt(std::uint32_t block, std::uint32_t index) {
  std::uint8_t* data = BlockData(block);
  if (!data || index >= kDirEntriesPerSector) return nullptr;
  lastReturnedBlock_ = block;
  return reinterpret_cast<FAT_DIR_ENTRY*>(data + index * kDirEntryBytes);
}

// Repoints the entries that start at oldCluster in three passes: collect their locations from the
// list, check them all, then patch them. With writeNow the changed sectors go to disk at once;
// otherwise they are flagged for WriteDirectory.
ZKRESULT FAT_DIR_BLOCKS::UpdateStartingCluster(std::uint32_t oldCluster, std::uint32_t newCluster,
                                               bool failWhenMissing, bool writeNow, std::vector<LOCATION>* locations) {
  if (locations) locations->clear();
  if (!list_) ResetStartClustList();
  if (!list_) return ERR_NO_DIR_CLUSTER_MAP;
  std::vector<LOCATION> found;
  std::uint32_t block = 0, index = 0;
  for (ZKRESULT r = list_->FindCluster(oldCluster, &block, &index); r == ZK_OK;
       r = list_->FindNextCluster(oldCluster, &block, &index))
    found.push_back({block, index});
  if (found.empty()) {
    // The FAT32 root is named by no entry, so an empty result is normal for it, and the volume's
    // root cluster is changed instead.
    if (Fat32() && oldCluster == volume_->SectorToCluster(firstRootSector_)) {
      firstRootSector_ = volume_->ClusterToSector(newCluster);
      volume_->SetRootCluster(newCluster);
      return ZK_OK;
    }
    return failWhenMissing ? ERR_START_CLUSTER_NOT_IN_LIST : ZK_OK;
  }
  // Check every entry first: a refused update writes nothing.
  for (const LOCATION& at : found) {
    if (at.block == 0) {
      DbgPrint("UpdateStartingCluster Error: Block Number = 0\n");
      return ERR_INVALID_PARAMETER;
    }
    FAT_DIR_ENTRY* e = EntryAt(at.block, at.index);
    if (!e) {
      DbgPrint("UpdateStartingCluster Error: Block not found\n");
      return ERR_BLOCK_NOT_FOUND;
    }
    // A plain FAT16 entry holds 16 bits, so cluster 70000 cannot be stored unless wide_ allows the
    // high word to be used.
    if (!Fat32() && !wide_ && newCluster > 0xFFFF) {
      DbgPrint("UpdateStartingCluster Error: Cluster %d too large for FAT16\n", newCluster);
      return ERR_START_CLUSTER_TOO_LARGE;
    }
    // Outside FAT32 only the low word is compared: an old cluster of 70000 is matched as 4464.
    const bool matches = Fat32() ? EntryStartCluster(*e, true) == oldCluster : EntryLowWord(*e) == (oldCluster & 0xFFFF);
    if (!matches) {
      DbgPrint("UpdateStartingCluster Error: Old starting cluster does not match\n");
      return ERR_START_CLUSTER_MISMATCH;
    }
  }
  for (std::size_t k = 0; k < found.size(); ++k) {
    const LOCATION& at = found[k];
    FAT_DIR_ENTRY* e = EntryAt(at.block, at.index);
    SetEntryStartCluster(*e, newCluster, Fat32() || wide_);
    if (locations) locations->push_back(at);
    // When the next location lies in the same sector, the write waits for it. With entries 3 and 7
    // of one sector, the first only flags the block; after the second, the sector is written once
    // with both changes and the flag is cleared.
    const bool sameNext = k + 1 < found.size() && found[k + 1].block == at.block;
    if (!writeNow || sameNext) {
      MarkBlockModified(at.block);
      continue;
    }
    const std::uint8_t* data = BlockData(at.block);
    if (!data) return ERR_BLOCK_NOT_FOUND;
    if (ZKRESULT r = volume_->WriteSectors(data, at.block, 1)) return r;
    BLOCK_DESCRIPTOR* d = nullptr;
    if (FindBlock(at.block, &d) == ZK_OK) d->flags &= static_cast<std::uint16_t>(~BLOCK_MODIFIED);
  }
  // Done last, so that later lookups find these entries under newCluster.
  return list_->ChangeCluster(oldCluster, newCluster);
}

ZKRESULT FAT_DIR_BLOCKS::AddDirectoryBlock(std::uint32_t sector, const void* content, std::uint32_t cluster) {
  if (!dirClusterMap_) return ERR_NO_DIR_CLUSTER_MAP;
  // Zero asks for the cluster to be derived from the sector. If the result is still zero, the
  // sector belongs to no cluster and no bit is set.
  if (cluster == 0) cluster = volume_->SectorToCluster(sector);
  if (cluster != 0) dirClusterMap_->SetBit(cluster);
  modified_ = true;
  return AddBlock(sector, content, blockType_, kDirEntriesPerSector, 0);
}

ZKRESULT FAT_DIR_BLOCKS::AddDirectoryCluster(std::uint32_t cluster, const void* content) {
  // Content must cover the whole cluster, 4096 bytes at 8 sectors each. Null is refused here;
  // AddEmptyBlocks is the way to add free sectors.
  if (!content) return ERR_INVALID_PARAMETER;
  if (!dirClusterMap_) return ERR_NO_DIR_CLUSTER_MAP;
  dirClusterMap_->SetBit(cluster);
  const std::uint32_t first = volume_->ClusterToSector(cluster);
  const auto* p = static_cast<const std::uint8_t*>(content);
  for (std::uint32_t i = 0; i < sectorsPerCluster_; ++i)
    if (ZKRESULT r = AddBlock(first + i, p + std::size_t{i} * kSector, blockType_, kDirEntriesPerSector, 0)) return r;
  modified_ = true;
  return ZK_OK;
}

ZKRESULT FAT_DIR_BLOCKS::AddEmptyBlock(std::uint32_t sector) {
  modified_ = true;
  return AddBlock(sector, nullptr, blockType_, kDirEntriesPerSector, 0);
}

// Stops at the first failure; blocks added before it stay in the store.
ZKRESULT FAT_DIR_BLOCKS::AddEmptyBlocks(std::uint32_t first, std::uint32_t count) {
  for (std::uint32_t i = 0; i < count; ++i)
    if (ZKRESULT r = AddEmptyBlock(first + i)) return r;
  return ZK_OK;
}

bool FAT_DIR_BLOCKS::IsBlockFree(std::uint32_t sector) {
  BLOCK_DESCRIPTOR* d = nullptr;
  if (FindBlock(sector, &d) != ZK_OK) return false;
  // Has to come before the loop, because free blocks may have no data to look at. A sector that is
  // not in the store is reported as not free.
  if (d->flags & BLOCK_ALL_ZERO) return true;
  const auto* p = static_cast<const std::uint8_t*>(d->data);
  for (std::uint32_t i = 0; i < kDirEntriesPerSector; ++i)
    if (!EntryIsFree(Entry(p, i))) return false;
  return true;
}

// Rebuilds the list from the stored sectors under the same rule as CompressBlockData: files and
// directories, dot entries included, whose start cluster is not zero.
void FAT_DIR_BLOCKS::ResetStartClustList() {
  delete list_;
  list_ = new StartClustList;
  if (!list_) return;
  for (std::uint32_t n = GetFirstBlock(); n != kNoBlock; n = GetNextBlock(n)) {
    // Block 0 is left out; UpdateStartingCluster refuses a location with that number.
    if (n == 0) continue;
    const std::uint8_t* p = BlockData(n);
    if (!p) continue;  // all-free sectors hold no entries
    for (std::uint32_t i = 0; i < kDirEntriesPerSector; ++i) {
      const FAT_DIR_ENTRY& e = Entry(p, i);
      if (!EntryIsFile(e) && !EntryIsDirectory(e)) continue;
      const std::uint32_t a = EntryCluster(e);
      if (a == 0) continue;
      if (list_->AddToList(a, n, i, EntryIsFile(e), EntryIsDirectory(e)) != ZK_OK)
        DbgPrint("ResetStartClustList: Unable to add cluster %d to the starting clust list\n", a);
    }
  }
}

// While the list is null, UpdateStartingCluster and the calls that start an iteration rebuild it,
// whereas the calls that continue one return null.
void FAT_DIR_BLOCKS::DropStartClustList() {
  delete list_;
  list_ = nullptr;
}

// Two duplicates mean three entries sharing a cluster, hence the added 1. Without a list the
// answer is a fixed 100.
std::uint32_t FAT_DIR_BLOCKS::GetMaxCrossLinks() { return list_ ? list_->MaxDuplicates() + 1 : 100; }

void FAT_DIR_BLOCKS::ClearOS2EAs() {
  // On FAT32 the high word is half of the start cluster, and clearing it would cut entries off
  // from their data.
  if (Fat32()) return;
  for (std::uint32_t n = GetFirstBlock(); n != kNoBlock; n = GetNextBlock(n)) {
    BLOCK_DESCRIPTOR* d = nullptr;
    if (FindBlock(n, &d) != ZK_OK) {
      DbgPrint("ClearOS2EAs Internal fatal error\n");
      return;
    }
    auto* p = static_cast<std::uint8_t*>(d->data);
    if (!p) continue;
    for (std::uint32_t i = 0; i < kDirEntriesPerSector; ++i) {
      auto& e = *reinterpret_cast<FAT_DIR_ENTRY*>(p + i * kDirEntryBytes);
      // Long-name pieces hold name characters at this offset, so clearing it there would damage
      // the name.
      if (EntryIsLongName(e) || EntryHighWord(e) == 0) continue;
      zk::StoreLE16(e.clusterHigh, 0);
      d->flags |= BLOCK_MODIFIED;
      modified_ = true;
    }
  }
}

// Logs any mismatch in the totals, then passes files and subdirectories to `check` and returns how
// many it reported, stopping at `limit`. The mismatches are not part of that number.
std::uint32_t FAT_DIR_BLOCKS::CheckDirectoryEntries(const DIR_ENTRY_CHECK& check, std::uint32_t limit) {
  const TOTALS& t = totals_;
  if (t.files + t.deleted + t.longNames + t.subdirectories + t.free + t.labels + t.dots != t.entries)
    DbgPrint("Corrupt FAT_DIR_BLOCKS structure (Entry Count Mismatch)\n");
  std::uint32_t chains = 0;
  volume_->CountChainStarts(&chains);
  // Each file or subdirectory with a nonzero start should own one chain, and the FAT32 root owns
  // one more. Ten files, two of them at cluster zero, and three subdirectories on FAT32 expect 14,
  // which 12 chains plus the 2 files satisfy.
  const std::int64_t expected = std::int64_t{t.files} + t.subdirectories + (Fat32() ? 1 : 0);
  if (std::int64_t{chains} + t.filesAtClusterZero != expected)
    DbgPrint(Fat32() ? "Corrupt FAT_DIR_BLOCKS structure (FAT32 Chain Mismatch)\n"
                     : "Corrupt FAT_DIR_BLOCKS structure (FAT16 Chain Mismatch)\n");
  std::uint32_t reported = 0;
  for (std::uint32_t n = GetFirstBlock(); n != kNoBlock && reported < limit; n = GetNextBlock(n)) {
    BLOCK_DESCRIPTOR* d = nullptr;
    if (FindBlock(n, &d) != ZK_OK) {
      DbgPrint("Corrupt FAT_DIR_BLOCKS structure (Block %d missing)\n", n);
      continue;
    }
    const auto* p = static_cast<const std::uint8_t*>(d->data);
    if (!p) continue;
    for (std::uint32_t i = 0; i < kDirEntriesPerSector && reported < limit; ++i) {
      const FAT_DIR_ENTRY& e = Entry(p, i);
      // A free entry ends the search in this sector only; the loop goes on with the next block.
      if (EntryIsFree(e)) break;
      const bool file = EntryIsFile(e);
      const bool dir = EntryIsDirectory(e) && !EntryIsDot(e);
      if ((file || dir) && check && check(e, dir)) ++reported;
    }
  }
  // The FAT32 root has a chain but no entry, so a temporary one is made up for `check`. The name
  // is padded to the full 11 bytes of the field.
  if (Fat32() && reported < limit && check) {
    FAT_DIR_ENTRY root{};
    std::memcpy(root.name, "ROOT       ", 11);
    root.attributes = ATTR_DIRECTORY;
    SetEntryStartCluster(root, volume_->GetRootCluster(), true);
    if (check(root, true)) ++reported;
  }
  return reported;
}

// ---- Iterators ----

void FAT_DIR_BLOCKS::MarkLastReturnedModified() {
  // Refers to the block EntryAt recorded last, whichever method called it, so an edited entry must
  // be marked before another one is fetched.
  if (lastReturnedBlock_ != kNoBlock) MarkBlockModified(lastReturnedBlock_);
}

// Starts a walk over the entries that share a start cluster. A null result can mean no match or a
// block without data.
FAT_DIR_ENTRY* FAT_DIR_BLOCKS::FindFirstEntryByCluster(std::uint32_t cluster) {
  if (!list_) ResetStartClustList();
  std::uint32_t block = 0, index = 0;
  if (!list_ || list_->FindCluster(cluster, &block, &index) != ZK_OK) return nullptr;
  return EntryAt(block, index);
}

FAT_DIR_ENTRY* FAT_DIR_BLOCKS::FindNextEntryByCluster(std::uint32_t cluster, bool markModified) {
  // Must come before the step forward, because EntryAt then overwrites the remembered block. A
  // caller that edited the last entry still needs this call: it marks the block first and then
  // returns null.
  if (markModified) MarkLastReturnedModified();
  std::uint32_t block = 0, index = 0;
  if (!list_ || list_->FindNextCluster(cluster, &block, &index) != ZK_OK) return nullptr;
  return EntryAt(block, index);
}

// Visits files through the start-cluster list, so those with start cluster zero, such as empty
// files, do not appear.
FAT_DIR_ENTRY* FAT_DIR_BLOCKS::GetFirstFileEntry() {
  if (!list_) ResetStartClustList();
  std::uint32_t block = 0, index = 0;
  if (!list_ || list_->FirstFile(&block, &index) != ZK_OK) return nullptr;
  return EntryAt(block, index);
}

FAT_DIR_ENTRY* FAT_DIR_BLOCKS::GetNextFileEntry(bool markModified) {
  if (markModified) MarkLastReturnedModified();
  std::uint32_t block = 0, index = 0;
  // The position in the walk is kept inside list_, so dropping or rebuilding the list interrupts
  // it.
  if (!list_ || list_->NextFile(&block, &index) != ZK_OK) return nullptr;
  return EntryAt(block, index);
}

// Dot entries are in the list as directories, so callers that want real subdirectories must filter
// out "." and "..".
FAT_DIR_ENTRY* FAT_DIR_BLOCKS::GetFirstDirEntry() {
  if (!list_) ResetStartClustList();
  std::uint32_t block = 0, index = 0;
  if (!list_ || list_->FirstDir(&block, &index) != ZK_OK) return nullptr;
  return EntryAt(block, index);
}

FAT_DIR_ENTRY* FAT_DIR_BLOCKS::GetNextDirEntry(bool markModified) {
  // Same order as in the other iterators: the previous entry's block is marked before the walk
  // moves on.
  if (markModified) MarkLastReturnedModified();
  std::uint32_t block = 0, index = 0;
  if (!list_ || list_->NextDir(&block, &index) != ZK_OK) return nullptr;
  return EntryAt(block, index);
}
