/*
 * Formats printf-style texts from a list of typed arguments, in bytes or in UTF-16 units, and
 * converts between UTF-8 and UTF-16. The formatter copies literal runs, parses what follows each
 * '%' into a Spec and converts the next argument by it. Numbers go through snprintf with a rebuilt
 * format, texts through the code's own padding, and a text in the other encoding is converted
 * first. An argument of the wrong kind or a missing one prints a marker and clears the well-formed
 * flag, and formatting goes on; a specification that cannot be parsed ends the output.
 */
#include "foundation/format.h"

#include <cstdio>

namespace zk {
namespace {

constexpr std::string_view kBad = "<?>";

struct Spec {
  std::string flags;
  // -1 means not given, which differs from 0: "%.0s" prints no text, while "%s" prints all of it.
  int width = -1;
  int precision = -1;
  int bits = 32;  // integer width of the argument as the 32-bit system passes it
  bool wideText = false;  // "l"/"w" before c or s, or S/C: a wide text is expected
  char conversion = 0;
};

template <class CharT>
void AppendAscii(std::basic_string<CharT>& out, std::string_view s) {
  // The step through unsigned char keeps a byte above 0x7F from being sign-extended into a 16-bit
  // unit.
  for (char c : s) out.push_back(static_cast<CharT>(static_cast<unsigned char>(c)));
}

template <class CharT>
void Pad(std::basic_string<CharT>& out, std::size_t n, CharT c) {
  out.append(n, c);
}

// Appends a text with width and precision (counted in the output's units).
template <class CharT>
void AppendText(std::basic_string<CharT>& out, std::basic_string_view<CharT> text, const Spec& spec) {
  // The cut comes before the padding is computed, so "%6.3s" with "abcdef" gives three blanks and
  // "abc". Sizes are units: "é" counts as two in UTF-8 output and one in UTF-16.
  if (spec.precision >= 0 && text.size() > static_cast<std::size_t>(spec.precision))
    text = text.substr(0, static_cast<std::size_t>(spec.precision));
  std::size_t pad = spec.width > 0 && static_cast<std::size_t>(spec.width) > text.size()
                        ? static_cast<std::size_t>(spec.width) - text.size()
                        : 0;
  // Only '-' matters for texts; with a '0' flag they are still padded with blanks.
  bool left = spec.flags.find('-') != std::string::npos;
  if (!left) Pad(out, pad, CharT(' '));
  out.append(text);
  if (left) Pad(out, pad, CharT(' '));
}

// Reads the low bits of v as a signed number. With 16 bits, 0xFFFF ^ 0x8000 is 0x7FFF, and minus
// 0x8000 that is -1; 0x7FFF comes back unchanged.
std::int64_t SignExtend(std::uint64_t v, int bits) {
  // Also avoids a shift by 64, which the language leaves undefined.
  if (bits >= 64) return static_cast<std::int64_t>(v);
  std::uint64_t mask = (std::uint64_t{1} << bits) - 1;
  v &= mask;
  std::uint64_t sign = std::uint64_t{1} << (bits - 1);
  return static_cast<std::int64_t>((v ^ sign) - sign);
}

// The unsigned counterpart of SignExtend: with 8 bits, 0x1FF becomes 0xFF.
std::uint64_t Truncate(std::uint64_t v, int bits) {
  return bits >= 64 ? v : v & ((std::uint64_t{1} << bits) - 1);
}

// Rebuilds a format for a single value. The length text must match the type of value, "ll" for the
// 64-bit integers and none for a double, whatever modifier the caller's format had.
std::string CFormat(const Spec& spec, const char* length, auto value) {
  std::string f = "%" + spec.flags;
  if (spec.width >= 0) f += std::to_string(spec.width);
  if (spec.precision >= 0) f += "." + std::to_string(spec.precision);
  f += length;
  f += spec.conversion;
  char small[128];
  // snprintf returns the full length even when the text was cut, so a second call with a buffer of
  // exactly that size plus the zero is enough.
  int n = std::snprintf(small, sizeof small, f.c_str(), value);
  if (n < 0) return std::string(kBad);
  if (static_cast<std::size_t>(n) < sizeof small) return std::string(small, static_cast<std::size_t>(n));
  std::string big(static_cast<std::size_t>(n) + 1, '\0');
  std::snprintf(big.data(), big.size(), f.c_str(), value);
  big.resize(static_cast<std::size_t>(n));
  return big;
}

// Holds only views, so the format and the arguments must outlive it. The argument cursor and the
// flag are not reset, so each object serves one Run.
template <class CharT>
class Formatter {
 public:
  Formatter(std::basic_string_view<CharT> format, std::span<const FormatArg> args)
      : format_(format), args_(args) {}

