// The resource-file build tool and the listing tool, run as the build runs them.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

namespace {

// Programs are built beside this test program.
std::string Bin(const char* name) { return fs::read_symlink("/proc/self/exe").parent_path() / name; }

std::string Source(const char* path) { return std::string(ZK_SOURCE_DIR) + "/" + path; }

struct RUN_RESULT {
  int status;
  std::string out;
};

// Runs one command through the shell and collects its output and error text together, as the tests
// look for messages in either. The status is -1 when the shell could not be started or did not
// exit normally, which matches neither the 0 nor the 1 the tests expect.
RUN_RESULT Execute(const std::string& command) {
  RUN_RESULT r{-1, {}};
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  char buffer[4096];
  std::size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) r.out.append(buffer, n);
  int status = pclose(p);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// For arguments with blanks, such as "GRP A=GRP B". The text must not hold a single quote itself,
// which would end the quoting.
std::string Quote(const std::string& s) { return "'" + s + "'"; }

// id -> text, from zkres output lines "id<TAB>text".
std::map<std::string, std::string> Listing(const std::string& out) {
  std::map<std::string, std::string> m;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    auto tab = line.find('\t');
    // Cut at the first tab, so later tabs stay in the text. Lines without a tab are dropped, and
    // of lines with the same key, such as several "blob" lines, the last wins.
    if (tab != std::string::npos) m[line.substr(0, tab)] = line.substr(tab + 1);
  }
  return m;
}

// id -> text of the "fixed" rows of a data source; both sides keep the same escapes.
std::map<std::string, std::string> FixedRows(const std::string& path) {
  std::map<std::string, std::string> m;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::string cols[4];
    std::size_t start = 0;
    // Columns 0 to 2 end at a tab; column 3 takes the rest of the line, further tabs included. A
    // row of 20, 2, fixed and a text gives m["20"] = text. Rows must have their three tabs, which
    // zkresbuild also demands.
    for (int c = 0; c < 3; ++c) {
      std::size_t tab = line.find('\t', start);
      cols[c] = line.substr(start, tab - start);
      start = tab + 1;
    }
    cols[3] = line.substr(start);
    if (cols[2] == "fixed") m[cols[0]] = cols[3];
  }
  return m;
}

