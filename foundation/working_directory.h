// The engine working directory: the folder where the engine writes its own files (the debug logs).
// It always ends with a separator: "\" for a drive-letter path, "/" for a host path.
#pragma once

#include <cstddef>

#include "foundation/result_codes.h"

inline constexpr ZKRESULT ERR_NO_WORKING_DIRECTORY = 180;
inline constexpr ZKRESULT ERR_SET_WORKING_DIRECTORY = 182;

// Copies the working directory with its NUL; 180 when none is set or it does not fit. When none was
// set, the default is taken first.
ZKRESULT enGetWorkingDirectory(char* buffer, std::size_t size);
// Sets the working directory to the path, or with null to the Windows system directory (which
// exists only where the drive map names a Windows folder); 182 when it cannot be set (also for a
// path that with its separator does not fit a host path), and the working directory is then empty.
ZKRESULT enSetWorkingDirectory(const char* path);
