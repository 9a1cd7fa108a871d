// The disk operation's job that is the server's own: the NetWare mirror set's hiding, through the
// NetWare layer's partition volume. The disk helpers, the disk-to-disk copy and
// the domain-controller probe are the engine's (engine/operations/disk_helpers.h,
// engine/operations/disk_copy_job.h, engine/operations/windows_fixups.h).
#pragma once

#include "foundation/result_codes.h"

struct PI;

// Hides the NetWare mirror set of a NetWare partition.
ZKRESULT HideNetWareMirrorSet(PI* pi);
