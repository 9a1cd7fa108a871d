// The relocation walk of the shrink: directories top-down, every record written bottom-up, so that
// a record that names a moved structure is written only after the structure's new copy is whole.
#include "engine/fs/hpfs/hpfs_relocate.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <unordered_set>

#include "disk/phy_io.h"
#include "engine/fs/hpfs/hpfs_check.h"
#include "engine/fs/hpfs/hpfs_layout.h"
#include "engine/fs/hpfs/hpfs_map.h"
#include "foundation/debug_log.h"

using namespace hpfs;

namespace {

// Sectors copied per transfer while runs move (1 MiB).
inline constexpr std::uint32_t kCopyChunk = 2048;

}  // namespace

// ---- The space below the new end ----

void HPFS_SHRINK_SPACE::Init(std::uint32_t end) {
  end_ = end;
  low_ = lowAligned_ = kSystemSectors;
}

bool HPFS_SHRINK_SPACE::TakeExact(std::uint32_t count, bool align4, std::uint32_t* first) {
  const HPFS_VOLUME_MAP& m = hpfsMap();
  if (!count) return false;
  // Four aligned sectors (a dirblk) are searched from their own mark: an aligned place that is not
  // wholly free now stays so until sectors are given back below it.
  const bool dirblk = align4 && count == kDirblkSectors;
  std::uint32_t at = dirblk ? lowAligned_ : align4 ? (low_ + 3) & ~3u : low_;
  bool sawFree = false;
  while (std::uint64_t{at} + count <= end_) {
    std::uint32_t n = 0;
    while (n < count && m.IsFree(at + n)) ++n;
    if (n == count) {
      hpfsMarkUsed(at, count);
      *first = at;
      if (dirblk) lowAligned_ = at + count;
      else if (!align4 && !sawFree) low_ = at + count;
      return true;
    }
    sawFree = sawFree || n;
    at += n + 1;
    if (align4) at = (at + 3) & ~3u;
    if (dirblk) lowAligned_ = at;
    else if (!align4 && !sawFree) low_ = at;
  }
  return false;
}

std::uint32_t HPFS_SHRINK_SPACE::TakeSome(std::uint32_t count, std::uint32_t* first) {
  const HPFS_VOLUME_MAP& m = hpfsMap();
  while (low_ < end_ && !m.IsFree(low_)) ++low_;
  if (low_ >= end_ || !count) return 0;
  std::uint32_t n = 0;
  while (n < count && low_ + n < end_ && m.IsFree(low_ + n)) ++n;
  hpfsMarkUsed(low_, n);
  *first = low_;
  low_ += n;
  return n;
}

void HPFS_SHRINK_SPACE::Freed(std::uint32_t first) {
  low_ = std::min(low_, first);
  lowAligned_ = std::min(lowAligned_, first & ~3u);
}

namespace {

enum class AREA { Ea, Acl };

class HPFS_RELOCATOR {
 public:
  HPFS_RELOCATOR(zkhandle handle, std::uint32_t end, HPFS_SHRINK_SPACE* space,
                 std::vector<std::pair<std::uint32_t, std::uint32_t>>* freed)
      : handle_(handle), end_(end), space_(space), freed_(freed) {}
  // A walk that only follows the tree: nothing lies beyond its end and nothing is written, so it
  // stops where the real walk would, before the real walk's first write.
  void FollowOnly() { followOnly_ = true; }
  // The first sectors of every dirblk the walk reached.
  std::vector<std::uint32_t> Dirblks() const { return {dirblks_.begin(), dirblks_.end()}; }

  ZKRESULT Root() {
    HPFS_VOLUME_MAP& m = hpfsMap();
    const std::uint32_t old = m.super.rootFnode;
    FNODE root;
    if (ZKRESULT r = zkLogRead(handle_, old, &root, 1)) return r;
    if (root.signature != FNODE_SIGNATURE) return ERR_HPFS_DIR_READ;
    std::uint32_t lsn = old;
    if (Beyond(old, 1) && !space_->TakeExact(1, false, &lsn)) return ERR_NO_DISK_SPACE;
    bool changed = lsn != old;
    if (ZKRESULT r = Fnode(&root, lsn, lsn, &changed, 0)) return r;
    if (changed)
      if (ZKRESULT r = Write(lsn, &root, 1)) return r;
    if (lsn != old) {
      // The bitmaps first, so that the super block never names a sector the map calls free.
      if (ZKRESULT r = hpfsFlushBitmaps(handle_)) return r;
      m.super.rootFnode = lsn;
      if (ZKRESULT r = hpfsWriteSuperSpare(handle_)) return r;
      Free(old, 1);
    }
    return ZK_OK;
  }

