#include "engine/fs/fat/fat_dir_walk.h"

#include <cstring>

#include "engine/fs/fat/fat_blocks.h"
#include "engine/fs/fat/fat_filesystem.h"
#include "foundation/debug_log.h"
#include "foundation/progress.h"

namespace {

constexpr std::uint32_t kSector = 512;
// Clusters read at once when a directory's chain runs on contiguously.
constexpr std::uint32_t kReadRunBytes = 64 * 1024;
// Walks at most, each finding more directory chains that run into a file's first cluster.
constexpr std::uint32_t kWalkRounds = 16;

struct DIR_STATE {
  bool endSeen = false;
  std::vector<FAT_WALK_ITEM> freeBehind;  // free entries behind the end marker, kept until a stray follows
  std::vector<FAT_WALK_ITEM> pieces;      // long-name pieces waiting for their short entry
};

bool PiecesFit(const std::vector<FAT_WALK_ITEM>& pieces, const FAT_DIR_ENTRY& e) {
  if (pieces.empty() || pieces.size() > kLfnMaxPieces) return false;
  const auto& first = reinterpret_cast<const FAT_LFN_ENTRY&>(pieces.front().entry);
  if (!(first.order & LFN_LAST_PIECE) || (first.order & LFN_PIECE_MASK) != pieces.size()) return false;
  const unsigned char sum = LfnChecksum(e.name);
  std::uint32_t expected = static_cast<std::uint32_t>(pieces.size());
  for (const FAT_WALK_ITEM& p : pieces) {
    const auto& l = reinterpret_cast<const FAT_LFN_ENTRY&>(p.entry);
    if ((l.order & LFN_PIECE_MASK) != expected-- || l.checksum != sum) return false;
  }
  return true;
}

class WALKER {
 public:
  WALKER(FAT_FILESYSTEM* v, FAT_WALK* w, PROGRESS* p, const Bitmap* fileStarts)
      : v_(v), w_(w), progress_(p), fileStarts_(fileStarts) {}

  ZKRESULT Run() {
    w_->items.clear();
    w_->pieces.clear();
    w_->directories.clear();
    const std::uint32_t limit = v_->GetClusterLimit();
    if (ZKRESULT r = w_->dirClusters.Create(limit, 0)) return r;
    if (ZKRESULT r = queued_.Create(limit, 0)) return r;
    fat32_ = v_->GetFatType() == 3;
    FAT_WALK_DIR root;
    root.first = fat32_ ? v_->GetRootCluster() : 0;
    root.itemName = kNoWalkItem;
    w_->directories.push_back(root);
    std::vector<std::uint32_t> stack{0};
    std::uint32_t done = 0;
    while (!stack.empty()) {
      const std::uint32_t k = stack.back();
      stack.pop_back();
      const std::size_t before = w_->directories.size();
      if (ZKRESULT r = WalkDirectory(k)) return r;
      // Subdirectories in reverse, so that the first found is walked first.
      for (std::size_t n = w_->directories.size(); n > before; --n) stack.push_back(static_cast<std::uint32_t>(n - 1));
      ++done;
      if (progress_)
        if (ZKRESULT r = progress_->SetPosition(done, w_->directories.size())) return r;
    }
    return ZK_OK;
  }

