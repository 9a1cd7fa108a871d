#include "engine/operations/script_entry_points.h"

#include "disk/disk_codes.h"
#include "foundation/debug_log.h"
#include "server/ops/disk_jobs.h"

namespace {

ZKRESULT NotAvailable(const char* what) {
  DbgPrint("script: %s is not available in this build\n", what);
  return ERR_UNSUPPORTED_REQUEST;
}

ZKRESULT GetCreateInfoStandIn(PI*, SCRIPT_CREATE_INFO*) { return NotAvailable("the create information"); }
ZKRESULT ResizeStandIn(PI*, bool) { return NotAvailable("resizing a partition"); }
ZKRESULT StoreStandIn(PI*) { return NotAvailable("storing an image"); }
ZKRESULT RestoreStandIn(PI*) { return NotAvailable("restoring an image"); }

const SCRIPT_ENTRY_POINTS kEngineEntryPoints = {
    GetCreateInfoStandIn, enCreate, enDelete, enSetActive, enHide, ResizeStandIn, StoreStandIn, RestoreStandIn,
};

const SCRIPT_ENTRY_POINTS* g_installed = nullptr;

}  // namespace

const SCRIPT_ENTRY_POINTS& GetScriptEntryPoints() { return g_installed ? *g_installed : kEngineEntryPoints; }

void SetScriptEntryPoints(const SCRIPT_ENTRY_POINTS* table) { g_installed = table; }
