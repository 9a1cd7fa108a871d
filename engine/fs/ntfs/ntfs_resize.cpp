// ntfsResize: an NTFS volume given a new size in place. Growing takes the partition to its new
// size, lengthens "$Bad" of $BadClus to the new cluster count, gives $Bitmap the bits (and, when
// they no longer fit its clusters, more clusters) of the new clusters, and writes the boot sector
// with the new total to the new last sector and then to sector 0. The volume's own boot sector goes
// last: until it is written the volume is whole at its old size inside the larger partition.
// Shrinking moves every file's clusters out of the cut area first (each record written once its
// data is in the new place), cuts $Bad and $Bitmap, updates the record mirror, writes the boot
// sectors and then takes the partition to the new size. A shrink that $MFT's data or the free room
// does not allow is refused before anything is written.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "disk/disk_upcalls.h"
#include "disk/partition_tables.h"
#include "disk/pi.h"
#include "engine/fs/ntfs/ntfs_attribute.h"
#include "engine/fs/ntfs/ntfs_codes.h"
#include "engine/fs/ntfs/ntfs_frs.h"
#include "engine/fs/ntfs/frs_record.h"
#include "engine/fs/ntfs/ntfs_layout.h"
#include "engine/fs/ntfs/ntfs_volume.h"
#include "engine/fs/ntfs/ntfs_resize.h"
#include "foundation/bitmap.h"
#include "foundation/debug_log.h"
#include "foundation/endian.h"

using namespace ntfs;

namespace {

constexpr const char* kName = "NTFS Resize";
// The volume cannot give up the clusters asked for.
constexpr ZKRESULT kErrNoRoomToShrink = 506;
// Clusters a shrunk volume keeps free beyond what it holds.
constexpr std::uint32_t kShrinkSpare = 256;

ZKRESULT Step(const char* step, ZKRESULT r) {
  if (r != ZK_OK) DbgPrint("%s: [%s] error %lu\n", kName, step, static_cast<unsigned long>(r));
  return r;
}

}  // namespace

