/*
 * Opens one named NTFS index and reads its B-tree in collation order, to find a single entry or to
 * hand entries to callbacks. A search or walk supplies a visitor to Traverse, which starts in the
 * resident root; from there VisitNode and VisitSubNode call each other down the tree. When a
 * visitor stops inside an index block, that block moves into the handle's cache, so the entry's
 * address stays usable and WriteCachedBlock can store a change to it. Open must succeed first, and
 * the next traversal drops the cache together with pointers into it.
 */
#include "engine/fs/ntfs/ntfs_index.h"

#include <cstring>

#include "engine/fs/ntfs/ntfs_attribute.h"
#include "engine/fs/ntfs/ntfs_codes.h"
#include "engine/fs/ntfs/ntfs_frs.h"
#include "engine/fs/ntfs/ntfs_names.h"
#include "engine/fs/ntfs/ntfs_sizes.h"
#include "engine/fs/ntfs/ntfs_volume.h"
#include "foundation/debug_log.h"
#include "foundation/endian.h"

using namespace ntfs;

// What a traversal does with each entry: `Visit` answers ZK_OK to go on, or sets `stop` (the walk
// ends with `result`).
struct NTFS_INDEX::VISITOR {
  virtual ~VISITOR() = default;
  // // A nonzero answer aborts the walk as an error and caches nothing; to stop and keep the
  // entry's block, answer ZK_OK with `stop` set.
  virtual ZKRESULT Visit(const std::uint8_t* entry) = 0;
  virtual ZKRESULT Block(std::uint8_t*) { return ZK_OK; }
  bool stop = false;
  // // Set by VisitNode; VisitSubNode compares it with its block's address range to decide which
  // block to keep.
  const std::uint8_t* stoppedAt = nullptr;  // the entry that stopped the walk
};

NTFS_INDEX::~NTFS_INDEX() {
  if (flags_ & kOpen) Close();
}

std::uint32_t NTFS_INDEX::GetClusterSize() const { return file_ ? file_->Volume()->GetBytesPerCluster() : 0; }
NTFS_FILESYSTEM* NTFS_INDEX::GetFileSystem() const { return file_ ? file_->Volume() : nullptr; }

ZKRESULT NTFS_INDEX::Open(NTFS_FRS* file, std::uint32_t mode, std::int32_t nameLength, const char16_t* name) {
  // // This comes before the argument checks, so even a refused call leaves a previously open
  // handle closed.
  if (flags_ & kOpen) Close();
  if (!file || nameLength < 0 || (nameLength > 0 && !name)) return ERR_INVALID_PARAMETER;
  if (mode == 1) return ERR_NTFS_BAD_MODE;
  file_ = file;
  name_.assign(name, name + nameLength);
  // // The terminator is not part of the name: lengths taken from name_ must use size() - 1.
  name_.push_back(0);
  ZKRESULT r = file->OpenAttribute(ATTR_MODE_RESIDENT, ATTR_INDEX_ROOT, nameLength, name_.data(), -1, &root_);
  std::uint32_t length = 0;
  const std::uint8_t* value = r == ZK_OK ? root_->GetResidentValue(&length) : nullptr;
  if (r == ZK_OK && (!value || length < sizeof(INDEX_ROOT_VALUE) + sizeof(INDEX_HEADER))) r = ERR_NTFS_INDEX_NODE;
  if (r == ZK_OK) {
    const auto* root = reinterpret_cast<const INDEX_ROOT_VALUE*>(value);
    collation_ = root->collationRule.Get();
    blockSize_ = root->bytesPerIndexBlock.Get();
    r = file->OpenAttribute(ATTR_MODE_NON_RESIDENT, ATTR_INDEX_ALLOCATION, nameLength, name_.data(), -1, &allocation_);
    // // An index small enough to fit its root has no allocation. The block size goes unchecked
    // then, as VisitSubNode refuses to read blocks without this attribute.
    if (r == ERR_NTFS_NO_ATTRIBUTE) {
      allocation_ = nullptr;
      r = ZK_OK;
    } else if (r == ZK_OK) {
      const std::uint32_t expected =
          NtfsBlockSize(static_cast<std::int8_t>(root->clustersPerIndexBlock), GetClusterSize());
      // // Agreement with the size code is not enough, a block must also be whole sectors: 4096 is
      // eight of 512 bytes, while 256 or 700 is refused.
      if (blockSize_ != expected || blockSize_ < kSectorSize || blockSize_ % kSectorSize) r = ERR_NTFS_INDEX_BLOCK_SIZE;
    }
  }
  if (r != ZK_OK) {
    // // Close copes with a half-opened handle because it tests each pointer; its own result is
    // dropped in favour of the first error.
    Close();
    return r;
  }
  flags_ = kOpen;
  return ZK_OK;
}

