// FAT short and long names: basis names and numeric tails (also in code page 932), validity, the
// 0xE5 escape, and long-name pieces checked against the pieces mtools writes.
#include "engine/fs/fat/fat_names.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/code_page.h"
#include "foundation/format.h"
#include "tests/foundation/code_page_fixture.h"
#include "tests/support/image_file.h"
#include "tests/support/run_command.h"

namespace {

class FatNames : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(zktest::LoadStandardCodePages()); }
  static void TearDownTestSuite() { FreeCodePages(); }
};

// UTF-8 test text to the engine's texts.
std::u16string U16(const std::string& utf8) { return zk::Utf8ToUtf16(utf8); }

std::string Oem(const std::string& utf8) {
  const std::u16string u = U16(utf8);
  char out[600] = {};
  ConvertCodePageString(CP_SLOT_DOS, out, CP_SLOT_UTF16, u.c_str(), 598);
  return out;
}

TEST_F(FatNames, BasisNamesOfLongNames) {
  struct Case {
    const char* longName;
    const char* basis;  // UTF-8
    bool lossy;
    bool caseChanged;
  } cases[] = {
      {"Long File Name.txt", "LONGFI~1.TXT", true, true},
      {"README.TXT", "README.TXT", false, false},
      {"readme.txt", "README.TXT", false, true},
      {"a+b.c", "A_B~1.C", true, true},
      {".profile", "PROFI~1", true, true},
      {"my.file.name", "MYFILE~1.NAM", true, true},
      {"ABCDEFGH.TXTX", "ABCDEF~1.TXT", true, false},
      {"[x];y=z,w.a", "_X__Y_~1.A", true, true},
      // Code page 932: a cut never leaves half a character, and the tail backs off whole ones.
      {"日本語ファイル名.txt", "日本語~1.TXT", true, true},
      {"A日本語ファ.TXT", "A日本~1.TXT", true, false},
      {"日本語.TXT", "日本語.TXT", false, false},
  };
  for (const Case& c : cases) {
    const std::u16string name = U16(c.longName);
    char out[kShortNameTextBytes];
    bool lossy = !c.lossy, caseChanged = !c.caseChanged;
    ASSERT_EQ(ZK_OK, GetBasisNameFromLFNEx(name.c_str(), out, &caseChanged, &lossy));
    EXPECT_EQ(Oem(c.basis), out) << c.longName;
    EXPECT_EQ(c.lossy, lossy) << c.longName;
    EXPECT_EQ(c.caseChanged, caseChanged) << c.longName;
  }
}

TEST_F(FatNames, NumericTails) {
  struct Case {
    const char* before;  // UTF-8
    const char* after;   // null: the tail can grow no further
  } cases[] = {
      {"ABCDEF~1.TXT", "ABCDEF~2.TXT"}, {"AB~1.TXT", "AB~2.TXT"},   {"ABCDEF~9.TXT", "ABCDE~10.TXT"},
      {"~9.TXT", nullptr},              {"A~9", nullptr},            {"ABC~99", "AB~100"},
      {"ABC.TXT", "ABC~1.TXT"},         {"ABCDEFGH.TXT", "ABCDEF~1.TXT"}, {"AB~1X", nullptr},
      {"AB~", nullptr},
      // The '~' lands on a double-byte character: both of its bytes give way.
      {"日本語~9.TXT", "日本~10.TXT"},
  };
  for (const Case& c : cases) {
    char text[kShortNameTextBytes] = {};
    std::strcpy(text, Oem(c.before).c_str());
    EXPECT_EQ(c.after != nullptr, AddNumericTail(text)) << c.before;
    if (c.after) {
      EXPECT_EQ(Oem(c.after), text) << c.before;
    }
  }
}

TEST_F(FatNames, ShortNameValidity) {
  struct Case {
    const char* name;  // UTF-8
    bool label;
    int check;   // FatCheckShortName
    bool valid;  // wIsValidShortName
  } cases[] = {
      {"readme.txt", false, 1, true},  {"README.TXT", false, 0, true},  {"READ ME", false, 2, true},
      {"READ ME", true, 0, true},      {"ABCDEFGHI", false, 2, false},  {"ABCDEFGHIJK", true, 0, true},
      {"A.B.C", false, 2, false},      {"ABC.DEFG", false, 2, false},   {"A+B", false, 2, false},
      {"日本語.TXT", false, 0, true},  {"日本語ファ", false, 2, false}, {"A.B", true, 2, true},
  };
  for (const Case& c : cases) {
    const std::u16string name = U16(c.name);
    EXPECT_EQ(c.check, FatCheckShortName(name.c_str(), c.label)) << c.name << " label " << c.label;
    EXPECT_EQ(c.valid, wIsValidShortName(name.c_str(), c.label)) << c.name << " label " << c.label;
  }
  EXPECT_FALSE(IsValidShortName("", false));
  EXPECT_TRUE(IsValidLongName(u"a+b;c=d [1],e.txt"));
  EXPECT_FALSE(IsValidLongName(u"a*b"));
  EXPECT_FALSE(IsValidLongName(u"a\\b"));
  EXPECT_FALSE(IsValidLongName(std::u16string(256, u'a').c_str()));
  EXPECT_TRUE(IsValidLongName(std::u16string(255, u'a').c_str()));
}

