#include "foundation/file_object.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "foundation/file_access.h"
#include "foundation/memory.h"

namespace {

PARTITION_FILE_OPENER g_partitionFileOpener = nullptr;

// Opens an existing regular file for reading and writing, or makes it; never through a symbolic
// link as its last name (log files may sit in shared folders).
FILEHANDLE* OpenForWriting(const char* path) {
  if (FILEHANDLE* file = FileSysOpenRegular(path)) return file;
  return FileSysCreate(path);
}

ZKRESULT OpenHandle(const char* path, std::uint32_t base, FILEHANDLE** out) {
  *out = nullptr;
  if (base == FILE_READ) {
    *out = FileSysOpenReadOnly(path);
    return *out ? ZK_OK : ERR_FILE_NOT_FOUND;
  }
  if (base == FILE_READ_WRITE) {
    *out = FileSysOpenRegular(path);
    return *out ? ZK_OK : ERR_FILE_NOT_FOUND;
  }
  if (base != FILE_CREATE_ALWAYS && base != FILE_APPEND) return ERR_INVALID_PARAMETER;
  *out = OpenForWriting(path);
  if (!*out) return ERR_FILE_IO;
  const bool placed = base == FILE_CREATE_ALWAYS ? (*out)->SetSize(0) : (*out)->SetPosition((*out)->GetSize());
  if (!placed) {
    (*out)->Release();
    *out = nullptr;
    return ERR_FILE_IO;
  }
  return ZK_OK;
}

}  // namespace

class FILE_BASE : public ENGINE_OBJECT {
 public:
  std::uint32_t mode = 0;
  void* pi = nullptr;  // the partition the file lies on, or null for a host file
  FILEHANDLE* handle = nullptr;
  // The whole-file cache.
  char* cache = nullptr;
  std::uint32_t cacheSize = 0;
  std::uint32_t length = 0;
  std::uint32_t position = 0;
  bool modified = false;

  ~FILE_BASE() {
    if (handle) handle->Release();
    if (cache) zkFreeMemory(cache);
  }

  // The file is opened at once, so that a file that cannot be made fails here and not at close.
  ZKRESULT Open(const char* path) {
    const std::uint32_t base = mode & 0x17F;
    if (pi) {
      if (!g_partitionFileOpener) return ERR_NO_PARTITION_FILES;
      if (ZKRESULT r = g_partitionFileOpener(pi, path, mode, &handle)) return r;
      if (!handle) return ERR_FILE_NOT_FOUND;
    } else if (ZKRESULT r = OpenHandle(path, base, &handle)) {
      return r;
    }
    if (!cacheSize) return ZK_OK;
    if (zkGetMemory(cacheSize, reinterpret_cast<void**>(&cache)) != ZK_OK) return ERR_OUT_OF_MEMORY;
    if (base == FILE_CREATE_ALWAYS) {
      modified = true;
      return ZK_OK;
    }
    const std::uint64_t size = handle->GetSize();
    if (size >= cacheSize) return ERR_FILE_TOO_LARGE;
    std::uint32_t got = 0;
    if (size && (!handle->SetPosition(0) || !handle->Read(cache, static_cast<std::uint32_t>(size), &got) || got != size))
      return ERR_FILE_IO;
    length = got;
    if (base == FILE_APPEND) position = length;
    return ZK_OK;
  }

  ZKRESULT WriteBack() {
    std::uint32_t written = 0;
    if (!handle->SetPosition(0) || (length && !handle->Write(cache, length, &written)) || !handle->SetSize(length))
      return ERR_FILE_WRITE_BACK;
    return ZK_OK;
  }
};

void SetPartitionFileOpener(PARTITION_FILE_OPENER opener) { g_partitionFileOpener = opener; }

ZKRESULT zkFileOpen(FILE_BASE** out, const char* path, std::uint32_t mode, void* pi, int, std::uint32_t cacheSize) {
  if (!out) return ERR_INVALID_PARAMETER;
  *out = nullptr;
  if (!path || !*path) return ERR_INVALID_PARAMETER;
  FILE_BASE* file = new FILE_BASE;
  if (!file) return ERR_OUT_OF_MEMORY;
  file->mode = mode;
  file->pi = pi;
  file->cacheSize = cacheSize;
  if (ZKRESULT r = file->Open(path)) {
    delete file;
    return r;
  }
  *out = file;
  return ZK_OK;
}

ZKRESULT zkFileRead(FILE_BASE* file, void* buffer, std::uint32_t size, std::uint32_t* count) {
  if (!file || !buffer || !count) return ERR_INVALID_PARAMETER;
  *count = 0;
  if (!file->cache) return file->handle->Read(buffer, size, count) ? ZK_OK : ERR_FILE_IO;
  if (file->position > file->length) return ERR_FILE_IO;
  const std::uint32_t n = std::min(size, file->length - file->position);
  std::memcpy(buffer, file->cache + file->position, n);
  file->position += n;
  *count = n;
  return n < size ? ERR_FILE_END : ZK_OK;
}

ZKRESULT zkFileWrite(FILE_BASE* file, const void* buffer, std::uint32_t size, std::uint32_t* count) {
  if (!file || !buffer || !count) return ERR_INVALID_PARAMETER;
  *count = 0;
  if (!file->cache) return file->handle->Write(buffer, size, count) ? ZK_OK : ERR_FILE_IO;
  if ((file->mode & 0x17F) == FILE_READ) return ERR_INVALID_PARAMETER;
  if (std::uint64_t{file->position} + size > file->cacheSize) return ERR_FILE_FULL;
  std::memcpy(file->cache + file->position, buffer, size);
  file->position += size;
  if (file->position > file->length) file->length = file->position;
  file->modified = true;
  *count = size;
  return ZK_OK;
}

ZKRESULT zkFileGetSize(FILE_BASE* file, std::uint64_t* size) {
  if (!file || !size) return ERR_INVALID_PARAMETER;
  *size = 0;
  if (file->cache) {
    *size = file->length;
    return ZK_OK;
  }
  *size = file->handle->GetSize();
  return ZK_OK;
}

ZKRESULT zkFileSeek(FILE_BASE* file, std::uint32_t offsetLow, std::uint32_t offsetHigh, std::uint32_t origin) {
  if (!file) return ERR_INVALID_PARAMETER;
  if (offsetHigh) return ERR_FILE_IO;
  std::uint64_t from = 0;
  if (origin == FILE_SEEK_CURRENT) {
    from = file->cache ? file->position : file->handle->GetPosition();
  } else if (origin == FILE_SEEK_END) {
    if (zkFileGetSize(file, &from)) return ERR_FILE_IO;
  } else if (origin != FILE_SEEK_START) {
    return ERR_INVALID_PARAMETER;
  }
  const std::uint64_t target = from + offsetLow;
  if (file->cache) {
    if (target > file->cacheSize) return ERR_FILE_IO;
    file->position = static_cast<std::uint32_t>(target);
    return ZK_OK;
  }
  return file->handle->SetPosition(target) ? ZK_OK : ERR_FILE_IO;
}

ZKRESULT zkFileClose(FILE_BASE* file, std::uint32_t flags, void** outBuffer) {
  if (!file) return ERR_INVALID_PARAMETER;
  ZKRESULT r = ZK_OK;
  if (file->cache && file->modified && (flags & ~0x10000u)) {
    r = file->WriteBack();
    if (r && outBuffer) {
      *outBuffer = file->cache;
      file->cache = nullptr;
    }
  }
  delete file;
  return r;
}
