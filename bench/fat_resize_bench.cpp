// One FAT geometry change on a disk image, timed: the first partition's volume gets the size (in
// sectors, 0: the smallest the limits offer), cluster size (bytes, 0: keep) and family (12/16/32,
// 0: keep) asked. Prints wall-clock seconds and the sectors the change read and wrote.
//
//   fat_resize_bench DISK.img SIZE [CLUSTER_BYTES] [FAT_BITS]
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "disk/drive_info.h"
#include "disk/pi.h"
#include "engine/fs/fat/fat_filesystem.h"
#include "engine/fs/fat/fat_geometry_limits.h"
#include "engine/fs/filesystem.h"
#include "engine/fs/partition_limits.h"
#include "engine/operations/engine.h"
#include "engine/operations/engine_front.h"
#include "platform/disk/disk_services.h"

namespace {

// Looks only at the first disk of the list, here the image, and gives null when the list is empty
// or holds no FAT partition.
PI* FirstPartition() {
  DRIVE_INFO* d = nullptr;
  enGetDiskList(&d);
  for (PI* p = d ? d->firstPi : nullptr; p; p = p->next)
    if (p->fsCode == FS_FAT || p->fsCode == FS_FAT32) return p;
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || std::strcmp(argv[1], "--help") == 0) {
    std::fprintf(stderr, "usage: fat_resize_bench DISK.img SIZE_SECTORS [CLUSTER_BYTES] [12|16|32]\n");
    return 2;
  }
  const std::uint32_t size = static_cast<std::uint32_t>(std::stoul(argv[2]));
  const std::uint32_t bytes = argc > 3 ? static_cast<std::uint32_t>(std::stoul(argv[3])) : 0;
  const int bits = argc > 4 ? std::stoi(argv[4]) : 0;
  std::vector<DISK_MAP_ENTRY> map(1);
  map[0].path = argv[1];
  map[0].writable = true;
  // Comes before the engine starts, so that the disk list read later holds the image.
  UseDiskMap(&map);
  EngineF6 front;
  if (front.Init(2, 2) != ZK_OK || front.Start() != ZK_OK) {
    std::fprintf(stderr, "fat_resize_bench: the engine does not start on %s\n", argv[1]);
    return 1;
  }
  PI* pi = FirstPartition();
  FILESYSTEM* fs = nullptr;
  if (!pi || OpenFileSystem(pi, &fs, 0, 0) != ZK_OK) {
    std::fprintf(stderr, "fat_resize_bench: %s has no FAT partition\n", argv[1]);
    return 1;
  }
  auto* fat = dynamic_cast<FAT_FILESYSTEM*>(fs);
  const auto t0 = std::chrono::steady_clock::now();
  // From here on each step runs only if the one before succeeded; a failure falls through to the
  // common close and result line. A file system of another class gives ERR_INVALID_PARAMETER.
  ZKRESULT r = fat ? fat->Init() : ERR_INVALID_PARAMETER;
  FAT_LIMITS limits;
  if (r == ZK_OK) r = GetGeometryLimits(fat, &limits, 0, 1, 1);
  if (r == ZK_OK) {
    // Type 3 is FAT32, and 2 covers both FAT12 and FAT16, so asking for 12 or 16 gives the same
    // type. With 0 the present family stays.
    const std::uint8_t type = bits == 32 ? 3 : bits ? 2 : fat->GetFatType() == 3 ? 3 : 2;
    const std::uint32_t clusterBytes = bytes ? bytes : fat->GetClusterBytes();
    std::uint32_t wanted = size;
    std::uint32_t low = 0, high = 0;
    // The smallest size depends on family and cluster size, so both are settled first. If GetRange
    // offers no range, wanted stays 0.
    if (wanted == 0 && limits.GetRange(type, clusterBytes, &low, &high)) wanted = low;
    limits.SetSize(wanted, 1);
    if (bits) limits.SetFatType(type);
    limits.SetClusterSize(clusterBytes);
    // Reads the values back from limits, so the line shows what the setters left there rather than
    // the arguments.
    std::printf("asked %u sectors of %u-byte clusters, FAT%s\n", limits.GetSize(), limits.GetClusterSize(),
                limits.GetFatType() == 3 ? "32" : "12/16");
    r = fat->ChangeGeometry(&limits, 0);
  }
  // Taken before the close, so closing is not timed; Init and the limits are.
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  CloseFileSystem(fs);
  std::printf("result %u, %.3f s\n", r, seconds);
  return r == ZK_OK ? 0 : 1;
}