 private:
  bool Beyond(std::uint32_t lsn, std::uint32_t count) const { return std::uint64_t{lsn} + count > end_; }
  ZKRESULT Write(std::uint32_t lsn, const void* buffer, std::uint32_t count) {
    return followOnly_ ? ZK_OK : zkLogWrite(handle_, lsn, buffer, count);
  }
  void Free(std::uint32_t lsn, std::uint32_t count) { freed_->emplace_back(lsn, count); }

  ZKRESULT Read(std::uint32_t lsn, void* buffer, std::uint32_t count) {
    if (!count || std::uint64_t{lsn} + count > hpfsMap().Sectors()) return ERR_HPFS_DIR_READ;
    return zkLogRead(handle_, lsn, buffer, count);
  }

  // A dirblk's new place: a free slot of the directory band, else four aligned sectors.
  ZKRESULT NewDirblk(std::uint32_t* lsn) {
    HPFS_VOLUME_MAP& m = hpfsMap();
    const SUPER_BLOCK& s = m.super;
    const std::uint32_t slots = std::min<std::uint32_t>(s.dirBandSectors / kDirblkSectors, kBandSectors);
    if (std::uint64_t{s.dirBandLast} < end_ && !m.dirBitmap.empty()) {
      for (; slot_ < slots; ++slot_) {
        if (!(m.dirBitmap[slot_ >> 3] >> (slot_ & 7) & 1)) continue;
        m.dirBitmap[slot_ >> 3] &= static_cast<std::uint8_t>(~(1u << (slot_ & 7)));
        m.dirBitmapDirty[(slot_ >> 3) / hpfs::kSectorSize] = true;
        *lsn = s.dirBandFirst + kDirblkSectors * slot_++;
        return ZK_OK;
      }
    }
    return space_->TakeExact(kDirblkSectors, true, lsn) ? ZK_OK : ERR_NO_DISK_SPACE;
  }

  // ---- Fnodes ----
  // The fnode `f`, whose place is (now) `lsn`, below the directory whose fnode is at `parent`,
  // `depth` directories below the root.
  ZKRESULT Fnode(FNODE* f, std::uint32_t lsn, std::uint32_t parent, bool* changed, std::uint32_t depth) {
    if (depth > kMaxDirectoryDepth) {
      DbgPrint("hpfsRelocateTree: directories nested deeper than %lu levels below fnode %lu\n",
               static_cast<unsigned long>(kMaxDirectoryDepth), static_cast<unsigned long>(lsn));
      return ERR_HPFS_PARENT_PTR;
    }
    if (f->parent != parent) {
      f->parent = parent;
      *changed = true;
    }
    if (ZKRESULT r = Area(f, lsn, AREA::Ea, changed)) return r;
    if (ZKRESULT r = Area(f, lsn, AREA::Acl, changed)) return r;
    if (f->flags & FNODE_DIRECTORY) {
      if ((f->alloc.flags & ALLOC_INTERNAL) || f->alloc.usedEntries < 1) return ERR_HPFS_DIR_NOT_LEAF;
      auto* leaf = reinterpret_cast<ALLOC_LEAF*>(f->entries);
      const std::uint32_t top = leaf->diskSector;
      std::uint32_t to = top;
      if (Beyond(top, kDirblkSectors))
        if (ZKRESULT r = NewDirblk(&to)) return r;
      if (ZKRESULT r = Dirblk(top, to, lsn, lsn, depth, 0)) return r;
      if (to != top) {
        leaf->diskSector = to;
        *changed = true;
      }
      return ZK_OK;
    }
    return Tree(&f->alloc, f->entries, lsn, true, changed);
  }

