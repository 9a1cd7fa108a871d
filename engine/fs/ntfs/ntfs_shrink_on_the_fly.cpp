// zkShrinkNtfsOnTheFly (see ntfs_shrink_on_the_fly.h). The volume arrives in a partition of the
// new size, its boot sector still giving the old one; every used cluster at or beyond the new end
// has already been written to the free cluster the lists name. Nothing is copied here but the one
// cluster that holds the new last sector (when in use): the run lists of every file are rewritten
// to name the new places, $Bad is cut, $Bitmap is cut and written with the moved-to clusters used
// and the cut area gone, the record mirror follows, and the boot sector with the new size goes to
// the new last sector and then to sector 0.
//
// What the lists or the volume do not allow is found before the first write: a moved-to run that is
// not free below the new end, a used cluster beyond it that no moved-from run names, lists of
// different lengths, or $MFT, its record bitmap or $Bitmap's kept clusters beyond the new end.
#include "engine/fs/ntfs/ntfs_shrink_on_the_fly.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <new>
#include <string>
#include <vector>

#include "disk/disk_upcalls.h"
#include "disk/partition_tables.h"
#include "disk/pi.h"
#include "engine/fs/copy_extent.h"
#include "engine/fs/ntfs/frs_record.h"
#include "engine/fs/ntfs/mapping_pairs.h"
#include "engine/fs/ntfs/ntfs_attribute.h"
#include "engine/fs/ntfs/ntfs_codes.h"
#include "engine/fs/ntfs/ntfs_frs.h"
#include "engine/fs/ntfs/ntfs_layout.h"
#include "engine/fs/ntfs/ntfs_resize.h"
#include "engine/fs/ntfs/ntfs_volume.h"
#include "engine/fs/ntfs/update_sequence.h"
#include "foundation/bitmap.h"
#include "foundation/debug_log.h"
#include "foundation/endian.h"

using namespace ntfs;

namespace {

constexpr const char* kName = "NTFS Shrink On-the-fly";
// The volume cannot be finished at the new size.
constexpr ZKRESULT kErrNoRoomToShrink = 506;
// The run lists do not account for a cluster beyond the new end.
constexpr ZKRESULT kErrBadRunLists = 1547;

ZKRESULT Step(const char* step, ZKRESULT r) {
  if (r != ZK_OK) DbgPrint("%s: [%s] error %lu\n", kName, step, static_cast<unsigned long>(r));
  return r;
}

ZKRESULT Fatal(const char* why, ZKRESULT r) {
  DbgPrint("zkShrinkNtfsOnTheFly fatal error, %s\n", why);
  return r;
}

// One run of a sequence with its position (the clusters of the runs before it).
struct SEQUENCE_RUN {
  std::uint32_t first = 0;
  std::uint32_t count = 0;
  std::uint64_t position = 0;
};

// The two lists as sorted lookups: moved-from runs by cluster, moved-to runs by position.
class CLUSTER_MAP {
 public:
  ZKRESULT Load(const COPY_EXTENT* from, const COPY_EXTENT* to) {
    std::uint64_t p = 0;
    for (const COPY_EXTENT* e = from; e; e = e->next) {
      if (e->blockCount == 0) continue;
      from_.push_back({e->firstBlock, e->blockCount, p});
      p += e->blockCount;
    }
    std::uint64_t q = 0;
    for (const COPY_EXTENT* e = to; e; e = e->next) {
      if (e->blockCount == 0) continue;
      to_.push_back({e->firstBlock, e->blockCount, q});
      q += e->blockCount;
    }
    if (p != q) {
      DbgPrint("%s: %lu clusters moved from, %lu moved to\n", kName, static_cast<unsigned long>(p),
               static_cast<unsigned long>(q));
      return kErrBadRunLists;
    }
    std::sort(from_.begin(), from_.end(), [](const SEQUENCE_RUN& a, const SEQUENCE_RUN& b) { return a.first < b.first; });
    for (std::size_t i = 1; i < from_.size(); ++i)
      if (std::uint64_t{from_[i - 1].first} + from_[i - 1].count > from_[i].first) return kErrBadRunLists;
    return ZK_OK;
  }
  // Puts a cluster moved (the end cluster) in front of both sequences.
  void Prepend(std::uint32_t fromCluster, std::uint32_t toCluster) {
    for (SEQUENCE_RUN& r : from_) ++r.position;
    for (SEQUENCE_RUN& r : to_) ++r.position;
    from_.insert(std::upper_bound(from_.begin(), from_.end(), fromCluster,
                                  [](std::uint32_t c, const SEQUENCE_RUN& r) { return c < r.first; }),
                 SEQUENCE_RUN{fromCluster, 1, 0});
    to_.insert(to_.begin(), SEQUENCE_RUN{toCluster, 1, 0});
  }
  const std::vector<SEQUENCE_RUN>& From() const { return from_; }
  const std::vector<SEQUENCE_RUN>& To() const { return to_; }
  bool Moved(std::uint32_t cluster) const { return FromRun(cluster) != nullptr; }

