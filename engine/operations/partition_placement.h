// Placement and sizing of the partitions a job writes one after the other into the room it made
// (the image restoration and the disk-to-disk copy): the extended partition made for logical
// partitions on a disk that has none, the size each written partition is brought to (its chosen
// size, or its share of the room when fitting), the resize to that size, and the free space the
// next partition goes into.
#pragma once

#include <cstdint>
#include <vector>

#include "foundation/result_codes.h"

class DRIVE_INFO;
struct PI;

// The primary-slot check before partitions are written into a target: too many primary
// partitions for the disk's table give ERR_JOB_TOO_MANY_PRIMARIES, a boot-manager partition into
// a logical target ERR_JOB_BOOT_MANAGER_LOGICAL; logical items into a disk with an extended
// partition, and with `noticeIntoLogical` primary items into a logical target, are told to the
// user first, and Cancel sets *stop (the job ends without a change).
struct SLOT_CHECK {
  PI* target = nullptr;
  bool wholeDisk = false;
  std::uint32_t count = 0, logicalCount = 0, primaryCount = 0;
  bool bootManager = false;
  std::uint32_t caption = 0;  // UI text of the notices' caption
  bool noticeIntoLogical = true;
};
ZKRESULT CheckPrimarySlots(const SLOT_CHECK& check, bool* stop);

// The room a job writes into: the target itself when it is free space, else the free space its
// deletion leaves (*target becomes null); with `wholeDisk` the target's whole disk emptied (the
// user asked first with `confirm`) and its first free space.
ZKRESULT MakeJobRoom(PI** target, bool wholeDisk, std::uint32_t diskNumber, std::uint32_t confirm, PI** freeSpace);

// The answer yes to a job's question whether to set an active partition: the first of the job's
// primary partitions (by their starts, in the order written) that may be active gets the boot
// flag; the other partitions keep their types.
ZKRESULT SetFirstActive(DRIVE_INFO* disk, const std::vector<std::uint32_t>& primaryStarts);

// One partition of a job as the extended-partition plan sees it.
struct PLACEMENT_ITEM {
  bool logical = false;
  double needMB = 0;  // the room it needs while it is written (maybe more than it ends with)
  double sumMB = 0;   // the room it takes from the extended partition once it has its size
};

// What differs between the jobs.
struct PLACEMENT_RULES {
  const char* job = "";  // name in the debug lines
  // The minimum size of a partition comes from the resize limits that cannot fail half-way (the
  // restore); otherwise from the ordinary resize limits (the copy).
  bool noFailMinimum = true;
  // NetWare partitions are resized (the restore, with NetWare support on).
  bool netware = false;
  // A partition without free space behind it keeps its present size unless it is to shrink (the
  // copy).
  bool keepWithoutRoomBehind = false;
};

class PARTITION_PLACEMENT {
 public:
  PARTITION_PLACEMENT(DRIVE_INFO* disk, const PLACEMENT_RULES& rules) : disk_(disk), rules_(rules) {}

  // The room the job made and the figures of the fit: count of items, fit on or off, and the
  // ratio of the room to the sum of chosen sizes.
  void SetRoom(PI* freeSpace, std::uint32_t count, bool fit, double fitRatio) {
    freeSpace_ = freeSpace;
    count_ = count;
    fit_ = fit;
    fitRatio_ = fitRatio;
  }
  PI* FreeSpace() const { return freeSpace_; }
  // When fitting: the sectors the items after the one about to be sized need at the least in the
  // room behind it; its size leaves them that much where its own minimum allows.
  void SetLaterNeed(std::uint64_t sectors) { laterNeed_ = sectors; }
  DRIVE_INFO* Disk() const { return disk_; }

  // Makes the extended partition in the current free space for the logical items of `items`
  // (item `number` is the one about to be written, from 1); `scale` multiplies the planned size
  // (the fit ratio where needs are in chosen sizes); `takeWhole` gives it the whole free space.
  // The free space inside it, from `rememberedStart` on, becomes the current one.
  ZKRESULT CreateExtended(const std::vector<PLACEMENT_ITEM>& items, double scale, bool takeWhole,
                          std::uint32_t rememberedStart);

  // The size in sectors that the written partition `pi` (item `number`) is to get: `chosenMB`,
  // scaled when fitting, or everything up to the end of the free space behind it for the last
  // item (and the last logical one inside the extended partition); unchanged (rounded up to its
  // unit) when `keepSize`. Never below the file system's minimum.
  std::uint32_t NewSize(PI* pi, double chosenMB, bool keepSize, std::uint32_t number);
  // Brings the written partition to `newSize` through its file system where that can resize,
  // within the free space behind it and the extended partition. A partition that a failed resize
  // left unusable is deleted and *pi set to null.
  ZKRESULT Resize(PI** pi, std::uint32_t newSize);
  // Whether the partition's file system has a resize in the engine under these rules.
  bool HasResize(std::uint8_t fsCode) const;
  // After item `number` was written and sized: shrinks a planned extended partition to its last
  // logical partition, and finds the free space for the next item (ERR_JOB_NO_FREE_SPACE when
  // items remain and none is left).
  ZKRESULT NextFreeSpace(PI* written, std::uint32_t number);

  // Checks the written partition when `check` (a failed check deletes it and ends the job), then
  // NextFreeSpace.
  ZKRESULT CheckAndAdvance(PI* written, bool check, std::uint32_t number);

  // The free space right behind a record, or null.
  PI* Behind(const PI* pi) const;
  void DeleteWritten(PI* pi) const;

 private:
  ZKRESULT NoFailResize(PI* pi, std::uint32_t size, bool fat32, std::uint32_t clusterBytes);

  DRIVE_INFO* disk_;
  PLACEMENT_RULES rules_;
  PI* freeSpace_ = nullptr;
  std::uint32_t count_ = 0;
  bool fit_ = false;
  double fitRatio_ = 1;
  // The extended partition made for the logical items.
  bool createdExtended_ = false;
  // Sectors the extended partition needs while its largest logical partition is written, and
  // once all of them have their sizes.
  std::uint64_t neededLogical_ = 0, logicalSum_ = 0;
  std::uint32_t lastLogical_ = 0;  // item number, 0 for none
  bool primaryAfterLogical_ = false;
  std::uint64_t laterNeed_ = 0;
};
