// Every directory sector of a FAT volume in memory, while a resize, move, cluster-size change or
// check works on it: a SYSTEM_BLOCKS store of 512-byte sectors numbered by volume-relative sector,
// with entry statistics, a map of the clusters that belong to directories, and the start-cluster
// list (every entry with a non-zero start cluster, sorted by it) so that the entries naming a
// cluster are found without a directory walk. Start clusters can be rewritten and whole directory
// clusters renumbered; WriteDirectory writes back what changed.
//
// Damaged directories do not fail the read: a bad link ends a chain, a directory cluster seen
// twice (a cycle or a cross-linked directory) is read once, a first cluster without its dot
// entries or entries after the end marker end that directory, and the rest is read.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/fs/fat/block_store.h"
#include "engine/fs/fat/fat_dir_entry.h"
#include "engine/fs/fat/fat_names.h"

class FAT_FILESYSTEM;
class FAT_BLOCKS;
class PROGRESS;

inline constexpr ZKRESULT ERR_ROOT_CLUSTER_ZERO = 2004;
inline constexpr ZKRESULT ERR_NO_DIR_CLUSTER_MAP = 6;
inline constexpr ZKRESULT ERR_NO_SUCH_NODE = 504;
inline constexpr ZKRESULT ERR_START_CLUSTER_NOT_IN_LIST = 4003;
inline constexpr ZKRESULT ERR_START_CLUSTER_MISMATCH = 4004;  // an entry does not hold the cluster the list says
inline constexpr ZKRESULT ERR_START_CLUSTER_TOO_LARGE = 4005;  // a FAT12/16 entry cannot hold the new cluster

inline constexpr std::int16_t DIR_BLOCK_FAT16 = 4;
inline constexpr std::int16_t DIR_BLOCK_FAT32 = 5;

// Block statistics words.
inline constexpr int DIR_STAT_FILES = 0;
inline constexpr int DIR_STAT_DELETED = 1;
inline constexpr int DIR_STAT_LONG_NAMES = 2;
inline constexpr int DIR_STAT_SUBDIRS = 3;
inline constexpr int DIR_STAT_FREE = 4;
inline constexpr int DIR_STAT_LABELS = 5;
inline constexpr int DIR_STAT_DOTS = 6;

// AddBlock flag of the directory reader: collect the subdirectory start clusters of the sector.
inline constexpr std::uint32_t ADD_COLLECT_SUBDIRS = 0x4;

inline constexpr std::uint32_t kStartListNodesPerArray = 1000;
inline constexpr std::uint32_t kStartListMaxArrays = 1000;
inline constexpr std::uint32_t kStartListMaxNodes = kStartListNodesPerArray * kStartListMaxArrays;

struct START_CLUST_NODE {
  std::uint32_t cluster = 0;
  std::uint32_t block = 0;
  std::uint32_t index = 0;
  std::uint8_t isFile = 0;
  std::uint8_t isDirectory = 0;
  START_CLUST_NODE* next = nullptr;
  START_CLUST_NODE* previous = nullptr;
};

// Nodes sorted by start cluster (equal clusters together), with a shortcut to every 1,000th node.
class StartClustList : public ENGINE_OBJECT {
 public:
  StartClustList() = default;
  ~StartClustList();
  StartClustList(const StartClustList&) = delete;
  StartClustList& operator=(const StartClustList&) = delete;

  // 3 when the million-node limit is reached or memory runs out.
  ZKRESULT AddToList(std::uint32_t cluster, std::uint32_t block, std::uint32_t index, bool isFile, bool isDirectory,
                     START_CLUST_NODE* reuse = nullptr);
  void RemoveCluster(std::uint32_t cluster);
  void RemoveBlock(std::uint32_t block);
  void ChangeBlock(std::uint32_t oldBlock, std::uint32_t newBlock);
  ZKRESULT ChangeCluster(std::uint32_t oldCluster, std::uint32_t newCluster);
  // The first (next) node of the cluster: 4003 when there is none.
  ZKRESULT FindCluster(std::uint32_t cluster, std::uint32_t* block, std::uint32_t* index);
  ZKRESULT FindNextCluster(std::uint32_t cluster, std::uint32_t* block, std::uint32_t* index);
  // Nodes flagged as files (directories): 504 when there is none left.
  ZKRESULT FirstFile(std::uint32_t* block, std::uint32_t* index);
  ZKRESULT NextFile(std::uint32_t* block, std::uint32_t* index);
  ZKRESULT FirstDir(std::uint32_t* block, std::uint32_t* index);
  ZKRESULT NextDir(std::uint32_t* block, std::uint32_t* index);
  // The longest run of nodes sharing one cluster.
  std::uint32_t MaxDuplicates();

