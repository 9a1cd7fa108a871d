// Arbitrary bytes as an NTFS file record (its size chosen by the first byte): fix-ups, the record
// check as a base and as an extension record, and, for a record the check accepts, every walk
// over its attributes and their values and run lists, which must then never fail or leave it.
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/fs/ntfs/frs_record.h"
#include "engine/fs/ntfs/mapping_pairs.h"
#include "engine/fs/ntfs/ntfs_codes.h"
#include "engine/fs/ntfs/update_sequence.h"

using namespace ntfs;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint32_t frsSize = 512u << (data[0] & 3);
  std::vector<std::uint8_t> record(frsSize);
  std::memcpy(record.data(), data + 1, size - 1 < frsSize ? size - 1 : frsSize);
  static constexpr PROTECTED_BLOCK_RULE kFile{{'F', 'I', 'L', 'E'}, 48, 0, ERR_NTFS_FRS_SIGNATURE};
  CheckAndRemoveFixups(record.data(), frsSize, kFile);
  for (bool extension : {false, true}) {
    RECORD_CHECK check;
    check.frsSize = frsSize;
    check.extension = extension;
    check.baseRecord = 70;
    check.baseSequence = 3;
    const std::uint8_t* list = nullptr;
    if (CheckRecord(record.data(), check, &list) != ZK_OK || !(RecordHeader(record.data())->flags & FRS_FLAG_IN_USE))
      continue;
    const std::uint8_t* a = nullptr;
    if (FirstAttribute(record.data(), frsSize, &a) != ZK_OK) __builtin_trap();
    for (;;) {
      const ATTRIBUTE_RECORD_HEADER* h = AttributeAt(a);
      if (h->type == ATTR_END) break;
      if (h->nonResident) {
        const NONRESIDENT_ATTRIBUTE* n = AsNonResident(a);
        std::uint64_t end = 0;
        DecodeMappingPairs(a + n->mappingPairsOffset, h->length - n->mappingPairsOffset, n->startingVcn,
                           RUN_LIMITS{1u << 20, 1u << 20}, &end, [](const DECODED_RUN&) { return ZK_OK; });
      } else {
        const std::uint8_t* value = nullptr;
        std::uint32_t length = 0;
        if (ResidentValue(a, &value, &length) != ZK_OK) __builtin_trap();
        volatile std::uint8_t sink = 0;
        for (std::uint32_t i = 0; i < length; ++i) sink = sink ^ value[i];
      }
      const ZKRESULT r = NextAttribute(record.data(), frsSize, &a);
      if (r == ERR_NTFS_NOT_FOUND) break;
      if (r != ZK_OK) __builtin_trap();
    }
    const std::uint8_t* found = nullptr;
    for (std::uint32_t type : {ATTR_STANDARD_INFORMATION, ATTR_FILE_NAME, ATTR_DATA, ATTR_BITMAP})
      for (std::int32_t nameLength : {0, NAME_ANY, NAME_ANY_NAMED, 4})
        FindAttribute(record.data(), frsSize, type, nameLength, u"$I30", -1, true, &found);
  }
  return 0;
}
