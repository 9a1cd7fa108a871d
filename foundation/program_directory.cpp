/*
 * Finds the running program's folder by reading its procfs link and keeping the path up to and
 * including the last slash.
 */
#include "foundation/program_directory.h"

#include <unistd.h>

bool GetProgramDirectory(std::string* out) {
  out->clear();
  char path[4096];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (n <= 0) return false;
  const std::string exe(path, static_cast<std::size_t>(n));
  const std::size_t slash = exe.rfind('/');
  if (slash == std::string::npos) return false;
  *out = exe.substr(0, slash + 1);
  return true;
}
