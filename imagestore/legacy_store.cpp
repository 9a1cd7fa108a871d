// Older images behind the partition store's interface, and the library's entry points for them.
#include "imagestore/legacy_store.h"

#include "imagestore/image_codes.h"
#include "imagestore/legacy_part_store.h"
#include "imagestore/older_password.h"

namespace zk::imagestore {

PartStore* LegacyOpenReadOnly(const char* path, MEDIA_CHANGE_CALLBACK* callback, int* error) {
  ImageStore* store = ImageStoreOpenReadOnly(path, callback, error);
  if (store == nullptr) return nullptr;
  PartStore* adapter = LegacyPartStore::Create(store, callback, error);
  store->Release();  // the adapter keeps its own reference
  return adapter;
}

std::uint32_t LegacyVerifyData(const char* path, MEDIA_CHANGE_CALLBACK* callback) {
  return VerifyOlderImage(path, callback);
}

}  // namespace zk::imagestore

extern "C" PartStore* PartStoreLegacyUseImageStore(zk::imagestore::ImageStore* store, MEDIA_CHANGE_CALLBACK* callback,
                                                   int* error) {
  return zk::imagestore::LegacyPartStore::Create(store, callback, error);
}

extern "C" std::uint32_t ConvertPasswordString(const char* text) { return zk::imagestore::ConvertPasswordString(text); }