  // The new places of the clusters [lcn, lcn + length), appended to *out as (lcn, length) runs.
  ZKRESULT Map(std::uint32_t lcn, std::uint32_t length, std::vector<NTFS_RUN>* out, std::uint32_t vcn) const {
    while (length > 0) {
      const SEQUENCE_RUN* f = FromRun(lcn);
      if (!f) {
        DbgPrint("FixSotfRun: Run is beyond end but not in pOldRuns.\n");
        return kErrBadRunLists;
      }
      std::uint64_t p = f->position + (lcn - f->first);
      std::uint32_t k = std::min<std::uint32_t>(length, f->first + f->count - lcn);
      while (k > 0) {
        const SEQUENCE_RUN* t = ToRun(p);
        if (!t) {
          DbgPrint("FixSotfRun: Run is beyond end but not in pNewRuns (1).\n");
          return kErrBadRunLists;
        }
        const auto offset = static_cast<std::uint32_t>(p - t->position);
        const std::uint32_t m = std::min(k, t->count - offset);
        const std::uint32_t at = t->first + offset;
        if (!out->empty() && !IsHoleLcn(out->back().lcn) && out->back().lcn + out->back().length == at)
          out->back().length += m;
        else
          out->push_back(NTFS_RUN{vcn, at, m});
        vcn += m;
        p += m;
        k -= m;
        lcn += m;
        length -= m;
      }
    }
    return ZK_OK;
  }

 private:
  const SEQUENCE_RUN* FromRun(std::uint32_t cluster) const {
    auto it = std::upper_bound(from_.begin(), from_.end(), cluster,
                               [](std::uint32_t c, const SEQUENCE_RUN& r) { return c < r.first; });
    if (it == from_.begin()) return nullptr;
    --it;
    return cluster < std::uint64_t{it->first} + it->count ? &*it : nullptr;
  }
  const SEQUENCE_RUN* ToRun(std::uint64_t p) const {
    auto it = std::upper_bound(to_.begin(), to_.end(), p,
                               [](std::uint64_t v, const SEQUENCE_RUN& r) { return v < r.position; });
    if (it == to_.begin()) return nullptr;
    --it;
    return p < it->position + it->count ? &*it : nullptr;
  }

