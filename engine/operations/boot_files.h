// The boot-file fix-ups after a partition was created, deleted or copied: the partition numbers
// that installed systems keep in their boot files follow the change.
#pragma once

#include <cstdint>

#include "foundation/result_codes.h"

struct PI;

// Operation codes of the fix-ups.
inline constexpr std::uint32_t BOOT_FILES_COPY = 2;
inline constexpr std::uint32_t BOOT_FILES_CREATE = 3;
inline constexpr std::uint32_t BOOT_FILES_DELETE = 4;

// Rewrites the boot files after `code` on the partition (source: the copied partition, or null).
// 0 with nothing to do for a partition of a disk reached over a socket, free space, an extended
// container or its placeholders; 4 for a null partition. Until the engine carries the boot-file
// rewriting, every other partition is answered ERR_LAYER_NOT_AVAILABLE with a debug line.
ZKRESULT UpdateBootFiles(std::uint32_t code, PI* pi, PI* source);
