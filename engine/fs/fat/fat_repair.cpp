// Repairing what the check finds. The volume is walked again as it lies on disk; directories
// claim their clusters first, then every file in directory order claims its chain up to its size,
// so that a chain shared by two files stays with the first and the second is cut where it runs
// into the first. What nobody claims is freed. Every change is made in memory first; the
// directory sectors, then every FAT copy, then the FSInfo sector are written at the end.
#include <algorithm>
#include <array>
#include <cstring>
#include <map>

#include "engine/fs/fat/fat_dir_walk.h"
#include "engine/fs/fat/fat_filesystem.h"
#include "foundation/bitmap.h"
#include "foundation/debug_log.h"
#include "foundation/endian.h"

namespace {

constexpr std::uint32_t kSector = 512;
constexpr std::uint32_t kEndOfChain = 0x0FFFFFFF;

// A stray entry worth taking back: a plain file with a printable name whose start cluster is in
// use and not yet claimed.
bool Revivable(FAT_FILESYSTEM* v, const FAT_DIR_ENTRY& e, const Bitmap& owned) {
  if (!EntryIsFile(e) || EntrySize(e) == 0) return false;
  for (int i = 0; i < 11; ++i) {
    const std::uint8_t ch = e.name[i];
    if (ch < 0x20 && !(i == 0 && ch == DIR_KANJI_E5)) return false;
    if (std::strchr("\"*+,./:;<=>?[\\]|", ch) && ch != 0) return false;
  }
  if (e.name[0] == ' ') return false;
  const std::uint32_t s = EntryStartCluster(e, v->GetFatType() == 3);
  if (s < 2 || s > v->GetLastCluster() || owned.IsSet(s)) return false;
  const std::uint32_t n = v->GetNextCluster(s);
  return n != 0 && n != FAT_BAD;
}

class REPAIR {
 public:
  explicit REPAIR(FAT_FILESYSTEM* v) : v_(v), fat32_(v->GetFatType() == 3), last_(v->GetLastCluster()) {}

  ZKRESULT Run(std::uint32_t* changes) {
    if (ZKRESULT r = WalkFatDirectories(v_, &walk_, nullptr)) return r;
    if (ZKRESULT r = owned_.Create(v_->GetClusterLimit(), 0)) return r;
    ClaimDirectories();
    if (ZKRESULT r = Entries()) return r;
    FreeUnclaimed();
    for (auto& [sector, bytes] : sectors_)
      if (ZKRESULT r = v_->WriteSectors(bytes.data(), sector, 1)) return r;
    if (ZKRESULT r = CountStaleCopiesAndFsInfo()) return r;
    if (ZKRESULT r = v_->WriteFats(0)) return r;
    if (ZKRESULT r = v_->WriteFsInfo(false)) return r;
    if (changes) *changes = changes_;
    return ZK_OK;
  }

 private:
  // Every FAT copy and the FSInfo sector are rewritten in any case; they count as a repair where
  // what is on disk differs from what is written.
  ZKRESULT CountStaleCopiesAndFsInfo() {
    const FAT_INFO* info = v_->GetFatInfo();
    const std::uint32_t piece = 2048;  // sectors
    std::vector<std::uint8_t> first(std::size_t{piece} * kSector), other(first.size());
    for (std::uint32_t i = 1; i < info->fatCount; ++i) {
      for (std::uint32_t done = 0; done < info->sectorsPerFat; done += piece) {
        const std::uint32_t n = std::min(piece, info->sectorsPerFat - done);
        if (ZKRESULT r = v_->ReadSectors(first.data(), info->reservedSectors + done, n)) return r;
        if (ZKRESULT r = v_->ReadSectors(other.data(), info->reservedSectors + i * info->sectorsPerFat + done, n))
          return r;
        if (std::memcmp(first.data(), other.data(), std::size_t{n} * kSector) != 0) {
          ++changes_;
          break;
        }
      }
    }
    if (info->fatType == 3 && info->fsInfoSector != 0 && info->fsInfoSector < info->reservedSectors) {
      std::uint8_t s[kSector];
      if (ZKRESULT r = v_->ReadSectors(s, info->fsInfoSector, 1)) return r;
      const std::uint32_t used = FatInfoCountUsedClusters(info);
      if (zk::LoadLE32(s + 488) != info->clusterCount - std::min(used, info->clusterCount)) ++changes_;
    }
    return ZK_OK;
  }

