// Bitmap against a flat bit vector over 2^28 bits (1 TiB of 4 KiB clusters): setting, testing,
// counting and the next-set walks that imaging does over used blocks, for sparse and dense maps
// of several shapes, with the peak memory of each. Every pattern and kind of map runs in a child
// process of its own so that its peak resident memory is its own.
//
//   build/bin/bitmap_bench [bits]     (default 268435456)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/bitmap.h"
#include "tests/support/flat_bit_vector.h"

namespace {

using Clock = std::chrono::steady_clock;
// Totals stored here count as observable, so the compiler cannot drop the loops that only produce
// them.
volatile std::uint64_t g_sink;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// Takes the second number of statm, the resident pages, and turns it into KiB: with 4096-byte
// pages the factor is 4, so 500 pages give 2000. A failed open or a short parse gives 0.
long ResidentKiB() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// A xorshift generator. Its state must never be 0, since 0 shifts and xors to 0 for good; Measure
// seeds it with a nonzero constant. The fixed seed also makes both kinds of map receive the same
// bits, which the comparison in main relies on.
struct Rng {
  std::uint64_t s;
  std::uint64_t Next() {
    s ^= s << 13, s ^= s >> 7, s ^= s << 17;
    return s;
  }
};

enum class Shape { Clear, Full, RunsSparse, RunsDense, Alternating, RandomHalf, RandomSparse };
struct Pattern {
  Shape shape;
  const char* name;
};
const Pattern kPatterns[] = {
    {Shape::Clear, "uniform clear"},        {Shape::Full, "uniform set"},
    {Shape::RunsSparse, "large runs 10%"},  {Shape::RunsDense, "large runs 90%"},
    {Shape::Alternating, "alternating 50%"}, {Shape::RandomHalf, "random 50%"},
    {Shape::RandomSparse, "random 1%"},
};

// The two maps behind one interface of the operations measured.
struct FlatMap {
  FlatBitVector v;
  explicit FlatMap(std::uint32_t bits) : v(bits) {}
  void SetAll() { v.SetAll(true); }
  void Set(std::uint32_t b) { v.Set(b); }
  // Fill is given the position just past the run, while Bitmap::Set in EngineMap takes the length.
  void SetRange(std::uint32_t s, std::uint32_t n) { v.Fill(s, s + n, true); }
  bool Test(std::uint32_t b) const { return v.Test(b); }
  std::uint32_t Count(std::uint32_t f, std::uint32_t l) const { return v.Count(f, l); }
  std::uint32_t NextSet(std::uint32_t b) const { return v.NextSet(b); }
  std::uint32_t NextClear(std::uint32_t b) const { return v.NextClear(b); }
  std::uint64_t CountedBytes() const { return v.MemoryBytes(); }
};

struct EngineMap {
  Bitmap m;
  explicit EngineMap(std::uint32_t bits) {
    // An abort ends the child by a signal, so WIFEXITED is false in RunChild and the measurement
    // is reported as failed.
    if (m.Create(bits, 0) != ZK_OK) std::abort();
  }
  // The size is not kept here, so the largest length stands for the rest of the map. A wrong
  // extent would show up in main as a set-bit count that differs from the flat map's.
  void SetAll() { m.Set(0, 0xFFFFFFFF); }
  void Set(std::uint32_t b) { m.SetBit(b); }
  void SetRange(std::uint32_t s, std::uint32_t n) { m.Set(s, n); }
  bool Test(std::uint32_t b) const { return m.IsSet(b); }
  std::uint32_t Count(std::uint32_t f, std::uint32_t l) const { return m.CountSet(f, l, 0xFFFFFFFF); }
  std::uint32_t NextSet(std::uint32_t b) const { return m.GetNextSet(b); }
  std::uint32_t NextClear(std::uint32_t b) const { return m.GetNextClear(b); }
  std::uint64_t CountedBytes() const { return m.GetPeakMemory(); }
};

// Crosses from child to parent as raw bytes through a pipe, so it must stay trivially copyable: a
// string or a pointer member would mean nothing in the parent.
struct Result {
  double buildSeconds = 0;
  std::uint64_t buildCalls = 0;
  double testNs = 0, countMs = 0, rangeCountUs = 0, walkMs = 0, runWalkMs = 0;
  std::uint64_t setBits = 0, runs = 0;
  long peakKiB = 0;
  std::uint64_t countedBytes = 0;
};

// Builds the pattern, then times each operation on the same finished map. One generator runs
// through all the steps, so adding or removing a draw in the build also changes the places probed
// later.
template <class Map>
Result Measure(Shape shape, std::uint32_t bits) {
  Result r;
  // Taken before the map exists, so that the growth computed at the end includes the map's own
  // allocation.
  const long before = ResidentKiB();
  auto start = Clock::now();
  Map map(bits);
  Rng rng{0x9E3779B97F4A7C15ULL};
  switch (shape) {
    case Shape::Clear: break;
    // One call covers the whole map, so the ns per set call printed for this shape is the entire
    // build time.
    case Shape::Full: map.SetAll(), r.buildCalls = 1; break;
    case Shape::RunsSparse:
    case Shape::RunsDense: {
      // Runs of about a million bits; the sparse map holds 10 %, the dense one 90 %.
      const std::uint32_t period = 1u << 20;
      // With a period of 1048576 the sparse run is 104857 bits long and the dense one 943719.
      const std::uint32_t length = shape == Shape::RunsSparse ? period / 10 : period - period / 10;
      // Each period gets one run at a random offset below period - length, so the run ends before
      // its period does and neighbouring runs never merge: 2^28 bits give 256 runs. A tail shorter
      // than a period stays clear, and the 64-bit s keeps s + period from wrapping near 2^32.
      for (std::uint64_t s = 0; s + period <= bits; s += period, ++r.buildCalls)
        map.SetRange(static_cast<std::uint32_t>(s + rng.Next() % (period - length)), length);
      break;
    }
    case Shape::Alternating:
      for (std::uint32_t b = 0; b < bits; b += 2, ++r.buildCalls) map.Set(b);
      break;
    case Shape::RandomHalf:
    case Shape::RandomSparse: {
      const std::uint64_t threshold = shape == Shape::RandomHalf ? 50 : 1;
      // A number is drawn for every bit, set or not, and that time is part of the build. At 1 %
      // about a hundred draws stand behind each set call, which inflates its ns figure.
      for (std::uint32_t b = 0; b < bits; ++b)
        if (rng.Next() % 100 < threshold) map.Set(b), ++r.buildCalls;
      break;
    }
  }
  r.buildSeconds = Seconds(start);

  // Tests at random places.
  const std::uint32_t probes = 1u << 25;
  std::uint64_t hits = 0;
  start = Clock::now();
  // The time per probe includes the generator and the modulo, the same for both maps.
  for (std::uint32_t i = 0; i < probes; ++i) hits += map.Test(static_cast<std::uint32_t>(rng.Next() % bits));
  r.testNs = Seconds(start) * 1e9 / probes;
  g_sink = hits;

  // Counting the whole map, then 65536 ranges of up to 64 Ki bits.
  start = Clock::now();
  r.setBits = map.Count(0, bits - 1);
  r.countMs = Seconds(start) * 1e3;
  start = Clock::now();
  std::uint64_t counted = 0;
  for (int i = 0; i < 65536; ++i) {
    const std::uint32_t f = static_cast<std::uint32_t>(rng.Next() % bits);
    // Both ends are counted, so a draw of 0 covers one bit and a draw of 65535 covers 65536.
    counted += map.Count(f, f + static_cast<std::uint32_t>(rng.Next() % 65536));
  }
  r.rangeCountUs = Seconds(start) * 1e6 / 65536;
  g_sink = counted;

  // Every set bit by the next-set search, then every run by next-set and next-clear (imaging's walk).
  start = Clock::now();
  std::uint64_t seen = 0;
  // The b + 1 < bits check ends the walk after a set last bit instead of searching from beyond the
  // map.
  for (std::uint32_t b = map.NextSet(0); b != BITMAP_NONE; b = b + 1 < bits ? map.NextSet(b + 1) : BITMAP_NONE) ++seen;
  r.walkMs = Seconds(start) * 1e3;
  if (seen != r.setBits) std::fprintf(stderr, "walk saw %llu of %llu bits\n", (unsigned long long)seen, (unsigned long long)r.setBits);
  start = Clock::now();
  // With bits 1, 2 and 5 set, the search finds 1, the next clear bit is 3, the search from 3 finds
  // 5, and so two runs are counted. A run that reaches the map's end has no clear bit after it; it
  // is counted before BITMAP_NONE stops the loop.
  for (std::uint32_t b = map.NextSet(0); b != BITMAP_NONE;) {
    const std::uint32_t end = map.NextClear(b);
    ++r.runs;
    b = end == BITMAP_NONE ? BITMAP_NONE : map.NextSet(end);
  }
  r.runWalkMs = Seconds(start) * 1e3;

  r.countedBytes = map.CountedBytes();
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // Linux reports ru_maxrss in KiB, the unit of ResidentKiB. It is a high-water mark for the whole
  // process, which is why each measurement needs a process of its own.
  r.peakKiB = usage.ru_maxrss - before;
  return r;
}

// Runs one measurement in a child process and reads its result back through a pipe.
template <class Map>
bool RunChild(Shape shape, std::uint32_t bits, Result* out) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  // Text still buffered at the fork would exist in both processes. Flushing here and leaving the
  // child through _exit, which does not flush stdio, keeps it from being printed twice.
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    const Result r = Measure<Map>(shape, bits);
    const ssize_t written = write(fds[1], &r, sizeof r);
    _exit(written == sizeof r ? 0 : 1);
  }
  // With the parent's write end closed, a child that dies before writing makes read return 0
  // instead of blocking for ever.
  close(fds[1]);
  const ssize_t got = read(fds[0], out, sizeof *out);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A full-sized result alone is not enough: the child must also have exited normally with status
  // 0.
  return got == sizeof *out && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void Print(const char* pattern, const char* kind, const Result& r) {
  // The clear pattern makes no set calls, so its ns per call is printed as 0.0 rather than divided
  // by zero.
  std::printf("%-16s %-7s %9.1f %8.1f %7.1f %8.2f %8.2f %9.1f %9.1f %10llu %9.1f %10.3f\n", pattern, kind,
              r.buildSeconds * 1e3, r.buildCalls ? r.buildSeconds * 1e9 / r.buildCalls : 0.0, r.testNs, r.countMs,
              r.rangeCountUs, r.walkMs, r.runWalkMs, (unsigned long long)r.runs, r.peakKiB / 1024.0,
              r.countedBytes / 1048576.0);
}

}  // namespace

