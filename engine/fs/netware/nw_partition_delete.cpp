// What deleting a NetWare partition does besides clearing its table entry: the volumes with a
// segment in it are deleted on every partition that holds one of their segments (a volume that
// lost a segment can never be opened again), a member of a mirror set leaves the set, and the
// partition's headers are cleared so that nothing reads the old layout any more.
#include <cstring>
#include <string>
#include <vector>

#include "disk/partition_handles.h"
#include "disk/pi.h"
#include "engine/fs/filesystem.h"
#include "engine/fs/netware/netwpart_volume.h"
#include "engine/fs/netware/nw_headers.h"
#include "engine/fs/netware/nw_partition_delete.h"
#include "engine/fs/netware/nw_segment.h"
#include "engine/fs/netware/nw_volmgr.h"
#include "engine/fs/netware/nw_volume.h"
#include "foundation/debug_log.h"

namespace {

// A segment's table change reported to the reboot bookkeeping.
inline constexpr std::uint32_t kSegmentRemoved = 48;

// Takes the segment away from its partition (and that partition's mirror members) through the
// partition's own segment removal, which writes the definition tables.
ZKRESULT RemoveFromItsPartition(NetW_Segment* segment) {
  PI* pi = segment->getPi();
  FILESYSTEM* fs = nullptr;
  if (ZKRESULT r = OpenFileSystem(pi, &fs, 0, FS_NETWARE)) return r;
  auto* part = dynamic_cast<NETWPART_VOLUME*>(fs);
  ZKRESULT r = part ? part->InitIfNeeded() : ERR_NW_UNEXPECTED_PI;
  if (r == ZK_OK) r = part->removeSegment(segment->getTableIndex());
  if (r == ZK_OK) RecordPartitionChange(kSegmentRemoved, pi, 0);
  CloseFileSystem(fs);
  return r;
}

// The names of the volumes with a segment in the partition, each once.
std::vector<std::string> VolumeNames(const PI* pi) {
  std::vector<std::string> names;
  for (const NetW_Segment* s = pi->si; s; s = s->nextInPartition) {
    char name[16];
    s->getName(name);
    bool seen = false;
    for (const std::string& n : names) seen = seen || n == name;
    if (!seen) names.emplace_back(name);
  }
  return names;
}

NetW_Segment* SegmentOfVolume(const PI* pi, const std::string& name) {
  for (NetW_Segment* s = pi->si; s; s = s->nextInPartition) {
    char own[16];
    s->getName(own);
    if (name == own) return s;
  }
  return nullptr;
}

// Sector 0 of a partition without hot-fix area holds the definition sector: zeroed, the partition
// is not taken for a NetWare one any more.
ZKRESULT ClearDefinitionSector(PI* pi) {
  ZK_PARTITION_HANDLE handle(pi);
  if (handle.result() != ZK_OK) return handle.result();
  std::uint8_t sector[kNwSectorSize] = {};
  if (ZKRESULT r = zkLogRead(handle.get(), 0, sector, 1)) return r;
  if (!nwIsDefSector(sector)) return ZK_OK;
  std::memset(sector, 0, sizeof sector);
  return zkLogWrite(handle.get(), 0, sector, 1);
}

}  // namespace

ZKRESULT NwVolMgr::deleteVolume(NWVolume** volume) {
  if (!volume || !*volume) return ERR_NW_BAD_VOLUME_REFERENCE;
  NWVolume* v = *volume;
  v->setBeingDestroyed(true);
  // The segments leave in the volume's order; each removal detaches the segment from the volume.
  while (NetW_Segment* first = v->getSegments()) {
    if (ZKRESULT r = RemoveFromItsPartition(first)) {
      v->setBeingDestroyed(false);
      return r;
    }
    // A removal that left the segment attached would never end.
    if (v->getSegments() == first) {
      v->setBeingDestroyed(false);
      return ERR_NW_SEGMENT_NOT_FOUND;
    }
  }
  v->setBeingDestroyed(false);
  delete v;  // removes its node
  *volume = nullptr;
  return ZK_OK;
}

ZKRESULT nwDeletePartitionContents(PI* pi) {
  if (!pi || pi->fsCode != FS_NETWARE) return ZK_OK;
  bool hotFix = false;
  {
    FILESYSTEM* fs = nullptr;
    if (ZKRESULT r = OpenFileSystem(pi, &fs, 0, FS_NETWARE)) return r;
    auto* part = dynamic_cast<NETWPART_VOLUME*>(fs);
    ZKRESULT r = part ? part->Init() : ERR_NW_UNEXPECTED_PI;
    if (r == ZK_OK) hotFix = part->hasRedirectionArea();
    CloseFileSystem(fs);
    // No header and no definition sector: nothing of a NetWare layout is left to clear.
    if (r == ERR_NW_BAD_REDIR_AREA) return ZK_OK;
    if (r != ZK_OK) return r;
  }
  // A member of a mirror set leaves it: the others keep its volumes. A volume of which this
  // partition holds only some segments (the others lie in other partitions) cannot live without
  // them and is deleted all the same.
  const bool mirrored = (pi->flags2 & (PI_FLAG2_NW_MIRRORED | PI_FLAG2_NW_MIRROR_COPY)) != 0;
  if (mirrored)
    if (ZKRESULT r = nwLeaveMirrorSet(pi)) return r;
  for (const std::string& name : VolumeNames(pi)) {
    NetW_Segment* seed = SegmentOfVolume(pi, name);
    if (!seed) continue;  // went with a volume deleted before
    NWVolume* volume = nullptr;
    if (ZKRESULT r = NwVolMgr::getVolumeForSegment(&volume, seed, pi->serial, false)) {
      // A volume that cannot be assembled leaves only this partition's segments to go.
      DbgPrint("nwDeletePartitionContents: volume %s not assembled (%lu), its segments here go with the partition\n",
               name.c_str(), r);
      continue;
    }
    if (mirrored && !volume->spansPartitions()) {
      NwVolMgr::releaseVolume(&volume);
      continue;
    }
    if (ZKRESULT r = NwVolMgr::deleteVolume(&volume)) {
      if (volume) NwVolMgr::releaseVolume(&volume);
      return r;
    }
  }
  if (ZKRESULT r = nwClearPartitionHeaders(pi)) return r;
  return hotFix ? ZK_OK : ClearDefinitionSector(pi);
}
