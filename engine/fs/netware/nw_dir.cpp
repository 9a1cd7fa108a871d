/*
 * Holds a NetWare volume's directory table in memory as one run of 128-byte entries, and checks,
 * edits and writes it back. load() comes first: it fills the table, the entry count and the two
 * block lists that the other methods index by. Edits go through getEntryForWrite, which marks the
 * table changed, and reach the disk only through write(). The suballocation heads are a cache
 * collected from the entries, so updateMovedBlocks collects them again when it changes one. Chain
 * heads found here go to NWFat to be freed, or into a Bitmap to be compared with the FAT's chains.
 */
#include "engine/fs/netware/nw_dir.h"

#include <cstring>

#include "engine/fs/netware/nw_fat.h"
#include "engine/fs/netware/nw_volume.h"
#include "foundation/bitmap.h"
#include "foundation/endian.h"
#include "foundation/error_mgr.h"

namespace {
inline constexpr std::uint32_t kSeverityWarning = 64;
// The heads fill a node from byte 16 to its end: 16 + 28 * 4 = 128.
inline constexpr std::uint32_t kHeadsPerNode = 28;
inline constexpr std::uint32_t kMaxSubAllocChains = 128;
}  // namespace

ZKRESULT NWDir::load() {
  NWFat* fat = nullptr;
  // The FAT is held until releaseFat below, so errors met during the walk are kept in r and
  // returned only after the release.
  if (ZKRESULT r = m_pVol->getFat(&fat)) return r;
  const std::uint32_t blocks = m_pVol->getBlocksInVolume();
  std::uint32_t d = m_pVol->getFirstDirBlock(), m = m_pVol->getMirrorDirBlock();
  ZKRESULT r = ZK_OK;
  std::vector<std::uint32_t> primary, mirror;
  // The value of a block is its sequence number in the chain, so a first block must have 0. The
  // range test stands before it because value() is indexed by the block.
  if (d >= blocks || fat->value(d) != 0) r = ERR_NW_DIR_BLOCK;
  else if (m >= blocks || fat->value(m) != 0) r = ERR_NW_MIRROR_DIR_BLOCK;
  // Both chains together; the sequence numbers must rise by one, so no walk is longer than the
  // volume.
  while (r == ZK_OK) {
    primary.push_back(d);
    mirror.push_back(m);
    const std::uint32_t nd = fat->link(d), nm = fat->link(m);
    // The walk stops as soon as either chain ends, so both lists come out equally long and one
    // index serves for a block and its mirror here and in write().
    if (nd == FAT_CHAIN_END || nm == FAT_CHAIN_END) break;
    // A chain numbered 0, 1, 2 passes. A link back to a block already met finds a lower number
    // than the one expected, so a ring ends here as an error.
    if (nd >= blocks || nm >= blocks || fat->value(nd) != fat->value(d) + 1 || fat->value(nm) != fat->value(m) + 1) {
      r = ERR_NW_DIR_CHAIN;
      break;
    }
    d = nd;
    m = nm;
  }
  m_pVol->releaseFat(&fat);
  if (r != ZK_OK) return r;
  const std::uint32_t bpb = m_pVol->getBytesPerBlock();
  table_.assign(primary.size() * std::size_t{bpb}, 0);
  for (std::size_t i = 0; i < primary.size(); ++i) {
    // A failed primary read is made good from the mirror block of the same index, into the same
    // place in the table. Only when both copies of one block fail does the load fail, with the
    // mirror's error.
    if (m_pVol->readBlock(primary[i], table_.data() + i * bpb) != ZK_OK)
      if (ZKRESULT rm = m_pVol->readBlock(mirror[i], table_.data() + i * bpb)) return rm;
  }
  total_ = static_cast<std::uint32_t>(table_.size() / kNwDirEntrySize);
  primaryBlocks_ = std::move(primary);
  mirrorBlocks_ = std::move(mirror);
  dirty_ = false;
  return ZK_OK;
}

