// Case mapping of UTF-16 characters and the double-byte lead and trail byte ranges.
#include <algorithm>
#include <array>
#include <cstdint>

#include "foundation/code_page.h"

namespace {

// A range first-last of characters with a step: u changes by delta when (u - first) is a multiple
// of step. Sorted and disjoint, grouped by the high byte.
struct CaseRange {
  std::uint16_t first;
  std::uint16_t last;
  // At least 1: ApplyRanges takes a remainder by it and the loop in CpLowerCase advances by it.
  std::uint16_t step;
  // Distance from the lower to the upper form, positive where the capital has the higher code:
  // 0x00FF + 121 = 0x0178.
  std::int16_t delta;
};

// A step above 1 skips the characters between: 0x0188 to 0x018C by 4 covers just those two. A
// range under a new high byte also needs a case in HighByteCanChange, or CpConvertCase returns
// before reaching it.
constexpr CaseRange kCaseRanges[] = {
    // 00
    {0x0061, 0x007A, 1, -32}, {0x00E0, 0x00F6, 1, -32}, {0x00F8, 0x00FE, 1, -32}, {0x00FF, 0x00FF, 1, +121},
    // 01
    {0x0101, 0x012F, 2, -1}, {0x0133, 0x0137, 2, -1}, {0x013A, 0x0148, 2, -1}, {0x014B, 0x0177, 2, -1},
    {0x017A, 0x017E, 2, -1}, {0x0183, 0x0185, 2, -1}, {0x0188, 0x018C, 4, -1}, {0x0192, 0x0199, 7, -1},
    {0x01A1, 0x01A5, 2, -1}, {0x01A8, 0x01AD, 5, -1}, {0x01B0, 0x01B0, 1, -1}, {0x01B4, 0x01B6, 2, -1},
    {0x01B9, 0x01BD, 4, -1}, {0x01C6, 0x01CC, 3, -2}, {0x01CE, 0x01DC, 2, -1}, {0x01DD, 0x01DD, 1, -79},
    {0x01DF, 0x01EF, 2, -1}, {0x01F3, 0x01F3, 1, -2}, {0x01F5, 0x01F5, 1, -1}, {0x01FB, 0x01FF, 2, -1},
    // 02
    {0x0201, 0x0217, 2, -1}, {0x0253, 0x0253, 1, -210}, {0x0254, 0x0254, 1, -206}, {0x0256, 0x0257, 1, -205},
    {0x0259, 0x0259, 1, -202}, {0x025B, 0x025B, 1, -203}, {0x0260, 0x0260, 1, -205}, {0x0263, 0x0263, 1, -207},
    {0x0268, 0x0268, 1, -209}, {0x0269, 0x026F, 6, -211}, {0x0272, 0x0272, 1, -213}, {0x0275, 0x0275, 1, -214},
    {0x0283, 0x0288, 5, -218}, {0x028A, 0x028B, 1, -217}, {0x0292, 0x0292, 1, -219},
    // 03
    {0x03AC, 0x03AC, 1, -38}, {0x03AD, 0x03AF, 1, -37}, {0x03B1, 0x03C1, 1, -32}, {0x03C3, 0x03CB, 1, -32},
    {0x03CC, 0x03CC, 1, -64}, {0x03CD, 0x03CE, 1, -63}, {0x03E3, 0x03EF, 2, -1},
    // 04
    {0x0430, 0x044F, 1, -32}, {0x0451, 0x045C, 1, -80}, {0x045E, 0x045F, 1, -80}, {0x0461, 0x0481, 2, -1},
    {0x0491, 0x04BF, 2, -1}, {0x04C2, 0x04C2, 1, -1}, {0x04C4, 0x04CC, 4, -1}, {0x04D1, 0x04EB, 2, -1},
    {0x04EF, 0x04F5, 2, -1}, {0x04F9, 0x04F9, 1, -1},
    // 05
    {0x0561, 0x0586, 1, -48},
    // 10
    {0x10D0, 0x10F5, 1, -48},
    // 1E
    {0x1E01, 0x1E95, 2, -1}, {0x1EA1, 0x1EF9, 2, -1},
    // 1F
    {0x1F00, 0x1F07, 1, +8}, {0x1F10, 0x1F15, 1, +8}, {0x1F20, 0x1F27, 1, +8}, {0x1F30, 0x1F37, 1, +8},
    {0x1F40, 0x1F45, 1, +8}, {0x1F51, 0x1F57, 2, +8}, {0x1F60, 0x1F67, 1, +8}, {0x1F70, 0x1F71, 1, +74},
    {0x1F72, 0x1F75, 1, +86}, {0x1F76, 0x1F77, 1, +100}, {0x1F78, 0x1F79, 1, +128}, {0x1F7A, 0x1F7B, 1, +112},
    {0x1F7C, 0x1F7D, 1, +126}, {0x1FB0, 0x1FB1, 1, +8}, {0x1FD0, 0x1FD1, 1, +8}, {0x1FE0, 0x1FE1, 1, +8},
    {0x1FE5, 0x1FE5, 1, +7},
    // 21
    {0x2170, 0x217F, 1, -16},
    // 24
    {0x24D0, 0x24E9, 1, -26},
    // FF
    {0xFF41, 0xFF5A, 1, -32},
};

// Checked at compile time because the binary search in ApplyRanges gives wrong answers on unsorted
// or overlapping ranges. Ranges may touch, as 0x03CB and 0x03CC do.
constexpr bool RangesSorted() {
  for (std::size_t i = 1; i < std::size(kCaseRanges); ++i)
    if (kCaseRanges[i].first <= kCaseRanges[i - 1].last) return false;
  return true;
}
static_assert(RangesSorted(), "case ranges must be sorted and disjoint");

// For 0x0103 the search stops at 0x0101-0x012F; the offset 2 is a multiple of 2, so the result is
// 0x0102. For 0x0102 the offset is 1 and it stays as it is, being a capital already.
char16_t ApplyRanges(char16_t u) {
  // The first range that does not end below u; a range that starts above u leaves u unchanged.
  const CaseRange* r = std::partition_point(std::begin(kCaseRanges), std::end(kCaseRanges),
                                            [u](const CaseRange& x) { return x.last < u; });
  // The end test comes first, since a character above 0xFF5A has no range to read. 0x00F7 lies in
  // a gap: the search finds the range starting at 0x00F8.
  if (r == std::end(kCaseRanges) || r->first > u) return u;
  if ((u - r->first) % r->step != 0) return u;
  return static_cast<char16_t>(u + r->delta);
}

// Spares most scripts the search. It must name the high byte of every range and of every special
// case in CpConvertCase.
bool HighByteCanChange(char16_t u) {
  switch (u >> 8) {
    case 0x00: case 0x01: case 0x02: case 0x03: case 0x04: case 0x05:
    case 0x10: case 0x1E: case 0x1F: case 0x21: case 0x24: case 0xFF:
      return true;
    default:
      return false;
  }
}

struct ByteRange {
  std::uint8_t low;
  std::uint8_t high;
};

bool InRanges(std::uint8_t b, std::initializer_list<ByteRange> ranges) {
  for (const auto& r : ranges)
    if (b >= r.low && b <= r.high) return true;
  return false;
}

}  // namespace

