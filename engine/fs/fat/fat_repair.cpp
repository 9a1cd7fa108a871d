// Repairing what the check finds. The volume is walked again as it lies on disk; directories
// claim their clusters first, then every file in directory order claims its chain up to its size,
// so that a chain shared by two files stays with the first and the second is cut where it runs
// into the first.
//
// No data is freed to mend the FAT. A subdirectory whose first cluster the FAT marks free, while
// that cluster still starts with the directory's own '.' and '..', gets the cluster back as a
// one-cluster directory. A file whose chain reaches a free cluster gets its chain rebuilt where
// the clusters its size still needs lie free right behind it; else it keeps its chain up to and
// including that cluster and is cut there. Every chain that nobody claims in the end, the lost
// chains and the clusters cut from files, is kept as a recovered file FSCKnnnn.REC in the root.
// When a FAT12/16 root has room for one more file only, that file keeps every chain left, one
// after another; only what no file can hold (no root entry at all, or past 4 GiB) is freed, as
// fsck.fat frees every lost cluster.
//
// Every change is made in memory first; the directory sectors, then every FAT copy, then the
// FSInfo sector are written at the end. A plan runs the same steps and writes nothing.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/fs/fat/fat_dir_walk.h"
#include "engine/fs/fat/fat_file.h"
#include "engine/fs/fat/fat_filesystem.h"
#include "foundation/bitmap.h"
#include "foundation/debug_log.h"
#include "foundation/endian.h"
#include "foundation/format.h"

namespace {

constexpr std::uint32_t kSector = 512;
constexpr std::uint32_t kEndOfChain = 0x0FFFFFFF;
constexpr std::uint32_t kMaxRecovered = 10000;  // FSCK0000.REC .. FSCK9999.REC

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

// The 8.3 name of a short entry as it is shown ("NAME.EXT").
std::string ShortName(const FAT_DIR_ENTRY& e) {
  std::string base(reinterpret_cast<const char*>(e.name), 8), ext(reinterpret_cast<const char*>(e.name) + 8, 3);
  if (!base.empty() && static_cast<std::uint8_t>(base[0]) == DIR_KANJI_E5) base[0] = static_cast<char>(DIR_DELETED);
  while (!base.empty() && base.back() == ' ') base.pop_back();
  while (!ext.empty() && ext.back() == ' ') ext.pop_back();
  return ext.empty() ? base : base + "." + ext;
}

class REPAIR {
 public:
  REPAIR(FAT_FILESYSTEM* v, std::vector<std::string>* actions)
      : v_(v), fat32_(v->GetFatType() == 3), last_(v->GetLastCluster()), actions_(actions) {}

  // write false: every step in memory, what it would do in *actions, nothing written.
  ZKRESULT Run(bool write, std::uint32_t* changes) {
    if (ZKRESULT r = RelinkDirectories()) return r;
    if (ZKRESULT r = owned_.Create(v_->GetClusterLimit(), 0)) return r;
    if (ZKRESULT r = starts_.Create(v_->GetClusterLimit(), 0)) return r;
    if (ZKRESULT r = fileStarts_.Create(v_->GetClusterLimit(), 0)) return r;
    for (const FAT_WALK_ITEM& item : walk_.items) {
      const std::uint32_t s = EntryStartCluster(item.entry, fat32_);
      if (item.kind == FAT_WALK_ITEM::STALE_LFN || s < 2 || s > last_) continue;
      starts_.SetBit(s);
      if (item.kind == FAT_WALK_ITEM::IN_USE && EntryIsFile(item.entry) && EntrySize(item.entry) != 0)
        fileStarts_.SetBit(s);
    }
    ClaimDirectories();
    if (ZKRESULT r = Entries()) return r;
    if (ZKRESULT r = SaveUnclaimed()) return r;
    if (readFailed_) return ERR_INVALID_PARAMETER;
    if (!write) return ZK_OK;
    for (auto& [sector, bytes] : sectors_)
      if (ZKRESULT r = v_->WriteSectors(bytes.data(), sector, 1)) return r;
    if (ZKRESULT r = CountStaleCopiesAndFsInfo()) return r;
    if (ZKRESULT r = v_->WriteFats(0)) return r;
    if (ZKRESULT r = v_->WriteFsInfo(false)) return r;
    if (changes) *changes = changes_;
    return ZK_OK;
  }

