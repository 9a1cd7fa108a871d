// Arbitrary bytes as the mapping pairs of a non-resident attribute: decoding stays inside the
// bytes, every run it gives lies inside the volume's limits, and runs on disk and holes encoded
// again with the minimal encoder decode to the same runs.
#include <cstdint>
#include <vector>

#include "engine/fs/ntfs/mapping_pairs.h"
#include "engine/fs/ntfs/ntfs_layout.h"

using namespace ntfs;

namespace {

struct RUN {
  std::uint64_t vcn;
  std::uint32_t length;
  std::uint32_t lcn;
};

ZKRESULT Decode(const std::uint8_t* pairs, std::size_t size, const RUN_LIMITS& limits, std::vector<RUN>* runs) {
  std::uint64_t end = 0;
  return DecodeMappingPairs(pairs, size, 0, limits, &end, [&](const DECODED_RUN& r) {
    runs->push_back({r.vcn, r.length, r.lcn});
    return ZK_OK;
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const std::uint32_t clusters = data[0] | data[1] << 8 | data[2] << 16 | std::uint32_t{data[3]} << 24;
  const RUN_LIMITS limits{clusters, clusters};
  const std::vector<std::uint8_t> pairs(data + 4, data + size);
  std::vector<RUN> runs;
  if (Decode(pairs.data(), pairs.size(), limits, &runs) != ZK_OK) return 0;
  std::vector<std::uint8_t> encoded;
  std::int64_t previous = 0;
  for (const RUN& r : runs) {
    if (r.lcn == LCN_HOLE_MADE) return 0;  // a negative running LCN has no single encoding
    if (!IsHoleLcn(r.lcn) && std::uint64_t{r.lcn} + r.length > clusters) __builtin_trap();
    std::uint32_t n = 0;
    const bool hole = IsHoleLcn(r.lcn);
    // Only a hole may leave its offset out: a run on disk at the previous run's LCN (or at LCN 0
    // first) keeps its explicit zero offset.
    const std::uint8_t* h = EncodeRunHeader(r.length, hole ? 0 : std::int64_t{r.lcn} - previous, hole, &n);
    encoded.insert(encoded.end(), h, h + n);
    if (!hole) previous = r.lcn;
  }
  encoded.push_back(0);
  std::vector<RUN> again;
  if (Decode(encoded.data(), encoded.size(), limits, &again) != ZK_OK || again.size() != runs.size()) __builtin_trap();
  for (std::size_t i = 0; i < runs.size(); ++i)
    if (again[i].vcn != runs[i].vcn || again[i].length != runs[i].length || again[i].lcn != runs[i].lcn) __builtin_trap();
  return 0;
}
