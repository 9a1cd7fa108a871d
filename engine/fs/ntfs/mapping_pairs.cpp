/*
 * Turns the packed little-endian numbers of NTFS run lists into integers and back. The decoder
 * template in the header reads its fields with the signed reader and puts each run through the
 * range check before its visitor sees it; the encoder joins two minimal signed numbers behind one
 * header byte.
 */
#include "engine/fs/ntfs/mapping_pairs.h"

#include <cstring>

#include "engine/fs/ntfs/ntfs_codes.h"

namespace ntfs {

std::int64_t ReadSignedField(const std::uint8_t* p, std::uint32_t bytes) {
  if (bytes == 0 || bytes > 8) return 0;
  std::uint64_t v = 0;
  for (std::uint32_t i = 0; i < bytes; ++i) v |= std::uint64_t{p[i]} << (8 * i);
  // Sign extension: one byte 0xF0 becomes 0xFFFFFFFFFFFFFFF0, which is -16. Eight bytes are left
  // out because a shift by 64 is undefined.
  if (bytes < 8 && (p[bytes - 1] & 0x80u)) v |= ~std::uint64_t{0} << (8 * bytes);
  return static_cast<std::int64_t>(v);
}

ZKRESULT CheckDecodedRun(std::int64_t length, std::int64_t runningLcn, bool hole, const RUN_LIMITS& limits,
                         std::uint64_t vcn) {
  if (length <= 0) return ERR_NTFS_RUN_LIST_TOO_LONG;
  // Run lengths and VCNs are kept in 32 bits in memory.
  if (length > 0xFFFFFFFFll || vcn + static_cast<std::uint64_t>(length) > 0x100000000ull)
    return ERR_NTFS_CLUSTER_TOO_LARGE;
  if (!hole && runningLcn >= 0) {
    const std::uint64_t end = static_cast<std::uint64_t>(runningLcn) + static_cast<std::uint64_t>(length);
    if (end > limits.allocationLimit && end > limits.clusterCount) return ERR_NTFS_CLUSTER_PAST_END;
  }
  return ZK_OK;
}

std::uint32_t EncodeSignedMinimal(std::int64_t value, std::uint8_t* out) {
  std::uint8_t bytes[8];
  const auto u = static_cast<std::uint64_t>(value);
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(u >> (8 * i));
  std::uint32_t n = 8;
  const bool negative = value < 0;
  // For 128 the zero byte above 0x80 stays, since 0x80 alone would read back as -128; the answer
  // is 2.
  while (n > 1) {
    const std::uint8_t top = bytes[n - 1];
    const std::uint8_t below = bytes[n - 2];
    // A top byte can go when it only repeats the sign that the byte below already carries.
    if (!negative && top == 0x00 && !(below & 0x80u)) --n;
    else if (negative && top == 0xFF && (below & 0x80u)) --n;
    else break;
  }
  std::memcpy(out, bytes, n);
  return n;
}

const std::uint8_t* EncodeRunHeader(std::int64_t length, std::int64_t offset, bool sparseAllowed,
                                    std::uint32_t* totalSize) {
  static std::uint8_t buffer[17];
  const std::uint32_t lengthBytes = EncodeSignedMinimal(length, buffer + 1);
  std::uint32_t offsetBytes = 0;
  if (!(offset == 0 && sparseAllowed)) offsetBytes = EncodeSignedMinimal(offset, buffer + 1 + lengthBytes);
  // Length 5 at offset 0x1234 gives 21 05 34 12, a total size of 4.
  buffer[0] = static_cast<std::uint8_t>(offsetBytes << 4 | lengthBytes);
  if (totalSize) *totalSize = 1 + lengthBytes + offsetBytes;
  return buffer;
}

}  // namespace ntfs
