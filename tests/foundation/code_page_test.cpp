#include "foundation/code_page.h"
#include "foundation/resource_file.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <atomic>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "code_page_fixture.h"
#include "foundation/endian.h"

namespace {

// The C library's converter, as the judge of our tables.
class Iconv {
 public:
  Iconv(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
  ~Iconv() {
    if (cd_ != reinterpret_cast<iconv_t>(-1)) iconv_close(cd_);
  }
  Iconv(const Iconv&) = delete;
  Iconv& operator=(const Iconv&) = delete;
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

  std::optional<std::string> Run(const void* data, std::size_t size) {
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    std::string in(static_cast<const char*>(data), size);
    char out[16];
    char* inp = in.data();
    char* outp = out;
    std::size_t inLeft = size, outLeft = sizeof out;
    if (iconv(cd_, &inp, &inLeft, &outp, &outLeft) == static_cast<std::size_t>(-1) || inLeft) return {};
    return std::string(out, sizeof out - outLeft);
  }

 private:
  iconv_t cd_;
};

// The decoding of bytes by iconv as UTF-16 units, or nothing when iconv refuses them.
std::optional<std::u16string> IconvDecode(Iconv& cv, const std::string& bytes) {
  auto r = cv.Run(bytes.data(), bytes.size());
  if (!r) return {};
  std::u16string u;
  for (std::size_t i = 0; i + 1 < r->size(); i += 2) u.push_back(zk::LoadLE16(r->data() + i));
  return u;
}

std::u16string ToWide(int slot, const std::string& bytes, std::uint32_t size = 256) {
  std::vector<char16_t> out(size / 2 + 2, u'\xFFFF');
  ConvertCodePageString(CP_SLOT_UTF16, out.data(), slot, bytes.c_str(), size);
  return out.data();
}

std::string ToBytes(int slot, const std::u16string& text, std::uint32_t size = 256) {
  std::vector<char> out(size + 1, '\x7F');
  ConvertCodePageString(slot, out.data(), CP_SLOT_UTF16, text.c_str(), size);
  return std::string(out.data(), strnlen(out.data(), size + 1));
}

class CodePage : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(zktest::LoadStandardCodePages()); }
  void TearDown() override { FreeCodePages(); }
};

TEST_F(CodePage, GeneratedTablesHaveTheStoredShape) {
  const cpInfo* bios = GetCodePageTable(CP_SLOT_BIOS);
  const cpInfo* dos = GetCodePageTable(CP_SLOT_DOS);
  ASSERT_TRUE(bios && dos);
  EXPECT_EQ(437u, bios->codePage());
  EXPECT_FALSE(bios->HasCells());
  EXPECT_EQ(1u, bios->info().maxCharSize);
  EXPECT_EQ(932u, dos->codePage());
  EXPECT_EQ(dos, GetCodePageTable(CP_SLOT_WIN)) << "one table serves both slots";
  EXPECT_EQ(2u, dos->info().maxCharSize);
  EXPECT_EQ(0x40u, dos->firstTrail());
  EXPECT_EQ(45u, dos->leadCount());
  EXPECT_EQ(8640u, dos->cellCount());
  const std::uint8_t ranges[12] = {0x81, 0x84, 0x87, 0x9F, 0xE0, 0xEA, 0xED, 0xEE, 0xFA, 0xFC, 0, 0};
  EXPECT_EQ(0, std::memcmp(ranges, dos->info().leadByte, 12));
  ASSERT_EQ(45u, dos->leadBytes().size());
  for (unsigned b = 0; b < 256; ++b)
    EXPECT_EQ(IsDbcsLeadByte(static_cast<std::uint8_t>(b), 932), dos->IsLead(static_cast<std::uint8_t>(b))) << b;
  EXPECT_EQ(932u, GetActiveCodePage());
  EXPECT_EQ(CP_SLOT_WIN, GetUserCodePageSlot());
}

