// One change of a volume's files (a create, delete, rename or move): it holds the partition's volume
// lock, and from its first write until its last step the volume carries the dirty flag in $Volume's
// $VOLUME_INFORMATION, so that a change cut short leaves a volume that is checked before it is used.
#include <cstring>
#include <vector>

#include "disk/partition_handles.h"
#include "engine/fs/ntfs/ntfs_attribute.h"
#include "engine/fs/ntfs/ntfs_codes.h"
#include "engine/fs/ntfs/ntfs_frs.h"
#include "engine/fs/ntfs/ntfs_index.h"
#include "engine/fs/ntfs/ntfs_volume.h"
#include "foundation/debug_log.h"

using namespace ntfs;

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
  if (change->marked && result == ZK_OK) result = SetDirtyFlag(false);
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
