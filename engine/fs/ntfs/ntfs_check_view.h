// One file as the check and its repairs read it: the base record and its extension records as raw
// buffers (fix-ups removed), every attribute record of them, the attribute list, and the run list of
// an attribute gathered over its segments. Everything is read from the disk and bounded by the
// records' own sizes; nothing here writes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/fs/ntfs/ntfs_layout.h"
#include "foundation/result_codes.h"

class NTFS_FILESYSTEM;

namespace ntfs_check {

// A run of an attribute: VCN, LCN (ntfs::LCN_HOLE_READ for a hole) and length.
struct RUN {
  std::uint64_t vcn;
  std::uint32_t lcn;
  std::uint32_t length;
};

struct FILE_VIEW {
  std::uint32_t record = 0;
  // Record buffers: [0] is the base record; the others are extension records named by the list.
  std::vector<std::unique_ptr<std::uint8_t[]>> buffers;
  std::vector<std::uint32_t> numbers;
  // Attribute records of every buffer, the base record's first, in record order.
  std::vector<const std::uint8_t*> attributes;
  // The base record's $ATTRIBUTE_LIST record and its value (empty without one).
  const std::uint8_t* listAttribute = nullptr;
  std::vector<std::uint8_t> listValue;

  const std::uint8_t* Base() const { return buffers.empty() ? nullptr : buffers[0].get(); }
  bool InBase(const std::uint8_t* attribute) const;
};

// The attribute record's name.
std::u16string AttributeName(const std::uint8_t* attribute);

// Loads the file from its base record (already read into `base`, frsSize bytes): copies it, reads
// the extension records its list names (each must carry "FILE", be in use and name this base
// record: else ERR_NTFS_EXTENSION_HEADER) and collects every attribute record. Walks are bounded:
// a bad attribute position or length is ERR_NTFS_ATTRIBUTE_OFFSET, a bad list
// ERR_NTFS_ATTRIBUTE_LIST_LENGTH.
ZKRESULT LoadFileView(NTFS_FILESYSTEM* volume, std::uint32_t record, const std::uint8_t* base, FILE_VIEW* view);
// Reads record n and loads it (the record must be an in-use base record: ERR_NTFS_RECORD_FREE,
// ERR_NTFS_FRS_SIGNATURE, ERR_NTFS_EXTENSION_AS_BASE otherwise).
ZKRESULT ReadFileView(NTFS_FILESYSTEM* volume, std::uint32_t record, FILE_VIEW* view);

// The values of every $FILE_NAME of the file, wherever its list puts them, in view order (each
// at least a $FILE_NAME's fixed part: ERR_NTFS_ATTRIBUTE_DATA otherwise).
ZKRESULT FileNameValues(const FILE_VIEW& view, std::vector<std::pair<const std::uint8_t*, std::uint32_t>>* values);

// The first segment (resident, or non-resident from VCN 0) of the attribute with that type and
// name (nameLength -1: any name); null when absent.
const std::uint8_t* FindFirst(const FILE_VIEW& view, std::uint32_t type, std::int32_t nameLength,
                              const char16_t* name);
// Every segment of the attribute of that type and exact name, in VCN order.
std::vector<const std::uint8_t*> Segments(const FILE_VIEW& view, std::uint32_t type, const std::u16string& name);
// The run list of the attribute over all its segments (each segment's pairs decoded from its own
// first VCN); ERR_NTFS_RUN_LIST_TOO_LONG, ERR_NTFS_CLUSTER_PAST_END or ERR_NTFS_CLUSTER_TOO_LARGE
// for bad pairs.
ZKRESULT AttributeRuns(NTFS_FILESYSTEM* volume, const std::vector<const std::uint8_t*>& segments,
                       std::vector<RUN>* runs);
// Reads `size` bytes at `offset` of a non-resident value through its runs (holes read as zeros).
ZKRESULT ReadRuns(NTFS_FILESYSTEM* volume, const std::vector<RUN>& runs, std::uint64_t offset, std::uint32_t size,
                  std::uint8_t* buffer);
// The value of the attribute (resident: its bytes; non-resident: its data size, at most `limit`
// bytes: ERR_NTFS_SIZE_TOO_LARGE above it).
ZKRESULT ReadValue(NTFS_FILESYSTEM* volume, const FILE_VIEW& view, const std::uint8_t* first, std::uint32_t limit,
                   std::vector<std::uint8_t>* value);

}  // namespace ntfs_check
