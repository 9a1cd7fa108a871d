// The Linux swap volume object: a partition with file-system code FS_LINUX_SWAP.
//
// A swap area has no files; the engine keeps only its header page, which says which form the area
// has, how many pages it offers and which are unusable. Imaging stores the header page alone;
// check, format, bad-page marking and resize rewrite it.
#pragma once

#include <cstdint>

#include "engine/fs/filesystem.h"
#include "engine/fs/lswap/lswap_header.h"

inline constexpr ZKRESULT ERR_SWAP_NO_LIST_MEMORY = 9;
inline constexpr ZKRESULT ERR_SWAP_LARGER_THAN_PARTITION = 56;
inline constexpr ZKRESULT ERR_SWAP_BAD_HEADER = 102;
inline constexpr ZKRESULT ERR_SWAP_BAD_SECTOR_IN_HEADER = 122;
inline constexpr ZKRESULT ERR_SWAP_NOT_OPEN = 725;
inline constexpr ZKRESULT ERR_SWAP_TOO_MANY_BAD = 1035;
inline constexpr ZKRESULT ERR_SWAP_TOO_SMALL = 1048;
inline constexpr std::uint32_t kSwapMinSectors = 80;

// What a check of a swap area reports (absolute sectors, the disk's geometry).
struct LSWAP_CHECK_STATS {
  std::uint32_t firstSector = 0, lastSector = 0;
  std::uint32_t firstCylinder = 0, lastCylinder = 0;
  std::uint16_t firstHead = 0, firstSectorInTrack = 0, lastHead = 0, lastSectorInTrack = 0;
  std::uint32_t sectorCount = 0;
  std::uint32_t cylinders = 0, heads = 0, sectorsPerTrack = 0;
  std::uint32_t systemSectors = 0, badSectors = 0, freeSectors = 0;
};

class LSWAP_FILESYSTEM : public FILESYSTEM {
 public:
  explicit LSWAP_FILESYSTEM(PI* pi) : FILESYSTEM(pi) {}
  ~LSWAP_FILESYSTEM() override;

  ZKRESULT Init() override { return OpenSwap(false, false); }
  // Writes the header page back when it changed.
  ZKRESULT UnInit() override;
  // Takes the pages of the listed partition-relative sectors (ascending) out of use.
  ZKRESULT AddBadSectors(SECT_LIST* sectors) override;
  ZKRESULT ClearBadClusters() override;
  // One bit per page; only the header page is data. The caller owns the map.
  ZKRESULT GenerateBitmap(Bitmap** map, std::uint32_t flags) override;
  ZKRESULT MarkBadSectors(Bitmap** map, SECT_LIST* targetBadSectors, PI* target) override;
  ZKRESULT ResetBadClusters(SECT_LIST* sectors) override;
  ZKRESULT UpdateHiddenSectors() override { return ZK_OK; }
  // Version 1: rewrites the page count for the new size; an old-form area is left as it is.
  ZKRESULT Resize(std::uint32_t oldSize, std::uint32_t newSize, COPY_EXTENT* movedFrom, COPY_EXTENT* movedTo) override;
  std::uint32_t GetSerialNumber() override { return 0; }
  ZKRESULT SetSerialNumber(std::uint32_t) override { return ZK_OK; }
  ZKRESULT GetVolumeLabel(char* buffer, std::uint32_t length) override;
  ZKRESULT SetGeometry(std::uint16_t, std::uint16_t) override { return ZK_OK; }

  // Loads the header page (create: makes a new one, version 1 or the old form).
  ZKRESULT OpenSwap(bool create, bool version1);
  bool IsOpen() const { return (flags_ & kOpen) != 0; }
  void SetDirty() { flags_ |= kDirty; }
  void ClearDirty() { flags_ &= ~kDirty; }
  bool IsDirty() const { return (flags_ & kDirty) != 0; }
  // Sets the page count and, for version 1, the header's last page; bad pages beyond the area
  // leave the list.
  void SetPageCount(std::uint32_t pages);
  std::uint32_t GetPageCount() const { return pageCount_; }
  SWAP_HEADER_PAGE& GetPage() { return page_; }
  // The partition's label is the loaded header's signature.
  void LabelPartition();

 private:
  static constexpr std::uint32_t kOpen = 0x1;
  static constexpr std::uint32_t kDirty = 0x2;

  std::uint32_t flags_ = 0;
  std::uint32_t pageCount_ = 0;
  SWAP_HEADER_PAGE page_;
};

// Engine entry points keyed by a partition record.
ZKRESULT lswapCheck(PI* pi, LSWAP_CHECK_STATS* stats);
ZKRESULT lswapEstimateFilesAndFreeSects(PI* pi, std::uint32_t* freeSectors);
// Makes a version-1 area over the partition; with test, read-tests it and lists the bad pages.
ZKRESULT lswapFormat(PI* pi, const void* unused, std::uint32_t test);
ZKRESULT lswapGetLabel(PI* pi, char* buffer, std::uint32_t length);
// flags bit 0: read-test the added sectors when growing.
ZKRESULT lswapResize(PI* pi, std::uint32_t newCount, std::uint32_t flags);