// Every single byte of the single-byte code pages both ways, and every UTF-16 value into them
// (iconv's byte, or "?" where iconv has none), against iconv.
TEST(CodePageSingleByte, EveryByteAndCharacterAgreesWithIconv) {
  const auto cp932 = zktest::ReadCodePageBlob(932);
  for (int codePage : {437, 850}) {
    SCOPED_TRACE(codePage);
    const auto blob = zktest::ReadCodePageBlob(codePage);
    const RESOURCE_BLOB blobs[] = {{"CODEPAGE_INFO CP_BIOS", blob}, {"CODEPAGE_INFO CP_WIN", cp932}};
    ASSERT_TRUE(LoadCodePageBlobs(blobs, CP_SLOT_WIN));
    const std::string name = "CP" + std::to_string(codePage);
    Iconv decode("UTF-16LE", name.c_str()), encode(name.c_str(), "UTF-16LE");
    ASSERT_TRUE(decode.ok() && encode.ok());
    for (unsigned b = 1; b < 256; ++b) {
      const std::string bytes(1, static_cast<char>(b));
      auto expected = IconvDecode(decode, bytes);
      ASSERT_TRUE(expected) << b;
      const std::u16string got = ToWide(CP_SLOT_BIOS, bytes);
      EXPECT_EQ(*expected, got) << "byte " << b;
      auto back = encode.Run(got.data(), 2);
      EXPECT_EQ(back, ToBytes(CP_SLOT_BIOS, got)) << "byte " << b;
    }
    for (unsigned u = 1; u < 0x10000; ++u) {
      if (u >= 0xD800 && u <= 0xDFFF) continue;
      const char16_t c = static_cast<char16_t>(u);
      auto expected = encode.Run(&c, 2);
      EXPECT_EQ(expected.value_or("?"), ToBytes(CP_SLOT_BIOS, std::u16string(1, c))) << std::hex << u;
    }
    FreeCodePages();
  }
}

// Every single byte and every double-byte cell of code page 932 both ways, against iconv.
TEST_F(CodePage, EveryByteAndCellOf932AgreesWithIconv) {
  Iconv decode("UTF-16LE", "CP932"), encode("CP932", "UTF-16LE");
  ASSERT_TRUE(decode.ok() && encode.ok());
  int cells = 0;
  for (unsigned b = 1; b < 256; ++b) {
    const std::string single(1, static_cast<char>(b));
    if (IsDbcsLeadByte(static_cast<std::uint8_t>(b), 932)) {
      // A lead byte at the end of the text stands alone as "?".
      EXPECT_EQ(u"?", ToWide(CP_SLOT_DOS, single)) << b;
      for (unsigned t = 1; t < 256; ++t) {
        const std::string pair = {static_cast<char>(b), static_cast<char>(t)};
        const std::u16string got = ToWide(CP_SLOT_DOS, pair);
        if (t < 0x40) {
          // A byte that cannot trail is read on its own after the "?".
          EXPECT_EQ(u"?" + ToWide(CP_SLOT_DOS, std::string(1, static_cast<char>(t))), got) << b << "," << t;
          continue;
        }
        auto expected = IconvDecode(decode, pair);
        // Cells that iconv leaves unmapped read as "?"; the lead byte takes its trail byte along.
        EXPECT_EQ(expected.value_or(u"?"), got) << std::hex << b << " " << t;
        if (!expected) continue;
        ++cells;
        auto back = encode.Run(got.data(), 2);
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, ToBytes(CP_SLOT_DOS, got)) << std::hex << b << " " << t;
      }
      continue;
    }
    auto expected = IconvDecode(decode, single);
    const std::u16string got = ToWide(CP_SLOT_DOS, single);
    // iconv has no character for 0x80, 0xA0 and 0xFD-0xFF, nor for the user-defined rows 0xF0-0xF9
    // as single bytes; the table reads them as "?".
    EXPECT_EQ(expected.value_or(u"?"), got) << "byte " << b;
    if (!expected) continue;
    auto back = encode.Run(got.data(), 2);
    EXPECT_EQ(back, ToBytes(CP_SLOT_DOS, got)) << "byte " << b;
  }
  EXPECT_GT(cells, 7000);
}