  std::vector<SEQUENCE_RUN> from_, to_;
};

// The attribute's runs with every cluster at or beyond `end` given its new place; *changed when
// any was.
ZKRESULT RemappedRuns(const NTFS_RUN* runs, std::uint32_t count, std::uint32_t end, const CLUSTER_MAP& map,
                      std::vector<NTFS_RUN>* out, bool* changed) {
  *changed = false;
  out->clear();
  for (std::uint32_t i = 0; i < count; ++i) {
    const NTFS_RUN& run = runs[i];
    if (IsHoleLcn(run.lcn) || std::uint64_t{run.lcn} + run.length <= end) {
      const bool joins = !out->empty() && !IsHoleLcn(run.lcn) && !IsHoleLcn(out->back().lcn) &&
                         out->back().lcn + out->back().length == run.lcn;
      if (joins) out->back().length += run.length;
      else out->push_back(run);
      continue;
    }
    *changed = true;
    std::uint32_t lcn = run.lcn, vcn = run.vcn, length = run.length;
    if (lcn < end) {
      const std::uint32_t below = end - lcn;
      out->push_back(NTFS_RUN{vcn, lcn, below});
      lcn += below;
      vcn += below;
      length -= below;
    }
    if (ZKRESULT r = map.Map(lcn, length, out, vcn)) return r;
  }
  return ZK_OK;
}

// The segments of a record's non-resident attributes (but $Bad's, which is cut) with their runs
// beyond the end given their new places, rewritten in the record itself: each segment's mapping
// pairs are encoded anew from its own first VCN, and the attribute grows in its record (what
// follows it moving up) when they need more room. A segment that its record cannot hold is left as
// it is, and *overflow names the file, to go through its attribute handles instead. Every file's
// attribute list is reached this way before any record is opened through the volume, which reads
// the list.
// `frs` holds the record as read, its fix-ups removed.
ZKRESULT PatchRecordRuns(NTFS_FILESYSTEM* volume, std::uint32_t record, std::uint8_t* frs, std::uint32_t end,
                         const CLUSTER_MAP& map, std::uint32_t* overflow) {
  *overflow = UINT32_MAX;
  const std::uint32_t size = volume->GetFrsSize();
  auto* header = reinterpret_cast<FILE_RECORD_HEADER*>(frs);
  const auto base = static_cast<std::uint32_t>(header->baseRecord & 0xFFFFFFFFFFFFull);
  const std::uint32_t file = base ? base : record;
  const RUN_LIMITS limits{volume->GetClusterCount(), volume->GetClusterCount()};
  bool changed = false;
  std::vector<NTFS_RUN> runs, moved;
  std::vector<std::uint8_t> pairs;
  const std::uint8_t* at = nullptr;
  for (ZKRESULT walk = FirstAttribute(frs, size, &at); walk == ZK_OK && AttributeAt(at)->type != ATTR_END;
       walk = NextAttribute(frs, size, &at)) {
    const ATTRIBUTE_RECORD_HEADER* h = AttributeAt(at);
    if (!h->nonResident) continue;
    if (file == FRS_BAD_CLUS && h->type == ATTR_DATA && h->nameLength != 0) continue;
    const std::size_t offset = static_cast<std::size_t>(at - frs);
    auto* segment = reinterpret_cast<NONRESIDENT_ATTRIBUTE*>(frs + offset);
    const std::uint32_t pairsAt = segment->mappingPairsOffset;
    const std::uint32_t length = segment->length;
    if (pairsAt >= length || offset + length > size) return ERR_NTFS_ATTRIBUTE_OFFSET;
    runs.clear();
    std::uint64_t endVcn = 0;
    ZKRESULT r = DecodeMappingPairs(frs + offset + pairsAt, length - pairsAt, segment->startingVcn, limits, &endVcn,
                                    [&runs](const DECODED_RUN& run) {
                                      runs.push_back(NTFS_RUN{static_cast<std::uint32_t>(run.vcn), run.lcn, run.length});
                                      return ZK_OK;
                                    });
    if (r != ZK_OK) return r;
    bool remapped = false;
    if ((r = RemappedRuns(runs.data(), static_cast<std::uint32_t>(runs.size()), end, map, &moved, &remapped))) return r;
    if (!remapped) continue;
    pairs.clear();
    std::int64_t previous = 0;
    for (const NTFS_RUN& run : moved) {
      const bool hole = IsHoleLcn(run.lcn);
      std::uint32_t n = 0;
      const std::uint8_t* bytes = EncodeRunHeader(run.length, hole ? 0 : std::int64_t{run.lcn} - previous, hole, &n);
      pairs.insert(pairs.end(), bytes, bytes + n);
      if (!hole) previous = run.lcn;
    }
    pairs.push_back(0);
    std::uint32_t room = length - pairsAt;
    if (pairs.size() > room) {
      const auto grow = static_cast<std::uint32_t>((pairs.size() - room + 7) & ~std::size_t{7});
      const std::uint32_t used = header->bytesInUse;
      if (used > size || used + grow > std::min<std::uint32_t>(header->bytesAllocated, size)) {
        *overflow = file;
        continue;
      }
      std::memmove(frs + offset + length + grow, frs + offset + length, used - (offset + length));
      segment->length = length + grow;
      header->bytesInUse = used + grow;
      room += grow;
    }
    std::memcpy(frs + offset + pairsAt, pairs.data(), pairs.size());
    std::memset(frs + offset + pairsAt + pairs.size(), 0, room - pairs.size());
    changed = true;
  }
  return changed ? volume->WriteFrs(record, frs) : ZK_OK;
}

// An attribute of a record by type, name and (in the base record) id.
struct WANTED {
  std::uint32_t type;
  std::u16string name;
  std::int32_t id;
};

// The non-resident attributes of the open record, by their first segment (in the base record or in
// an extension record that its attribute list names).
std::vector<WANTED> NonResidentAttributes(NTFS_FRS* file, std::uint32_t record, std::uint32_t frsSize) {
  std::vector<WANTED> wanted;
  const std::uint8_t* base = file->BaseRecord();
  const std::uint8_t* attribute = nullptr;
  ZKRESULT walk = FirstAttribute(base, frsSize, &attribute);
  while (walk == ZK_OK && AttributeAt(attribute)->type != ATTR_END) {
    const ATTRIBUTE_RECORD_HEADER* h = AttributeAt(attribute);
    if (h->nonResident && AsNonResident(attribute)->startingVcn == 0) {
      std::u16string name(h->nameLength, u'\0');
      for (std::uint32_t i = 0; i < h->nameLength; ++i) name[i] = zk::LoadLE16(attribute + h->nameOffset + 2 * i);
      wanted.push_back({h->type, name, h->id});
    }
    walk = NextAttribute(base, frsSize, &attribute);
  }
  std::uint32_t listLength = 0;
  const std::uint8_t* list = file->AttributeList(&listLength);
  for (const ATTRIBUTE_LIST_ENTRY* e = list ? NextListEntry(list, listLength, nullptr) : nullptr; e;
       e = NextListEntry(list, listLength, e)) {
    if (e->segmentNumber == record || e->startingVcn != 0) continue;
    const auto* entryBytes = reinterpret_cast<const std::uint8_t*>(e);
    std::u16string name(e->nameLength, u'\0');
    for (std::uint32_t i = 0; i < e->nameLength; ++i) name[i] = zk::LoadLE16(entryBytes + e->nameOffset + 2 * i);
    wanted.push_back({e->type, name, -1});
  }
  return wanted;
}

// The volume's own attributes that the load holds open and this shrink handles itself.
bool HandledApart(std::uint32_t record, const WANTED& w) {
  if (record == FRS_MFT && w.type == ATTR_DATA && w.name.empty()) return true;
  if (record == FRS_MFT && w.type == ATTR_BITMAP && w.name.empty()) return true;
  if (record == FRS_BITMAP && w.type == ATTR_DATA && w.name.empty()) return true;
  if (record == FRS_BAD_CLUS && w.type == ATTR_DATA) return true;
  return false;
}

// The end (plus one) of the attribute's clusters on disk up to VCN `vcns` (all: ~0).
std::uint64_t RunsEnd(const NTFS_ATTRIBUTE* a, std::uint64_t vcns = ~std::uint64_t{0}) {
  std::uint32_t count = 0;
  const NTFS_RUN* runs = a->Runs(&count);
  std::uint64_t end = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (IsHoleLcn(runs[i].lcn) || runs[i].vcn >= vcns) continue;
    const std::uint64_t n = std::min<std::uint64_t>(runs[i].length, vcns - runs[i].vcn);
    end = std::max<std::uint64_t>(end, runs[i].lcn + n);
  }
  return end;
}

}  // namespace

