// Crafted file records and attribute lists: the checks refuse every damaged form with its code and
// never read outside the record, and the finders pick the right attribute and segment.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/fs/ntfs/frs_record.h"
#include "engine/fs/ntfs/ntfs_codes.h"
#include "tests/engine/fs/ntfs/record_builder.h"

using namespace ntfs;
using zktest::RECORD_BUILDER;

namespace {

// Builds one valid 1024-byte file record in memory, then damages copies of it a field at a time
// and checks which code the record check returns for each. The same record serves the attribute
// lookups, which are judged by the address they return. Attribute lists get the same treatment: a
// valid list is searched by VCN, then copies are damaged and must be refused. No disk or volume is
// involved, so a failure points at the parsing functions or at the builder.
struct RECORD {
  std::vector<std::uint8_t> bytes;
  // Byte offsets into bytes, not pointers, so they stay right when the record is copied or changed
  // in place.
  std::uint32_t standardInfo, fileName, data, named;
};

// A base record: $STANDARD_INFORMATION, $FILE_NAME, unnamed $DATA (non-resident), $DATA "$Bad".
RECORD SoundRecord() {
  RECORD_BUILDER b;
  RECORD r{};
  r.standardInfo = b.Resident(ATTR_STANDARD_INFORMATION, u"", std::vector<std::uint8_t>(72, 1));
  r.fileName = b.Resident(ATTR_FILE_NAME, u"", std::vector<std::uint8_t>(74, 2));
  // The mapping pairs hold one run: header 0x11 announces one length byte and one offset byte, so
  // 5 clusters at LCN 16, and the 0x00 ends the list. That agrees with VCNs 0 to 4 and the
  // allocated size of 5 * 4096 = 20480 bytes; the other two sizes are 20470.
  r.data = b.NonResident(ATTR_DATA, u"", 0, 4, {0x11, 0x05, 0x10, 0x00}, 5 * 4096, 5 * 4096 - 10, 5 * 4096 - 10);
  r.named = b.Resident(ATTR_DATA, u"$Bad", {1, 2, 3});
  r.bytes = b.End();
  return r;
}

TEST(NtfsRecordCheck, CraftedRecordsGiveTheirCodes) {
  using Damage = std::function<void(RECORD&)>;
  // Offsets count from the start of the record. A field of an attribute is therefore reached as
  // its stored offset plus the field's place in the attribute header, for example r.data + 32 for
  // the mapping pairs offset.
  auto put16 = [](RECORD& r, std::uint32_t at, std::uint16_t v) { zk::StoreLE16(&r.bytes[at], v); };
  auto put32 = [](RECORD& r, std::uint32_t at, std::uint32_t v) { zk::StoreLE32(&r.bytes[at], v); };
  struct Case {
    const char* what;
    Damage damage;
    ZKRESULT expected;
    // Rows that leave this out are checked as base records.
    bool extension = false;
  } cases[] = {
      {"sound", [](RECORD&) {}, ZK_OK},
      {"update sequence offset 50", [&](RECORD& r) { put16(r, 4, 50); }, ERR_NTFS_ATTRIBUTE_OFFSET},
      {"bytes in use past the record", [&](RECORD& r) { put32(r, 0x18, 1025); }, ERR_NTFS_ATTRIBUTE_OFFSET},
      {"bytes in use zero", [&](RECORD& r) { put32(r, 0x18, 0); }, ERR_NTFS_ATTRIBUTE_OFFSET},
      {"first attribute offset zero", [&](RECORD& r) { put16(r, 0x14, 0); }, ERR_NTFS_ATTRIBUTE_OFFSET},
      {"first attribute offset off the array", [&](RECORD& r) { put16(r, 0x14, 64); }, ERR_NTFS_ATTRIBUTE_OFFSET},
      {"attribute length zero", [&](RECORD& r) { put32(r, r.fileName + 4, 0); }, ERR_NTFS_ATTRIBUTE_OFFSET},
      {"attribute length 15", [&](RECORD& r) { put32(r, r.fileName + 4, 15); }, ERR_NTFS_ATTRIBUTE_OFFSET},
      {"attribute past the bytes in use", [&](RECORD& r) { put32(r, r.named + 4, 0x200); }, ERR_NTFS_ATTRIBUTE_OFFSET},
      {"attribute length above the record", [&](RECORD& r) { put32(r, r.data + 4, 0x10000); }, ERR_NTFS_ATTRIBUTE_OFFSET},
      {"end marker missing", [&](RECORD& r) { put32(r, 0x18, zk::LoadLE32(&r.bytes[0x18]) - 8); },
       ERR_NTFS_ATTRIBUTE_OFFSET},
      {"form flag 2", [](RECORD& r) { r.bytes[r.data + 8] = 2; }, ERR_NTFS_FORM_FLAG},
      {"resident value offset", [&](RECORD& r) { put16(r, r.fileName + 20, 32); }, ERR_NTFS_ATTRIBUTE_OFFSET},
      {"resident value past the attribute", [&](RECORD& r) { put32(r, r.fileName + 16, 200); },
       ERR_NTFS_ATTRIBUTE_OFFSET},
      {"name past the attribute", [](RECORD& r) { r.bytes[r.named + 9] = 40; }, ERR_NTFS_ATTRIBUTE_OFFSET},
      {"mapping pairs inside the header", [&](RECORD& r) { put16(r, r.data + 32, 40); }, ERR_NTFS_ATTRIBUTE_OFFSET},
      {"mapping pairs past the attribute", [&](RECORD& r) { put16(r, r.data + 32, 200); }, ERR_NTFS_ATTRIBUTE_OFFSET},
      {"types out of order", [&](RECORD& r) { put32(r, r.standardInfo, ATTR_DATA); }, ERR_NTFS_ATTRIBUTE_ORDER},
      {"id not below the next id", [&](RECORD& r) { put16(r, r.data + 14, 9); }, ERR_NTFS_ATTRIBUTE_ID},
      {"attribute list in an extension", [&](RECORD& r) {
         // Type 0x20 still sorts between nothing before it and $FILE_NAME (0x30) after it, so the
         // order rule holds and cannot be what refuses the record.
         put32(r, r.standardInfo, ATTR_ATTRIBUTE_LIST);
         // A file reference keeps the record number in its low 48 bits and the sequence number in
         // the top 16. This one is record 70, sequence 7, the base the check expects, so only the
         // list itself is left to refuse.
         zk::StoreLE64(&r.bytes[0x20], 0x0007000000000000ull | 70);
       }, ERR_NTFS_LIST_IN_EXTENSION, true},
      {"extension of another base record", [&](RECORD& r) { zk::StoreLE64(&r.bytes[0x20], 0x0007000000000000ull | 71); },
       ERR_NTFS_EXTENSION_HEADER, true},
      {"extension of an older base record", [&](RECORD& r) { zk::StoreLE64(&r.bytes[0x20], 0x0006000000000000ull | 70); },
       ERR_NTFS_EXTENSION_HEADER, true},
      {"extension of the base record", [&](RECORD& r) { zk::StoreLE64(&r.bytes[0x20], 0x0007000000000000ull | 70); },
       ZK_OK, true},
  };
  for (const Case& c : cases) {
    // A fresh record for each row keeps one row's damage out of the next.
    RECORD r = SoundRecord();
    c.damage(r);
    RECORD_CHECK check;
    check.frsSize = 1024;
    check.extension = c.extension;
    // Only rows marked as extensions turn on this pair: reference 71 fails on the number, and
    // sequence 6 fails although the number 70 matches.
    check.baseRecord = 70;
    check.baseSequence = 7;
    const std::uint8_t* list = nullptr;
    EXPECT_EQ(c.expected, CheckRecord(r.bytes.data(), check, &list)) << c.what;
  }
}

TEST(NtfsRecordCheck, FindAttributeByTypeNameIdAndSegment) {
  RECORD r = SoundRecord();
  const std::uint8_t* found = nullptr;
  // Name length 0 asks for the unnamed attribute, -1 leaves the id open, and true accepts only a
  // first segment.
  ASSERT_EQ(ZK_OK, FindAttribute(r.bytes.data(), 1024, ATTR_DATA, 0, nullptr, -1, true, &found));
  EXPECT_EQ(r.bytes.data() + r.data, found);
  // The stored name is "$Bad", so this match depends on names being compared without regard to
  // case.
  ASSERT_EQ(ZK_OK, FindAttribute(r.bytes.data(), 1024, ATTR_DATA, 4, u"$bad", -1, true, &found));
  EXPECT_EQ(r.bytes.data() + r.named, found);
  // The unnamed $DATA comes first in the record and must be passed over.
  ASSERT_EQ(ZK_OK, FindAttribute(r.bytes.data(), 1024, ATTR_DATA, NAME_ANY_NAMED, nullptr, -1, false, &found));
  EXPECT_EQ(r.bytes.data() + r.named, found);
  // Type and name fit the unnamed $DATA, but its id is not 3, so a match needs all of them
  // together.
  EXPECT_EQ(ERR_NTFS_NO_ATTRIBUTE, FindAttribute(r.bytes.data(), 1024, ATTR_DATA, 0, nullptr, 3, false, &found));
  EXPECT_EQ(ERR_NTFS_NO_ATTRIBUTE, FindAttribute(r.bytes.data(), 1024, ATTR_BITMAP, 0, nullptr, -1, false, &found));
  // A later segment (starting VCN 5) is no first segment.
  zk::StoreLE64(&r.bytes[r.data + 16], 5);
  EXPECT_EQ(ERR_NTFS_NO_ATTRIBUTE, FindAttribute(r.bytes.data(), 1024, ATTR_DATA, 0, nullptr, -1, true, &found));
  // A free record has no attributes to walk.
  r.bytes[0x16] = 0;
  // The cleared flags at 0x16 must be noticed before the search: the attributes are still in
  // place, yet the answer is a free record and not a missing attribute.
  EXPECT_EQ(ERR_NTFS_RECORD_FREE, FindAttribute(r.bytes.data(), 1024, ATTR_DATA, 0, nullptr, -1, false, &found));
}

TEST(NtfsAttributeList, DamagedEntriesAreRefusedAndSegmentsFoundByVcn) {
  std::vector<std::uint8_t> list;
  zktest::AddListEntry(&list, ATTR_STANDARD_INFORMATION, u"", 0, 70, 7, 0);
  zktest::AddListEntry(&list, ATTR_DATA, u"", 0, 70, 7, 2);
  // The unnamed $DATA is split over three records, starting at VCNs 0, 120 and 300. An entry
  // stores only its starting VCN, so a segment reaches up to the start of the next one.
  zktest::AddListEntry(&list, ATTR_DATA, u"", 120, 71, 3, 0);
  zktest::AddListEntry(&list, ATTR_DATA, u"", 300, 72, 3, 0);
  zktest::AddListEntry(&list, ATTR_DATA, u"$Bad", 0, 73, 3, 0);
  ASSERT_EQ(ZK_OK, CheckAttributeList(list.data(), static_cast<std::uint32_t>(list.size())));
  const ATTRIBUTE_LIST_ENTRY* e = nullptr;
  struct Lookup {
    std::uint64_t vcn;
    std::uint32_t record;
  } lookups[] = {{0, 70}, {119, 70}, {120, 71}, {299, 71}, {300, 72}, {1u << 30, 72}};
  for (const Lookup& l : lookups) {
    ASSERT_EQ(ZK_OK, FindListEntry(list.data(), static_cast<std::uint32_t>(list.size()), ATTR_DATA, 0, nullptr, -1, l.vcn, &e));
    EXPECT_EQ(l.record, e->segmentNumber) << l.vcn;
  }
  // VCN 9 lies in the only "$Bad" segment, which starts at 0; the unnamed segments must not be
  // mixed in.
  ASSERT_EQ(ZK_OK, FindListEntry(list.data(), static_cast<std::uint32_t>(list.size()), ATTR_DATA, 4, u"$BAD", -1, 9, &e));
  EXPECT_EQ(73u, e->segmentNumber);
  EXPECT_EQ(ERR_NTFS_NO_ATTRIBUTE,
            FindListEntry(list.data(), static_cast<std::uint32_t>(list.size()), ATTR_BITMAP, 0, nullptr, -1, 0, &e));

  struct Case {
    const char* what;
    // Offset 32 is the second entry, the first unnamed $DATA, because the first entry's 26-byte
    // header is padded to 32. Its length is at +4 and its name length, in characters, at +6: 30
    // characters take 60 bytes, more than the entry has.
    std::function<void(std::vector<std::uint8_t>&)> damage;
  } cases[] = {
      {"entry length zero", [](std::vector<std::uint8_t>& l) { zk::StoreLE16(&l[32 + 4], 0); }},
      {"entry length below its header", [](std::vector<std::uint8_t>& l) { zk::StoreLE16(&l[32 + 4], 20); }},
      {"entry past the value", [](std::vector<std::uint8_t>& l) { zk::StoreLE16(&l[32 + 4], 0x4000); }},
      {"name past the entry", [](std::vector<std::uint8_t>& l) { l[32 + 6] = 30; }},
      {"value cut inside an entry", [](std::vector<std::uint8_t>& l) { l.resize(l.size() - 10); }},
  };
  for (const Case& c : cases) {
    // Damage goes into a copy, so each case starts from the list that passed the check above.
    auto damaged = list;
    c.damage(damaged);
    EXPECT_EQ(ERR_NTFS_ATTRIBUTE_LIST_LENGTH, CheckAttributeList(damaged.data(), static_cast<std::uint32_t>(damaged.size())))
        << c.what;
    // The finder stays inside the value and terminates even on a list nobody checked.
    FindListEntry(damaged.data(), static_cast<std::uint32_t>(damaged.size()), ATTR_DATA, 0, nullptr, -1, 500, &e);
  }
}

}  // namespace
