/*
 * Checks how MSG_TABLE fills the markers %1 to %4 and fetches texts by id from the loaded resource
 * file. Results are returned as pointers into three buffers used in turn, so a caller may hold
 * only the last three. Text too long for a buffer comes back as the caller's own pointer.
 */
#include "foundation/msg_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "foundation/resource_file.h"
#include "tests/foundation/resource_file_maker.h"

namespace {

struct MsgTableTest : ::testing::Test {
  void SetUp() override {
    table.reset(new MSG_TABLE);
    ASSERT_NE(nullptr, table);
  }
  std::unique_ptr<MSG_TABLE> table;
};

TEST_F(MsgTableTest, FillsMarkers) {
  struct Case {
    const char* text;
    const char* s1;
    const char* s2;
    const char* s3;
    const char* s4;
    const char* expected;
  };
  // A null argument leaves its marker standing, whereas an unknown marker or a lone percent sign
  // at the end turns into "%?". A doubled percent sign is consumed as a pair, so the 1 in "%%1" is
  // plain text.
  const Case cases[] = {
      {"%1 and %2", "a", "b", nullptr, nullptr, "a and b"},
      {"%2-%1", "a", "b", nullptr, nullptr, "b-a"},
      {"%1 %2", "x", nullptr, nullptr, nullptr, "x %2"},  // the missing second stays
      {"100%%", nullptr, nullptr, nullptr, nullptr, "100%"},
      {"%%1 is %1", "one", nullptr, nullptr, nullptr, "%1 is one"},
      {"%5 %x", nullptr, nullptr, nullptr, nullptr, "%? %?"},
      {"end %", nullptr, nullptr, nullptr, nullptr, "end %?"},
      {"%1%2%3%4", "a", "b", "c", "d", "abcd"},
      {"%1%1", "ab", nullptr, nullptr, nullptr, "abab"},
      {"", nullptr, nullptr, nullptr, nullptr, ""},
  };
  for (const Case& c : cases) EXPECT_STREQ(c.expected, table->FormatString(c.text, c.s1, c.s2, c.s3, c.s4)) << c.text;
  EXPECT_EQ(nullptr, table->FormatString(nullptr, "a"));
}

TEST_F(MsgTableTest, ResultsLastForThreeCalls) {
  const char* a = table->FormatString("%1", "first");
  const char* b = table->FormatString("%1", "second");
  const char* c = table->FormatString("%1", "third");
  EXPECT_STREQ("first", a);
  EXPECT_STREQ("second", b);
  EXPECT_STREQ("third", c);
  EXPECT_EQ(a, table->FormatString("%1", "fourth")) << "the fourth call takes the first buffer again";
}

TEST_F(MsgTableTest, TooLongTextsComeBackUnchangedAndRepeatedMarkersStayInTheBuffer) {
  std::string longText(4096, 'x');
  // Compares pointers, not contents: the result is the input itself and lives only as long as the
  // input does.
  EXPECT_EQ(longText.c_str(), table->FormatString(longText.c_str())) << "an estimate above 4095 is not formatted";
  // The longest text that is still formatted: 4095 characters, copied into a buffer.
  std::string fits(4095, 'y');
  const char* out = table->FormatString(fits.c_str());
  EXPECT_NE(fits.c_str(), out);
  EXPECT_EQ(fits, out);

  // The estimate counts each argument once; "%1" many times would overrun without the bound.
  std::string arg(1000, 'a');
  // The markers take 16 characters and the argument 1000, far below the limit, so formatting goes
  // ahead; eight full copies would need 8000 characters, and the output is cut at kBufferSize - 1.
  std::string text = "%1%1%1%1%1%1%1%1";
  out = table->FormatString(text.c_str(), arg.c_str());
  ASSERT_NE(text.c_str(), out);
  EXPECT_EQ(MSG_TABLE::kBufferSize - 1, std::strlen(out));
  EXPECT_EQ(std::string(MSG_TABLE::kBufferSize - 1, 'a'), out);
}

TEST_F(MsgTableTest, MessagesComeFromTheResourceFile) {
  RES_FILE_MAKER m;
  m.AddText(5, "disk %1, sector %2");
  std::string file = m.Make();
  ASSERT_TRUE(LoadResourceStrings(file.data(), file.size(), true));
  // GetString returns the stored text with its markers unfilled; FormatMessage fills them.
  EXPECT_STREQ("disk %1, sector %2", table->GetString(5));
  EXPECT_STREQ("String Not Found", table->GetString(106));
  // Room for the ten digits of 4294967295, the largest 32-bit value, and the terminator.
  char n[16];
  EXPECT_STREQ("disk 2, sector 4294967295", table->FormatMessage(5, "2", FormatUlong(n, 0xFFFFFFFFu)));
  EXPECT_STREQ("String Not Found", table->FormatMessage(6, "x"));
  // theResourceFile is global, so its strings would otherwise remain loaded for later tests.
  theResourceFile.Clear();
}

}  // namespace