  // ---- Dirblks ----
  // The dirblk at `from` goes to `to` (the same place when it stays); its parent field becomes
  // `parent` and its special entry names `dirFnode`. It lies `level` dirblks below its
  // directory's top one, the directory `depth` levels below the root.
  ZKRESULT Dirblk(std::uint32_t from, std::uint32_t to, std::uint32_t parent, std::uint32_t dirFnode, std::uint32_t depth,
                  std::uint32_t level) {
    if (level > kMaxTreeDepth || !dirblks_.insert(from).second) return ERR_HPFS_DIRBLK;
    auto block = std::make_unique<DIRBLK>();
    if (ZKRESULT r = Read(from, block.get(), kDirblkSectors)) return r;
    if (block->signature != DIRBLK_SIGNATURE || block->self != from) return ERR_HPFS_DIRBLK;
    bool changed = to != from;
    block->self = to;
    if (block->parent != parent) {
      block->parent = parent;
      changed = true;
    }
    auto* base = reinterpret_cast<std::uint8_t*>(block.get());
    std::vector<DIRENT*> entries;
    const std::uint32_t used = std::min<std::uint32_t>(block->firstFree, kDirblkBytes);
    for (std::uint32_t at = kDirblkHeaderBytes;;) {
      if (at + sizeof(DIRENT) > used) return ERR_HPFS_DIRENT;
      auto* e = reinterpret_cast<DIRENT*>(base + at);
      if (e->length < sizeof(DIRENT) || at + e->length > kDirblkBytes ||
          sizeof(DIRENT) + e->nameLength + ((e->flags & DIRENT_DOWN) ? 4 : 0) > e->length)
        return ERR_HPFS_DIRENT;
      entries.push_back(e);
      if (e->flags & DIRENT_END) break;
      at += e->length;
    }
    // The fnodes the entries name, read in runs of consecutive sectors.
    std::vector<FNODE> fnodes;
    if (ZKRESULT r = ReadFnodes(entries, &fnodes)) return r;
    std::vector<std::size_t> files;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      DIRENT* e = entries[i];
      if (e->flags & DIRENT_DOWN) {
        std::uint8_t* pointer = reinterpret_cast<std::uint8_t*>(e) + e->length - 4;
        const std::uint32_t child = zk::LoadLE32(pointer);
        std::uint32_t moved = child;
        if (Beyond(child, kDirblkSectors))
          if (ZKRESULT r = NewDirblk(&moved)) return r;
        if (ZKRESULT r = Dirblk(child, moved, to, dirFnode, depth, level + 1)) return r;
        if (moved != child) {
          zk::StoreLE32(pointer, moved);
          changed = true;
        }
      }
      if (e->flags & DIRENT_SPECIAL) {
        if (e->fnode != dirFnode) {
          e->fnode = dirFnode;
          changed = true;
        }
        continue;
      }
      if (e->flags & DIRENT_END) continue;
      const std::uint32_t old = e->fnode;
      FNODE& f = fnodes[i];
      if (f.signature != FNODE_SIGNATURE || !fnodesSeen_.insert(old).second) return ERR_HPFS_DIR_READ;
      if (Batched(f)) {
        files.push_back(i);
        continue;
      }
      std::uint32_t lsn = old;
      if (Beyond(old, 1) && !space_->TakeExact(1, false, &lsn)) return ERR_NO_DISK_SPACE;
      bool fnodeChanged = lsn != old;
      if (ZKRESULT r = Fnode(&f, lsn, dirFnode, &fnodeChanged, depth + 1)) return r;
      if (fnodeChanged)
        if (ZKRESULT r = Write(lsn, &f, 1)) return r;
      if (lsn != old) {
        e->fnode = lsn;
        changed = true;
        Free(old, 1);
      }
    }
    if (ZKRESULT r = Files(entries, &fnodes, files, dirFnode, depth, &changed)) return r;
    if (changed)
      if (ZKRESULT r = Write(to, block.get(), kDirblkSectors)) return r;
    if (to != from) Free(from, kDirblkSectors);
    return ZK_OK;
  }

  // A file whose moves write only sectors nothing names yet (its data, its allocation sectors, the
  // values its fnode names): no area outside the fnode is rewritten where it stands.
  static bool Batched(const FNODE& f) {
    if ((f.flags & FNODE_DIRECTORY) || f.eaExternalLength != 0 || f.aclExternalLength != 0) return false;
    // Values of the attributes inside the fnode that are kept outside it: left to the ordered walk.
    const std::size_t end = std::min<std::size_t>(std::size_t{f.aclFnodeLength} + f.eaFnodeLength, sizeof(f.area));
    for (std::size_t at = 0; at + 5 <= end;) {
      if (f.area[at] & 1) return false;
      at += 5 + f.area[at + 1] + zk::LoadLE16(&f.area[at + 2]);
    }
    return true;
  }

  // The files of one dirblk, moved together: first the copies of their data and allocation trees,
  // made durable with one sync; then their fnodes, made durable with another, before the dirblk
  // that names the fnodes' new places is written. A cut leaves each file at its old or its new
  // place, both whole.
  ZKRESULT Files(const std::vector<DIRENT*>& entries, std::vector<FNODE>* fnodes, const std::vector<std::size_t>& files,
                 std::uint32_t dirFnode, std::uint32_t depth, bool* changed) {
    if (files.empty()) return ZK_OK;
    std::vector<std::uint32_t> places(files.size());
    std::vector<bool> rewritten(files.size(), false);
    {
      UNORDERED_WRITES copies;
      batching_ = true;
      for (std::size_t k = 0; k < files.size(); ++k) {
        const std::uint32_t old = entries[files[k]]->fnode;
        places[k] = old;
        if (Beyond(old, 1) && !space_->TakeExact(1, false, &places[k])) {
          batching_ = false;
          return ERR_NO_DISK_SPACE;
        }
        bool fnodeChanged = places[k] != old;
        if (ZKRESULT r = Fnode(&(*fnodes)[files[k]], places[k], dirFnode, &fnodeChanged, depth + 1)) {
          batching_ = false;
          return r;
        }
        rewritten[k] = fnodeChanged;
      }
      batching_ = false;
      if (ZKRESULT r = copies.End()) return r;
    }
    {
      UNORDERED_WRITES records;
      for (std::size_t k = 0; k < files.size(); ++k)
        if (rewritten[k])
          if (ZKRESULT r = Write(places[k], &(*fnodes)[files[k]], 1)) return r;
      if (ZKRESULT r = records.End()) return r;
    }
    for (std::size_t k = 0; k < files.size(); ++k) {
      DIRENT* e = entries[files[k]];
      if (places[k] == e->fnode) continue;
      Free(e->fnode, 1);
      e->fnode = places[k];
      *changed = true;
    }
    return ZK_OK;
  }

