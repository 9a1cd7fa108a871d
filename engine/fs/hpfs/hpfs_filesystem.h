// The HPFS volume object: a partition with file-system code FS_HPFS, as the imaging and copy roads
// see it: the used-space map, the bad-sector list, the serial number and label, the boot sector's
// hidden-sector and geometry fields, and the spare block's clean flag. It works on disk through the
// object's handle (the check, format and resize use the volume map of hpfs_map.h instead).
#pragma once

#include <cstdint>
#include <vector>

#include "engine/fs/filesystem.h"
#include "engine/fs/hpfs/hpfs_layout.h"

class HPFS_FILESYSTEM : public FILESYSTEM {
 public:
  // Reads the super and spare blocks; read failures show later, when a slot uses them.
  explicit HPFS_FILESYSTEM(PI* pi);

  ZKRESULT AddBadSectors(SECT_LIST* sectors) override;
  ZKRESULT ClearBadClusters() override;
  // One bit per sector of the file system, set where a sector is in use and not listed bad. The
  // object keeps the map as its used-space map.
  ZKRESULT GenerateBitmap(Bitmap** map, std::uint32_t flags) override;
  ZKRESULT GenerateBitmaps(Bitmap** first, Bitmap** second, std::uint32_t flags) override;
  // The used-space map; 122 when a target bad sector would receive data of this volume.
  ZKRESULT MarkBadSectors(Bitmap** map, SECT_LIST* targetBadSectors, PI* target) override;
  ZKRESULT ResetBadClusters(SECT_LIST* sectors) override;
  ZKRESULT UpdateHiddenSectors() override;
  std::uint32_t GetSerialNumber() override;
  ZKRESULT SetSerialNumber(std::uint32_t serial) override;
  ZKRESULT GetVolumeLabel(char* buffer, std::uint32_t length) override;
  ZKRESULT SetGeometry(std::uint16_t heads, std::uint16_t sectorsPerTrack) override;
  ZKRESULT GetBadSectors(SECT_LIST* list) override;

  // Clears the spare block's dirty flag on disk when it is set.
  ZKRESULT MarkClean();
  // The first free sector (count 1) or the first run of `count` free sectors inside one band;
  // 1046 when there is none.
  ZKRESULT FindFree(std::uint32_t count, std::uint32_t* first);
  // Marks a sector range in use or free in the band bitmaps on disk; 967 for a start past the
  // volume, a range past the end is cut there.
  ZKRESULT UpdateBitmap(std::uint32_t first, std::uint32_t count, bool free);
  // Appends the absolute sectors of listed bad sectors that lie in [first, last].
  ZKRESULT CollectBadSectors(SECT_LIST* list, std::uint32_t first, std::uint32_t last);

  const hpfs::SUPER_BLOCK& Super() const { return super_; }
  const hpfs::SPARE_BLOCK& Spare() const { return spare_; }

 private:
  ZKRESULT ReadBadList(SECT_LIST* list, std::uint32_t* lastBlock, std::uint32_t* lastUsed);
  ZKRESULT ReadPointerBlock(std::uint32_t band, std::vector<std::uint32_t>* block, std::uint32_t* loaded);

  hpfs::SUPER_BLOCK super_{};
  hpfs::SPARE_BLOCK spare_{};
};

// The 11-byte label at offset 43 of the partition's first sector (HPFS, and the FAT-like boot
// sectors of other file systems), copied as GetVolumeLabel does.
ZKRESULT GetBootSectorLabel(PI* pi, char* buffer, std::uint32_t length);
// After a move of the partition from `oldStart` (its table entry in `oldTableSector`): the boot
// sector's hidden-sectors field follows the volume's new place, in the form it had (the absolute
// start, or a logical partition's distance from its table sector); any other value is left as it is.
ZKRESULT hpfsFollowMovedStart(PI* pi, std::uint32_t oldStart, std::uint32_t oldTableSector);
// The file-count estimate from the loaded volume map: (dirblk slots in use + 1) x 22.
std::uint32_t hpfsEstimateFiles();
// Makes an empty HPFS volume on the locked partition; flags non-zero read-tests it first.
ZKRESULT hpfsFormat(PI* pi, const char* label, std::uint32_t flags);
// The loaded map's free sectors for the used and free count (sectors / 50, at most 4,096, kept
// aside), after loading the partition's map; the caller frees the map.
ZKRESULT hpfsEstimateFilesAndFreeSects(PI* pi, std::uint32_t* freeSectors, std::uint32_t* files);
// Grows the volume to `sectors` (rounded down to a multiple of 4); flags bit 0 read-tests the added
// sectors. A smaller size answers ERR_LAYER_NOT_AVAILABLE. *restart becomes 1 once the volume is
// about to change.
ZKRESULT hpfsResize(PI* pi, std::uint32_t sectors, std::uint32_t flags, std::uint32_t* restart);
