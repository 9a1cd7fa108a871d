// Long work says when it starts and how it ended, also when stderr is no terminal (a log file, a
// pipe): a start line at the first progress report and a final line with the time taken and what
// the run read and wrote on the disks (small amounts in KiB, never a write shown as nothing). Work
// that reports no progress (a label, a change of a table entry) has its start line as it begins;
// a listing prints neither, and the progress line itself stays for terminals and --progress.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>

#include "engine_fixture.h"

namespace {

using zktest::kSbin;
using zktest::RunCommand;

// The disk as zkengine numbers it, in one place.
const std::string kDisk = "1";

constexpr std::uint64_t kMiB = 2048;  // sectors

class ZkengineWorkLines : public zktest::EngineDisks {
 protected:
  void SetUp() override {
    for (const char* tool : {"sfdisk", "mkfs.fat", "mcopy"})
      if (!zktest::HaveTool(tool)) GTEST_SKIP() << tool << " is missing";
    // A 32 MiB FAT partition holding 8 MB of data, and free space behind it.
    disk_ = Sfdisk("disk.img", ",32M,6\\n", 96 * kMiB);
    int status = -1;
    RunCommand(kSbin + "mkfs.fat --offset 2048 " + disk_ + " 32768 >/dev/null 2>&1 && head -c 8000000 /dev/urandom > " +
                   dir_ / "data" + " && MTOOLS_SKIP_CHECK=1 mcopy -i " + disk_ + "@@1048576 " + dir_ / "data" +
                   " ::DATA.BIN",
               &status);
    ASSERT_EQ(0, status);
  }

  // stderr of a run, written to a file (no terminal).
  std::string Err(const std::string& args, int* status) {
    const std::string map = dir_ / "disks.map";
    std::ofstream(map) << disk_ << " writable\n";
    const std::string err = dir_ / "zkengine.err";
    RunCommand("ZK_DISKMAP=" + map + " " ZK_TEST_BIN "/zkengine " + args + " >/dev/null 2>" + err, status);
    return RunCommand("cat " + err);
  }

  std::string disk_;
};

TEST_F(ZkengineWorkLines, LongWorkIsFramedWithoutATerminal) {
  const std::string image = dir_ / "p.zki";
  struct CASE {
    std::string args;
    const char* what;  // empty: short work, no lines
    double leastReadMiB;
    double leastWrittenMiB;
    bool progressLine;
  } cases[] = {
      {"image create " + image + " --disk " + kDisk, "image create", 7, 0, false},
      {"image verify " + image + " --disk " + kDisk, "image verify", 7, 0, false},
      {"--yes --progress image restore " + image + " --disk " + kDisk, "image restore", 0, 7, true},
      {"label " + kDisk + ":1", "label", 0, 0, false},
      {"hide " + kDisk + ":1", "hide", 0, 0, false},
      {"unhide " + kDisk + ":1", "unhide", 0, 0, false},
      {"setactive " + kDisk + ":1", "setactive", 0, 0, false},
      {"list", "", 0, 0, false},
      // A format writes its system area before its first progress report: counted all the same.
      {"--yes format " + kDisk + ":1 hpfs", "format", 0, 0.01, false},
  };
  const std::regex final(
      R"(zkengine: ([a-z -]+): done in [0-9.:]+ (s|min); ([0-9.]+) (MiB|KiB) read and ([0-9.]+) (MiB|KiB) written on the disks\n)");
  const auto mib = [](const std::string& number, const std::string& unit) {
    return std::stod(number) / (unit == "KiB" ? 1024 : 1);
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.args);
    int status = -1;
    const std::string err = Err(c.args, &status);
    EXPECT_EQ(0, status) << err;
    std::smatch m;
    const bool framed = std::regex_search(err, m, final);
    if (!*c.what) {
      EXPECT_FALSE(framed) << err;
      EXPECT_EQ(std::string::npos, err.find(": started")) << err;
      continue;
    }
    ASSERT_TRUE(framed) << err;
    EXPECT_EQ(c.what, m[1].str());
    const std::size_t start = err.find(std::string("zkengine: ") + c.what + ": started\n");
    ASSERT_NE(std::string::npos, start) << err;
    EXPECT_LT(start, static_cast<std::size_t>(m.position(0)));
    EXPECT_GE(mib(m[3], m[4]), c.leastReadMiB) << err;
    EXPECT_GE(mib(m[5], m[6]), c.leastWrittenMiB) << err;
    // The redrawn progress line only where asked for.
    EXPECT_EQ(c.progressLine, err.find("MB/s") != std::string::npos) << err;
  }
}

}  // namespace
