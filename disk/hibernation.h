// What the disk open learns from the files of the partitions: the system directories named in a
// FAT partition's "\msdos.sys", and whether a system was hibernated onto a disk (its memory image
// would be lost, or would overwrite what the engine changes, when that system resumes).
#pragma once

#include <cstddef>

#include "foundation/result_codes.h"

struct PI;

// Room for one directory value, with its terminator; a longer value in the file is not taken.
inline constexpr std::size_t kWinDirSize = 260;

// The last "WinDir=", "WinBootDir=" and "HostWinBootDir=" values of the primary FAT partition's
// "\msdos.sys" (letters, digits, ':' and '\'), into the buffers that are given (each kWinDirSize
// bytes, emptied first; any may be null). ERR_INVALID_PARAMETER for another kind of partition or a
// short read, ERR_OUT_OF_MEMORY, or the open's failure.
ZKRESULT ReadWinDirs(PI* pi, char* winDir, char* winBootDir, char* hostWinBootDir);

// ERR_HIBERNATED_2000 when a FAT or NTFS partition holds "\hiberfil.sys" with its signature,
// ERR_HIBERNATED_ME when the hibernation file of a system directory named by a primary FAT
// partition carries its signature; else 0 (missing or unreadable files are no error). Skipped
// with the switch that ignores hibernation files.
ZKRESULT CheckForHibernate();
