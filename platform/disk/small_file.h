// Reading a small file whole (a disk map, a host table, a sysfs value) with plain system calls.
// The C++ streams would set up the whole locale at their first use, which is a good part of what
// starting the engine costs.
#pragma once

#include <string>

// Replaces `text` with the file's contents; false when it cannot be opened or read.
bool ReadWholeFile(const char* path, std::string* text);
