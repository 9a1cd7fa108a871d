// Checks and walks over one file record segment in memory (its fix-ups already removed) and over an
// attribute-list value. Records and lists come from the disk, so every walk is bounded by the buffer
// and by the header's counts, and zero or short lengths are refused.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/fs/ntfs/ntfs_layout.h"
#include "foundation/result_codes.h"

namespace ntfs {

// Name lengths that match any name (-1) or any named attribute (-2).
inline constexpr std::int32_t NAME_ANY = -1;
inline constexpr std::int32_t NAME_ANY_NAMED = -2;

inline const FILE_RECORD_HEADER* RecordHeader(const std::uint8_t* record) {
  return reinterpret_cast<const FILE_RECORD_HEADER*>(record);
}
inline const ATTRIBUTE_RECORD_HEADER* AttributeAt(const std::uint8_t* p) {
  return reinterpret_cast<const ATTRIBUTE_RECORD_HEADER*>(p);
}
inline const RESIDENT_ATTRIBUTE* AsResident(const std::uint8_t* p) { return reinterpret_cast<const RESIDENT_ATTRIBUTE*>(p); }
inline const NONRESIDENT_ATTRIBUTE* AsNonResident(const std::uint8_t* p) {
  return reinterpret_cast<const NONRESIDENT_ATTRIBUTE*>(p);
}

// What CheckRecord knows of the record it checks.
struct RECORD_CHECK {
  std::uint32_t frsSize = 0;
  bool extension = false;           // an extension record of the base record below
  std::uint32_t baseRecord = 0;     // record number of the base record (for extensions)
  std::uint16_t baseSequence = 0;   // its sequence number
};

// Checks the record's header and every attribute record (the codes are those of the on-disk rules:
// ERR_NTFS_ATTRIBUTE_OFFSET for positions and lengths, ERR_NTFS_FORM_FLAG, ERR_NTFS_LIST_IN_EXTENSION,
// ERR_NTFS_ATTRIBUTE_ORDER, ERR_NTFS_ATTRIBUTE_ID, ERR_NTFS_EXTENSION_HEADER). `listAttribute`
// receives the $ATTRIBUTE_LIST record of a base record, or null.
ZKRESULT CheckRecord(const std::uint8_t* record, const RECORD_CHECK& check, const std::uint8_t** listAttribute);

// The first attribute record (or the end marker). ERR_NTFS_RECORD_FREE for a record not in use,
// ERR_NTFS_ATTRIBUTE_OFFSET for a bad position or length.
ZKRESULT FirstAttribute(const std::uint8_t* record, std::uint32_t frsSize, const std::uint8_t** attribute);
// The attribute after `*attribute`; ERR_NTFS_NOT_FOUND at the end marker.
ZKRESULT NextAttribute(const std::uint8_t* record, std::uint32_t frsSize, const std::uint8_t** attribute);

// Whether the attribute record's name equals the counted name after upper-casing (nameLength may be
// NAME_ANY or NAME_ANY_NAMED).
bool AttributeNameMatches(const std::uint8_t* attribute, std::int32_t nameLength, const char16_t* name);
// The first attribute of that type, name and id (id < 0 matches any); with firstSegment the
// attribute must be resident or start at VCN 0. ERR_NTFS_NO_ATTRIBUTE when there is none (the walk
// stops at the first attribute of a larger type).
ZKRESULT FindAttribute(const std::uint8_t* record, std::uint32_t frsSize, std::uint32_t type, std::int32_t nameLength,
                       const char16_t* name, std::int32_t id, bool firstSegment, const std::uint8_t** found);

// The resident value of an attribute record, checked against the record: ERR_NTFS_RESIDENT never;
// ERR_NTFS_NON_RESIDENT for a non-resident record, ERR_NTFS_ATTRIBUTE_MISMATCH when the value does
// not end inside the attribute.
ZKRESULT ResidentValue(const std::uint8_t* attribute, const std::uint8_t** value, std::uint32_t* length);
// The index entry of one $FILE_NAME value of the record `reference`, as its directory holds it.
std::vector<std::uint8_t> FileNameEntry(std::uint64_t reference, const std::uint8_t* value, std::uint32_t length);

// ---- Attribute lists ----
// Checks that the entries fill the value back to back: every entry at least 26 bytes (and its name)
// long and inside the value; ERR_NTFS_ATTRIBUTE_LIST_LENGTH otherwise.
ZKRESULT CheckAttributeList(const std::uint8_t* list, std::uint32_t length);
// Walks a checked list: the entry after `entry` (the first when null), or null at the end.
const ATTRIBUTE_LIST_ENTRY* NextListEntry(const std::uint8_t* list, std::uint32_t length,
                                          const ATTRIBUTE_LIST_ENTRY* entry);
bool ListEntryNameMatches(const ATTRIBUTE_LIST_ENTRY* entry, std::int32_t nameLength, const char16_t* name);
// Among the entries of that type, name and id, the one with the greatest starting VCN not above
// `vcn`; ERR_NTFS_NO_ATTRIBUTE when there is none.
ZKRESULT FindListEntry(const std::uint8_t* list, std::uint32_t length, std::uint32_t type, std::int32_t nameLength,
                       const char16_t* name, std::int32_t id, std::uint64_t vcn, const ATTRIBUTE_LIST_ENTRY** found);

}  // namespace ntfs