  ZKRESULT ReadFnodes(const std::vector<DIRENT*>& entries, std::vector<FNODE>* fnodes) {
    std::vector<std::pair<std::uint32_t, std::size_t>> order;
    for (std::size_t i = 0; i < entries.size(); ++i)
      if (!(entries[i]->flags & (DIRENT_SPECIAL | DIRENT_END))) order.emplace_back(entries[i]->fnode, i);
    fnodes->assign(entries.size(), FNODE{});
    std::sort(order.begin(), order.end());
    std::vector<FNODE> run;
    for (std::size_t i = 0; i < order.size();) {
      std::size_t j = i + 1;
      while (j < order.size() && order[j].first == order[j - 1].first + 1) ++j;
      run.resize(j - i);
      if (ZKRESULT r = Read(order[i].first, run.data(), static_cast<std::uint32_t>(j - i))) return r;
      for (std::size_t k = i; k < j; ++k) (*fnodes)[order[k].second] = run[k - i];
      i = j;
    }
    return ZK_OK;
  }

  // ---- Allocation trees ----
  // The runs and allocation sectors of a tree, in order.
  ZKRESULT Gather(const ALLOC_HEADER& h, const std::uint8_t* entries, bool inFnode, std::vector<ALLOC_LEAF>* runs,
                  std::vector<std::uint32_t>* alsecs, std::uint32_t depth) {
    if (depth > kMaxTreeDepth) return ERR_HPFS_ALSEC;
    const bool internal = h.flags & ALLOC_INTERNAL;
    const std::uint32_t capacity = inFnode ? (internal ? kFnodeNodes : kFnodeLeaves) : (internal ? kAlsecNodes : kAlsecLeaves);
    if (h.usedEntries > capacity) return ERR_HPFS_ALLOC_COUNT;
    for (std::uint32_t i = 0; i < h.usedEntries; ++i) {
      if (!internal) {
        runs->push_back(reinterpret_cast<const ALLOC_LEAF*>(entries)[i]);
        continue;
      }
      const std::uint32_t child = reinterpret_cast<const ALLOC_NODE*>(entries)[i].child;
      if (!alsecsSeen_.insert(child).second) return ERR_HPFS_ALSEC;
      ALLOC_SECTOR sector;
      if (ZKRESULT r = Read(child, &sector, 1)) return r;
      if (sector.signature != ALSEC_SIGNATURE || sector.self != child) return ERR_HPFS_ALSEC;
      alsecs->push_back(child);
      if (ZKRESULT r = Gather(sector.alloc, sector.entries, false, runs, alsecs, depth + 1)) return r;
    }
    return ZK_OK;
  }

