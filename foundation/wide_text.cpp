/*
 * Measures, compares, classifies and parses NUL-terminated UTF-16 text one unit at a time. The
 * pointer arguments are dereferenced at once, so they must not be null.
 */
#include "foundation/wide_text.h"

#include <climits>
#include <cstdint>

namespace zk {

std::size_t StrLen16(const char16_t* s) {
  std::size_t n = 0;
  while (s[n]) ++n;
  return n;
}

int StrCmp16(const char16_t* a, const char16_t* b) {
  while (*a && *a == *b) {
    ++a;
    ++b;
  }
  // Both units are widened to int first, so the difference cannot overflow. If one text is a
  // prefix of the other, its NUL makes it the smaller.
  return static_cast<int>(*a) - static_cast<int>(*b);
}

bool IsSpace16(char16_t c) {
  // NUL falls in this range and is not a space, which ends the skipping loop in StrToInt16 at the
  // end of the text.
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  switch (c) {
    case 0x0085: case 0x00A0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

int StrToInt16(const char16_t* s) {
  while (IsSpace16(*s)) ++s;
  bool negative = false;
  if (*s == u'+' || *s == u'-') negative = *s++ == u'-';
  std::int64_t value = 0;
  for (; *s >= u'0' && *s <= u'9'; ++s) {
    value = value * 10 + (*s - u'0');
    // The cap is one above INT_MAX so that its negation is exactly INT_MIN: "-99999999999" gives
    // -2147483648, and the same digits without the sign give 2147483647.
    if (value > std::int64_t{INT_MAX} + 1) value = std::int64_t{INT_MAX} + 1;  // keep it bounded
  }
  if (negative) return static_cast<int>(-value);
  return value > INT_MAX ? INT_MAX : static_cast<int>(value);
}

}  // namespace zk
