// The generated arrays of the error-text table (made at build time from data/error_texts.txt).
//
// kIndex holds one slot number per code 0 to 4000; a code without a text has slot 0. Slot 0 and
// the last slot hold the empty text; the slots in between rise with the codes. The three text
// arrays share the slots: the code-page-932 text, the same text in UTF-8, and the kinds of the
// arguments its callers pass ("u32", "i32", "text", comma-separated; empty for none).
#pragma once

#include <cstdint>

namespace zk::error_table {

inline constexpr std::uint32_t kIndexSize = 4001;

extern const std::uint32_t kSlotCount;
extern const std::uint32_t kIndex[kIndexSize];
extern const char* const kCp932[];
extern const char* const kUtf8[];
extern const char* const kSignature[];

}  // namespace zk::error_table
