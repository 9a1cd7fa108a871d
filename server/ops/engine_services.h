// The engine as the operation and information objects reach it: the image jobs (create, restore,
// estimate), the partition questions of a create and a restore, and the image-partition list and
// restore checks of the image information. Every call forwards to the one installed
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