// Every UTF-16 value into code page 932: where a character has several codes, the table must
// choose iconv's. iconv also writes nine characters one way only (their bytes read back as another
// character: U+00A2, U+00A3, U+00A5, U+00AC, U+2014, U+2016, U+203E, U+2212, U+301C); the table
// holds only characters that read back as themselves, so those become "?".
TEST_F(CodePage, EveryUtf16CharacterInto932AgreesWithIconv) {
  Iconv encode("CP932", "UTF-16LE"), decode("UTF-16LE", "CP932");
  std::u16string oneWay;
  for (unsigned u = 1; u < 0x10000; ++u) {
    if (u >= 0xD800 && u <= 0xDFFF) continue;
    // The private-use characters of the user-defined rows 0xF0-0xF9 are not in the table.
    if (u >= 0xE000 && u <= 0xE757) {
      EXPECT_EQ("?", ToBytes(CP_SLOT_DOS, std::u16string(1, static_cast<char16_t>(u))));
      continue;
    }
    const char16_t c = static_cast<char16_t>(u);
    auto expected = encode.Run(&c, 2);
    if (expected && IconvDecode(decode, *expected) != std::u16string(1, c)) {
      oneWay.push_back(c);
      expected = "?";
    }
    EXPECT_EQ(expected.value_or("?"), ToBytes(CP_SLOT_DOS, std::u16string(1, c))) << std::hex << u;
  }
  EXPECT_EQ(u"\u00A2\u00A3\u00A5\u00AC\u2014\u2016\u203E\u2212\u301C", oneWay);
}

TEST_F(CodePage, ConversionEdgeCases) {
  struct ToWideCase {
    std::string bytes;
    std::u16string expected;
  };
  const ToWideCase toWide[] = {
      {"\x82\x9F", u"\u3041"},
      {"\x82\xA0", u"\u3042"},
      {"\xA1", u"\uFF61"},
      {"a\x82\xA0z", u"a\u3042z"},
      {"\x81", u"?"},             // lead byte at the end of the text
      {"\x81\x20x", u"? x"},      // lead byte before a byte that cannot trail: "?" and one byte on
      {"\x81\x7F", u"?"},         // an unassigned cell takes both bytes
      {"\x01\x1F", u"\x01\x1F"},  // control bytes are their own codes
  };
  for (const auto& c : toWide) EXPECT_EQ(c.expected, ToWide(CP_SLOT_DOS, c.bytes)) << c.bytes;
  EXPECT_EQ(u"\u00C7", ToWide(CP_SLOT_BIOS, "\x80"));
  EXPECT_EQ("?", ToBytes(CP_SLOT_BIOS, u"\u3042"));

  // Byte targets: a character that does not fit ends the text; one that fills the size exactly is
  // written, and the text is still terminated in the byte beyond the size.
  struct ToBytesCase {
    std::u16string text;
    std::uint32_t size;
    std::string expected;
  };
  const ToBytesCase toBytes[] = {
      {u"ab", 1, "a"},
      {u"ab", 2, "ab"},
      {u"a\u3042", 2, "a"},
      {u"a\u3042", 3, "a\x82\xA0"},
      {u"\u3042", 1, ""},
      {u"", 4, ""},
  };
  for (const auto& c : toBytes) EXPECT_EQ(c.expected, ToBytes(CP_SLOT_DOS, c.text, c.size)) << c.size;

  // UTF-16 targets: whole characters that fit in size bytes, then the terminator.
  EXPECT_EQ(u"ab", ToWide(CP_SLOT_DOS, "abc", 5));
  EXPECT_EQ(u"", ToWide(CP_SLOT_DOS, "abc", 1));
  char16_t wide[8];
  ConvertCodePageString(CP_SLOT_UTF16, wide, CP_SLOT_UTF16, u"abcdef", 6);
  EXPECT_EQ(std::u16string(u"abc"), wide);
}

TEST_F(CodePage, ConversionBetweenByteSlots) {
  char out[16];
  // Same table: the bytes are copied, cut at size and terminated there.
  ConvertCodePageString(CP_SLOT_WIN, out, CP_SLOT_DOS, "\x82\xA0xyz", 4);
  EXPECT_STREQ("\x82\xA0xy", out);
  // 932 to 437 through UTF-16: what 437 lacks becomes "?".
  ConvertCodePageString(CP_SLOT_BIOS, out, CP_SLOT_DOS, "a\x82\xA0\x83\xBF", 10);
  EXPECT_STREQ("a?\xE0", out);  // U+03B1 alpha is 0xE0 in 437
  // 437 to 932: U+00E9 is not in 932.
  ConvertCodePageString(CP_SLOT_DOS, out, CP_SLOT_BIOS, "A\x82", 10);
  EXPECT_STREQ("A?", out);
  // A slot without a table: only the terminator.
  std::memset(out, 'x', sizeof out);
  ConvertCodePageString(CP_SLOT_DOS, out, 5, "abc", 10);
  EXPECT_EQ('\0', out[0]);
  std::memset(out, 'x', sizeof out);
  ConvertCodePageString(5, out, CP_SLOT_UTF16, u"abc", 10);
  EXPECT_EQ('\0', out[0]);
}

