// The imaging jobs behind the image operation object: the creation of a new image from selected
// partitions (with the first track, password, description, span size, compression and an optional
// verify pass), the restoration of chosen image partitions onto a disk (making room, creating an
// extended partition for logical ones, fitting, resizing, checking and hiding), and the small
// routines the operation and information objects use around them: the image partition list, the
// size estimate of a new image, the restore-space check, and which partition holds a path.
//
// The operation objects reach these through the engine services (engine/operations/engine_services_interface.h);
// the names there (CreateImage, RestoreImage, ...) are the ones the objects call, and the engine
// installs the functions of this header behind them.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/result_codes.h"
#include "engine/operations/engine_services_interface.h"

class DRIVE_INFO;
class PartStore;
class CPartitionSelect;
struct PI;
struct SELECTED_PARTITION;

// One partition stored in an image, as the restoration job takes it.
struct IMAGE_PARTITION_ENTRY {
  char driveLetter = 0;
  char label[257] = {};
  char typeName[23] = {};
  std::uint8_t fsCode = 0;
  std::uint8_t tableType = 0;
  double usedMB = 0;
  double sizeMB = 0;        // the size the restored partition is to get
  double storedSizeMB = 0;  // the size it had when stored
  double minimumMB = 0;
  std::uint32_t partFlags = 0;
  std::uint16_t number = 0;  // 1-based in the image
  std::uint8_t isVolume = 0;
  IMAGE_PARTITION_ENTRY* next = nullptr;
};

// Result codes of the jobs.
inline constexpr ZKRESULT ERR_JOB_NO_LIST = 1853;
inline constexpr ZKRESULT ERR_JOB_NO_PATH = 1854;
inline constexpr ZKRESULT ERR_JOB_NO_TARGET = 1855;
inline constexpr ZKRESULT ERR_JOB_IMAGE_ON_SOURCE = 1856;
inline constexpr ZKRESULT ERR_JOB_TOO_MANY_PRIMARIES = 1857;
inline constexpr ZKRESULT ERR_JOB_NO_ENTRY = 1858;
inline constexpr ZKRESULT ERR_JOB_BOOT_MANAGER_LOGICAL = 1859;
inline constexpr ZKRESULT ERR_JOB_SOURCE_ON_TARGET = 1863;
inline constexpr ZKRESULT ERR_JOB_TARGET_IN_USE = 1873;
inline constexpr ZKRESULT ERR_JOB_RESTORED_NOT_FOUND = 730;
inline constexpr ZKRESULT ERR_JOB_NO_FREE_SPACE = 1809;
inline constexpr ZKRESULT ERR_JOB_DOES_NOT_FIT = 982;

// Job flags (the operation's option word) that the jobs read.
inline constexpr std::uint32_t JOB_CHECK = 0x0002;
inline constexpr std::uint32_t JOB_BAD_SECTOR_TEST = 0x0004;
inline constexpr std::uint32_t JOB_FIT = 0x0010;
inline constexpr std::uint32_t JOB_ALL_SECTORS = 0x0040;
inline constexpr std::uint32_t JOB_VERIFY_WRITES = 0x0100;
inline constexpr std::uint32_t JOB_STORE_VERIFY = 0x0200;
inline constexpr std::uint32_t JOB_STORE_REPAIR = 0x0800;
inline constexpr std::uint32_t JOB_NETWARE_ALL_BLOCKS = 0x1000;
inline constexpr std::uint32_t JOB_HIDE = 0x2000;
inline constexpr std::uint32_t JOB_VERIFY_IMAGE = 0x4000;

// Restore flags: ask to view the result, offer an active partition, confirm before a whole disk
// is emptied.
inline constexpr std::uint32_t RESTORE_ASK_VIEW = 0x1;
inline constexpr std::uint32_t RESTORE_ASK_ACTIVE = 0x2;
inline constexpr std::uint32_t RESTORE_CONFIRM_DISK = 0x4;