 private:
  ZKRESULT WalkDirectory(std::uint32_t k) {
    DIR_STATE st;
    if (k == 0 && !fat32_) {
      const std::uint32_t first = v_->GetFirstRootSector();
      const std::uint32_t count = v_->GetRootDirSectors();
      buffer_.resize(std::size_t{count} * kSector);
      if (ZKRESULT r = v_->ReadSectors(buffer_.data(), first, count)) return r;
      for (std::uint32_t i = 0; i < count * kDirEntriesPerSector; ++i)
        Entry(k, st, first + i / kDirEntriesPerSector, i % kDirEntriesPerSector, buffer_.data() + i * kDirEntryBytes,
              false);
      EndDirectory(k, st);
      return ZK_OK;
    }
    const std::uint32_t last = v_->GetLastCluster();
    const std::uint32_t spc = v_->GetSectorsPerCluster();
    const std::uint32_t clusterBytes = spc * kSector;
    const std::uint32_t perRun = std::max<std::uint32_t>(1, kReadRunBytes / clusterBytes);
    std::uint32_t c = w_->directories[k].first;
    if (c < 2 || c > last || w_->dirClusters.IsSet(c)) return ZK_OK;
    bool firstCluster = true;
    // Collect a run of contiguous clusters of the chain, read it at once, then handle its entries.
    std::vector<std::uint32_t> run;
    for (;;) {
      run.clear();
      bool stop = false;
      while (run.size() < perRun) {
        w_->dirClusters.SetBit(c);
        run.push_back(c);
        w_->directories[k].lastCluster = c;
        const std::uint32_t n = v_->GetNextCluster(c);
        if (n >= FAT_EOC) {
          stop = true;
          break;
        }
        if (n < 2 || n > last || n == FAT_BAD || v_->GetNextCluster(n) == 0 || w_->dirClusters.IsSet(n) ||
            (fileStarts_ && fileStarts_->IsSet(n))) {
          // A link into nothing, into a free cluster, back into a directory cluster or into the
          // first cluster of a file: the directory ends here.
          DbgPrint("WalkFatDirectories - directory at cluster %lu: its chain is cut after cluster %lu (link %lu)\n",
                   w_->directories[k].first, c, n);
          w_->directories[k].cutAfter = true;
          stop = true;
          break;
        }
        const bool contiguous = n == c + 1;
        c = n;
        if (!contiguous) break;
      }
      buffer_.resize(std::size_t{run.size()} * clusterBytes);
      const std::uint32_t sector = v_->ClusterToSector(run.front());
      if (ZKRESULT r = v_->ReadSectors(buffer_.data(), sector, static_cast<std::uint32_t>(run.size()) * spc)) return r;
      const std::uint32_t entries = static_cast<std::uint32_t>(run.size()) * clusterBytes / kDirEntryBytes;
      for (std::uint32_t i = 0; i < entries; ++i) {
        const bool dotSlot = firstCluster && i < 2 && !(fat32_ && k == 0);
        Entry(k, st, sector + i / kDirEntriesPerSector, i % kDirEntriesPerSector, buffer_.data() + i * kDirEntryBytes,
              dotSlot);
      }
      firstCluster = false;
      if (stop) break;
    }
    EndDirectory(k, st);
    return ZK_OK;
  }

  void Push(std::uint32_t k, FAT_WALK_ITEM::Kind kind, std::uint32_t sector, std::uint32_t index,
            const std::uint8_t* bytes, std::uint32_t pieceStart = 0, std::uint32_t pieceCount = 0) {
    FAT_WALK_ITEM item;
    item.pieceStart = pieceStart;
    item.pieceCount = pieceCount;
    std::memcpy(&item.entry, bytes, kDirEntryBytes);
    item.sector = sector;
    item.index = static_cast<std::uint16_t>(index);
    item.kind = kind;
    item.directory = k;
    w_->items.push_back(item);
  }

  // Whether cluster c is in use and begins with a '.' that names c and a '..'.
  bool HoldsOwnDirectoryStart(std::uint32_t c) {
    if (!FatDirStartUsable(v_, c)) return false;
    std::uint8_t s[kSector];
    if (v_->ReadSectors(s, v_->ClusterToSector(c), 1) != ZK_OK) return false;
    const auto* dot = reinterpret_cast<const FAT_DIR_ENTRY*>(s);
    return std::memcmp(dot[0].name, ".          ", 11) == 0 && EntryIsDirectory(dot[0]) &&
           EntryStartCluster(dot[0], fat32_) == c && std::memcmp(dot[1].name, "..         ", 11) == 0 &&
           EntryIsDirectory(dot[1]);
  }

  void StalePieces(DIR_STATE& st) {
    for (FAT_WALK_ITEM& p : st.pieces) {
      p.kind = FAT_WALK_ITEM::STALE_LFN;
      w_->items.push_back(p);
    }
    st.pieces.clear();
  }

  void EndDirectory(std::uint32_t, DIR_STATE& st) { StalePieces(st); }

