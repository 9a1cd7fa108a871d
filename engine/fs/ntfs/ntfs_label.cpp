#include "engine/fs/ntfs/ntfs_label.h"

#include "disk/disk_upcalls.h"
#include "disk/pi.h"
#include "engine/fs/ntfs/ntfs_volume.h"
#include "foundation/debug_log.h"

ZKRESULT GetVolumeLabelW(PI* pi, char16_t* buffer, std::uint32_t bytes) {
  if (!pi || !buffer) return ERR_INVALID_PARAMETER;
  FILESYSTEM* fs = nullptr;
  ZKRESULT r = OpenFileSystem(pi, &fs, 0, 0, nullptr);
  if (r != ZK_OK) return r;
  // The object may be shared with an operation that holds its records open: it is loaded only
  // when it is not loaded yet, never reloaded.
  auto* ntfs = dynamic_cast<NTFS_FILESYSTEM*>(fs);
  if (!ntfs) r = ERR_INVALID_PARAMETER;
  if (r == ZK_OK) r = ntfs->InitIfNeeded();
  if (r == ZK_OK) r = ntfs->GetVolumeLabel(reinterpret_cast<char*>(buffer), bytes);
  if (r != ZK_OK) DbgPrint("GetVolumeLabelW: partition at %lu, error %lu\n", pi->startSector, r);
  CloseFileSystem(fs);
  return r;
}

void RegisterNtfsLabelHook() { SetNtfsLabelHook(&GetVolumeLabelW); }

namespace {
// Programs that link the NTFS label answer the disk layer from their start.
const bool g_labelHookRegistered = (RegisterNtfsLabelHook(), true);
}  // namespace
