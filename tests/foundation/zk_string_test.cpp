/*
 * Exercises ZKString through its public interface: null against empty text, building from wide and
 * narrow text in a code page slot, sharing between copies, indexed writes, searching, conversion
 * and formatting. Many tests run a local table of cases and compare Text() of the result, which
 * keeps a null string distinct from an empty one. The fixture loads the code pages before a test
 * and frees them after it, because the conversions between narrow and wide text depend on those
 * tables.
 */
#include "foundation/zk_string.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "code_page_fixture.h"

namespace {

// c_wstr() of a null string is a null pointer, from which std::u16string must not be built. The
// marker also makes a null result fail where the empty text is expected.
std::u16string Text(const ZKString& s) { return s.IsNull() ? u"<null>" : std::u16string(s.c_wstr()); }

class ZKStringTest : public testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so no conversion is judged without its
  // tables; TearDown still runs.
  void SetUp() override { ASSERT_TRUE(zktest::LoadStandardCodePages()); }
  void TearDown() override { FreeCodePages(); }
};

TEST_F(ZKStringTest, NullEmptyAndText) {
  ZKString null;
  EXPECT_TRUE(null.IsNull());
  EXPECT_EQ(nullptr, null.c_wstr());
  EXPECT_EQ(nullptr, null.c_str());
  ZKString empty(u"");
  ASSERT_NE(nullptr, empty.c_wstr());
  EXPECT_EQ(0u, empty.Length());
  EXPECT_TRUE(null != empty);
  EXPECT_TRUE(null == ZKString());
  // The casts choose the constructor: a bare nullptr would fit the wide and the narrow pointer
  // alike.
  EXPECT_TRUE(ZKString(static_cast<const char16_t*>(nullptr)).IsNull());
  EXPECT_TRUE(ZKString(static_cast<const char*>(nullptr)).IsNull());
  EXPECT_FALSE(ZKString(AnsiString()).IsNull()) << "an empty window string is the empty text";
}