// // Both attributes are closed even if the first close fails, and the earlier error is answered.
// file_ is still needed for that, so it is cleared afterwards.
ZKRESULT NTFS_INDEX::Close() {
  DropCachedBlock();
  flags_ = 0;
  ZKRESULT r = ZK_OK;
  if (file_) {
    if (allocation_) r = file_->CloseAttribute(allocation_);
    if (root_) {
      ZKRESULT c = file_->CloseAttribute(root_);
      if (r == ZK_OK) r = c;
    }
  }
  allocation_ = nullptr;
  root_ = nullptr;
  file_ = nullptr;
  name_.clear();
  return r;
}

// // Discards a change marked with kBlockChanged without writing it, and invalidates entry
// pointers into the block.
void NTFS_INDEX::DropCachedBlock() {
  cached_.clear();
  cached_.shrink_to_fit();
  flags_ &= ~(kBlockCached | kBlockChanged);
  cachedVcn_ = 0;
}

std::uint32_t NTFS_INDEX::VcnUnit() const {
  // Blocks of a cluster or more are addressed in clusters, smaller ones in 512-byte units (several
  // blocks then share a cluster).
  const std::uint32_t bpc = GetClusterSize();
  return blockSize_ >= bpc ? bpc : kSectorSize;
}

// // With blocks and clusters of 4096 bytes, VCN 3 lies at byte 3 * 4096 = 12288. With 4096-byte
// blocks in 65536-byte clusters the second block is VCN 8, at 8 * 512 = 4096.
std::uint64_t NTFS_INDEX::BlockOffset(std::uint64_t vcn) const { return vcn * VcnUnit(); }

ZKRESULT NTFS_INDEX::Traverse(VISITOR& visitor) {
  if (!(flags_ & kOpen)) return ERR_NTFS_NOT_OPEN;
  DropCachedBlock();
  std::uint32_t length = 0;
  const std::uint8_t* value = root_->GetResidentValue(&length);
  if (!value || length < sizeof(INDEX_ROOT_VALUE) + sizeof(INDEX_HEADER)) return ERR_NTFS_INDEX_NODE;
  const std::uint8_t* header = value + sizeof(INDEX_ROOT_VALUE);
  const auto* h = reinterpret_cast<const INDEX_HEADER*>(header);
  // // Header offsets count from the INDEX_HEADER, not from the value's start. The sums are 64-bit
  // so that a huge damaged offset cannot wrap round and pass the range test.
  const std::uint64_t first = sizeof(INDEX_ROOT_VALUE) + std::uint64_t{h->entriesOffset.Get()};
  std::uint64_t end = sizeof(INDEX_ROOT_VALUE) + std::uint64_t{h->indexLength.Get()};
  if (end > length) end = length;
  if (first > end) return ERR_NTFS_INDEX_NODE;
  bool stopped = false;
  return VisitNode(visitor, value + first, value + end, 0, &stopped);
}

