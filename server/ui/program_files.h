// Files beside the program: looked up in the folder of the running executable (/proc/self/exe),
// never through the command line or the working directory.
#pragma once

#include <string>
#include <string_view>

namespace winkit {

// The folder of the running program, without a trailing slash.
std::string ProgramFolder();
// The path of a file of that name beside the program.
std::string FileBesideProgram(std::string_view name);
// Points the lookups at another folder (an empty text goes back to the program's own folder).
// Tests use it to put files beside a program without touching the build's folder.
void OverrideProgramFolder(std::string folder);

}  // namespace winkit