TEST_F(ZKStringTest, Construction) {
  struct Case {
    ZKString s;
    std::u16string expected;
  };
  // The count is in units of the source, so for narrow text in bytes: three bytes of 82 A0 78 79
  // 7A give one double-byte character and x. A count of -1 or 0 reads up to the terminator.
  const Case cases[] = {
      {ZKString(u"abcdef", 3), u"abc"},
      {ZKString(u"ab\0cd", 4), u"ab"},  // stops at a NUL
      {ZKString(u"abc", -1), u"abc"},
      {ZKString("\x82\xA0xyz", 3), u"\u3042x"},
      {ZKString("\x82\xA0", 1), u"?"},  // the first byte only: a lone lead byte
      {ZKString("A\x82\xA0", 0, CP_SLOT_DOS), u"A\u3042"},
      {ZKString(AnsiString("\x83\xBF")), u"\u03B1"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.expected, Text(c.s));
  EXPECT_EQ(CP_SLOT_DOS, ZKString("a", 0, CP_SLOT_DOS).Slot());
  EXPECT_EQ(CP_SLOT_WIN, ZKString("a", 0, 0).Slot()) << "slot 0 keeps the Windows slot";
}

TEST_F(ZKStringTest, CopiesShareUntilOneWrites) {
  ZKString a(u"abc");
  ZKString b(a);
  // Equal pointers prove that both strings use one buffer; equal text alone would not.
  EXPECT_EQ(a.c_wstr(), b.c_wstr());
  b[1] = u'X';
  EXPECT_EQ(u"abc", Text(a));
  EXPECT_EQ(u"aXc", Text(b));
  ZKString c;
  c = a;
  c.MakeLower();
  c.TrimLeft();
  // This compares a with a fresh copy of itself, not with c: a can still be shared after the work
  // on c.
  EXPECT_EQ(a.c_wstr(), ZKString(a).c_wstr());
  // The caller writes through a raw pointer that the class cannot watch, so c has to part from a
  // before the buffer is handed out.
  char16_t* w = c.GetWideBuffer();
  w[0] = u'z';
  EXPECT_EQ(u"abc", Text(a));
  EXPECT_EQ(u"zbc", Text(c));
  EXPECT_EQ(nullptr, ZKString().GetWideBuffer());
}

TEST_F(ZKStringTest, CharacterWritesGrowWithBlanks) {
  struct Case {
    const char16_t* text;
    int index;
    std::u16string expected;
  };
  // Writing past the end fills the gap with blanks: index 10 on three characters adds seven blanks
  // and the x, eleven in all. An index equal to the length simply appends, and a negative one
  // changes nothing.
  const Case cases[] = {
      {u"abc", 10, u"abc       x"},
      {u"abc", 1, u"axc"},
      {u"abc", 3, u"abcx"},
      {u"", 0, u"x"},
      {u"abc", -1, u"abc"},
  };
  for (const auto& c : cases) {
    ZKString s(c.text);
    s[c.index] = u'x';
    EXPECT_EQ(c.expected, Text(s)) << c.index;
    EXPECT_EQ(c.expected.size(), s.Length());
  }
  ZKString big(u"a");
  big[9000] = u'z';
  EXPECT_EQ(9001u, big.Length());
  EXPECT_EQ(u' ', static_cast<char16_t>(big[8999]));
  EXPECT_EQ(u'z', static_cast<char16_t>(big[9000]));
  // Reading outside the text gives 0, past the end as well as before the start.
  EXPECT_EQ(0, big[9001]);
  EXPECT_EQ(0, big[-1]);
  ZKString copy(u"ab");
  // Both sides are results of operator[], so the assignment has to carry the character over, not
  // merely copy whatever stands for the position.
  copy[0] = copy[1];
  EXPECT_EQ(u"bb", Text(copy));
  ZKString null;
  // Unlike the empty string, which becomes "x" by the same write, a null string stays null.
  null[0] = u'x';
  EXPECT_TRUE(null.IsNull());
  // Writes within the capacity that the growth left.
  for (int i = 9001; i < 9100; ++i) big[i] = u'q';
  EXPECT_EQ(9100u, big.Length());
}

TEST_F(ZKStringTest, Find) {
  struct Case {
    const char16_t* text;
    const char16_t* needle;
    int start;
    bool exact;
    // Zero means no limit. Otherwise a match must start before this index: "cd" starts at 2 in
    // "abcd", so an end of 3 finds it and an end of 2 does not.
    int end;
    int expected;
  };
  // Ignoring case reaches beyond ASCII, as U+00C0 matches U+00E0. An empty needle and a negative
  // start find nothing.
  const Case cases[] = {
      {u"abc", u"c", 0, true, 0, 2},
      {u"abc", u"c", 2, true, 0, 2},  // a match at the last character is found
      {u"a", u"a", 0, true, 0, 0},
      {u"abc", u"c", 3, true, 0, -1},
      {u"abc", u"a", -1, true, 0, -1},
      {u"abcd", u"cd", 0, true, 3, 2},  // the match starts before the end and runs past it
      {u"abcd", u"cd", 0, true, 2, -1},
      {u"abcd", u"cd", 0, false, 2, -1},
      {u"abC", u"c", 0, true, 0, -1},
      {u"abC", u"c", 0, false, 0, 2},
      {u"aBcBC", u"bc", 2, false, 0, 3},
      {u"aaab", u"AAB", 0, false, 0, 1},  // a failed partial match restarts one character on
      {u"x\u00C0y", u"\u00E0", 0, false, 0, 1},
      {u"a1", u"1", 0, false, 0, 1},
      {u"ab", u"abc", 0, true, 0, -1},
      {u"abc", u"", 0, true, 0, -1},
      {u"", u"a", 0, true, 0, -1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.expected, ZKString(c.text).Find(c.needle, c.start, c.exact, c.end))
        << std::string(c.text, c.text + std::char_traits<char16_t>::length(c.text)) << " " << c.start;
  EXPECT_EQ(-1, ZKString().Find(u"a"));
  EXPECT_EQ(-1, ZKString(u"a").Find(static_cast<const char16_t*>(nullptr)));
}

TEST_F(ZKStringTest, ReplaceAndReplaceAll) {
  ZKString s(u"abcd");
  // The result is the new length, not the position after the inserted text, which would be 3 here.
  EXPECT_EQ(4, s.Replace(1, 2, ZKString(u"XY")));
  EXPECT_EQ(u"aXYd", Text(s));
  // Replacing zero characters inserts, and at an index equal to the length it appends.
  EXPECT_EQ(6, s.Replace(4, 0, ZKString(u"!!")));
  EXPECT_EQ(u"aXYd!!", Text(s));

  struct Case {
    const char16_t* text;
    const char16_t* search;
    const char16_t* replacement;
    bool exact;
    std::u16string expected;
    int count;
  };
  const Case cases[] = {
      {u"a.b.c", u".", u"..", true, u"a..b..c", 2},
      {u"abc", u"c", u"x", true, u"abx", 1},  // the last character too
      {u"c", u"c", u"", true, u"", 1},
      {u"aa", u"a", u"aa", true, u"aaaa", 2},  // the replacement is not searched again
      {u"Abab", u"a", u"x", false, u"xbxb", 2},
      {u"Abab", u"a", u"x", true, u"Abxb", 1},
      {u"abc", u"", u"x", true, u"abc", 0},
      {u"abc", u"z", u"x", true, u"abc", 0},
      {u"%1 and %1", u"%1", u"\u3042", true, u"\u3042 and \u3042", 2},
  };
  for (const auto& c : cases) {
    ZKString t(c.text);
    // Starting at -1 shows that ReplaceAll stores the count even when it replaces nothing.
    int count = -1;
    t.ReplaceAll(ZKString(c.search), ZKString(c.replacement), c.exact, &count);
    EXPECT_EQ(c.expected, Text(t));
    EXPECT_EQ(c.count, count);
  }
}

TEST_F(ZKStringTest, MidRightToInt) {
  const ZKString abcd(u"abcd");
  struct Case {
    ZKString got;
    std::u16string expected;
  };
  // A count of -1 takes the rest, and one that is too large is cut to what is there. Taking part
  // of a null string gives the empty text, not null.
  const Case cases[] = {
      {abcd.Mid(1, -1), u"bcd"}, {abcd.Mid(1, 2), u"bc"},   {abcd.Mid(2, 9), u"cd"}, {abcd.Mid(4, 1), u""},
      {abcd.Mid(0, 0), u""},     {ZKString().Mid(0, 1), u""}, {abcd.Right(9), u"abcd"}, {abcd.Right(2), u"cd"},
      {abcd.Right(0), u""},      {ZKString().Right(2), u""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.expected, Text(c.got));

  struct IntCase {
    ZKString s;
    int expected;
  };
  // Leading blanks are skipped and reading stops at the first character that is no digit, so "
  // 42x" is 42 and "x42" is 0. Values out of range are held at the limits of int.
  const IntCase ints[] = {
      {ZKString(), 0},          {ZKString(u""), 0},           {ZKString(u"-12"), -12},
      {ZKString(u"  42x"), 42}, {ZKString(u"x42"), 0},         {ZKString(u"+7"), 7},
      {ZKString(u"99999999999"), INT_MAX}, {ZKString(u"-99999999999"), INT_MIN},
  };
  for (const auto& c : ints) EXPECT_EQ(c.expected, c.s.ToInt()) << Text(c.s).size();
}

TEST_F(ZKStringTest, NarrowCopiesPerSlot) {
  ZKString s(u"a\u3042\u00E9");
  const char* win = s.GetNarrow(CP_SLOT_WIN);
  // U+00E9 has no form in this code page and becomes a question mark.
  EXPECT_STREQ("a\x82\xA0?", win);
  EXPECT_EQ(win, s.GetNarrow(CP_SLOT_WIN)) << "the copy is kept while the slot stays";
  EXPECT_EQ(win, s.c_str());
  // Another slot replaces the copy; slot 0 names the string's own slot.
  EXPECT_STREQ("", s.GetNarrow(5));
  EXPECT_STREQ("a\x82\xA0?", s.GetNarrow(0));
  EXPECT_STREQ("a\x82\xA0?", s.GetNarrow(CP_SLOT_DOS));
  EXPECT_EQ("a\x82\xA0?", s.ToAnsiString());
  EXPECT_EQ("", ZKString().ToAnsiString());
  // Narrow text keeps its own bytes as the copy in its slot.
  ZKString n;
  n = "x\x82\xA0";
  EXPECT_STREQ("x\x82\xA0", n.GetNarrow(CP_SLOT_WIN));
  EXPECT_EQ(u"x\u3042", Text(n));
  n += "\x82\xA2";
  EXPECT_EQ(u"x\u3042\u3044", Text(n));
  // The narrow form has to include the appended bytes; a copy kept from before the append would
  // end after the first pair.
  EXPECT_STREQ("x\x82\xA0\x82\xA2", n.c_str());
  // Assigning a string its own narrow copy.
  n = n.c_str();
  // The source pointer lies in the buffer being replaced, so its text must be taken before that
  // buffer goes.
  EXPECT_EQ(u"x\u3042\u3044", Text(n));
  // A slot without a table gives the empty text.
  EXPECT_STREQ("", ZKString(u"abc").GetNarrow(5));
}

TEST_F(ZKStringTest, ComparisonWithWindowStrings) {
  struct Case {
    ZKString s;
    AnsiString other;
    bool equal;
  };
  // The literal is split before the b because a hex escape takes every hex digit that follows, and
  // b is one. A null string differs even from an empty window string.
  const Case cases[] = {
      {ZKString(), AnsiString(""), false},
      {ZKString(u""), AnsiString(""), true},
      {ZKString(u"\u3042b"), AnsiString("\x82\xA0" "b"), true},
      {ZKString(u"ab"), AnsiString("aB"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.equal, c.s == c.other) << c.other;
    EXPECT_EQ(!c.equal, c.s != c.other) << c.other;
  }
  EXPECT_TRUE(ZKString(u"abc") == ZKString(u"abc"));
  EXPECT_TRUE(ZKString(u"abc") != ZKString(u"abd"));
}

TEST_F(ZKStringTest, AppendTrimAndLowerCase) {
  ZKString s;
  s += u"ab";
  EXPECT_EQ(u"ab", Text(s));
  // Appending nothing, whether a null pointer, empty text or a null string, leaves the text as it
  // was.
  s += static_cast<const char16_t*>(nullptr);
  s += u"";
  s += ZKString();
  EXPECT_EQ(u"ab", Text(s));
  s += ZKString(u"c");
  EXPECT_EQ(u"abc", Text(s));
  EXPECT_EQ(u"abcd", Text(s + "d"));
  EXPECT_EQ(u"abc", Text(s));
  ZKString shared(s);
  shared += u"!";
  EXPECT_EQ(u"abc", Text(s));

  struct Case {
    const char16_t* text;
    std::u16string left, right, lower;
  };
  // Trimming removes tabs and the ideographic space U+3000 as well as blanks, and lower-casing
  // covers Greek: U+03A3 becomes U+03C3.
  const Case cases[] = {
      {u"  a B \t", u"a B \t", u"  a B", u"  a b \t"},
      {u"\u3000\u00C0\u03A3\u3000", u"\u00C0\u03A3\u3000", u"\u3000\u00C0\u03A3", u"\u3000\u00E0\u03C3\u3000"},
      {u"   ", u"", u"", u"   "},
      {u"", u"", u"", u""},
  };
  for (const auto& c : cases) {
    ZKString l(c.text), r(c.text), w(c.text);
    l.TrimLeft();
    r.TrimRight();
    EXPECT_EQ(c.left, Text(l));
    EXPECT_EQ(c.right, Text(r));
    // Text() stops at the terminator, so a length left over from before the trim would show only
    // here.
    EXPECT_EQ(c.right.size(), r.Length());
    EXPECT_EQ(c.lower, Text(w.ToLower()));
    EXPECT_EQ(c.text, Text(w)) << "ToLower leaves the string alone";
  }
  ZKString null;
  null.TrimLeft();
  null.TrimRight();
  null.MakeLower();
  EXPECT_TRUE(null.IsNull());
}

TEST_F(ZKStringTest, FormatSizesToTheResult) {
  ZKString s;
  // One %s takes narrow or wide text, whichever the argument is, and %lu takes an unsigned int,
  // which C's printf does not allow.
  s.Format("%lu-%s-%s", 42u, "\x82\xA0", u"\u3044");
  EXPECT_EQ(u"42-\u3042-\u3044", Text(s));
  EXPECT_STREQ("42-\x82\xA0-\x82\xA2", s.c_str());

  const std::string longText(5000, 'x');
  s.Format("[%s]", longText.c_str());
  EXPECT_EQ(5002u, s.Length()) << "longer than the format plus 1024 bytes";
  s.FormatWide(u"%s=%d", u"\u3042", 7);
  EXPECT_EQ(u"\u3042=7", Text(s));
  s.FormatWide(u"%s", "\x82\xA0");
  EXPECT_EQ(u"\u3042", Text(s)) << "a narrow argument is read in the Windows slot";
  const std::u16string longWide(3000, u'w');
  // Two arguments of 3000 characters give 6000, far more than the four characters of the format
  // suggest.
  s.FormatWide(u"%s%s", longWide.c_str(), longWide.c_str());
  EXPECT_EQ(6000u, s.Length());
  // A null format replaces the long text with null instead of keeping it.
  s.Format(nullptr);
  EXPECT_TRUE(s.IsNull());
  s.FormatWide(nullptr);
  EXPECT_TRUE(s.IsNull());
}

}  // namespace