ZKRESULT NTFS_ATTRIBUTE::ReplaceRuns(const std::vector<NTFS_RUN>& runs) {
  if (!header_) return ERR_NTFS_NOT_OPEN;
  if (!IsNonResident()) return ERR_NTFS_NON_RESIDENT;
  std::uint64_t before = 0, after = 0;
  for (std::uint32_t i = 0; i < runCount_; ++i) before += runs_[i].length;
  for (const NTFS_RUN& run : runs) after += run.length;
  if (before != after || (!runs.empty() && runCount_ && runs.front().vcn != runs_[0].vcn)) return ERR_INVALID_PARAMETER;
  runCount_ = 0;
  lookupHint_ = 0;
  for (const NTFS_RUN& run : runs)
    if (ZKRESULT r = AddRunNode(run.vcn, run.lcn, run.length)) return r;
  flags_ |= kRunsChanged;
  return ZK_OK;
}

ZKRESULT NTFS_FILESYSTEM::Resize(std::uint32_t oldSize, std::uint32_t newSize, COPY_EXTENT* movedFrom,
                                 COPY_EXTENT* movedTo) {
  return zkShrinkNtfsOnTheFly(this, newSize, oldSize, movedFrom, movedTo);
}

ZKRESULT zkShrinkNtfsOnTheFly(NTFS_FILESYSTEM* volume, std::uint32_t sectors, std::uint32_t current,
                              COPY_EXTENT* movedFrom, COPY_EXTENT* movedTo) {
  if (!volume) return ERR_INVALID_PARAMETER;
  return volume->ShrinkOnTheFly(sectors, current, movedFrom, movedTo);
}

