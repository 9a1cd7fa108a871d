/*
 * Puts the torn-write guard on a protected NTFS block before a write and takes it off, with
 * checks, after a read. Reading goes through CheckAndRemoveFixups: magic, header, then strides, in
 * that order, because the header check is what keeps the array and the stride loop inside the
 * block. ApplyUpdateSequence checks nothing, so its caller must pass an array with room for the
 * USN and one word per stride.
 */
#include "engine/fs/ntfs/update_sequence.h"

#include <cstring>

#include "engine/fs/ntfs/ntfs_codes.h"
#include "engine/fs/ntfs/ntfs_layout.h"
#include "foundation/endian.h"

namespace ntfs {

void ApplyUpdateSequence(std::uint8_t* record, std::uint8_t* usa, std::uint32_t sectors) {
  const auto usn = static_cast<std::uint16_t>(zk::LoadLE16(usa) + 1);
  zk::StoreLE16(usa, usn);
  for (std::uint32_t i = 0; i < sectors; ++i) {
    std::uint8_t* last = record + (i + 1) * kSectorSize - 2;
    std::memcpy(usa + 2 * (i + 1), last, 2);
    // The record in memory now carries the USN at its stride ends; RemoveUpdateSequence must run
    // before its contents are used again.
    zk::StoreLE16(last, usn);
  }
}

ZKRESULT RemoveUpdateSequence(std::uint8_t* record, const std::uint8_t* usa, std::uint32_t sectors) {
  const std::uint16_t usn = zk::LoadLE16(usa);
  for (std::uint32_t i = 0; i < sectors; ++i) {
    std::uint8_t* last = record + (i + 1) * kSectorSize - 2;
    if (zk::LoadLE16(last) != usn) return ERR_NTFS_UPDATE_SEQUENCE;
    std::memcpy(last, usa + 2 * (i + 1), 2);
  }
  return ZK_OK;
}

ZKRESULT CheckUpdateSequenceHeader(const std::uint8_t* block, std::uint32_t size, std::uint16_t maxUsaOffset,
                                   std::uint16_t exactUsaOffset) {
  if (size == 0 || size % kSectorSize != 0) return ERR_NTFS_UPDATE_SEQUENCE;
  const std::uint16_t offset = zk::LoadLE16(block + 4);
  const std::uint16_t count = zk::LoadLE16(block + 6);
  if (offset > maxUsaOffset || (exactUsaOffset != 0 && offset != exactUsaOffset)) return ERR_NTFS_UPDATE_SEQUENCE;
  // A 1024-byte block has two strides, so its count must be 3. Those 6 bytes may start at offset
  // 504 at the latest, since 504 + 6 = 510.
  if (count != size / kSectorSize + 1) return ERR_NTFS_UPDATE_SEQUENCE;
  // The array must lie past the count field and end before the first stride's protected word.
  if (offset < 8 || std::uint32_t{offset} + 2u * count > kSectorSize - 2) return ERR_NTFS_UPDATE_SEQUENCE;
  return ZK_OK;
}

ZKRESULT CheckAndRemoveFixups(std::uint8_t* block, std::uint32_t size, const PROTECTED_BLOCK_RULE& rule) {
  if (std::memcmp(block, rule.magic, 4) != 0) return rule.wrongMagic;
  if (ZKRESULT r = CheckUpdateSequenceHeader(block, size, rule.maxUsaOffset, rule.exactUsaOffset)) return r;
  return RemoveUpdateSequence(block, block + zk::LoadLE16(block + 4), size / kSectorSize);
}

}  // namespace ntfs
