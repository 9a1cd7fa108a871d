// The limits of a partition's resize or move: how small and how large it may become and where its
// start may go, and the user's choice checked against them. FAT_LIMITS adds what a FAT volume's
// size depends on: setting a size may choose a new cluster size or FAT type.
//
// All sizes and starts are counts of 512-byte sectors; starts are absolute sectors of the disk.
#pragma once

#include <cstdint>

#include "disk/pi.h"
#include "foundation/memory.h"
#include "foundation/result_codes.h"

inline constexpr std::uint32_t ANCHOR_NONE = 0;
inline constexpr std::uint32_t ANCHOR_LEFT = 1;   // the start stays, the end moves
inline constexpr std::uint32_t ANCHOR_RIGHT = 2;  // the end stays, the start moves

// Cylinder rounding: a size below the distance b from the partition's start to the next cylinder
// boundary becomes b; any other is rounded to the nearest size that ends the partition on a
// cylinder boundary. A record without a cylinder size leaves the size as it is.
std::uint32_t RoundToCylinderEnd(const PI* pi, std::uint32_t size);

class PARTITION_LIMITS : public ENGINE_OBJECT {
 public:
  PARTITION_LIMITS() = default;
  PARTITION_LIMITS(const PARTITION_LIMITS&) = delete;
  PARTITION_LIMITS& operator=(const PARTITION_LIMITS&) = delete;

  // Slots in this order; a subclass replaces some of them.
  virtual ~PARTITION_LIMITS();
  virtual void SetAnchorLeft();
  // The end stays: the size may range from end - highest start to end - lowest start.
  virtual void SetAnchorRight();
  virtual void SetAnchorNone();
  // The start may move back by `before` sectors and forward by `forward` sectors from the new start.
  virtual void SetMoveRange(std::uint32_t before, std::uint32_t forward);
  virtual std::uint32_t GetMaxSize() { return maxSize; }
  virtual std::uint32_t GetMinSize() { return minSize; }
  // Clamps the size to the limits, rounds it to a cylinder end when asked and stores it; with the
  // right anchor the new start follows so that the end stays.
  virtual void SetSize(std::uint32_t size, std::uint32_t round);
  virtual std::uint32_t GetSize() { return newSize; }
  virtual std::uint32_t IsChanged();
  virtual std::uint32_t GetMinStart() { return lowestStart; }
  virtual std::uint32_t GetOriginalStart() { return oldStart; }

  // Sets the two limits and the present size; old and new start are the record's start.
  void Init(PI* pi, std::uint32_t minimum, std::uint32_t maximum, std::uint32_t present);
  // Stores both without a check (after a move).
  void SetStartAndSize(std::uint32_t start, std::uint32_t size);

  std::uint32_t GetStartSector() const { return newStart; }
  std::uint32_t GetMaxStart() const { return highestStart; }
  std::uint32_t GetEnd() const { return end; }
  std::uint32_t GetOriginalSize() const { return oldSize; }
  std::uint32_t GetAnchorMode() const { return anchorMode; }
  bool isAnchorLeft() const { return anchorMode == ANCHOR_LEFT; }
  bool isAnchorRight() const { return anchorMode == ANCHOR_RIGHT; }
  PI* GetPI() const { return pi; }

 protected:
  // The base SetSize without the trace of a missing record (callers test it first).
  void StoreSize(std::uint32_t size, std::uint32_t round);
  // The size rounded to a cylinder end that lies within the limits (see the definition).
  std::uint32_t RoundWithinLimits(std::uint32_t size) const;

  std::uint32_t anchorMode = ANCHOR_LEFT;
  PI* pi = nullptr;
  std::uint32_t lowestStart = 0;
  std::uint32_t highestStart = 0;
  std::uint32_t oldStart = 0;
  std::uint32_t end = 0;  // old start + old size: the first sector after the partition
  std::uint32_t minSize = 0;
  std::uint32_t maxSize = 0;
  std::uint32_t oldSize = 0;
  std::uint32_t newStart = 0;
  std::uint32_t newSize = 0;
};

// FAT types of the limits.
inline constexpr std::uint8_t FAT_LIMITS_FAT12 = 1;
inline constexpr std::uint8_t FAT_LIMITS_FAT16 = 2;
inline constexpr std::uint8_t FAT_LIMITS_FAT32 = 3;

