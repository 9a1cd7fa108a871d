// What the information objects ask of the NetWare layer: the volume manager's registered volumes
// (enumeration, lookup by name, sizes) and the NetWare partition object of a partition record.
// An implementation is installed with SetNetWareLayer; the built-in one makes the engine's
// partition objects and answers from the engine's volume registry.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/result_codes.h"

struct PI;
class NWVolume;
class NETWPART_VOLUME;

// Answer of the enumeration when no volume is left.
inline constexpr ZKRESULT ERR_NW_NO_MORE_VOLUMES = 19;
// Answer of a lookup by name when no volume of that name is registered.
inline constexpr ZKRESULT ERR_NW_VOLUME_NOT_REGISTERED = 1456;
inline constexpr std::size_t kNwVolumeNameSize = 16;
// The host of the volumes on this machine's own disks.
inline constexpr char kNwDefaultHost[] = "000.000.000.000";

// The figures of a registered volume that the information objects show.
struct NW_VOLUME_SIZE {
  std::uint32_t blockShift;  // log2 of sectors per block
  std::uint32_t sectorsPerBlock;
  std::uint32_t blockCount;
};

class NETWARE_LAYER {
 public:
  // Restarts the enumeration of the registered volumes.
  virtual void ResetEnum() = 0;
  // The next registered volume's name (16 bytes, zero-padded) and host id text; 0 while one is
  // yielded, ERR_NW_NO_MORE_VOLUMES at the end.
  virtual ZKRESULT GetNextVolume(char name[kNwVolumeNameSize], char hostId[kNwVolumeNameSize]) = 0;
  // A counted handle of the named volume, given back with ReleaseVolume.
  virtual ZKRESULT GetVolumeByName(const char* name, const char* hostId, NWVolume** volume) = 0;
  // Drops the handle's reference and nulls it; a null handle is left alone.
  virtual void ReleaseVolume(NWVolume** volume) = 0;
  virtual NW_VOLUME_SIZE GetVolumeSize(const NWVolume* volume) = 0;
  // Free sectors summed over the volume's segments.
  virtual std::uint32_t GetFreeSectors(NWVolume* volume) = 0;

  // Makes the NetWare partition object of the record (ERR_OUT_OF_MEMORY when it cannot be made)
  // and initialises it; on an initialisation error the object is deleted and the error answered.
  virtual ZKRESULT OpenPartitionVolume(PI* pi, NETWPART_VOLUME** out) = 0;
  // The partition's label, cut to length - 1 characters.
  virtual void GetPartitionLabel(NETWPART_VOLUME* partition, char* buffer, std::size_t length) = 0;
  // Deletes the object and nulls the pointer; a null object is left alone.
  virtual void DeletePartitionVolume(NETWPART_VOLUME** partition) = 0;

 protected:
  ~NETWARE_LAYER() = default;
};

// The installed layer, or the stand-in.
NETWARE_LAYER& TheNetWareLayer();
// Installs a layer; null puts the stand-in back.
void SetNetWareLayer(NETWARE_LAYER* layer);
