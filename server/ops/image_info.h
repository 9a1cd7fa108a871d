// The partitions stored in one image file, asked in the same terms as the partitions of the disks.
// The image is opened read-only through the image store library, with the program's media-change
// callback, and stays open until Reset, an open of another path, or the object's end.
#pragma once

#include <cstddef>

#include "server/ops/op_interfaces.h"

// The image file cannot be opened or does not exist (a folder, an empty name, a wildcard, a
// folder that is not there).
inline constexpr ZKRESULT ERR_FILE_CANNOT_OPEN = 1851;
// The name ends in an extension of the span files (".001" ...).
inline constexpr ZKRESULT ERR_IMAGE_NAME_RESERVED_EXT = 1878;
// The image holds no partition, or its data is damaged.
inline constexpr ZKRESULT ERR_IMAGE_CORRUPT = 1802;
// A partition number beyond the image.
inline constexpr ZKRESULT ERR_IMAGE_NO_SUCH_PARTITION = 504;

// Size of the path buffers of image names: 255 characters and the end.
inline constexpr std::size_t IMAGE_PATH_BUFFER = 256;

// Checks an image name typed or chosen by the operator and completes it in place (buffer of size
// bytes, at least IMAGE_PATH_BUFFER): the full path, and ".ZKI" appended to a new name without an
// extension on a fixed drive, whose folder must exist. Answers 0, ERR_FILE_CANNOT_OPEN or
// ERR_IMAGE_NAME_RESERVED_EXT. A path that would not fit the buffer is refused, never cut.
ZKRESULT CheckImageFileName(char* path, std::size_t size);

// A new image information object with no image open (one reference); null with ERR_OUT_OF_MEMORY.
CFSImageInfo* NewImageInfo(ZKRESULT* code);
