// The engine's result codes: unsigned 32 bits, 0 is success.
//
// Only the foundation's own codes stand here; each subsystem declares its codes beside its code.
// The text of every code below 4001 is in the error-text table (foundation/error_texts.h).
#pragma once

#include <cstdint>

using ZKRESULT = std::uint32_t;

inline constexpr ZKRESULT ZK_OK = 0;
inline constexpr ZKRESULT ERR_OUT_OF_MEMORY = 3;
inline constexpr ZKRESULT ERR_INVALID_PARAMETER = 4;
inline constexpr ZKRESULT ERR_BAD_POINTER = 6;
// The user cancelled, or a fatal error was left unfixed; never shown as an error box.
inline constexpr ZKRESULT ERR_USER_CANCELLED = 7;
inline constexpr ZKRESULT ERR_USER_SKIP = 12;
// The engine resource file did not parse.
inline constexpr ZKRESULT ERR_ENGINE_INIT = 87;
// The answer of an engine service that has no engine behind it: no disk is open.
inline constexpr ZKRESULT ERR_ENGINE_NO_DISKS = 88;
// A file cannot be opened (for a log file also: its path is too long).
inline constexpr ZKRESULT ERR_FILE_OPEN = 301;

// List operations.
inline constexpr ZKRESULT ERR_LIST_EMPTY = 735;
inline constexpr ZKRESULT ERR_LIST_FULL = 736;
inline constexpr ZKRESULT ERR_LIST_BROKEN = 737;  // the chain is shorter than the count
inline constexpr ZKRESULT ERR_LIST_INDEX = 741;
inline constexpr ZKRESULT ERR_LIST_NOT_EMPTY = 742;
// A second list-limit code; whoever logs errors treats it exactly like ERR_LIST_FULL.
inline constexpr ZKRESULT ERR_LIST_LIMIT = 743;

// The error list is full or the counted-error maximum was reached: the operation must stop.
inline constexpr ZKRESULT ERR_TOO_MANY_ERRORS = 983;
// Shown with the failed code as its argument when a fix did not succeed.
inline constexpr ZKRESULT ERR_FIX_FAILED = 990;

// Engine switches.
inline constexpr ZKRESULT ERR_SWITCH_NOT_SET = 1880;
inline constexpr ZKRESULT ERR_SWITCH_NO_VALUE_KIND = 1881;  // the switch takes no value
inline constexpr ZKRESULT ERR_SWITCH_NO_VALUE = 1882;

inline constexpr ZKRESULT ERR_NO_DISK_SPACE = 2008;
