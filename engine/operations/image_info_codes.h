// Result codes of an image file as the image information and the imaging jobs both answer them.
#pragma once

#include "foundation/result_codes.h"

// The image file cannot be opened or does not exist (a folder, an empty name, a wildcard, a
// folder that is not there).
inline constexpr ZKRESULT ERR_FILE_CANNOT_OPEN = 1851;
// The name ends in an extension of the span files (".001" ...).
inline constexpr ZKRESULT ERR_IMAGE_NAME_RESERVED_EXT = 1878;
// The image holds no partition, or its data is damaged.
inline constexpr ZKRESULT ERR_IMAGE_CORRUPT = 1802;
// A partition number beyond the image.
inline constexpr ZKRESULT ERR_IMAGE_NO_SUCH_PARTITION = 504;
