// The reader of the older image format, behind the partition store's interface.
//
// Older images carry a per-partition password check value; it is an access check only and
// protects nothing (the value is stored beside the data, which are merely scrambled with it).
#pragma once

#include <cstdint>

#include "imagestore/older_image.h"
#include "imagestore/part_store.h"

namespace zk::imagestore {
class ImageStore;
}

namespace zk::imagestore {

// Opens an image of the older format for reading; null with the code in *error on failure.
PartStore* LegacyOpenReadOnly(const char* path, MEDIA_CHANGE_CALLBACK* callback, int* error);
// Reads and checks all data of an image of the older format.
std::uint32_t LegacyVerifyData(const char* path, MEDIA_CHANGE_CALLBACK* callback);

}  // namespace zk::imagestore

// The library's entry points for older images besides ImageStoreOpenReadOnly (older_image.h): wrap an ImageStore as a
// partition store (checking its password through the callback), and the check value of a password.
extern "C" {
PartStore* PartStoreLegacyUseImageStore(zk::imagestore::ImageStore* store, MEDIA_CHANGE_CALLBACK* callback, int* error);
std::uint32_t ConvertPasswordString(const char* text);
}