  std::uint32_t GetCount() const { return count_; }
  std::uint32_t GetShortcutCount() const { return static_cast<std::uint32_t>(shortcuts_.size()); }
  const START_CLUST_NODE* GetHead() const { return head_; }

 private:
  START_CLUST_NODE* NewNode();
  // The last shortcut whose cluster is below `cluster` (its index into *k), or the head (k = 0).
  START_CLUST_NODE* StartFor(std::uint32_t cluster, std::uint32_t* position) const;
  void Unlink(START_CLUST_NODE* n, std::uint32_t position);
  ZKRESULT Walk(bool files, bool first, std::uint32_t* block, std::uint32_t* index);

  std::uint32_t count_ = 0;
  START_CLUST_NODE* head_ = nullptr;
  START_CLUST_NODE* tail_ = nullptr;
  START_CLUST_NODE* cursor_ = nullptr;
  std::uint32_t maxDuplicates_ = 0;
  std::vector<START_CLUST_NODE*> arrays_;
  std::uint32_t allocated_ = 0;
  std::vector<START_CLUST_NODE*> shortcuts_;  // shortcut k: the node at position 1,000 x k
};

// A directory, or a file of the root, with the sectors it needs at each cluster size.
struct DIR_TREE_NODE : public ENGINE_OBJECT {
  ~DIR_TREE_NODE();
  std::u16string name;
  std::uint32_t space[8] = {};  // sectors at clusters of 1, 2, 4 ... 128 sectors
  std::uint32_t kind = 0;       // 0 file, 1 directory
  DIR_TREE_NODE* nextSibling = nullptr;
  DIR_TREE_NODE* firstChild = nullptr;
  std::int32_t entryCount = 1;  // directory entries it takes: 1 plus its long-name pieces
};

// The check's test of one entry; true when it reports a problem.
using DIR_ENTRY_CHECK = std::function<bool(const FAT_DIR_ENTRY& entry, bool isDirectory)>;

class FAT_DIR_BLOCKS : public SYSTEM_BLOCKS {
 public:
  FAT_DIR_BLOCKS(FAT_FILESYSTEM* volume, std::uint32_t volumeSectors);
  ~FAT_DIR_BLOCKS() override;

  bool CompressBlockData(BLOCK_DESCRIPTOR* d, std::uint32_t addFlags) override;
  ZKRESULT DeleteBlock(std::uint32_t sector) override;
  // 4 for a target beyond the volume, 4002 for an occupied one; nothing changes then.
  ZKRESULT ChangeBlockNumber(std::uint32_t oldNumber, std::uint32_t newNumber, std::uint32_t keepClean) override;

  // Reads the root and every directory below it. With a relocation map, start clusters that it
  // maps are rewritten as they are read; with a tree root, the tree of directories is built.
  // When the caller shows progress, the read reports every 100 blocks against the blocks a volume
  // of its size is expected to hold, and a cancel ends it with ERR_USER_CANCELLED.
  ZKRESULT ReadDirectory(FAT_BLOCKS* relocation, DIR_TREE_NODE* root);
  // With showProgress (and a progress chain to show it in), a write of every block advances a
  // level each hundredth of the blocks. A cancel does not stop it halfway.
  ZKRESULT WriteDirectory(bool writeAll, bool showProgress);
  ZKRESULT SetVolumeSize(std::uint32_t volumeSectors);

  // Entry iterators: a pointer to the entry inside the store, or null.
  FAT_DIR_ENTRY* FindFirstEntryByCluster(std::uint32_t cluster);
  FAT_DIR_ENTRY* FindNextEntryByCluster(std::uint32_t cluster, bool markModified);
  FAT_DIR_ENTRY* GetFirstFileEntry();
  FAT_DIR_ENTRY* GetNextFileEntry(bool markModified);
  FAT_DIR_ENTRY* GetFirstDirEntry();
  FAT_DIR_ENTRY* GetNextDirEntry(bool markModified);

