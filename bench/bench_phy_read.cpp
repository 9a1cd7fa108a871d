// Reads a disk image through phyRead in the engine's request size (10000 sectors) and the same
// range with dd at the same block size, cold (the file's pages dropped first) and warm, and
// prints throughput and CPU time of each.
//
//   bench_phy_read [image]      default: a 1 GiB image made in $TMPDIR (kept for later runs)
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "disk/drive_info.h"
#include "disk/phy_io.h"
#include "disk/zklib.h"
#include "platform/disk/disk_services.h"

namespace {

constexpr std::uint64_t kImageBytes = 1ULL << 30;

// Wall time and processor time of one pass over the image, both in seconds.
struct Figures {
  double seconds = 0;
  double cpuSeconds = 0;
};

double CpuOf(const rusage& r) {
  // User and system time together, with the microseconds brought to seconds: 1 s 250000 us of user
  // time and 0 s 500000 us of system time give 1.75.
  return r.ru_utime.tv_sec + r.ru_stime.tv_sec + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

void DropCache(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return;
  // Pages not yet written to disk are not dropped by POSIX_FADV_DONTNEED, so a freshly made image
  // has to be flushed first. Offset 0 and length 0 mean the whole file.
  fdatasync(fd);
  posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  close(fd);
}

bool MakeImage(const std::string& path) {
  // The size is the only test of a kept image; one cut short by a stopped run has another size and
  // is made again.
  if (std::filesystem::exists(path) && std::filesystem::file_size(path) == kImageBytes) return true;
  std::printf("making %s (1 GiB of non-zero data)...\n", path.c_str());
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  std::vector<std::uint8_t> block(1 << 20);
  for (std::uint64_t i = 0; i < kImageBytes / block.size(); ++i) {
    for (std::size_t j = 0; j < block.size(); j += 8) std::memcpy(&block[j], &i, sizeof(i));
    // Block 0 is filled with its own number and would be all zeros without this. The loop above
    // refills the block each round, so the change does not carry over.
    block[0] ^= 0x5A;
    if (std::fwrite(block.data(), 1, block.size(), f) != block.size()) return false;
  }
  // The last buffered bytes are written by fclose, so a full disk may show only here.
  return std::fclose(f) == 0;
}

Figures ReadThroughEngine(DRIVE_INFO* disk, std::uint32_t sectors, std::uint64_t* checksum) {
  std::vector<std::uint8_t> buffer(std::size_t{kMaxSectorsPerCall} * kSectorSize);
  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  auto start = std::chrono::steady_clock::now();
  std::uint64_t sum = 0;
  for (std::uint32_t first = 0; first < sectors; first += kMaxSectorsPerCall) {
    // The last request takes what is left: 25000 sectors in requests of 10000 are read as 10000,
    // 10000 and 5000.
    const std::uint32_t count = std::min(kMaxSectorsPerCall, sectors - first);
    if (phyRead(disk, first, buffer.data(), count) != ZK_OK) {
      std::fprintf(stderr, "phyRead failed at %u\n", first);
      std::exit(1);
    }
    // Uses a byte from each end of what was read, at next to no cost in the measured time.
    sum += buffer[0] + buffer[std::size_t{count} * kSectorSize - 1];
  }
  auto end = std::chrono::steady_clock::now();
  getrusage(RUSAGE_SELF, &after);
  *checksum = sum;
  return {std::chrono::duration<double>(end - start).count(), CpuOf(after) - CpuOf(before)};
}

Figures ReadWithDd(const std::string& path, std::uint32_t sectors) {
  const std::string bs = std::to_string(kMaxSectorsPerCall * kSectorSize);
  // Rounded up so that dd also reads the last, shorter block: 25000 sectors give (25000 + 9999) /
  // 10000 = 3 blocks. The sum is made in 64 bits because it could pass the 32 bit range.
  const std::string count = std::to_string((std::uint64_t{sectors} + kMaxSectorsPerCall - 1) / kMaxSectorsPerCall);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    // dd reports its own statistics on standard error, which would mix with the figures printed
    // here.
    dup2(null, 2);
    execlp("dd", "dd", ("if=" + path).c_str(), "of=/dev/null", ("bs=" + bs).c_str(), ("count=" + count).c_str(),
           static_cast<char*>(nullptr));
    // Reached only when dd could not be started. _exit leaves alone the output buffers copied from
    // the parent, which would otherwise be printed twice.
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  // wait4 gives the usage of this one child, where RUSAGE_CHILDREN would add up the earlier
  // rounds. The wall time includes starting dd.
  wait4(pid, &status, 0, &usage);
  auto end = std::chrono::steady_clock::now();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "dd failed\n");
    std::exit(1);
  }
  return {std::chrono::duration<double>(end - start).count(), CpuOf(usage)};
}