  std::basic_string<CharT> Run(bool* wellFormed) {
    std::basic_string<CharT> out;
    out.reserve(format_.size() + 16 * args_.size());
    std::size_t i = 0;
    while (i < format_.size()) {
      CharT c = format_[i];
      if (c != CharT('%')) {
        // A literal run is copied in one piece up to the next '%' or the end.
        std::size_t next = format_.find(CharT('%'), i);
        if (next == std::basic_string_view<CharT>::npos) next = format_.size();
        out.append(format_.substr(i, next - i));
        i = next;
        continue;
      }
      ++i;
      if (i < format_.size() && format_[i] == CharT('%')) {
        out.push_back(CharT('%'));
        ++i;
        continue;
      }
      Spec spec;
      // A lone '%' at the end also lands here. After a failure the position is not a sound place
      // to resume, so the rest of the format is dropped.
      if (!ParseSpec(i, spec)) {
        ok_ = false;
        AppendAscii(out, kBad);
        break;
      }
      Convert(out, spec);
    }
    // Arguments left over clear the flag too, though the text is still returned.
    if (next_ != args_.size()) ok_ = false;
    if (wellFormed) *wellFormed = ok_;
    return out;
  }

 private:
  static bool IsDigit(CharT c) { return c >= CharT('0') && c <= CharT('9'); }

  // Every argument is taken in order through this cursor, including those for '*'; "%*.*f" takes
  // width, precision and then the value.
  const FormatArg* NextArg() {
    if (next_ >= args_.size()) return nullptr;
    return &args_[next_++];
  }

  int StarValue() {
    const FormatArg* a = NextArg();
    if (!a || !a->IsInteger()) {
      ok_ = false;
      return -1;
    }
    return static_cast<int>(SignExtend(a->AsUnsigned(), 32));
  }

  // On entry i is just after the '%'; on success it is just after the conversion letter.
  bool ParseSpec(std::size_t& i, Spec& spec) {
    // Past the end this yields 0, which matches no flag, digit or modifier, so the tests need no
    // bounds checks and the end is caught at the conversion letter.
    auto at = [&](std::size_t k) -> CharT { return k < format_.size() ? format_[k] : CharT(0); };
    while (at(i) == CharT('-') || at(i) == CharT('+') || at(i) == CharT(' ') || at(i) == CharT('#') ||
           at(i) == CharT('0')) {
      spec.flags.push_back(static_cast<char>(at(i)));
      ++i;
    }
    if (at(i) == CharT('*')) {
      int w = StarValue();
      // A negative '*' width means left alignment: -8 becomes the '-' flag and width 8. -1 is also
      // StarValue's failure answer and stays "no width".
      if (w < 0) {
        spec.flags.push_back('-');
        w = w == -1 ? -1 : -w;
      }
      spec.width = w;
      ++i;
    } else {
      while (IsDigit(at(i))) {
        spec.width = (spec.width < 0 ? 0 : spec.width) * 10 + static_cast<int>(at(i) - CharT('0'));
        // The limit is tested after each digit, which keeps the next multiplication by ten within
        // an int.
        if (spec.width > 100000) return false;
        ++i;
      }
    }
    if (at(i) == CharT('.')) {
      ++i;
      // A dot without digits means precision 0. A negative '*' value counts as not given, since
      // CFormat and AppendText skip negative precisions.
      spec.precision = 0;
      if (at(i) == CharT('*')) {
        spec.precision = StarValue();
        ++i;
      } else {
        while (IsDigit(at(i))) {
          spec.precision = spec.precision * 10 + static_cast<int>(at(i) - CharT('0'));
          if (spec.precision > 100000) return false;
          ++i;
        }
      }
    }
    // Length modifiers of the 32-bit system.
    CharT c = at(i);
    if (c == CharT('h')) {
      spec.bits = 16;
      ++i;
      if (at(i) == CharT('h')) {
        spec.bits = 8;
        ++i;
      }
    } else if (c == CharT('l')) {
      ++i;
      if (at(i) == CharT('l')) {
        spec.bits = 64;
        ++i;
      } else {
        spec.wideText = true;  // %lc, %ls; for integers "l" stays 32 bits
      }
    } else if (c == CharT('L') || c == CharT('q') || c == CharT('j')) {
      spec.bits = 64;
      ++i;
    } else if (c == CharT('z') || c == CharT('t')) {
      spec.bits = 64;
      ++i;
    } else if (c == CharT('w')) {
      spec.wideText = true;
      ++i;
    } else if (c == CharT('I')) {
      ++i;
      if (at(i) == CharT('6') && at(i + 1) == CharT('4')) {
        spec.bits = 64;
        i += 2;
      } else if (at(i) == CharT('3') && at(i + 1) == CharT('2')) {
        spec.bits = 32;
        i += 2;
      } else {
        // "I" without a number takes 64 bits here, like "z" and "t".
        spec.bits = 64;
      }
    }
    CharT conv = at(i);
    // Beyond ASCII, the cast to char could turn a wide unit into an unrelated conversion letter. A
    // negative char becomes a huge unsigned value and is refused as well.
    if (conv == CharT(0) || static_cast<std::uint32_t>(conv) > 0x7F) return false;
    spec.conversion = static_cast<char>(conv);
    ++i;
    return true;
  }