  void Entry(std::uint32_t k, DIR_STATE& st, std::uint32_t sector, std::uint32_t index, const std::uint8_t* bytes,
             bool dotSlot) {
    const auto& e = *reinterpret_cast<const FAT_DIR_ENTRY*>(bytes);
    if (dotSlot) {
      FAT_WALK_DIR& d = w_->directories[k];
      d.firstSector = sector;
      const std::uint32_t s = EntryStartCluster(e, fat32_);
      const bool isDir = !EntryIsLongName(e) && (e.attributes & ATTR_DIRECTORY);
      if (index == 0) {
        d.badDot = std::memcmp(e.name, ".          ", 11) != 0 || !isDir || s != d.first;
      } else {
        const bool rootParent = s == 0 || (fat32_ && d.parent == 0 && s == v_->GetRootCluster());
        d.badDotDot = std::memcmp(e.name, "..         ", 11) != 0 || !isDir || (d.parent == 0 ? !rootParent : s != d.parent);
      }
      if (d.badDot && index == 0)
        DbgPrint("WalkFatDirectories - directory at cluster %lu has a bad '.' entry\n", d.first);
      if (d.badDotDot && index == 1)
        DbgPrint("WalkFatDirectories - directory at cluster %lu has a bad '..' entry\n", d.first);
      return;
    }
    if (EntryIsFree(e)) {
      StalePieces(st);
      st.endSeen = true;
      FAT_WALK_ITEM item;
      std::memcpy(&item.entry, bytes, kDirEntryBytes);
      item.sector = sector;
      item.index = static_cast<std::uint16_t>(index);
      item.kind = FAT_WALK_ITEM::FREE_BEHIND;
      item.directory = k;
      st.freeBehind.push_back(item);
      return;
    }
    if (st.endSeen) {
      for (const FAT_WALK_ITEM& f : st.freeBehind) w_->items.push_back(f);
      st.freeBehind.clear();
      w_->directories[k].strays = true;
      Push(k, FAT_WALK_ITEM::STRAY, sector, index, bytes);
      return;
    }
    if (EntryIsDeleted(e)) {
      StalePieces(st);
      return;
    }
    if (EntryIsLongName(e)) {
      FAT_WALK_ITEM item;
      std::memcpy(&item.entry, bytes, kDirEntryBytes);
      item.sector = sector;
      item.index = static_cast<std::uint16_t>(index);
      item.kind = FAT_WALK_ITEM::STALE_LFN;
      item.directory = k;
      // A piece that starts a name ends whatever was gathered before it.
      if (reinterpret_cast<const FAT_LFN_ENTRY&>(e).order & LFN_LAST_PIECE) StalePieces(st);
      st.pieces.push_back(item);
      return;
    }
    std::uint32_t pieceStart = 0, pieceCount = 0;
    if (!st.pieces.empty()) {
      if (PiecesFit(st.pieces, e)) {
        pieceStart = static_cast<std::uint32_t>(w_->pieces.size());
        pieceCount = static_cast<std::uint32_t>(st.pieces.size());
        for (const FAT_WALK_ITEM& p : st.pieces) w_->pieces.push_back({p.sector, p.index});
        st.pieces.clear();
      } else {
        DbgPrint("WalkFatDirectories - long name before %.11s does not belong to it\n", reinterpret_cast<const char*>(e.name));
        StalePieces(st);
      }
    }
    const std::uint32_t s = EntryStartCluster(e, fat32_);
    // A label names no clusters. One that does is a directory whose attribute byte was damaged
    // when its first cluster begins as that directory's; else it is kept as an entry with
    // clusters and no size, whose chain the check files and the repair keeps elsewhere.
    bool labelBit = false;
    if (EntryIsVolumeLabel(e)) {
      if (s == 0) return;
      if (!HoldsOwnDirectoryStart(s)) {
        Push(k, FAT_WALK_ITEM::IN_USE, sector, index, bytes, pieceStart, pieceCount);
        return;
      }
      labelBit = true;
    }
    if (EntryIsDirectory(e) && e.name[0] == '.') return;  // dot entries outside their slots carry nothing
    if (!EntryIsDirectory(e) && !labelBit) {
      Push(k, FAT_WALK_ITEM::IN_USE, sector, index, bytes, pieceStart, pieceCount);
      return;
    }
    if (s >= 2 && s <= v_->GetLastCluster() && (w_->dirClusters.IsSet(s) || queued_.IsSet(s))) {
      DbgPrint("WalkFatDirectories - directory %.11s leads back to cluster %lu, a directory met before\n", reinterpret_cast<const char*>(e.name), s);
      Push(k, FAT_WALK_ITEM::LOOP, sector, index, bytes, pieceStart, pieceCount);
      return;
    }
    Push(k, FAT_WALK_ITEM::IN_USE, sector, index, bytes, pieceStart, pieceCount);
    if (labelBit) {
      FAT_WALK_ITEM& item = w_->items.back();
      item.entry.attributes = static_cast<std::uint8_t>((item.entry.attributes & ~ATTR_VOLUME) | ATTR_DIRECTORY);
      item.labelBit = true;
    }
    if (!FatDirStartUsable(v_, s)) return;
    queued_.SetBit(s);
    FAT_WALK_DIR d;
    d.first = s;
    d.parent = w_->directories[k].first;
    if (fat32_ && k == 0) d.parent = 0;
    d.itemName = static_cast<std::uint32_t>(w_->items.size() - 1);
    w_->directories.push_back(d);
  }

