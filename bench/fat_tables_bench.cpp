// The FAT block tables on a large FAT32 (8 M clusters, the table of a 256 GB volume at 32 KB
// clusters): filling it with fragmented chains, walking every chain, counting, reverse lookups,
// and writing it to and reading it from a disk image, raw and as run lists. Prints time and the
// memory the table takes.
//
//   fat_tables_bench [clusters]      default: 8388608
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "disk/drive_info.h"
#include "disk/partition_handles.h"
#include "disk/pi.h"
#include "disk/zklib.h"
#include "engine/fs/fat/fat_blocks.h"
#include "platform/disk/disk_services.h"

namespace {

double Since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Chains of 1 to 64 clusters, each contiguous but for a gap now and then; answers the starts.
std::vector<std::uint32_t> Fill(FAT_BLOCKS& fat, std::uint32_t validClusters) {
  // The fixed seed gives the raw and the run-list pass identical chains, so their figures can be
  // compared.
  std::mt19937 rng(7);
  std::vector<std::uint32_t> starts;
  // FAT numbers its data clusters from 2; entries 0 and 1 are reserved.
  std::uint32_t c = 2;
  // Stops near four fifths of the table, leaving a large free area at the end besides the small
  // gaps.
  while (c + 200 < validClusters * 0.8) {
    const std::uint32_t length = 1 + rng() % 64;
    starts.push_back(c);
    for (std::uint32_t i = 0; i + 1 < length; ++i) {
      // About one link in 16 skips 1 to 8 clusters: from 100 the next is normally 101, and with a
      // gap 102 to 109.
      const std::uint32_t next = c + 1 + (rng() % 16 == 0 ? 1 + rng() % 8 : 0);
      // The last argument is true only for the first cluster of a chain. A chain of one cluster
      // never enters this loop, so the closing call below passes length == 1 instead.
      fat.SetNextCluster(c, next, i == 0);
      c = next;
    }
    // 0x0FFFFFFF is FAT32's end-of-chain mark.
    fat.SetNextCluster(c, 0x0FFFFFFF, length == 1);
    // Leaves 0 to 3 free clusters before the next chain.
    c += 1 + rng() % 4;
  }
  return starts;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint32_t clusters = argc > 1 ? static_cast<std::uint32_t>(std::strtoul(argv[1], nullptr, 0)) : 8388608;
  // The two reserved entries count as well, so the highest cluster number is validClusters - 1. At
  // four bytes an entry the default 8388610 entries need 65537 sectors of 512 bytes.
  const std::uint32_t validClusters = clusters + 2;
  const std::uint32_t fatSectors = FatSectorsFor(3, validClusters);
  const char* tmp = std::getenv("TMPDIR");
  const std::string image = std::string(tmp ? tmp : "/tmp") + "/zk_fat_bench_" + std::to_string(getpid()) + ".img";
  {
    std::FILE* f = std::fopen(image.c_str(), "wb");
    if (!f) return 1;
    std::fclose(f);
    // Gives the empty file its full length without writing data; pi.sectorCount below must match
    // this size in sectors.
    std::filesystem::resize_file(image, (std::uint64_t{fatSectors} + 64) * 512);
  }
  std::vector<DISK_MAP_ENTRY> map(1);
  map[0].path = image;
  map[0].writable = true;
  UseDiskMap(&map);
  if (zkLibOpen() != ZK_OK) return 1;
  DRIVE_INFO* disk = nullptr;
  zkGetDiskList(&disk);
  // The image holds no partition table, so the partition is described by hand instead of being
  // taken from the disk's list.
  PI pi;
  pi.disk = disk;
  pi.flags = PI_FLAG_ACCESSIBLE;
  pi.sectorCount = fatSectors + 64;
  zkhandle h = 0;
  if (zkLogOpen(&pi, &h) != ZK_OK) return 1;

  std::printf("FAT32 of %u clusters, %u FAT sectors (%.1f MB)\n", clusters, fatSectors, fatSectors / 2048.0);
  // Both passes use the same sectors of the image, the second overwriting the first. Each reads
  // back what it has just written, in the same mode.
  for (bool runList : {false, true}) {
    std::printf("%s:\n", runList ? "run lists" : "raw");
    FAT_BLOCKS fat(3, validClusters);
    fat.SetRunListMode(runList);
    auto t = std::chrono::steady_clock::now();
    fat.CreateEmptyFat(0);
    const auto starts = Fill(fat, validClusters);
    std::printf("  fill %zu chains        %7.3f s\n", starts.size(), Since(t));
    t = std::chrono::steady_clock::now();
    std::uint64_t walked = 0;
    for (std::uint32_t s : starts) fat.WalkChain(s, [&](std::uint32_t) { ++walked; });
    std::printf("  walk %llu clusters   %7.3f s\n", static_cast<unsigned long long>(walked), Since(t));
    t = std::chrono::steady_clock::now();
    const std::uint32_t free = fat.CountFreeClusters(2, validClusters - 1);
    std::printf("  count free (%u)     %7.3f s, chains %u\n", free, Since(t), fat.CountChains());
    t = std::chrono::steady_clock::now();
    std::mt19937 rng(3);
    std::uint32_t found = 0;
    // Draws clusters from 2 to validClusters - 1. Free clusters and chain starts have no
    // predecessor, so found stays below 100000.
    for (int i = 0; i < 100000; ++i) found += fat.GetPreviousCluster(2 + rng() % (validClusters - 2)) != 0;
    std::printf("  100000 reverse lookups %7.3f s (%u found)\n", Since(t), found);
    t = std::chrono::steady_clock::now();
    fat.WriteFat(h, 0, 1);
    std::printf("  write                %7.3f s\n", Since(t));
    std::printf("  memory               %u chunks of 64 KB\n", fat.GetChunkCount());
    // A fresh table, so the read time and chunk count owe nothing to the one filled above.
    FAT_BLOCKS back(3, validClusters);
    back.SetRunListMode(runList);
    t = std::chrono::steady_clock::now();
    const ZKRESULT r = back.ReadFat(h, 0);
    std::printf("  read                 %7.3f s (%u), %u chunks\n", Since(t), r, back.GetChunkCount());
  }
  // Taken down in reverse: the handle, the library, then the map, which points to a local vector,
  // and last the image file itself.
  zkLogClose(h);
  zkLibClose();
  UseDiskMap(nullptr);
  std::filesystem::remove(image);
  return 0;
}
