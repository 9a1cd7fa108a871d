// The engine as the operation and information objects reach it: the image jobs (create, restore,
// estimate), the partition questions of a create and a restore, the image-partition list and
// restore checks of the image information, and the partition entry points (set active, create,
// delete, format, hide, labels) that the disk and image operations run. Every call forwards to the one installed
// ENGINE_SERVICES. The engine installs its own from its front when the engine's globals are made,
// and overrides each operation as the engine builds it; the base bodies answer for what is not
// built yet: every job ERR_ENGINE_NO_DISKS, no partition found, the smallest restore of a
// partition the whole partition, and the restore check ERR_OP_NOT_AVAILABLE, so that no restore is
// ever let through unchecked.
#pragma once

#include <cstdint>

#include "foundation/result_codes.h"

class CPartitionSelect;
class JobStatus;
class PartStore;
struct PI;
struct SELECTED_PARTITION;
// One chosen partition of an image, as a restore takes it; made and freed by the engine.
struct IMAGE_PARTITION_ENTRY;

// No room for the new partition at the requested place, or a second extended partition.
inline constexpr ZKRESULT ERR_CREATE_NO_ROOM = 717;
// A partition is to be created in a record that is not free space.
inline constexpr ZKRESULT ERR_NOT_FREE_SPACE = 708;

// Create flags: the format read-tests the partition; only the table entry is written (no format,
// no wipe of the first sector).
inline constexpr std::uint8_t CREATE_SCAN = 0x1;
inline constexpr std::uint8_t CREATE_TABLE_ENTRY_ONLY = 0x8;

// What a new partition in a free space may be (GetCreateInfo).
struct EN_CREATE_INFO {
  std::uint32_t minimumSize = 0;  // sectors from the free space's start to its first unit boundary
  std::uint32_t usableSize = 0;   // sectors that a new partition can use
  std::uint32_t value512 = 512;
  std::uint32_t value1024 = 1024;
  std::uint32_t allowedKinds = 0;  // CREATE_KIND_* bits
};
inline constexpr std::uint32_t CREATE_KIND_FAT = 0x1;
inline constexpr std::uint32_t CREATE_KIND_HPFS = 0x2;
inline constexpr std::uint32_t CREATE_KIND_EXTENDED = 0x4;
inline constexpr std::uint32_t CREATE_KIND_FAT32 = 0x8;
inline constexpr std::uint32_t CREATE_KIND_NTFS = 0x10;
inline constexpr std::uint32_t CREATE_KIND_EXT2 = 0x20;
inline constexpr std::uint32_t CREATE_KIND_SWAP = 0x40;
inline constexpr std::uint32_t CREATE_KIND_PRIMARY_SPACE = 0x80;  // free space outside the extended partition

// A size estimate of a new image: MB uncompressed, at 0.6 and at 0.5 of it, and the volumes of
// removable media that each needs.
struct IMAGE_SPACE_ESTIMATE {
  double mb = 0, mb60 = 0, mb50 = 0;
  std::uint32_t volumes = 0, volumes60 = 0, volumes50 = 0;
};

class ENGINE_SERVICES {
 public:
  virtual ~ENGINE_SERVICES() = default;

  // ---- Jobs of the image operation ----
  virtual ZKRESULT CreateImage(SELECTED_PARTITION* list, const char* imagePath, std::uint32_t options,
                               std::uint32_t compressionLevel, const char* description, std::uint32_t spanBytes,
                               const char* password, JobStatus** status);
  virtual ZKRESULT RestoreImage(IMAGE_PARTITION_ENTRY* list, PI* target, bool wholeDisk, const char* sourcePath,
                                std::uint32_t options, JobStatus** status, std::uint32_t jobFlags);
  virtual ZKRESULT EstimateImageSpace(SELECTED_PARTITION* list, bool removable, std::uint32_t spanMB,
                                      std::uint32_t flags, IMAGE_SPACE_ESTIMATE* estimate);
  // *out stays null when no partition holds the path.
  virtual ZKRESULT FindPartitionByPath(const char* path, PI** out);
  virtual bool IsPartitionInUse(PI* pi, const char* path);

  // ---- Services of the image information ----
  // Smallest sector count a partition needs to hold the image's current partition.
  virtual std::uint32_t GetImageMinSects(PartStore* image);
  // One entry for every selected partition of the selection's image (3 when memory runs out).
  virtual ZKRESULT BuildImagePartitionList(CPartitionSelect* selection, IMAGE_PARTITION_ENTRY** list);
  // Frees the list and sets it to null.
  virtual void FreeImagePartitionList(IMAGE_PARTITION_ENTRY** list);
  // Whether the listed image partitions fit into the target; may ask for the resize choice.
  virtual ZKRESULT CheckRestoreSpace(PI* target, IMAGE_PARTITION_ENTRY* list, const char* imagePath,
                                     std::int32_t* resizeChoice, bool interactive);

  // ---- Partition entry points (the engine's enSetActive, enCreate, ...); the base answers
  // ERR_OP_NOT_AVAILABLE and changes nothing ----
  virtual ZKRESULT SetActive(PI* pi);
  virtual ZKRESULT GetCreateInfo(PI* freeSpace, EN_CREATE_INFO* info);
  virtual ZKRESULT Create(PI* freeSpace, std::uint8_t fsCode, const char* label, std::uint32_t size,
                          std::uint32_t start, std::uint8_t flags, char driveLetter);
  virtual ZKRESULT Delete(PI* pi, std::uint32_t wipe);
  virtual ZKRESULT Format(PI* pi, std::uint8_t fsCode, const char* label, std::uint32_t flags);
  // Hides a hideable partition, unhides a hidden one.
  virtual ZKRESULT Hide(PI* pi);
  virtual ZKRESULT GetLabel(PI* pi, char* buffer, std::uint32_t length);
  virtual ZKRESULT SetLabel(PI* pi, const char* label);
};

// Installs the services (null puts the base back) and answers the ones they replace (null for the
// base). The caller keeps the object alive while it is installed.
ENGINE_SERVICES* SetEngineServices(ENGINE_SERVICES* services);
// The installed services; never null.
ENGINE_SERVICES* GetEngineServices();

ZKRESULT CreateImage(SELECTED_PARTITION* list, const char* imagePath, std::uint32_t options,
                     std::uint32_t compressionLevel, const char* description, std::uint32_t spanBytes,
                     const char* password, JobStatus** status);
ZKRESULT RestoreImage(IMAGE_PARTITION_ENTRY* list, PI* target, bool wholeDisk, const char* sourcePath,
                      std::uint32_t options, JobStatus** status, std::uint32_t jobFlags);
ZKRESULT EstimateImageSpace(SELECTED_PARTITION* list, bool removable, std::uint32_t spanMB, std::uint32_t flags,
                            IMAGE_SPACE_ESTIMATE* estimate);
ZKRESULT FindPartitionByPath(const char* path, PI** out);
bool IsPartitionInUse(PI* pi, const char* path);
std::uint32_t GetImageMinSects(PartStore* image);
ZKRESULT BuildImagePartitionList(CPartitionSelect* selection, IMAGE_PARTITION_ENTRY** list);
void FreeImagePartitionList(IMAGE_PARTITION_ENTRY** list);
ZKRESULT CheckRestoreSpace(PI* target, IMAGE_PARTITION_ENTRY* list, const char* imagePath,
                           std::int32_t* resizeChoice, bool interactive);
// The installed services' Delete, in the form a partition deleter takes.
ZKRESULT DeletePartitionRecord(PI* pi, std::uint32_t wipe);
