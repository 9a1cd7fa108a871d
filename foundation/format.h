// The engine's printf-style formatter, with typed arguments.
//
// Engine formats were written for a 32-bit system: "%lu" is a 32-bit value there, "%s" in a wide
// format is a wide text, "%I64u" is 64 bits. Passing such formats to the C library on 64-bit Linux
// would read the wrong widths, so every engine format goes through this formatter instead. Each
// argument carries its kind; a conversion that does not fit its argument, or has none, prints "<?>"
// and marks the result as not well formed, never reading past what was passed.
//
// Length modifiers follow the 32-bit system: none, "l" and "I32" are 32 bits, "h" 16, "hh" 8,
// "ll", "L", "q", "j" and "I64" 64 bits, "z", "t" and "I" pointer-sized. "%n" is refused.
// Texts are converted between narrow and wide as UTF-8 and UTF-16 when the output's kind differs.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace zk {

class FormatArg {
 public:
  enum class Kind : std::uint8_t { Signed, Unsigned, Double, NarrowText, WideText, Pointer };

  template <class T>
    requires(std::is_integral_v<T> && std::is_signed_v<T>)
  FormatArg(T v) : kind_(Kind::Signed), s_(v) {}  // NOLINT(google-explicit-constructor)
  template <class T>
    requires(std::is_integral_v<T> && std::is_unsigned_v<T>)
  FormatArg(T v) : kind_(Kind::Unsigned), u_(v) {}  // NOLINT
  template <class T>
    requires std::is_enum_v<T>
  FormatArg(T v) : FormatArg(static_cast<std::underlying_type_t<T>>(v)) {}  // NOLINT
  FormatArg(double v) : kind_(Kind::Double), d_(v) {}                         // NOLINT
  FormatArg(const char* v) : kind_(Kind::NarrowText), n_(v ? v : "(null)") {}  // NOLINT
  FormatArg(char* v) : FormatArg(static_cast<const char*>(v)) {}              // NOLINT
  FormatArg(const std::string& v) : kind_(Kind::NarrowText), n_(v) {}         // NOLINT
  FormatArg(std::string_view v) : kind_(Kind::NarrowText), n_(v) {}           // NOLINT
  FormatArg(const char16_t* v) : kind_(Kind::WideText), w_(v ? v : u"(null)") {}  // NOLINT
  FormatArg(char16_t* v) : FormatArg(static_cast<const char16_t*>(v)) {}          // NOLINT
  FormatArg(const std::u16string& v) : kind_(Kind::WideText), w_(v) {}            // NOLINT
  FormatArg(std::u16string_view v) : kind_(Kind::WideText), w_(v) {}              // NOLINT
  FormatArg(const void* v) : kind_(Kind::Pointer), p_(v) {}                       // NOLINT
  FormatArg(std::nullptr_t) : kind_(Kind::Pointer), p_(nullptr) {}                // NOLINT

  Kind kind() const { return kind_; }
  std::int64_t AsSigned() const { return kind_ == Kind::Unsigned ? static_cast<std::int64_t>(u_) : s_; }
  std::uint64_t AsUnsigned() const { return kind_ == Kind::Signed ? static_cast<std::uint64_t>(s_) : u_; }
  double AsDouble() const { return d_; }
  std::string_view Narrow() const { return n_; }
  std::u16string_view Wide() const { return w_; }
  const void* Pointer() const { return p_; }
  bool IsInteger() const { return kind_ == Kind::Signed || kind_ == Kind::Unsigned; }
  bool IsText() const { return kind_ == Kind::NarrowText || kind_ == Kind::WideText; }

 private:
  Kind kind_;
  union {
    std::int64_t s_;
    std::uint64_t u_;
    double d_;
    const void* p_;
  };
  std::string_view n_;
  std::u16string_view w_;
};

// Formats into a narrow (UTF-8 or code-page bytes) text. *wellFormed, when given, is set to false
// when a conversion did not match its argument, an argument was missing or left over.
std::string FormatV(std::string_view format, std::span<const FormatArg> args, bool* wellFormed = nullptr);
// The same for a wide format: "%s" and "%c" take wide texts and characters here, as in the engine's
// wide formats; narrow texts are accepted too and widened from UTF-8.
std::u16string FormatWideV(std::u16string_view format, std::span<const FormatArg> args,
                           bool* wellFormed = nullptr);

template <class... A>
std::string Format(std::string_view format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return FormatV(format, {});
  } else {
    const FormatArg list[] = {FormatArg(args)...};
    return FormatV(format, list);
  }
}

template <class... A>
std::u16string FormatWide(std::u16string_view format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return FormatWideV(format, {});
  } else {
    const FormatArg list[] = {FormatArg(args)...};
    return FormatWideV(format, list);
  }
}

// UTF-8 <-> UTF-16 for the formatter's own text conversions; bad sequences become U+FFFD.
std::u16string Utf8ToUtf16(std::string_view text);
std::string Utf16ToUtf8(std::u16string_view text);

}  // namespace zk
