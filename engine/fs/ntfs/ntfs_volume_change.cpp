// One change of a volume's files (a create, delete, rename or move): it holds the partition's volume
// lock, and its writes are made as one step that a power cut cannot split (see
// NTFS_FILESYSTEM::CHANGE). Where the partition cannot carry the step, the volume carries the
// dirty flag in $Volume's $VOLUME_INFORMATION from the change's first write until its last step, so
// that a change cut short leaves a volume that is checked before it is used.
#include <cstring>
#include <vector>

#include "disk/disk_codes.h"
#include "disk/partition_handles.h"
#include "disk/partition_tables.h"
#include "disk/pi.h"
#include "disk/switch_journal.h"
#include "engine/fs/ntfs/ntfs_attribute.h"
#include "engine/fs/ntfs/ntfs_codes.h"
#include "engine/fs/ntfs/ntfs_frs.h"
#include "engine/fs/ntfs/ntfs_index.h"
#include "engine/fs/ntfs/ntfs_resize.h"
#include "foundation/bitmap.h"
#include "engine/fs/ntfs/ntfs_volume.h"
#include "foundation/debug_log.h"

using namespace ntfs;

namespace {

constexpr std::uint8_t kInProgressType = 0x3C;

}  // namespace

struct NTFS_FILESYSTEM::STEP {
  std::uint8_t ownType = 0;       // the partition's type while it shows the in-progress type
  std::vector<bool> freeAtStart;  // clusters free when the step began
  std::unique_ptr<SWITCH_JOURNAL> journal;
};

// The step begins before the change's first write: the head's sector is free (past the last
// cluster, or in a free cluster then kept from the allocator), the partition shows the in-progress
// type, the mark is down, and from then on the writes are held. Writes into clusters free at the
// start go to the disk at once: nothing the volume names before the step lies there. Any answer
// but ZK_OK leaves nothing written but, at most, the type (the caller then marks the volume dirty
// instead, and the recovery of a type without a mark gives the type back).
ZKRESULT NTFS_FILESYSTEM::BeginStep(CHANGE* change) {
  PI* pi = GetPI();
  if (!pi || !pi->disk || !volumeBitmap_ || HoldingSwitchJournal() || pi->typeByte == kInProgressType ||
      pi->sectorCount < 3 || pi->startSector > 0xFFFFFFFFu - pi->sectorCount)
    return ERR_UNSUPPORTED_REQUEST;
  const std::uint32_t spc = GetSectorsPerCluster();
  const std::uint32_t span = ntfsChangeJournalSpan(pi->sectorCount);
  const std::uint32_t head = span - 1;
  if (spc == 0 || BootSector().totalSectors.Get() >= pi->sectorCount) return ERR_UNSUPPORTED_REQUEST;
  const std::uint64_t headCluster = head / spc;
  if (headCluster < clusterCount_) {
    if (!volumeBitmap_->IsClear(static_cast<std::uint32_t>(headCluster))) return ERR_UNSUPPORTED_REQUEST;
    if (reserved_.Add(static_cast<std::uint32_t>(headCluster), 1) < 0) return ERR_UNSUPPORTED_REQUEST;
  }
  auto step = std::make_shared<STEP>();
  step->ownType = pi->typeByte;
  step->freeAtStart.resize(static_cast<std::size_t>(clusterCount_));
  for (std::uint32_t c = 0; c < clusterCount_; ++c) step->freeAtStart[c] = volumeBitmap_->IsClear(c) && c != headCluster;
  // The own type into the head's sector, then the in-progress type: a cut before the mark is down
  // leaves the volume as it was under the marked entry, which the next writable open gives the type
  // that sector keeps.
  if (ZKRESULT r = ntfsWriteChangeType(this, pi, step->ownType)) return r;
  if (ZKRESULT r = SetPartitionType(pi, kInProgressType, pi->fsCode)) return r;
  if (ZKRESULT r = ntfsWriteChangeMark(this, pi, step->ownType)) {
    if (SetPartitionType(pi, step->ownType, pi->fsCode) == ZK_OK) ntfsClearChangeType(this, pi);
    return r;
  }
  step->journal = std::make_unique<SWITCH_JOURNAL>(pi->disk, pi->startSector, span);
  const std::uint32_t base = pi->startSector;
  const STEP* held = step.get();
  step->journal->PassThrough([held, base, spc](std::uint32_t sector) {
    const std::uint64_t c = (sector - base) / spc;
    return sector >= base && c < held->freeAtStart.size() && held->freeAtStart[c];
  });
  change->step = std::move(step);
  return ZK_OK;
}