TEST(CodePageCase, ConvertCaseTable) {
  struct Case {
    char16_t in;
    int variant;
    char16_t expected;
  };
  const Case cases[] = {
      {u'a', 2, u'A'},           {u'z', 1, u'Z'},           {u'A', 2, u'A'},
      {0x00FF, 2, 0x0178},       {0x00F7, 2, 0x00F7},       {0x00E0, 2, 0x00C0},
      {0x0131, 0, 0x0049},       {0x0131, 2, 0x0131},       {0x0131, 1, 0x0131},
      {0x10D0, 2, 0x10D0},       {0x10D0, 1, 0x10A0},       {0x03C2, 2, 0x03A3},
      {0x03C2, 0, 0x03A3},       {0x03C2, 1, 0x03C2},       {0x03D0, 0, 0x0392},
      {0x03D0, 2, 0x03D0},       {0x01C5, 0, 0x01C4},       {0x01C6, 2, 0x01C4},
      {0x01C9, 2, 0x01C7},       {0x01C7, 2, 0x01C7},       {0x0192, 2, 0x0191},
      {0x0199, 2, 0x0198},       {0x0193, 2, 0x0193},       {0x0269, 2, 0x0196},
      {0x026F, 2, 0x019C},       {0x1F51, 2, 0x1F59},       {0x1F52, 2, 0x1F52},
      {0x1FE5, 2, 0x1FEC},       {0x2170, 2, 0x2160},       {0x24E9, 2, 0x24CF},
      {0xFF41, 2, 0xFF21},       {0xFF5B, 2, 0xFF5B},       {0x3042, 2, 0x3042},
      {0x0451, 2, 0x0401},       {0x0450, 2, 0x0450},       {0x0586, 2, 0x0556},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.expected, CpConvertCase(c.in, c.variant)) << std::hex << unsigned(c.in) << " v" << c.variant;
  // Lower case is the inverse of the case ranges.
  EXPECT_EQ(u'a', CpLowerCase(u'A'));
  EXPECT_EQ(char16_t{0x00FF}, CpLowerCase(0x0178));
  EXPECT_EQ(char16_t{0xFF41}, CpLowerCase(0xFF21));
  EXPECT_EQ(u'a', CpLowerCase(u'a'));
  for (unsigned u = 0; u < 0x10000; ++u) {
    const auto c = static_cast<char16_t>(u);
    const char16_t lower = CpLowerCase(c);
    if (lower != c) {
      EXPECT_EQ(c, CpConvertCase(lower, 1)) << std::hex << u;
    }
  }
}

TEST(CodePageCase, DbcsByteRanges) {
  struct Case {
    std::uint8_t b;
    std::uint32_t codePage;
    bool lead;
    bool trail;
  };
  const Case cases[] = {
      {0x85, 932, false, true}, {0x85, 936, true, false}, {0x81, 932, true, true},  {0xFC, 932, true, true},
      {0xFD, 932, false, false}, {0x3F, 932, false, false}, {0xEB, 932, false, true}, {0xC9, 949, false, true},
      {0xC8, 949, true, true},   {0x5B, 949, false, false}, {0xC7, 950, false, true}, {0xA1, 950, true, true},
      {0x81, 437, false, false}, {0x40, 950, false, true},  {0xFF, 936, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.lead, IsDbcsLeadByte(c.b, c.codePage)) << int(c.b) << " " << c.codePage;
    EXPECT_EQ(c.trail, IsDbcsTrailByte(c.b, c.codePage)) << int(c.b) << " " << c.codePage;
  }
  for (std::uint32_t cp : {932u, 936u, 949u, 950u}) EXPECT_TRUE(IsDbcsCodePage(cp));
  for (std::uint32_t cp : {437u, 850u, 1252u, 0u}) EXPECT_FALSE(IsDbcsCodePage(cp));
}

