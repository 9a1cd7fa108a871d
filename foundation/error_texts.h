// The texts of the engine's result codes.
//
// Every code below 4001 that has a text owns one slot of a built-in table; any other code, and any
// code of 4001 or more, reads as the empty text. The texts are the system's own in code page 932
// (what message boxes, log files and peers receive); some are printf formats whose arguments the
// caller passes, and ErrorTextSignature tells which, so that a formatter can check each conversion
// against its argument before using the text.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "foundation/result_codes.h"

namespace zk {

// The code-page-932 text of a code, NUL-terminated; "" when the code has none.
const char* ErrorTextCp932(ZKRESULT code);

// The same text in UTF-8, for our own windows and logs; "" when the code has none.
std::string_view ErrorTextUtf8(ZKRESULT code);

// The arguments the text expects, in order, comma-separated: "u32" (a 32-bit number for %lu, %u,
// %x), "i32" (a 32-bit number for %d), "text" (a narrow text for %s); "" for a text that takes
// none and for a code without a text.
std::string_view ErrorTextSignature(ZKRESULT code);

enum class ErrorArgKind : std::uint8_t { U32, I32, Text };

// The signature as kinds: at most two arguments, either one number or text, or two numbers.
struct ErrorTextArgs {
  std::uint8_t count = 0;
  ErrorArgKind kinds[2] = {ErrorArgKind::U32, ErrorArgKind::U32};
};
ErrorTextArgs ErrorTextArgKinds(ZKRESULT code);

// The slot lookup over a given index and text array: a code outside the index, or an index entry
// that is not below the number of slots, gives the empty text. The functions above use it with the
// built-in table.
const char* LookupErrorSlot(std::span<const std::uint32_t> index, std::span<const char* const> slots,
                            ZKRESULT code);

}  // namespace zk
