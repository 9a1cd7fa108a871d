// The geometry switch of a FAT volume: old chains translated into a new FAT, directory start
// clusters rewritten, the root re-laid, new FATs and boot sector written.
#include "engine/fs/fat/fat_resize.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <unordered_map>
#include <vector>

#include "disk/pi.h"
#include "disk/sect_list.h"
#include "disk/switch_journal.h"
#include "engine/fs/fat/fat_dir_entry.h"
#include "engine/fs/fat/fat_type_rule.h"
#include "foundation/bitmap.h"
#include "foundation/debug_log.h"
#include "foundation/endian.h"

namespace {

constexpr std::uint32_t kSector = 512;
constexpr ZKRESULT kStaticRootTooSmall = 2009;
GEOMETRY_SWITCH_OBSERVER g_observer = nullptr;

void Tell(bool begins) {
  if (g_observer) g_observer(begins);
}

using SECTOR = std::vector<std::uint8_t>;

FAT_DIR_ENTRY& EntryIn(SECTOR& s, std::uint32_t i) {
  return *reinterpret_cast<FAT_DIR_ENTRY*>(s.data() + std::size_t{i} * kDirEntryBytes);
}

// One directory as read in the old geometry: its sectors in order and where its entries end.
struct DIRECTORY {
  std::uint32_t oldStart = 0;  // 0: the FAT12/16 static root
  std::uint32_t newStart = 0;
  bool root = false;
  std::vector<std::uint32_t> sectors;  // old sector numbers
  std::vector<SECTOR> data;
  std::uint32_t usedSectors = 0;  // sectors up to and including the one with the end marker
};

class MIGRATION {
 public:
  MIGRATION(FAT_FILESYSTEM* volume, const FAT_INFO* from, FAT_INFO* to, const FAT_RELOCATION* moved)
      : volume_(volume), from_(from), to_(to), oldFat_(from->fat), newFat_(to->fat), moved_(moved) {
    const std::uint32_t o = from->sectorsPerCluster, n = to->sectorsPerCluster;
    split_ = n < o ? o / n : 0;
    merge_ = n > o ? n / o : 0;
    oldFat32_ = from->fatType == FAT_TYPE_32;
    newFat32_ = to->fatType == FAT_TYPE_32;
  }

  // Everything that can fail, without a write: the new FAT, the translated directories.
  ZKRESULT Prepare(BAD_SECT_LIST* bad);
  // The writes of the switch; the first failure is returned, the rest are still made.
  ZKRESULT Write();

 private:
  // The new cluster of an old one that begins a run: its copy when the run was moved, else the one
  // over the same sectors.
  std::uint32_t Map(std::uint32_t c) const {
    if (const std::uint32_t n = MovedTo(c)) return n;
    return MapClusterToNewGeometry(from_, to_, c);
  }
  std::uint32_t MovedTo(std::uint32_t c) const {
    return moved_ ? moved_->NewClusterOf(c) : 0;
  }
  std::uint32_t OldSector(std::uint32_t c) const { return FatInfoClusterToSector(from_, c); }
  std::uint32_t NewSector(std::uint32_t c) const { return FatInfoClusterToSector(to_, c); }
  bool OldCluster(std::uint32_t c) const { return c >= 2 && c <= FatInfoLastCluster(from_); }

  ZKRESULT MarkBadClusters(BAD_SECT_LIST* bad);
  ZKRESULT ReadDirectoryData(DIRECTORY* d);
  ZKRESULT MigrateDirs();
  ZKRESULT TranslateEntries(DIRECTORY* d, std::vector<DIRECTORY>* found);
  ZKRESULT MigrateChain(std::uint32_t oldFirst, std::uint32_t newFirst, bool directory, std::uint32_t keepLast,
                        std::vector<std::uint32_t>* newClusters, bool dryRun = false);
  ZKRESULT MigrateLostChains();
  ZKRESULT PlaceDirectory(DIRECTORY& d);
  ZKRESULT PlaceRoot(DIRECTORY& root);

