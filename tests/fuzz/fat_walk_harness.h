// Directory walks over a hostile FAT volume held in an image file: the volume is opened through
// the disk layer (the image as the only disk, read-only) and every walk the engine makes over
// directories runs over it: the check's walk, the directory tree of the mover, listings and a path
// lookup. Each must end (a loop or a shared chain stops it) and stay inside its buffers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "disk/drive_info.h"
#include "disk/pi.h"
#include "disk/zklib.h"
#include "engine/fs/dirlist.h"
#include "engine/fs/fat/fat_dir_blocks.h"
#include "engine/fs/fat/fat_dir_walk.h"
#include "engine/fs/fat/fat_filesystem.h"
#include "platform/disk/disk_services.h"

namespace fatfuzz {

// The folders the seed volumes hold (mkfs.fat, then mmd): what the listings and the lookup ask for.
inline constexpr const char* kFolders[] = {"\\", "\\D1", "\\D1\\D2\\D3", "\\E1\\F2"};
inline constexpr const char* kDeepFile = "\\D1\\D2\\D3\\A long file name.txt";

// Runs the walks over the volume that fills the image; false when it does not open as FAT.
inline bool WalkFatImage(const std::string& image, std::uint64_t sectors) {
  std::vector<DISK_MAP_ENTRY> map(1);
  map[0].path = image;
  UseDiskMap(&map);
  bool opened = false;
  if (zkLibOpen() == ZK_OK) {
    DRIVE_INFO* disk = nullptr;
    zkGetDiskList(&disk);
    PI pi;
    pi.disk = disk;
    pi.flags = PI_FLAG_ACCESSIBLE;
    pi.sectorCount = static_cast<std::uint32_t>(sectors);
    {
      FAT_FILESYSTEM fat(&pi);
      if (disk && fat.Init() == ZK_OK) {
        opened = true;
        FAT_WALK walk;
        WalkFatDirectories(&fat, &walk, nullptr);
        {
          FAT_DIR_BLOCKS tree(&fat, fat.GetTotalSectors());
          DIR_TREE_NODE root;
          root.kind = 1;
          tree.ReadDirectory(nullptr, &root);
        }
        for (const char* path : kFolders) {
          DIRLIST list;
          fat.ListDirectory(&list, path, 1);
        }
        FAT_FILE_HANDLE* f = nullptr;
        if (fat.FileOpen(kDeepFile, &f, 0) == ZK_OK) delete f;
      }
    }
    zkLibClose();
  }
  UseDiskMap(nullptr);
  return opened;
}

}  // namespace fatfuzz