ZKRESULT NTFS_FILESYSTEM::GrowTo(std::uint32_t sectors, bool keepPartition) {
  PI* pi = GetPI();
  if (!pi) return ERR_INVALID_PARAMETER;
  if (ZKRESULT r = Step("INIT101", InitEx(0, 0, 1, 1, 2))) return r;
  const std::uint32_t spc = GetSectorsPerCluster();
  const auto oldClusters = static_cast<std::uint32_t>(clusterCount_);
  if (sectors < 2 || spc == 0) return ERR_INVALID_PARAMETER;
  const std::uint32_t clusters = (sectors - 1) / spc;
  DbgPrint("%s: Resizing from %lu to %lu sectors\n", kName, static_cast<unsigned long>(pi->sectorCount),
           static_cast<unsigned long>(sectors));
  if (clusters < oldClusters) {
    UnInit();
    return ShrinkTo(sectors, keepPartition);
  }
  if (clusters == oldClusters) {
    // The clusters stay; the boot sector still gives the new total and its backup moves to the new
    // last sector (past the clusters, so free), the table growing first or shrinking last.
    ZKRESULT r = ZK_OK;
    const bool grows = sectors > pi->sectorCount;
    if (!keepPartition && grows) r = Step("LSETP01", SetPartitionSize(pi, sectors));
    auto* boot = reinterpret_cast<NTFS_BOOT_SECTOR*>(boot_);
    if (r == ZK_OK && boot->totalSectors != std::uint64_t{sectors} - 1) {
      boot->totalSectors = std::uint64_t{sectors} - 1;
      r = Step("BOOT201", WriteSectors(boot_, sectors - 1, 1));
      if (r == ZK_OK) r = Step("BOOT106", WriteSectors(boot_, 0, 1));
    }
    const ZKRESULT closed = UnInit();
    if (r == ZK_OK) r = closed;
    if (r == ZK_OK && !keepPartition && !grows && sectors != pi->sectorCount)
      r = Step("SSETP01", SetPartitionSize(pi, sectors));
    return r;
  }

  // The plan, nothing written yet: the volume loaded with room for the new clusters, $Bitmap's
  // size and the clusters it lacks.
  if (ZKRESULT r = Step("INIT102", InitEx(clusters, 0, 1, 1, 2))) return r;
  const std::uint32_t bits = Round64(clusters);
  const std::uint32_t bytes = bits / 8;
  const std::uint32_t needed = (bytes + bytesPerCluster_ - 1) / bytesPerCluster_;
  const auto held = static_cast<std::uint32_t>(bitmapData_->GetAllocatedSize() / bytesPerCluster_);
  NTFS_FRS* badFile = nullptr;
  NTFS_ATTRIBUTE* bad = nullptr;
  if (ZKRESULT r = Step("IBADC01", OpenBadClusters(&badFile, &bad))) return r;
  const auto badClusters = static_cast<std::uint32_t>(bad->GetAllocatedSize() / bytesPerCluster_);
  if (badClusters > clusters) {
    CloseBadClusters(badFile, bad);
    return Step("IBADC01", ERR_NTFS_NOT_FOUND);
  }

  // The new clusters are free; bits past the last cluster up to the map's 64-bit end stay set.
  ZKRESULT r = volumeBitmap_->Clear(oldClusters, clusters - oldClusters);
  if (r == ZK_OK && bits > clusters) r = volumeBitmap_->Set(clusters, bits - clusters);
  if (r == ZK_OK) freeClusters_ += clusters - oldClusters;

  if (r == ZK_OK && !keepPartition) {
    r = Step("LSETP01", SetPartitionSize(pi, sectors));
    // The boot sector as it stands in the partition's new last sector, where the tools look for it
    // until the grown one is written.
    if (r == ZK_OK) r = Step("LSETP01", WriteSectors(boot_, sectors - 1, 1));
  }
  if (r == ZK_OK && badClusters < clusters) {
    r = Step("LBADC05", bad->AppendRun(LCN_HOLE_READ, clusters - badClusters));
    if (r == ZK_OK)
      r = Step("LBADC07", bad->SetSizes(std::uint64_t{clusters} * bytesPerCluster_, ~std::uint64_t{0},
                                         bad->GetInitializedSize(), false));
    if (r == ZK_OK) r = Step("LBADC07", bad->FlushRuns());
    if (r == ZK_OK) r = Step("LBADC08", badFile->Write());
  }
  CloseBadClusters(badFile, bad);

  // $Bitmap: its added clusters come from the new room when its own are too few; the bits are
  // written before record 6 names them.
  if (r == ZK_OK && needed > held) r = Step("LBITM01", bitmapData_->AddClusts(needed - held));
  if (r == ZK_OK) r = Step("LBITM02", bitmapData_->SetSizes(bytes, ~std::uint64_t{0}, bytes, false));
  if (r == ZK_OK) r = Step("LBITM03", bitmapData_->WriteBitmap(volumeBitmap_, bits));
  if (r == ZK_OK) r = Step("LBITM04", bitmapData_->FlushRuns());
  if (r == ZK_OK) r = Step("LBITM04", bitmapFrs_->Write());
  if (r == ZK_OK) stateFlags_ &= ~kStateVolumeBitmapChanged;

  // The boot sectors: the backup in the new last sector, then sector 0.
  if (r == ZK_OK) {
    auto* boot = reinterpret_cast<NTFS_BOOT_SECTOR*>(boot_);
    boot->totalSectors = std::uint64_t{sectors} - 1;
    r = Step("BOOT201", WriteSectors(boot_, sectors - 1, 1));
    if (r == ZK_OK) r = Step("BOOT106", WriteSectors(boot_, 0, 1));
    if (r == ZK_OK) clusterCount_ = clusters;
  }
  if (r != ZK_OK) {
    // Nothing of the grown volume is to be written by the unload.
    stateFlags_ &= ~kStateVolumeBitmapChanged;
  }
  const ZKRESULT closed = UnInit();
  return r != ZK_OK ? r : closed;
}