  FAT_FILESYSTEM* volume_;
  const FAT_INFO* from_;
  FAT_INFO* to_;
  FAT_BLOCKS* oldFat_;
  FAT_BLOCKS* newFat_;
  const FAT_RELOCATION* moved_;
  std::uint32_t split_ = 0, merge_ = 0;
  bool oldFat32_ = false, newFat32_ = false;
  Bitmap visited_;                         // old directory clusters already walked
  std::map<std::uint32_t, SECTOR> writes_;  // directory sectors of the new volume
  // For the directory chain being migrated: the old sector whose bytes each sector of its new
  // clusters takes (sectors not named hold nothing of it).
  std::unordered_map<std::uint32_t, std::uint32_t> sources_;
};

std::uint32_t ChainEndOf(std::uint32_t value) { return value >= FAT_EOC ? value : FAT_EOC; }

ZKRESULT MIGRATION::Prepare(BAD_SECT_LIST* bad) {
  if (ZKRESULT r = newFat_->CreateEmptyFat(0)) return r;
  newFat_->SetNextCluster(0, FAT_EOC, 0);
  const std::uint8_t type = volume_->IsInProgress() ? volume_->GetTypeAfterSwitch() : 0;
  newFat_->SetNextCluster(1, type ? FatTypeRecord(to_->fatType, type) : 0xFFFFFFFF, 0);
  if (ZKRESULT r = visited_.Create(FatInfoClusterLimit(from_), 0)) return r;
  // Bad clusters of the old FAT stay bad.
  for (std::uint32_t c = oldFat_->GetNextBadCluster(2); c != kNoCluster && OldCluster(c);
       c = oldFat_->GetNextBadCluster(c + 1)) {
    const std::uint32_t n = Map(c);
    if (n < 2 || n > FatInfoLastCluster(to_)) continue;
    if (merge_) {
      // The other old clusters of the new one must hold no data.
      const std::uint32_t first = FatInfoSectorToCluster(from_, NewSector(n));
      for (std::uint32_t k = first; k < first + merge_ && OldCluster(k); ++k) {
        const std::uint32_t v = oldFat_->GetNextCluster(k);
        if (v != 0 && v != FAT_BAD) return ERR_BAD_SECTOR_UNDER_DATA;
      }
    }
    const std::uint32_t count = split_ ? split_ : 1;
    for (std::uint32_t k = 0; k < count && n + k <= FatInfoLastCluster(to_); ++k)
      newFat_->SetNextCluster(n + k, FAT_BAD, 0);
  }
  if (ZKRESULT r = MigrateDirs()) return r;
  if (ZKRESULT r = MigrateLostChains()) return r;
  return MarkBadClusters(bad);
}

ZKRESULT MIGRATION::MarkBadClusters(BAD_SECT_LIST* bad) {
  if (!bad) return ZK_OK;
  for (std::uint32_t i = 0; i < bad->GetCount(); ++i) {
    const std::uint32_t s = bad->GetSector(i);
    if (s < FatInfoFirstDataSector(from_)) return ERR_BAD_CLUSTER_IN_VACATED_AREA;
    const std::uint32_t c = FatInfoSectorToCluster(to_, s);
    if (c < 2 || c > FatInfoLastCluster(to_)) continue;
    const std::uint32_t v = newFat_->GetNextCluster(c);
    if (v != 0 && v != FAT_BAD) return ERR_BAD_SECTOR_UNDER_DATA;
    newFat_->SetNextCluster(c, FAT_BAD, 0);
  }
  return ZK_OK;
}

ZKRESULT MIGRATION::ReadDirectoryData(DIRECTORY* d) {
  if (!d->root || oldFat32_) {
    const std::uint32_t spc = from_->sectorsPerCluster;
    const ZKRESULT walk = oldFat_->WalkChain(d->oldStart, [&](std::uint32_t c) {
      for (std::uint32_t i = 0; i < spc; ++i) d->sectors.push_back(OldSector(c) + i);
    });
    if (walk != ZK_OK) {
      DbgPrint("MigrateDirs: the chain of directory cluster %lu is broken\n", d->oldStart);
      return walk;
    }
  } else {
    const std::uint32_t first = FirstRootSect(from_);
    for (std::uint32_t i = 0; i < FatInfoRootDirSectors(from_); ++i) d->sectors.push_back(first + i);
  }
  d->data.assign(d->sectors.size(), SECTOR(kSector));
  // Runs of consecutive sectors in one read.
  for (std::size_t i = 0; i < d->sectors.size();) {
    std::size_t n = 1;
    while (i + n < d->sectors.size() && d->sectors[i + n] == d->sectors[i] + n && n < 128) ++n;
    std::vector<std::uint8_t> run(n * kSector);
    if (ZKRESULT r = volume_->ReadSectors(run.data(), d->sectors[i], static_cast<std::uint32_t>(n))) return r;
    for (std::size_t k = 0; k < n; ++k) std::memcpy(d->data[i + k].data(), run.data() + k * kSector, kSector);
    i += n;
  }
  return ZK_OK;
}

// Rewrites the start clusters of one directory's entries and migrates the chains of its files;
// its subdirectories go to `found`.
ZKRESULT MIGRATION::TranslateEntries(DIRECTORY* d, std::vector<DIRECTORY>* found) {
  d->usedSectors = static_cast<std::uint32_t>(d->sectors.size());
  for (std::size_t s = 0; s < d->data.size(); ++s) {
    for (std::uint32_t i = 0; i < kDirEntriesPerSector; ++i) {
      FAT_DIR_ENTRY& e = EntryIn(d->data[s], i);
      if (EntryIsFree(e)) {
        d->usedSectors = static_cast<std::uint32_t>(i == 0 && s > 0 ? s : s + 1);
        return ZK_OK;
      }
      if (!EntryInUse(e) || EntryIsLongName(e) || EntryIsVolumeLabel(e)) continue;
      const bool directory = EntryIsDirectory(e);
      const bool dot = EntryIsDot(e);
      const bool dotDot = dot && e.name[1] == '.';
      const std::uint32_t old = EntryStartCluster(e, oldFat32_);
      std::uint32_t fresh = 0;
      if (old != 0) {
        if (dotDot && oldFat32_ && !newFat32_ && old == from_->rootCluster) {
          fresh = 0;  // the parent is the root, which becomes the static root
        } else {
          fresh = OldCluster(old) ? Map(old) : 0;
          if (fresh < 2 || fresh > FatInfoLastCluster(to_)) {
            DbgPrint(directory ? "MigrateDirs: Unable to migrate directory %.11s\n"
                               : "MigrateDirs: Unable to migrate file %.11s\n",
                     reinterpret_cast<const char*>(e.name));
            return ERR_UNTRANSLATABLE_CLUSTER;
          }
        }
      }
      // A FAT32 entry takes both words (on a FAT12/16 volume the high word is an OS/2 attribute
      // handle, which means nothing on FAT32); a FAT12/16 entry only the low word, its high word
      // cleared when it comes from FAT32.
      if (newFat32_) {
        SetEntryStartCluster(e, fresh, true);
      } else {
        SetEntryStartCluster(e, fresh, false);
        if (oldFat32_) zk::StoreLE16(e.clusterHigh, 0);
      }
      if (old == 0 || dot) continue;
      if (directory) {
        if (visited_.IsSet(old)) continue;  // a directory named twice is migrated once
        visited_.SetBit(old);
        DIRECTORY sub;
        sub.oldStart = old;
        sub.newStart = fresh;
        found->push_back(std::move(sub));
        continue;
      }
      // A file keeps of its last old cluster as many new clusters as its bytes there need, when its
      // chain is as long as its size says.
      std::uint32_t keep = 0;
      if (split_) {
        const std::uint32_t size = EntrySize(e);
        const std::uint32_t oldBytes = FatInfoClusterBytes(from_);
        std::uint32_t length = 0;
        (void)oldFat_->WalkChain(old, [&](std::uint32_t) { ++length; });
        if (size != 0 && (std::uint64_t{size} + oldBytes - 1) / oldBytes == length) {
          const std::uint32_t inLast = size % oldBytes ? size % oldBytes : oldBytes;
          keep = (inLast + FatInfoClusterBytes(to_) - 1) / FatInfoClusterBytes(to_);
        }
      }
      if (ZKRESULT r = MigrateChain(old, fresh, false, keep, nullptr)) return r;
    }
  }
  return ZK_OK;
}

// Builds the new chain of an old one. keepLast (split only): new clusters kept of the last old
// cluster, 0 for all of them.
ZKRESULT MIGRATION::MigrateChain(std::uint32_t oldFirst, std::uint32_t newFirst, bool directory, std::uint32_t keepLast,
                                 std::vector<std::uint32_t>* newClusters, bool dryRun) {
  const std::uint32_t newLast = FatInfoLastCluster(to_);
  std::uint32_t current = oldFirst;
  std::uint32_t fresh = newFirst;
  bool first = true;
  const std::uint32_t limit = FatInfoClusterLimit(from_);
  for (std::uint32_t steps = 0;; ++steps) {
    if (steps > limit || !OldCluster(current)) {
      DbgPrint("MigrateChain: the chain of cluster %lu is broken\n", oldFirst);
      return ERR_FAT_CHAIN;
    }
    // The old clusters that form this new cluster lie one after the other (the alignment put them
    // so), or were copied one after the other into it (a moved run).
    const bool moved = MovedTo(current) != 0;
    std::uint32_t run[128];
    std::uint32_t runLength = 1;
    run[0] = current;
    std::uint32_t value = oldFat_->GetNextCluster(current);
    for (std::uint32_t k = 1; k < merge_ && value < FAT_EOC; ++k) {
      if (moved ? !OldCluster(value) : value != current + 1) {
        DbgPrint("MigrateChain: cluster %lu is not aligned\n", value);
        return ERR_CLUSTER_ALIGNMENT_FAILED;
      }
      current = value;
      run[runLength++] = current;
      value = oldFat_->GetNextCluster(current);
    }
    if (!moved && NewSector(fresh) != OldSector(run[0])) {
      DbgPrint("MigrateChain: cluster %lu does not begin a new cluster\n", run[0]);
      return ERR_CLUSTER_ALIGNMENT_FAILED;
    }
    if (value == 0 || value == FAT_BAD || (value < FAT_EOC && !OldCluster(value))) {
      DbgPrint("MigrateChain: Chain contains a zero cluster\n");
      return ERR_FAT_CHAIN;
    }
    const bool last = value >= FAT_EOC;
    std::uint32_t count = 1;
    if (split_) count = last && keepLast ? std::min(keepLast, split_) : split_;
    if (fresh < 2 || fresh + count - 1 > newLast) return ERR_UNTRANSLATABLE_CLUSTER;
    for (std::uint32_t k = 0; k < count; ++k) {
      const std::uint32_t c = fresh + k;
      if (newFat_->GetNextCluster(c) != 0) {
        DbgPrint("MigrateChain: new cluster %lu is already in use\n", c);
        return ERR_CLUSTER_ALIGNMENT_FAILED;
      }
      const std::uint32_t link = k + 1 < count ? c + 1 : last ? ChainEndOf(value) : Map(value);
      if (link == 0) return ERR_UNTRANSLATABLE_CLUSTER;
      if (dryRun) continue;
      newFat_->SetNextCluster(c, link, first ? 1 : 0);
      first = false;
      if (!newClusters) continue;
      newClusters->push_back(c);
      // The sectors of the run, in order, fill the new clusters made of it.
      const std::uint32_t oldSpc = from_->sectorsPerCluster, newSpc = to_->sectorsPerCluster;
      for (std::uint32_t j = 0; j < newSpc; ++j) {
        const std::uint32_t at = k * newSpc + j;
        if (at / oldSpc < runLength) sources_[NewSector(c) + j] = OldSector(run[at / oldSpc]) + at % oldSpc;
      }
    }
    if (last) break;
    current = value;
    fresh = Map(value);
  }
  (void)directory;
  return ZK_OK;
}

// Chains the FAT gives out that no entry reaches (lost chains) keep their clusters in the new FAT,
// so that a check or a repair can still offer them back as files. A chain goes over only when all
// of it translates (it ends, lies in the volume, and lands on new clusters nothing else took); a
// damaged one (a loop, a link into a file's chain) is left out as before, rather than failing the
// whole change.
ZKRESULT MIGRATION::MigrateLostChains() {
  const std::uint32_t last = FatInfoLastCluster(from_);
  // One flat bit per cluster: the pass sets them in chain order, which a compact map pays for
  // with a search per bit.
  std::vector<bool> named;
  try {
    named.assign(std::size_t{last} + 1, false);
  } catch (const std::bad_alloc&) {
    return ERR_OUT_OF_MEMORY;
  }
  oldFat_->ForEachUsedEntry(2, last, [&](std::uint32_t, std::uint32_t next) {
    if (next != FAT_BAD && OldCluster(next)) named[next] = true;
  });
  // The clusters that no link names start chains: those no entry reached are lost.
  std::vector<std::uint32_t> starts;
  oldFat_->ForEachUsedEntry(2, last, [&](std::uint32_t c, std::uint32_t value) {
    if (value != FAT_BAD && !named[c]) starts.push_back(c);
  });
  std::uint32_t kept = 0;
  for (const std::uint32_t c : starts) {
    // The FAT32 root's chain is named by the boot sector, not by an entry: the root was placed
    // with the directories (or went into the fixed root area of a FAT12/16 volume).
    if (oldFat32_ && c == from_->rootCluster) continue;
    const std::uint32_t fresh = Map(c);
    if (fresh < 2 || newFat_->GetNextCluster(fresh) != 0) continue;  // a file's or directory's start
    if (MigrateChain(c, fresh, false, 0, nullptr, true) != ZK_OK) {
      DbgPrint("MigrateLostChains: the lost chain at cluster %lu does not translate\n", c);
      continue;
    }
    if (ZKRESULT r = MigrateChain(c, fresh, false, 0, nullptr)) return r;
    ++kept;
  }
  if (kept) DbgPrint("MigrateLostChains: %lu lost chains kept\n", kept);
  return ZK_OK;
}

// A directory of the data area stays in its sectors: those of the clusters it keeps are written,
// and with larger clusters the rest of its last new cluster is emptied.
ZKRESULT MIGRATION::PlaceDirectory(DIRECTORY& d) {
  std::uint32_t keep = 0;
  if (split_) {
    const std::uint32_t oldSpc = from_->sectorsPerCluster;
    const std::uint32_t inLast = d.usedSectors - (d.usedSectors - 1) / oldSpc * oldSpc;
    keep = (inLast + to_->sectorsPerCluster - 1) / to_->sectorsPerCluster;
    // Clusters after the one with the end marker are not kept at all.
    const std::uint32_t oldClusters = static_cast<std::uint32_t>(d.sectors.size()) / oldSpc;
    const std::uint32_t usedClusters = (d.usedSectors + oldSpc - 1) / oldSpc;
    if (usedClusters < oldClusters) keep = 0;
  }
  std::vector<std::uint32_t> clusters;
  sources_.clear();
  if (ZKRESULT r = MigrateChain(d.oldStart, d.newStart, true, keep, &clusters)) return r;
  std::map<std::uint32_t, std::size_t> bySector;
  for (std::size_t i = 0; i < d.sectors.size(); ++i) bySector[d.sectors[i]] = i;
  for (std::uint32_t c : clusters) {
    const std::uint32_t s0 = NewSector(c);
    for (std::uint32_t k = 0; k < to_->sectorsPerCluster; ++k) {
      const auto source = sources_.find(s0 + k);
      const auto it = source != sources_.end() ? bySector.find(source->second) : bySector.end();
      writes_[s0 + k] = it != bySector.end() ? d.data[it->second] : SECTOR(kSector, 0);
    }
  }
  return ZK_OK;
}

// The root: re-laid into the new static root, or into a new chain on FAT32.
ZKRESULT MIGRATION::PlaceRoot(DIRECTORY& root) {
  if (oldFat32_ && newFat32_) {
    root.newStart = Map(root.oldStart);
    if (root.newStart < 2) {
      DbgPrint("MigrateGeometry: New root cluster is not valid\n");
      return ERR_UNTRANSLATABLE_CLUSTER;
    }
    if (ZKRESULT r = PlaceDirectory(root)) return r;
    to_->rootCluster = root.newStart;
    return ZK_OK;
  }
  // The entries up to the end marker; the deleted ones only when they fit.
  std::vector<std::uint8_t> entries;
  for (std::size_t s = 0; s < root.data.size() && s < root.usedSectors; ++s)
    for (std::uint32_t i = 0; i < kDirEntriesPerSector; ++i) {
      const FAT_DIR_ENTRY& e = EntryIn(root.data[s], i);
      if (EntryIsFree(e)) break;
      const auto* p = reinterpret_cast<const std::uint8_t*>(&e);
      entries.insert(entries.end(), p, p + kDirEntryBytes);
    }
  const std::uint64_t room =
      newFat32_ ? ~std::uint64_t{0} : std::uint64_t{FatInfoRootDirSectors(to_)} * kSector;
  if (entries.size() > room) {
    // Packed: the deleted entries go.
    std::vector<std::uint8_t> packed;
    for (std::size_t at = 0; at < entries.size(); at += kDirEntryBytes)
      if (entries[at] != DIR_DELETED) packed.insert(packed.end(), entries.begin() + at, entries.begin() + at + kDirEntryBytes);
    entries.swap(packed);
    if (entries.size() > room) {
      DbgPrint("Static root is too small\r\n");
      return kStaticRootTooSmall;
    }
  }
  if (!newFat32_) {
    const std::uint32_t first = FirstRootSect(to_);
    for (std::uint32_t s = 0; s < FatInfoRootDirSectors(to_); ++s) {
      SECTOR sector(kSector, 0);
      const std::size_t at = std::size_t{s} * kSector;
      if (at < entries.size()) std::memcpy(sector.data(), entries.data() + at, std::min<std::size_t>(kSector, entries.size() - at));
      writes_[first + s] = std::move(sector);
    }
    to_->rootCluster = 0;
    return ZK_OK;
  }
  // A new FAT32 root chain in clusters that neither the new nor the old volume uses.
  const std::uint32_t bytes = FatInfoClusterBytes(to_);
  const std::uint32_t need = std::max<std::uint32_t>(1, static_cast<std::uint32_t>((entries.size() + bytes - 1) / bytes));
  std::vector<std::uint32_t> chain;
  const std::uint32_t oldFirstData = FatInfoFirstDataSector(from_);
  for (std::uint32_t c = 2; c <= FatInfoLastCluster(to_) && chain.size() < need; ++c) {
    if (newFat_->GetNextCluster(c) != 0) continue;
    const std::uint32_t s0 = NewSector(c);
    if (s0 < oldFirstData) continue;
    const std::uint32_t a = FatInfoSectorToCluster(from_, s0);
    const std::uint32_t b = FatInfoSectorToCluster(from_, s0 + to_->sectorsPerCluster - 1);
    bool free = true;
    for (std::uint32_t k = a; k <= b && free; ++k) free = !OldCluster(k) || oldFat_->GetNextCluster(k) == 0;
    if (free) chain.push_back(c);
  }
  if (chain.size() < need) return ERR_NO_DISK_SPACE;
  for (std::size_t i = 0; i < chain.size(); ++i) {
    newFat_->SetNextCluster(chain[i], i + 1 < chain.size() ? chain[i + 1] : FAT_EOC, i == 0 ? 1 : 0);
    for (std::uint32_t k = 0; k < to_->sectorsPerCluster; ++k) {
      SECTOR sector(kSector, 0);
      const std::size_t at = (i * to_->sectorsPerCluster + k) * kSector;
      if (at < entries.size()) std::memcpy(sector.data(), entries.data() + at, std::min<std::size_t>(kSector, entries.size() - at));
      writes_[NewSector(chain[i]) + k] = std::move(sector);
    }
  }
  to_->rootCluster = chain[0];
  return ZK_OK;
}

ZKRESULT MIGRATION::MigrateDirs() {
  DIRECTORY root;
  root.root = true;
  root.oldStart = oldFat32_ ? from_->rootCluster : 0;
  if (oldFat32_) visited_.SetBit(root.oldStart);
  if (ZKRESULT r = ReadDirectoryData(&root)) return r;
  std::vector<DIRECTORY> pending;
  if (ZKRESULT r = TranslateEntries(&root, &pending)) return r;
  std::uint32_t done = 0;
  while (!pending.empty()) {
    DIRECTORY d = std::move(pending.back());
    pending.pop_back();
    if (ZKRESULT r = ReadDirectoryData(&d)) return r;
    if (ZKRESULT r = TranslateEntries(&d, &pending)) return r;
    if (ZKRESULT r = PlaceDirectory(d)) return r;
    if (++done % 100 == 0) DbgPrint("MigrateDirs: %lu directories\n", done);
  }
  return PlaceRoot(root);
}

ZKRESULT MIGRATION::Write() {
  ZKRESULT first = ZK_OK;
  auto keep = [&](ZKRESULT r) {
    if (r != ZK_OK && first == ZK_OK) first = r;
  };
  // Directory sectors in runs.
  for (auto it = writes_.begin(); it != writes_.end();) {
    std::vector<std::uint8_t> run;
    const std::uint32_t start = it->first;
    std::uint32_t n = 0;
    while (it != writes_.end() && it->first == start + n && n < 128) {
      run.insert(run.end(), it->second.begin(), it->second.end());
      ++n;
      ++it;
    }
    keep(volume_->WriteSectors(run.data(), start, n));
  }
  return first;
}

// Sectors that hold nothing of the old layout and lie in neither system area: the old volume's free
// clusters and what lies past its data area, from the new data area on, short of the partition's
// last sector (the journal head's place), and never the copies of moved runs. Empty when that last
// sector is not free itself.
std::vector<SECTOR_RUN> SwitchFreeRuns(const PI* pi, const FAT_INFO* from, const FAT_INFO* to,
                                       const FAT_RELOCATION* moved) {
  std::vector<SECTOR_RUN> runs;
  if (!pi || pi->sectorCount < 2) return runs;
  const std::uint32_t head = pi->sectorCount - 1;  // relative
  const std::uint32_t floor = std::max(FatInfoFirstDataSector(from), FatInfoFirstDataSector(to));
  const std::uint32_t spc = from->sectorsPerCluster;
  const std::uint32_t last = FatInfoLastCluster(from);
  const std::uint64_t oldDataEnd = FatInfoFirstDataSector(from) + std::uint64_t{from->clusterCount} * spc;
  auto freeOld = [&](std::uint32_t s) {
    if (s < FatInfoFirstDataSector(from)) return false;
    if (s >= oldDataEnd) return true;
    return from->fat->GetNextCluster(FatInfoSectorToCluster(from, s)) == 0;
  };
  if (head < floor || !freeOld(head)) return runs;
  auto addRun = [&](std::uint64_t a, std::uint64_t b) {  // relative [a, b)
    a = std::max<std::uint64_t>(a, floor);
    b = std::min<std::uint64_t>(b, head);
    if (a >= b) return;
    if (!runs.empty() && runs.back().start + runs.back().count == pi->startSector + a)
      runs.back().count += static_cast<std::uint32_t>(b - a);
    else
      runs.push_back({static_cast<std::uint32_t>(pi->startSector + a), static_cast<std::uint32_t>(b - a)});
  };
  auto add = [&](std::uint64_t a, std::uint64_t b) {
    if (!moved || moved->firstSector >= moved->endSector) return addRun(a, b);
    addRun(a, std::min<std::uint64_t>(b, moved->firstSector));
    addRun(std::max<std::uint64_t>(a, moved->endSector), b);
  };
  for (std::uint32_t c = 2; c <= last; ++c)
    if (from->fat->GetNextCluster(c) == 0) {
      const std::uint64_t s = FatInfoClusterToSector(from, c);
      add(s, s + spc);
    }
  add(oldDataEnd, head);
  return runs;
}

}  // namespace

