/*
 * Reads until read answers 0 rather than trusting a reported size, which is 0 for many files under
 * /proc.
 */
#include "platform/disk/small_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

bool ReadWholeFile(const char* path, std::string* text) {
  text->clear();
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char chunk[4096];
  bool ok = true;
  for (;;) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got > 0) {
      text->append(chunk, static_cast<std::size_t>(got));
    } else if (got == 0) {
      break;
    } else if (errno != EINTR) {
      // What was read before the error stays in the text.
      ok = false;
      break;
    }
  }
  ::close(fd);
  return ok;
}
