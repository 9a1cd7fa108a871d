#include "engine/operations/netware_layer.h"

#include "disk/disk_codes.h"
#include "disk/pi.h"
#include "foundation/debug_log.h"

namespace {

// The NetWare layer is not built into this program: no volume is registered and no partition
// object can be made, so NetWare partitions answer a clear error instead of empty figures.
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
    if (out) *out = nullptr;
    DbgPrint("NETWPART_VOLUME: NetWare layer not available (partition at %lu)\n", pi ? pi->startSector : 0u);
    return ERR_UNSUPPORTED_REQUEST;
  }
  void GetPartitionLabel(NETWPART_VOLUME*, char* buffer, std::size_t length) override {
    if (buffer && length > 0) buffer[0] = '\0';
  }
  void DeletePartitionVolume(NETWPART_VOLUME** partition) override {
    if (partition) *partition = nullptr;
  }
};

NO_NETWARE_LAYER g_standIn;
NETWARE_LAYER* g_layer = nullptr;

}  // namespace

NETWARE_LAYER& TheNetWareLayer() { return g_layer ? *g_layer : g_standIn; }

void SetNetWareLayer(NETWARE_LAYER* layer) { g_layer = layer; }