  // The sector's bytes as they will be written (read on first use).
  std::uint8_t* Sector(std::uint32_t sector) {
    auto it = sectors_.find(sector);
    if (it == sectors_.end()) {
      it = sectors_.emplace(sector, std::array<std::uint8_t, kSector>{}).first;
      if (v_->ReadSectors(it->second.data(), sector, 1) != ZK_OK) readFailed_ = true;
    }
    return it->second.data();
  }
  FAT_DIR_ENTRY& EntryAt(std::uint32_t sector, std::uint32_t index) {
    return *reinterpret_cast<FAT_DIR_ENTRY*>(Sector(sector) + index * kDirEntryBytes);
  }
  void Delete(const FAT_WALK_ITEM& item) {
    EntryAt(item.sector, item.index).name[0] = DIR_DELETED;
    for (std::uint32_t k = 0; k < item.pieceCount; ++k) {
      const FAT_WALK_PLACE& p = walk_.pieces[item.pieceStart + k];
      EntryAt(p.sector, p.index).name[0] = DIR_DELETED;
    }
    ++changes_;
  }
  void EndChain(std::uint32_t c, std::uint32_t head) {
    v_->SetNextCluster(c, kEndOfChain, head);
    ++changes_;
  }

  void ClaimDirectories() {
    for (const FAT_WALK_DIR& d : walk_.directories) {
      if (d.first >= 2 && d.first <= last_ && d.lastCluster != 0) {
        // The chain as the walk read it: from the first cluster to the last one it read.
        std::uint32_t c = d.first;
        for (std::uint32_t steps = 0; steps <= last_; ++steps) {
          owned_.SetBit(c);
          if (c == d.lastCluster) break;
          c = v_->GetNextCluster(c);
          if (c < 2 || c > last_) break;
        }
        if (d.cutAfter) EndChain(d.lastCluster, d.first);
      }
      if (d.badDot || d.badDotDot) {
        auto set = [&](std::uint32_t index, const char* name, std::uint32_t cluster) {
          FAT_DIR_ENTRY& e = EntryAt(d.firstSector, index);
          std::memcpy(e.name, name, 11);
          e.attributes = ATTR_DIRECTORY;
          SetEntryStartCluster(e, cluster, true);
          zk::StoreLE32(e.size, 0);
        };
        if (d.badDot) set(0, ".          ", d.first);
        if (d.badDotDot) set(1, "..         ", d.parent);
        ++changes_;
      }
    }
  }

  // A file's chain claimed up to its size; the entry rewritten where it disagrees.
  void ClaimFile(const FAT_WALK_ITEM& item) {
    FAT_DIR_ENTRY e = item.entry;
    const std::uint32_t s = EntryStartCluster(e, fat32_);
    const std::uint32_t size = EntrySize(e);
    auto rewrite = [&](std::uint32_t start, std::uint32_t newSize) {
      FAT_DIR_ENTRY& on = EntryAt(item.sector, item.index);
      SetEntryStartCluster(on, start, fat32_);
      zk::StoreLE32(on.size, newSize);
      ++changes_;
    };
    if (s == 0) {
      if (size != 0) rewrite(0, 0);
      return;
    }
    if (size == 0 || s == 1 || s > last_ || owned_.IsSet(s)) {
      rewrite(0, 0);
      return;
    }
    const std::uint32_t first = v_->GetNextCluster(s);
    if (first == 0 || first == FAT_BAD) {
      rewrite(0, 0);
      return;
    }
    const std::uint32_t bytes = v_->GetClusterBytes();
    const std::uint32_t needed = static_cast<std::uint32_t>((std::uint64_t{size} + bytes - 1) / bytes);
    std::uint32_t c = s, count = 1;
    owned_.SetBit(c);
    for (;;) {
      const std::uint32_t n = v_->GetNextCluster(c);
      if (count == needed) {
        if (n < FAT_EOC) EndChain(c, s);
        break;
      }
      if (n >= FAT_EOC) break;
      if (n < 2 || n > last_ || n == FAT_BAD || owned_.IsSet(n) || v_->GetNextCluster(n) == 0) {
        EndChain(c, s);
        break;
      }
      owned_.SetBit(n);
      c = n;
      ++count;
    }
    if (count < needed) rewrite(s, count * bytes);
  }

