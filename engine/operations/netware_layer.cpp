#include "engine/operations/netware_layer.h"

#include <new>

#include "disk/disk_codes.h"
#include "disk/pi.h"
#include "engine/fs/netware/netwpart_volume.h"
#include "foundation/debug_log.h"

namespace {

// The built-in layer: the partition objects are the engine's NETWPART_VOLUME; the registry of
// volumes is not part of this program, so no volume is registered and lookups answer a clear
// error instead of empty figures.
class NO_NETWARE_LAYER final : public NETWARE_LAYER {
 public:
  void ResetEnum() override {}
  ZKRESULT GetNextVolume(char*, char*) override { return ERR_NW_NO_MORE_VOLUMES; }
  ZKRESULT GetVolumeByName(const char* name, const char*, NWVolume** volume) override {
    if (volume) *volume = nullptr;
    DbgPrint("NwVolMgr::getVolumeByName: NetWare layer not available (%s)\n", name ? name : "");
    return ERR_NW_VOLUME_NOT_REGISTERED;
  }
  void ReleaseVolume(NWVolume** volume) override {
    if (volume) *volume = nullptr;
  }
  NW_VOLUME_SIZE GetVolumeSize(const NWVolume*) override { return {}; }
  std::uint32_t GetFreeSectors(NWVolume*) override { return 0; }
  ZKRESULT OpenPartitionVolume(PI* pi, NETWPART_VOLUME** out) override {
    if (!out) return ERR_INVALID_PARAMETER;
    *out = nullptr;
    if (!pi) return ERR_INVALID_PARAMETER;
    auto* partition = new (std::nothrow) NETWPART_VOLUME(pi);
    if (!partition) return ERR_OUT_OF_MEMORY;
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

NO_NETWARE_LAYER g_standIn;
NETWARE_LAYER* g_layer = nullptr;

}  // namespace

NETWARE_LAYER& TheNetWareLayer() { return g_layer ? *g_layer : g_standIn; }

void SetNetWareLayer(NETWARE_LAYER* layer) { g_layer = layer; }
