// Stores one partition of a disk image into a new image file through StorePartition, as the image
// creation job does, and prints the wall time, the CPU time, the image's size and the used blocks.
// With --verify the stored partition is then checked against the disk (VerifyImage).
//
//   store_bench DISK.img PARTITION_NUMBER OUT.zki [none|lzs|huffman|zlib1|zlib5] [--verify]
//
// PARTITION_NUMBER counts from 1 the partitions with data (free space and containers left out).
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "disk/drive_info.h"
#include "disk/pi.h"
#include "engine/operations/engine.h"
#include "engine/operations/engine_front.h"
#include "engine/operations/image_store.h"
#include "imagestore/part_store.h"
#include "platform/disk/disk_services.h"

namespace {

// User plus system time of all threads of the process, so it can exceed the wall time when several
// threads work.
double CpuSeconds() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return r.ru_utime.tv_sec + r.ru_stime.tv_sec + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// Adds up every regular file in the output's folder that shares its name without the extension, so
// an image spread over files that differ only in extension is counted whole. A bare file name has
// an empty parent path, and "." takes its place.
std::uint64_t ImageBytes(const std::string& path) {
  std::uint64_t total = 0;
  const std::filesystem::path p(path);
  for (const auto& e : std::filesystem::directory_iterator(p.parent_path().empty() ? "." : p.parent_path()))
    if (e.path().stem() == p.stem() && e.is_regular_file()) total += e.file_size();
  return total;
}

// Counts down n over the partitions that are not skipped: in a list of free space, FAT, extended
// and NTFS, number 2 is the NTFS one. Null means there are fewer than n.
PI* NthPartition(unsigned n) {
  DRIVE_INFO* d = nullptr;
  enGetDiskList(&d);
  for (PI* p = d ? d->firstPi : nullptr; p; p = p->next) {
    if (p->fsCode == FS_FREE || p->fsCode == FS_EXTENDED || p->fsCode == FS_EPBR) continue;
    if (--n == 0) return p;
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || std::strcmp(argv[1], "--help") == 0) {
    std::fprintf(stderr, "usage: store_bench DISK.img PARTITION_NUMBER OUT.zki [none|lzs|huffman|zlib1|zlib5] [--verify]\n");
    return 2;
  }
  const std::string disk = argv[1], out = argv[3];
  const unsigned number = static_cast<unsigned>(std::stoul(argv[2]));
  std::string mode = "none";
  bool verify = false;
  // The options after the output may come in any order; if several modes are given, the last one
  // counts.
  for (int i = 4; i < argc; ++i) {
    if (std::strcmp(argv[i], "--verify") == 0) verify = true;
    else mode = argv[i];
  }
  std::uint32_t storeFlags = 0;
  // The flags combine: PARTSTORE_ZLIB turns A from LZS into zlib level 1 and B from Huffman into
  // zlib level 5. With no flag the data is stored uncompressed.
  if (mode == "lzs") storeFlags = PARTSTORE_COMPRESS_A;
  else if (mode == "huffman") storeFlags = PARTSTORE_COMPRESS_B;
  else if (mode == "zlib1") storeFlags = PARTSTORE_COMPRESS_A | PARTSTORE_ZLIB;
  else if (mode == "zlib5") storeFlags = PARTSTORE_COMPRESS_B | PARTSTORE_ZLIB;
  else if (mode != "none") {
    std::fprintf(stderr, "store_bench: unknown compression mode %s\n", mode.c_str());
    return 2;
  }

  std::vector<DISK_MAP_ENTRY> map(1);
  map[0].path = disk;
  UseDiskMap(&map);
  EngineF6 front;
  if (front.Init(2, 2) != ZK_OK || front.Start() != ZK_OK) {
    std::fprintf(stderr, "store_bench: the engine does not start on %s\n", disk.c_str());
    return 1;
  }
  PI* pi = NthPartition(number);
  if (!pi) {
    std::fprintf(stderr, "store_bench: %s has no partition %u\n", disk.c_str(), number);
    return 1;
  }
  // Clears away an earlier run's image so that the store starts from a new file. A missing file is
  // no error for remove.
  std::filesystem::remove(out);
  int error = 0;
  PartStore* store = PartStoreCreateNew(out.c_str(), nullptr, 0, 0, storeFlags, nullptr, &error);
  if (!store) {
    std::fprintf(stderr, "store_bench: cannot create %s (%d)\n", out.c_str(), error);
    return 1;
  }
  const double cpu0 = CpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  // The check belongs to the creation job's options; the benchmark measures the copy.
  ZKRESULT r = StorePartition(pi, store, nullptr, STORE_NO_CHECK | STORE_FINE_PROGRESS);
  // Close is inside the timed span because the image is complete only after it. It runs even when
  // the store failed.
  const std::uint32_t closed = store->Close();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = CpuSeconds() - cpu0;
  store->Release();
  // The store's own error takes precedence; the result of Close counts only when the copy
  // succeeded.
  if (r == ZK_OK) r = closed;
  if (r != ZK_OK) {
    std::fprintf(stderr, "store_bench: the store failed with %u\n", r);
    return 1;
  }
  // Opens the finished file again, so the counts printed come from the image as written and not
  // from the writer's memory. If that fails, both are printed as 0.
  store = PartStoreOpenReadOnly(out.c_str(), nullptr, &error);
  std::uint32_t used = 0, spb = 0;
  if (store && store->OpenPartition(0) == 0) {
    used = store->GetUsedBlockCount();
    spb = store->GetSectorsPerBlock();
  }
  std::printf("store %-8s %8.2f s  cpu %8.2f s  image %12llu bytes  used %u blocks of %u sectors\n", mode.c_str(),
              seconds, cpu, static_cast<unsigned long long>(ImageBytes(out)), used, spb);
  if (verify && store) {
    // Timed apart from the store, so --verify does not change the figures of the line above.
    const auto v0 = std::chrono::steady_clock::now();
    const ZKRESULT v = VerifyImage(pi, store, 1, STORE_NO_CHECK | STORE_FINE_PROGRESS);
    std::printf("verify %-7s %8.2f s  result %u\n", mode.c_str(),
                std::chrono::duration<double>(std::chrono::steady_clock::now() - v0).count(), v);
  }
  if (store) store->Release();
  front.Stop();
  return 0;
}
