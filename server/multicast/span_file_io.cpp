#include "server/multicast/span_file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

struct SPAN_FILE {
  int fd;
};

bool SpanFileGetSize(const char* path, std::uint64_t* size) {
  struct stat st;
  if (!path || ::stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  *size = static_cast<std::uint64_t>(st.st_size);
  return true;
}

SPAN_FILE* SpanFileOpenReadOnly(const char* path) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  // The stream is read front to back in large blocks.
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  return new SPAN_FILE{fd};
}

bool SpanFileReadAt(SPAN_FILE* file, std::uint64_t offset, void* buffer, std::uint32_t size, std::uint32_t* got) {
  *got = 0;
  auto* p = static_cast<char*>(buffer);
  while (*got < size) {
    ssize_t n = ::pread(file->fd, p + *got, size - *got, static_cast<off_t>(offset + *got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    *got += static_cast<std::uint32_t>(n);
  }
  return true;
}

void SpanFileRelease(SPAN_FILE* file) {
  if (!file) return;
  ::close(file->fd);
  delete file;
}
