// OpenFileSystem and CloseFileSystem: one volume object per partition record, cached on the
// record and counted, built by the file-system code.
#include "disk/disk_codes.h"
#include "engine/fs/filesystem.h"
#include "engine/fs/filesystem_makers.h"
#include "foundation/debug_log.h"
#include "foundation/globals_manager.h"

namespace {

// The code alone picks the class. Nothing is cached or counted here: OpenFileSystem stores the new
// object on the record and takes the first reference.
FILESYSTEM* MakeFileSystem(PI* pi, std::uint8_t fsCode) {
  switch (fsCode) {
    case FS_FAT:
    case FS_FAT32:
      return NewFatFileSystem(pi);
    case FS_NTFS:
      return NewNtfsFileSystem(pi);
    case FS_HPFS:
      return NewHpfsFileSystem(pi);
    case FS_EXT2:
      return NewExt2FileSystem(pi);
    case FS_LINUX_SWAP:
      return NewLswapFileSystem(pi);
    case FS_NETWARE:
      return NewNetwareVolume(pi);
    default:
      // Unformatted partitions and file systems the engine cannot read: every sector is data.
      return new FILESYSTEM(pi);
  }
}

}  // namespace

// The code counts only while the record has no volume; later opens share the cached one whatever
// code they pass. Each success needs one CloseFileSystem.
ZKRESULT OpenFileSystem(PI* pi, FILESYSTEM** out, std::uint32_t exclusive, std::uint8_t fsCode,
                        std::uint32_t* status) {
  if (out) *out = nullptr;
  if (status) *status = FS_OPEN_EXISTING;
  if (!pi || !out) return ERR_INVALID_PARAMETER;
  if (fsCode == 0) fsCode = pi->fsCode;
  // This runs after the record's code is filled in, so a NetWare code from either source is
  // dropped when the feature is off.
  if (fsCode == FS_NETWARE && !(theGlobalsManager && theGlobalsManager->IsFeatureSet(FEATURE_NETWARE))) fsCode = 0;

  FILESYSTEM* fs = pi->fileSystem;
  if (fs) {
    if (fs->exclusive_ == 1) return ERR_LOCK_VIOLATION;
  } else {
    fs = MakeFileSystem(pi, fsCode);
    if (!fs) return ERR_OUT_OF_MEMORY;
    if (status) *status = FS_OPEN_NEW;
  }
  pi->fileSystem = fs;
  ++fs->referenceCount_;
  fs->exclusive_ = exclusive;
  *out = fs;
  return ZK_OK;
}

void CloseFileSystem(FILESYSTEM*& fs) {
  if (!fs) return;
  // Testing for 0 first keeps a surplus close from decrementing the count or deleting again.
  if (fs->referenceCount_ == 0) {
    DbgPrint("CloseFileSystem: Closed more than opened\n");
  } else if (--fs->referenceCount_ == 0) {
    PI* pi = fs->GetPI();
    // The record lets go before the delete, so the next open builds a new volume instead of
    // reaching a freed one.
    if (pi && pi->fileSystem == fs) pi->fileSystem = nullptr;
    delete fs;
  }
  fs = nullptr;
}