// Variants other than 0 and 2 use the ranges alone. The single characters handled here are ones
// the ranges leave unchanged.
char16_t CpConvertCase(char16_t u, int variant) {
  if (!HighByteCanChange(u)) return u;
  if (variant == 2) {
    if ((u >> 8) == 0x10) return u;  // Georgian keeps its case in name comparison
    // Final sigma falls between two ranges; mapping it here makes it compare equal to 0x03C3,
    // which the ranges also take to 0x03A3.
    if (u == 0x03C2) return 0x03A3;
  } else if (variant == 0) {
    switch (u) {
      case 0x0131: return 0x0049;
      case 0x01C5: return 0x01C4;
      case 0x01C8: return 0x01C7;
      case 0x01CB: return 0x01CA;
      case 0x01F2: return 0x01F1;
      case 0x03C2: return 0x03A3;
      case 0x03D0: return 0x0392;
      case 0x03D1: return 0x0398;
      case 0x03D5: return 0x03A6;
      case 0x03D6: return 0x03A0;
      case 0x03F0: return 0x039A;
      case 0x03F1: return 0x03A1;
      default: break;
    }
  }
  return ApplyRanges(u);
}

char16_t CpLowerCase(char16_t u) {
  // Built once, on the first call, with a thread-safe initialisation; afterwards a call is one
  // array read. Characters that are not the upper form of a range keep the identity value.
  static const std::array<char16_t, 0x10000> lower = [] {
    std::array<char16_t, 0x10000> t{};
    for (std::size_t i = 0; i < t.size(); ++i) t[i] = static_cast<char16_t>(i);
    for (const auto& r : kCaseRanges) {
      for (unsigned c = r.first; c <= r.last; c += r.step) {
        // The sum wraps as an unsigned value when delta is negative; the cut to 16 bits restores
        // it, so 0x0061 - 32 gives 0x0041.
        const auto upper = static_cast<char16_t>(c + r.delta);
        if (t[upper] == upper) t[upper] = static_cast<char16_t>(c);  // the first lower form wins
      }
    }
    return t;
  }();
  return lower[u];
}

// The same four code pages have cases in the lead and trail tests below, which answer false for
// others.
bool IsDbcsCodePage(std::uint32_t codePage) {
  return codePage == 932 || codePage == 936 || codePage == 949 || codePage == 950;
}

bool IsDbcsLeadByte(std::uint8_t b, std::uint32_t codePage) {
  switch (codePage) {
    case 932: return InRanges(b, {{0x81, 0x84}, {0x87, 0x9F}, {0xE0, 0xEA}, {0xED, 0xEE}, {0xFA, 0xFC}});
    case 936: return InRanges(b, {{0x81, 0xFE}});
    case 949: return InRanges(b, {{0x81, 0xC8}, {0xCA, 0xFD}});
    case 950: return InRanges(b, {{0xA1, 0xC6}, {0xC9, 0xF9}});
    default: return false;
  }
}

// Judges the byte alone: 0x81 passes both tests in 932, so a caller must know from the preceding
// text which role it has. ASCII values can pass too, such as 0x5C in 932 and 950.
bool IsDbcsTrailByte(std::uint8_t b, std::uint32_t codePage) {
  switch (codePage) {
    case 932: return InRanges(b, {{0x40, 0xFC}});
    case 936: return InRanges(b, {{0xA1, 0xFE}});
    case 949: return InRanges(b, {{0x41, 0x5A}, {0x61, 0x7A}, {0x81, 0xFE}});
    case 950: return InRanges(b, {{0x40, 0xFE}});
    default: return false;
  }
}