// Visits a node's entries in order, each after its sub-node, up to the end entry.
ZKRESULT NTFS_INDEX::VisitNode(VISITOR& visitor, const std::uint8_t* p, const std::uint8_t* end, std::uint32_t depth,
                               bool* stopped) {
  while (p + sizeof(INDEX_ENTRY) <= end) {
    const auto* e = reinterpret_cast<const INDEX_ENTRY*>(p);
    const std::uint32_t length = e->length.Get();
    const std::uint16_t flags = e->flags.Get();
    // // A sub-node VCN takes the last 8 bytes of its entry, hence the larger minimum.
    const std::uint32_t least = (flags & INDEX_ENTRY_NODE) ? sizeof(INDEX_ENTRY) + 8 : sizeof(INDEX_ENTRY);
    // // The minimum also rules out a zero length, which would keep p in place forever.
    if (length < least || length % 8 || length > static_cast<std::size_t>(end - p)) return ERR_NTFS_INDEX_NODE;
    if (!(flags & INDEX_ENTRY_END) && sizeof(INDEX_ENTRY) + e->keyLength.Get() > length) return ERR_NTFS_INDEX_NODE;
    if (flags & INDEX_ENTRY_NODE) {
      if (ZKRESULT r = VisitSubNode(visitor, p, depth, stopped)) return r;
      // // ZK_OK alone does not tell a finished subtree from a stopped walk, so the flag carries
      // the stop up through every level.
      if (*stopped) return ZK_OK;
    }
    // // Tested after the descent: the end entry has no key to visit, but its sub-node holds the
    // keys greater than all others in the node.
    if (flags & INDEX_ENTRY_END) return ZK_OK;
    if (ZKRESULT r = visitor.Visit(p)) return r;
    if (visitor.stop) {
      visitor.stoppedAt = p;
      *stopped = true;
      return ZK_OK;
    }
    p += length;
  }
  // // The bytes ran out before an end entry, so the node is malformed even if its entries were
  // visited already.
  return ERR_NTFS_INDEX_NODE;
}

ZKRESULT NTFS_INDEX::VisitSubNode(VISITOR& visitor, const std::uint8_t* entry, std::uint32_t depth, bool* stopped) {
  if (!allocation_) return ERR_NTFS_NO_INDEX_ALLOCATION;
  // // The root is depth 0, so up to 32 levels of blocks can lie below it.
  if (depth >= kMaxDepth) return ERR_NTFS_INDEX_NODE;
  const auto* e = reinterpret_cast<const INDEX_ENTRY*>(entry);
  const std::uint64_t vcn = zk::LoadLE64(entry + e->length.Get() - 8);
  // // Each level owns its buffer: the parent's entries must stay readable when the recursion
  // returns to them.
  std::vector<std::uint8_t> block(blockSize_);
  if (ZKRESULT r = allocation_->ReadIndexBlock(BlockOffset(vcn), blockSize_, block.data())) return r;
  // // Called before the header is parsed, so a change the callback makes to the block is what
  // gets walked.
  if (ZKRESULT r = visitor.Block(block.data())) return r;
  const std::uint32_t headerAt = sizeof(INDEX_BLOCK_HEADER);
  const auto* h = reinterpret_cast<const INDEX_HEADER*>(block.data() + headerAt);
  const std::uint64_t first = headerAt + std::uint64_t{h->entriesOffset.Get()};
  std::uint64_t end = headerAt + std::uint64_t{h->indexLength.Get()};
  if (end > blockSize_) end = blockSize_;
  if (first > end) return ERR_NTFS_INDEX_NODE;
  if (ZKRESULT r = VisitNode(visitor, block.data() + first, block.data() + end, depth + 1, stopped)) return r;
  // The block stays cached only when it holds the entry that ended the walk: the caller may
  // change that entry and write the block back.
  if (*stopped && !(flags_ & kBlockCached) && visitor.stoppedAt >= block.data() &&
      visitor.stoppedAt < block.data() + block.size()) {
    // // Moving the vector keeps its heap buffer, so stoppedAt still points at the entry, now
    // inside cached_.
    cached_ = std::move(block);
    cachedVcn_ = vcn;
    flags_ |= kBlockCached;
  }
  return ZK_OK;
}

