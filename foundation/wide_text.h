// Helpers for NUL-terminated UTF-16 text (char16_t), independent of the C library's locale:
// the engine's wide text is UTF-16 whatever the host's wchar_t is.
#pragma once

#include <cstddef>

namespace zk {

std::size_t StrLen16(const char16_t* s);
// Compares by UTF-16 units: negative, 0 or positive.
int StrCmp16(const char16_t* a, const char16_t* b);
// White space: the characters of Unicode's White_Space property.
bool IsSpace16(char16_t c);
// Leading white space, an optional sign and decimal digits; saturates at the int range.
int StrToInt16(const char16_t* s);

}  // namespace zk
