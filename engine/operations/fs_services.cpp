#include "engine/operations/fs_services.h"

#include "disk/disk_upcalls.h"
#include "disk/pi.h"
#include "engine/fs/hpfs/hpfs_layout.h"
#include "engine/fs/hpfs/hpfs_map.h"
#include "engine/fs/lswap/lswap_filesystem.h"
#include "engine/fs/ntfs/ntfs_format.h"
#include "engine/operations/partition_ops.h"
#include "foundation/debug_log.h"

// FAT labels come from the FAT volume, NTFS labels from the NTFS volume (GetVolumeLabelW), ext2,
// HPFS and swap labels from their volume classes: the engine links the file-system layer, which
// defines them.

ZKRESULT FormatAvailable(std::uint8_t fsCode) {
  switch (fsCode) {
    case FS_FAT:
    case FS_FAT32:
    case FS_EXT2:
    case FS_LINUX_SWAP:
    case FS_HPFS:
    case FS_NTFS: return ZK_OK;
    default: return ERR_UNKNOWN_FS_CODE;
  }
}

ZKRESULT FormatFits(std::uint8_t fsCode, std::uint32_t sectors) {
  switch (fsCode) {
    case FS_HPFS: return (sectors & ~3u) < hpfs::kMinSectors ? ERR_HPFS_FORMAT_NO_ROOM : ZK_OK;
    case FS_LINUX_SWAP: return sectors < kSwapMinSectors ? ERR_SWAP_TOO_SMALL : ZK_OK;
    case FS_NTFS: return sectors < ntfs::kNtfsMinSectors ? ERR_NTFS_FORMAT_TOO_SMALL : ZK_OK;
    default: return ZK_OK;
  }
}
