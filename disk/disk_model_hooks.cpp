/*
 * Both calls succeed at once and change no state here.
 */
#include "disk/disk_model_hooks.h"

#include "disk/disk_codes.h"
#include "disk/drive_info.h"
#include "foundation/debug_log.h"

ZKRESULT MarkSystemPartition() { return ZK_OK; }
ZKRESULT RegisterNetWareVolumes() { return ZK_OK; }
