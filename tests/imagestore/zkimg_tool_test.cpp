// The image tool end to end over the shared library: every input comes back byte for byte, damage
// within the repair code's reach is mended, damage beyond it and cut files fail clearly.
#include <gtest/gtest.h>
#include <link.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <cstring>
#include <functional>
#include <iterator>
#include <string>

#include "tests/imagestore/temp_folder.h"
#include "tests/imagestore/test_data.h"

namespace zk::imagestore {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::TempFolder;

// Runs the zkimg program as a child process on files in a temporary folder and judges it by its
// exit code, its text and the files it leaves. The fixture writes three raw inputs, Create packs
// them into one image, and the tests extract, verify or list it, often after inverting bytes,
// cutting a file or changing the library path. Extracted data is compared with the input after
// Padded has filled it to whole sectors. Create reuses a fixed image name, so tests that loop over
// split images delete the old files between rounds.
constexpr std::uint64_t kPlainFrame = 0x20000;
// 0x46000 is 35 pieces of 8192 bytes. The damage table below counts pieces from 0 in the same way,
// with the check pieces at 32 to 34.
constexpr std::uint64_t kRepairFrame = 0x46000;
constexpr std::uint64_t kPiece = 8192;

// Runs zkimg with the arguments, after the shell's variable assignments in `environment` if any.
int Tool(const std::string& args, std::string* output = nullptr, const std::string& environment = {}) {
  // The assignments stand before the program's path, so the shell applies them to this one command
  // and later runs do not inherit them.
  const std::string command =
      (environment.empty() ? "" : environment + " ") + std::string(ZK_TEST_BIN) + "/zkimg " + args + " 2>&1";
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return -1;
  std::string text;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof(buffer), p)) text.append(buffer, n);
  const int status = ::pclose(p);
  if (output) *output = text;
  // A child ended by a signal gives -1, which keeps a crash apart from the tool's own exit codes.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A file that cannot be opened reads as empty, so a missing output shows up as a mismatch with a
// non-empty input.
Bytes ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

// A partition comes back as whole sectors: the input with zeros up to its last sector's end.
Bytes Padded(Bytes data) {
  // Rounds up to a multiple of 512: 1000 bytes give 1511 / 512 = 2 sectors, so 1024 bytes. A whole
  // number of sectors stays as it is.
  data.resize((data.size() + 511) / 512 * 512, 0);
  return data;
}

// Replaces any earlier content. The temporary stream closes at the end of the statement, so the
// data is in the file before a following Tool call reads it.
void WriteAll(const std::string& path, const Bytes& data) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), static_cast<long>(data.size()));
}

// Inverting all bits changes every byte in the range whatever its value was. The range must lie
// inside the file: a short read puts the stream in a failed state and the write then does nothing.
void FlipBytes(const std::string& path, std::uint64_t offset, std::uint64_t count) {
  std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
  std::string bytes(count, 0);
  f.seekg(static_cast<long>(offset));
  f.read(bytes.data(), static_cast<long>(count));
  for (auto& c : bytes) c = static_cast<char>(~c);
  // Reading moved the position to the end of the range, so it goes back before the write. A file
  // stream also needs a seek between reading and writing.
  f.seekp(static_cast<long>(offset));
  f.write(bytes.data(), static_cast<long>(count));
}

// Each test gets its own folder and fresh inputs, so a test may overwrite an input or leave files
// behind without touching another.
class ImageTool : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sizes cover different endings: 307323 bytes end inside a sector, 153600 are exactly 300
    // sectors, and 1000 are less than two.
    WriteAll(folder_ / "mixed.raw", test::MixedBytes(300 * 1024 + 123, 11));
    WriteAll(folder_ / "random.raw", test::RandomBytes(150 * 1024, 12));
    WriteAll(folder_ / "tail.raw", test::RandomBytes(1000, 13));
  }
  // The options follow the last --part, which matters for those that apply to one partition. A
  // failed run is only recorded and the path is still returned, since a fatal assertion cannot be
  // used in a function that returns a value.
  std::string Create(const std::string& options) {
    const std::string image = folder_ / "image.zki";
    EXPECT_EQ(Tool("create " + image + " --part " + (folder_ / "mixed.raw") + " --part " + (folder_ / "random.raw") +
                  " --part " + (folder_ / "tail.raw") + " " + options),
              0);
    return image;
  }
  // For images without a password, as none is passed. A failed extract ends this method, not the
  // test that called it.
  void ExpectExtracts(const std::string& image) {
    const char* inputs[] = {"mixed.raw", "random.raw", "tail.raw"};
    for (int i = 0; i < 3; ++i) {
      const std::string out = folder_ / ("out" + std::to_string(i));
      ASSERT_EQ(Tool("extract " + image + " " + std::to_string(i + 1) + " " + out), 0) << inputs[i];
      EXPECT_TRUE(ReadAll(out) == Padded(ReadAll(folder_ / inputs[i]))) << inputs[i];
    }
  }
  // Spans share the stem "image" and differ in their extension, so the inputs and the extracted
  // files are not counted.
  int SpanFiles() const {
    int n = 0;
    for (const auto& e : fs::directory_iterator(folder_.Path()))
      if (e.path().stem() == "image") ++n;
    return n;
  }
  TempFolder folder_;
};