  // Runs with every part at or beyond the end copied below it. Parts that follow each other in
  // the file are gathered into the pieces the space gives, so that a scattered file comes back in
  // as few runs (and writes) as the free space allows. The copies go to places nothing names yet:
  // they are synced together before the caller writes the record that names them.
  ZKRESULT MoveRuns(const std::vector<ALLOC_LEAF>& runs, std::vector<ALLOC_LEAF>* out) {
    struct PART {
      std::uint32_t file, length, disk;
      bool moves;
    };
    std::vector<PART> parts;
    for (const ALLOC_LEAF& run : runs) {
      const std::uint32_t disk = run.diskSector, length = run.length, file = run.fileSector;
      const std::uint32_t stay = disk >= end_ ? 0 : std::min(length, end_ - disk);
      if (stay) parts.push_back({file, stay, disk, false});
      if (stay < length) parts.push_back({file + stay, length - stay, disk + stay, true});
    }
    // Batched files are made durable together by the caller.
    std::unique_ptr<UNORDERED_WRITES> unordered(batching_ ? nullptr : new UNORDERED_WRITES);
    std::vector<std::uint8_t> buffer;
    for (std::size_t i = 0; i < parts.size();) {
      if (!parts[i].moves) {
        out->push_back(ALLOC_LEAF{LeU32(parts[i].file), LeU32(parts[i].length), LeU32(parts[i].disk)});
        ++i;
        continue;
      }
      std::size_t j = i;
      std::uint64_t total = 0;
      while (j < parts.size() && parts[j].moves && (j == i || parts[j].file == parts[j - 1].file + parts[j - 1].length))
        total += parts[j++].length;
      std::size_t source = i;
      std::uint32_t offset = 0, file = parts[i].file;
      for (std::uint64_t done = 0; done < total;) {
        std::uint32_t first = 0;
        const std::uint32_t n = space_->TakeSome(static_cast<std::uint32_t>(std::min<std::uint64_t>(total - done, 0xFFFFFFFFu)), &first);
        if (!n) return ERR_NO_DISK_SPACE;
        for (std::uint32_t c = 0; c < n;) {
          const std::uint32_t chunk = std::min(kCopyChunk, n - c);
          buffer.resize(std::size_t{chunk} * hpfs::kSectorSize);
          for (std::uint32_t filled = 0; filled < chunk;) {
            const PART& from = parts[source];
            const std::uint32_t k = std::min(chunk - filled, from.length - offset);
            if (ZKRESULT r = zkLogRead(handle_, from.disk + offset, &buffer[std::size_t{filled} * hpfs::kSectorSize], k)) return r;
            filled += k;
            offset += k;
            if (offset == from.length) {
              ++source;
              offset = 0;
            }
          }
          if (ZKRESULT r = zkLogWrite(handle_, first + c, buffer.data(), chunk)) return r;
          c += chunk;
        }
        out->push_back(ALLOC_LEAF{LeU32(file), LeU32(n), LeU32(first)});
        file += n;
        done += n;
      }
      for (std::size_t k = i; k < j; ++k) Free(parts[k].disk, parts[k].length);
      i = j;
    }
    return unordered ? unordered->End() : ZK_OK;
  }

  ZKRESULT NewAlsec(std::uint32_t parent, bool parentIsFnode, bool internal, std::uint32_t* lsn, ALLOC_SECTOR* s) {
    if (!space_->TakeExact(1, false, lsn)) return ERR_NO_DISK_SPACE;
    *s = ALLOC_SECTOR{};
    s->signature = ALSEC_SIGNATURE;
    s->self = *lsn;
    s->parent = parent;
    s->alloc.flags = static_cast<std::uint8_t>((internal ? ALLOC_INTERNAL : 0) | (parentIsFnode ? ALLOC_PARENT_IS_FNODE : 0));
    return ZK_OK;
  }

  static void SetLeaves(ALLOC_HEADER* h, std::uint8_t* entries, const ALLOC_LEAF* runs, std::size_t n, std::uint32_t capacity) {
    h->flags = static_cast<std::uint8_t>(h->flags & ~ALLOC_INTERNAL);
    h->usedEntries = static_cast<std::uint8_t>(n);
    h->freeEntries = static_cast<std::uint8_t>(capacity - n);
    h->firstFree = static_cast<std::uint16_t>(sizeof(ALLOC_HEADER) + n * sizeof(ALLOC_LEAF));
    std::memset(entries, 0, capacity * sizeof(ALLOC_LEAF));
    std::memcpy(entries, runs, n * sizeof(ALLOC_LEAF));
  }
  static void SetNodes(ALLOC_HEADER* h, std::uint8_t* entries, const std::vector<ALLOC_NODE>& nodes, std::uint32_t capacity) {
    h->flags = static_cast<std::uint8_t>(h->flags | ALLOC_INTERNAL);
    h->usedEntries = static_cast<std::uint8_t>(nodes.size());
    h->freeEntries = static_cast<std::uint8_t>(capacity - nodes.size());
    h->firstFree = static_cast<std::uint16_t>(sizeof(ALLOC_HEADER) + nodes.size() * sizeof(ALLOC_NODE));
    std::memset(entries, 0, capacity * sizeof(ALLOC_NODE));
    std::memcpy(entries, nodes.data(), nodes.size() * sizeof(ALLOC_NODE));
  }

