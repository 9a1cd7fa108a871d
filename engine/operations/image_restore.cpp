// Restoring a stored partition into free space of a local disk.
#include "engine/operations/image_restore.h"

#include "disk/disk_upcalls.h"

ZKRESULT RetrievePartition(PI*, PartStore*, std::uint32_t, std::uint32_t) { return ERR_LAYER_NOT_AVAILABLE; }
ZKRESULT zkStoreMbr(DRIVE_INFO*, PartStore*) { return ERR_LAYER_NOT_AVAILABLE; }
ZKRESULT zkRetrieveMbr(DRIVE_INFO*, PartStore*) { return ERR_LAYER_NOT_AVAILABLE; }
std::uint32_t enGetImageMinSects(PartStore*) { return 0; }
std::uint32_t GetImageMinSectsByIndex(PartStore*, std::uint32_t) { return 0; }
