// Which writes a cut test cuts at. Cutting at every write is the whole proof, and what
// `ZK_CUT_ALL=1` asks for (bench/cut_all.sh runs every cut test so). By default a test cuts at
// the first and last few writes, where markers, journals and the closing switch go, and at an even
// spread between them, so that the suite stays quick on a small machine; `ZK_CUT_SHIFT=N` moves
// the spread by N writes, so that runs with other shifts reach other writes.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

namespace zktest {

inline bool CutEveryWrite() {
  const char* all = std::getenv("ZK_CUT_ALL");
  return all && *all && std::string(all) != "0";
}

// The cut points in [first, last]: every one under ZK_CUT_ALL; else the `ends` at each end and
// about `spread` more spaced evenly between them.
inline std::vector<std::int64_t> CutPoints(std::int64_t first, std::int64_t last, std::int64_t spread = 24,
                                           std::int64_t ends = 4) {
  std::vector<std::int64_t> out;
  if (last < first) return out;
  const std::int64_t count = last - first + 1;
  if (CutEveryWrite() || count <= 2 * ends + spread) {
    for (std::int64_t k = first; k <= last; ++k) out.push_back(k);
    return out;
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
  return out;
}

}  // namespace zktest
