// What the partition entry points need of FAT volumes beyond the framework's volume object: the
// format, the label change, the raw entries of a directory and the deletion of a file on a locked
// volume. The engine reaches them through the one installed FAT_SERVICES. The base bodies use the
// FAT volume for every operation: the format, the label change, the directory read and the file
// deletion.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "engine/fs/fat/fat_geometry.h"
#include "foundation/result_codes.h"

class FILESYSTEM;

// One 32-byte directory entry as it stands on the volume.
using FAT_RAW_DIR_ENTRY = std::array<std::uint8_t, 32>;

// What a FAT format made.
struct FAT_FORMAT_OUTCOME {
  std::uint32_t clusters = 0;      // clusters of the data area
  std::uint32_t totalSectors = 0;  // sectors of the volume
  bool fat32 = false;
};

// A file or directory looked up does not exist.
inline constexpr ZKRESULT ERR_FAT_NOT_FOUND = 504;

class FAT_SERVICES {
 public:
  virtual ~FAT_SERVICES() = default;
  // Lays out a new FAT over the locked partition of the volume object (fsCode FS_FAT32 makes
  // FAT32, any other FAT12/16); label in the DOS code page or null; scan read-tests it first;
  // options (or null) insist on FAT12 or FAT16 or give the cluster size.
  virtual ZKRESULT Format(FILESYSTEM* fs, std::uint8_t fsCode, const char* dosLabel, std::uint32_t scan,
                          FAT_FORMAT_OUTCOME* outcome, const FAT_FORMAT_OPTIONS* options = nullptr);
  // The operations below load the volume's structures when they are not loaded yet.
  // Writes the label (DOS code page; null or empty removes it) into the root and the boot sector.
  virtual ZKRESULT SetVolumeLabel(FILESYSTEM* fs, const char* dosLabel);
  // The entries of the directory in on-disk order up to its end mark (deleted and long-name
  // entries included); ERR_FAT_NOT_FOUND when the directory does not exist. Paths are in the DOS
  // code page, as directory entries hold names.
  virtual ZKRESULT ReadDirectoryEntries(FILESYSTEM* fs, const char* path, std::vector<FAT_RAW_DIR_ENTRY>* entries);
  // Deletes a file (or an empty directory) by its path on the volume, which the caller has locked:
  // its entries, its long-name pieces and its clusters go.
  virtual ZKRESULT DeleteFile(FILESYSTEM* fs, const char* path);
};

// Installs the services (null puts the base back) and answers the ones replaced (null for the base).
FAT_SERVICES* SetFatServices(FAT_SERVICES* services);
// Never null.
FAT_SERVICES* GetFatServices();