// The marker goes into the first four bytes, the field parentOf reads, so a cleared entry has
// parent -1 and the scans that skip negative parents pass over it.
void NWDir::clearEntry(std::uint32_t index) {
  std::uint8_t* e = getEntryForWrite(index);
  std::memset(e, 0, kNwDirEntrySize);
  zk::StoreLE32(e, static_cast<std::uint32_t>(kNwDirEntryFree));
}

ZKRESULT NWDir::write() {
  if (!dirty_) return ZK_OK;
  const std::uint32_t bpb = m_pVol->getBytesPerBlock();
  for (std::size_t i = 0; i < primaryBlocks_.size(); ++i) {
    const std::uint8_t* block = table_.data() + i * bpb;
    // Both copies of a block are written before the next block. After an error dirty_ is still
    // set, so another call starts again from the first block and brings the two copies level.
    if (ZKRESULT r = m_pVol->writeBlock(primaryBlocks_[i], block)) return r;
    if (ZKRESULT r = m_pVol->writeBlock(mirrorBlocks_[i], block)) return r;
  }
  dirty_ = false;
  return ZK_OK;
}

// Scans the table for heads whose old block number is set in `moved`. With moves[500] = 620, a
// file entry with head 500 gets 620. Deleted files are followed too, since only the directory flag
// is tested, so a later purge still frees the right chain.
ZKRESULT NWDir::updateMovedBlocks(const std::uint32_t* moves, const Bitmap& moved, bool ownBlocks) {
  // The numbers are those before the move, which a shrunk volume may no longer reach.
  const auto isMoved = [&](std::uint32_t b) { return moved.IsSet(b); };
  // A head field at `offset` of entry i that names a moved block names its new place.
  const auto follow = [&](std::uint32_t i, std::uint32_t offset) {
    const std::uint32_t h = zk::LoadLE32(getEntry(i) + offset);
    // A value with the top bit set is no block number, so it is ruled out before it is used as an
    // index into the bitmap. Testing first also keeps an unaffected entry from marking the table
    // changed.
    if ((h & kNwFatTopBit) || !isMoved(h)) return false;
    zk::StoreLE32(getEntryForWrite(i) + offset, moves[h]);
    return true;
  };
  bool nodesChanged = false;
  for (std::uint32_t i = 0; i < total_; ++i) {
    const std::int32_t kind = parentOf(i);
    if (kind == kNwEntrySubAlloc) {
      for (std::uint32_t k = 0; k < kHeadsPerNode; ++k) {
        const std::uint32_t h = zk::LoadLE32(getEntry(i) + 16 + 4 * k);
        // A zero slot in a node is unused and must not be taken for block 0.
        if (h && follow(i, 16 + 4 * k)) nodesChanged = true;
      }
    } else if (kind == kNwEntryRoot) {
      for (std::uint32_t offset : {104u, 108u})
        if (zk::LoadLE32(getEntry(i) + offset)) follow(i, offset);  // 0: no chain
    } else if (kind >= 0 && !(getEntry(i)[9] & kNwFlagDirectory)) {
      const std::uint8_t type = getEntry(i)[10];
      if (type == 0) follow(i, 52);
      else if (type == 1) follow(i, 44);
    }
  }
  if (ownBlocks)
    for (auto* list : {&primaryBlocks_, &mirrorBlocks_})
      for (std::uint32_t& b : *list)
        if (isMoved(b)) b = moves[b];
  // suballocHeads_ still holds the old numbers at this point, and markUsedBlocks would walk the
  // wrong chains from them.
  return nodesChanged ? collectSuballocChains() : ZK_OK;
}