void Print(const char* what, const Figures& f, std::uint64_t bytes) {
  // MB and GB are decimal here, 1e6 and 1e9 bytes.
  std::printf("%-28s %8.3f s  %8.1f MB/s  cpu %6.3f s (%5.2f s/GB)\n", what, f.seconds, bytes / 1e6 / f.seconds,
              f.cpuSeconds, f.cpuSeconds / (bytes / 1e9));
}

}  // namespace

int main(int argc, char** argv) {
  const std::string image = argc > 1 ? argv[1]
                                     : (std::filesystem::temp_directory_path() / "zk_bench_1g.img").string();
  // Only the default image is made; a path given on the command line must exist already.
  if (argc <= 1 && !MakeImage(image)) {
    std::fprintf(stderr, "cannot make %s\n", image.c_str());
    return 1;
  }
  DISK_MAP_ENTRY entry;
  entry.path = image;
  std::vector<DISK_MAP_ENTRY> map{entry};
  UseDiskMap(&map);
  if (ZKRESULT r = zkLibOpen()) {
    std::fprintf(stderr, "zkLibOpen failed: %u %s\n", r, DiskServicesErrorText().c_str());
    return 1;
  }
  DRIVE_INFO* disk = nullptr;
  zkGetDiskList(&disk);
  const std::uint64_t bytes = std::filesystem::file_size(image);
  // Bytes beyond the last whole sector are left out, and the count is capped at what 32 bits hold.
  // The throughput is worked out from this count, not from the file size.
  const auto sectors = static_cast<std::uint32_t>(std::min<std::uint64_t>(bytes / kSectorSize, 0xFFFFFFFFu));
  const std::uint64_t readBytes = std::uint64_t{sectors} * kSectorSize;
  std::printf("%s: %u sectors, requests of %u sectors (%u bytes)\n", image.c_str(), sectors, kMaxSectorsPerCall,
              kMaxSectorsPerCall * kSectorSize);

  // Three rounds, the two readers taking turns to go first, so that neither pays alone for the
  // host reclaiming memory; the median of each is printed last.
  std::uint64_t sum = 0;
  // By index: 0 phyRead cold, 1 dd cold, 2 phyRead warm, 3 dd warm, the same order as names below.
  std::vector<Figures> figures[4];
  for (int round = 0; round < 3; ++round) {
    const bool engineFirst = round % 2 == 0;
    for (int k = 0; k < 2; ++k) {
      // In round 1 engineFirst is false, so k = 0 gives false and dd goes first; in rounds 0 and 2
      // the engine does.
      const bool engine = (k == 0) == engineFirst;
      DropCache(image);
      figures[engine ? 0 : 1].push_back(engine ? ReadThroughEngine(disk, sectors, &sum) : ReadWithDd(image, sectors));
    }
    // The warm passes must follow the cold ones with no DropCache between, as those have just
    // filled the page cache.
    for (int k = 0; k < 2; ++k) {
      const bool engine = (k == 0) == engineFirst;
      figures[engine ? 2 : 3].push_back(engine ? ReadThroughEngine(disk, sectors, &sum) : ReadWithDd(image, sectors));
    }
  }
  const char* names[4] = {"phyRead, cold", "dd, cold", "phyRead, warm", "dd, warm"};
  for (int i = 0; i < 4; ++i) {
    for (const auto& f : figures[i]) Print(names[i], f, readBytes);
  }
  std::printf("median of 3:\n");
  for (int i = 0; i < 4; ++i) {
    auto v = figures[i];
    // Sorted by wall time, so v[1] is the middle run: 2.4, 1.9 and 2.1 s give 2.1. Its CPU time is
    // that run's own, not a median in itself.
    std::sort(v.begin(), v.end(), [](const Figures& a, const Figures& b) { return a.seconds < b.seconds; });
    Print(names[i], v[1], readBytes);
  }
  zkLibClose();
  return sum == 0xFFFFFFFFFFFFFFFFULL;  // keeps the reads from being optimised away
}
