// The imaging engine's jobs and questions that the image operation calls: create and restore an
// image, estimate its size, and the partition questions of a create and a restore (the list of
// chosen image partitions is among the image information's services). The calls forward to the installed IMAGE_ENGINE; until the engine installs its own, the
// base stands in and answers every job with ERR_ENGINE_NO_DISKS (no disk is open), finds no
// partition, and says no.
#pragma once

#include <cstdint>

#include "foundation/result_codes.h"

class JobStatus;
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

class IMAGE_ENGINE {
 public:
  virtual ~IMAGE_ENGINE() = default;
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
};

// Installs the engine (null: the stand-in again); answers the one it replaces.
IMAGE_ENGINE* SetImageEngine(IMAGE_ENGINE* engine);

ZKRESULT CreateImage(SELECTED_PARTITION* list, const char* imagePath, std::uint32_t options,
                     std::uint32_t compressionLevel, const char* description, std::uint32_t spanBytes,
                     const char* password, JobStatus** status);
ZKRESULT RestoreImage(IMAGE_PARTITION_ENTRY* list, PI* target, bool wholeDisk, const char* sourcePath,
                      std::uint32_t options, JobStatus** status, std::uint32_t jobFlags);
ZKRESULT EstimateImageSpace(SELECTED_PARTITION* list, bool removable, std::uint32_t spanMB, std::uint32_t flags,
                            IMAGE_SPACE_ESTIMATE* estimate);
ZKRESULT FindPartitionByPath(const char* path, PI** out);
bool IsPartitionInUse(PI* pi, const char* path);