std::vector<bool> NWDir::entriesToPurge() const {
  // An entry goes when it is deleted or when its parent goes: a purged directory takes its whole
  // subtree with it, so that no entry is left naming a freed entry as its parent. Each entry is
  // decided once: the walk up from an entry stops at the first entry already decided, and the
  // entries passed on the way take its answer.
  enum : std::uint8_t { kOpen, kKeep, kPurge, kOnPath };
  // Entry 0 is never given a state: a walk that reaches a parent of 0 stops there, and the root is
  // never purged.
  std::vector<std::uint8_t> state(total_, kOpen);
  std::vector<std::uint32_t> path;
  for (std::uint32_t i = 1; i < total_; ++i) {
    std::uint8_t verdict = kKeep;
    path.clear();
    for (std::uint32_t j = i;;) {
      if (state[j] == kKeep || state[j] == kPurge) {
        verdict = state[j];
        break;
      }
      if (state[j] == kOnPath) break;  // parents that lead round in a ring: nothing above to follow
      const std::int32_t parent = parentOf(j);
      const std::uint8_t* e = getEntry(j);
      // The order of these tests matters. A deleted entry goes even when it lies directly in the
      // root. A deleted directory spared by the filter falls through to its parent, so it can
      // still go with a purged directory above it.
      if (parent < 0) {
        verdict = kKeep;
      } else if ((e[9] & kNwFlagsDeleted) && !((e[9] & kNwFlagDirectory) && (filter_ & 2))) {
        verdict = kPurge;
      } else if (parent == 0 || static_cast<std::uint32_t>(parent) >= total_) {
        verdict = kKeep;
      } else {
        state[j] = kOnPath;
        path.push_back(j);
        j = static_cast<std::uint32_t>(parent);
        continue;
      }
      state[j] = verdict;
      break;
    }
    // For a live file 5 in a deleted directory 3, the walk puts 5 on the path, decides kPurge at 3
    // and gives 5 the same here. No kOnPath mark outlives its own walk, so meeting one always
    // means a ring, whose entries are kept.
    for (std::uint32_t k : path) state[k] = verdict;
  }
  std::vector<bool> purge(total_, false);
  for (std::uint32_t i = 1; i < total_; ++i) purge[i] = state[i] == kPurge;
  return purge;
}

ZKRESULT NWDir::purgeEntries(bool* purged) {
  *purged = false;
  // All verdicts are taken before the first entry is cleared, because clearing overwrites the
  // parent field that the walks follow.
  const std::vector<bool> purge = entriesToPurge();
  NWFat* fat = nullptr;
  if (ZKRESULT r = m_pVol->getFat(&fat)) return r;
  for (std::uint32_t i = 1; i < total_; ++i) {
    if (!purge[i]) continue;
    std::uint32_t head = 0;
    if (chainHeadOf(i, &head)) fat->freeChainInRange(head);
    clearEntry(i);
    *purged = true;
  }
  // Only the FAT is written here. The cleared entries stay in memory until the caller uses
  // write().
  ZKRESULT r = *purged ? fat->write() : ZK_OK;
  m_pVol->releaseFat(&fat);
  return r;
}

// The field serves two purposes: zero or more is the index of the parent entry, while a negative
// value gives the kind of entry, such as -1 for free, -3 for the root and -5 for a suballocation
// node.
std::int32_t NWDir::parentOf(std::uint32_t index) const {
  return static_cast<std::int32_t>(zk::LoadLE32(getEntry(index)));
}

// *head is also filled when its top bit makes the answer false, so callers may use it only after
// true.
bool NWDir::chainHeadOf(std::uint32_t index, std::uint32_t* head) const {
  const std::uint8_t* e = getEntry(index);
  if (e[10] == 0) *head = zk::LoadLE32(e + 52);
  else if (e[10] == 1) *head = zk::LoadLE32(e + 44);
  else return false;
  return (*head & kNwFatTopBit) == 0;
}

bool NWDir::isLiveFile(std::uint32_t index) const {
  const std::uint8_t* e = getEntry(index);
  return parentOf(index) >= 0 && !(e[9] & kNwFlagDirectory) && !(e[9] & kNwFlagsDeleted);
}

