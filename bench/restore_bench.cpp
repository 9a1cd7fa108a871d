// Restores partition 1 of an image into the first free space of a disk image through
// RetrievePartition, as the image restoration job does, and prints the wall time, the CPU time,
// the used data restored per second and the write requests the disk saw. The disk image is
// changed: give it a copy.
//
//   restore_bench IMAGE.zki DISK.img [--verify-writes]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "disk/drive_info.h"
#include "disk/pi.h"
#include "engine/operations/engine.h"
#include "engine/operations/engine_front.h"
#include "engine/operations/image_restore.h"
#include "foundation/switch_ids.h"
#include "foundation/switch_table.h"
#include "imagestore/part_store.h"
#include "platform/disk/disk_services.h"

namespace {

double CpuSeconds() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return r.ru_utime.tv_sec + r.ru_stime.tv_sec + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

PI* FirstFreeSpace() {
  DRIVE_INFO* d = nullptr;
  enGetDiskList(&d);
  for (PI* p = d ? d->firstPi : nullptr; p; p = p->next)
    if (p->fsCode == FS_FREE) return p;
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || std::strcmp(argv[1], "--help") == 0) {
    std::fprintf(stderr, "usage: restore_bench IMAGE.zki DISK.img [--verify-writes]\n");
    return 2;
  }
  const std::string image = argv[1], disk = argv[2];
  const bool verifyWrites = argc > 3 && std::strcmp(argv[3], "--verify-writes") == 0;
  std::vector<DISK_MAP_ENTRY> map(1);
  map[0].path = disk;
  map[0].writable = true;
  UseDiskMap(&map);
  EngineF6 front;
  if (front.Init(2, 2) != ZK_OK || front.Start() != ZK_OK) {
    std::fprintf(stderr, "restore_bench: the engine does not start on %s\n", disk.c_str());
    return 1;
  }
  PI* space = FirstFreeSpace();
  if (!space) {
    std::fprintf(stderr, "restore_bench: %s has no free space\n", disk.c_str());
    return 1;
  }
  int error = 0;
  PartStore* store = PartStoreOpenReadOnly(image.c_str(), nullptr, &error);
  if (!store) {
    std::fprintf(stderr, "restore_bench: cannot open %s (%d)\n", image.c_str(), error);
    return 1;
  }
  if (verifyWrites) theSwitchTable->Set(SW_RAV);
  ClearDiskFaults();
  const double cpu0 = CpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  const ZKRESULT r = RetrievePartition(space, store, 1, RESTORE_FINE_PROGRESS);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = CpuSeconds() - cpu0;
  const std::uint64_t writes = WriteRequestCount();
  const double mb = static_cast<double>(store->GetUsedBlockCount()) * store->GetSectorsPerBlock() * 512 / 1048576.0;
  store->ClosePartition();
  store->Release();
  front.Stop();
  if (r != ZK_OK) {
    std::fprintf(stderr, "restore_bench: the restore failed with %u\n", r);
    return 1;
  }
  std::printf("restore %8.2f s  cpu %8.2f s  %9.1f MB used  %8.1f MB/s  %llu write requests\n", seconds, cpu, mb,
              seconds > 0 ? mb / seconds : 0.0, static_cast<unsigned long long>(writes));
  return 0;
}