// The step's end: what the volume keeps in memory is written (held), the held writes go down as a
// journal into clusters free both at the start and now, then in place; the own type takes the
// head's place, the backup boot sector the mark's and the partition its type. A failed change
// goes down all the same (the volume's memory follows it), marked dirty.
ZKRESULT NTFS_FILESYSTEM::EndStep(CHANGE* change, ZKRESULT result) {
  STEP* step = change->step.get();
  PI* pi = GetPI();
  if (result != ZK_OK) {
    const ZKRESULT d = SetDirtyFlag(true);
    DbgPrint("NTFS_FILESYSTEM: [Warning] a change failed (zkRet == %lu); the volume is marked dirty (%lu)\n", result, d);
  }
  if (ZKRESULT f = FlushChanged(); result == ZK_OK) result = f;
  const std::uint32_t spc = GetSectorsPerCluster();
  std::vector<SECTOR_RUN> runs;
  for (std::uint32_t c = 0; c < step->freeAtStart.size(); ++c) {
    if (!step->freeAtStart[c] || !volumeBitmap_->IsClear(c)) continue;
    const std::uint32_t sector = pi->startSector + c * spc;
    if (!runs.empty() && runs.back().start + runs.back().count == sector) runs.back().count += spc;
    else runs.push_back({sector, spc});
  }
  bool journaled = false;
  if (ZKRESULT c = step->journal->Commit(runs, &journaled); result == ZK_OK) result = c;
  step->journal.reset();
  // The disk now holds the whole change: its journal goes (the own type takes the head's place
  // again), then the mark (the backup boot sector back in its place), then the in-progress type,
  // and last the own type's sector is cleared. Each of these writes must be down before the next; a
  // cut between them leaves a mark, or the own type's sector, that the next writable open clears
  // the same way.
  ZKRESULT r = journaled ? ntfsWriteChangeType(this, pi, step->ownType) : ZK_OK;
  if (r == ZK_OK) r = WriteSectors(boot_, pi->sectorCount - 1, 1);
  if (r == ZK_OK) r = SetPartitionType(pi, step->ownType, pi->fsCode);
  if (r != ZK_OK) DbgPrint("NTFS_FILESYSTEM: [Error] the change's mark stays (zkRet == %lu)\n", r);
  if (r == ZK_OK)
    if (ZKRESULT c = ntfsClearChangeType(this, pi))
      DbgPrint("NTFS_FILESYSTEM: [Warning] the own type's sector is left (zkRet == %lu)\n", c);
  change->step.reset();
  return result != ZK_OK ? result : r;
}

ZKRESULT NTFS_FILESYSTEM::FlushChanged() {
  ZKRESULT first = ZK_OK;
  if (stateFlags_ & kStateRecordBitmapChanged)
    if (ZKRESULT r = WriteMftBitmap(); first == ZK_OK) first = r;
  if (stateFlags_ & kStateVolumeBitmapChanged)
    if (ZKRESULT r = WriteVolumeBitmap(); first == ZK_OK) first = r;
  for (int pass = 0; pass < 2; ++pass)
    for (NTFS_FRS* frs : registry_) {
      if (!frs || (pass == 0) == (frs == mftFrs_) || !(frs->Flags() & NTFS_FRS::kChanged)) continue;
      if (ZKRESULT r = frs->Write(); first == ZK_OK) first = r;
    }
  return first;
}

