// The disk operation's jobs that are the server's own: the NetWare mirror set's hiding, and the
// domain-controller question of the disk information (which answers "not available" until its
// layer is linked). The disk helpers and the disk-to-disk copy are the engine's
// (engine/operations/disk_helpers.h, engine/operations/disk_copy_job.h).
#pragma once

#include "foundation/result_codes.h"

struct PI;

// Hides the NetWare partition and every other member of its mirror set, primary first, through the
// engine's hide (a partition outside a set alone): the partition object of the NetWare layer is
// made and loaded for it (its errors are answered) and deleted afterwards.
ZKRESULT HideNetWareMirrorSet(PI* pi);
// Whether the Windows installation on the partition is a domain controller, as the disk
// information shows it: the flag stays false and the answer is ERR_UNSUPPORTED_REQUEST.
ZKRESULT CheckDomainController(PI* pi, bool* isController);
