// The folder of the running program, where files "beside the program" are looked up.
#pragma once

#include <string>

// The folder with a trailing '/', from /proc/self/exe; false (and empty) when it cannot be read.
bool GetProgramDirectory(std::string* out);