TEST_F(CodePage, UpperCasingInPlace) {
  struct Case {
    int slot;
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {CP_SLOT_DOS, "abc\x82\x81", "ABC\x82\x60"},      // full-width a -> full-width A
      {CP_SLOT_DOS, "\x83\xBF\xB1x", "\x83\x9F\xB1X"},  // Greek alpha -> Alpha; half-width kana kept
      {CP_SLOT_DOS, "\x81", "\x81"},                    // a lone lead byte is left alone
      {CP_SLOT_BIOS, "\x84z", "\x8EZ"},                 // a-umlaut -> A-umlaut
      // 437 has no capital a-grave or y-diaeresis: those characters stay as they are.
      {CP_SLOT_BIOS, "\x85\x98q", "\x85\x98Q"},
      {5, "ab\x84", "AB\x84"},  // no table: letters A-Z only
  };
  for (const auto& c : cases) {
    std::string s = c.text;
    CpStrUpr(c.slot, s.data());
    EXPECT_EQ(c.expected, s) << c.text;
  }
  std::u16string w = u"ab\u00FF\u03C2\u10D0";
  CpStrUpr(CP_SLOT_UTF16, w.data());
  EXPECT_EQ(u"AB\u0178\u03A3\u10D0", w);
  CpStrUpr(CP_SLOT_DOS, nullptr);
}

TEST_F(CodePage, CaseInsensitiveCompare) {
  struct Case {
    int slot;
    const char* a;
    const char* b;
    std::size_t count;
    int sign;
  };
  const Case cases[] = {
      {CP_SLOT_DOS, "abc", "ABC", 10, 0},
      {CP_SLOT_DOS, "abc", "ABD", 10, -1},
      {CP_SLOT_DOS, "abc", "ABD", 2, 0},
      {CP_SLOT_DOS, "ab", "abc", 10, -1},
      {CP_SLOT_DOS, "abc", "ab", 10, 1},
      {CP_SLOT_DOS, "\x82\x81x", "\x82\x60X", 10, 0},  // full-width a equals full-width A
      {CP_SLOT_DOS, "\x82\x81\x82\x82", "\x82\x60\x82\x83", 1, 0},  // counts characters, not bytes
      {CP_SLOT_DOS, nullptr, "a", 10, -1},
      {CP_SLOT_DOS, "a", nullptr, 10, 1},
      {CP_SLOT_DOS, nullptr, nullptr, 10, 0},
      {5, "Hello", "hELLO", 10, 0},
      {5, "a", "b", 10, -1},
  };
  auto sign = [](int v) { return (v > 0) - (v < 0); };
  for (const auto& c : cases)
    EXPECT_EQ(c.sign, sign(CpStrNICmp(c.slot, c.a, c.b, c.count))) << (c.a ? c.a : "null") << "/" << (c.b ? c.b : "null");
  EXPECT_EQ(0, CpStrNICmp(CP_SLOT_UTF16, u"\u03C2x", u"\u03A3X", 5));
  EXPECT_EQ(-int(u'C'), CpStrNICmp(CP_SLOT_UTF16, u"ab", u"abc", 5));
  EXPECT_EQ(int(u'C'), CpStrNICmp(CP_SLOT_UTF16, u"abc", u"AB", 5));
}

// A table blob built by hand for the parser's checks: code page 1, two single bytes, no cells.
std::vector<std::uint8_t> SmallBlob() {
  std::vector<std::uint8_t> b(42, 0);
  zk::StoreLE32(&b[0], 42);
  zk::StoreLE32(&b[4], 1);
  zk::StoreLE32(&b[8], 1);
  b[12] = '?';
  zk::StoreLE32(&b[26], 2);
  zk::StoreLE16(&b[30], 'A');
  zk::StoreLE16(&b[32], u'A');
  zk::StoreLE16(&b[34], 'B');
  zk::StoreLE16(&b[36], u'\u00DF');
  zk::StoreLE32(&b[38], 0);
  return b;
}

// A table's reverse lookup is built by the first conversion into bytes: threads that all make
// their first one at once get the answers a single thread gets.
TEST(CodePageLoad, FirstConversionsFromManyThreadsAgree) {
  ASSERT_TRUE(zktest::LoadStandardCodePages());
  std::vector<int> expected;
  for (unsigned u = 0; u < 0x10000; ++u) expected.push_back(GetCodePageTable(CP_SLOT_DOS)->FromUnicode(char16_t(u)));
  FreeCodePages();
  ASSERT_TRUE(zktest::LoadStandardCodePages());
  const cpInfo* table = GetCodePageTable(CP_SLOT_DOS);
  std::atomic<bool> go{false};
  std::vector<std::vector<int>> got(8);
  std::vector<std::thread> threads;
  for (auto& answers : got)
    threads.emplace_back([&go, table, &answers] {
      while (!go.load()) std::this_thread::yield();
      for (unsigned u = 0; u < 0x10000; ++u) answers.push_back(table->FromUnicode(char16_t(u)));
    });
  go = true;
  for (auto& t : threads) t.join();
  FreeCodePages();
  for (const auto& answers : got) EXPECT_TRUE(answers == expected);
}

