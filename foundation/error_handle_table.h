// The table behind error handles: each logged error owns one slot; its handle is the slot's index
// with the slot's generation, which changes whenever the slot is given up. A handle of a deleted
// error therefore stops resolving, and so does any value that was never given out.
//
// Handle layout: bits 0-19 the slot index plus 1 (so 0 is never a handle), bits 20-31 the
// generation.
#pragma once

#include <cstdint>

#include "foundation/ui_bridge.h"

class ZKERROR;

namespace error_handles {

inline constexpr std::uint32_t kIndexBits = 20;
inline constexpr std::uint32_t kMaxSlots = (1u << kIndexBits) - 1;
inline constexpr std::uint32_t kGenerationMask = (1u << (32 - kIndexBits)) - 1;

// A new handle for the error, or ZKERROR_NO_HANDLE when the table cannot grow.
ZKERROR_HANDLE Register(ZKERROR* error);
// Gives up the handle's slot; a handle that does not resolve is ignored.
void Release(ZKERROR_HANDLE handle);
// The error of a handle, or null.
ZKERROR* Resolve(ZKERROR_HANDLE handle);

}  // namespace error_handles
