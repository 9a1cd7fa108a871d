/*
 * Checks that the loader serves a well-formed resource file and refuses a damaged one with the
 * expected fault and empty tables. Most files are built in memory: GoodMaker fills a
 * RES_FILE_MAKER, a test changes a field, Make turns it into bytes and LoadResourceStrings reads
 * them. The code page hook is set on the class and not on one object, so the tests that set it
 * clear it again before they end. The last test loads the stored image into the global
 * theResourceFile instead.
 */
#include "foundation/resource_file.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tests/foundation/resource_file_maker.h"

namespace {

// Turns expected text into the bytes the file stores. Two output bytes per input byte are more
// than enough, as a character of 3 UTF-8 bytes takes at most 2 in CP932. iconv lowers outLeft as
// it writes, and the unused tail is cut off at the end.
std::string ToCp932(const std::string& utf8) {
  iconv_t cd = iconv_open("CP932", "UTF-8");
  std::string out(utf8.size() * 2, '\0');
  char* in = const_cast<char*>(utf8.data());
  std::size_t inLeft = utf8.size();
  char* o = out.data();
  std::size_t outLeft = out.size();
  EXPECT_NE(static_cast<std::size_t>(-1), iconv(cd, &in, &inLeft, &o, &outLeft));
  iconv_close(cd);
  out.resize(out.size() - outLeft);
  return out;
}

// Texts 1 "abc", 2 "de", 3 = 1; blobs CP_DOS, CP_WIN = CP_DOS, MBR LANGSPECIFIC.
RES_FILE_MAKER GoodMaker() {
  // The file comes to 663 bytes: 42 header, 24 string index, 75 blob count and directory, 7 text
  // data ("abc" and "de" with their NULs) and 515 blob data. The damage cases below rely on these
  // sizes and on the order of the entries.
  RES_FILE_MAKER m;
  m.AddText(1, "abc");
  m.AddText(2, "de");
  m.AddTextAlias(3, 0);
  m.AddBlob("CODEPAGE_INFO CP_DOS", "xyz");
  m.AddBlobAlias("CODEPAGE_INFO CP_WIN", 0);
  m.AddBlob("MBR LANGSPECIFIC", std::string(512, 'M'));
  return m;
}

TEST(ResourceFile, ServesTextsAliasesAndBlobs) {
  std::string file = GoodMaker().Make();
  ResourceFile r;
  ASSERT_TRUE(r.LoadResourceStrings(file.data(), file.size(), false)) << DescribeResourceFault(r.LastFault());
  EXPECT_STREQ("abc", r.FindString(1));
  EXPECT_STREQ("de", r.FindString(2));
  EXPECT_EQ(r.FindString(1), r.FindString(3)) << "an alias shares its target's text";
  EXPECT_EQ(nullptr, r.FindString(4));
  EXPECT_EQ(nullptr, r.FindString(0));

  char buffer[512];
  // The file holds "GROUP NAME", while GetBlob takes the name first and the group second. The
  // result is the size when the blob was copied, 0 when there is no such blob, and the negative
  // size when the buffer is null or too short.
  EXPECT_EQ(3, r.GetBlob("CP_WIN", "CODEPAGE_INFO", buffer, sizeof buffer));
  EXPECT_EQ(0, std::memcmp(buffer, "xyz", 3));
  EXPECT_EQ(0, r.GetBlob("CP_MAC", "CODEPAGE_INFO", buffer, sizeof buffer));
  EXPECT_EQ(0, r.GetBlob("LANGSPECIFIC", "MB", buffer, sizeof buffer)) << "the group is matched whole";

  // A buffer one byte short gets nothing and the negative size; the exact size gets the blob.
  std::memset(buffer, 0, sizeof buffer);
  EXPECT_EQ(-512, r.GetBlob("LANGSPECIFIC", "MBR", buffer, 511));
  EXPECT_EQ(0, buffer[0]);
  EXPECT_EQ(-512, r.GetBlob("LANGSPECIFIC", "MBR", nullptr, 512));
  EXPECT_EQ(512, r.GetBlob("LANGSPECIFIC", "MBR", buffer, 512));
  EXPECT_EQ('M', buffer[511]);
}

TEST(ResourceFile, MagicIsComparedWithoutRegardToCase) {
  RES_FILE_MAKER m = GoodMaker();
  m.magic = "VANTELMORE RESOURCE FILE\x1A\n";
  std::string file = m.Make();
  ResourceFile r;
  EXPECT_TRUE(r.LoadResourceStrings(file.data(), file.size(), false));
}

TEST(ResourceFile, BlobAliasesNameEarlierOrLaterEntries) {
  RES_FILE_MAKER m;
  m.AddBlobAlias("A X", 2);
  m.AddBlob("B Y", "bbb");
  m.AddBlob("C Z", "cc");
  m.AddBlobAlias("D W", 1);
  std::string file = m.Make();
  ResourceFile r;
  ASSERT_TRUE(r.LoadResourceStrings(file.data(), file.size(), false)) << DescribeResourceFault(r.LastFault());
  char buffer[8] = {};
  EXPECT_EQ(3, r.GetBlob("W", "D", buffer, sizeof buffer)) << "size -1 takes entry 1";
  EXPECT_STREQ("bbb", buffer);
  EXPECT_EQ(-2, r.GetBlob("X", "A", nullptr, 0)) << "an alias of a later entry";
}

TEST(ResourceFile, CopiedTablesOutliveTheImageAndLeaveTheCodePagesToTheirLoader) {
  struct Seen {
    std::vector<std::string> names;
    std::vector<std::string> data;
  } seen;
  ResourceFile::SetCodePageBlobHook(
      [](void* context, std::string_view name, const std::uint8_t* data, std::uint32_t size) {
        auto* s = static_cast<Seen*>(context);
        s->names.emplace_back(name);
        s->data.emplace_back(reinterpret_cast<const char*>(data), size);
        return true;
      },
      &seen);
  ResourceFile r;
  {
    std::string file = GoodMaker().Make();
    ASSERT_TRUE(r.LoadResourceStrings(file.data(), file.size(), true));
    std::fill(file.begin(), file.end(), '\0');  // the tables must not point into the image
  }
  ResourceFile::SetCodePageBlobHook(nullptr, nullptr);
  EXPECT_STREQ("abc", r.FindString(3));
  EXPECT_EQ(1u, r.BlobCount()) << "only the boot code stays in a copied directory";
  EXPECT_EQ(512, r.GetBlob("LANGSPECIFIC", "MBR", nullptr, 0) * -1);
  EXPECT_EQ(0, r.GetBlob("CP_DOS", "CODEPAGE_INFO", nullptr, 0));
  EXPECT_EQ((std::vector<std::string>{"CODEPAGE_INFO CP_DOS", "CODEPAGE_INFO CP_WIN"}), seen.names);
  // The alias reaches the hook with its target's bytes already looked up.
  EXPECT_EQ((std::vector<std::string>{"xyz", "xyz"}), seen.data);
}

TEST(ResourceFile, RefusalOfACodePageBlobRefusesTheFile) {
  // The hook is asked in a load without copying too, and one refusal fails the whole load.
  ResourceFile::SetCodePageBlobHook([](void*, std::string_view, const std::uint8_t*, std::uint32_t) { return false; },
                                    nullptr);
  std::string file = GoodMaker().Make();
  ResourceFile r;
  EXPECT_FALSE(r.LoadResourceStrings(file.data(), file.size(), false));
  ResourceFile::SetCodePageBlobHook(nullptr, nullptr);
  EXPECT_EQ(RESOURCE_FAULT::BLOB_REFUSED, r.LastFault());
  EXPECT_EQ(0u, r.StringCount());
}

TEST(ResourceFile, RefusesEveryKindOfDamage) {
  using F = RESOURCE_FAULT;
  struct Case {
    const char* what;
    F fault;
    std::function<std::string()> make;
  };
  // Gives a function that applies one change to a fresh good file, so no case sees another's
  // damage. change is captured by value because the returned function outlives this call.
  auto with = [](std::function<void(RES_FILE_MAKER&)> change) {
    return [change] {
      RES_FILE_MAKER m = GoodMaker();
      change(m);
      return m.Make();
    };
  };
  // Keeps the first keep bytes. With fixLength the header's total length is rewritten to match, so
  // the loader gets past the length check and meets the next fault; without it, a cut that leaves
  // the header whole ends in LENGTH_MISMATCH.
  auto cut = [](std::size_t keep, bool fixLength) {
    return [keep, fixLength] {
      RES_FILE_MAKER m = GoodMaker();
      std::string f = m.Make();
      if (fixLength) {
        m.totalLength = static_cast<std::int64_t>(keep);
        f = m.Make();
      }
      return f.substr(0, keep);
    };
  };
  // 66, where the blob count starts: the cut at 68 leaves 2 of its 4 bytes.
  const std::size_t indexEnd = 42 + 8 * 3;
  // Many values sit just outside what fits. The texts take 7 bytes, so sizes of 8 and 6 both fail;
  // with 3 entries, -3 is the first alias past the end. A count of 0xFFFFFFFF times 8 plus 42
  // comes to 34 in 32-bit arithmetic, which would look in range. INT_MIN has no positive
  // counterpart in 32 bits, so it cannot simply be negated.
  const Case cases[] = {
      {"empty", F::TOO_SHORT, [] { return std::string(); }},
      {"magic and version word only", F::TOO_SHORT, cut(30, false)},
      {"header cut short", F::TOO_SHORT, cut(41, false)},
      {"other magic", F::BAD_MAGIC, with([](RES_FILE_MAKER& m) { m.magic[0] = 'W'; })},
      {"magic without its end bytes", F::BAD_MAGIC, with([](RES_FILE_MAKER& m) { m.magic[25] = ' '; })},
      {"version 2", F::BAD_VERSION, with([](RES_FILE_MAKER& m) { m.version = 2; })},
      {"version 0", F::BAD_VERSION, with([](RES_FILE_MAKER& m) { m.version = 0; })},
      {"total length one more", F::LENGTH_MISMATCH, with([](RES_FILE_MAKER& m) { m.totalLength = static_cast<std::int64_t>(m.Make().size()) + 1; })},
      {"file cut inside the blob data", F::LENGTH_MISMATCH, cut(indexEnd + 40, false)},
      {"string count past the end", F::INDEX_OUTSIDE, with([](RES_FILE_MAKER& m) { m.stringCount = 0x10000000; })},
      {"string count wraps 32 bits", F::INDEX_OUTSIDE, with([](RES_FILE_MAKER& m) { m.stringCount = 0xFFFFFFFF; })},
      {"no room for the blob count", F::INDEX_OUTSIDE, cut(indexEnd + 2, true)},
      {"ids descending", F::IDS_NOT_ASCENDING, with([](RES_FILE_MAKER& m) { m.strings[1].id = 0; })},
      {"id repeated", F::IDS_NOT_ASCENDING, with([](RES_FILE_MAKER& m) { m.strings[2].id = 2; })},
      {"alias past the index", F::BAD_STRING_ALIAS, with([](RES_FILE_MAKER& m) { m.strings[2].length = -3; })},
      {"alias to itself", F::BAD_STRING_ALIAS, with([](RES_FILE_MAKER& m) { m.strings[2].length = -2; })},
      {"first entry length 0 (alias to itself)", F::BAD_STRING_ALIAS, with([](RES_FILE_MAKER& m) { m.strings[0].length = 0; })},
      {"alias to an alias", F::BAD_STRING_ALIAS, with([](RES_FILE_MAKER& m) { m.AddTextAlias(4, 2); })},
      {"most negative length", F::BAD_STRING_ALIAS, with([](RES_FILE_MAKER& m) { m.strings[1].length = INT_MIN; })},
      {"string data size past the end", F::STRING_DATA_OUTSIDE, with([](RES_FILE_MAKER& m) { m.stringDataSize = 0x7FFFFFFF; })},
      {"string data size larger than the texts", F::STRING_SIZE_MISMATCH, with([](RES_FILE_MAKER& m) { m.stringDataSize = 8; })},
      {"string data size smaller than the texts", F::STRING_SIZE_MISMATCH, with([](RES_FILE_MAKER& m) { m.stringDataSize = 6; })},
      {"text length past the string data", F::STRING_SIZE_MISMATCH, with([](RES_FILE_MAKER& m) { m.strings[1].length = 0x7FFFFFFF; })},
      {"texts without terminators", F::STRING_SIZE_MISMATCH, with([](RES_FILE_MAKER& m) { m.terminateTexts = false; })},
      {"length one short: no NUL where it ends", F::TEXT_UNTERMINATED, with([](RES_FILE_MAKER& m) {
         m.strings[0].length = 2;  // "abc\0": byte 2 is 'c'
         // With a NUL each, 2 + 1 and 3 + 1 still come to 7, so the size check passes and the
         // terminator check is reached.
         m.strings[1].length = 3;  // keeps the sum equal to the data size
       })},
      {"blob count past the end", F::BLOB_ENTRY_OUTSIDE, with([](RES_FILE_MAKER& m) { m.blobCount = 1000; })},
      {"blob name running to the end", F::BLOB_ENTRY_OUTSIDE, [] {
         // Make gives 56 bytes here: 42 header, 4 blob count, 6 for the name and its NUL, 4 for
         // the size. Six fewer leaves 50, so the directory ends inside the name.
         RES_FILE_MAKER m;
         m.AddBlob("MBR X", "");
         // AddBlob stored size 0 for the empty data, which is an alias; 1 makes it a plain blob.
         m.blobs[0].size = 1;
         std::string f = m.Make();
         f.resize(f.size() - 4 - 1 - 1);  // drop its NUL, size and data
         m.totalLength = static_cast<std::int64_t>(f.size());
         // Made again only for a header with the shortened total length, which is then joined to
         // the cut body; otherwise LENGTH_MISMATCH would come first.
         std::string head = m.Make();
         return head.substr(0, 42) + f.substr(42);
       }},
      {"blob size cut off", F::BLOB_ENTRY_OUTSIDE, [] {
         RES_FILE_MAKER m;
         m.AddBlob("MBR X", "");
         m.blobs[0].size = 1;
         std::string f = m.Make();
         f.resize(f.size() - 3);
         m.totalLength = static_cast<std::int64_t>(f.size());
         return m.Make().substr(0, 42) + f.substr(42);
       }},
      {"blob names descending", F::BLOB_NAMES_NOT_ASCENDING, with([](RES_FILE_MAKER& m) { std::swap(m.blobs[0].name, m.blobs[2].name); })},
      {"blob name repeated", F::BLOB_NAMES_NOT_ASCENDING, with([](RES_FILE_MAKER& m) { m.blobs[1].name = m.blobs[0].name; })},
      {"blob alias past the directory", F::BAD_BLOB_ALIAS, with([](RES_FILE_MAKER& m) { m.blobs[1].size = -3; })},
      {"blob alias to itself", F::BAD_BLOB_ALIAS, with([](RES_FILE_MAKER& m) { m.blobs[1].size = -1; })},
      {"blob alias to an alias", F::BAD_BLOB_ALIAS, with([](RES_FILE_MAKER& m) { m.AddBlobAlias("ZZ Z", 1); })},
      {"most negative blob size", F::BAD_BLOB_ALIAS, with([](RES_FILE_MAKER& m) { m.blobs[1].size = INT_MIN; })},
      {"blob larger than the blob data", F::BLOB_DATA_OUTSIDE, with([](RES_FILE_MAKER& m) { m.blobs[2].size = 0x7FFFFFFF; })},
      {"blob data left over", F::BLOB_DATA_OUTSIDE, with([](RES_FILE_MAKER& m) { m.blobs[2].size = 500; })},
  };
  for (const Case& c : cases) {
    std::string file = c.make();
    ResourceFile r;
    std::string good = GoodMaker().Make();
    // The same object loads a good file first, so the checks below show that a refusal also drops
    // the tables of an earlier load.
    ASSERT_TRUE(r.LoadResourceStrings(good.data(), good.size(), false));
    EXPECT_FALSE(r.LoadResourceStrings(file.data(), file.size(), false)) << c.what;
    EXPECT_EQ(c.fault, r.LastFault()) << c.what << ": " << DescribeResourceFault(r.LastFault());
    EXPECT_EQ(0u, r.StringCount()) << c.what << ": a refused file leaves empty tables";
    EXPECT_EQ(0u, r.BlobCount()) << c.what;
    EXPECT_EQ(nullptr, r.FindString(1)) << c.what;
  }
}

// Every prefix and every single-byte change of a small file is either refused or served without
// reading outside it (the sanitizer build watches the reads). The copy holds exactly the bytes.
TEST(ResourceFile, SurvivesEveryTruncationAndByteChange) {
  const std::string good = GoodMaker().Make();
  auto probe = [](const std::string& bytes) {
    // The vector's data ends at the last byte, while a std::string keeps a NUL behind its text
    // that would hide a read one past the end.
    std::vector<std::uint8_t> exact(bytes.begin(), bytes.end());
    ResourceFile r;
    if (!r.LoadResourceStrings(exact.data(), exact.size(), false)) return;
    // Measuring each text and copying each blob reads the bytes the loaded tables offer, so a bad
    // pointer or size shows here even when the load itself stayed inside the file.
    for (std::size_t i = 0; i < r.StringCount(); ++i) (void)std::strlen(r.StringAt(i).text);
    for (std::size_t i = 0; i < r.BlobCount(); ++i) {
      const auto& b = r.BlobAt(i);
      std::vector<std::uint8_t> out(static_cast<std::size_t>(b.size));
      std::memcpy(out.data(), b.data, out.size());
    }
  };
  for (std::size_t n = 0; n <= good.size(); ++n) probe(good.substr(0, n));
  for (std::size_t i = 0; i < good.size(); ++i) {
    // The edges of a signed and an unsigned byte: in the top byte of a length, 0x7F makes it huge
    // and 0x80 makes it negative, which means an alias.
    for (int v : {0x00, 0x01, 0x7F, 0x80, 0xFF}) {
      std::string bytes = good;
      bytes[i] = static_cast<char>(v);
      probe(bytes);
    }
  }
}

TEST(StoredResourceFile, LoadsAndCarriesTheBootCode) {
  const void* data = nullptr;
  std::size_t size = 0;
  GetResourceFileImage(&data, &size);
  ASSERT_NE(nullptr, data);
  ASSERT_TRUE(LoadResourceStrings(data, size, false)) << DescribeResourceFault(theResourceFile.LastFault());
  EXPECT_EQ(nullptr, theResourceFile.FindString(106));
  // Comparing a std::string with a null pointer is undefined, so a missing text has to end the
  // test here.
  ASSERT_NE(nullptr, theResourceFile.FindString(441));
  EXPECT_EQ(ToCp932("全体の処理状況"), theResourceFile.FindString(441));
  EXPECT_EQ(ToCp932("プログラムは"), theResourceFile.FindString(598));

  std::uint8_t mbr[512] = {};
  EXPECT_EQ(-512, GetResourceBlob("LANGSPECIFIC", "MBR", mbr, 511));
  EXPECT_EQ(0, mbr[0]) << "a short buffer receives nothing";
  ASSERT_EQ(512, GetResourceBlob("LANGSPECIFIC", "MBR", mbr, 512));
  EXPECT_EQ(0x55, mbr[510]);
  EXPECT_EQ(0xAA, mbr[511]);
  for (int i = 440; i < 510; ++i) ASSERT_EQ(0, mbr[i]) << "disk signature and table are left empty, byte " << i;
  EXPECT_NE(0, mbr[0]);

  SetEngineMode(2);
  EXPECT_EQ(2u, GetEngineMode());
  // theResourceFile is global, so its tables would otherwise stay loaded for tests that run later
  // in this process.
  theResourceFile.Clear();
}

}  // namespace