ZKRESULT NTFS_FILESYSTEM::BeginChange(CHANGE* change) {
  *change = CHANGE{};
  if (activeChange_) {
    change->nested = true;
    return ZK_OK;
  }
  const ZKRESULT r = Lock();
  if (r != ZK_OK && r != ERR_ALREADY_LOCKED) {
    DbgPrint("NTFS_FILESYSTEM: [Error] the volume lock is refused. zkRet == %lu\n", r);
    return r;
  }
  change->locked = r == ZK_OK;  // else the caller's lock, left held
  activeChange_ = change;
  return ZK_OK;
}

ZKRESULT NTFS_FILESYSTEM::SetDirtyFlag(bool dirty) {
  NTFS_FRS* frs = nullptr;
  NTFS_ATTRIBUTE* info = nullptr;
  if (ZKRESULT r = OpenFrsAttribute(FRS_VOLUME, ATTR_VOLUME_INFORMATION, 0, nullptr, &frs, &info)) return r;
  std::uint32_t length = 0;
  const std::uint8_t* value = info->GetResidentValue(&length);
  ZKRESULT r = value && length >= sizeof(VOLUME_INFORMATION) ? ZK_OK : ERR_NTFS_ATTRIBUTE_DATA;
  if (r == ZK_OK) {
    std::vector<std::uint8_t> copy(value, value + length);
    auto* v = reinterpret_cast<VOLUME_INFORMATION*>(copy.data());
    v->flags = static_cast<std::uint16_t>(dirty ? v->flags | kVolumeDirty : v->flags & ~kVolumeDirty);
    r = info->Write(0, copy.data(), length);
  }
  if (ZKRESULT c = CloseFrsAttribute(frs, info); r == ZK_OK) r = c;
  // The value's write reached the record; $Volume is one of the records $MFTMirr keeps.
  if (r == ZK_OK) r = UpdateMftMirror(nullptr);
  return r;
}

ZKRESULT NTFS_FILESYSTEM::MarkChangeUnfinished(CHANGE* change) {
  if (change->nested && activeChange_) change = activeChange_;
  if (change->marked || change->wasDirty) return ZK_OK;
  if (BeginStep(change) == ZK_OK) {
    change->marked = true;
    return ZK_OK;
  }
  std::uint8_t info[sizeof(VOLUME_INFORMATION)];
  if (ZKRESULT r = ReadVolumeInformation(info)) return r;
  if (reinterpret_cast<const VOLUME_INFORMATION*>(info)->flags & kVolumeDirty) {
    change->wasDirty = true;  // marked by someone else: it stays marked
    return ZK_OK;
  }
  if (ZKRESULT r = SetDirtyFlag(true)) return r;
  change->marked = true;
  return ZK_OK;
}

ZKRESULT NTFS_FILESYSTEM::EndChange(CHANGE* change, ZKRESULT result) {
  if (change->nested) return result;
  if (activeChange_ == change) activeChange_ = nullptr;
  // A change that failed after its first write may have left the volume half changed: the mark stays.
  if (change->step) result = EndStep(change, result);
  else if (change->marked && result == ZK_OK) result = SetDirtyFlag(false);
  else if (change->marked) DbgPrint("NTFS_FILESYSTEM: [Warning] a change failed (zkRet == %lu); the volume stays marked dirty\n", result);
  change->marked = false;
  if (change->locked) {
    const ZKRESULT u = Unlock(0);
    if (result == ZK_OK) result = u;
    change->locked = false;
  }
  return result;
}

ZKRESULT NTFS_FILESYSTEM::CheckDirectoryEditable(std::uint32_t directory) {
  NTFS_FRS* dir = nullptr;
  if (ZKRESULT r = OpenFrs(directory, FRS_MODE_READ_IN_USE, &dir)) return r;
  NTFS_INDEX index;
  ZKRESULT r = index.Open(dir, 0, kIndexNameI30Length, kIndexNameI30);
  if (r == ZK_OK) r = index.CheckEditable();
  if (index.IsOpen()) index.Close();
  CloseFrs(dir);
  return r;
}