  ZKRESULT Entries() {
    // Per directory, the last stray entry that is taken back: what lies behind the end marker
    // before it must read as deleted, not as the end.
    std::vector<std::uint32_t> lastRevived(walk_.directories.size(), kNoWalkItem);
    std::vector<bool> revive(walk_.items.size(), false);
    for (std::uint32_t i = 0; i < walk_.items.size(); ++i) {
      const FAT_WALK_ITEM& item = walk_.items[i];
      if (item.kind == FAT_WALK_ITEM::STRAY && Revivable(v_, item.entry, owned_)) {
        revive[i] = true;
        lastRevived[item.directory] = i;
      }
    }
    for (std::uint32_t i = 0; i < walk_.items.size(); ++i) {
      const FAT_WALK_ITEM& item = walk_.items[i];
      switch (item.kind) {
        case FAT_WALK_ITEM::IN_USE:
          if (EntryIsDirectory(item.entry)) {
            if (!FatDirStartUsable(v_, EntryStartCluster(item.entry, fat32_))) Delete(item);
          } else {
            ClaimFile(item);
          }
          break;
        case FAT_WALK_ITEM::LOOP:
          Delete(item);
          break;
        case FAT_WALK_ITEM::STALE_LFN:
          EntryAt(item.sector, item.index).name[0] = DIR_DELETED;
          ++changes_;
          break;
        case FAT_WALK_ITEM::FREE_BEHIND:
        case FAT_WALK_ITEM::STRAY: {
          const bool before = lastRevived[item.directory] != kNoWalkItem && i < lastRevived[item.directory];
          if (revive[i]) {
            ClaimFile(item);
            ++changes_;
          } else if (item.kind == FAT_WALK_ITEM::STRAY) {
            FAT_DIR_ENTRY& e = EntryAt(item.sector, item.index);
            std::memset(&e, 0, sizeof e);
            if (before) e.name[0] = DIR_DELETED;
            ++changes_;
          } else if (before) {
            EntryAt(item.sector, item.index).name[0] = DIR_DELETED;
          }
          break;
        }
      }
    }
    return readFailed_ ? ERR_INVALID_PARAMETER : ZK_OK;
  }

  void FreeUnclaimed() {
    FAT_BLOCKS* fat = v_->GetFatInfo()->fat;
    for (std::uint32_t c = fat->GetNextUsedCluster(2); c != kNoCluster && c <= last_; c = fat->GetNextUsedCluster(c + 1)) {
      if (owned_.IsSet(c) || fat->GetNextCluster(c) == FAT_BAD) continue;
      v_->SetNextCluster(c, 0, 0);
      ++changes_;
    }
  }

  FAT_FILESYSTEM* v_;
  bool fat32_;
  std::uint32_t last_;
  FAT_WALK walk_;
  Bitmap owned_;
  std::map<std::uint32_t, std::array<std::uint8_t, kSector>> sectors_;
  bool readFailed_ = false;
  std::uint32_t changes_ = 0;
};

}  // namespace

ZKRESULT FAT_FILESYSTEM::RepairVolume(std::uint32_t* changes) {
  if (changes) *changes = 0;
  FAT_FILESYSTEM::UnInit();
  if (ZKRESULT r = ReadBootSector(nullptr)) return r;
  if (ZKRESULT r = ReadFat()) return r;
  REPAIR repair(this);
  const ZKRESULT r = repair.Run(changes);
  // The next user reads the volume again.
  FAT_FILESYSTEM::UnInit();
  return r;
}