  void Bad(std::basic_string<CharT>& out) {
    ok_ = false;
    AppendAscii(out, kBad);
  }

  void Convert(std::basic_string<CharT>& out, Spec& spec) {
    switch (spec.conversion) {
      case 'd':
      case 'i':
      case 'u':
      case 'x':
      case 'X':
      case 'o': {
        const FormatArg* a = NextArg();
        if (!a || !a->IsInteger()) return Bad(out);
        // The argument is first reduced to the width the format names, then printed as 64 bits:
        // "%hd" with 0xFFFF prints -1, and "%u" with -1 prints 4294967295.
        if (spec.conversion == 'd' || spec.conversion == 'i')
          AppendAscii(out, CFormat(spec, "ll", static_cast<long long>(SignExtend(a->AsUnsigned(), spec.bits))));
        else
          AppendAscii(out, CFormat(spec, "ll", static_cast<unsigned long long>(Truncate(a->AsUnsigned(), spec.bits))));
        return;
      }
      case 'e':
      case 'E':
      case 'f':
      case 'F':
      case 'g':
      case 'G':
      case 'a':
      case 'A': {
        const FormatArg* a = NextArg();
        // There is no conversion between kinds: an integer given to "%f" prints the marker, but is
        // still used up.
        if (!a || a->kind() != FormatArg::Kind::Double) return Bad(out);
        AppendAscii(out, CFormat(spec, "", a->AsDouble()));
        return;
      }
      case 'p': {
        const FormatArg* a = NextArg();
        if (!a) return Bad(out);
        std::uint64_t v;
        if (a->kind() == FormatArg::Kind::Pointer)
          v = reinterpret_cast<std::uintptr_t>(a->Pointer());
        else if (a->IsInteger())
          v = a->AsUnsigned();
        else
          return Bad(out);
        char buf[32];
        // Zero-filled to two digits per byte of a pointer, 16 digits in a 64-bit build.
        std::snprintf(buf, sizeof buf, "%0*llX", static_cast<int>(2 * sizeof(void*)), static_cast<unsigned long long>(v));
        Spec text = spec;
        // Width and '-' still apply, but a precision would cut digits off the address.
        text.precision = -1;
        AppendText<CharT>(out, Widen(buf), text);
        return;
      }
      case 'c':
      case 'C': {
        const FormatArg* a = NextArg();
        if (!a || !a->IsInteger()) return Bad(out);
        std::basic_string<CharT> one;
        std::uint64_t v = a->AsUnsigned();
        if constexpr (sizeof(CharT) == 1) {
          // In byte output a wide character is one UTF-16 unit and may take up to three bytes of
          // UTF-8; otherwise the low byte is written as it is.
          if (spec.wideText || spec.conversion == 'C') {
            one = Utf16ToUtf8(std::u16string(1, static_cast<char16_t>(v)));
          } else {
            one.push_back(static_cast<char>(v));
          }
        } else {
          one.push_back(static_cast<char16_t>(v));
        }
        Spec text = spec;
        text.precision = -1;
        AppendText<CharT>(out, one, text);
        return;
      }
      case 's':
      case 'S': {
        const FormatArg* a = NextArg();
        if (!a || !a->IsText()) return Bad(out);
        // The kind of the argument decides how it is read, not the case of the letter or an "l" or
        // "w". Conversion comes before AppendText, so width and precision count output units.
        if constexpr (sizeof(CharT) == 1) {
          if (a->kind() == FormatArg::Kind::NarrowText) {
            AppendText<char>(out, a->Narrow(), spec);
          } else {
            std::string n = Utf16ToUtf8(a->Wide());
            AppendText<char>(out, n, spec);
          }
        } else {
          if (a->kind() == FormatArg::Kind::WideText) {
            AppendText<char16_t>(out, a->Wide(), spec);
          } else {
            std::u16string w = Utf8ToUtf16(a->Narrow());
            AppendText<char16_t>(out, w, spec);
          }
        }
        return;
      }
      default:  // %n and unknown conversions print nothing of the arguments
        // No argument is taken, so the next conversion gets it: "%n %d" with 5 prints "<?> 5".
        return Bad(out);
    }
  }

