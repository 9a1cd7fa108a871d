// Arbitrary bytes as an $ATTRIBUTE_LIST value: the check, the walk over its entries and the lookup
// by type, name and VCN stay inside the value and end; a list the check accepts is walked whole.
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/fs/ntfs/frs_record.h"
#include "engine/fs/ntfs/ntfs_codes.h"

using namespace ntfs;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::uint8_t> list(data, data + size);
  const auto length = static_cast<std::uint32_t>(list.size());
  const bool sound = CheckAttributeList(list.data(), length) == ZK_OK;
  std::uint64_t walked = 0;
  std::uint32_t entries = 0;
  for (const ATTRIBUTE_LIST_ENTRY* e = NextListEntry(list.data(), length, nullptr); e;
       e = NextListEntry(list.data(), length, e)) {
    walked += e->length;
    if (++entries > length) __builtin_trap();  // every entry is at least 26 bytes long
    ListEntryNameMatches(e, 4, u"$I30");
  }
  if (sound && walked != length) __builtin_trap();
  const ATTRIBUTE_LIST_ENTRY* found = nullptr;
  if (sound) {
    for (std::uint64_t vcn : {std::uint64_t{0}, std::uint64_t{1000}, ~std::uint64_t{0}})
      for (std::int32_t nameLength : {0, NAME_ANY, NAME_ANY_NAMED, 4})
        if (FindListEntry(list.data(), length, ATTR_DATA, nameLength, u"$Bad", -1, vcn, &found) == ZK_OK &&
            (found->startingVcn > vcn || found->type != ATTR_DATA))
          __builtin_trap();
  }
  return 0;
}