TEST_F(FatNames, LeadByteE5IsStoredAsEscapeAndReadBack) {
  // 0xE5 0x40 is a kanji of code page 932; as the first byte of an entry 0xE5 would mark it deleted.
  const std::string name = "\xE5\x40x.txt";
  std::uint8_t field[kShortNameFieldBytes];
  MakeShortNameField(name.c_str(), field, 0);
  EXPECT_EQ(0, std::memcmp(field, "\x05\x40X     TXT", kShortNameFieldBytes));
  char text[kShortNameTextBytes];
  FormatShortName(text, field);
  EXPECT_STREQ("\xE5\x40X.TXT", text);

  std::uint8_t raw[kShortNameFieldBytes];
  std::memcpy(raw, "\xE5\x40X     TXT", kShortNameFieldBytes);
  EXPECT_TRUE(ShortNameFieldsEqual(field, raw));
  // The same name as a label keeps the escape too.
  MakeShortNameField(name.c_str(), field, SFN_LABEL);
  EXPECT_EQ(DIR_KANJI_E5, field[0]);
}

TEST_F(FatNames, ShortNameFields) {
  struct Case {
    const char* name;  // UTF-8
    std::uint32_t flags;
    const char* field;  // UTF-8, 11 bytes in the code page
    std::uint32_t used;
  } cases[] = {
      {"readme.txt", 0, "README  TXT", 10},
      {"C:\\dir\\file", 0, "DIR        ", 6},
      {"\\a.b", 0, "A       B  ", 4},
      {".", 0, ".          ", 1},
      {"..", 0, "..         ", 2},
      {"my label", SFN_LABEL, "MY LABEL   ", 8},
      // A double-byte character that would cross the end of its part becomes '_'.
      {"ABCDEFG日.TXT", 0, "ABCDEFG_TXT", 13},
      {"日本語ABCD", 0, "日本語AB   ", 10},
  };
  for (const Case& c : cases) {
    const std::string name = Oem(c.name);
    std::uint8_t field[kShortNameFieldBytes];
    EXPECT_EQ(c.used, MakeShortNameField(name.c_str(), field, c.flags)) << c.name;
    EXPECT_EQ(Oem(c.field), std::string(reinterpret_cast<char*>(field), kShortNameFieldBytes)) << c.name;
  }
  std::uint8_t a[kShortNameFieldBytes], b[kShortNameFieldBytes];
  std::memcpy(a, "README  TXT", 11);
  std::memcpy(b, "readme  txt", 11);
  EXPECT_TRUE(ShortNameFieldsEqual(a, b));
  b[0] = 'X';
  EXPECT_FALSE(ShortNameFieldsEqual(a, b));
}

// Long-name pieces for a given long name, checked against a long name and checksum of one's own.
std::vector<std::uint8_t> Pieces(const std::u16string& name, const char* shortText) {
  std::vector<std::uint8_t> out(kLfnMaxPieces * kDirEntryBytes);
  std::uint32_t count = 0;
  EXPECT_EQ(ZK_OK, BuildLfnEntries(name.c_str(), shortText, out.data(), &count));
  out.resize(count * kDirEntryBytes);
  return out;
}

TEST_F(FatNames, LongNamePiecesRoundTrip) {
  const std::u16string name = u"abcdefghijklmnopqrstuvwxyz";  // 26 characters and a zero: 3 pieces
  auto pieces = Pieces(name, "ABCDEF~1");
  ASSERT_EQ(3 * kDirEntryBytes, pieces.size());
  EXPECT_EQ(0x43, pieces[0]);
  EXPECT_EQ(0x02, pieces[32]);
  EXPECT_EQ(0x01, pieces[64]);
  // After the zero that ends the name the piece is filled with 0xFFFF.
  EXPECT_EQ(0x00, pieces[1]);
  EXPECT_EQ(0xFF, pieces[3]);

  std::uint8_t field[kShortNameFieldBytes];
  MakeShortNameField("ABCDEF~1", field, 0);
  const std::uint8_t sum = LfnChecksum(field);
  char16_t out[kLfnBufferChars] = {};
  std::uint32_t count = 1;
  EXPECT_EQ(ZK_OK, GetLongNameInBlock(pieces.data(), 2, &count, out, sum));
  EXPECT_EQ(name, out);
  EXPECT_EQ(3u, count);

  // The pieces split over two blocks: the later block reports that the name goes on before it.
  out[0] = 0;
  count = 1;
  EXPECT_EQ(ERR_LFN_CONTINUES, GetLongNameInBlock(pieces.data() + 32, 1, &count, out, sum));
  EXPECT_EQ(ZK_OK, GetLongNameInBlock(pieces.data(), 0, &count, out, sum));
  EXPECT_EQ(name, out);
}

