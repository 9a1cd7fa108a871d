// Builds file record segments and attribute-list values in memory, for tables of crafted records.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "engine/fs/ntfs/ntfs_layout.h"
#include "foundation/endian.h"

namespace zktest {

// Lays out an NTFS file record as bytes: the constructor writes the header, each Resident or
// NonResident call appends an attribute at pos_ and takes the next id, and End, called last,
// closes the record. Attributes stay in the order of the calls, and the caller must keep their
// total within the record size. The Put methods are public, so a test can overwrite fields at the
// offsets those calls return. AddListEntry grows a separate attribute-list value, which can be
// passed to Resident as its bytes.
class RECORD_BUILDER {
 public:
  // An empty in-use record of `size` bytes with its update sequence at 48.
  explicit RECORD_BUILDER(std::uint32_t size = 1024) : r_(size) {
    std::memcpy(r_.data(), "FILE", 4);
    Put16(4, 48);
    // One sequence number plus one saved word per 512-byte stride: 3 for 1,024 bytes. The words
    // themselves stay zero.
    Put16(6, static_cast<std::uint16_t>(size / 512 + 1));
    Put16(0x10, 1);
    // For 1,024 bytes the array ends at 48 + 6 = 54, so the first attribute starts at 56.
    pos_ = ntfs::Round8(48 + 2 * (size / 512 + 1));
    Put16(0x14, static_cast<std::uint16_t>(pos_));
    Put16(0x16, ntfs::FRS_FLAG_IN_USE);
    Put32(0x1C, size);
  }

  // A resident attribute; answers its offset in the record.
  std::uint32_t Resident(std::uint32_t type, const std::u16string& name, const std::vector<std::uint8_t>& value) {
    const std::uint32_t at = pos_;
    const std::uint32_t nameBytes = 2 * static_cast<std::uint32_t>(name.size());
    const std::uint32_t valueOffset = 24 + ntfs::Round8(nameBytes);
    // A four-character name takes 8 bytes, which puts the value at 32; a 5-byte value then ends at
    // 37 and the length is 40.
    const std::uint32_t length = ntfs::Round8(valueOffset + static_cast<std::uint32_t>(value.size()));
    // Header writes at pos_, so it must run before pos_ moves on.
    Header(type, length, 0, name, 24);
    Put32(at + 16, static_cast<std::uint32_t>(value.size()));
    Put16(at + 20, static_cast<std::uint16_t>(valueOffset));
    std::memcpy(&r_[at + valueOffset], value.data(), value.size());
    pos_ += length;
    return at;
  }

  // A non-resident attribute segment with its mapping pairs (end marker included by the caller).
  std::uint32_t NonResident(std::uint32_t type, const std::u16string& name, std::uint64_t startVcn,
                            std::int64_t lastVcn, const std::vector<std::uint8_t>& pairs, std::uint64_t allocated,
                            std::uint64_t dataSize, std::uint64_t initialized) {
    const std::uint32_t at = pos_;
    const std::uint32_t nameBytes = 2 * static_cast<std::uint32_t>(name.size());
    const std::uint32_t pairsOffset = ntfs::Round8(64 + nameBytes);
    const std::uint32_t length = ntfs::Round8(pairsOffset + static_cast<std::uint32_t>(pairs.size()));
    Header(type, length, 1, name, 64);
    Put64(at + 16, startVcn);
    // Signed so that a caller can pass -1, stored as all ones, for an attribute without clusters.
    Put64(at + 24, static_cast<std::uint64_t>(lastVcn));
    Put16(at + 32, static_cast<std::uint16_t>(pairsOffset));
    Put64(at + 40, allocated);
    Put64(at + 48, dataSize);
    Put64(at + 56, initialized);
    std::memcpy(&r_[at + pairsOffset], pairs.data(), pairs.size());
    pos_ += length;
    return at;
  }

  // The end marker; bytes in use and the next attribute id follow from what was added.
  std::vector<std::uint8_t>& End() {
    Put32(pos_, 0xFFFFFFFF);
    // The marker counts as 8 bytes: a 1,024-byte record without attributes has 56 + 8 = 64 in use.
    Put32(0x18, pos_ + 8);
    Put16(0x28, nextId_);
    // This is the builder's own buffer, so later Put calls change it and it ends with the builder.
    return r_;
  }

  void Put16(std::uint32_t at, std::uint16_t v) { zk::StoreLE16(&r_[at], v); }
  void Put32(std::uint32_t at, std::uint32_t v) { zk::StoreLE32(&r_[at], v); }
  void Put64(std::uint32_t at, std::uint64_t v) { zk::StoreLE64(&r_[at], v); }

 private:
  void Header(std::uint32_t type, std::uint32_t length, std::uint8_t nonResident, const std::u16string& name,
              std::uint32_t nameOffset) {
    Put32(pos_, type);
    Put32(pos_ + 4, length);
    r_[pos_ + 8] = nonResident;
    // The length is in characters and has one byte, so names can have at most 255.
    r_[pos_ + 9] = static_cast<std::uint8_t>(name.size());
    Put16(pos_ + 10, static_cast<std::uint16_t>(nameOffset));
    Put16(pos_ + 14, nextId_++);
    for (std::size_t i = 0; i < name.size(); ++i) Put16(pos_ + nameOffset + 2 * static_cast<std::uint32_t>(i), name[i]);
  }

  std::vector<std::uint8_t> r_;
  std::uint32_t pos_ = 0;
  std::uint16_t nextId_ = 0;
};

// One attribute-list entry.
inline void AddListEntry(std::vector<std::uint8_t>* list, std::uint32_t type, const std::u16string& name,
                         std::uint64_t vcn, std::uint32_t record, std::uint16_t sequence, std::uint16_t id) {
  const std::size_t at = list->size();
  const std::uint32_t length = ntfs::Round8(26 + 2 * static_cast<std::uint32_t>(name.size()));
  list->resize(at + length);
  // Taken after the resize, which may move the buffer.
  std::uint8_t* e = list->data() + at;
  zk::StoreLE32(e, type);
  zk::StoreLE16(e + 4, static_cast<std::uint16_t>(length));
  e[6] = static_cast<std::uint8_t>(name.size());
  e[7] = 26;
  zk::StoreLE64(e + 8, vcn);
  // The upper 16 bits of the 48-bit record number, at 20, stay zero from the resize.
  zk::StoreLE32(e + 16, record);
  zk::StoreLE16(e + 22, sequence);
  zk::StoreLE16(e + 24, id);
  for (std::size_t i = 0; i < name.size(); ++i) zk::StoreLE16(e + 26 + 2 * i, name[i]);
}

}  // namespace zktest
