/*
 * Checks the table of numbered texts, the lookup by id in UTF-16 and in code page 932, and the
 * bounded copy. An id outside the table and a text too long for its buffer both give an error text
 * in place of a failure code.
 */
#include "foundation/ui_text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(UiText, TableHoldsEveryIdFrom1To118InOrder) {
  auto table = GetUiTextEntries();
  ASSERT_EQ(118u, table.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    // Ids have no gaps and start at 1, so id 1 is entry 0 and id 118 is entry 117.
    EXPECT_EQ(i + 1, table[i].id);
    EXPECT_NE('\0', table[i].text[0]) << table[i].id;
    EXPECT_NE(u'\0', table[i].wide[0]) << table[i].id;
  }
}

TEST(UiText, GivesTheTextsAndNamesTheProducts) {
  EXPECT_EQ(u"Diskloft", GetUiText(49));
  EXPECT_EQ(u"Lumetra", GetUiText(91));
  EXPECT_EQ(u"ｱｸﾃｨﾌﾞ", GetUiText(1));
  EXPECT_EQ(u"エラー #%d \n%s", GetUiText(103));
  EXPECT_EQ(u"%6.1f", GetUiText(101));
  // 0 and 119 lie just outside the table on either side.
  EXPECT_EQ(u"ERROR: String not found", GetUiText(0));
  EXPECT_EQ(u"ERROR: String not found", GetUiText(119));

  char buffer[64];
  LoadUiText(37, buffer, sizeof buffer);
  EXPECT_STREQ("\x83\x47\x83\x89\x81\x5B", buffer) << "\"エラー\" in code page 932";
  LoadUiText(500, buffer, sizeof buffer);
  EXPECT_STREQ("ERROR: String not found", buffer);
}

TEST(UiText, CopyStringBoundedNeverOverrunsItsBuffer) {
  struct Case {
    const char* text;
    std::size_t size;
    const char* expected;
  };
  // A text needs its length plus one byte, so abc fits in 4 but not in 3. The whole error text
  // takes 43 bytes with its NUL: it fits in 60, while a size of 20 keeps its first 19 characters.
  const Case cases[] = {
      {"abc", 4, "abc"},
      {"abc", 3, "ER"},  // does not fit with its NUL: the error text, cut to size - 1
      {"abc", 1, ""},
      {"abcdefghijklmnopqrstuvwxyz", 20, "ERROR: The string e"},
      {"abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyz", 60,
       "ERROR: The string exceeds the buffer size."},
  };
  for (const Case& c : cases) {
    char buffer[128];
    // The fill makes a write past the size visible in the byte that follows.
    std::memset(buffer, '#', sizeof buffer);
    CopyStringBounded(buffer, c.text, c.size);
    EXPECT_STREQ(c.expected, buffer) << c.text << " into " << c.size;
    EXPECT_EQ('#', buffer[c.size]) << "nothing written past the size";
  }
  char untouched = '#';
  // With size 0 there is no room even for the NUL, so nothing is written.
  CopyStringBounded(&untouched, "abc", 0);
  EXPECT_EQ('#', untouched);
  CopyStringBounded(nullptr, "abc", 10);  // does nothing
}

}  // namespace