  // A tree built anew under the root header for `runs`: leaves in the root while they fit, else
  // allocation sectors of 40 leaves below it, with one level of 60-node sectors between when the
  // root cannot name them all. The new sectors are written before the root is.
  ZKRESULT Build(const std::vector<ALLOC_LEAF>& runs, ALLOC_HEADER* h, std::uint8_t* entries, std::uint32_t root,
                 bool inFnode) {
    const std::uint32_t leafCapacity = inFnode ? kFnodeLeaves : kAlsecLeaves;
    const std::uint32_t nodeCapacity = inFnode ? kFnodeNodes : kAlsecNodes;
    if (runs.size() <= leafCapacity) {
      SetLeaves(h, entries, runs.data(), runs.size(), leafCapacity);
      return ZK_OK;
    }
    const std::size_t leaves = (runs.size() + kAlsecLeaves - 1) / kAlsecLeaves;
    const bool twoLevels = leaves > nodeCapacity;
    if (twoLevels && (leaves + kAlsecNodes - 1) / kAlsecNodes > nodeCapacity) return ERR_HPFS_ALLOC_COUNT;
    // The middle level's sectors first, so that the leaves can name their parent.
    std::vector<std::uint32_t> middle;
    std::vector<ALLOC_SECTOR> middleSectors;
    if (twoLevels) {
      const std::size_t count = (leaves + kAlsecNodes - 1) / kAlsecNodes;
      middleSectors.resize(count);
      middle.resize(count);
      for (std::size_t i = 0; i < count; ++i)
        if (ZKRESULT r = NewAlsec(root, inFnode, true, &middle[i], &middleSectors[i])) return r;
    }
    std::vector<ALLOC_NODE> top, mid;
    for (std::size_t i = 0; i < leaves; ++i) {
      const std::size_t group = twoLevels ? i / kAlsecNodes : 0;
      const std::uint32_t parent = twoLevels ? middle[group] : root;
      ALLOC_SECTOR sector;
      std::uint32_t lsn = 0;
      if (ZKRESULT r = NewAlsec(parent, !twoLevels && inFnode, false, &lsn, &sector)) return r;
      const std::size_t from = i * kAlsecLeaves, n = std::min<std::size_t>(kAlsecLeaves, runs.size() - from);
      SetLeaves(&sector.alloc, sector.entries, runs.data() + from, n, kAlsecLeaves);
      if (ZKRESULT r = zkLogWrite(handle_, lsn, &sector, 1)) return r;
      const std::uint32_t limit = from + n < runs.size() ? runs[from + n].fileSector.Get() : 0xFFFFFFFFu;
      ALLOC_NODE node;
      node.fileSectorLimit = limit;
      node.child = lsn;
      if (!twoLevels) {
        top.push_back(node);
        continue;
      }
      mid.push_back(node);
      if (mid.size() == kAlsecNodes || i + 1 == leaves) {
        SetNodes(&middleSectors[group].alloc, middleSectors[group].entries, mid, kAlsecNodes);
        if (ZKRESULT r = zkLogWrite(handle_, middle[group], &middleSectors[group], 1)) return r;
        ALLOC_NODE up;
        up.fileSectorLimit = limit;
        up.child = middle[group];
        top.push_back(up);
        mid.clear();
      }
    }
    SetNodes(h, entries, top, nodeCapacity);
    return ZK_OK;
  }

  // The tree under a header whose record sits at `owner`: rebuilt when a run or an allocation
  // sector of it lies at or beyond the end.
  ZKRESULT Tree(ALLOC_HEADER* h, std::uint8_t* entries, std::uint32_t owner, bool inFnode, bool* changed) {
    std::vector<ALLOC_LEAF> runs;
    std::vector<std::uint32_t> alsecs;
    if (ZKRESULT r = Gather(*h, entries, inFnode, &runs, &alsecs, 0)) return r;
    bool moves = std::any_of(alsecs.begin(), alsecs.end(), [&](std::uint32_t a) { return Beyond(a, 1); });
    for (const ALLOC_LEAF& run : runs) moves = moves || (run.length && Beyond(run.diskSector, run.length));
    if (!moves) {
      // Allocation sectors that stay must still name their owner, which may have moved.
      return Reparent(h, entries, owner, inFnode);
    }
    std::vector<ALLOC_LEAF> placed;
    if (ZKRESULT r = MoveRuns(runs, &placed)) return r;
    if (ZKRESULT r = Build(placed, h, entries, owner, inFnode)) return r;
    for (std::uint32_t a : alsecs) Free(a, 1);
    *changed = true;
    return ZK_OK;
  }

  ZKRESULT Reparent(const ALLOC_HEADER* h, const std::uint8_t* entries, std::uint32_t owner, bool inFnode) {
    if (!(h->flags & ALLOC_INTERNAL)) return ZK_OK;
    for (std::uint32_t i = 0; i < h->usedEntries; ++i) {
      const std::uint32_t child = reinterpret_cast<const ALLOC_NODE*>(entries)[i].child;
      ALLOC_SECTOR sector;
      if (ZKRESULT r = Read(child, &sector, 1)) return r;
      if (sector.parent != owner) {
        sector.parent = owner;
        if (ZKRESULT r = Write(child, &sector, 1)) return r;
      }
      if (ZKRESULT r = Reparent(&sector.alloc, sector.entries, child, false)) return r;
    }
    (void)inFnode;
    return ZK_OK;
  }