TEST(CodePageLoad, DamagedTablesAreRefused) {
  const auto good = SmallBlob();
  ASSERT_NE(nullptr, std::unique_ptr<cpInfo>(cpInfo::Parse(good, false)));
  auto dbcs = zktest::ReadCodePageBlob(932);
  ASSERT_FALSE(dbcs.empty());
  struct Case {
    const char* what;
    std::vector<std::uint8_t> blob;
  };
  std::vector<Case> cases;
  auto bad = good;
  zk::StoreLE32(&bad[0], 41);
  cases.push_back({"size field", bad});
  bad = good;
  bad.pop_back();
  cases.push_back({"truncated", bad});
  bad = good;
  zk::StoreLE16(&bad[34], 'A');
  cases.push_back({"entries out of order", bad});
  bad = good;
  zk::StoreLE16(&bad[34], 0x100);
  cases.push_back({"byte value above 255", bad});
  bad = good;
  zk::StoreLE32(&bad[26], 0x40000000);
  cases.push_back({"huge entry count", bad});
  const std::size_t cellHeader = 30 + 4 * std::size_t{zk::LoadLE32(&dbcs[26])};
  bad = dbcs;
  zk::StoreLE32(&bad[cellHeader + 8], 44);
  cases.push_back({"cells do not match the lead bytes", bad});
  bad = dbcs;
  zk::StoreLE32(&bad[cellHeader + 4], 0x100);
  cases.push_back({"first trail byte 256", bad});
  bad = dbcs;
  bad.resize(bad.size() - 2);
  zk::StoreLE32(&bad[0], static_cast<std::uint32_t>(bad.size()));
  cases.push_back({"cells cut short", bad});
  cases.push_back({"empty", {}});
  for (const auto& c : cases) EXPECT_EQ(nullptr, cpInfo::Parse(c.blob, false)) << c.what;
}

TEST(CodePageLoad, SlotsAreFilledByTheRules) {
  const auto cp437 = zktest::ReadCodePageBlob(437);
  const auto cp850 = zktest::ReadCodePageBlob(850);
  const auto cp932 = zktest::ReadCodePageBlob(932);
  ASSERT_FALSE(cp437.empty() || cp850.empty() || cp932.empty());
  struct Case {
    const char* what;
    std::vector<RESOURCE_BLOB> blobs;
    int userSlot;
    bool ok;
    std::uint32_t bios, dos;  // code pages of slots 0 and 1 when loaded
  };
  const Case cases[] = {
      {"windows 932, BIOS 437", {{"CODEPAGE_INFO CP_BIOS", cp437}, {"CODEPAGE_INFO CP_WIN", cp932}}, 2, true, 437, 932},
      {"names without regard to case", {{"codepage_info cp_bios", cp437}, {"CODEPAGE_INFO Cp_Win", cp932}}, 2, true, 437, 932},
      {"double-byte windows table needs BIOS", {{"CODEPAGE_INFO CP_WIN", cp932}}, 2, false, 0, 0},
      {"no windows table", {{"CODEPAGE_INFO CP_BIOS", cp437}, {"CODEPAGE_INFO CP_DOS", cp932}}, 1, false, 0, 0},
      {"single-byte windows takes DOS for BIOS", {{"CODEPAGE_INFO CP_DOS", cp850}, {"CODEPAGE_INFO CP_WIN", cp437}}, 2, true, 850, 850},
      {"single-byte windows takes BIOS for DOS", {{"CODEPAGE_INFO CP_BIOS", cp850}, {"CODEPAGE_INFO CP_WIN", cp437}}, 0, true, 850, 850},
      {"single-byte windows alone", {{"CODEPAGE_INFO CP_WIN", cp437}}, 2, false, 0, 0},
      {"user slot without table", {{"CODEPAGE_INFO CP_BIOS", cp437}, {"CODEPAGE_INFO CP_WIN", cp932}}, 4, false, 0, 0},
      {"UTF-16 as user slot", {{"CODEPAGE_INFO CP_BIOS", cp437}, {"CODEPAGE_INFO CP_WIN", cp932}}, 7, false, 0, 0},
      {"other groups and names ignored",
       {{"MBR LANGSPECIFIC", cp437}, {"CODEPAGE_INFO CP_OTHER", cp850}, {"CODEPAGE_INFO CP_BIOS", cp437},
        {"CODEPAGE_INFO CP_WIN", cp932}},
       2, true, 437, 932},
      {"damaged table", {{"CODEPAGE_INFO CP_BIOS", std::span(cp437).first(100)}, {"CODEPAGE_INFO CP_WIN", cp932}}, 2, false, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.ok, LoadCodePageBlobs(c.blobs, c.userSlot)) << c.what;
    if (c.ok) {
      ASSERT_TRUE(GetCodePageTable(0) && GetCodePageTable(1)) << c.what;
      EXPECT_EQ(c.bios, GetCodePageTable(0)->codePage()) << c.what;
      EXPECT_EQ(c.dos, GetCodePageTable(1)->codePage()) << c.what;
      EXPECT_EQ(GetCodePageTable(c.userSlot)->codePage(), GetActiveCodePage()) << c.what;
    } else {
      EXPECT_EQ(0u, GetActiveCodePage()) << c.what;
      EXPECT_EQ(nullptr, GetCodePageTable(2)) << c.what;
    }
    FreeCodePages();
  }
}