  static std::basic_string<CharT> Widen(std::string_view s) {
    std::basic_string<CharT> w;
    AppendAscii(w, s);
    return w;
  }

  std::basic_string_view<CharT> format_;
  std::span<const FormatArg> args_;
  std::size_t next_ = 0;
  bool ok_ = true;
};

}  // namespace

std::string FormatV(std::string_view format, std::span<const FormatArg> args, bool* wellFormed) {
  return Formatter<char>(format, args).Run(wellFormed);
}

std::u16string FormatWideV(std::u16string_view format, std::span<const FormatArg> args, bool* wellFormed) {
  return Formatter<char16_t>(format, args).Run(wellFormed);
}

// Malformed input never fails; each byte that starts no valid sequence becomes U+FFFD. The
// reserved size is enough, since no sequence yields more units than it has bytes.
std::u16string Utf8ToUtf16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    char32_t cp;
    std::size_t len;
    if (c < 0x80) {
      cp = c;
      len = 1;
    } else if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F;
      len = 2;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F;
      len = 3;
    } else if ((c & 0xF8) == 0xF0) {
      cp = c & 0x07;
      len = 4;
    } else {
      out.push_back(u'\uFFFD');
      ++i;
      continue;
    }
    // A sequence cut off by the end of the text is malformed, and the loop then reads nothing past
    // it.
    bool good = i + len <= s.size();
    for (std::size_t k = 1; good && k < len; ++k) {
      unsigned char t = static_cast<unsigned char>(s[i + k]);
      if ((t & 0xC0) != 0x80) good = false;
      else cp = (cp << 6) | (t & 0x3F);
    }
    // The smallest code point for each length, indexed by len, to refuse overlong forms: C0 80
    // decodes to 0, below 0x80.
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (!good || cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      out.push_back(u'\uFFFD');
      // Only one byte is skipped, so valid text right after a broken lead byte survives: E2 41
      // gives U+FFFD and "A".
      ++i;
      continue;
    }
    if (cp >= 0x10000) {
      // Splits the 20 bits left after the subtraction: U+1F600 leaves 0xF600, giving D83D and
      // DE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += len;
  }
  return out;
}

std::string Utf16ToUtf8(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char32_t cp = s[i];
    // A high surrogate counts only with a low one right after it; D83D DE00 joins to U+1F600 and
    // uses up both units.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      // An unpaired surrogate has no valid UTF-8 form and is written as U+FFFD.
      cp = 0xFFFD;
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      // Three bytes carry 4, 6 and 6 bits: U+20AC becomes E2 82 AC.
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

}  // namespace zk
