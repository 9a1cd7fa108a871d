// The FAT volume's answer to the disk layer's question how small and how large the partition may
// become in place: the smallest and largest size of its geometry limits over every cluster size
// of its FAT family, rounded to the partition's cylinder unit and kept within its room to grow.
#include "disk/pi.h"
#include "engine/fs/fat/fat_filesystem.h"
#include "engine/fs/fat/fat_geometry_limits.h"
#include "engine/fs/filesystem.h"
#include "engine/fs/partition_limits.h"

ZKRESULT FatVolumeResizeBounds(PI* pi, std::uint32_t* minimum, std::uint32_t* maximum) {
  if (!pi || !minimum || !maximum) return ERR_INVALID_PARAMETER;
  FILESYSTEM* fs = nullptr;
  if (ZKRESULT r = OpenFileSystem(pi, &fs, 0, 0)) return r;
  FAT_LIMITS limits;
  // Measured by cluster chains: what the volume holds, whatever its directories say.
  ZKRESULT r = GetGeometryLimits(fs, &limits, 0, 1, 1);
  if (r == ZK_OK) {
    *minimum = limits.GetMinSize();
    *maximum = limits.GetMaxSize();
  }
  CloseFileSystem(fs);
  return r;
}
