/*
 * Creates operation and information objects for callers that work through the engine's interfaces.
 * The result code goes through an optional pointer, and an operation whose construction failed is
 * released and answered as null, so that a caller never holds a half-built one.
 */
#include "engine/operations/op_interfaces.h"

#include "foundation/debug_log.h"
#include "server/ops/disk_operation.h"
#include "server/ops/image_info.h"
#include "server/ops/disk_info.h"
#include "engine/operations/feature_settings.h"
#include "server/ops/image_operation.h"

CFSImageOperation* CreateImageOperation(ZKRESULT* code) {
  ZKRESULT rc = ZK_OK;
  CFSImageInfo* info = CreateImageInfo(&rc);
  _CFSImageOperation* operation = nullptr;
  if (info) {
    operation = new _CFSImageOperation(info);
    rc = operation ? operation->ConstructionResult() : ERR_OUT_OF_MEMORY;
    // Once the operation exists, the information object is left to it; only without an operation
    // does this function release it.
    if (!operation) info->Release();
  }
  if (code != nullptr) *code = rc;
  if (rc == ZK_OK) return operation;
  DbgPrint("CreateImageOperation: failed (%lu)\n", rc);
  if (operation) operation->Release();
  return nullptr;
}

CFSDiskOperation* CreateDiskOperation(ZKRESULT* code) {
  auto* operation = new DiskOperation();
  const ZKRESULT rc = operation ? operation->ConstructionResult() : ERR_OUT_OF_MEMORY;
  if (code != nullptr) *code = rc;
  if (rc == ZK_OK) return operation;
  DbgPrint("CreateDiskOperation: failed (%lu)\n", rc);
  if (operation) operation->Release();
  return nullptr;
}

CFSImageInfo* CreateImageInfo(ZKRESULT* code) { return NewImageInfo(code); }

namespace {

// Answers the disk information object, or null with ERR_OUT_OF_MEMORY.
CFSDiskInfo* Made(CFSDiskInfo* object, ZKRESULT* code) {
  if (code != nullptr) *code = object ? ZK_OK : ERR_OUT_OF_MEMORY;
  return object;
}

}  // namespace

CFSDiskInfo* CreateDiskInfo(ZKRESULT* code) { return Made(NewDiskInfo(), code); }

CFSDiskInfo* CreateVolSetListInfo(ZKRESULT* code) {
  CFSDiskInfo* disks = NewDiskInfo();
  // NewVolSetListInfo takes over the reference to disks and releases it itself when the wrapper
  // cannot be made, so nothing is released here.
  if (disks && IsNetWareSupportOn()) return Made(NewVolSetListInfo(disks), code);
  return Made(disks, code);
}