// Entries of the per-cluster-size tables: 512 bytes, 1, 2, 4, 8, 16, 32 and 64 KB.
inline constexpr int kClusterSizeCount = 8;

class FAT_LIMITS : public PARTITION_LIMITS {
 public:
  FAT_LIMITS() = default;
  ~FAT_LIMITS() override = default;

  // The tables give, per cluster size, the smallest and largest volume of each family (0: that
  // cluster size is not allowed). 4 for a missing table or record. With `cap` the maximum is also
  // kept within the record's room to grow. volumeFatType is the FAT type the volume's boot sector
  // gives (FAT_LIMITS_FAT12/16/32); 0 takes it from the record's file-system code and type byte.
  ZKRESULT Init(const std::uint32_t* fat16Min, const std::uint32_t* fat16Max, const std::uint32_t* fat32Min,
                const std::uint32_t* fat32Max, std::uint32_t presentSize, std::uint32_t sectorsPerCluster,
                std::uint32_t bytesPerSector, std::uint32_t rootEntriesInUse, std::uint32_t rootEntryCount, PI* pi,
                std::uint32_t cap, std::uint8_t volumeFatType = 0);

  // Sets the size and chooses the cluster size and FAT type that can hold it.
  void SetSize(std::uint32_t size, std::uint32_t round) override;
  std::uint32_t IsChanged() override;
  // Takes the cluster size and brings the size within its range; a size not allowed for the
  // family leaves the old cluster size.
  void SetClusterSize(std::uint32_t bytes);
  // Takes the type (1, 2 or 3) and a cluster size that can hold the size; a type whose family has
  // no range for it is refused (the old type stays).
  void SetFatType(std::uint8_t type);
  std::uint32_t GetClusterSize() const { return clusterSize; }
  std::uint8_t GetFatType() const { return fatType; }
  // The chosen root-directory entry count; 0 for FAT32.
  std::uint32_t GetRootEntries() const { return fatType == FAT_LIMITS_FAT32 ? 0 : rootEntries; }

  std::uint32_t GetPreferredClusterSize() const { return preferredClusterSize; }
  std::uint8_t GetWantedFatType() const { return wantedFatType; }
  std::uint32_t GetRequestedSize() const { return requestedSize; }
  // The range of one cluster size in a family's tables; false when that size is not allowed.
  bool GetRange(std::uint8_t type, std::uint32_t clusterBytes, std::uint32_t* minimum, std::uint32_t* maximum) const;

 private:
  // Table index of a cluster size: doublings from the bytes per sector; -1 when none of the eight.
  int ClusterIndex(std::uint32_t clusterBytes) const;
  bool Holds(std::uint8_t type, std::uint32_t clusterBytes, std::uint32_t size) const;
  const std::uint32_t* MinTable(std::uint8_t type) const { return type == FAT_LIMITS_FAT32 ? fat32Min : fat16Min; }
  const std::uint32_t* MaxTable(std::uint8_t type) const { return type == FAT_LIMITS_FAT32 ? fat32Max : fat16Max; }
  // The smallest non-zero minimum and the largest non-zero maximum of a family (0 when none).
  void FamilyBounds(std::uint8_t type, std::uint32_t* minimum, std::uint32_t* maximum) const;
  std::uint32_t MinimumRootEntries() const;
  void ApplyRootEntryRule(std::uint32_t asked);

  std::uint32_t fat16Min[kClusterSizeCount] = {};
  std::uint32_t fat16Max[kClusterSizeCount] = {};
  std::uint32_t fat32Min[kClusterSizeCount] = {};
  std::uint32_t fat32Max[kClusterSizeCount] = {};
  std::uint32_t requestedSize = 0;
  std::uint32_t oldClusterSize = 0;
  std::uint32_t clusterSize = 0;
  std::uint32_t preferredClusterSize = 0;
  bool clusterSizeAsked = false;  // SetClusterSize was called
  std::uint32_t oldRootEntries = 0;
  std::uint32_t rootEntries = 0;
  std::uint32_t rootEntriesAsked = 0;
  std::uint8_t oldFatType = FAT_LIMITS_FAT16;
  std::uint8_t fatType = FAT_LIMITS_FAT16;
  std::uint8_t wantedFatType = FAT_LIMITS_FAT16;
  std::uint32_t rootEntriesInUse = 0;
  std::uint32_t bytesPerSector = 0;
};