TEST_F(FatNames, DamagedLongNamesAreNoNames) {
  const std::u16string name = u"abcdefghijklmnopqrstuvwxyz";
  std::uint8_t field[kShortNameFieldBytes];
  MakeShortNameField("ABCDEF~1", field, 0);
  const std::uint8_t sum = LfnChecksum(field);
  struct Case {
    const char* what;
    void (*damage)(std::vector<std::uint8_t>&);
    ZKRESULT expected;
  } cases[] = {
      {"stale checksum (short entry renamed by another system)", [](auto& p) { p[32 + 13] ^= 1; }, ERR_LFN_NONE},
      {"piece out of sequence", [](auto& p) { p[32] = 0x03; }, ERR_LFN_NONE},
      {"deleted piece", [](auto& p) { p[64] = 0xE5; }, ERR_LFN_NONE},
      {"not a long-name entry", [](auto& p) { p[64 + 11] = 0x20; }, ERR_LFN_NONE},
      {"no last mark", [](auto& p) { p[0] = 0x03; }, ERR_LFN_UNTERMINATED},
      {"zero in a piece without the last mark", [](auto& p) { p[32 + 1] = 0, p[32 + 2] = 0; }, ERR_LFN_UNTERMINATED},
  };
  for (const Case& c : cases) {
    auto pieces = Pieces(name, "ABCDEF~1");
    c.damage(pieces);
    char16_t out[kLfnBufferChars] = {};
    std::uint32_t count = 1;
    EXPECT_EQ(c.expected, GetLongNameInBlock(pieces.data(), 2, &count, out, sum)) << c.what;
  }

  // Pieces numbered 1 to 21 in sequence, none with the last mark: never beyond the output.
  std::vector<std::uint8_t> many(21 * kDirEntryBytes, 'a');
  for (std::uint32_t k = 1; k <= 21; ++k) {
    std::uint8_t* e = many.data() + (21 - k) * kDirEntryBytes;
    e[0] = static_cast<std::uint8_t>(k);
    e[11] = ATTR_LONG_NAME;
    e[13] = sum;
  }
  char16_t out[kLfnBufferChars + 8];
  std::fill(std::begin(out), std::end(out), u'#');
  out[0] = 0;
  std::uint32_t count = 1;
  EXPECT_EQ(ERR_LFN_NONE, GetLongNameInBlock(many.data(), 20, &count, out, sum));
  EXPECT_EQ(u'#', out[kLfnBufferChars]);
}

// We read back the names mtools writes, and the pieces we build for them equal its pieces byte for
// byte.
TEST_F(FatNames, PiecesMatchThoseMtoolsWrites) {
  for (const char* tool : {"mkfs.fat", "mcopy"})
    if (!zktest::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
  zktest::TempDir dir;
  const std::string image = dir / "names.img";
  const std::string source = dir / "src";
  {
    std::ofstream(source) << "x";
  }
  const std::vector<std::string> names = {"Long File Name.txt", "abcdefghijklmnopqrstuvwxyz",
                                          "a name of exactly twenty-six", "x+y.data"};
  std::string command = "PATH=\"$PATH:/sbin:/usr/sbin\" mkfs.fat -C " + image + " 1440 >/dev/null";
  for (const std::string& n : names) command += " && MTOOLS_SKIP_CHECK=1 mcopy -i " + image + " " + source + " '::" + n + "'";
  int status = 0;
  zktest::RunCommand(command, &status);
  ASSERT_EQ(0, status);

  // The root directory of the 1.44 MB layout: sector 19, 14 sectors.
  const auto root = zktest::ReadFileRange(image, 19 * 512, 14 * 512);
  std::size_t found = 0;
  for (std::size_t i = 0; i + kDirEntryBytes <= root.size(); i += kDirEntryBytes) {
    const std::uint8_t* e = root.data() + i;
    if (e[0] == 0) break;
    if (e[0] == DIR_DELETED || e[11] == ATTR_LONG_NAME || (e[11] & 0x08)) continue;
    char shortText[kShortNameTextBytes];
    FormatShortName(shortText, e);
    char16_t out[kLfnBufferChars] = {};
    std::uint32_t count = 1;
    ASSERT_EQ(ZK_OK, GetLongNameInBlock(root.data(), static_cast<std::int32_t>(i / 32) - 1, &count, out,
                                        LfnChecksum(e)))
        << shortText;
    const std::u16string longName = out;
    bool known = false;
    for (const std::string& n : names) known |= U16(n) == longName;
    EXPECT_TRUE(known) << shortText;
    // A name that fills its pieces exactly may go without the terminating zero, as mtools writes
    // it; we always write the zero, in one more piece.
    if (longName.size() % kLfnCharsPerPiece != 0) {
      const auto ours = Pieces(longName, shortText);
      ASSERT_GE(i, ours.size());
      EXPECT_EQ(0, std::memcmp(ours.data(), e - ours.size(), ours.size())) << shortText;
    }
    ++found;
  }
  EXPECT_EQ(names.size(), found);
}

}  // namespace
