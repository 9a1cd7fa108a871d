// Mapping pairs: the run list of a non-resident attribute segment as NTFS stores it. Each run is a
// header byte H, then H & 0x0F bytes of run length and H >> 4 bytes of LCN offset from the previous
// run (signed little-endian); a header byte 0 ends the list and a run without offset is a hole.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/fs/ntfs/ntfs_codes.h"
#include "foundation/result_codes.h"

namespace ntfs {

// The limits a decoded run must respect.
struct RUN_LIMITS {
  std::uint64_t allocationLimit;  // clusters at and above it are never allocated
  std::uint64_t clusterCount;     // clusters of the volume
};

// One decoded run: its first VCN, its length and its LCN (LCN_HOLE_READ for a hole, LCN_HOLE_MADE
// for a run whose running LCN went negative).
struct DECODED_RUN {
  std::uint64_t vcn;
  std::uint32_t length;
  std::uint32_t lcn;
  std::size_t pairOffset;  // where the run's header byte sits in the pairs
  std::uint8_t offsetBytes;  // 0 for a hole
};

// Reads a signed little-endian field of 1 to 8 bytes; any other count reads as 0.
std::int64_t ReadSignedField(const std::uint8_t* p, std::uint32_t bytes);

// Walks the pairs (at most `available` bytes, the rest of the attribute record) from startVcn and
// calls visit(const DECODED_RUN&) -> ZKRESULT for each run; a non-zero answer ends the walk and is
// answered. Errors: ERR_NTFS_RUN_LIST_TOO_LONG when a run or the end marker lies past the
// available bytes or a run length is not positive, ERR_NTFS_CLUSTER_PAST_END when a run on disk ends
// above both limits, ERR_NTFS_CLUSTER_TOO_LARGE when a run length or a VCN does not fit the
// engine's 32-bit cluster numbers. `endVcn` receives the VCN after the last run.
template <class Visit>
ZKRESULT DecodeMappingPairs(const std::uint8_t* pairs, std::size_t available, std::uint64_t startVcn,
                            const RUN_LIMITS& limits, std::uint64_t* endVcn, Visit&& visit);

// The shortest little-endian two's-complement form of the value (1 to 8 bytes) into out[8]; answers
// the byte count.
std::uint32_t EncodeSignedMinimal(std::int64_t value, std::uint8_t* out);

// Encodes one run: header byte, length, and the offset (left out when it is 0 and sparse runs are
// allowed). A writer passes sparseAllowed only for holes: a run on disk whose LCN equals the
// previous one, or a first run at LCN 0, must keep its explicit zero offset. The result lives in a static buffer that the next call overwrites; `totalSize`
// receives 1 + length bytes + offset bytes.
const std::uint8_t* EncodeRunHeader(std::int64_t length, std::int64_t offset, bool sparseAllowed,
                                    std::uint32_t* totalSize);

// ---- implementation of the template ----
ZKRESULT CheckDecodedRun(std::int64_t length, std::int64_t runningLcn, bool hole, const RUN_LIMITS& limits,
                         std::uint64_t vcn);

template <class Visit>
ZKRESULT DecodeMappingPairs(const std::uint8_t* pairs, std::size_t available, std::uint64_t startVcn,
                            const RUN_LIMITS& limits, std::uint64_t* endVcn, Visit&& visit) {
  std::size_t pos = 0;
  std::int64_t runningLcn = 0;
  std::uint64_t vcn = startVcn;
  for (;;) {
    if (pos >= available) return ERR_NTFS_RUN_LIST_TOO_LONG;
    const std::uint8_t header = pairs[pos];
    if (header == 0) break;
    const std::uint32_t lengthBytes = header & 0x0Fu;
    const std::uint32_t offsetBytes = header >> 4;
    if (pos + 1 + lengthBytes + offsetBytes > available) return ERR_NTFS_RUN_LIST_TOO_LONG;
    const std::int64_t length = ReadSignedField(pairs + pos + 1, lengthBytes);
    const bool hole = offsetBytes == 0;
    if (!hole) {
      const std::int64_t delta = ReadSignedField(pairs + pos + 1 + lengthBytes, offsetBytes);
      // Wrapping is done in unsigned arithmetic: crafted offsets must not overflow a signed value.
      runningLcn = static_cast<std::int64_t>(static_cast<std::uint64_t>(runningLcn) + static_cast<std::uint64_t>(delta));
    }
    if (ZKRESULT r = CheckDecodedRun(length, runningLcn, hole, limits, vcn)) return r;
    DECODED_RUN run{vcn, static_cast<std::uint32_t>(length), 0, pos, static_cast<std::uint8_t>(hole ? 0 : offsetBytes)};
    if (hole) run.lcn = 0xFFFFFFFEu;
    else if (runningLcn < 0) run.lcn = 0xFFFFFFFFu;
    else run.lcn = static_cast<std::uint32_t>(runningLcn);
    if (ZKRESULT r = visit(static_cast<const DECODED_RUN&>(run))) return r;
    vcn += static_cast<std::uint64_t>(length);
    pos += 1 + lengthBytes + offsetBytes;
  }
  if (endVcn) *endVcn = vcn;
  return ZK_OK;
}

}  // namespace ntfs