ZKRESULT NWDir::collectSuballocChains() {
  suballocHeads_.clear();
  // One chain is wanted for each 512 bytes of a block, up to the limit: 4096-byte blocks give 8,
  // 65536-byte blocks give 128.
  const std::uint32_t wanted = std::min(m_pVol->getBytesPerBlock() / 512, kMaxSubAllocChains);
  std::uint32_t node = total_ ? zk::LoadLE32(getEntry(0) + 120) : 0;
  // Each node is visited at most once: a list that comes back to a node is damaged.
  std::vector<bool> seen(total_, false);
  while (node != 0) {
    if (node >= total_ || seen[node] || parentOf(node) != kNwEntrySubAlloc) return ERR_NW_SUBALLOC_NODE;
    seen[node] = true;
    const std::uint8_t* e = getEntry(node);
    // Reaching the wanted count stops only the collecting. The nodes are still followed to the end
    // of the list, so a damaged link further on is found too.
    for (std::uint32_t k = 0; k < kHeadsPerNode && suballocHeads_.size() < wanted; ++k) {
      const std::uint32_t h = zk::LoadLE32(e + 16 + 4 * k);
      if (h) suballocHeads_.push_back(h);
    }
    node = zk::LoadLE32(e + 12);
  }
  suballocCollected_ = true;
  return ZK_OK;
}

// Either pointer may be null: without `fat` the tests that a head really starts a chain are left
// out, and without `referenced` nothing is marked.
ZKRESULT NWDir::check(ZKERRORMGR* mgr, Bitmap* referenced, const NWFat* fat) {
  const std::uint32_t blocks = m_pVol->getBlocksInVolume();
  if (total_ == 0) return LogEngineError(mgr, ERR_NW_ROOT_ENTRY, kSeverityWarning, nullptr);
  if (ZKRESULT r = collectSuballocChains())
    return r == ERR_NW_SUBALLOC_NODE ? LogEngineError(mgr, r, kSeverityWarning, nullptr) : r;
  const std::uint8_t* root = getEntry(0);
  if (parentOf(0) != kNwEntryRoot || !(root[4] & 0x10))
    if (ZKRESULT r = LogEngineError(mgr, ERR_NW_ROOT_ENTRY, kSeverityWarning, nullptr)) return r;
  for (std::uint32_t off : {104u, 108u}) {
    const std::uint32_t h = zk::LoadLE32(root + off);
    if (h && referenced) referenced->SetBit(h);
  }
  for (std::uint32_t h : suballocHeads_) {
    if (fat && (h >= blocks || !fat->isChainHead(h)))
      if (ZKRESULT r = LogEngineError(mgr, ERR_NW_SUBALLOC_HEAD, kSeverityWarning, nullptr)) return r;
    if (referenced && h < blocks) referenced->SetBit(h);
  }
  const std::uint32_t wanted = std::min(m_pVol->getBytesPerBlock() / 512, kMaxSubAllocChains);
  // Having no heads is valid, otherwise the number must be exact. Collecting stops at `wanted`, so
  // this finds too few, such as 5 where 4096-byte blocks need 8.
  if (!suballocHeads_.empty() && suballocHeads_.size() != wanted)
    if (ZKRESULT r = LogEngineError(mgr, ERR_NW_SUBALLOC_COUNT, kSeverityWarning, nullptr)) return r;
  for (std::uint32_t j = 1; j < total_; ++j) {
    const std::uint8_t* e = getEntry(j);
    const std::int32_t parent = parentOf(j);
    if (parent < 0) {
      ZKRESULT r = ZK_OK;
      // Values below -5 are unknown kinds. A suballocation node is a finding when no head was
      // collected, since the root's list then leads to none that it holds.
      if (parent < kNwEntrySubAlloc) r = LogEngineError(mgr, ERR_NW_DIR_ENTRY, kSeverityWarning, nullptr);
      else if (parent == kNwEntrySubAlloc && suballocHeads_.empty())
        r = LogEngineError(mgr, ERR_NW_SUBALLOC_COUNT, kSeverityWarning, nullptr);
      if (r) return r;
      continue;
    }
    if (static_cast<std::uint32_t>(parent) >= total_) {
      if (ZKRESULT r = LogEngineError(mgr, ERR_NW_DIR_ENTRY, kSeverityWarning, nullptr)) return r;
      continue;
    }
    if (!(getEntry(static_cast<std::uint32_t>(parent))[9] & kNwFlagDirectory) && parentOf(parent) != kNwEntryRoot)
      if (ZKRESULT r = LogEngineError(mgr, ERR_NW_PARENT_NOT_DIR, kSeverityWarning, nullptr)) return r;
    if (e[9] & kNwFlagDirectory) continue;
    const std::uint8_t kind = e[10];
    if (kind >= 2 && kind <= 4) continue;
    if (kind > 4) {
      if (ZKRESULT r = LogEngineError(mgr, ERR_NW_DIR_ENTRY, kSeverityWarning, nullptr)) return r;
      continue;
    }
    const std::uint32_t head = zk::LoadLE32(e + (kind == 0 ? 52 : 44));
    if (head & kNwFatTopBit) continue;
    if (head >= blocks) {
      if (ZKRESULT r = LogEngineError(mgr, ERR_NW_DIR_ENTRY, kSeverityWarning, nullptr)) return r;
      continue;
    }
    // Only a head of kind 0 must start a chain. A head of kind 1 is still marked below, so its
    // chain is not taken for a lost one.
    if (kind == 0 && fat && !fat->isChainHead(head))
      if (ZKRESULT r = LogEngineError(mgr, ERR_NW_FILE_HEAD, kSeverityWarning, nullptr)) return r;
    if (referenced) referenced->SetBit(head);
  }
  return ZK_OK;
}

