// ntfsResize: an NTFS volume given a new size in place (see ntfs_resize.cpp).
#pragma once

#include <cstdint>

#include "foundation/result_codes.h"

struct PI;

// Grows or shrinks the volume of `pi` to `sectors`; `reserved` and `flags` as the resize
// dispatcher passes them.
ZKRESULT ntfsResize(PI* pi, std::uint32_t sectors, std::uint32_t reserved, std::uint32_t flags);