namespace {

// A file's clusters that lie at or above `end`, moved below it run by run (the allocator keeps to
// the volume's allocation limit and stays out of the reserved cut area).
ZKRESULT RelocateAttribute(NTFS_FILESYSTEM* volume, NTFS_ATTRIBUTE* a, std::uint32_t end,
                           std::vector<CLUSTER_RANGE>* left) {
  for (;;) {
    std::uint32_t count = 0;
    const NTFS_RUN* runs = a->Runs(&count);
    std::uint32_t from = 0, length = 0;
    for (std::uint32_t i = 0; i < count && length == 0; ++i) {
      const NTFS_RUN& run = runs[i];
      if (run.lcn == LCN_HOLE_READ || run.lcn == LCN_HOLE_MADE || run.lcn + run.length <= end) continue;
      from = run.lcn < end ? end : run.lcn;
      length = run.lcn + run.length - from;
    }
    if (length == 0) return ZK_OK;
    std::vector<CLUSTER_RANGE> places;
    if (ZKRESULT r = volume->AllocateClusterRuns(length, nullptr, false, &places)) return r;
    for (const CLUSTER_RANGE& place : places) {
      if (ZKRESULT r = a->MoveClusters(from, place.first, place.count)) return r;
      left->push_back({from, place.count});
      from += place.count;
    }
  }
}

}  // namespace

ZKRESULT NTFS_FILESYSTEM::RelocateAbove(std::uint32_t end) {
  char16_t name[256];
  for (std::uint32_t n = 0; n < recordCount_; ++n) {
    if (!recordBitmap_->IsSet(n)) continue;
    NTFS_FRS* file = nullptr;
    if (ZKRESULT o = OpenFrs(n, FRS_MODE_READ_IN_USE, &file)) {
      // Extension records are reached through their base record.
      if (o == ERR_NTFS_EXTENSION_AS_BASE) continue;
      return o;
    }
    struct WANTED {
      std::uint32_t type;
      std::int32_t nameLength;
      std::u16string name;
      std::int32_t id;
    };
    std::vector<WANTED> wanted;
    const std::uint8_t* base = file->BaseRecord();
    const std::uint8_t* attribute = nullptr;
    ZKRESULT walk = FirstAttribute(base, frsSize_, &attribute);
    while (walk == ZK_OK && AttributeAt(attribute)->type != ATTR_END) {
      const ATTRIBUTE_RECORD_HEADER* h = AttributeAt(attribute);
      if (h->nonResident && AsNonResident(attribute)->startingVcn == 0) {
        for (std::uint32_t i = 0; i < h->nameLength; ++i) name[i] = zk::LoadLE16(attribute + h->nameOffset + 2 * i);
        wanted.push_back({h->type, h->nameLength, std::u16string(name, h->nameLength), h->id});
      }
      walk = NextAttribute(base, frsSize_, &attribute);
    }
    std::uint32_t listLength = 0;
    const std::uint8_t* list = file->AttributeList(&listLength);
    for (const ATTRIBUTE_LIST_ENTRY* e = list ? NextListEntry(list, listLength, nullptr) : nullptr; e;
         e = NextListEntry(list, listLength, e)) {
      if (e->segmentNumber == n || e->startingVcn != 0) continue;
      const auto* entryBytes = reinterpret_cast<const std::uint8_t*>(e);
      for (std::uint32_t i = 0; i < e->nameLength; ++i) name[i] = zk::LoadLE16(entryBytes + e->nameOffset + 2 * i);
      wanted.push_back({e->type, e->nameLength, std::u16string(name, e->nameLength), -1});
    }
    // The clusters a file leaves stay marked used on the disk until its records name the new
    // ones (marked used before them): a cut in between leaves clusters lost, never a file whose
    // clusters the bitmap gives away.
    std::vector<CLUSTER_RANGE> left;
    std::vector<NTFS_ATTRIBUTE*> moved;
    ZKRESULT r = ZK_OK;
    for (const WANTED& w : wanted) {
      // $MFT's data stays where it is (a shrink past it is refused); $Bad is cut, not moved.
      if (n == FRS_MFT && w.type == ATTR_DATA && w.nameLength == 0) continue;
      if (n == FRS_BAD_CLUS && w.type == ATTR_DATA) continue;
      NTFS_ATTRIBUTE* a = nullptr;
      r = file->OpenAttribute(ATTR_MODE_NON_RESIDENT, w.type, w.nameLength, w.name.c_str(), w.id, &a);
      if (r != ZK_OK) break;
      const std::size_t before = left.size();
      r = RelocateAttribute(this, a, end, &left);
      if (left.size() != before) moved.push_back(a);
      else file->CloseAttribute(a);
      if (r != ZK_OK) break;
    }
    if (!left.empty()) {
      for (const CLUSTER_RANGE& c : left)
        if (ZKRESULT s = volumeBitmap_->Set(c.first, c.count); r == ZK_OK) r = s;
      if (r == ZK_OK) r = WriteVolumeBitmap();
      for (NTFS_ATTRIBUTE* a : moved)
        if (r == ZK_OK) r = a->FlushRuns();
      if (r == ZK_OK) r = file->Write();
      for (const CLUSTER_RANGE& c : left) volumeBitmap_->Clear(c.first, c.count);
      MarkVolumeBitmapChanged();
    }
    for (NTFS_ATTRIBUTE* a : moved) file->CloseAttribute(a);
    CloseFrs(file);
    if (r != ZK_OK) {
      DbgPrint("%s: [SCLR101] error %lu in FRS[%lu]\n", kName, static_cast<unsigned long>(r), static_cast<unsigned long>(n));
      return r;
    }
  }
  return ZK_OK;
}