  // ---- Extended attributes and ACLs ----
  // An area outside the fnode or a value outside its area: a direct run, or an allocation sector
  // at the root of a tree of runs (`alsec`). Returns the (new) place in *lsn.
  ZKRESULT Outside(std::uint32_t* lsn, std::uint32_t length, bool* alsec, std::uint32_t parent, bool* changed) {
    if (!length) return ZK_OK;
    if (*alsec) {
      const std::uint32_t old = *lsn;
      if (!alsecsSeen_.insert(old).second) return ERR_HPFS_ALSEC;
      ALLOC_SECTOR root;
      if (ZKRESULT r = Read(old, &root, 1)) return r;
      if (root.signature != ALSEC_SIGNATURE || root.self != old) return ERR_HPFS_ALSEC_PARENT;
      std::uint32_t to = old;
      if (Beyond(old, 1) && !space_->TakeExact(1, false, &to)) return ERR_NO_DISK_SPACE;
      bool rootChanged = to != old || root.parent != parent;
      root.self = to;
      root.parent = parent;
      if (ZKRESULT r = Tree(&root.alloc, root.entries, to, false, &rootChanged)) return r;
      if (rootChanged)
        if (ZKRESULT r = Write(to, &root, 1)) return r;
      if (to != old) {
        *lsn = to;
        *changed = true;
        Free(old, 1);
      }
      return ZK_OK;
    }
    const std::uint32_t n = (length + 511) / 512;
    if (!Beyond(*lsn, n)) return ZK_OK;
    std::uint32_t to = 0;
    if (space_->TakeExact(n, false, &to)) {
      if (ZKRESULT r = hpfsCopySectors(handle_, to, *lsn, n)) return r;
      Free(*lsn, n);
      *lsn = to;
      *changed = true;
      return ZK_OK;
    }
    // No room for it in one piece: a new allocation sector holds its pieces.
    std::vector<ALLOC_LEAF> placed;
    if (ZKRESULT r = MoveRuns({ALLOC_LEAF{LeU32(0), LeU32(n), LeU32(*lsn)}}, &placed)) return r;
    ALLOC_SECTOR root;
    std::uint32_t rootLsn = 0;
    if (ZKRESULT r = NewAlsec(parent, true, false, &rootLsn, &root)) return r;
    if (ZKRESULT r = Build(placed, &root.alloc, root.entries, rootLsn, false)) return r;
    if (ZKRESULT r = zkLogWrite(handle_, rootLsn, &root, 1)) return r;
    *lsn = rootLsn;
    *alsec = true;
    *changed = true;
    return ZK_OK;
  }

