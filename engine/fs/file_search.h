// Searches of a volume's directory tree by name pattern (FILESYSTEM::FileMatch is the volume's own
// member; FileFind is its case-blind sibling), and the search for the system directory of a
// Windows NT or 2000 installation on a partition.
#pragma once

#include <cstdint>
#include <string>

#include "disk/pi.h"
#include "engine/fs/dirlist.h"
#include "engine/fs/filesystem.h"

class FAT_FILESYSTEM;

// The longest name pattern a search takes: no directory entry has a longer name.
inline constexpr std::size_t kMaxNamePattern = 259;

// Lists the directories of `pattern` ("\dir\name-pattern"; an empty name pattern is "*") and
// matches every entry's name, files and directories, against the name pattern without regard to
// case. Flags: SEARCH_SUBDIRECTORIES descends (the most recently found directory first),
// SEARCH_LIST_DIRECTORIES also reports matching directories. Each match goes into `result` (when
// given) as the joined path with its listed case. 503 for a pattern without a leading '\', 4 for a
// name pattern longer than kMaxNamePattern, else the first lister or list error. Without a result
// list the answer is 0 whenever every visited directory could be listed. The FAT volume, when
// given, is the one listed (with its directory flags); otherwise `volume`.
ZKRESULT FileFind(PI* pi, FAT_FILESYSTEM* fat, FILESYSTEM* volume, std::uint8_t flags, const char* pattern,
                  DIRLIST* result);

// The system directory ("\WINNT", "\WINNT35", "\Windows", or wherever ntoskrnl.exe lies above a
// "system32") into *systemRoot; empty, with the last search's answer, when none is found.
ZKRESULT FindNtSystemRoot(PI* pi, FAT_FILESYSTEM* fat, FILESYSTEM* volume, std::string* systemRoot);

// The engine's finder for the Windows fix-ups: opens the partition's volume, searches it and
// closes it again. ERR_NO_PARTITION_FILES when no installation is there.
ZKRESULT FindNtSystemRootOfPartition(PI* pi, std::string* systemRoot);
