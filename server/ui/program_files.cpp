#include "server/ui/program_files.h"

#include <unistd.h>

#include <climits>

namespace winkit {
namespace {

std::string& Override() {
  static std::string folder;
  return folder;
}

}  // namespace

std::string ProgramFolder() {
  if (!Override().empty()) return Override();
  char path[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  std::string exe(path, static_cast<std::size_t>(n));
  const std::size_t slash = exe.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? std::string("/") : exe.substr(0, slash);
}

std::string FileBesideProgram(std::string_view name) {
  std::string folder = ProgramFolder();
  if (folder.empty() || folder.back() != '/') folder += '/';
  return folder + std::string(name);
}

void OverrideProgramFolder(std::string folder) { Override() = std::move(folder); }

}  // namespace winkit