  // The bytes of an area held in runs (a direct run, or the runs under an allocation sector).
  ZKRESULT AreaRuns(std::uint32_t lsn, std::uint32_t length, bool alsec, std::vector<ALLOC_LEAF>* runs) {
    if (!alsec) {
      runs->push_back(ALLOC_LEAF{LeU32(0), LeU32((length + 511) / 512), LeU32(lsn)});
      return ZK_OK;
    }
    ALLOC_SECTOR root;
    if (ZKRESULT r = Read(lsn, &root, 1)) return r;
    std::vector<std::uint32_t> alsecs;
    return Gather(root.alloc, root.entries, false, runs, &alsecs, 1);
  }
  ZKRESULT ReadRuns(const std::vector<ALLOC_LEAF>& runs, std::vector<std::uint8_t>* bytes) {
    for (const ALLOC_LEAF& run : runs) {
      const std::uint64_t at = std::uint64_t{run.fileSector} * 512;
      if (at >= bytes->size()) continue;
      const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::uint64_t>(run.length, (bytes->size() - at) / 512));
      if (n && zkLogRead(handle_, run.diskSector, bytes->data() + at, n)) return ERR_HPFS_DIR_READ;
    }
    return ZK_OK;
  }
  ZKRESULT WriteRuns(const std::vector<ALLOC_LEAF>& runs, const std::vector<std::uint8_t>& bytes) {
    for (const ALLOC_LEAF& run : runs) {
      const std::uint64_t at = std::uint64_t{run.fileSector} * 512;
      if (at >= bytes.size()) continue;
      const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::uint64_t>(run.length, (bytes.size() - at) / 512));
      if (n)
        if (ZKRESULT r = zkLogWrite(handle_, run.diskSector, bytes.data() + at, n)) return r;
    }
    return ZK_OK;
  }

  // Values of an area's entries that are stored outside it; `entriesChanged` when an entry now
  // names a new place.
  ZKRESULT Values(std::uint8_t* bytes, std::size_t size, std::uint32_t parent, bool* entriesChanged) {
    for (std::size_t at = 0; at + 5 <= size;) {
      std::uint8_t& flags = bytes[at];
      const std::uint8_t nameLength = bytes[at + 1];
      const std::uint16_t valueLength = zk::LoadLE16(&bytes[at + 2]);
      if (at + 5 + nameLength + valueLength > size) return ERR_HPFS_SYSTEM_NOT_USED;
      if ((flags & 1) && valueLength >= 8) {
        std::uint8_t* value = &bytes[at + 5 + nameLength];
        std::uint32_t lsn = zk::LoadLE32(value + 4);
        bool alsec = flags & 2;
        bool moved = false;
        if (ZKRESULT r = Outside(&lsn, zk::LoadLE32(value), &alsec, parent, &moved)) return r;
        if (moved) {
          zk::StoreLE32(value + 4, lsn);
          if (alsec) flags |= 2;
          *entriesChanged = true;
        }
      }
      at += 5 + nameLength + valueLength;
    }
    return ZK_OK;
  }

  ZKRESULT Area(FNODE* f, std::uint32_t lsn, AREA area, bool* changed) {
    const bool ea = area == AREA::Ea;
    LeU32& externalLength = ea ? f->eaExternalLength : f->aclExternalLength;
    LeU32& externalLsn = ea ? f->eaLsn : f->aclLsn;
    std::uint8_t& form = ea ? f->eaForm : f->aclForm;
    const std::uint32_t inFnode = ea ? f->eaFnodeLength : f->aclFnodeLength;
    const std::uint32_t inFnodeAt = ea ? f->aclFnodeLength.Get() : 0u;
    if (externalLength) {
      const std::uint32_t length = externalLength;
      // The area's own values first, from its present place.
      std::vector<ALLOC_LEAF> runs;
      if (ZKRESULT r = AreaRuns(externalLsn, length, form == 2, &runs)) return r;
      std::vector<std::uint8_t> bytes(std::size_t{length + 511} / 512 * 512, 0);
      if (ZKRESULT r = ReadRuns(runs, &bytes)) return r;
      bool valuesChanged = false;
      if (ZKRESULT r = Values(bytes.data(), length, lsn, &valuesChanged)) return r;
      if (valuesChanged && !followOnly_)
        if (ZKRESULT r = WriteRuns(runs, bytes)) return r;
      std::uint32_t where = externalLsn;
      bool alsec = form == 2;
      bool moved = false;
      if (ZKRESULT r = Outside(&where, length, &alsec, lsn, &moved)) return r;
      if (moved) {
        externalLsn = where;
        form = alsec ? 2 : 0;
        *changed = true;
      }
    }
    if (inFnode) {
      if (inFnodeAt + inFnode > sizeof(f->area)) return ERR_HPFS_SYSTEM_NOT_USED;
      if (ZKRESULT r = Values(f->area + inFnodeAt, inFnode, lsn, changed)) return r;
    }
    return ZK_OK;
  }

  zkhandle handle_;
  std::uint32_t end_;
  HPFS_SHRINK_SPACE* space_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>>* freed_;
  std::uint32_t slot_ = 0;
  bool followOnly_ = false;
  bool batching_ = false;
  std::unordered_set<std::uint32_t> dirblks_, fnodesSeen_, alsecsSeen_;
};

}  // namespace

ZKRESULT hpfsRelocateTree(zkhandle handle, std::uint32_t end, HPFS_SHRINK_SPACE* space,
                          std::vector<std::pair<std::uint32_t, std::uint32_t>>* freed) {
  HPFS_VOLUME_MAP& m = hpfsMap();
  m.relocationMode |= HPFS_RELOCATING;
  HPFS_RELOCATOR walk(handle, end, space, freed);
  ZKRESULT r = walk.Root();
  m.relocationMode &= static_cast<std::uint8_t>(~HPFS_RELOCATING);
  // The new places are in use on the disk whatever the walk's end: a walk that stopped has written
  // records that name some of them (the old places stay in use until the caller frees them).
  const ZKRESULT flushed = hpfsFlushBitmaps(handle);
  if (r == ZK_OK) r = flushed;
  if (r) DbgPrint("hpfsRelocateTree: the walk stopped with %lu\n", static_cast<unsigned long>(r));
  return r;
}

ZKRESULT hpfsFollowTree(zkhandle handle, std::vector<std::uint32_t>* dirblks) {
  HPFS_SHRINK_SPACE space;
  space.Init(hpfsMap().Sectors());
  std::vector<std::pair<std::uint32_t, std::uint32_t>> freed;
  HPFS_RELOCATOR walk(handle, hpfsMap().Sectors(), &space, &freed);
  walk.FollowOnly();
  const ZKRESULT r = walk.Root();
  if (r) DbgPrint("hpfsFollowTree: the tree cannot be followed (%lu)\n", static_cast<unsigned long>(r));
  if (r == ZK_OK && dirblks) *dirblks = walk.Dirblks();
  return r;
}
