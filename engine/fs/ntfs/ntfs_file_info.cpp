/*
 * Reads two things from a file record that the caller has open: its attribute word and its 8.3
 * name in one directory. Both functions refuse null pointers and clear the output before they
 * look, so a failed call leaves 0 or an empty name. The attribute word is read through an opened
 * attribute that has to be closed again, while the name is found by walking the attributes inside
 * the base record.
 */
#include "engine/fs/ntfs/ntfs_file_info.h"

#include "engine/fs/ntfs/frs_record.h"
#include "engine/fs/ntfs/ntfs_attribute.h"
#include "engine/fs/ntfs/ntfs_codes.h"
#include "engine/fs/ntfs/ntfs_frs.h"
#include "engine/fs/ntfs/ntfs_layout.h"
#include "engine/fs/ntfs/ntfs_times.h"
#include "engine/fs/ntfs/ntfs_volume.h"
#include "foundation/endian.h"

namespace ntfs {

namespace {

// The file-attribute word inside $STANDARD_INFORMATION.
constexpr std::uint32_t kStandardAttributesAt = 32;

}  // namespace

ZKRESULT GetFileAttributes(NTFS_FRS* file, std::uint32_t* attributes) {
  if (!file || !attributes) return ERR_INVALID_PARAMETER;
  *attributes = 0;
  NTFS_ATTRIBUTE* standard = nullptr;
  ZKRESULT r = file->OpenAttribute(ATTR_MODE_RESIDENT, ATTR_STANDARD_INFORMATION, 0, nullptr, -1, &standard);
  if (r != ZK_OK) return r;
  std::uint32_t length = 0;
  const std::uint8_t* value = standard->GetResidentValue(&length);
  // The word fills bytes 32 to 35, so a value under 36 bytes is refused. The error waits in r
  // because the attribute still has to be closed.
  if (!value || length < kStandardAttributesAt + 4) r = ERR_NTFS_ATTRIBUTE_DATA;
  else *attributes = zk::LoadLE32(value + kStandardAttributesAt);
  file->CloseAttribute(standard);
  if (r == ZK_OK && (RecordHeader(file->BaseRecord())->flags.Get() & FRS_FLAG_DIRECTORY))
    *attributes |= NTFS_ATTR_DIRECTORY_INDEX;
  return r;
}

ZKRESULT GetShortName(NTFS_FRS* file, std::uint32_t parent, std::u16string* name) {
  if (!file || !name) return ERR_INVALID_PARAMETER;
  name->clear();
  const std::uint8_t* record = file->BaseRecord();
  const std::uint32_t frsSize = file->Volume()->GetFrsSize();
  const std::uint8_t* a = nullptr;
  ZKRESULT r = FirstAttribute(record, frsSize, &a);
  for (; r == ZK_OK; r = NextAttribute(record, frsSize, &a)) {
    const auto* h = AttributeAt(a);
    // Attributes lie in ascending type order, so no name follows a larger type. The break leaves r
    // at ZK_OK, which the last line turns into ERR_NTFS_NO_ATTRIBUTE.
    if (h->type.Get() > ATTR_FILE_NAME) break;
    if (h->type.Get() != ATTR_FILE_NAME || h->nonResident) continue;
    const std::uint8_t* value = nullptr;
    std::uint32_t length = 0;
    if (ResidentValue(a, &value, &length) != ZK_OK || length < sizeof(FILE_NAME_VALUE)) continue;
    const auto* fn = reinterpret_cast<const FILE_NAME_VALUE*>(value);
    if (fn->parentRecord.Get() != parent || fn->parentHigh.Get() != 0) continue;
    if (fn->nameSpace != NAMESPACE_DOS && fn->nameSpace != NAMESPACE_WIN32_AND_DOS) continue;
    // nameLength counts 16-bit units: a 12-unit name needs 24 bytes behind the fixed part.
    if (sizeof(FILE_NAME_VALUE) + 2u * fn->nameLength > length) continue;
    for (std::uint32_t i = 0; i < fn->nameLength; ++i)
      name->push_back(static_cast<char16_t>(zk::LoadLE16(value + sizeof(FILE_NAME_VALUE) + 2 * i)));
    return ZK_OK;
  }
  return r == ZK_OK || r == ERR_NTFS_NOT_FOUND ? ERR_NTFS_NO_ATTRIBUTE : r;
}

}  // namespace ntfs