// The span size that means "one file".
inline constexpr std::uint32_t kJobNoSpan = 0x7FFFFFFF;
// The longest password the creation job hands to the image, in UTF-16 units: all an image keeps,
// and all the password prompts take, so a password is never cut short on its way into an image.
inline constexpr std::size_t kJobPasswordUnits = 64;

namespace zk::jobs {

// The StorePartition / VerifyImage flags and the verify choice of a creation job's flags.
std::uint32_t CreateStoreFlags(std::uint32_t jobFlags);
bool CreateVerifies(std::uint32_t jobFlags);
// The image-store flags of a creation: the caller's word with the bits the job flags add.
std::uint32_t CreateImageStoreFlags(std::uint32_t storeFlags, std::uint32_t jobFlags);

// Makes a new image of the listed partitions (see the header comment). spanBytes kJobNoSpan for one
// file; password null for none. The password preset for the image is wiped when the job ends,
// whatever the result; an image that a failed job created is deleted again.
ZKRESULT CreateImage(SELECTED_PARTITION* list, const char* imagePath, std::uint32_t jobFlags,
                     std::uint32_t storeFlags, const char* description, std::uint32_t spanBytes,
                     const char* password);
// The password as an image takes it (the user's code page read into UTF-16, at most
// kJobPasswordUnits units): what a creation stores and what opening the image must offer. The
// caller wipes it.
std::u16string WidePassword(const char* password);

ZKRESULT FillImagePartitionEntry(PartStore* store, std::uint32_t number, IMAGE_PARTITION_ENTRY* entry);
ZKRESULT BuildImagePartitionList(CPartitionSelect* selection, IMAGE_PARTITION_ENTRY** list);
void FreeImagePartitionList(IMAGE_PARTITION_ENTRY** list);
// The smallest size of image partition `number` in MB, rounded to one decimal.
ZKRESULT GetImagePartitionSizeMB(const char* imagePath, std::uint32_t number, double* mb);
// The least sectors a FAT volume of image partition `number` keeps when restored smaller: its
// system area and its FAT type's least cluster count (a FAT12 volume keeps its size); 0 for any
// other file system.
std::uint32_t FatTypeLeastSectors(PartStore* store, std::uint32_t number);
// The least room a restore of image partition `number` takes, in MB up to the next tenth: the
// smallest size of its data and, for FAT, of its type.
ZKRESULT GetImagePartitionLeastMB(const char* imagePath, std::uint32_t number, double* mb);
ZKRESULT EstimateImageSpace(SELECTED_PARTITION* list, bool split, std::uint32_t spanMB, std::uint32_t flags,
                            IMAGE_SPACE_ESTIMATE* estimate);

// Restores the listed image partitions into the target (free space, a partition to replace, or
// with wholeDisk the target's whole disk).
ZKRESULT RestoreImage(IMAGE_PARTITION_ENTRY* list, PI* target, bool wholeDisk, const char* imagePath,
                      std::uint32_t jobFlags, std::uint32_t restoreFlags);
// 0, ERR_USER_CANCELLED (resize options refused) or ERR_JOB_DOES_NOT_FIT (the user has been told).
// With `fit` (a restore that shrinks its partitions to fit) the entries must fit at the least room
// the restore itself plans for them; without, at their chosen sizes.
ZKRESULT CheckRestoreSpace(PI* target, IMAGE_PARTITION_ENTRY* list, const char* imagePath, std::int32_t* option,
                           bool offer, bool fit);
// Whether the partition holds the image, the log, the error file or the debug file.
bool IsPartitionInUse(PI* pi, const char* imagePath);
// The partition that holds the path (*out null when none).
ZKRESULT FindPartitionByPath(const char* path, PI** out);
// The first partition of the disk that IsPartitionInUse names, or null.
PI* FindPartitionInUseOnDisk(DRIVE_INFO* disk, const char* imagePath);

}  // namespace zk::jobs
