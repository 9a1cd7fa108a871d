// Which writes a cut test cuts at. Cutting at every write is the whole proof, and what
// `ZK_CUT_ALL=1` asks for (bench/cut_all.sh runs every cut test so). By default a test cuts at
// the first and last few writes, where markers, journals and the closing switch go, and at an even
// spread between them, so that the suite stays quick on a small machine; `ZK_CUT_SHIFT=N` moves
// the spread by N writes, so that runs with other shifts reach other writes. `ZK_CUT_SLICE=I/N`
// splits a run between N processes: this one takes every N-th of a test's cut points, starting at
// the I-th (0 to N-1), so that N runs with I = 0 .. N-1 side by side cut at every point once.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

namespace zktest {

inline bool CutEveryWrite() {
  const char* all = std::getenv("ZK_CUT_ALL");
  return all && *all && std::string(all) != "0";
}

// The slice of the cut points this process takes: {index, count}, {0, 1} without ZK_CUT_SLICE.
// A slice that is not I/N with 0 <= I < N ends the process: a misspelt slice must not run every
// point, nor none.
struct CUT_SLICE {
  std::int64_t index = 0;
  std::int64_t count = 1;
};

inline CUT_SLICE CutSlice() {
  const char* text = std::getenv("ZK_CUT_SLICE");
  if (!text || !*text) return {};
  CUT_SLICE slice;
  char* end = nullptr;
  slice.index = std::strtoll(text, &end, 10);
  const bool slashed = end != text && *end == '/';
  if (slashed) {
    const char* count = end + 1;
    slice.count = std::strtoll(count, &end, 10);
    if (end == count) slice.count = 0;
  }
  if (!slashed || *end != '\0' || slice.count < 1 || slice.index < 0 || slice.index >= slice.count) {
    std::fprintf(stderr, "ZK_CUT_SLICE=%s: give it as I/N, the slice I (0 to N-1) of N, e.g. 0/4\n", text);
    std::exit(2);
  }
  return slice;
}

// The points of this process's slice, in their order.
template <typename POINT>
std::vector<POINT> InCutSlice(const std::vector<POINT>& points) {
  const CUT_SLICE slice = CutSlice();
  std::vector<POINT> out;
  for (std::size_t i = static_cast<std::size_t>(slice.index); i < points.size(); i += static_cast<std::size_t>(slice.count))
    out.push_back(points[i]);
  return out;
}

template <typename POINT>
std::set<POINT> InCutSlice(const std::set<POINT>& points) {
  const std::vector<POINT> kept = InCutSlice(std::vector<POINT>(points.begin(), points.end()));
  return {kept.begin(), kept.end()};
}

// The cut points in [first, last] of this process's slice: every one under ZK_CUT_ALL; else the `ends` at each end and
// about `spread` more spaced evenly between them.
inline std::vector<std::int64_t> CutPoints(std::int64_t first, std::int64_t last, std::int64_t spread = 24,
                                           std::int64_t ends = 4) {
  std::vector<std::int64_t> out;
  if (last < first) return out;
  const std::int64_t count = last - first + 1;
  if (CutEveryWrite() || count <= 2 * ends + spread) {
    for (std::int64_t k = first; k <= last; ++k) out.push_back(k);
    return InCutSlice(out);
  }
  std::int64_t shift = 0;
  if (const char* s = std::getenv("ZK_CUT_SHIFT")) shift = std::strtoll(s, nullptr, 10);
  std::set<std::int64_t> points;
  for (std::int64_t i = 0; i < ends; ++i) {
    points.insert(first + i);
    points.insert(last - i);
  }
  const std::int64_t inner = count - 2 * ends;
  for (std::int64_t i = 0; i < spread; ++i) {
    const std::int64_t offset = (i * inner / spread + inner / (2 * spread) + shift % inner + inner) % inner;
    points.insert(first + ends + offset);
  }
  out.assign(points.begin(), points.end());
  return InCutSlice(out);
}

}  // namespace zktest
