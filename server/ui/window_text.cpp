/*
 * Converts text between Qt's strings, the engine's UTF-16 strings and code page 932 bytes. The
 * QString and ZKString conversions carry UTF-16 across directly, while the code page ones hold an
 * iconv descriptor in Converter for the length of one call. Decoding appends chunk after chunk to
 * a growing string. Encoding goes character by character into the caller's buffer, so that it can
 * stop at a whole character.
 */
#include "server/ui/window_text.h"

#include <iconv.h>
#include <string.h>

#include <cerrno>

#include <vector>

namespace winkit {
namespace {

// One iconv conversion of a whole text; false when iconv lacks the code page.
class Converter {
 public:
  Converter(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
  ~Converter() {
    if (ok()) iconv_close(cd_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  // iconv_open reports failure as (iconv_t)-1, a value the destructor must not pass to
  // iconv_close.
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  iconv_t get() const { return cd_; }

 private:
  iconv_t cd_;
};

}  // namespace

QString ToQString(const ZKString& text) {
  const char16_t* w = text.c_wstr();
  return w ? QString::fromUtf16(w, static_cast<qsizetype>(text.Length())) : QString();
}

ZKString ToZKString(const QString& text) {
  if (text.isNull()) return ZKString();
  // A length of 0 takes the whole (empty) text.
  return ZKString(reinterpret_cast<const char16_t*>(text.utf16()), static_cast<int>(text.size()));
}

QString FromCp932(std::string_view bytes) {
  Converter cv("UTF-8", "CP932");
  // Without the code page each byte becomes one Latin-1 character, so ASCII text stays readable.
  if (!cv.ok()) return QString::fromLatin1(bytes.data(), static_cast<qsizetype>(bytes.size()));
  std::string out;
  char* in = const_cast<char*>(bytes.data());
  std::size_t inLeft = bytes.size();
  char chunk[256];
  while (inLeft > 0) {
    char* o = chunk;
    std::size_t oLeft = sizeof chunk;
    const std::size_t r = iconv(cv.get(), &in, &inLeft, &o, &oLeft);
    // What iconv wrote before it stopped is kept first. E2BIG means only that the chunk is full,
    // and the loop goes on from the advanced in; for other errors the step over one byte below
    // keeps the loop moving.
    out.append(chunk, static_cast<std::size_t>(o - chunk));
    if (r == static_cast<std::size_t>(-1) && errno != E2BIG) {
      out += "\xEF\xBF\xBD";  // U+FFFD for a byte that does not decode
      ++in;
      --inLeft;
    }
  }
  return QString::fromUtf8(out.data(), static_cast<qsizetype>(out.size()));
}

std::size_t ToCp932Secret(const QString& text, std::span<char> buffer) {
  if (buffer.empty()) return 0;
  Converter cv("CP932", "UTF-16LE");
  std::size_t used = 0;
  const std::size_t room = buffer.size() - 1;
  for (qsizetype i = 0; i < text.size() && used < room; ++i) {
    // One character (a surrogate pair counts as one) at a time, so that it is never split.
    char16_t unit[2] = {text.at(i).unicode(), 0};
    std::size_t units = 1;
    if (QChar::isHighSurrogate(unit[0]) && i + 1 < text.size()) unit[1] = text.at(++i).unicode(), units = 2;
    char bytes[8];
    std::size_t n = 0;
    if (unit[0] < 0x80) {
      bytes[0] = static_cast<char>(unit[0]);
      n = 1;
    } else if (cv.ok()) {
      char* in = reinterpret_cast<char*>(unit);
      std::size_t inLeft = units * 2;
      char* o = bytes;
      std::size_t oLeft = sizeof bytes;
      // Puts the converter back into its initial state, so that a character that failed earlier
      // cannot affect this one.
      iconv(cv.get(), nullptr, nullptr, nullptr, nullptr);
      if (iconv(cv.get(), &in, &inLeft, &o, &oLeft) != static_cast<std::size_t>(-1)) n = sizeof bytes - oLeft;
    }
    if (n == 0) bytes[0] = '?', n = 1;
    // With a 4-byte buffer room is 3: one double-byte character makes used 2, a second needs 2
    // bytes where 1 is left, so the text ends there and the NUL goes to index 2.
    if (n > room - used) {
      WipeMemory(bytes, sizeof bytes);
      break;
    }
    memcpy(buffer.data() + used, bytes, n);
    used += n;
    WipeMemory(bytes, sizeof bytes);
    WipeMemory(unit, sizeof unit);
  }
  buffer[used] = '\0';
  return used;
}

void WipeMemory(void* data, std::size_t size) {
  if (data && size) explicit_bzero(data, size);
}

}  // namespace winkit
