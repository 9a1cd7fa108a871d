// The test client's answer to an announcement: the packets it misses that the announcement does
// not list, as a NAK carries them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "server/multicast/extent_list.h"
#include "server/multicast/mc_packet.h"

namespace zktest {

// `mine`: the client's missing packets, sorted, apart and not touching (an ExtentList's front);
// `announced`: the extents of an announcement, in any order, overlapping or not, MC_EXTENT_EMPTY
// entries and reversed ones ignored. Writes to `out` the first `max` extents, in order, of what is
// in `mine` and in no announced extent; answers how many. The cost grows with the announced
// extents and the answer, and only as the logarithm of `mine`'s length: a client that lost much
// answers thousands of announcements.
inline std::size_t MissingNotAnnounced(const EXTENT* mine, std::size_t n, const MC_EXTENT* announced,
                                       std::size_t count, EXTENT* out, std::size_t max,
                                       std::vector<EXTENT>* scratch) {
  std::vector<EXTENT>& cover = *scratch;
  cover.clear();
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint64_t first = announced[i].first, last = announced[i].last;
    if (first != MC_EXTENT_EMPTY && first <= last) cover.push_back(EXTENT{first, last});
  }
  std::sort(cover.begin(), cover.end(), [](const EXTENT& a, const EXTENT& b) { return a.first < b.first; });
  // Merged into a sorted union of separate extents.
  std::size_t merged = 0;
  for (const EXTENT& e : cover) {
    if (merged > 0 && (cover[merged - 1].last == UINT64_MAX || e.first <= cover[merged - 1].last + 1)) {
      cover[merged - 1].last = std::max(cover[merged - 1].last, e.last);
    } else {
      cover[merged++] = e;
    }
  }
  cover.resize(merged);

  std::size_t written = 0, i = 0, j = 0;
  std::uint64_t from = n ? mine[0].first : 0;  // the part of mine[i] not yet looked at
  while (i < n && written < max) {
    const std::uint64_t last = mine[i].last;
    while (j < cover.size() && cover[j].last < from) ++j;
    if (j < cover.size() && cover[j].first <= from) {
      // Covered from `from` on: skip to the first missing packet past the cover.
      const std::uint64_t end = cover[j].last;
      if (end == UINT64_MAX) break;
      if (end < last) {
        from = end + 1;
        continue;
      }
      const EXTENT* next = std::upper_bound(mine + i, mine + n, end,
                                            [](std::uint64_t v, const EXTENT& e) { return v < e.last; });
      i = static_cast<std::size_t>(next - mine);
      if (i < n) from = std::max(mine[i].first, end + 1);
      continue;
    }
    const std::uint64_t upTo = j < cover.size() && cover[j].first <= last ? cover[j].first - 1 : last;
    out[written++] = EXTENT{from, upTo};
    if (upTo == last) {
      if (++i < n) from = mine[i].first;
    } else {
      from = upTo + 1;
    }
  }
  return written;
}

}  // namespace zktest