void SetGeometrySwitchObserver(GEOMETRY_SWITCH_OBSERVER observer) { g_observer = observer; }

std::uint32_t MapClusterToNewGeometry(const FAT_INFO* oldInfo, const FAT_INFO* newInfo, std::uint32_t cluster) {
  if (cluster == 0) return 0;
  if (cluster == 1 || cluster >= FAT_EOC || cluster >= FAT_SPECIAL) return cluster;
  const std::uint32_t sector = FatInfoClusterToSector(oldInfo, cluster);
  const std::uint32_t first = FatInfoFirstDataSector(newInfo);
  if (sector < first || newInfo->sectorsPerCluster == 0) return 0;
  return (sector - first) / newInfo->sectorsPerCluster + 2;
}

ZKRESULT MigrateGeometry(FAT_FILESYSTEM* volume, FAT_INFO* newInfo, BAD_SECT_LIST* badSectors,
                         std::uint32_t* journalHead, const FAT_RELOCATION* relocation) {
  if (journalHead) *journalHead = 0;
  std::unique_ptr<FAT_INFO> owned(newInfo);
  if (!volume || !newInfo) return ERR_INVALID_PARAMETER;
  const FAT_INFO* old = volume->GetFatInfo();
  if (!old || !old->fat) return ERR_INVALID_PARAMETER;
  if (!old->fat->IsFatInMemory())
    if (ZKRESULT r = volume->ReadFat()) return r;
  // Nothing of the directory tree may be written over the new layout.
  volume->DeleteDirTree();
  delete newInfo->fat;
  newInfo->fat = new FAT_BLOCKS(newInfo->fatType, newInfo->clusterCount + 2);
  if (!newInfo->fat) return ERR_OUT_OF_MEMORY;
  const bool conversion = (old->fatType == FAT_TYPE_32) != (newInfo->fatType == FAT_TYPE_32);
  // The label of the boot sector moves with the family's layout.
  std::uint8_t label[11];
  {
    std::uint8_t boot[kSector];
    if (ZKRESULT r = volume->ReadSectors(boot, 0, 1)) return r;
    std::memcpy(label, boot + (old->fatType == FAT_TYPE_32 ? 71 : 43), sizeof(label));
    const bool printable = std::all_of(label, label + sizeof(label), [](std::uint8_t b) { return b >= 0x20; });
    if (!printable) std::memcpy(label, "NO NAME    ", sizeof(label));
  }
  ZKRESULT r = ZK_OK;
  PI* pi = volume->GetPI();
  std::vector<SECTOR_RUN> freeRuns;
  std::optional<SWITCH_JOURNAL> journal;
  {
    MIGRATION m(volume, old, newInfo, relocation);
    if ((r = m.Prepare(badSectors)) != ZK_OK) return r;
    // From here the writes are held, to go down as one journal at the end.
    freeRuns = SwitchFreeRuns(pi, old, newInfo, relocation);
    if (pi && pi->disk) journal.emplace(pi->disk, pi->startSector, pi->sectorCount);
    // Past this point the volume is rewritten: every write is made, the first failure returned.
    Tell(true);
    r = m.Write();
  }
  auto keep = [&](ZKRESULT e) {
    if (e != ZK_OK && r == ZK_OK) r = e;
  };
  if (ZKRESULT e = volume->AdoptFatInfo(owned.release())) {
    DbgPrint("Memory allocation error in critical area\r\n");
    keep(e);
  }
  FAT_INFO* info = volume->GetFatInfo();
  // Whole FAT copies, the first one first; on FAT32 all of them active and mirrored.
  info->extFlags = 0;
  info->mirrored = 1;
  info->activeFat = 0;
  info->fat->SetOnDiskType(info->fatType);
  for (std::uint32_t i = 0; i < info->fatCount; ++i)
    if (ZKRESULT e = info->fat->WriteWholeFat(volume->GetHandle(), info->fatType,
                                              info->reservedSectors + i * info->sectorsPerFat, info->sectorsPerFat)) {
      DbgPrint("Write error in critical area\r\n");
      keep(e);
    }
  if (conversion && info->fatType == FAT_TYPE_32) {
    // The FSInfo sector and the sectors of the boot code lie where the FAT12/16 volume had its
    // FAT: they start empty.
    std::vector<std::uint8_t> zero(std::size_t{info->reservedSectors - 1} * kSector, 0);
    keep(volume->WriteSectors(zero.data(), 1, info->reservedSectors - 1));
  }
  // A change of family takes fresh boot code of the new kind; else the code stays.
  keep(volume->WriteBootSector(conversion ? 1 : 0));
  if (conversion) {
    std::uint8_t boot[kSector];
    ZKRESULT e = volume->ReadSectors(boot, 0, 1);
    if (e == ZK_OK) {
      std::memcpy(boot + (info->fatType == FAT_TYPE_32 ? 71 : 43), label, sizeof(label));
      e = volume->WriteSectors(boot, 0, 1);
      const std::uint32_t backup = info->backupBootSector;
      if (e == ZK_OK && info->fatType == FAT_TYPE_32 && backup != 0 && backup < info->reservedSectors)
        e = volume->WriteSectors(boot, backup, 1);
    }
    keep(e);
  }
  if (journal) {
    // As in place, every write goes down even after a failure, and the first failure is the result.
    bool journaled = false;
    const ZKRESULT c = journal->Commit(freeRuns, &journaled);
    keep(c);
    if (c == ZK_OK && journaled && journalHead) *journalHead = journal->HeadSector();
    journal.reset();
  }
  Tell(false);
  return r;
}
