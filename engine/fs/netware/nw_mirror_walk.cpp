#include "engine/fs/netware/nw_mirror_walk.h"

#include "engine/fs/netware/nw_structures.h"

ZKRESULT nwWalkMirrorPartners(PI* primary, const std::function<ZKRESULT(PI* member)>& visit) {
  // The lookup answers the slot's member and the next slot, or slot 0 at an empty slot; asked for
  // a slot past the list it answers an error, so a full list ends here after its last slot.
  for (std::uint32_t slot = 1; slot != 0 && slot < kNwMaxMirrorMembers;) {
    PI* member = nullptr;
    if (ZKRESULT r = GetNwSegmentPi(primary, &member, &slot)) return r;
    if (slot == 0) break;
    if (ZKRESULT r = visit(member)) return r;
  }
  return ZK_OK;
}
