// A power cut from outside the engine: preloaded into a program (LD_PRELOAD), it counts the
// write, pwrite and pwrite64 calls that reach one file (the disk image), and the fallocate calls
// that zero part of it (a punched hole, a zeroed range), and ends the process at the Nth of them,
// before it is made or after only part of it was written (a torn write).
//
//   ZK_CUT_FILE   the file whose writes are counted (the same inode, whatever path or fd); files
//                 apart by ':' are counted together (the disks of a volume that spans them)
//   ZK_CUT_AT     the write that does not complete (1 = the first); unset or 0 = never cut
//   ZK_CUT_TORN   bytes of that write that reach the file before the end (default 0)
//   ZK_CUT_COUNT  a file that receives the number of counted writes when the program exits
//   ZK_CUT_TRACE  set: each counted write's number, offset and size go to stderr
//
// The process ends with _exit(86) at the cut, so no buffer of the program is flushed and no
// cleanup runs: what is in the file is what a power cut would leave with ordered, durable writes.
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr int kCutStatus = 86;

using WriteFn = ssize_t (*)(int, const void*, size_t);
using PwriteFn = ssize_t (*)(int, const void*, size_t, off_t);
using Pwrite64Fn = ssize_t (*)(int, const void*, size_t, off64_t);
using FallocateFn = int (*)(int, int, off_t, off_t);
using Fallocate64Fn = int (*)(int, int, off64_t, off64_t);
// The fallocate modes that change what the file reads, as a write of the range would.
constexpr int kZeroingModes = FALLOC_FL_PUNCH_HOLE | FALLOC_FL_ZERO_RANGE;

constexpr int kMaxFiles = 8;

struct STATE {
  bool ready = false;
  bool watching = false;
  int files = 0;
  dev_t dev[kMaxFiles] = {};
  ino_t ino[kMaxFiles] = {};
  unsigned long long cutAt = 0;
  size_t torn = 0;
  const char* countFile = nullptr;
  bool trace = false;
  std::atomic<unsigned long long> count{0};
};

STATE& State() {
  static STATE s;
  if (!s.ready) {
    s.ready = true;
    const char* file = std::getenv("ZK_CUT_FILE");
    for (const char* at = file; at && *at && s.files < kMaxFiles;) {
      const char* end = std::strchr(at, ':');
      const std::string path(at, end ? static_cast<size_t>(end - at) : std::strlen(at));
      struct stat st {};
      if (!path.empty() && ::stat(path.c_str(), &st) == 0) {
        s.watching = true;
        s.dev[s.files] = st.st_dev;
        s.ino[s.files] = st.st_ino;
        ++s.files;
      }
      at = end ? end + 1 : nullptr;
    }
    if (const char* at = std::getenv("ZK_CUT_AT")) s.cutAt = std::strtoull(at, nullptr, 10);
    if (const char* torn = std::getenv("ZK_CUT_TORN")) s.torn = std::strtoull(torn, nullptr, 10);
    s.countFile = std::getenv("ZK_CUT_COUNT");
    s.trace = std::getenv("ZK_CUT_TRACE") != nullptr;
  }
  return s;
}

bool Watched(int fd) {
  STATE& s = State();
  if (!s.watching) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  for (int i = 0; i < s.files; ++i)
    if (st.st_dev == s.dev[i] && st.st_ino == s.ino[i]) return true;
  return false;
}

// Counts a write on the watched file; true when this one is the cut (its torn part is written by
// the caller through `partial`, then the process ends).
template <class PARTIAL>
void Count(size_t size, long long offset, PARTIAL partial) {
  STATE& s = State();
  const unsigned long long n = ++s.count;
  if (s.trace) std::fprintf(stderr, "cut library: write %llu at %lld, %zu bytes\n", n, offset, size);
  if (s.cutAt == 0 || n != s.cutAt) return;
  if (s.torn > 0) partial(s.torn < size ? s.torn : size);
  ::_exit(kCutStatus);
}

template <class FN>
FN Next(const char* name) {
  return reinterpret_cast<FN>(::dlsym(RTLD_NEXT, name));
}

struct REPORT {
  ~REPORT() {
    STATE& s = State();
    if (!s.countFile || !s.watching) return;
    if (FILE* f = std::fopen(s.countFile, "w")) {
      std::fprintf(f, "%llu\n", s.count.load());
      std::fclose(f);
    }
  }
} g_report;

}  // namespace

extern "C" {

ssize_t write(int fd, const void* buffer, size_t size) {
  static const WriteFn real = Next<WriteFn>("write");
  if (Watched(fd)) Count(size, -1, [&](size_t n) { real(fd, buffer, n); });
  return real(fd, buffer, size);
}

ssize_t pwrite(int fd, const void* buffer, size_t size, off_t offset) {
  static const PwriteFn real = Next<PwriteFn>("pwrite");
  if (Watched(fd)) Count(size, static_cast<long long>(offset), [&](size_t n) { real(fd, buffer, n, offset); });
  return real(fd, buffer, size, offset);
}

ssize_t pwrite64(int fd, const void* buffer, size_t size, off64_t offset) {
  static const Pwrite64Fn real = Next<Pwrite64Fn>("pwrite64");
  if (Watched(fd)) Count(size, static_cast<long long>(offset), [&](size_t n) { real(fd, buffer, n, offset); });
  return real(fd, buffer, size, offset);
}

int fallocate(int fd, int mode, off_t offset, off_t length) {
  static const FallocateFn real = Next<FallocateFn>("fallocate");
  if ((mode & kZeroingModes) && Watched(fd))
    Count(static_cast<size_t>(length), static_cast<long long>(offset),
          [&](size_t n) { real(fd, mode, offset, static_cast<off_t>(n)); });
  return real(fd, mode, offset, length);
}

int fallocate64(int fd, int mode, off64_t offset, off64_t length) {
  static const Fallocate64Fn real = Next<Fallocate64Fn>("fallocate64");
  if ((mode & kZeroingModes) && Watched(fd))
    Count(static_cast<size_t>(length), static_cast<long long>(offset),
          [&](size_t n) { real(fd, mode, offset, static_cast<off64_t>(n)); });
  return real(fd, mode, offset, length);
}

}  // extern "C"
