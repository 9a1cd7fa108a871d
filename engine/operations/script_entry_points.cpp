#include "engine/operations/script_entry_points.h"

#include "disk/disk_codes.h"
#include "engine/operations/partition_ops.h"
#include "foundation/debug_log.h"

namespace {

ZKRESULT NotAvailable(const char* what) {
  DbgPrint("script: %s is not available in this build\n", what);
  return ERR_UNSUPPORTED_REQUEST;
}

ZKRESULT GetCreateInfo(PI* freeSpace, SCRIPT_CREATE_INFO* info) {
  EN_CREATE_INFO en;
  if (ZKRESULT r = enGetCreateInfo(freeSpace, &en)) return r;
  info->minimum = en.minimumSize;
  info->usable = en.usableSize;
  info->kinds = en.allowedKinds;
  return ZK_OK;
}

ZKRESULT ResizeStandIn(PI*, bool) { return NotAvailable("resizing a partition"); }
ZKRESULT StoreStandIn(PI*) { return NotAvailable("storing an image"); }
ZKRESULT RestoreStandIn(PI*) { return NotAvailable("restoring an image"); }

const SCRIPT_ENTRY_POINTS kEngineEntryPoints = {
    GetCreateInfo, enCreate, enDelete, enSetActive, enHide, ResizeStandIn, StoreStandIn, RestoreStandIn,
};

const SCRIPT_ENTRY_POINTS* g_installed = nullptr;

}  // namespace

const SCRIPT_ENTRY_POINTS& GetScriptEntryPoints() { return g_installed ? *g_installed : kEngineEntryPoints; }

void SetScriptEntryPoints(const SCRIPT_ENTRY_POINTS* table) { g_installed = table; }