// One compression mode per test case, so that CTest runs the modes side by side.
class ImageToolMode : public ImageTool, public ::testing::WithParamInterface<const char*> {};

TEST_P(ImageToolMode, GivesEveryInputBackWithAndWithoutRepairInOneAndSeveralSpans) {
  const char* mode = GetParam();
  for (const char* repair : {"", "--repair"}) {
    for (const char* span : {"", "--span-size 150000"}) {
      SCOPED_TRACE(std::string(mode) + " " + repair + " " + span);
      const std::string image = Create(std::string("--compress ") + mode + " " + repair + " " + span);
      // random.raw alone is 153600 bytes, above the 150000 limit, so unless it shrinks it forces a
      // second file in every mode.
      EXPECT_EQ(SpanFiles() > 1, *span != 0);
      ExpectExtracts(image);
      EXPECT_EQ(Tool("verify " + image), 0);
      // Spans left over from a split image would be counted in the next round, where a single file
      // is expected.
      for (const auto& e : fs::directory_iterator(folder_.Path()))
        if (e.path().stem() == "image") fs::remove(e.path());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, ImageToolMode, ::testing::Values("none", "lzs", "huffman", "zlib1", "zlib5"));

TEST_F(ImageTool, ListsOneLinePerPartitionWithItsType) {
  const std::string image = Create("--type 0x83 --compress zlib1");
  std::string out;
  ASSERT_EQ(Tool("list " + image, &out), 0);
  // The type belongs to the last --part; the others keep the default.
  EXPECT_NE(out.find("1 type=0x0C fs=0 sectors=601 sector-size=512 blocks=76 used=76 label=mixed.raw\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("3 type=0x83 fs=0 sectors=2 "), std::string::npos) << out;
}

// Frame 1 of a stored (uncompressed) image with the repair code: damage in up to three of its
// 8192-byte pieces is rebuilt; a fourth damaged piece leaves it corrupt and nothing is written.
TEST_F(ImageTool, RepairCodeMendsDamageInUpToThreePieces) {
  struct Case {
    const char* what;
    // A flip at piece 5 plus 100 starts at 5 * 8192 + 100 = 41060 in the frame. kRepairFrame is
    // added when the damage is applied.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> flips;  // (offset in frame 1, bytes)
    bool mended;
  };
  // What counts is how many pieces are hit at the same offset within a piece. The staggered ranges
  // 1000-1599, 1300-1899 and 1600-2199 never overlap more than two deep and are expected to mend.
  // Three pieces hit at 500-563 are expected to fail, as are the four that all cover 400-709.
  const Case cases[] = {
      {"one piece, many bytes", {{5 * kPiece + 100, 4000}}, true},
      {"three pieces, staggered", {{2 * kPiece + 1000, 600}, {9 * kPiece + 1300, 600}, {20 * kPiece + 1600, 600}}, true},
      {"three pieces, same offsets", {{3 * kPiece + 500, 64}, {11 * kPiece + 500, 64}, {33 * kPiece + 500, 64}}, false},
      {"check pieces only", {{32 * kPiece, kPiece}, {34 * kPiece + 7, 99}}, true},
      {"four pieces", {{1 * kPiece + 10, 700}, {7 * kPiece + 200, 700}, {15 * kPiece + 300, 700}, {25 * kPiece + 400, 700}},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string image = Create("--compress none --repair");
    const std::string clean = folder_ / "clean.zki";
    fs::copy_file(image, clean, fs::copy_options::overwrite_existing);
    for (const auto& [offset, count] : c.flips) FlipBytes(image, kRepairFrame + offset, count);
    const std::string out = folder_ / "out";
    // Output from an earlier mended case would otherwise still be there when a failing case checks
    // that no file exists.
    fs::remove(out);
    std::string text;
    const int rc = Tool("extract " + image + " 1 " + out, &text);
    if (c.mended) {
      EXPECT_EQ(rc, 0) << text;
      EXPECT_TRUE(ReadAll(out) == Padded(ReadAll(folder_ / "mixed.raw")));
    } else {
      EXPECT_NE(rc, 0);
      EXPECT_NE(text.find("error 1802"), std::string::npos) << text;
      EXPECT_FALSE(fs::exists(out));
    }
  }
}

TEST_F(ImageTool, DamageWithoutRepairCodeIsCorruptNeverWrongData) {
  for (const char* mode : {"none", "zlib5"}) {
    SCOPED_TRACE(mode);
    const std::string image = Create(std::string("--compress ") + mode);
    // A single inverted byte has to be noticed, in stored as well as in compressed data.
    FlipBytes(image, kPlainFrame + 4000, 1);
    std::string text;
    EXPECT_NE(Tool("extract " + image + " 1 " + (folder_ / "out"), &text), 0);
    EXPECT_NE(text.find("error 1802"), std::string::npos) << text;
    EXPECT_NE(Tool("verify " + image), 0);
  }
}

TEST_F(ImageTool, CutLastSpanFailsClearly) {
  for (const std::uint64_t cut : {std::uint64_t{1}, std::uint64_t{50000}, kPlainFrame + 10}) {
    SCOPED_TRACE(cut);
    const std::string image = Create("--compress none --span-size 150000");
    // Directory order is unspecified, so the loop keeps the greatest path among the spans that do
    // not end in .zki. With no such span, the image itself is cut.
    std::string last = image;
    for (const auto& e : fs::directory_iterator(folder_.Path()))
      if (e.path().stem() == "image" && e.path().extension() != ".zki" &&
          (last == image || e.path().string() > last))
        last = e.path().string();
    const std::uint64_t size = fs::file_size(last);
    // The sizes are unsigned, so a cut larger than the file would wrap around. Such a span is left
    // with 10 bytes instead.
    fs::resize_file(last, cut >= size ? 10 : size - cut);
    std::string text;
    EXPECT_NE(Tool("verify " + image, &text), 0) << text;
    // Each partition comes back whole and right, or fails with a clear error and no output.
    const char* inputs[] = {"mixed.raw", "random.raw", "tail.raw"};
    for (int i = 0; i < 3; ++i) {
      const std::string out = folder_ / ("out" + std::to_string(i));
      // Either outcome is allowed for one partition, because its data may lie wholly before the
      // cut. Only verify must fail in every round.
      if (Tool("extract " + image + " " + std::to_string(i + 1) + " " + out, &text) == 0) {
        EXPECT_TRUE(ReadAll(out) == Padded(ReadAll(folder_ / inputs[i]))) << inputs[i];
      } else {
        EXPECT_NE(text.find("error "), std::string::npos) << text;
        EXPECT_FALSE(fs::exists(out));
      }
      fs::remove(out);
    }
    // A stale span from this round could be picked as the last one in the next.
    for (const auto& e : fs::directory_iterator(folder_.Path()))
      if (e.path().stem() == "image") fs::remove(e.path());
  }
}

TEST_F(ImageTool, PasswordIsAskedForAndCheckedInBothProtectionModes) {
  WriteAll(folder_ / "pw", {'s', 'e', 'c', 'r', 'e', 't', '\n'});
  // Differs from the right password only in the case of its last letter.
  WriteAll(folder_ / "wrong", {'s', 'e', 'c', 'r', 'e', 'T', '\n'});
  for (const char* mode : {"none", "zlib1"}) {
    SCOPED_TRACE(mode);
    const std::string image = Create(std::string("--compress ") + mode + " --password-file " + (folder_ / "pw"));
    std::string text;
    EXPECT_NE(Tool("list " + image, &text), 0);
    EXPECT_NE(text.find("error 1816"), std::string::npos) << text;
    EXPECT_NE(Tool("list " + image + " --password-file " + (folder_ / "wrong"), &text), 0);
    EXPECT_NE(text.find("error 1816"), std::string::npos) << text;
    EXPECT_EQ(text.find("secret"), std::string::npos);
    EXPECT_EQ(Tool("extract " + image + " 1 " + (folder_ / "out") + " --password-file " + (folder_ / "pw")), 0);
    EXPECT_TRUE(ReadAll(folder_ / "out") == Padded(ReadAll(folder_ / "mixed.raw")));
  }
}

// Stored frames of a protected image are encrypted: the input's text does not show in the file.
TEST_F(ImageTool, UncompressedProtectedImageHoldsNoPlainText) {
  Bytes text;
  for (int i = 0; i < 20000; ++i)
    for (const char c : std::string("confidential ")) text.push_back(static_cast<std::uint8_t>(c));
  // Replaces the fixture's input before Create runs, so partition 1 holds the 260000 bytes of
  // repeated text.
  WriteAll(folder_ / "mixed.raw", text);
  WriteAll(folder_ / "pw", {'p', 'w'});
  const std::string image = Create("--compress none --password-file " + (folder_ / "pw"));
  const Bytes stored = ReadAll(image);
  const std::string needle = "confidential confidential";
  EXPECT_EQ(std::search(stored.begin(), stored.end(), needle.begin(), needle.end()), stored.end());
  // Getting the text back shows that it is missing from the image because it was encrypted, not
  // because it was lost.
  EXPECT_EQ(Tool("extract " + image + " 1 " + (folder_ / "out") + " --password-file " + (folder_ / "pw")), 0);
  EXPECT_TRUE(ReadAll(folder_ / "out") == Padded(text));
}

// The path of a library this process has loaded whose file name holds `part`, or empty.
std::string LoadedLibrary(const char* part) {
  // The callback is a plain function pointer and its lambda can capture nothing, so this pair
  // carries the search text in and the path out.
  std::pair<const char*, std::string> search{part, {}};
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        auto* s = static_cast<std::pair<const char*, std::string>*>(data);
        if (info->dlpi_name && std::strstr(info->dlpi_name, s->first)) s->second = info->dlpi_name;
        // Zero continues the walk, so with several matches the last one is returned.
        return 0;
      },
      &search);
  return search.second;
}

// zkimg loads the cipher's library only for a scrambled image. With an unusable one first on the
// loader's path, plain images still go in and out, and scrambled ones fail with the code and a
// hint that say why, leaving no image file behind.
TEST_F(ImageTool, AnUnusableCipherLibraryFailsOnlyScrambledImages) {
  WriteAll(folder_ / "pw", {'p', 'w', '\n'});
  // Made before the library path is changed, so this image is sound and later failures come from
  // the library. The rename frees the name Create uses.
  fs::rename(Create("--compress none --password-file " + (folder_ / "pw")), folder_ / "scrambled.zki");
  const std::string zlib = LoadedLibrary("libz.so");
  ASSERT_FALSE(zlib.empty());
  struct Case {
    const char* what;
    std::function<void(const std::string&)> place;
  };
  const Case cases[] = {
      {"a file that is no library", [](const std::string& at) { WriteAll(at, {'n', 'o', 't', '\n'}); }},
      {"a library without the cipher's functions",
       [&zlib](const std::string& at) { fs::copy_file(zlib, at, fs::copy_options::overwrite_existing); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::create_directories(folder_ / "lib");
    c.place(folder_ / "lib/libcrypto.so.3");
    // The loader searches this folder before its default places, so the file placed above is found
    // ahead of the system's library.
    const std::string environment = "LD_LIBRARY_PATH=" + (folder_ / "lib");
    std::string text;
    // The exact code 1 is required, so a child that crashed or could not be started by the loader
    // does not pass.
    EXPECT_EQ(Tool("create " + (folder_ / "new.zki") + " --part " + (folder_ / "mixed.raw") +
                       " --compress none --password-file " + (folder_ / "pw"),
                   &text, environment),
              1);
    EXPECT_NE(text.find("error 1840"), std::string::npos) << text;
    EXPECT_NE(text.find("libcrypto.so.3"), std::string::npos) << text;
    EXPECT_FALSE(fs::exists(folder_ / "new.zki"));
    EXPECT_EQ(Tool("list " + (folder_ / "scrambled.zki") + " --password-file " + (folder_ / "pw"), &text, environment),
              1);
    EXPECT_NE(text.find("error 1840"), std::string::npos) << text;
    EXPECT_EQ(Tool("create " + (folder_ / "plain.zki") + " --part " + (folder_ / "mixed.raw"), &text, environment), 0)
        << text;
    EXPECT_EQ(Tool("extract " + (folder_ / "plain.zki") + " 1 " + (folder_ / "out"), &text, environment), 0) << text;
    EXPECT_TRUE(ReadAll(folder_ / "out") == Padded(ReadAll(folder_ / "mixed.raw")));
    // The next case has to create this image anew under its own library.
    fs::remove(folder_ / "plain.zki");
  }
}

}  // namespace
}  // namespace zk::imagestore
