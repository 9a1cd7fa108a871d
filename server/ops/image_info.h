// The partitions stored in one image file, asked in the same terms as the partitions of the disks.
// The image is opened read-only through the image store library, with the program's media-change
// callback, and stays open until Reset, an open of another path, or the object's end.
#pragma once

#include <cstddef>

#include "engine/operations/image_info_codes.h"
#include "engine/operations/op_interfaces.h"

// Size of the path buffers of image names: 255 characters and the end.
inline constexpr std::size_t IMAGE_PATH_BUFFER = 256;

// Checks an image name typed or chosen by the operator and completes it in place (buffer of size
// bytes, at least IMAGE_PATH_BUFFER): the full path, and ".ZKI" appended to a new name without an
// extension on a fixed drive, whose folder must exist. Answers 0, ERR_FILE_CANNOT_OPEN or
// ERR_IMAGE_NAME_RESERVED_EXT. A path that would not fit the buffer is refused, never cut.
ZKRESULT CheckImageFileName(char* path, std::size_t size);

// A new image information object with no image open (one reference); null with ERR_OUT_OF_MEMORY.
CFSImageInfo* NewImageInfo(ZKRESULT* code);