ZKRESULT NTFS_FILESYSTEM::ShrinkTo(std::uint32_t sectors, bool keepPartition) {
  PI* pi = GetPI();
  const std::uint32_t spc = GetSectorsPerCluster();
  const std::uint32_t clusters = (sectors - 1) / spc;
  if (ZKRESULT r = Step("INIT102", InitEx(clusters, 0, 1, 1, 2))) return r;
  const auto oldClusters = static_cast<std::uint32_t>(clusterCount_);
  const std::uint32_t bits = Round64(clusters);
  const std::uint32_t bytes = bits / 8;
  const std::uint32_t needed = (bytes + bytesPerCluster_ - 1) / bytesPerCluster_;

  // The plan, nothing written yet: $MFT's data must lie below the new end, and the clusters in
  // use above it (but $Bad's) must find room below it with room to spare.
  std::uint32_t runCount = 0;
  const NTFS_RUN* runs = mftData_->Runs(&runCount);
  for (std::uint32_t i = 0; i < runCount; ++i) {
    if (runs[i].lcn != LCN_HOLE_READ && runs[i].lcn != LCN_HOLE_MADE && runs[i].lcn + runs[i].length > clusters) {
      DbgPrint("%s: [IBITM06] $MFT lies past the new end\n", kName);
      return kErrNoRoomToShrink;
    }
  }
  std::uint32_t usedAbove = volumeBitmap_->CountSet(clusters, oldClusters - 1, 0xFFFFFFFF);
  {
    NTFS_FRS* badFile = nullptr;
    NTFS_ATTRIBUTE* bad = nullptr;
    if (ZKRESULT r = Step("IBADC01", OpenBadClusters(&badFile, &bad))) return r;
    std::uint32_t count = 0;
    const NTFS_RUN* badRuns = bad->Runs(&count);
    for (std::uint32_t i = 0; i < count; ++i)
      if (badRuns[i].lcn != LCN_HOLE_READ && badRuns[i].lcn != LCN_HOLE_MADE && badRuns[i].lcn >= clusters)
        usedAbove -= std::min(usedAbove, badRuns[i].length);
    CloseBadClusters(badFile, bad);
  }
  const std::uint32_t freeBelow = volumeBitmap_->CountClear(0, clusters - 1, 0xFFFFFFFF);
  if (std::uint64_t{usedAbove} + needed + kShrinkSpare > freeBelow) {
    DbgPrint("%s: [IBITM04] %lu clusters above the new end, %lu free below it\n", kName,
             static_cast<unsigned long>(usedAbove), static_cast<unsigned long>(freeBelow));
    return kErrNoRoomToShrink;
  }
  reserved_.Add(clusters, oldClusters - clusters);

  // The moves: every file's record names its new clusters once their data is there; until the
  // boot sector changes, the volume is whole at its old size.
  ZKRESULT r = RelocateAbove(clusters);

  // $Bad cut to the new end.
  if (r == ZK_OK) {
    NTFS_FRS* badFile = nullptr;
    NTFS_ATTRIBUTE* bad = nullptr;
    r = Step("SBADC01", OpenBadClusters(&badFile, &bad));
    if (r == ZK_OK && bad->GetAllocatedSize() / bytesPerCluster_ > clusters) {
      r = Step("SBADC01", bad->Truncate(clusters));
      const std::uint64_t size = std::uint64_t{clusters} * bytesPerCluster_;
      if (r == ZK_OK) r = Step("SBADC02", bad->SetSizes(size, size, std::min(bad->GetInitializedSize(), size), true));
      if (r == ZK_OK) r = Step("SBADC02", bad->FlushRuns());
      if (r == ZK_OK) r = Step("SBADC03", badFile->Write());
    }
    if (badFile) CloseBadClusters(badFile, bad);
  }
  // $Bitmap: its clusters past what the smaller map needs are freed, the bits past the new end up
  // to the map's 64-bit end set, the map written before record 6 gives its new size.
  if (r == ZK_OK && bitmapData_->GetAllocatedSize() / bytesPerCluster_ > needed)
    r = Step("SBITM01", bitmapData_->Truncate(needed));
  if (r == ZK_OK) r = volumeBitmap_->Clear(clusters, oldClusters - clusters);
  if (r == ZK_OK) r = volumeBitmap_->Set(clusters, bits - clusters);
  if (r == ZK_OK) r = Step("SBITM02", bitmapData_->SetSizes(bytes, ~std::uint64_t{0}, bytes, true));
  if (r == ZK_OK) r = Step("SBITM03", bitmapData_->WriteBitmap(volumeBitmap_, bits));
  if (r == ZK_OK) r = Step("SBITM04", bitmapData_->FlushRuns());
  if (r == ZK_OK) r = Step("SBITM04", bitmapFrs_->Write());
  if (r == ZK_OK) {
    clusterCount_ = clusters;
    stateFlags_ &= ~kStateVolumeBitmapChanged;
  }
  // The mirror of the first records (record 1 may have moved) and the boot sectors: the backup in
  // the new last sector, then sector 0; the partition follows.
  std::uint32_t mirror = 0;
  if (r == ZK_OK) r = Step("WMIRR01", UpdateMftMirror(&mirror));
  if (r == ZK_OK) {
    auto* boot = reinterpret_cast<NTFS_BOOT_SECTOR*>(boot_);
    boot->totalSectors = std::uint64_t{sectors} - 1;
    boot->mftMirrorLcn = mirror;
    r = Step("BOOT201", WriteSectors(boot_, sectors - 1, 1));
    if (r == ZK_OK) r = Step("BOOT106", WriteSectors(boot_, 0, 1));
    // A copy in the partition's last sector too, where the tools look until the partition shrinks.
    if (r == ZK_OK && !keepPartition && pi->sectorCount > sectors)
      r = Step("BOOT201", WriteSectors(boot_, pi->sectorCount - 1, 1));
  }
  reserved_.Clear();
  const ZKRESULT closed = UnInit();
  if (r == ZK_OK) r = closed;
  if (r == ZK_OK && !keepPartition) r = Step("SSETP01", SetPartitionSize(pi, sectors));
  return r;
}

ZKRESULT ntfsResize(PI* pi, std::uint32_t sectors, std::uint32_t keep, std::uint32_t flags) {
  (void)flags;
  if (!pi) return ERR_INVALID_PARAMETER;
  NTFS_FILESYSTEM volume(pi);
  const ZKRESULT r = volume.GrowTo(sectors, keep != 0);
  return r;
}
