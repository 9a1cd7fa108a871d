// The walk over the partners of a NetWare mirror set's primary: the members its MIRROR00 member
// list names after slot 0, read through the partition layer's member lookup.
#pragma once

#include <cstdint>
#include <functional>

#include "disk/pi.h"
#include "foundation/result_codes.h"

// Calls `visit` for each member the list of `primary` names in slots 1 to 15, in slot order, with
// its partition record (null when no open disk holds a partition of that id). The walk ends at the
// first empty slot or after the list's last slot; a list read error or a non-zero answer of `visit`
// ends it with that code.
ZKRESULT nwWalkMirrorPartners(PI* primary, const std::function<ZKRESULT(PI* member)>& visit);
