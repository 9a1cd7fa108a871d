// What a NetWare partition needs after it was copied or restored: an id of its own, its volumes
// registered, its redirected blocks written home, a place in a mirror set when asked; and the
// hiding of a whole mirror set.
#include <cstring>
#include <string>
#include <vector>

#include "disk/partition_handles.h"
#include "disk/pi.h"
#include "engine/fs/netware/netwpart_volume.h"
#include "engine/fs/netware/nw_headers.h"
#include "engine/fs/netware/nw_segment.h"
#include "engine/fs/netware/nw_volmgr.h"
#include "engine/fs/netware/nw_volume.h"
#include "foundation/debug_log.h"
#include "disk/drive_info.h"
#include "disk/sect_list.h"

ZKRESULT NETWPART_VOLUME::restampAfterRestore(PI* source) {
  if (!source) return ERR_INVALID_PARAMETER;
  if (ZKRESULT r = InitIfNeeded()) return r;
  PI* pi = GetPI();
  const std::uint32_t id = nwNewPartitionId(0);
  setPartitionId(id);
  pi->serial = getPartitionId();
  pi->nwDataStart = getDataAreaStart();
  DbgPrint("\n\n");
  if (!hasRedirectionArea_) return writeHeader();
  if (ZKRESULT r = writeHeader()) return r;
  NW_MIRROR_HEADER mirror{};
  bool found = false;
  if (ZKRESULT r = nwReadMirrorHeaderBest(GetHandle(), reinterpret_cast<std::uint8_t*>(&mirror), &found)) return r;
  if (!found) return ZK_OK;
  mirror.partitionId = id;
  mirror.idPlusNine = id + 9;
  for (zk::LeU32& member : mirror.members) member = 0;
  mirror.members[0] = id;
  const ZKRESULT r = nwWriteMirrorHeader(GetHandle(), &mirror);
  std::memset(mirrorHeader_, 0, sizeof(mirrorHeader_));  // read again when next asked
  pi->serial = id;
  pi->flags2 &= ~(PI_FLAG2_NW_MIRRORED | PI_FLAG2_NW_MIRROR_COPY);
  return r;
}

ZKRESULT NETWPART_VOLUME::resolveRedirectedBlocks() {
  if (!hasRedirectionArea_) return ZK_OK;
  std::uint32_t redirected = 0;
  if (ZKRESULT r = m_pRedirectArea->getRedirectedBlocks(&redirected)) return r;
  return redirected ? m_pRedirectArea->relocateHome(true, 0, 0) : ZK_OK;
}

ZKRESULT NETWPART_VOLUME::FixupAfterCopy(SECT_LIST* targetBadSectors, PI* source, std::uint32_t flags) {
  if (targetBadSectors && targetBadSectors->GetCount() != 0) return ERR_NW_TOO_MANY_BAD;
  if (flags & kNwCopyTakeOver) return 1;
  if (!source) return ERR_INVALID_PARAMETER;
  if (ZKRESULT r = Init()) return r;
  PI* pi = GetPI();
  // The copy's volumes are known to the registry under its own host.
  char host[16];
  nwHostIdOf(pi, host);
  for (const SegStruct& entry : segments_) {
    char name[16];
    nwSegmentName(entry, name);
    if (ZKRESULT r = NwVolMgr::registerName(name, host)) return r;
  }
  if (ZKRESULT r = restampAfterRestore(source)) return r;
  if (ZKRESULT r = resolveRedirectedBlocks()) return r;
  if (flags & kNwCopyJoinMirror)
    if (ZKRESULT r = nwJoinMirrorSet(source, pi)) return r;
  // The record reads its layout again: id, data start, mirror bits and segment list.
  FreeNetWareSegmentInfo(pi);
  if (ZKRESULT r = CompleteNetWarePi(pi)) return r;
  RecordPartitionChange(PARTITION_MOVED, pi, 0);
  return ZK_OK;
}

ZKRESULT NETWPART_VOLUME::hideMirrorSet(bool wholeSet, ZKRESULT (*hide)(PI*)) {
  PI* pi = GetPI();
  // A partition outside a mirror set (one without hot-fix area has no member list) is its own set.
  if (!wholeSet || !(pi->flags2 & (PI_FLAG2_NW_MIRRORED | PI_FLAG2_NW_MIRROR_COPY))) return hide(pi);
  if (ZKRESULT r = readMirrorHeader()) return r;
  std::uint32_t ids[kNwMaxMirrorMembers];
  for (std::uint32_t i = 0; i < kNwMaxMirrorMembers; ++i)
    ids[i] = zk::LoadLE32(mirrorHeader_ + offsetof(NW_MIRROR_HEADER, members) + 4 * i);
  // The primary is the member in slot 0; a set whose slot 0 names no partition present has none.
  PI* primary = nwFindPartitionById(ids[0]);
  if (!primary) return ERR_NW_NO_SEGMENT;
  if (ZKRESULT r = hide(primary)) return r;
  for (std::uint32_t i = 1; i < kNwMaxMirrorMembers; ++i)
    if (PI* partner = nwFindPartitionById(ids[i])) hide(partner);
  return ZK_OK;
}

ZKRESULT NETWPART_VOLUME::hasSpanningVolume(bool* spanning) {
  *spanning = false;
  PI* pi = GetPI();
  for (NetW_Segment* s = pi->si; s && !*spanning; s = s->nextInPartition) {
    NWVolume* volume = nullptr;
    if (ZKRESULT r = NwVolMgr::getVolumeForSegment(&volume, s, pi->serial, false)) return r;
    *spanning = volume->spansPartitions();
    NwVolMgr::releaseVolume(&volume);
  }
  return ZK_OK;
}

ZKRESULT nwCheckCopyAllowed(PI* pi) {
  if (!pi || pi->fsCode != FS_NETWARE || !pi->si) return ZK_OK;
  FILESYSTEM* fs = nullptr;
  if (OpenFileSystem(pi, &fs, 0, FS_NETWARE) != ZK_OK) return ZK_OK;
  auto* part = dynamic_cast<NETWPART_VOLUME*>(fs);
  bool spanning = false;
  if (part && part->InitIfNeeded() == ZK_OK && part->hasSpanningVolume(&spanning) != ZK_OK) spanning = false;
  CloseFileSystem(fs);
  if (spanning) DbgPrint("nwCheckCopyAllowed: a volume of the partition at %lu spans partitions\n", pi->startSector);
  return spanning ? ERR_NW_SPANNING_NOT_COPIED : ZK_OK;
}