ZKRESULT NWDir::markReferencedHeads(Bitmap* referenced) {
  const std::uint32_t blocks = m_pVol->getBlocksInVolume();
  if (total_ == 0) return ZK_OK;
  if (ZKRESULT r = collectSuballocChains()) return r;
  const auto mark = [&](std::uint32_t h) {
    if (h < blocks) referenced->SetBit(h);
  };
  for (std::uint32_t off : {104u, 108u}) mark(zk::LoadLE32(getEntry(0) + off));
  for (std::uint32_t h : suballocHeads_) mark(h);
  for (std::uint32_t j = 1; j < total_; ++j) {
    const std::uint8_t* e = getEntry(j);
    const std::int32_t parent = parentOf(j);
    // These are the entries check() also passes over, so both methods mark the same file heads.
    // Here a head outside the volume is dropped without a finding.
    if (parent < 0 || static_cast<std::uint32_t>(parent) >= total_ || (e[9] & kNwFlagDirectory) || e[10] > 1) continue;
    const std::uint32_t head = zk::LoadLE32(e + (e[10] == 0 ? 52 : 44));
    if (!(head & kNwFatTopBit)) mark(head);
  }
  return ZK_OK;
}

ZKRESULT NWDir::markUsedBlocks(Bitmap* map) {
  if (ZKRESULT r = m_pVol->markChain(map, m_pVol->getFirstDirBlock())) return r;
  if (ZKRESULT r = m_pVol->markChain(map, m_pVol->getMirrorDirBlock())) return r;
  if (total_) {
    for (std::uint32_t off : {104u, 108u}) {
      const std::uint32_t h = zk::LoadLE32(getEntry(0) + off);
      if (h)
        if (ZKRESULT r = m_pVol->markChain(map, h)) return r;
    }
  }
  // Heads collected earlier are used again. A first collection that failed left the flag false, so
  // it is tried again here.
  if (!suballocCollected_)
    if (ZKRESULT r = collectSuballocChains()) return r;
  for (std::uint32_t h : suballocHeads_)
    if (ZKRESULT r = m_pVol->markChain(map, h)) return r;
  return ZK_OK;
}