  FAT_FILESYSTEM* v_;
  FAT_WALK* w_;
  PROGRESS* progress_;
  const Bitmap* fileStarts_;
  bool fat32_ = false;
  Bitmap queued_;
  std::vector<std::uint8_t> buffer_;
};

}  // namespace

bool FatDirStartUsable(FAT_FILESYSTEM* volume, std::uint32_t c) {
  if (c < 2 || c > volume->GetLastCluster()) return false;
  const std::uint32_t n = volume->GetNextCluster(c);
  return n != 0 && n != FAT_BAD;
}

ZKRESULT WalkFatDirectories(FAT_FILESYSTEM* volume, FAT_WALK* walk, PROGRESS* progress) {
  if (!volume || !walk || !volume->GetFatInfo()) return ERR_INVALID_PARAMETER;
  const bool fat32 = volume->GetFatType() == 3;
  const std::uint32_t last = volume->GetLastCluster();
  // A file entry that names a cluster as its first one holds it against a directory whose chain
  // merely links into it: the directory ends before it, and what lies there stays the file's
  // data rather than being read (and repaired) as directory entries. Such clusters are only known
  // once the entries naming them are read, so the walk runs again while it finds new ones.
  Bitmap fileStarts, firsts;
  bool anyStart = false;
  for (std::uint32_t round = 0; round < kWalkRounds; ++round) {
    WALKER w(volume, walk, progress, anyStart ? &fileStarts : nullptr);
    if (ZKRESULT r = w.Run()) return r;
    if (round == 0) {
      if (ZKRESULT r = fileStarts.Create(volume->GetClusterLimit(), 0)) return r;
      if (ZKRESULT r = firsts.Create(volume->GetClusterLimit(), 0)) return r;
    }
    for (const FAT_WALK_DIR& d : walk->directories)
      if (d.first >= 2 && d.first <= last) firsts.SetBit(d.first);
    bool found = false;
    for (const FAT_WALK_ITEM& item : walk->items) {
      if (item.kind != FAT_WALK_ITEM::IN_USE || !EntryIsFile(item.entry) || EntrySize(item.entry) == 0) continue;
      const std::uint32_t s = EntryStartCluster(item.entry, fat32);
      if (s < 2 || s > last || !walk->dirClusters.IsSet(s) || firsts.IsSet(s) || fileStarts.IsSet(s)) continue;
      DbgPrint("WalkFatDirectories - cluster %lu, read as part of a directory, is the first cluster of %.11s\n", s,
               reinterpret_cast<const char*>(item.entry.name));
      fileStarts.SetBit(s);
      found = anyStart = true;
    }
    if (!found) return ZK_OK;
  }
  return ZK_OK;
}
