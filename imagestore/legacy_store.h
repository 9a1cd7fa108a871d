// The reader of the older image format, behind the partition store's interface.
#pragma once

#include <cstdint>

#include "imagestore/part_store.h"

namespace zk::imagestore {

// Opens an image of the older format for reading; null with the code in *error on failure.
PartStore* LegacyOpenReadOnly(const char* path, MEDIA_CHANGE_CALLBACK* callback, int* error);
// Reads and checks all data of an image of the older format.
std::uint32_t LegacyVerifyData(const char* path, MEDIA_CHANGE_CALLBACK* callback);

}  // namespace zk::imagestore