// A fresh directory for one test, removed with its contents when the object goes out of scope,
// also when a failed ASSERT returns early.
struct TempDir {
  TempDir() {
    char name[] = "/tmp/zkres-test-XXXXXX";
    path = mkdtemp(name);
  }
  ~TempDir() { fs::remove_all(path); }
  std::string Write(const std::string& name, const std::string& text) const {
    std::string p = path + "/" + name;
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // a command reads it. Binary mode keeps the bytes as given.
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  std::string path;
};

TEST(Zkres, ListsTheStoredTextsExactlyAsTheSystemWordsThem) {
  RUN_RESULT r = Execute(Bin("zkres"));
  ASSERT_EQ(0, r.status) << r.out;
  auto listing = Listing(r.out);
  const std::pair<const char*, const char*> quoted[] = {
      {"441", "全体の処理状況"},
      {"598", "プログラムは"},
      {"8", "%1は、ディスク%4のセクタ%3から始まるパーティションにエラー%2を発見しました。\\n\\n"},
      {"11", "(%1MB %2c %3h %4s)"},
      {"25", "完了"},
      {"333", "情報"},
      {"427", "不良セクタを診断中"},
      {"464", "ボリュームセグメント%1のサイズを変更中"},
      {"495", "%1と%2を同時に使用することはできません"},
      {"496", "<ファイル名>"},
      {"545", "スイッチ%1には%2以下の<数値>値が必要です。"},
      {"601", "ディスク%2のセクタ%3から始まるドライブ%1:は、再起動するまでは安全ではありません。\\n"},
  };
  for (const auto& [id, text] : quoted) EXPECT_EQ(text, listing[id]) << "id " << id;
  EXPECT_EQ(0u, listing.count("106")) << "id 106 is absent";
  EXPECT_EQ("MBR LANGSPECIFIC\t512", listing["blob"]);

  // Every text kept from the system comes back unchanged through code page 932.
  auto fixed = FixedRows(Source("data/messages.txt"));
  // Without a lower bound, an unreadable data file would give no rows and the loop would pass
  // without comparing anything.
  EXPECT_LT(70u, fixed.size());
  for (const auto& [id, text] : fixed) EXPECT_EQ(text, listing[id]) << "message " << id;
}

TEST(Zkres, ListsTheUserInterfaceTexts) {
  RUN_RESULT r = Execute(Bin("zkres") + " --ui");
  ASSERT_EQ(0, r.status) << r.out;
  auto listing = Listing(r.out);
  // Counted before the lookups below, since operator[] adds an entry for each id it does not find.
  EXPECT_EQ(118u, listing.size());
  EXPECT_EQ("メディアがいっぱいになりました。", listing["59"]);
  EXPECT_EQ("ファイル \\\"%s\\\"を含むメディアを\\nドライブ %s\\nに挿入してください。", listing["51"]);
  for (const auto& [id, text] : FixedRows(Source("data/ui_texts.txt"))) EXPECT_EQ(text, listing[id]) << "ui " << id;
}

TEST(Zkres, RefusesADamagedFile) {
  TempDir dir;
  // 46 bytes, enough for the 42-byte header; the version reads 0x02020202. The total length is
  // wrong as well, so the expected message also shows that the version is checked first.
  std::string path = dir.Write("bad.bin", std::string("Vantelmore resource file\x1A\n", 26) + std::string(20, '\2'));
  RUN_RESULT r = Execute(Bin("zkres") + " " + path);
  EXPECT_EQ(1, r.status);
  EXPECT_NE(std::string::npos, r.out.find("refused: unknown version")) << r.out;
}

TEST(Zkresbuild, BuildsAFileThatReadsBack) {
  TempDir dir;
  // The rows come as 20, 3, 7, 9, yet the listing expected below is ascending, so the tool has to
  // sort them.
  std::string messages = dir.Write("m.txt",
                                   "# comment\n"
                                   "20\t2\tfixed\t\\\"%1\\\" \\\\ %2\\n\n"
                                   "3\t0\tours\t同じ\n"
                                   "7\t0\tours\t同じ\n"
                                   "9\t1\tours\t100%% %1\n");
  std::string ui = dir.Write("u.txt", "2\tsd\tours\t%s は %d 個\n1\t-\tfixed\tはい\n");
  std::string blob = dir.Write("b.bin", std::string("\x01\x02\x00\x03", 4));
  std::string out = dir.path + "/r.bin";
  RUN_RESULT b = Execute(Bin("zkresbuild") + " --messages " + messages + " --ui " + ui + " --blob " +
                  Quote("GRP B=" + blob) + " --alias " + Quote("GRP A=GRP B") + " --out-bin " + out +
                  " --out-ui " + dir.path + "/ui.cpp --out-image " + dir.path + "/image.cpp");
  ASSERT_EQ(0, b.status) << b.out;

  RUN_RESULT r = Execute(Bin("zkres") + " " + out);
  ASSERT_EQ(0, r.status) << r.out;
  EXPECT_EQ("3\t同じ\n7\t同じ\n9\t100%% %1\n20\t\\\"%1\\\" \\\\ %2\\n\nblob\tGRP A\t4\nblob\tGRP B\t4\n", r.out);

  // The repeated text is stored once: index entry 1 (id 7) refers to entry 0.
  std::ifstream in(out, std::ios::binary);
  std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GT(file.size(), 42u + 16);
  // Id 7 followed by length 0, the alias of entry 0. The count of 8 is passed because the literal
  // holds NULs.
  EXPECT_EQ(std::string("\x07\0\0\0\0\0\0\0", 8), file.substr(42 + 8, 8));
  // 42 header bytes, 4 index entries of 8 bytes and the 4-byte blob count put the directory at 78;
  // size -1 refers to entry 1, GRP B.
  EXPECT_EQ(std::string("GRP A\0\xff\xff\xff\xff", 10), file.substr(42 + 4 * 8 + 4, 10))
      << "the alias entry comes first by name and names entry 1";

  std::ifstream uiSource(dir.path + "/ui.cpp");
  std::string generated((std::istreambuf_iterator<char>(uiSource)), std::istreambuf_iterator<char>());
  EXPECT_LT(generated.find("{1, "), generated.find("{2, ")) << "the table is sorted by id";
}

TEST(Zkresbuild, FailsTheBuildOnTextsItCannotStoreFaithfully) {
  struct Case {
    const char* what;
    const char* messages;
    const char* ui;
    const char* says;
  };
  // Where a user-interface row is the bad one, the message row is good, so the failure must come
  // from the row under test. In the first case three characters of 3 bytes each come before the
  // sign, hence byte 9, counted from 0.
  const Case cases[] = {
      {"character without a code-page 932 form", "1\t0\tours\t価格は€です\n", nullptr, "\"€\" at byte 9 has no form in CP932"},
      {"marker the callers do not fill", "1\t1\tours\t%1 と %2\n", nullptr, "callers pass 1 argument(s) but the text has the markers: %1 %2"},
      {"marker missing", "1\t2\tours\t%2 だけ\n", nullptr, "markers: %2"},
      {"marker beyond 4", "1\t0\tours\t%5\n", nullptr, "\"%5\" is not a marker"},
      {"more than four arguments", "1\t5\tours\tx\n", nullptr, "argument count must be 0 to 4"},
      {"repeated id", "1\t0\tours\ta\n1\t0\tours\tb\n", nullptr, "id 1 already given"},
      {"empty text", "1\t0\tours\t\n", nullptr, "empty text"},
      {"unknown escape", "1\t0\tours\ta\\q\n", nullptr, "unknown escape \\q"},
      {"unknown origin", "1\t0\tborrowed\ta\n", nullptr, "origin must be"},
      {"missing column", "1\t0\ta\n", nullptr, "four tab-separated columns"},
      {"user-interface conversions differ", "1\t0\tours\ta\n", "5\tff\tours\t%6.1f MB\n", "callers pass \"ff\" but the text converts \"f\""},
      {"user-interface conversion unknown", "1\t0\tours\ta\n", "5\t-\tours\t%y\n", "unknown conversion %y"},
  };
  for (const Case& c : cases) {
    // A new directory for each case, so an r.bin found at the end can only come from this run.
    TempDir dir;
    std::string command = Bin("zkresbuild") + " --messages " + dir.Write("m.txt", c.messages) + " --out-bin " +
                          dir.path + "/r.bin";
    if (c.ui) command += " --ui " + dir.Write("u.txt", c.ui);
    RUN_RESULT r = Execute(command);
    EXPECT_EQ(1, r.status) << c.what;
    EXPECT_NE(std::string::npos, r.out.find(c.says)) << c.what << ": " << r.out;
    EXPECT_FALSE(fs::exists(dir.path + "/r.bin")) << c.what << ": nothing is written";
  }
}

}  // namespace