// // Tests entries one by one in walk order; the key is not used to skip subtrees, so the cost
// grows with the index. For file names keyLength counts UTF-16 units; the numeric collations
// ignore it and read 4 bytes at `key`.
ZKRESULT NTFS_INDEX::FindEntry(std::uint32_t keyLength, const void* key, const std::uint8_t** entry) {
  if (!entry || !key) return ERR_INVALID_PARAMETER;
  *entry = nullptr;
  struct FIND : VISITOR {
    std::uint32_t collation = 0;
    std::uint32_t keyLength = 0;
    const void* key = nullptr;
    ZKRESULT Visit(const std::uint8_t* p) override {
      const auto* e = reinterpret_cast<const INDEX_ENTRY*>(p);
      const std::uint32_t have = e->keyLength.Get();
      if (have == 0) return ZK_OK;
      const std::uint8_t* k = p + sizeof(INDEX_ENTRY);
      const std::uint32_t wanted = collation == COLLATION_FILE_NAME ? 0 : zk::LoadLE32(key);
      switch (collation) {
        case COLLATION_FILE_NAME: {
          if (have < sizeof(FILE_NAME_VALUE)) return ZK_OK;
          const auto* fn = reinterpret_cast<const FILE_NAME_VALUE*>(k);
          const std::uint32_t n = fn->nameLength;
          // // A key too short for the fixed part is passed over, but a name running past its key
          // ends the search as damage.
          if (sizeof(FILE_NAME_VALUE) + 2u * n > have) return ERR_NTFS_INDEX_NODE;
          // The stored name is unaligned: compare a copy.
          char16_t stored[kMaxNameLength + 1];
          for (std::uint32_t i = 0; i < n; ++i) stored[i] = zk::LoadLE16(k + sizeof(FILE_NAME_VALUE) + 2 * i);
          stop = NtfsCompareNames(keyLength, static_cast<const char16_t*>(key), n, stored) == 0;
          break;
        }
        case COLLATION_SECURITY_HASH: {
          if (have < 4) return ZK_OK;
          stop = zk::LoadLE32(k) == wanted;
          break;
        }
        case COLLATION_ULONG: {
          // // The id is read at byte 24 of the entry, so 24 + 4 = 28 bytes must be there.
          if (e->length.Get() < 28) return ZK_OK;
          stop = zk::LoadLE32(p + 24) == wanted;
          break;
        }
        default:
          // // Reached only at an entry with a key: an index without any answers ZK_OK and no
          // match, whatever its collation.
          return ERR_INVALID_PARAMETER;
      }
      return ZK_OK;
    }
  } find;
  find.collation = collation_;
  find.keyLength = keyLength;
  find.key = key;
  if (ZKRESULT r = Traverse(find)) return r;
  if (find.stop) *entry = find.stoppedAt;
  return ZK_OK;
}

ZKRESULT NTFS_INDEX::Walk(ENTRY_CALLBACK entryCallback, BLOCK_CALLBACK blockCallback, void* user) {
  if (!entryCallback) return ERR_INVALID_PARAMETER;
  struct WALK : VISITOR {
    ENTRY_CALLBACK onEntry = nullptr;
    BLOCK_CALLBACK onBlock = nullptr;
    NTFS_ATTRIBUTE* allocation = nullptr;
    std::uint32_t blockSize = 0;
    void* user = nullptr;
    ZKRESULT answer = ZK_OK;
    ZKRESULT Visit(const std::uint8_t* p) override {
      if (reinterpret_cast<const INDEX_ENTRY*>(p)->keyLength.Get() == 0) return ZK_OK;
      // // The callback's answer is kept aside and turned into a stop, not returned as an error,
      // since an error would lose the block of the stopping entry.
      answer = onEntry(p, user);
      stop = answer != ZK_OK;
      return ZK_OK;
    }
    ZKRESULT Block(std::uint8_t* block) override { return onBlock ? onBlock(allocation, blockSize, block) : ZK_OK; }
  } walk;
  walk.onEntry = entryCallback;
  walk.onBlock = blockCallback;
  // // Null when the index is all in its root; the block callback is not called then.
  walk.allocation = allocation_;
  walk.blockSize = blockSize_;
  walk.user = user;
  if (ZKRESULT r = Traverse(walk)) return r;
  return walk.answer;
}

ZKRESULT NTFS_INDEX::WriteCachedBlock() {
  if (!(flags_ & kOpen)) return ERR_NTFS_NOT_OPEN;
  // // An entry found in the root leaves no cached block, so a change to it cannot be written this
  // way.
  if (!(flags_ & kBlockCached) || !allocation_) return ERR_NTFS_NON_RESIDENT;
  // // kBlockChanged is not required for the write, and it stays set if the write fails.
  if (ZKRESULT r = allocation_->WriteIndexBlock(BlockOffset(cachedVcn_), blockSize_, cached_.data())) return r;
  flags_ &= ~kBlockChanged;
  return ZK_OK;
}
