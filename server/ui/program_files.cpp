/*
 * Builds paths in the program's folder, with one process-wide override that wins while it is not
 * empty.
 */
#include "server/ui/program_files.h"

#include "foundation/program_directory.h"

namespace winkit {
namespace {

std::string& Override() {
  static std::string folder;
  return folder;
}

}  // namespace

std::string ProgramFolder() {
  if (!Override().empty()) return Override();
  std::string folder;
  // Without a known program directory the lookups fall back to the current folder.
  if (!GetProgramDirectory(&folder)) return ".";
  // The root folder "/" keeps its slash, and FileBesideProgram then adds no second one.
  if (folder.size() > 1) folder.pop_back();  // without the trailing '/'
  return folder;
}

std::string FileBesideProgram(std::string_view name) {
  std::string folder = ProgramFolder();
  if (folder.empty() || folder.back() != '/') folder += '/';
  return folder + std::string(name);
}

void OverrideProgramFolder(std::string folder) { Override() = std::move(folder); }

}  // namespace winkit
