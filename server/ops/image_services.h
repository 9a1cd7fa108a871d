// Services of the imaging engine that the image information calls: the smallest size a partition
// of an image can be restored into, and the check whether selected image partitions fit into a
// target partition. The engine installs its own with SetImageEngineServices; until it does, the
// smallest restore of a partition is the whole partition and the restore check answers
// ERR_OP_NOT_AVAILABLE, so that no restore is ever let through unchecked.
#pragma once

#include <cstdint>

#include "foundation/result_codes.h"

class CPartitionSelect;
class PartStore;
struct PI;
// The engine's list of the image partitions a selection names.
struct IMAGE_PARTITION_ENTRY;

struct IMAGE_ENGINE_SERVICES {
  // Smallest sector count a partition needs to hold the image's current partition.
  std::uint32_t (*getImageMinSects)(PartStore* image);
  // One entry for every selected partition of the selection's image (3 when memory runs out).
  ZKRESULT (*buildImagePartitionList)(CPartitionSelect* selection, IMAGE_PARTITION_ENTRY** list);
  // Frees the list and sets it to null.
  void (*freeImagePartitionList)(IMAGE_PARTITION_ENTRY** list);
  // Whether the listed image partitions fit into the target; may ask for the resize choice.
  ZKRESULT (*checkRestoreSpace)(PI* target, IMAGE_PARTITION_ENTRY* list, const char* imagePath,
                                std::int32_t* resizeChoice, bool interactive);
};

// Installs the engine's services (every member set); null puts the stand-ins back. The caller
// keeps the record alive while it is installed.
void SetImageEngineServices(const IMAGE_ENGINE_SERVICES* services);

std::uint32_t GetImageMinSects(PartStore* image);
ZKRESULT BuildImagePartitionList(CPartitionSelect* selection, IMAGE_PARTITION_ENTRY** list);
void FreeImagePartitionList(IMAGE_PARTITION_ENTRY** list);
ZKRESULT CheckRestoreSpace(PI* target, IMAGE_PARTITION_ENTRY* list, const char* imagePath,
                           std::int32_t* resizeChoice, bool interactive);
