// WIN32_FILE: the file object over the host's files (type tag 1).
//
// A drive path ("C:\BOOT.INI") is resolved inside the folder that the drive map gives its letter:
// "..", absolute parts and symbolic links can never lead out of it (such a path answers 505). A
// path without a letter is a plain host path, used as it stands. Files opened for writing are never
// reached through a symbolic link as their last name.
//
// The DOS attributes read-only, hidden, system and archive live beside the host's permissions and
// never change them: on a FAT folder the kernel's own attribute requests, elsewhere an extended
// attribute of the file (user.zk.dosattrib). A file without a stored word is read-only when the
// host gives nobody write permission, and archive when it is a file. As on the original system, a
// file that is read-only (or hidden or system, for an open that empties it) is refused to a
// writing open; the open clears those bits for its time and puts them back at Close.
#pragma once

#include <cstdint>

#include "foundation/file_object.h"

// A new, uninitialised WIN32_FILE; null when memory runs out.
FILE_BASE* NewOsFileObject();

// The DOS attributes of a host path (drive paths through the drive map); false with errno.
bool GetHostDosAttributes(const char* path, std::uint32_t* attributes);
// Stores the DOS attributes (read-only, hidden, system, archive) of a host path; the host's modes
// and owners stay as they are. False with errno (ENOTSUP where no store exists).
bool SetHostDosAttributes(const char* path, std::uint32_t attributes);