ZKRESULT NTFS_FILESYSTEM::ShrinkOnTheFly(std::uint32_t sectors, std::uint32_t current, COPY_EXTENT* movedFrom,
                                         COPY_EXTENT* movedTo) {
  PI* pi = GetPI();
  if (!pi || sectors < 2) return ERR_INVALID_PARAMETER;
  DbgPrint("%s: Resizing from %lu to %lu sectors\n", kName, static_cast<unsigned long>(current),
           static_cast<unsigned long>(sectors));
  if (IsLoaded()) UnInit();
  if (ZKRESULT r = Step("INIT101", InitEx(0, 0, 1, 1, 2))) return r;
  const std::uint32_t spc = GetSectorsPerCluster();
  const auto oldClusters = static_cast<std::uint32_t>(clusterCount_);
  const std::uint32_t clusters = (sectors - 1) / spc;
  if (clusters > oldClusters) {
    // More room than the volume had: it grows within the partition it is in.
    UnInit();
    return ntfsResize(pi, sectors, 1, 0);
  }
  if (ZKRESULT r = Step("INIT201", InitEx(clusters, 0, 1, 1, 2))) return r;

  // ---- The plan: nothing is written until every check passed. ----
  CLUSTER_MAP map;
  ZKRESULT r = map.Load(movedFrom, movedTo);
  const std::uint32_t bits = Round64(clusters);
  const std::uint32_t bytes = bits / 8;
  const std::uint32_t needed = (bytes + bytesPerCluster_ - 1) / bytesPerCluster_;
  if (r == ZK_OK) {
    // The volume's own maps and records are read where they lie: they must lie below the end.
    if (RunsEnd(mftData_) > clusters || (mftBitmap_ && mftBitmap_->IsNonResident() && RunsEnd(mftBitmap_) > clusters) ||
        RunsEnd(bitmapData_, needed) > clusters)
      r = Fatal("$MFT or $Bitmap lies beyond the new end.", kErrNoRoomToShrink);
  }
  for (std::size_t i = 0; r == ZK_OK && i < map.To().size(); ++i) {
    const SEQUENCE_RUN& t = map.To()[i];
    if (std::uint64_t{t.first} + t.count > clusters)
      r = Fatal("cluster is outside partition.", kErrNoRoomToShrink);
    else if (volumeBitmap_->CountSet(t.first, t.first + t.count - 1, 0xFFFFFFFF) != 0)
      r = Fatal("bitmap conflicts with pNewRuns.", kErrNoRoomToShrink);
  }
  // Every used cluster beyond the end ($Bad's aside, which are cut) must have been moved.
  std::vector<std::uint32_t> badAbove;
  if (r == ZK_OK && clusters < oldClusters) {
    NTFS_FRS* badFile = nullptr;
    NTFS_ATTRIBUTE* bad = nullptr;
    r = Step("IBADC01", OpenBadClusters(&badFile, &bad));
    if (r == ZK_OK) {
      std::uint32_t count = 0;
      const NTFS_RUN* runs = bad->Runs(&count);
      for (std::uint32_t i = 0; i < count; ++i)
        if (!IsHoleLcn(runs[i].lcn))
          for (std::uint32_t c = 0; c < runs[i].length; ++c)
            if (runs[i].lcn + c >= clusters) badAbove.push_back(runs[i].lcn + c);
      CloseBadClusters(badFile, bad);
    }
  }
  // The cluster that holds the new last sector (where the backup boot sector goes) is left free:
  // when in use and not moved, its content goes to the last free cluster below it.
  std::uint32_t endCluster = clusters, endTarget = 0;
  bool moveEnd = false;
  if (r == ZK_OK && endCluster < oldClusters && volumeBitmap_->IsSet(endCluster) && !map.Moved(endCluster) &&
      !std::binary_search(badAbove.begin(), badAbove.end(), endCluster)) {
    std::vector<SEQUENCE_RUN> taken(map.To());
    std::sort(taken.begin(), taken.end(), [](const SEQUENCE_RUN& a, const SEQUENCE_RUN& b) { return a.first < b.first; });
    std::uint32_t c = clusters;
    bool found = false;
    while (c > 0 && !found) {
      --c;
      if (volumeBitmap_->IsSet(c)) continue;
      // A free cluster that a moved-to run holds: on below that run.
      auto it = std::upper_bound(taken.begin(), taken.end(), c,
                                 [](std::uint32_t v, const SEQUENCE_RUN& t) { return v < t.first; });
      if (it != taken.begin() && c - std::prev(it)->first < std::prev(it)->count) {
        c = std::prev(it)->first;
        continue;
      }
      found = true;
    }
    if (!found) r = Fatal("no room to vacate the end boot cluster.", kErrNoRoomToShrink);
    endTarget = c;
    moveEnd = found;
  }
  if (r == ZK_OK && clusters < oldClusters) {
    std::uint64_t usedAbove = volumeBitmap_->CountSet(clusters, oldClusters - 1, 0xFFFFFFFF);
    usedAbove -= std::min<std::uint64_t>(usedAbove, badAbove.size());
    if (moveEnd) --usedAbove;
    std::uint64_t listed = 0;
    for (const SEQUENCE_RUN& f : map.From()) {
      if (f.first >= oldClusters) continue;
      const std::uint32_t first = std::max(f.first, clusters);
      const std::uint64_t last = std::min<std::uint64_t>(std::uint64_t{f.first} + f.count, oldClusters);
      if (first < last) listed += volumeBitmap_->CountSet(first, static_cast<std::uint32_t>(last - 1), 0xFFFFFFFF);
    }
    if (listed < usedAbove) {
      DbgPrint("%s: %lu used clusters beyond the new end were not moved\n", kName,
               static_cast<unsigned long>(usedAbove - listed));
      r = kErrBadRunLists;
    }
  }
  if (r != ZK_OK) {
    UnInit();
    return r;
  }
  if (clusters == oldClusters) {
    // The clusters stay; the boot sector still gives the new total and its backup goes to the new
    // last sector, past the clusters.
    auto* boot = reinterpret_cast<NTFS_BOOT_SECTOR*>(boot_);
    if (boot->totalSectors != std::uint64_t{sectors} - 1) {
      boot->totalSectors = std::uint64_t{sectors} - 1;
      r = Step("WBOOT02", WriteSectors(boot_, sectors - 1, 1));
      if (r == ZK_OK) r = Step("WBOOT01", WriteSectors(boot_, 0, 1));
    }
    const ZKRESULT closed = UnInit();
    return r != ZK_OK ? r : closed;
  }

  // ---- The writes. ----
  if (moveEnd) {
    std::vector<std::uint8_t> cluster(bytesPerCluster_);
    r = Step("SVAC101", ReadClusters(endCluster, 1, cluster.data()));
    if (r == ZK_OK) r = Step("SVAC101", WriteClusters(endTarget, 1, cluster.data()));
    if (r == ZK_OK) map.Prepend(endCluster, endTarget);
  }
  // $Bad ends at the new end.
  if (r == ZK_OK) {
    NTFS_FRS* badFile = nullptr;
    NTFS_ATTRIBUTE* bad = nullptr;
    r = Step("IBADC01", OpenBadClusters(&badFile, &bad));
    if (r == ZK_OK && bad->GetAllocatedSize() / bytesPerCluster_ > clusters) {
      r = Step("OBADC01", bad->Truncate(clusters));
      const std::uint64_t size = std::uint64_t{clusters} * bytesPerCluster_;
      if (r == ZK_OK) r = Step("OBADC02", bad->SetSizes(size, size, std::min(bad->GetInitializedSize(), size), true));
      if (r == ZK_OK) r = Step("OBADC02", bad->FlushRuns());
      if (r == ZK_OK) r = Step("OBADC03", badFile->Write());
    }
    if (badFile) CloseBadClusters(badFile, bad);
  }
  // The moved-to clusters are in use from now on: nothing that this shrink allocates (extension
  // records of a run list that grew) may take them.
  for (const SEQUENCE_RUN& t : map.To())
    if (r == ZK_OK) r = volumeBitmap_->Set(t.first, t.count);
  MarkVolumeBitmapChanged();

  // Every file's runs beyond the end name the clusters their data was written to: in the records
  // themselves, and through the files' attribute handles where a record cannot hold its new runs.
  // $MFT's and $Bitmap's records are not among them: the load holds them, and their data lies
  // below the end.
  // $MFT is read a chunk of records at a time (whole clusters go to the disk in one request).
  std::vector<std::uint32_t> overflowing;
  const std::uint32_t chunkRecords = std::max<std::uint32_t>(1, (1u << 20) / frsSize_);
  std::vector<std::uint8_t> chunk;
  try {
    chunk.resize(std::size_t{chunkRecords} * frsSize_);
  } catch (const std::bad_alloc&) {
    r = ERR_OUT_OF_MEMORY;
  }
  const std::uint64_t mftRecords = std::min<std::uint64_t>(recordCount_, mftData_->GetValueSize() / frsSize_);
  for (std::uint32_t first = 0; r == ZK_OK && first < mftRecords; first += chunkRecords) {
    const auto count = static_cast<std::uint32_t>(std::min<std::uint64_t>(chunkRecords, mftRecords - first));
    const std::uint32_t last = first + count - 1;
    if (recordBitmap_->CountSet(first, last, 0xFFFFFFFF) == 0) continue;
    r = mftData_->Read(std::uint64_t{first} * frsSize_, chunk.data(), count * frsSize_);
    for (std::uint32_t n = first; r == ZK_OK && n <= last; ++n) {
      if (!recordBitmap_->IsSet(n) || n == FRS_MFT || n == FRS_BITMAP) continue;
      std::uint8_t* frs = chunk.data() + std::size_t{n - first} * frsSize_;
      if (std::memcmp(frs, "FILE", 4) != 0) r = ERR_NTFS_FRS_SIGNATURE;
      if (r == ZK_OK && !(RecordHeader(frs)->flags & FRS_FLAG_IN_USE)) continue;
      if (r == ZK_OK) r = CheckUpdateSequenceHeader(frs, frsSize_, kUsaOffsetNew, 0);
      if (r == ZK_OK) r = RemoveUpdateSequence(frs, frs + RecordHeader(frs)->usaOffset, frsSectors_);
      std::uint32_t overflow = UINT32_MAX;
      if (r == ZK_OK) r = PatchRecordRuns(this, n, frs, clusters, map, &overflow);
      if (r != ZK_OK)
        DbgPrint("%s: [SVAC101] error %lu in FRS[%lu]\n", kName, static_cast<unsigned long>(r), static_cast<unsigned long>(n));
      if (overflow != UINT32_MAX) overflowing.push_back(overflow);
    }
  }
  std::sort(overflowing.begin(), overflowing.end());
  overflowing.erase(std::unique(overflowing.begin(), overflowing.end()), overflowing.end());
  std::vector<NTFS_RUN> runs;
  for (std::uint32_t n : overflowing) {
    if (r != ZK_OK) break;
    NTFS_FRS* file = nullptr;
    if ((r = OpenFrs(n, FRS_MODE_READ_IN_USE, &file))) break;
    std::vector<NTFS_ATTRIBUTE*> changed;
    for (const WANTED& w : NonResidentAttributes(file, n, frsSize_)) {
      if (HandledApart(n, w)) continue;
      NTFS_ATTRIBUTE* a = nullptr;
      // An attribute-list entry does not say whether its attribute is resident.
      r = file->OpenAttribute(ATTR_MODE_EITHER, w.type, static_cast<std::int32_t>(w.name.size()), w.name.c_str(), w.id,
                              &a);
      if (r != ZK_OK) break;
      bool moved = false;
      if (a->IsNonResident()) {
        std::uint32_t count = 0;
        const NTFS_RUN* now = a->Runs(&count);
        r = RemappedRuns(now, count, clusters, map, &runs, &moved);
      }
      if (r == ZK_OK && moved) r = a->ReplaceRuns(runs);
      if (moved) changed.push_back(a);
      else file->CloseAttribute(a);
      if (r != ZK_OK) break;
    }
    for (NTFS_ATTRIBUTE* a : changed)
      if (r == ZK_OK) r = a->FlushRuns();
    if (r == ZK_OK && !changed.empty()) r = file->Write();
    for (NTFS_ATTRIBUTE* a : changed) file->CloseAttribute(a);
    CloseFrs(file);
    if (r != ZK_OK) DbgPrint("%s: [SVAC101] error %lu in FRS[%lu]\n", kName, static_cast<unsigned long>(r),
                             static_cast<unsigned long>(n));
  }

  // $Bitmap: cut to what the smaller map needs, the cut area gone and the bits past the new end up
  // to the map's 64-bit end set; the map is written before record 6 gives its new size.
  if (r == ZK_OK && bitmapData_->GetAllocatedSize() / bytesPerCluster_ > needed)
    r = Step("RBITM01", bitmapData_->Truncate(needed));
  if (r == ZK_OK) r = volumeBitmap_->Clear(clusters, oldClusters - clusters);
  if (r == ZK_OK && bits > clusters) r = volumeBitmap_->Set(clusters, bits - clusters);
  if (r == ZK_OK) r = Step("RBITM02", bitmapData_->SetSizes(bytes, ~std::uint64_t{0}, bytes, true));
  if (r == ZK_OK) r = Step("RBITM03", bitmapData_->WriteBitmap(volumeBitmap_, bits));
  if (r == ZK_OK) r = Step("RBITM04", bitmapData_->FlushRuns());
  if (r == ZK_OK) r = Step("RBITM04", bitmapFrs_->Write());
  if (r == ZK_OK) {
    clusterCount_ = clusters;
    stateFlags_ &= ~kStateVolumeBitmapChanged;
  }
  // The record mirror (its own clusters may have moved) and the boot sectors: the backup in the new
  // last sector, then sector 0.
  std::uint32_t mirror = 0;
  if (r == ZK_OK) r = Step("LMFT201", UpdateMftMirror(&mirror));
  if (r == ZK_OK) {
    auto* boot = reinterpret_cast<NTFS_BOOT_SECTOR*>(boot_);
    boot->totalSectors = std::uint64_t{sectors} - 1;
    boot->mftMirrorLcn = mirror;
    r = Step("WBOOT02", WriteSectors(boot_, sectors - 1, 1));
    if (r == ZK_OK) r = Step("WBOOT01", WriteSectors(boot_, 0, 1));
  }
  // A failed shrink writes no half-made bitmap at the unload.
  if (r != ZK_OK) stateFlags_ &= ~kStateVolumeBitmapChanged;
  const ZKRESULT closed = UnInit();
  if (r == ZK_OK) r = closed;
  if (r == ZK_OK && pi->sectorCount != sectors) r = Step("SSETP01", SetPartitionSize(pi, sectors));
  return r;
}
