/*
 * Checks the built-in table of error texts against several independent sources: a list of code
 * ranges, texts written out here, the UTF-8 source file and the system's iconv. The lookups by
 * code are tested for text in both encodings, for signature and for argument kinds, and the texts
 * are run through the formatter with arguments of those kinds. The last test runs the table
 * generator as a separate program on deliberately damaged copies of the source file. Tests that
 * need files work in a scratch folder and remove it at the end.
 */
#include "foundation/error_texts.h"

#include <gtest/gtest.h>
#include <iconv.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/error_text_table.h"
#include "foundation/format.h"

namespace {

namespace fs = std::filesystem;

// The areas of codes that carry a text, as the engine's documentation lists them, and the
// disk-open and table-change codes of our own (127, 137 to 139, 148).
constexpr const char* kTextAreas =
    "1-4, 6-10, 13, 19-24, 26-33, 35-59, 70-79, 82-93, 95-99, 100-140, 148, 158-159, "
    "180-184, 186-194, 200-229, 299, 300-314, 317-318, 320-321, 330, 335, 352-357, 500-514, "
    "600-603, 606-607, 610-623, 625-627, 630-633, 636-644, 718-720, 745, 747-748, 800, 900-902, "
    "948-980, 982-987, 990-998, 1000-1049, 1100-1118, 1120-1127, 1200-1213, 1216-1233, 1400-1421, "
    "1423-1488, 1500-1552, 1554-1555, 1600-1657, 1680-1694, 1701, 1800-1805, 1807-1813, 1816-1824, "
    "1826-1839, 1849-1868, 1871-1879, 2001-2009, 2011-2027, 2100-2104, 2200-2212, 4000";

std::set<ZKRESULT> CodesWithText() {
  std::set<ZKRESULT> codes;
  std::istringstream in(kTextAreas);
  std::string part;
  while (std::getline(in, part, ',')) {
    unsigned first = 0, last = 0;
    // A single code such as "13" fills only the first number and returns 1, so it becomes the
    // range 13 to 13; "6-10" returns 2 and adds five codes. The blank at the start of the pattern
    // skips the one after each comma.
    int n = std::sscanf(part.c_str(), " %u-%u", &first, &last);
    if (n == 1) last = first;
    for (unsigned c = first; c <= last; ++c) codes.insert(c);
  }
  return codes;
}

// The source tree and the folder of the built programs: from the environment when the test runner
// sets them, else the tree this test was built from and the folder of this test program.
std::string SourceDir() {
  const char* dir = std::getenv("ZK_SOURCE_DIR");
  return dir ? dir : ZK_SOURCE_DIR;
}

std::string TestBin() {
  const char* dir = std::getenv("ZK_TEST_BIN");
  // On Linux this link leads to the running program itself, so the result does not depend on the
  // current directory.
  return dir ? dir : fs::read_symlink("/proc/self/exe").parent_path().string();
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  // A file that cannot be opened gives an empty string and no error, so callers have to check what
  // they got, as the tests do by size or emptiness.
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const fs::path& path, const std::string& data) {
  // The stream is a temporary that closes at the end of this statement, so the data is in the file
  // before a shell command reads it.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// The texts of data/error_texts.txt by code, with their escapes resolved.
std::map<ZKRESULT, std::string> SourceTexts() {
  std::map<ZKRESULT, std::string> texts;
  std::istringstream in(ReadFile(fs::path(SourceDir()) / "data/error_texts.txt"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    // The text is whatever follows the last tab of the line, so a tab inside a text has to be
    // written as the escape \t.
    std::size_t lastTab = line.rfind('\t');
    std::string raw = line.substr(lastTab + 1), text;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '\\' && i + 1 < raw.size()) {
        char e = raw[++i];
        // Any other escaped character stands for itself, so a doubled backslash gives one. A lone
        // backslash at the end of the line is kept.
        text += e == 'n' ? '\n' : e == 't' ? '\t' : e;
      } else {
        text += raw[i];
      }
    }
    // stoul stops at the first tab, so the whole line can be passed to read the code at its start.
    texts[static_cast<ZKRESULT>(std::stoul(line))] = text;
  }
  return texts;
}

std::string ToCp932(const std::string& utf8) {
  iconv_t cd = iconv_open("CP932", "UTF-8");
  // Text does not grow on the way from UTF-8 to code page 932: a kanji shrinks from three bytes to
  // two, a half-width katakana from three to one.
  std::string out(utf8.size() * 2 + 4, '\0');
  char* in = const_cast<char*>(utf8.data());
  std::size_t inLeft = utf8.size(), outLeft = out.size();
  char* dst = out.data();
  std::size_t r = iconv(cd, &in, &inLeft, &dst, &outLeft);
  iconv_close(cd);
  // The marker makes the comparison in the caller fail visibly, where an empty string could match
  // a code without text.
  if (r == static_cast<std::size_t>(-1)) return "<not convertible>";
  out.resize(out.size() - outLeft);
  return out;
}

// Runs a shell command; returns its exit status.
int RunShell(const std::string& command) {
  int status = std::system(command.c_str());
  // A command ended by a signal gives -1, which cannot be mistaken for an exit status, since those
  // run from 0 to 255.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

fs::path ScratchDir(const char* name) {
  // The process id keeps test programs that run at the same time out of each other's files.
  fs::path dir = fs::temp_directory_path() / (std::string("zk_errtext_") + name + "_" + std::to_string(getpid()));
  fs::create_directories(dir);
  return dir;
}

// Dummy arguments of the kinds a code's text expects.
std::vector<zk::FormatArg> DummyArgs(ZKRESULT code) {
  std::vector<zk::FormatArg> args;
  zk::ErrorTextArgs kinds = zk::ErrorTextArgKinds(code);
  for (int i = 0; i < kinds.count; ++i) {
    switch (kinds.kinds[i]) {
      // Lies above 2147483647, the largest signed 32-bit value, so it is a true unsigned case.
      case zk::ErrorArgKind::U32: args.emplace_back(std::uint32_t{4000000000u}); break;
      case zk::ErrorArgKind::I32: args.emplace_back(std::int32_t{-5}); break;
      case zk::ErrorArgKind::Text: args.emplace_back("C:\\IMAGE.ZKI"); break;
    }
  }
  return args;
}

}  // namespace

// Compares in both directions: a listed code without text fails, and so does a text on a code that
// is not listed. Both encodings must agree on which codes have one.
TEST(ErrorTexts, ExactlyTheListedCodesHaveTexts) {
  const std::set<ZKRESULT> listed = CodesWithText();
  ASSERT_EQ(listed.size(), 737u);
  int withText = 0;
  for (ZKRESULT code = 0; code < 4001; ++code) {
    bool has = *zk::ErrorTextCp932(code) != '\0';
    withText += has;
    EXPECT_EQ(has, listed.count(code) == 1) << "code " << code;
    EXPECT_EQ(has, !zk::ErrorTextUtf8(code).empty()) << "code " << code;
  }
  EXPECT_EQ(withText, 737);
}

// Slot 0 and the last slot are empty; the codes with texts own slots 1 to 737 in rising order.
TEST(ErrorTexts, SlotsRiseWithTheCodes) {
  namespace t = zk::error_table;
  // 737 texts and one empty slot at each end make 739.
  ASSERT_EQ(t::kSlotCount, 739u);
  EXPECT_STREQ(t::kCp932[0], "");
  EXPECT_STREQ(t::kCp932[t::kSlotCount - 1], "");
  std::uint32_t next = 1;
  for (ZKRESULT code = 0; code < t::kIndexSize; ++code) {
    // Index entry 0 means that the code has no text, which is why slot 0 must stay empty.
    if (t::kIndex[code] == 0) continue;
    EXPECT_EQ(t::kIndex[code], next) << "code " << code;
    // Continues from the slot found and not from the one expected, so a single gap is reported
    // once and not again for each later code.
    next = t::kIndex[code] + 1;
  }
  // The last text sits in slot 737, so next ends at 738, the number of the empty last slot.
  EXPECT_EQ(next, t::kSlotCount - 1);
}

TEST(ErrorTexts, CodesWithoutTextAreEmpty) {
  // Mixes gaps between the ranges, such as 1806 between 1805 and 1807, with codes just past 4000
  // and very large ones that would run far beyond the index if it were not bounded.
  const ZKRESULT empty[] = {0,    5,    11,   12,   735,  736,  737,  738,  739,        740,
                            741,  742,  743,  1806, 1880, 1881, 1882, 3999, 4001,       4002,
                            5000, 10000, 0x7F2BB74C, 0xFFFFFFFF};
  for (ZKRESULT code : empty) {
    EXPECT_STREQ(zk::ErrorTextCp932(code), "") << "code " << code;
    EXPECT_EQ(zk::ErrorTextUtf8(code), "") << "code " << code;
    EXPECT_EQ(zk::ErrorTextSignature(code), "") << "code " << code;
    EXPECT_EQ(zk::ErrorTextArgKinds(code).count, 0) << "code " << code;
  }
}

// The system's own texts, byte for byte in code page 932.
TEST(ErrorTexts, SystemTextsStandAsGiven) {
  struct Case {
    ZKRESULT code;
    const char* text;
  };
  const Case cases[] = {
      {51, "ハードディスクの一般的な障害です"},
      {87, "エンジンの初期化ができませんでした。"},
      {130, "起動セクタに0xAA55の終了シグニチャがありません"},
      {180, "エンジンの作業ディレクトリを取得できません"},
      {193, "DLLの読み込みエラー '%s'"},
      {745, "エラー : %d\n"},
      {902, "テストエラー ULONG1 = %lu と ULONG2 = %lu"},
      {955, "無効なパラメータが入力されました。\n(パラメータの先頭に'/'または '-'が必要です)"},
      {956, "不明なパラメータが入力されました"},
      {983, "多くのエラーが見つかった為、\n処理を中断しました。"},
      {990, "エラー#%luを回復できません"},
      {1035, "パーティションに不良セクタが多すぎます"},
      {1041, "SuperBlk.ulSectsOnVol > Bs.bsHugeSects"},
      {1454, "ボリュームセグメントのサイズ(%lu)が\n論理データ領域のサイズ %lu に対して\n間違っています。"},
      {1606, "システムファイルレコードに使用済ﾏｰｸが\n付いていないものがあります。 \nファイル%lu"},
      {1622, "起動レコードが短すぎます。   \nファイル%lu(%lu)"},
      {1802, "イメージファイルがおかしいか壊れています。"},
      {1816, "パスワードが無効か見つかりません"},
      {1829, "エラー:不明なコマンド -->%s"},
      {1851, "入力されたファイルは開けないか\n存在していません。 \n別のファイル名を入れてください。"},
      {1862, "マルチキャストサーバーからの\nレスポンスがありません。"},
      {1865, "入力されたIPアドレスが間違っています。"},
      {1867, "セッション名は既に存在します。"},
      {1868, "セッション名が明示されません。"},
      {1876, "IPアドレスを取得できません"},
      {1877, "現在のネットワークカードでは、マルチキャスト機能はサポートされていません。"},
      {1878, "イメージファイル名が無効です。拡張子が分割用に予約されています。"},
      {1879, "/PPRスイッチに指定された値が無効です"},
      {2008, "パーティションに十分な空き領域がありません"},
      {2020, "クラスタの割り当てマップが無効です"},
      {4000, "ブロックが見つかりません。"},
  };
  for (const Case& c : cases) {
    // The expected texts are UTF-8 literals, so they are converted first; the next check compares
    // them unconverted with the UTF-8 table.
    EXPECT_EQ(std::string(zk::ErrorTextCp932(c.code)), ToCp932(c.text)) << "code " << c.code;
    EXPECT_EQ(zk::ErrorTextUtf8(c.code), c.text) << "code " << c.code;
  }
}

TEST(ErrorTexts, SignaturesNameTheArgumentsInOrder) {
  struct Case {
    ZKRESULT code;
    const char* signature;
  };
  const Case cases[] = {{51, ""},         {193, "text"},       {745, "i32"},  {902, "u32,u32"},
                        {990, "u32"},     {1608, "u32"},       {1609, "u32,u32"},   {1829, "text"}, {1820, "i32"}};
  for (const Case& c : cases) EXPECT_EQ(zk::ErrorTextSignature(c.code), c.signature) << "code " << c.code;
  zk::ErrorTextArgs a = zk::ErrorTextArgKinds(902);
  // Must be a fatal check, because the entries of kinds are meaningful only up to count.
  ASSERT_EQ(a.count, 2);
  EXPECT_EQ(a.kinds[0], zk::ErrorArgKind::U32);
  EXPECT_EQ(a.kinds[1], zk::ErrorArgKind::U32);
  EXPECT_EQ(zk::ErrorTextArgKinds(193).kinds[0], zk::ErrorArgKind::Text);
}

// Every text, in both encodings, formats cleanly with arguments of its declared kinds.
TEST(ErrorTexts, EveryTextFormatsWithItsDeclaredArguments) {
  for (ZKRESULT code = 0; code < 4001; ++code) {
    if (zk::ErrorTextUtf8(code).empty()) continue;
    std::vector<zk::FormatArg> args = DummyArgs(code);
    // Starts as false, so the check fails if FormatV does not set it. It is set back before the
    // second encoding, or the first success would hide a failure there.
    bool ok = false;
    zk::FormatV(zk::ErrorTextUtf8(code), args, &ok);
    EXPECT_TRUE(ok) << "code " << code << " signature '" << zk::ErrorTextSignature(code) << "'";
    ok = false;
    zk::FormatV(zk::ErrorTextCp932(code), args, &ok);
    EXPECT_TRUE(ok) << "code " << code << " in code page 932";
  }
  // The check has teeth: a missing or a wrong argument is noticed.
  bool ok = true;
  // Text 902 takes two numbers, so a single one must be reported as missing.
  const zk::FormatArg one[] = {std::uint32_t{1}};
  zk::FormatV(zk::ErrorTextUtf8(902), one, &ok);
  EXPECT_FALSE(ok);
  const zk::FormatArg number[] = {std::uint32_t{1}};
  // Back to true, since the false left by the call before would let the next check pass on its
  // own.
  ok = true;
  zk::FormatV(zk::ErrorTextUtf8(193), number, &ok);
  EXPECT_FALSE(ok);
}

TEST(ErrorTexts, FixFailedTextTakesTheCode) {
  // The text takes its number in both encodings, since the conversion is plain ASCII in either.
  EXPECT_EQ(zk::Format(zk::ErrorTextUtf8(ERR_FIX_FAILED), std::uint32_t{7}), "エラー#7を回復できません");
  EXPECT_EQ(zk::Format(zk::ErrorTextCp932(ERR_FIX_FAILED), std::uint32_t{7}), ToCp932("エラー#7を回復できません"));
}

// The code-page-932 bytes, decoded by the iconv program, give back the UTF-8 source file's texts.
TEST(ErrorTexts, Cp932DecodesToTheSourceTexts) {
  const std::map<ZKRESULT, std::string> source = SourceTexts();
  ASSERT_EQ(source.size(), 737u);
  fs::path dir = ScratchDir("decode");
  std::string joined;
  // All texts go through one run of iconv, joined by the byte 1. A newline would not do, as some
  // texts contain one, and trail bytes in code page 932 start at 0x40, so the separator cannot be
  // half of a character.
  for (const auto& [code, text] : source) joined += std::string(zk::ErrorTextCp932(code)) + '\x01';
  WriteFile(dir / "cp932.bin", joined);
  ASSERT_EQ(RunShell("iconv -f CP932 -t UTF-8 " + (dir / "cp932.bin").string() + " > " + (dir / "utf8.txt").string()), 0);
  std::istringstream decoded(ReadFile(dir / "utf8.txt"));
  for (const auto& [code, text] : source) {
    std::string back;
    // The map is walked in the same rising order as when the texts were joined, so the pieces pair
    // up with their codes. A missing piece ends the test, as the later ones would have nothing to
    // compare.
    ASSERT_TRUE(std::getline(decoded, back, '\x01')) << "code " << code;
    EXPECT_EQ(back, text) << "code " << code;
    EXPECT_EQ(zk::ErrorTextUtf8(code), text) << "code " << code;
  }
  fs::remove_all(dir);
}

// A lookup takes two steps, from code to index entry and from entry to slot, and each has its own
// bound. Code 1 gives entry 1 and "one"; code 3 gives entry 7, past the four slots, and code 5 is
// past the five entries. Each refusal gives an empty string and not null.
TEST(ErrorTexts, LookupRefusesCodesAndSlotsOutsideTheTable) {
  const std::uint32_t index[] = {0, 1, 2, 7, 0xFFFFFFFF};
  const char* const slots[] = {"", "one", "two", ""};
  EXPECT_STREQ(zk::LookupErrorSlot(index, slots, 1), "one");
  EXPECT_STREQ(zk::LookupErrorSlot(index, slots, 2), "two");
  EXPECT_STREQ(zk::LookupErrorSlot(index, slots, 0), "");
  EXPECT_STREQ(zk::LookupErrorSlot(index, slots, 3), "");  // slot 7 is beyond the slots
  EXPECT_STREQ(zk::LookupErrorSlot(index, slots, 4), "");
  EXPECT_STREQ(zk::LookupErrorSlot(index, slots, 5), "");  // beyond the index
  EXPECT_STREQ(zk::LookupErrorSlot(index, slots, 0xFFFFFFFF), "");
}

// The generator stops the build on every fault of the source file and leaves no table behind.
TEST(ErrorTextGenerator, RefusesFaultySources) {
  const std::string original = ReadFile(fs::path(SourceDir()) / "data/error_texts.txt");
  ASSERT_FALSE(original.empty());
  auto replaceLine = [&](const std::string& prefix, const std::string& with) {
    // The newline in front ties the match to the start of a line, so "51" followed by a tab does
    // not match inside the line of code 1451. The line to be replaced therefore cannot be the
    // first of the file.
    std::size_t at = original.find("\n" + prefix);
    EXPECT_NE(at, std::string::npos) << prefix;
    std::size_t end = original.find('\n', at + 1);
    return original.substr(0, at + 1) + with + original.substr(end);
  };
  struct Case {
    const char* name;
    std::string source;
    const char* message;  // empty: the source is accepted
  };
  // Each source but the first has one fault, and message is a part of the complaint expected for
  // it. The lines hold code, argument kinds, origin and text, parted by tabs. Appended lines rely
  // on the source ending in a newline.
  const Case cases[] = {
      {"unchanged", original, ""},
      {"duplicate", original + "51\t-\tours\tもう一つ\n", "given twice"},
      {"outside the areas", original + "5\t-\tours\tテスト\n", "outside the areas"},
      {"beyond 4000", original + "4001\t-\tours\tテスト\n", "bad code"},
      {"missing code", replaceLine("4000\t", "# removed"), "code 4000 has no text"},
      {"not in code page 932", replaceLine("4000\t", "4000\t-\tours\tブロック\xF0\x9F\x98\x80"), "code page 932"},
      {"undeclared argument", replaceLine("990\t", "990\t-\tfixed\tエラー#%luを回復できません"), "signature"},
      {"wrong argument kind", replaceLine("193\t", "193\tu32\tfixed\tDLLの読み込みエラー '%s'"), "signature"},
      {"64-bit conversion", replaceLine("901\t", "901\tu32\tours\tテスト %I64u"), "cannot take"},
      {"text and number", replaceLine("901\t", "901\ttext,u32\tours\t%s %lu"), "at most"},
      {"broken conversion", replaceLine("1608\t", "1608\tu32\tfixed\tファイル%l"), "conversion"},
      {"too long", replaceLine("4000\t", "4000\t-\tours\t" + std::string(1000, 'x')), "readers hold"},
      {"bad origin", replaceLine("51\t", "51\t-\tquoted\tハードディスクの一般的な障害です"), "origin"},
      {"missing field", replaceLine("51\t", "51\t-\tハードディスクの一般的な障害です"), "4 tab-separated"},
  };
  fs::path dir = ScratchDir("generator");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path in = dir / "texts.txt", out = dir / "table.cpp", log = dir / "log.txt";
    // The accepted first case leaves a table behind; unless it is removed, the next case would
    // find it and seem to have written one.
    fs::remove(out);
    WriteFile(in, c.source);
    int status = RunShell(TestBin() + "/zkerrtext " + in.string() + " " + out.string() + " 2> " + log.string());
    std::string messages = ReadFile(log);
    if (*c.message == '\0') {
      EXPECT_EQ(status, 0) << messages;
      EXPECT_TRUE(fs::exists(out));
    } else {
      // Exactly 1 is required, so a program that crashed or could not be started does not pass for
      // one that refused its input.
      EXPECT_EQ(status, 1);
      // The wording is checked as well, so a source turned down for some other reason than its
      // intended fault fails the test.
      EXPECT_NE(messages.find(c.message), std::string::npos) << messages;
      EXPECT_FALSE(fs::exists(out));
    }
  }
  fs::remove_all(dir);
}