 private:
  void Say(std::string line) {
    DbgPrint("Repair - %s\n", line.c_str());
    if (actions_) actions_->push_back(std::move(line));
  }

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

  // The path of a walked entry for the report: long names where they are whole, else 8.3 names.
  std::string Name(const FAT_WALK_ITEM& item) const {
    if (item.pieceCount > 0) {
      std::u16string text;
      for (std::uint32_t k = item.pieceCount; k-- > 0;) {
        const FAT_WALK_PLACE& p = walk_.pieces[item.pieceStart + k];
        const auto it = sectors_.find(p.sector);
        FAT_LFN_ENTRY piece;
        if (it != sectors_.end()) {
          std::memcpy(&piece, it->second.data() + p.index * kDirEntryBytes, sizeof piece);
        } else {
          std::uint8_t s[kSector];
          if (v_->ReadSectors(s, p.sector, 1) != ZK_OK) return ShortName(item.entry);
          std::memcpy(&piece, s + p.index * kDirEntryBytes, sizeof piece);
        }
        char16_t chars[kLfnCharsPerPiece];
        LfnPieceChars(piece, chars);
        for (char16_t ch : chars) {
          if (ch == 0) break;
          text.push_back(ch);
        }
      }
      if (!text.empty()) return zk::Utf16ToUtf8(text);
    }
    return ShortName(item.entry);
  }
  std::string Path(const FAT_WALK_ITEM& item) const {
    std::string path = Name(item);
    std::uint32_t k = item.directory;
    for (std::uint32_t depth = 0; k != 0 && k < walk_.directories.size() && depth < walk_.directories.size(); ++depth) {
      const std::uint32_t at = walk_.directories[k].itemName;
      if (at == kNoWalkItem || at >= walk_.items.size()) break;
      path = Name(walk_.items[at]) + "\\" + path;
      k = walk_.items[at].directory;
    }
    return "\\" + path;
  }