int main(int argc, char** argv) {
  // Base 0 lets the size be given in hexadecimal too, such as 0x10000000.
  const std::uint32_t bits = argc > 1 ? static_cast<std::uint32_t>(std::strtoul(argv[1], nullptr, 0)) : 1u << 28;
  std::printf("%u bits. Times: build (ms, ns per set call), test (ns per random probe), count of the whole map (ms),\n"
              "count of a random range of up to 64 Ki bits (us), walk of every set bit by next-set (ms), walk of every\n"
              "run by next-set/next-clear (ms); memory: peak resident growth (MiB) and the map's own count (MiB).\n\n",
              bits);
  std::printf("%-16s %-7s %9s %8s %7s %8s %8s %9s %9s %10s %9s %10s\n", "pattern", "map", "build ms", "ns/set",
              "ns/test", "count ms", "range us", "walk ms", "runs ms", "runs", "peak MiB", "own MiB");
  for (const Pattern& p : kPatterns) {
    Result flat, engine;
    if (!RunChild<FlatMap>(p.shape, bits, &flat) || !RunChild<EngineMap>(p.shape, bits, &engine)) {
      std::fprintf(stderr, "a measurement failed\n");
      return 1;
    }
    Print(p.name, "flat", flat);
    Print(p.name, "Bitmap", engine);
    // Both children built from the same seed, so any difference in set bits or runs means that one
    // map is wrong and its timings are worthless.
    if (flat.setBits != engine.setBits || flat.runs != engine.runs) {
      std::fprintf(stderr, "the maps disagree on %s\n", p.name);
      return 1;
    }
  }
  return 0;
}
