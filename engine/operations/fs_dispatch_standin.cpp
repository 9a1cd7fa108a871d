// Which file systems the engine can give a new size; see fs_dispatch.h.
#include "disk/pi.h"
#include "engine/operations/fs_dispatch.h"

// An HPFS shrink is not available, so an HPFS volume keeps its size; an NTFS volume is resized in
// place (ntfs_resize.cpp) but a copy or restore into less room does not shrink it yet; FAT resizes through its
// volume, ext2 through its layer, swap is made anew, extended and unformatted partitions change their table entry alone.
bool IsResizeAvailable(std::uint8_t fsCode) {
  switch (fsCode) {
    case FS_FAT:
    case FS_FAT32:
    case FS_EXT2:
    case FS_LINUX_SWAP:
    case FS_EXTENDED:
    case FS_UNFORMATTED: return true;
    default: return false;
  }
}
