/*
 * Checks and walks NTFS file records and attribute list values that are already in memory.
 * CheckRecord tests a record as a whole, while FirstAttribute and NextAttribute make lighter tests
 * at each step, and FindAttribute searches through them. CheckAttributeList, NextListEntry and
 * FindListEntry do the same for a list, and both sides share one name comparison. Nothing is
 * copied or kept: the pointers handed out point into the caller's buffer and last only as long as
 * it does.
 */
#include "engine/fs/ntfs/frs_record.h"

#include <cstring>

#include "engine/fs/ntfs/ntfs_codes.h"
#include "foundation/code_page.h"
#include "foundation/endian.h"

namespace ntfs {

namespace {

// Compares a counted name stored unaligned on disk with one in memory, in upper case.
bool StoredNameEquals(const std::uint8_t* stored, std::uint32_t storedLength, const char16_t* name,
                      std::uint32_t nameLength) {
  // Lengths count UTF-16 units, not bytes, so unit i is stored at byte 2 * i.
  if (storedLength != nameLength) return false;
  for (std::uint32_t i = 0; i < nameLength; ++i) {
    if (CpConvertCase(zk::LoadLE16(stored + 2 * i), 2) != CpConvertCase(name[i], 2)) return false;
  }
  return true;
}

// The two wildcard lengths are tested first and never read the name. A length of 0 matches only an
// unnamed attribute, and any other negative length matches nothing rather than turning into a huge
// unsigned count.
bool NameMatches(const std::uint8_t* stored, std::uint32_t storedLength, std::int32_t nameLength,
                 const char16_t* name) {
  if (nameLength == NAME_ANY) return true;
  if (nameLength == NAME_ANY_NAMED) return storedLength != 0;
  if (nameLength < 0) return false;
  return StoredNameEquals(stored, storedLength, name, static_cast<std::uint32_t>(nameLength));
}

// The checks of one attribute record at `pos` that need nothing but the record itself.
ZKRESULT CheckAttributeShape(const std::uint8_t* a, std::uint32_t pos, std::uint32_t bytesInUse, std::uint32_t frsSize) {
  const ATTRIBUTE_RECORD_HEADER* h = AttributeAt(a);
  const std::uint32_t length = h->length;
  // The length is held to the record size before it is added to pos, so the sum cannot wrap.
  if (length <= 15 || length > frsSize || pos + length > bytesInUse) return ERR_NTFS_ATTRIBUTE_OFFSET;
  if (h->nonResident > 1) return ERR_NTFS_FORM_FLAG;
  const std::uint32_t nameBytes = 2u * h->nameLength;
  if (h->nameLength != 0 && std::uint32_t{h->nameOffset} + nameBytes > length) return ERR_NTFS_ATTRIBUTE_OFFSET;
  if (h->nonResident) {
    if (length < sizeof(NONRESIDENT_ATTRIBUTE)) return ERR_NTFS_ATTRIBUTE_OFFSET;
    const std::uint32_t mpo = AsNonResident(a)->mappingPairsOffset;
    // The mapping pairs must clear both the header with the name's size and, below, the name where
    // it really stands. An 8-byte name at offset 72 passes this test with pairs at 72, but the
    // next one demands 80.
    if (mpo < 64 + nameBytes || mpo > length) return ERR_NTFS_ATTRIBUTE_OFFSET;
    if (h->nameLength != 0 && mpo < std::uint32_t{h->nameOffset} + nameBytes) return ERR_NTFS_ATTRIBUTE_OFFSET;
  } else {
    if (length < sizeof(RESIDENT_ATTRIBUTE)) return ERR_NTFS_ATTRIBUTE_OFFSET;
    const RESIDENT_ATTRIBUTE* r = AsResident(a);
    const std::uint32_t valueLength = r->valueLength;
    // The value has one permitted place, after the header and the padded name: a name of 5
    // characters takes 10 bytes, padded to 16, so the offset must be 40.
    if (r->valueOffset != 24 + Round8(nameBytes)) return ERR_NTFS_ATTRIBUTE_OFFSET;
    if (valueLength > frsSize || length < 24 + nameBytes + Round8(valueLength)) return ERR_NTFS_ATTRIBUTE_OFFSET;
    // The test above counts the name without its padding, so this one is still needed. With that
    // 10-byte name and a value of 20 bytes, a length of 58 passes above, yet the value ends at 60.
    if (std::uint32_t{r->valueOffset} + valueLength > length) return ERR_NTFS_ATTRIBUTE_OFFSET;
  }
  return ZK_OK;
}

}  // namespace

ZKRESULT CheckRecord(const std::uint8_t* record, const RECORD_CHECK& check, const std::uint8_t** listAttribute) {
  // The pointer may already be set when a later attribute fails, so it counts only together with
  // ZK_OK.
  if (listAttribute) *listAttribute = nullptr;
  const FILE_RECORD_HEADER* f = RecordHeader(record);
  const std::uint32_t frsSize = check.frsSize;
  const std::uint32_t bytesInUse = f->bytesInUse;
  if (f->usaOffset > kUsaOffsetNew) return ERR_NTFS_ATTRIBUTE_OFFSET;
  // The lower limit also keeps the subtractions of 8 in the loop below from wrapping.
  if (bytesInUse > frsSize || bytesInUse < 16) return ERR_NTFS_ATTRIBUTE_OFFSET;
  const std::uint32_t first = f->firstAttributeOffset;
  // The attributes begin right after the update sequence array, rounded up to 8 bytes: an array at
  // 48 with 3 entries ends at 54, so the first attribute must be at 56.
  if (first == 0 || first != Round8(std::uint32_t{f->usaOffset} + 2u * f->usaCount)) return ERR_NTFS_ATTRIBUTE_OFFSET;
  if (check.extension) {
    const std::uint64_t base = f->baseRecord;
    // The reference holds the record number in its low 48 bits and the sequence number in the top
    // 16. Record numbers here have 32 bits, so the middle 16 must be zero: 0x0003000000000005 is
    // record 5 with sequence 3.
    if (static_cast<std::uint32_t>(base) != check.baseRecord || ((base >> 32) & 0xFFFF) != 0 ||
        static_cast<std::uint16_t>(base >> 48) != check.baseSequence)
      return ERR_NTFS_EXTENSION_HEADER;
  }
  std::uint32_t pos = first;
  std::uint32_t previousType = 0;
  for (;;) {
    // Every attribute, and the end marker with its 4 zero bytes, lies within the bytes in use.
    if (pos > bytesInUse - 8 || pos > frsSize - 8) return ERR_NTFS_ATTRIBUTE_OFFSET;
    const std::uint8_t* a = record + pos;
    const ATTRIBUTE_RECORD_HEADER* h = AttributeAt(a);
    if (h->type == ATTR_END) return ZK_OK;
    // The last 8 bytes have room for the end marker only, so no other attribute may start there.
    if (pos == bytesInUse - 8) return ERR_NTFS_ATTRIBUTE_OFFSET;
    if (ZKRESULT r = CheckAttributeShape(a, pos, bytesInUse, frsSize)) return r;
    // Equal types may follow each other, but a lower one may not. FindAttribute relies on this
    // order to stop early.
    if (h->type < previousType) return ERR_NTFS_ATTRIBUTE_ORDER;
    // nextAttributeId is the next number to be given out, so those in use lie below it.
    if (h->id >= f->nextAttributeId) return ERR_NTFS_ATTRIBUTE_ID;
    if (h->type == ATTR_ATTRIBUTE_LIST) {
      if (check.extension) return ERR_NTFS_LIST_IN_EXTENSION;
      if (listAttribute) *listAttribute = a;
    }
    previousType = h->type;
    pos += h->length;
  }
}

ZKRESULT FirstAttribute(const std::uint8_t* record, std::uint32_t frsSize, const std::uint8_t** attribute) {
  const FILE_RECORD_HEADER* f = RecordHeader(record);
  if (!(f->flags & FRS_FLAG_IN_USE)) return ERR_NTFS_RECORD_FREE;
  const std::uint32_t first = f->firstAttributeOffset;
  // At least 8 bytes must remain, enough to read the type and length tested next. frsSize itself
  // must be 8 or more, or the subtraction wraps.
  if (first == 0 || first > frsSize - 8 || f->bytesInUse > frsSize) return ERR_NTFS_ATTRIBUTE_OFFSET;
  const ATTRIBUTE_RECORD_HEADER* h = AttributeAt(record + first);
  if (h->type != ATTR_END && (h->length <= 15 || h->length > frsSize - first)) return ERR_NTFS_ATTRIBUTE_OFFSET;
  *attribute = record + first;
  return ZK_OK;
}

// Steps *attribute forward in place and leaves it alone on failure. The end marker is handed out
// like an attribute; only the step after it answers ERR_NTFS_NOT_FOUND. The pointer must come from
// FirstAttribute or an earlier step on the same record.
ZKRESULT NextAttribute(const std::uint8_t* record, std::uint32_t frsSize, const std::uint8_t** attribute) {
  const ATTRIBUTE_RECORD_HEADER* h = AttributeAt(*attribute);
  if (h->type == ATTR_END) return ERR_NTFS_NOT_FOUND;
  const std::uint32_t pos = static_cast<std::uint32_t>(*attribute - record);
  const std::uint32_t length = h->length;
  if (length <= 15 || length > frsSize) return ERR_NTFS_ATTRIBUTE_OFFSET;
  const std::uint32_t next = pos + length;
  const std::uint32_t bytesInUse = RecordHeader(record)->bytesInUse;
  if (next + 8 > bytesInUse || next + 8 > frsSize) return ERR_NTFS_ATTRIBUTE_OFFSET;
  const ATTRIBUTE_RECORD_HEADER* n = AttributeAt(record + next);
  if (n->type != ATTR_END && (n->length <= 15 || n->length > frsSize - next)) return ERR_NTFS_ATTRIBUTE_OFFSET;
  *attribute = record + next;
  return ZK_OK;
}

bool AttributeNameMatches(const std::uint8_t* attribute, std::int32_t nameLength, const char16_t* name) {
  const ATTRIBUTE_RECORD_HEADER* h = AttributeAt(attribute);
  return NameMatches(attribute + h->nameOffset, h->nameLength, nameLength, name);
}

ZKRESULT FindAttribute(const std::uint8_t* record, std::uint32_t frsSize, std::uint32_t type, std::int32_t nameLength,
                       const char16_t* name, std::int32_t id, bool firstSegment, const std::uint8_t** found) {
  const std::uint8_t* a = nullptr;
  ZKRESULT r = FirstAttribute(record, frsSize, &a);
  for (; r == ZK_OK; r = NextAttribute(record, frsSize, &a)) {
    const ATTRIBUTE_RECORD_HEADER* h = AttributeAt(a);
    // Types ascend, so a higher one means the wanted type cannot follow.
    if (h->type == ATTR_END || h->type > type) return ERR_NTFS_NO_ATTRIBUTE;
    if (h->type != type || !AttributeNameMatches(a, nameLength, name)) continue;
    if (id >= 0 && h->id != static_cast<std::uint32_t>(id)) continue;
    // An attribute split over several records has one part that starts at VCN 0. Resident
    // attributes are whole and pass.
    if (firstSegment && h->nonResident && AsNonResident(a)->startingVcn != 0) continue;
    *found = a;
    return ZK_OK;
  }
  // Other codes pass through, so a damaged record is not taken for one that lacks the attribute.
  return r == ERR_NTFS_NOT_FOUND ? ERR_NTFS_NO_ATTRIBUTE : r;
}

ZKRESULT ResidentValue(const std::uint8_t* attribute, const std::uint8_t** value, std::uint32_t* length) {
  const RESIDENT_ATTRIBUTE* r = AsResident(attribute);
  if (r->nonResident) return ERR_NTFS_NON_RESIDENT;
  // The 64-bit sum keeps a very large value length from wrapping past the test.
  if (std::uint64_t{r->valueOffset} + r->valueLength > r->length) return ERR_NTFS_ATTRIBUTE_MISMATCH;
  *value = attribute + r->valueOffset;
  *length = r->valueLength;
  return ZK_OK;
}

ZKRESULT CheckAttributeList(const std::uint8_t* list, std::uint32_t length) {
  std::uint32_t pos = 0;
  while (pos < length) {
    // The entries must fill the value exactly: leftover bytes too few for an entry are an error
    // here, whereas NextListEntry just ends its walk at them. An empty list passes.
    if (length - pos < sizeof(ATTRIBUTE_LIST_ENTRY)) return ERR_NTFS_ATTRIBUTE_LIST_LENGTH;
    const auto* e = reinterpret_cast<const ATTRIBUTE_LIST_ENTRY*>(list + pos);
    const std::uint32_t entryLength = e->length;
    if (entryLength < sizeof(ATTRIBUTE_LIST_ENTRY) || entryLength > length - pos) return ERR_NTFS_ATTRIBUTE_LIST_LENGTH;
    if (e->nameLength != 0 && std::uint32_t{e->nameOffset} + 2u * e->nameLength > entryLength)
      return ERR_NTFS_ATTRIBUTE_LIST_LENGTH;
    pos += entryLength;
  }
  return ZK_OK;
}

// A null entry asks for the first one. Null comes back both at the end and at a malformed entry,
// so a caller that must tell them apart runs CheckAttributeList first.
const ATTRIBUTE_LIST_ENTRY* NextListEntry(const std::uint8_t* list, std::uint32_t length,
                                          const ATTRIBUTE_LIST_ENTRY* entry) {
  std::uint32_t pos = 0;
  if (entry) pos = static_cast<std::uint32_t>(reinterpret_cast<const std::uint8_t*>(entry) - list) + entry->length;
  if (pos >= length || length - pos < sizeof(ATTRIBUTE_LIST_ENTRY)) return nullptr;
  const auto* next = reinterpret_cast<const ATTRIBUTE_LIST_ENTRY*>(list + pos);
  // An unchecked list still never leads the walk out of the value or round in a circle.
  if (next->length < sizeof(ATTRIBUTE_LIST_ENTRY) || next->length > length - pos) return nullptr;
  if (next->nameLength != 0 && std::uint32_t{next->nameOffset} + 2u * next->nameLength > next->length) return nullptr;
  return next;
}

bool ListEntryNameMatches(const ATTRIBUTE_LIST_ENTRY* entry, std::int32_t nameLength, const char16_t* name) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(entry);
  return NameMatches(bytes + entry->nameOffset, entry->nameLength, nameLength, name);
}

ZKRESULT FindListEntry(const std::uint8_t* list, std::uint32_t length, std::uint32_t type, std::int32_t nameLength,
                       const char16_t* name, std::int32_t id, std::uint64_t vcn, const ATTRIBUTE_LIST_ENTRY** found) {
  const ATTRIBUTE_LIST_ENTRY* best = nullptr;
  for (const ATTRIBUTE_LIST_ENTRY* e = NextListEntry(list, length, nullptr); e; e = NextListEntry(list, length, e)) {
    if (e->type != type || !ListEntryNameMatches(e, nameLength, name)) continue;
    if (id >= 0 && e->id != static_cast<std::uint32_t>(id)) continue;
    // Picks the part with the highest starting VCN not above the wanted one: with parts at 0, 100
    // and 250, VCN 180 gives the part at 100. The whole list is scanned, so its order does not
    // matter, and the first of equal entries wins. Whether that part really reaches the VCN is not
    // tested.
    if (e->startingVcn > vcn) continue;
    if (!best || e->startingVcn > best->startingVcn) best = e;
  }
  if (!best) return ERR_NTFS_NO_ATTRIBUTE;
  *found = best;
  return ZK_OK;
}

}  // namespace ntfs
