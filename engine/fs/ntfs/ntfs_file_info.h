// What the engine reads of one file from its base record: the attribute word of its
// $STANDARD_INFORMATION (with the directory-index flag of a directory) and its names.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/result_codes.h"

class NTFS_FRS;

namespace ntfs {

// The NTFS attribute word of the file: $STANDARD_INFORMATION's, with NTFS_ATTR_DIRECTORY_INDEX
// for a directory record.
ZKRESULT GetFileAttributes(NTFS_FRS* file, std::uint32_t* attributes);

// The file's 8.3 name in the directory `parent`: its DOS name there, or its long name when that
// name is also the 8.3 name (name space "Win32 and DOS"). ERR_NTFS_NO_ATTRIBUTE when the file has
// none in that directory.
ZKRESULT GetShortName(NTFS_FRS* file, std::uint32_t parent, std::u16string* name);

}  // namespace ntfs
