// Which file systems the engine can give a new size; see fs_dispatch.h.
#include "disk/pi.h"
#include "engine/operations/fs_dispatch.h"

// An HPFS volume is grown or shrunk in place (hpfs_resize.cpp); an NTFS volume is resized in
// place (ntfs_resize.cpp) and finished after a copy or restore into less room (ntfs_shrink_on_the_fly.cpp);
// FAT resizes through its volume, ext2 through its layer, swap is made anew, extended and
// unformatted partitions change their table entry alone.
bool IsResizeAvailable(std::uint8_t fsCode) {
  switch (fsCode) {
    case FS_FAT:
    case FS_FAT32:
    case FS_HPFS:
    case FS_NTFS:
    case FS_EXT2:
    case FS_LINUX_SWAP:
    case FS_EXTENDED:
    case FS_UNFORMATTED: return true;
    default: return false;
  }
}
