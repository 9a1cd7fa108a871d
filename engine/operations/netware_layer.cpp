/*
 * Answers questions about NetWare volumes and partition objects through one replaceable interface.
 * The built-in layer passes volume requests to the volume registry and makes partition objects
 * itself. Callers reach whichever layer is in force through TheNetWareLayer, and must give back
 * the handles and objects they get through the same interface.
 */
#include "engine/operations/netware_layer.h"

#include <algorithm>
#include <new>

#include "disk/disk_codes.h"
#include "disk/pi.h"
#include "engine/fs/netware/netwpart_volume.h"
#include "engine/fs/netware/nw_fat.h"
#include "engine/fs/netware/nw_volmgr.h"
#include "engine/fs/netware/nw_volume.h"
#include "foundation/debug_log.h"

namespace {

// The built-in layer: the partition objects are the engine's NETWPART_VOLUME and the volumes those
// of the engine's volume registry, built from their segments when first asked for.
class ENGINE_NETWARE_LAYER final : public NETWARE_LAYER {
 public:
  void ResetEnum() override { NwVolMgr::resetEnum(); }
  ZKRESULT GetNextVolume(char name[kNwVolumeNameSize], char hostId[kNwVolumeNameSize]) override {
    return NwVolMgr::getNextVolume(name, hostId);
  }
  ZKRESULT GetVolumeByName(const char* name, const char* hostId, NWVolume** volume) override {
    if (!volume) return ERR_INVALID_PARAMETER;
    *volume = nullptr;
    if (!name) return ERR_INVALID_PARAMETER;
    // A null or empty host id means the disks of this machine.
    return NwVolMgr::getVolume(name, hostId && hostId[0] ? hostId : kNwDefaultHost, volume);
  }
  void ReleaseVolume(NWVolume** volume) override {
    if (volume && *volume) NwVolMgr::releaseVolume(volume);
    if (volume) *volume = nullptr;
  }
  NW_VOLUME_SIZE GetVolumeSize(const NWVolume* volume) override {
    if (!volume) return {};
    return {volume->getBlockShift(), volume->getSectorsPerBlock(), volume->getBlocksInVolume()};
  }
  // The blocks whose FAT entry is free, and the sectors of segments beyond their last whole block.
  std::uint32_t GetFreeSectors(NWVolume* volume) override {
    if (!volume) return 0;
    NWFat* fat = nullptr;
    // A FAT that cannot be had gives 0, the same answer as a full volume.
    if (volume->getFat(&fat) != ZK_OK) return 0;
    std::uint64_t free = 0;
    // With 100 free blocks of 8 sectors and one segment of 1003 sectors, the sum is 800 + 1003 % 8
    // = 803. It is kept in 64 bits and capped at the end.
    for (std::uint32_t b = 0; b < fat->getNumEntries(); ++b) free += fat->isFree(b);
    free *= volume->getSectorsPerBlock();
    for (NetW_Segment* s = volume->getSegments(); s; s = s->nextInVolume)
      free += s->getSectorsInSegment() % volume->getSectorsPerBlock();
    volume->releaseFat(&fat);
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(free, 0xFFFFFFFF));
  }
  ZKRESULT OpenPartitionVolume(PI* pi, NETWPART_VOLUME** out) override {
    if (!out) return ERR_INVALID_PARAMETER;
    *out = nullptr;
    if (!pi) return ERR_INVALID_PARAMETER;
    auto* partition = new (std::nothrow) NETWPART_VOLUME(pi);
    if (!partition) return ERR_OUT_OF_MEMORY;
    // The caller's pointer is set only after Init succeeds, so it never points to a half-made
    // object.
    if (const ZKRESULT r = partition->Init()) {
      delete partition;
      return r;
    }
    *out = partition;
    return ZK_OK;
  }
  void GetPartitionLabel(NETWPART_VOLUME* partition, char* buffer, std::size_t length) override {
    if (!buffer || length == 0) return;
    buffer[0] = '\0';
    if (partition) partition->GetVolumeLabel(buffer, static_cast<std::uint32_t>(length));
  }
  void DeletePartitionVolume(NETWPART_VOLUME** partition) override {
    if (!partition) return;
    delete *partition;
    *partition = nullptr;
  }
};

ENGINE_NETWARE_LAYER g_standIn;
NETWARE_LAYER* g_layer = nullptr;

}  // namespace

NETWARE_LAYER& TheNetWareLayer() { return g_layer ? *g_layer : g_standIn; }

// Only the pointer is kept, so the caller must keep the layer alive while it is installed.
void SetNetWareLayer(NETWARE_LAYER* layer) { g_layer = layer; }
