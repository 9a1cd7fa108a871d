// The engine's result codes: unsigned 32 bits, 0 is success.
//
// Only the foundation's own codes stand here; each subsystem declares its codes beside its code.
// The text of every code below 4001 is in the error-text table of the error manager.
#pragma once

#include <cstdint>

using ZKRESULT = std::uint32_t;

inline constexpr ZKRESULT ZK_OK = 0;
inline constexpr ZKRESULT ERR_OUT_OF_MEMORY = 3;
inline constexpr ZKRESULT ERR_INVALID_PARAMETER = 4;
inline constexpr ZKRESULT ERR_BAD_POINTER = 6;
inline constexpr ZKRESULT ERR_USER_CANCELLED = 7;
inline constexpr ZKRESULT ERR_USER_SKIP = 12;