  void Delete(const FAT_WALK_ITEM& item, const char* why) {
    Say("remove the entry of " + Path(item) + ": " + why);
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

  // Whether every sector of cluster c can be read.
  bool ClusterReads(std::uint32_t c) {
    std::vector<std::uint8_t> buffer(std::size_t{v_->GetClusterBytes()});
    return v_->ReadSectors(buffer.data(), v_->ClusterToSector(c), v_->GetSectorsPerCluster()) == ZK_OK;
  }

  // Whether cluster c begins with the '.' and '..' of a directory that starts at c.
  bool HoldsDirectoryStart(std::uint32_t c) {
    std::uint8_t s[kSector];
    if (v_->ReadSectors(s, v_->ClusterToSector(c), 1) != ZK_OK) return false;
    const auto* dot = reinterpret_cast<const FAT_DIR_ENTRY*>(s);
    const auto* dotDot = dot + 1;
    return std::memcmp(dot->name, ".          ", 11) == 0 && EntryIsDirectory(*dot) &&
           EntryStartCluster(*dot, fat32_) == c && std::memcmp(dotDot->name, "..         ", 11) == 0 &&
           EntryIsDirectory(*dotDot);
  }

  // Walks the volume; a subdirectory whose start cluster is marked free but still holds its own
  // '.' and '..' gets that cluster back as a one-cluster directory (a longer directory keeps its
  // first cluster; the rest of its chain is lost and kept as recovered files). Walked again after
  // each round, as such a directory may hold more of them.
  ZKRESULT RelinkDirectories() {
    for (;;) {
      if (ZKRESULT r = WalkFatDirectories(v_, &walk_, nullptr)) return r;
      bool relinked = false;
      for (const FAT_WALK_ITEM& item : walk_.items) {
        if (item.kind != FAT_WALK_ITEM::IN_USE || !EntryIsDirectory(item.entry)) continue;
        const std::uint32_t s = EntryStartCluster(item.entry, fat32_);
        if (s < 2 || s > last_ || v_->GetNextCluster(s) != 0 || walk_.dirClusters.IsSet(s)) continue;
        if (!HoldsDirectoryStart(s)) continue;
        Say(zk::Format("relink directory %s: its first cluster %lu is marked free; it becomes a one-cluster directory",
                       Path(item).c_str(), s));
        EndChain(s, s);
        relinked = true;
      }
      if (!relinked) return ZK_OK;
    }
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

  // A cluster a file may take when its chain is rebuilt: in range, free, and nobody's start.
  bool Takeable(std::uint32_t c) const {
    return c >= 2 && c <= last_ && v_->GetNextCluster(c) == 0 && !owned_.IsSet(c) && !starts_.IsSet(c);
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
      if (size != 0) {
        Say(zk::Format("set the size of %s to 0: it has no clusters", Path(item).c_str()));
        rewrite(0, 0);
      }
      return;
    }
    // A start cluster marked bad that reads back whole is taken as the file's data: the mark most
    // likely stands where the link to the next cluster was, and emptying the file would lose what
    // can still be read. It is treated as a start cluster marked free.
    const bool badStart = s >= 2 && s <= last_ && !owned_.IsSet(s) && v_->GetNextCluster(s) == FAT_BAD;
    const bool badUnreadable = badStart && !ClusterReads(s);
    if (size == 0 || s == 1 || s > last_ || owned_.IsSet(s) || badUnreadable) {
      const char* why = size == 0             ? "its size is 0"
                        : s == 1 || s > last_ ? "its start cluster is out of range"
                        : badUnreadable       ? "its start cluster is bad and cannot be read"
                                              : "its start cluster belongs to another file or directory";
      Say(zk::Format("empty %s (start cluster %lu): %s", Path(item).c_str(), s, why));
      rewrite(0, 0);
      return;
    }
    const std::uint32_t bytes = v_->GetClusterBytes();
    const std::uint32_t needed = static_cast<std::uint32_t>((std::uint64_t{size} + bytes - 1) / bytes);
    std::uint32_t count = 0;
    // The chain up to the first cluster that the FAT marks free (f), or to its end.
    std::uint32_t c = 0, f = 0;
    if (badStart) {
      Say(zk::Format("take the bad mark off cluster %lu, the start of %s: it reads back whole", s, Path(item).c_str()));
      f = s;
    } else if (v_->GetNextCluster(s) == 0) {
      f = s;
    } else {
      c = s;
      count = 1;
      owned_.SetBit(c);
      for (;;) {
        const std::uint32_t n = v_->GetNextCluster(c);
        if (count == needed) {
          if (n < FAT_EOC) {
            Say(zk::Format("end the chain of %s after cluster %lu, where its size ends", Path(item).c_str(), c));
            EndChain(c, s);
          }
          break;
        }
        if (n >= FAT_EOC) break;
        if (n >= 2 && n <= last_ && v_->GetNextCluster(n) == 0 && !owned_.IsSet(n) && !starts_.IsSet(n)) {
          f = n;
          break;
        }
        // The first cluster of another file is that file's: this chain ends before it.
        if (n < 2 || n > last_ || n == FAT_BAD || owned_.IsSet(n) || fileStarts_.IsSet(n) ||
            v_->GetNextCluster(n) == 0) {
          EndChain(c, s);
          break;
        }
        owned_.SetBit(n);
        c = n;
        ++count;
      }
    }
    if (f != 0) {
      // The clusters the size still needs, from f on, when they all lie free: the file's chain
      // continues over them (a file written at once lies in one run).
      const std::uint32_t want = needed - count;
      bool free = want <= last_ - f + 1;
      for (std::uint32_t k = 0; free && k < want; ++k) free = (k == 0 && f == s) || Takeable(f + k);
      if (free) {
        if (c != 0) v_->SetNextCluster(c, f, s);
        for (std::uint32_t k = 0; k < want; ++k) {
          owned_.SetBit(f + k);
          v_->SetNextCluster(f + k, k + 1 == want ? kEndOfChain : f + k + 1, s);
        }
        ++changes_;
        Say(zk::Format("relink %s over clusters %lu-%lu: %s cluster %lu is marked free, and the clusters its size "
                       "needs lie free from there",
                       Path(item).c_str(), f, f + want - 1, f == s ? "its start" : "its chain runs into", f));
        return;
      }
      // The free cluster was the file's: it stays the file's last cluster.
      if (c != 0) v_->SetNextCluster(c, f, s);
      owned_.SetBit(f);
      EndChain(f, s);
      ++count;
      Say(zk::Format("cut %s to %lu bytes at cluster %lu, which the FAT marks free; the clusters its size needs "
                     "beyond it are not free",
                     Path(item).c_str(), std::min(size, count * bytes), f));
      if (count < needed) rewrite(s, count * bytes);
      return;
    }
    if (count < needed) {
      Say(zk::Format("cut %s to %lu bytes: its chain ends after %lu cluster%s", Path(item).c_str(), count * bytes, count,
                     count == 1 ? "" : "s"));
      rewrite(s, count * bytes);
    }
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
            if (!FatDirStartUsable(v_, EntryStartCluster(item.entry, fat32_))) {
              Delete(item, "its start cluster holds no directory");
            } else if (item.labelBit) {
              Say("make " + Path(item) + " a directory again: its entry carries the volume-label attribute");
              EntryAt(item.sector, item.index).attributes = item.entry.attributes;
              ++changes_;
            }
          } else {
            ClaimFile(item);
          }
          break;
        case FAT_WALK_ITEM::LOOP:
          Delete(item, "it leads back into a directory above it");
          break;
        case FAT_WALK_ITEM::STALE_LFN:
          EntryAt(item.sector, item.index).name[0] = DIR_DELETED;
          ++changes_;
          break;
        case FAT_WALK_ITEM::FREE_BEHIND:
        case FAT_WALK_ITEM::STRAY: {
          const bool before = lastRevived[item.directory] != kNoWalkItem && i < lastRevived[item.directory];
          if (revive[i]) {
            Say("take back " + Path(item) + ", found behind its directory's end marker");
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

  // ---- Recovered files ----

  // The places of the root's entries in order, the FAT32 root's chain as the walk read it.
  std::vector<FAT_WALK_PLACE> RootSlots(std::uint32_t* lastRootCluster) {
    std::vector<FAT_WALK_PLACE> out;
    auto sectors = [&](std::uint32_t first, std::uint32_t count) {
      for (std::uint32_t s = first; s < first + count; ++s)
        for (std::uint16_t i = 0; i < kDirEntriesPerSector; ++i) out.push_back({s, i});
    };
    *lastRootCluster = 0;
    if (!fat32_) {
      sectors(v_->GetFirstRootSector(), v_->GetRootDirSectors());
      return out;
    }
    const FAT_WALK_DIR& root = walk_.directories[0];
    std::uint32_t c = root.first;
    for (std::uint32_t steps = 0; c >= 2 && c <= last_ && steps <= last_; ++steps) {
      sectors(v_->ClusterToSector(c), v_->GetSectorsPerCluster());
      *lastRootCluster = c;
      if (c == root.lastCluster) break;
      c = v_->GetNextCluster(c);
    }
    return out;
  }

  // A free root entry for a recovered file (the FAT32 root grows by a cluster when it is full);
  // false when there is none.
  bool FreeRootSlot(FAT_WALK_PLACE* slot) {
    for (; nextSlot_ < rootSlots_.size(); ++nextSlot_) {
      const FAT_WALK_PLACE& p = rootSlots_[nextSlot_];
      const FAT_DIR_ENTRY& e = EntryAt(p.sector, p.index);
      if (EntryIsFree(e) || EntryIsDeleted(e)) {
        *slot = p;
        ++nextSlot_;
        return true;
      }
    }
    if (!fat32_ || lastRootCluster_ == 0) return false;
    FAT_BLOCKS* fat = v_->GetFatInfo()->fat;
    std::uint32_t c = fat->GetNextFreeCluster(2);
    while (c != kNoCluster && c <= last_ && !Takeable(c)) c = fat->GetNextFreeCluster(c + 1);
    if (c == kNoCluster || c < 2 || c > last_) return false;
    const std::uint32_t first = v_->ClusterToSector(c);
    for (std::uint32_t s = first; s < first + v_->GetSectorsPerCluster(); ++s) {
      sectors_[s].fill(0);
      for (std::uint16_t i = 0; i < kDirEntriesPerSector; ++i) rootSlots_.push_back({s, i});
    }
    v_->SetNextCluster(lastRootCluster_, c, walk_.directories[0].first);
    v_->SetNextCluster(c, kEndOfChain, walk_.directories[0].first);
    owned_.SetBit(c);
    lastRootCluster_ = c;
    ++changes_;
    Say(zk::Format("grow the root directory by cluster %lu for recovered files", c));
    return FreeRootSlot(slot);
  }

  // The next name FSCKnnnnREC that no root entry has.
  bool NextRecoveredName(char name[11]) {
    if (rootNames_.empty()) {
      for (const FAT_WALK_PLACE& p : rootSlots_) {
        const FAT_DIR_ENTRY& e = EntryAt(p.sector, p.index);
        if (EntryInUse(e) && !EntryIsLongName(e)) rootNames_.insert(std::string(reinterpret_cast<const char*>(e.name), 11));
      }
    }
    for (; nextName_ < kMaxRecovered; ++nextName_) {
      char text[12];
      std::snprintf(text, sizeof text, "FSCK%04uREC", nextName_);
      if (!rootNames_.count(std::string(text, 11))) {
        std::memcpy(name, text, 11);
        rootNames_.insert(std::string(text, 11));
        ++nextName_;
        return true;
      }
    }
    return false;
  }

  // Claims the chain from head on, at most `limit` clusters of it; answers the cluster after the
  // part taken (0 when the chain ended) and the part's last cluster in *tail.
  std::uint32_t ClaimLost(std::uint32_t head, std::uint32_t limit, std::uint32_t* clusters, std::uint32_t* tail) {
    std::uint32_t c = head, count = 1, rest = 0;
    owned_.SetBit(c);
    for (;;) {
      const std::uint32_t n = v_->GetNextCluster(c);
      if (n >= FAT_EOC) break;
      if (n < 2 || n > last_ || n == FAT_BAD || owned_.IsSet(n) || starts_.IsSet(n)) {
        EndChain(c, head);
        break;
      }
      if (count == limit) {
        EndChain(c, head);
        rest = n;
        break;
      }
      // A free cluster inside the chain is kept with it and ends it.
      const bool freeNext = v_->GetNextCluster(n) == 0;
      owned_.SetBit(n);
      ++count;
      c = n;
      if (freeNext) {
        EndChain(c, head);
        break;
      }
    }
    *clusters = count;
    *tail = c;
    return rest;
  }

  // Writes the root entry of a recovered file.
  void RecoveredEntry(const FAT_WALK_PLACE& slot, const char name[11], std::uint32_t first, std::uint32_t clusters) {
    FAT_DIR_ENTRY& e = EntryAt(slot.sector, slot.index);
    std::memset(&e, 0, sizeof e);
    std::memcpy(e.name, name, 11);
    e.attributes = ATTR_ARCHIVE;
    SetEntryStartCluster(e, first, fat32_);
    zk::StoreLE32(e.size, clusters * v_->GetClusterBytes());
    StampWriteAccessTime(e);
    StampCreationTime(e);
    if (!fat32_) ClearExtendedEntryFields(e);
    ++changes_;
  }

  // Free entries of the root from the next one a recovered file would take; a FAT32 root grows,
  // so it counts as having room.
  bool LastRootSlot() const {
    if (fat32_ && lastRootCluster_ != 0) return false;
    std::size_t free = 0;
    for (std::size_t k = nextSlot_; k < rootSlots_.size() && free < 2; ++k) {
      const FAT_WALK_PLACE& p = rootSlots_[k];
      const auto it = sectors_.find(p.sector);
      if (it == sectors_.end()) return false;
      const auto& e = *reinterpret_cast<const FAT_DIR_ENTRY*>(it->second.data() + p.index * kDirEntryBytes);
      if (EntryIsFree(e) || EntryIsDeleted(e)) ++free;
    }
    return free == 1;
  }

  // Every used cluster that nobody claimed: each chain of them becomes a recovered file in the
  // root; chain heads first (clusters no unclaimed cluster links to), then, in cluster order, what
  // is left on loops, each cut where it comes round.
  ZKRESULT SaveUnclaimed() {
    FAT_BLOCKS* fat = v_->GetFatInfo()->fat;
    auto unclaimed = [&](std::uint32_t c) {
      const std::uint32_t n = v_->GetNextCluster(c);
      return !owned_.IsSet(c) && n != 0 && n != FAT_BAD;
    };
    Bitmap linked;
    if (ZKRESULT r = linked.Create(v_->GetClusterLimit(), 0)) return r;
    bool any = false;
    for (std::uint32_t c = fat->GetNextUsedCluster(2); c != kNoCluster && c <= last_; c = fat->GetNextUsedCluster(c + 1)) {
      if (!unclaimed(c)) continue;
      any = true;
      const std::uint32_t n = v_->GetNextCluster(c);
      if (n >= 2 && n <= last_ && unclaimed(n) && !starts_.IsSet(n)) linked.SetBit(n);
    }
    if (!any) return ZK_OK;
    rootSlots_ = RootSlots(&lastRootCluster_);
    if (!fat32_)
      for (const FAT_WALK_PLACE& p : rootSlots_) EntryAt(p.sector, p.index);  // the fixed root, read once
    const std::uint32_t most = 0xFFFFFFFFu / v_->GetClusterBytes();
    std::vector<std::uint32_t> heads;
    for (std::uint32_t c = fat->GetNextUsedCluster(2); c != kNoCluster && c <= last_; c = fat->GetNextUsedCluster(c + 1))
      if (unclaimed(c) && !linked.IsSet(c)) heads.push_back(c);
    // The chains in the order they are kept: heads first, then, in cluster order, what is left on
    // loops, each cut where it comes round. Answers 0 when none is left.
    std::size_t nextHead = 0;
    std::uint32_t scan = 2;
    auto nextChain = [&]() -> std::uint32_t {
      for (; nextHead < heads.size(); ++nextHead)
        if (unclaimed(heads[nextHead])) return heads[nextHead++];
      for (std::uint32_t c = fat->GetNextUsedCluster(scan); c != kNoCluster && c <= last_;
           c = fat->GetNextUsedCluster(c + 1))
        if (unclaimed(c)) {
          scan = c + 1;
          return c;
        }
      scan = last_ + 1;
      return 0;
    };
    std::uint32_t pending = 0;  // the rest of a chain longer than a file can hold
    for (;;) {
      const std::uint32_t h = pending != 0 ? pending : nextChain();
      pending = 0;
      if (h == 0) break;
      FAT_WALK_PLACE slot{};
      char name[11];
      const bool last = LastRootSlot();
      if (!FreeRootSlot(&slot) || !NextRecoveredName(name)) {
        FreeTheRest(h, nextChain);
        break;
      }
      if (!last) {
        std::uint32_t clusters = 0, tail = 0;
        pending = ClaimLost(h, most, &clusters, &tail);
        RecoveredEntry(slot, name, h, clusters);
        Say(zk::Format("keep the lost chain at cluster %lu (%lu cluster%s) as \\%s", h, clusters,
                       clusters == 1 ? "" : "s", ShortName(EntryAt(slot.sector, slot.index)).c_str()));
        continue;
      }
      // The root has room for one more file: every chain left is kept in it, one after another.
      std::uint32_t total = 0, chains = 0, tail = 0, c = h;
      while (c != 0 && total < most) {
        std::uint32_t clusters = 0, end = 0;
        pending = ClaimLost(c, most - total, &clusters, &end);
        if (tail != 0) v_->SetNextCluster(tail, c, h);
        tail = end;
        total += clusters;
        ++chains;
        c = pending != 0 ? pending : nextChain();
      }
      RecoveredEntry(slot, name, h, total);
      Say(zk::Format("keep the %lu lost chain%s left (%lu cluster%s), one after another, as \\%s: the root "
                     "directory has room for one more file",
                     chains, chains == 1 ? "" : "s", total, total == 1 ? "" : "s",
                     ShortName(EntryAt(slot.sector, slot.index)).c_str()));
      if (c != 0) FreeTheRest(c, nextChain);
      break;
    }
    return ZK_OK;
  }

  // Frees the lost clusters no recovered file can hold (the root is full, or a file cannot hold
  // more), so that the volume is whole again; fsck.fat frees every lost cluster.
  template <typename NEXT>
  void FreeTheRest(std::uint32_t h, NEXT nextChain) {
    std::uint32_t freed = 0;
    for (std::uint32_t c = h; c != 0; c = nextChain()) {
      for (std::uint32_t k = c, steps = 0; steps <= last_; ++steps) {
        const std::uint32_t n = v_->GetNextCluster(k);
        if (owned_.IsSet(k) || n == 0 || n == FAT_BAD) break;
        v_->SetNextCluster(k, 0, c);
        ++freed;
        if (n < 2 || n > last_ || starts_.IsSet(n)) break;
        k = n;
      }
    }
    if (freed == 0) return;
    ++changes_;
    Say(zk::Format("free %lu lost cluster%s: the root directory has no room for more recovered files", freed,
                   freed == 1 ? "" : "s"));
  }

  FAT_FILESYSTEM* v_;
  bool fat32_;
  std::uint32_t last_;
  std::vector<std::string>* actions_;
  FAT_WALK walk_;
  Bitmap owned_;
  Bitmap starts_;      // start clusters of every entry found
  Bitmap fileStarts_;  // start clusters of the files in use that have a size
  std::map<std::uint32_t, std::array<std::uint8_t, kSector>> sectors_;
  bool readFailed_ = false;
  std::uint32_t changes_ = 0;
  std::vector<FAT_WALK_PLACE> rootSlots_;
  std::size_t nextSlot_ = 0;
  std::uint32_t lastRootCluster_ = 0;
  std::set<std::string> rootNames_;
  std::uint32_t nextName_ = 0;
};

}  // namespace

ZKRESULT FAT_FILESYSTEM::RepairVolume(std::uint32_t* changes, std::vector<std::string>* actions) {
  if (changes) *changes = 0;
  FAT_FILESYSTEM::UnInit();
  if (ZKRESULT r = ReadBootSector(nullptr)) return r;
  if (ZKRESULT r = CheckFatSizeForPartition()) return r;
  if (ZKRESULT r = ReadFat()) return r;
  REPAIR repair(this, actions);
  const ZKRESULT r = repair.Run(true, changes);
  // The next user reads the volume again.
  FAT_FILESYSTEM::UnInit();
  return r;
}

ZKRESULT FAT_FILESYSTEM::PlanRepair(std::vector<std::string>* actions) {
  FAT_FILESYSTEM::UnInit();
  if (ZKRESULT r = ReadBootSector(nullptr)) return r;
  if (ZKRESULT r = CheckFatSizeForPartition()) return r;
  if (ZKRESULT r = ReadFat()) return r;
  REPAIR repair(this, actions);
  const ZKRESULT r = repair.Run(false, nullptr);
  // The FAT in memory holds the plan's changes: it is dropped.
  FAT_FILESYSTEM::UnInit();
  return r;
}
