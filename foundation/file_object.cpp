#include "foundation/file_object.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "foundation/memory.h"

namespace {

// Paths with a drive letter reach a host folder only through the drive map; without one there is
// no such file. Other paths are host paths.
bool IsDrivePath(const char* path) { return path[0] && path[1] == ':'; }

ZKRESULT ErrnoResult(int e) { return e == ENOENT || e == ENOTDIR ? ERR_FILE_NOT_FOUND : ERR_FILE_IO; }

ZKRESULT HostOpen(const char* path, std::uint32_t mode, int* fd) {
  *fd = -1;
  if (IsDrivePath(path)) return ERR_FILE_NOT_FOUND;
  int flags = O_CLOEXEC;
  const std::uint32_t base = mode & 0x17F;
  if (base == FILE_READ) flags |= O_RDONLY;
  else if (base == FILE_CREATE_ALWAYS) flags |= O_WRONLY | O_CREAT | O_TRUNC;
  else if (base == FILE_APPEND) flags |= O_WRONLY | O_CREAT | O_APPEND;
  else return ERR_INVALID_PARAMETER;
  *fd = ::open(path, flags, 0644);
  return *fd < 0 ? ErrnoResult(errno) : ZK_OK;
}

ZKRESULT WriteAll(int fd, const char* data, std::size_t size) {
  while (size) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return ERR_FILE_IO;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return ZK_OK;
}

// Reads up to size bytes; the count read.
ZKRESULT ReadAll(int fd, char* data, std::size_t size, std::size_t* count) {
  *count = 0;
  while (*count < size) {
    const ssize_t n = ::read(fd, data + *count, size - *count);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ERR_FILE_IO;
    if (n == 0) break;
    *count += static_cast<std::size_t>(n);
  }
  return ZK_OK;
}

}  // namespace

class FILE_BASE : public ENGINE_OBJECT {
 public:
  std::string path;
  std::uint32_t mode = 0;
  int fd = -1;  // without a cache
  // The whole-file cache.
  char* cache = nullptr;
  std::uint32_t cacheSize = 0;
  std::uint32_t length = 0;
  std::uint32_t position = 0;
  bool modified = false;

  ~FILE_BASE() {
    if (fd >= 0) ::close(fd);
    if (cache) zkFreeMemory(cache);
  }

  // The file is opened at once, so that a file that cannot be made fails here and not at close.
  ZKRESULT OpenCached() {
    if (zkGetMemory(cacheSize, reinterpret_cast<void**>(&cache)) != ZK_OK) return ERR_OUT_OF_MEMORY;
    const std::uint32_t base = mode & 0x17F;
    if (base != FILE_READ && base != FILE_APPEND && base != FILE_CREATE_ALWAYS) return ERR_INVALID_PARAMETER;
    if (IsDrivePath(path.c_str())) return ERR_FILE_NOT_FOUND;
    const int flags = O_CLOEXEC | (base == FILE_READ ? O_RDONLY : O_RDWR | O_CREAT) |
                      (base == FILE_CREATE_ALWAYS ? O_TRUNC : 0);
    fd = ::open(path.c_str(), flags, 0644);
    if (fd < 0) return ErrnoResult(errno);
    if (base == FILE_CREATE_ALWAYS) {
      modified = true;
      return ZK_OK;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) return ERR_FILE_IO;
    if (static_cast<std::uint64_t>(st.st_size) >= cacheSize) return ERR_FILE_TOO_LARGE;
    std::size_t got = 0;
    if (ZKRESULT r = ReadAll(fd, cache, static_cast<std::size_t>(st.st_size), &got)) return r;
    length = static_cast<std::uint32_t>(got);
    if (base == FILE_APPEND) position = length;
    return ZK_OK;
  }

  ZKRESULT WriteBack() {
    if (::lseek(fd, 0, SEEK_SET) != 0 || WriteAll(fd, cache, length) != ZK_OK || ::ftruncate(fd, length) != 0)
      return ERR_FILE_WRITE_BACK;
    return ZK_OK;
  }
};

ZKRESULT zkFileOpen(FILE_BASE** out, const char* path, std::uint32_t mode, void*, int, std::uint32_t cacheSize) {
  if (!out) return ERR_INVALID_PARAMETER;
  *out = nullptr;
  if (!path || !*path) return ERR_INVALID_PARAMETER;
  FILE_BASE* file = new FILE_BASE;
  if (!file) return ERR_OUT_OF_MEMORY;
  file->path = path;
  file->mode = mode;
  file->cacheSize = cacheSize;
  const ZKRESULT r = cacheSize ? file->OpenCached() : HostOpen(path, mode, &file->fd);
  if (r) {
    delete file;
    return r;
  }
  *out = file;
  return ZK_OK;
}

ZKRESULT zkFileRead(FILE_BASE* file, void* buffer, std::uint32_t size, std::uint32_t* count) {
  if (!file || !buffer || !count) return ERR_INVALID_PARAMETER;
  *count = 0;
  if (!file->cache) {
    std::size_t got = 0;
    const ZKRESULT r = ReadAll(file->fd, static_cast<char*>(buffer), size, &got);
    *count = static_cast<std::uint32_t>(got);
    return r;
  }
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
  if (!file->cache) {
    const ZKRESULT r = WriteAll(file->fd, static_cast<const char*>(buffer), size);
    if (r == ZK_OK) *count = size;
    return r;
  }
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
  struct stat st {};
  if (::fstat(file->fd, &st) != 0) return ERR_FILE_IO;
  *size = static_cast<std::uint64_t>(st.st_size);
  return ZK_OK;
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
  if (file->fd >= 0 && ::close(file->fd) != 0 && r == ZK_OK) r = file->cache ? ERR_FILE_WRITE_BACK : ERR_FILE_IO;
  file->fd = -1;
  delete file;
  return r;
}
