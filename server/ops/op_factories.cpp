#include "server/ops/op_interfaces.h"

#include "foundation/debug_log.h"
#include "server/ops/image_operation.h"

namespace {

// The operation and information classes are not built into this program yet: each factory
// answers null with ERR_OP_NOT_AVAILABLE, so that a caller reports a clear error instead of
// working on an object that is not there.
template <typename T>
T* NotAvailable(const char* factory, ZKRESULT* code) {
  DbgPrint("%s: not available\n", factory);
  if (code != nullptr) *code = ERR_OP_NOT_AVAILABLE;
  return nullptr;
}

}  // namespace

CFSImageOperation* CreateImageOperation(ZKRESULT* code) {
  ZKRESULT r = ZK_OK;
  CFSImageInfo* info = CreateImageInfo(&r);
  CFSDiskOperation* inner = info ? CreateDiskOperation(&r) : nullptr;
  auto* op = inner ? new _CFSImageOperation(info, inner) : nullptr;
  if (!op) {
    if (inner) inner->Release();
    if (info) info->Release();
    if (r == ZK_OK) r = ERR_OUT_OF_MEMORY;
  }
  if (code) *code = op ? ZK_OK : r;
  return op;
}

CFSDiskOperation* CreateDiskOperation(ZKRESULT* code) {
  return NotAvailable<CFSDiskOperation>("CreateDiskOperation", code);
}

CFSImageInfo* CreateImageInfo(ZKRESULT* code) { return NotAvailable<CFSImageInfo>("CreateImageInfo", code); }

CFSDiskInfo* CreateDiskInfo(ZKRESULT* code) { return NotAvailable<CFSDiskInfo>("CreateDiskInfo", code); }

CFSDiskInfo* CreateVolSetListInfo(ZKRESULT* code) {
  return NotAvailable<CFSDiskInfo>("CreateVolSetListInfo", code);
}
