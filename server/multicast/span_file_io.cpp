#include "server/multicast/span_file_io.h"

#include "foundation/file_access.h"

// The span files are named by path and served by file access by path, so that drive-letter paths
// reach the folders the drive map gives them.
struct SPAN_FILE {
  FILEHANDLE* handle;
};

bool SpanFileGetSize(const char* path, std::uint64_t* size) {
  if (!path) return false;
  char name[FILESYS_PATH_BUFFER];
  std::uint32_t attributes = 0;
  FILETIME time{};
  std::uint64_t bytes = 0;
  if (!FileSysGetFileInfo(path, name, sizeof name, &attributes, &time, &bytes)) return false;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return false;
  *size = bytes;
  return true;
}

SPAN_FILE* SpanFileOpenReadOnly(const char* path) {
  FILEHANDLE* h = FileSysOpenReadOnly(path);
  if (!h) return nullptr;
  auto* f = new (std::nothrow) SPAN_FILE{h};
  if (!f) h->Release();
  return f;
}

bool SpanFileReadAt(SPAN_FILE* file, std::uint64_t offset, void* buffer, std::uint32_t size, std::uint32_t* got) {
  *got = 0;
  // One positioned read of the whole count; the end of the file gives fewer bytes.
  return file->handle->ReadAt(offset, buffer, size, got);
}

void SpanFileRelease(SPAN_FILE* file) {
  if (!file) return;
  file->handle->Release();
  delete file;
}
