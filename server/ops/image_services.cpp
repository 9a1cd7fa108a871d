/*
 * Passes the imaging engine's calls through a table of function pointers that
 * SetImageEngineServices can replace. Until one is installed, lists and restore checks fail with
 * ERR_OP_NOT_AVAILABLE, and the minimum size is the whole partition's sector count.
 */
#include "server/ops/image_services.h"

#include "foundation/debug_log.h"
#include "imagestore/part_store.h"
#include "server/ops/op_interfaces.h"

namespace {

std::uint32_t WholePartition(PartStore* image) { return image ? image->GetTotalSectors() : 0; }

ZKRESULT NoImageList(CPartitionSelect*, IMAGE_PARTITION_ENTRY** list) {
  DbgPrint("BuildImagePartitionList: the imaging engine is not available\n");
  // Cleared so that callers, which free the list after a failure too, pass a null list.
  if (list) *list = nullptr;
  return ERR_OP_NOT_AVAILABLE;
}

void FreeNoList(IMAGE_PARTITION_ENTRY** list) {
  if (list) *list = nullptr;
}

ZKRESULT NoRestoreCheck(PI*, IMAGE_PARTITION_ENTRY*, const char*, std::int32_t*, bool) {
  DbgPrint("CheckRestoreSpace: the imaging engine is not available\n");
  return ERR_OP_NOT_AVAILABLE;
}

constexpr IMAGE_ENGINE_SERVICES kStandIns = {WholePartition, NoImageList, FreeNoList, NoRestoreCheck};
const IMAGE_ENGINE_SERVICES* services = &kStandIns;

}  // namespace

// The pointer itself is kept, so the table must outlive its use. Null brings back the defaults, so
// services is never null and the calls below need no test.
void SetImageEngineServices(const IMAGE_ENGINE_SERVICES* installed) { services = installed ? installed : &kStandIns; }

std::uint32_t GetImageMinSects(PartStore* image) { return services->getImageMinSects(image); }

ZKRESULT BuildImagePartitionList(CPartitionSelect* selection, IMAGE_PARTITION_ENTRY** list) {
  return services->buildImagePartitionList(selection, list);
}

void FreeImagePartitionList(IMAGE_PARTITION_ENTRY** list) { services->freeImagePartitionList(list); }

ZKRESULT CheckRestoreSpace(PI* target, IMAGE_PARTITION_ENTRY* list, const char* imagePath, std::int32_t* resizeChoice,
                           bool interactive) {
  return services->checkRestoreSpace(target, list, imagePath, resizeChoice, interactive);
}
