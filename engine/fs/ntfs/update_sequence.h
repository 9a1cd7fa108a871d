// Update-sequence fix-ups of the protected NTFS blocks (file records, index blocks, log restart
// pages). A protected block is divided into 512-byte strides; its update-sequence array holds the
// update sequence number (USN) followed by one saved word per stride. On disk the last word of every
// stride holds the USN, so that a torn multi-sector write shows as a mismatch.
#pragma once

#include <cstdint>

#include "foundation/result_codes.h"

namespace ntfs {

// Before a write: USN + 1 (16-bit wrap), then each stride's last word is saved into the array and
// replaced by the new USN. `usa` points at the array (USN first) inside the record.
void ApplyUpdateSequence(std::uint8_t* record, std::uint8_t* usa, std::uint32_t sectors);
// After a read: each stride's last word must equal the USN (else ERR_NTFS_UPDATE_SEQUENCE, with the
// strides before it already restored) and is replaced by its saved word.
ZKRESULT RemoveUpdateSequence(std::uint8_t* record, const std::uint8_t* usa, std::uint32_t sectors);

// What a protected block's header must carry.
struct PROTECTED_BLOCK_RULE {
  char magic[4];
  std::uint16_t maxUsaOffset;  // the array's offset may not lie above it
  std::uint16_t exactUsaOffset;  // 0: any offset up to the maximum
  ZKRESULT wrongMagic;
};

// Checks the block's magic, its array offset and count (count = size / 512 + 1; the array within the
// first stride) and removes the fix-ups. `size` is a multiple of 512.
ZKRESULT CheckAndRemoveFixups(std::uint8_t* block, std::uint32_t size, const PROTECTED_BLOCK_RULE& rule);
// The header checks of CheckAndRemoveFixups without the magic and without touching the block.
ZKRESULT CheckUpdateSequenceHeader(const std::uint8_t* block, std::uint32_t size, std::uint16_t maxUsaOffset,
                                   std::uint16_t exactUsaOffset);

}  // namespace ntfs