  struct LOCATION {
    std::uint32_t block;
    std::uint32_t index;
  };
  // Rewrites every entry whose start cluster is `oldCluster`. Every entry is checked before any
  // is changed: a new cluster that a FAT12/16 entry cannot hold, or an entry that does not hold
  // the old cluster, fails with nothing written.
  ZKRESULT UpdateStartingCluster(std::uint32_t oldCluster, std::uint32_t newCluster, bool failWhenMissing,
                                 bool writeNow, std::vector<LOCATION>* locations);
  ZKRESULT MoveDirectoryCluster(std::uint32_t oldCluster, std::uint32_t newCluster, bool writeNow, bool updateEntries,
                                bool keepClean, std::vector<LOCATION>* locations);

  ZKRESULT AddDirectoryBlock(std::uint32_t sector, const void* content, std::uint32_t cluster);
  ZKRESULT AddDirectoryCluster(std::uint32_t cluster, const void* content);
  ZKRESULT AddEmptyBlock(std::uint32_t sector);
  ZKRESULT AddEmptyBlocks(std::uint32_t first, std::uint32_t count);
  bool IsBlockFree(std::uint32_t sector);

  void ResetStartClustList();
  void DropStartClustList();
  std::uint32_t GetMaxCrossLinks();
  void ClearOS2EAs();
  std::uint32_t CheckDirectoryEntries(const DIR_ENTRY_CHECK& check, std::uint32_t limit);

  // ---- State ----
  struct TOTALS {
    std::int32_t entries = 0, files = 0, deleted = 0, longNames = 0, subdirectories = 0, free = 0, labels = 0,
                 dots = 0, filesWithLongName = 0, dirsWithLongName = 0, filesWithEa = 0, dirsWithEa = 0,
                 filesAtClusterZero = 0;
  };
  const TOTALS& GetTotals() const { return totals_; }
  StartClustList* GetStartClustList() const { return list_; }
  const Bitmap* GetDirClusterMap() const { return dirClusterMap_; }
  bool IsRead() const { return read_; }
  bool IsModified() const { return modified_; }
  void SetModified() { modified_ = true; }
  std::int16_t GetBlockType() const { return blockType_; }
  std::uint32_t GetFirstRootSector() const { return firstRootSector_; }
  std::uint32_t GetVolumeSectors() const { return volumeSectors_; }
  void Set32BitClusters(bool on) { wide_ = on; }
  // Marks the block of the entry last returned by an iterator as changed.
  void MarkLastReturnedModified();

 private:
  struct SUBDIR {
    std::uint32_t cluster;
    std::u16string name;
    std::int32_t entries;
  };
  ZKRESULT ReadSubDirectory(std::uint32_t start, DIR_TREE_NODE* node, std::vector<SUBDIR>* found);
  // Adds one sector read from disk and collects its subdirectories (with names for the tree).
  ZKRESULT AddSectorFromDisk(std::uint32_t sector, const std::uint8_t* content, bool buildTree,
                             DIR_TREE_NODE* fileParent, DIR_TREE_NODE* dirNode, std::vector<SUBDIR>* found);
  std::uint8_t* BlockData(std::uint32_t block);
  void MarkBlockModified(std::uint32_t block);
  FAT_DIR_ENTRY* EntryAt(std::uint32_t block, std::uint32_t index);
  std::uint32_t EntryCluster(const FAT_DIR_ENTRY& e) const;
  void AddToTotals(const BLOCK_DESCRIPTOR* d, int sign);
  bool Fat32() const { return blockType_ == DIR_BLOCK_FAT32; }

  FAT_FILESYSTEM* volume_;
  bool wide_ = false;
  std::uint32_t volumeSectors_;
  std::int16_t blockType_ = DIR_BLOCK_FAT16;
  std::uint32_t sectorsPerCluster_ = 1;
  std::uint32_t firstRootSector_ = 0;
  std::uint32_t expectedBlocks_ = 0;
  TOTALS totals_;
  bool read_ = false;
  bool modified_ = false;
  bool longNameBefore_ = false;
  std::uint32_t lastReturnedBlock_ = kNoBlock;
  StartClustList* list_ = nullptr;
  Bitmap* dirClusterMap_ = nullptr;
  FAT_BLOCKS* relocation_ = nullptr;
  PROGRESS* readProgress_ = nullptr;  // the level of a running ReadDirectory, when the caller shows progress
  std::vector<std::uint32_t> collected_;  // subdirectory clusters of the sector being added
  // Long name being assembled across the entries of one directory.
  LFN_COLLECTOR lfn_;
};

// The long name that the pieces before a short entry give, or the short name as NAME.EXT,
// as UTF-16; *pieces receives the number of long-name entries used (0 for a short name).
std::u16string FatEntryDisplayName(const FAT_DIR_ENTRY& e, const char16_t* longName, std::uint32_t* pieces);