TEST(CodePageLoad, StoredResourceFileCarriesTheTables) {
  std::size_t length = 0;
  const void* image = nullptr;
  GetResourceFileImage(&image, &length);
  ResourceFile file;
  ASSERT_TRUE(file.LoadResourceStrings(image, length, false));
  ASSERT_TRUE(LoadCodePages(file, 2));
  EXPECT_EQ(437u, GetCodePageTable(0)->codePage());
  EXPECT_EQ(932u, GetCodePageTable(1)->codePage());
  EXPECT_EQ(932u, GetActiveCodePage()) << "the Windows slot shares the DOS table";
  FreeCodePages();
}

TEST(CodePageLoad, AlternateFormsStandInForMissingCharacters) {
  const auto cp437 = zktest::ReadCodePageBlob(437);
  const auto cp932 = zktest::ReadCodePageBlob(932);
  // "LATIN": A-grave -> A, a-grave -> a; "SECOND": A-grave -> B (never reached), U+3042 -> 1;
  // a second "LATIN" (refused): U+3044 -> 2.
  std::vector<std::uint8_t> latin(8), second(8), again(4);
  zk::StoreLE16(&again[0], 0x3044);
  zk::StoreLE16(&again[2], u'2');
  zk::StoreLE16(&latin[0], 0x00E0);
  zk::StoreLE16(&latin[2], u'a');
  zk::StoreLE16(&latin[4], 0x00C0);
  zk::StoreLE16(&latin[6], u'A');
  zk::StoreLE16(&second[0], 0x00C0);
  zk::StoreLE16(&second[2], u'B');
  zk::StoreLE16(&second[4], 0x3042);
  zk::StoreLE16(&second[6], u'1');
  const RESOURCE_BLOB blobs[] = {{"ALT_FORMS LATIN", latin},
                                 {"ALT_FORMS SECOND", second},
                                 {"ALT_FORMS LATIN", again},  // a name already present is refused
                                 {"CODEPAGE_INFO CP_BIOS", cp437},
                                 {"CODEPAGE_INFO CP_WIN", cp932}};
  ASSERT_TRUE(LoadCodePageBlobs(blobs, 2));
  EXPECT_EQ("AA1?", ToBytes(CP_SLOT_BIOS, u"\u00C0A\u3042\u3044"));
  EXPECT_EQ("\x85", ToBytes(CP_SLOT_BIOS, u"\u00E0")) << "a character of the table needs no alternate";
  // Upper-casing goes back through the alternate forms too: a-grave has no capital in 437.
  std::string text = "\x85x";
  CpStrUpr(CP_SLOT_BIOS, text.data());
  EXPECT_EQ("AX", text);
  FreeCodePages();
}

}  // namespace
