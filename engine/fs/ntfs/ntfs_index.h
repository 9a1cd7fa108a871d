// NTFS_INDEX: a handle on one named index of an open file: a directory's "$I30" or a view index of
// $Secure. It finds entries by name or value, lists a directory into a DIRLIST, walks every entry
// in collation order and writes back an index block whose entry a caller changed in place.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/fs/ntfs/ntfs_layout.h"
#include "foundation/memory.h"
#include "foundation/result_codes.h"

class DIRLIST;
class NTFS_ATTRIBUTE;
class NTFS_FILESYSTEM;
class NTFS_FRS;

// The name of a directory's file-name index.
inline constexpr char16_t kIndexNameI30[] = u"$I30";
inline constexpr std::int32_t kIndexNameI30Length = 4;

// ListEntries types: which names of a directory a listing holds.
inline constexpr std::uint32_t LIST_LONG_NAMES = 1;    // names a user opens (POSIX, Win32, Win32 and DOS)
inline constexpr std::uint32_t LIST_SHORT_NAMES = 2;   // 8.3 names (DOS, Win32 and DOS)
inline constexpr std::uint32_t LIST_BOTH_NAMES = 4;    // as type 1, each with the file's 8.3 name

class NTFS_INDEX : public ENGINE_OBJECT {
 public:
  static constexpr std::uint32_t kOpen = 0x01;
  static constexpr std::uint32_t kBlockCached = 0x04;
  static constexpr std::uint32_t kBlockChanged = 0x08;

  // Deeper trees than this are damage (a block that names itself as a sub-node would loop).
  static constexpr std::uint32_t kMaxDepth = 32;

  NTFS_INDEX() = default;
  ~NTFS_INDEX();
  NTFS_INDEX(const NTFS_INDEX&) = delete;
  NTFS_INDEX& operator=(const NTFS_INDEX&) = delete;

  // Opens the index of the file by name. The file holds the handle's use until Close.
  // ERR_NTFS_NO_ATTRIBUTE without $INDEX_ROOT (mode 1, creating it, is not carried:
  // ERR_NTFS_BAD_MODE); ERR_NTFS_INDEX_BLOCK_SIZE when the root's block size disagrees with its
  // size code.
  ZKRESULT Open(NTFS_FRS* file, std::uint32_t mode, std::int32_t nameLength, const char16_t* name);
  ZKRESULT Close();
  bool IsOpen() const { return (flags_ & kOpen) != 0; }

  // The first entry in collation order whose key matches: for file names (collation 1) a name
  // equal to `key` apart from letter case; for $SDH (18) a hash and for $SII (16) a security id
  // equal to the u32 at `key`. *entry is null when nothing matched (with ZK_OK). A match inside an
  // index block points into the cached block, which stays until the next search or Close; a match
  // in the root points into the file's base record.
  ZKRESULT FindEntry(std::uint32_t keyLength, const void* key, const std::uint8_t** entry);
  // Adds the directory's entries to the list (types above); system files (records 0 to 15) and the
  // root's own "." entry are left out.
  ZKRESULT ListEntries(std::uint32_t type, DIRLIST* list);
  // Calls `entryCallback` for every entry with a key in collation order until it answers nonzero
  // (answered as the walk's result); `blockCallback`, when given, for every index block read,
  // before its entries. The block of the entry that stopped the walk stays cached.
  using ENTRY_CALLBACK = ZKRESULT (*)(const std::uint8_t* entry, void* user);
  using BLOCK_CALLBACK = ZKRESULT (*)(NTFS_ATTRIBUTE* allocation, std::uint32_t blockSize, std::uint8_t* block);
  ZKRESULT Walk(ENTRY_CALLBACK entryCallback, BLOCK_CALLBACK blockCallback, void* user);
  // The cached block, when a caller changed an entry in it: MarkCachedBlockChanged and then
  // WriteCachedBlock. ERR_NTFS_NOT_OPEN when closed, ERR_NTFS_NON_RESIDENT without a cached block.
  void MarkCachedBlockChanged() { flags_ |= kBlockChanged; }
  ZKRESULT WriteCachedBlock();
  bool HasCachedBlock() const { return (flags_ & kBlockCached) != 0; }

