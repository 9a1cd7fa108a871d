// Loading the code pages from the blob directory of a resource file.
#include "foundation/code_page.h"
#include "foundation/resource_file.h"

#include <cstring>
#include <vector>

bool LoadCodePages(const ResourceFile& file, int userSlot) {
  std::vector<RESOURCE_BLOB> blobs;
  blobs.reserve(file.BlobCount());
  for (std::size_t i = 0; i < file.BlobCount(); ++i) {
    const ResourceFile::BLOB_ENTRY& entry = file.BlobAt(i);
    if (entry.size <= 0 || entry.data == nullptr) continue;
    blobs.push_back({entry.name, {entry.data, static_cast<std::size_t>(entry.size)}});
  }
  return LoadCodePageBlobs(blobs, userSlot);
}
