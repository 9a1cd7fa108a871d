/*
 * Compares formatted text with fixed results for numbers, texts, pointers and UTF conversion.
 * Format and FormatWide return just the text; FormatV also clears a flag when the format and its
 * arguments disagree, and puts a mark in the text where an argument is missing or of the wrong
 * kind.
 */
#include "foundation/format.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

TEST(Format, IntegersTakeTheWidthsOfThe32BitSystem) {
  struct Case {
    std::string expected;
    std::string got;
  };
  // The low 32 bits are 0x34567890, which is 878082192; the whole value is 78187493520.
  const std::uint64_t big = 0x1234567890ULL;
  const Case cases[] = {
      {"4294967295", zk::Format("%lu", std::uint32_t{0xFFFFFFFF})},
      {"878082192", zk::Format("%lu", big)},  // "l" is 32 bits: the high bits are not read
      {"78187493520", zk::Format("%I64u", big)},
      {"78187493520", zk::Format("%llu", big)},
      {"-1", zk::Format("%d", std::uint32_t{0xFFFFFFFF})},
      {"65535", zk::Format("%hu", -1)},
      {"00AB", zk::Format("%04X", 0xab)},
      {"0x1f", zk::Format("%#x", 31)},
      {"  -42|", zk::Format("%5d|", -42)},
      {"-42  |", zk::Format("%-5d|", -42)},
      {"   7", zk::Format("%*d", 4, 7)},
      {"100%", zk::Format("%d%%", 100)},
      {"1.50", zk::Format("%.2f", 1.5)},
  };
  for (const auto& c : cases) EXPECT_EQ(c.expected, c.got);
}

TEST(Format, TextsCharactersAndPointers) {
  EXPECT_EQ("a=[abc] b=[  xy] c=[ab]", zk::Format("a=[%s] b=[%4s] c=[%.2s]", "abc", std::string("xy"), "abcd"));
  EXPECT_EQ("wide: \xE6\x97\xA5", zk::Format("wide: %S", u"\u65E5"));
  EXPECT_EQ("Z", zk::Format("%c", 'Z'));
  EXPECT_EQ("(null)", zk::Format("%s", static_cast<const char*>(nullptr)));
  std::string p = zk::Format("%p", reinterpret_cast<const void*>(std::uintptr_t{0xABC}));
  // A pointer is padded to two digits per byte: with 8-byte pointers, 13 zeros and then ABC.
  EXPECT_EQ(std::string(2 * sizeof(void*) - 3, '0') + "ABC", p);
}

TEST(Format, WideFormatsTakeWideTexts) {
  EXPECT_EQ(u"ファイル12(3)", zk::FormatWide(u"ファイル%lu(%lu)", 12u, 3u));
  EXPECT_EQ(u"[\u65E5本]", zk::FormatWide(u"[%s]", u"\u65E5本"));
  EXPECT_EQ(u"[abc]", zk::FormatWide(u"[%s]", "abc"));
}

TEST(Format, MismatchesPrintAMarkAndAreReported) {
  struct Case {
    const char* format;
    std::string expected;
  };
  // Set to true again before each call, so that an earlier failure cannot pass for a later one.
  bool ok = true;
  std::string s = zk::FormatV("%s", std::initializer_list<zk::FormatArg>{42}, &ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ("<?>", s);

  ok = true;
  s = zk::FormatV("%d and %d", std::initializer_list<zk::FormatArg>{1}, &ok);
  EXPECT_FALSE(ok) << "a missing argument is not read";
  EXPECT_EQ("1 and <?>", s);

  ok = true;
  s = zk::FormatV("%d", std::initializer_list<zk::FormatArg>{1, 2}, &ok);
  EXPECT_FALSE(ok) << "an argument left over is reported";

  ok = true;
  s = zk::FormatV("x%n", std::initializer_list<zk::FormatArg>{nullptr}, &ok);
  EXPECT_FALSE(ok) << "%n writes nothing";
  EXPECT_EQ("x<?>", s);

  ok = true;
  s = zk::FormatV("trailing %", {}, &ok);
  EXPECT_FALSE(ok);
}

TEST(Format, Utf8AndUtf16RoundTrip) {
  // The last character lies above U+FFFF: two units in UTF-16, four bytes in UTF-8.
  const std::u16string text = u"A\u00E9\u65E5\U0001F600";
  EXPECT_EQ(text, zk::Utf8ToUtf16(zk::Utf16ToUtf8(text)));
  // The literal is split because the A would otherwise be read as another hex digit.
  EXPECT_EQ(u"\uFFFDA", zk::Utf8ToUtf16("\xC0" "A")) << "an overlong lead byte becomes one replacement";
  EXPECT_EQ("\xEF\xBF\xBD", zk::Utf16ToUtf8(u"\xD800")) << "a lone surrogate becomes one replacement";
}

}  // namespace