  // Adds an entry (its header and key, without a sub-node VCN; `length` bytes, the entry's own length
  // field is taken from it) in collation order. A node that overflows splits around its middle
  // entry into two new blocks, written first; the record marks them in use, then the parent (a
  // block, or the root in the record) names them in one write, and the split node's block is freed
  // after it: a failure or a cut before that write leaves the old tree whole. A root that outgrows
  // its record moves into a block of its own under a root with only an end entry. A failure before
  // the edit is done puts the record and the index's clusters back as they were. $INDEX_ALLOCATION and its $BITMAP are made with the first block and grown as needed.
  // Blocks smaller than a cluster share it: their VCNs count 512-byte units, a cluster is added
  // when the last one is full, and $BITMAP counts blocks.
  // A $BITMAP held in clusters is written there at once, growing by a cluster as needed; a bit is
  // set before anything names its block and cleared after nothing does. A root that the file's
  // attribute list keeps in an extension record is rewritten there (pushed down into a block when
  // it outgrows that record).
  // ERR_FILE_EXISTS for a key already there; ERR_NTFS_INDEX_NODE for a malformed entry or node;
  // ERR_UNSUPPORTED_REQUEST for what CheckEditable refuses (before anything is written). The handle
  // stays open; its cached block is dropped.
  ZKRESULT InsertEntry(const std::uint8_t* entry, std::uint32_t length);
  // Removes the entry whose key equals the key of `entry` (same layout as for InsertEntry). An
  // entry with a sub-node gives way to its predecessor, the last entry of the subtree before it,
  // written in its new place before its leaf gives it up; a block left empty merges with its
  // neighbour through the entry between them (split again when the two do not fit one block) into
  // new blocks, and both old blocks are freed once the parent names the new ones; a root left with
  // one block takes that block's entries back when they fit its record. Blocks are written before
  // the nodes above them, the record marking new blocks before a block names them.
  // ERR_NTFS_NAME_NOT_FOUND when no entry matches.
  ZKRESULT DeleteEntry(const std::uint8_t* entry, std::uint32_t length);

  // Whether InsertEntry and DeleteEntry can edit this index: ERR_UNSUPPORTED_REQUEST for a block
  // size that is neither whole clusters nor a part of one, or another collation than 1, 16 and 18.
  ZKRESULT CheckEditable() const;

  std::uint32_t GetCollationRule() const { return collation_; }
  std::uint32_t GetClusterSize() const;
  NTFS_FILESYSTEM* GetFileSystem() const;
  NTFS_FRS* GetFile() const { return file_; }

 private:
  struct VISITOR;
  ZKRESULT Traverse(VISITOR& visitor);
  ZKRESULT VisitNode(VISITOR& visitor, const std::uint8_t* first, const std::uint8_t* end, std::uint32_t depth,
                     bool* stopped);
  ZKRESULT VisitSubNode(VISITOR& visitor, const std::uint8_t* entry, std::uint32_t depth, bool* stopped);
  void DropCachedBlock();
  struct TREE_EDIT;
  friend struct TREE_EDIT;
  // Runs an insertion or deletion; when it fails before the record is written, the record and the
  // index's clusters are put back as they were.
  ZKRESULT EditOrUndo(bool insert, const std::uint8_t* entry, std::uint32_t length);
  // The index's $BITMAP in either form (ERR_NTFS_NO_ATTRIBUTE without one).
  ZKRESULT OpenBitmap(NTFS_ATTRIBUTE** bitmap) const;
  // Bytes a VCN of $INDEX_ALLOCATION counts: the cluster, or 512 when blocks are smaller than it.
  std::uint32_t VcnUnit() const;
  std::uint64_t BlockOffset(std::uint64_t vcn) const;

  NTFS_FRS* file_ = nullptr;
  NTFS_ATTRIBUTE* root_ = nullptr;
  NTFS_ATTRIBUTE* allocation_ = nullptr;
  std::vector<std::uint8_t> cached_;
  std::uint32_t collation_ = 0;
  std::uint32_t blockSize_ = 0;
  std::vector<char16_t> name_;
  std::uint32_t flags_ = 0;
  std::uint64_t cachedVcn_ = 0;
};
