// The older image format is not read by this build yet: files that are not containers of the
// current format are refused as not being images of it, with the corrupt code, and nothing of
// them is read past their first header.
#include "imagestore/legacy_store.h"

#include "imagestore/image_codes.h"

namespace zk::imagestore {

PartStore* LegacyOpenReadOnly(const char*, MEDIA_CHANGE_CALLBACK*, int* error) {
  if (error) *error = static_cast<int>(ERR_IMAGE_CORRUPT);
  return nullptr;
}

std::uint32_t LegacyVerifyData(const char*, MEDIA_CHANGE_CALLBACK*) { return ERR_IMAGE_CORRUPT; }

}  // namespace zk::imagestore
