// Power cuts during the move of a NetWare partition: zkengine runs with the preloaded cut library,
// which ends it at the Nth write to the disk image (clean, or after only part of the write reached
// the file), at the writes of the move zktest::CutPoints picks (every one under ZK_CUT_ALL=1); the next writable open (`zkengine --yes --netware limits`,
// its recovery answered yes) finishes or undoes the move. Judged by `sfdisk --verify`, the
// partition's entry (never left marked 0x3C) and the NetWare builder's reader, which reads the
// partition from its bytes alone: every tagged sector of every volume where the layout says, every
// file's chain whole; and by the engine's own layout check.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "tests/support/cut_points.h"

namespace {

using zktest::kSbin;
using zktest::RunCommand;

class NetWarePowerCut : public zktest::EngineDisks {
 protected:
  void SetUp() override {
    if (!zktest::HaveTool("sfdisk")) GTEST_SKIP() << "sfdisk is missing";
    preload_ = std::string(ZK_TEST_BIN) + "/libzk_cut_preload.so";
    if (!std::ifstream(preload_)) GTEST_SKIP() << "the cut library is missing: " << preload_;
    map_ = dir_ / "disks.map";
  }

  // zkengine --netware over the image; with cutAt the cut library ends it at that write.
  // With `count` the cut library writes there how many writes the run made.
  int Zkengine(const std::string& image, const std::string& args, std::uint64_t cutAt = 0, std::uint32_t torn = 0,
               const std::string& count = "") {
    RunCommand("echo '" + image + " rw' > " + map_);
    std::string env = "ZK_DISKMAP=" + map_;
    if (cutAt || !count.empty())
      env += " LD_PRELOAD=" + preload_ + " ZK_CUT_FILE=" + image + " ZK_CUT_AT=" + std::to_string(cutAt) +
             " ZK_CUT_TORN=" + std::to_string(torn) + (count.empty() ? "" : " ZK_CUT_COUNT=" + count);
    int status = -1;
    last_ = RunCommand("timeout 120 env " + env + " " ZK_TEST_BIN "/zkengine --yes --netware " + args + " 2>&1", &status);
    return status;
  }

  // The first entry's start and type, from sfdisk -d.
  static std::pair<std::uint32_t, std::string> FirstEntry(const std::string& image) {
    std::istringstream lines(RunCommand(kSbin + "sfdisk -d " + image + " 2>/dev/null"));
    std::string line;
    while (std::getline(lines, line)) {
      const auto colon = line.find(" : ");
      if (colon == std::string::npos || line.substr(0, colon).back() != '1') continue;
      const auto start = line.find("start=");
      const auto type = line.find("type=");
      return {static_cast<std::uint32_t>(std::stoul(line.substr(start + 6))), line.substr(type + 5, 2)};
    }
    return {0, ""};
  }

  // "" when the disk holds the partition whole at one of its two places; else why not.
  std::string Judge(const std::string& image, std::uint32_t from, std::uint32_t to) {
    int status = -1;
    const std::string verify = RunCommand(kSbin + "sfdisk --verify " + image + " 2>&1", &status);
    if (status != 0 || verify.find("No errors detected") == std::string::npos) return "sfdisk: " + verify;
    const auto [start, type] = FirstEntry(image);
    if (type != "65") return "entry type " + type;
    if (start != from && start != to) return "entry at " + std::to_string(start);
    const std::string read =
        RunCommand("timeout 60 python3 " ZK_NETWARE_BUILDER " check " + image + " 2>&1", &status);
    if (status != 0 || read.find("files LOGIN.EXE 3, SYS.LOG 4, 0 misplaced") == std::string::npos ||
        read.find("files DATA.DB 5, 0 misplaced") == std::string::npos ||
        read.find("redirected 23=192 24=6240\n") == std::string::npos)
      return "builder's reader: " + read;
    if (Zkengine(image, "check 1:1") != 0) return "check: " + last_;
    return "";
  }

  std::string preload_, map_, last_;
};

// Moves to the right and to the left over their own old place, and one far to the right.
TEST_F(NetWarePowerCut, EveryCutOfAMoveIsFinishedOrUndone) {
  const std::string built = dir_ / "built";
  int status = -1;
  const std::string out = RunCommand("python3 " ZK_NETWARE_BUILDER " build classic " + built + " 2>&1", &status);
  ASSERT_EQ(0, status) << out;
  // The builder's disk of 8 MiB (partition from 1 MiB to its end) with free room behind it.
  const std::string pristine = dir_ / "pristine.img";
  RunCommand("cp --sparse=always " + built + "/classic.img " + pristine + " && truncate -s 32M " + pristine);
  const std::string left = dir_ / "left.img";
  RunCommand("cp --sparse=always " + pristine + " " + left);
  ASSERT_EQ(0, Zkengine(left, "move 1:1 18432")) << last_;
  struct ROW {
    const char* name;
    std::string disk;
    std::uint32_t from, to;
  };
  const ROW rows[] = {
      {"right over its old place", pristine, 2048, 8192},
      {"left over its old place", left, 18432, 12288},
      {"far right", pristine, 2048, 40960},
  };
  const std::string image = dir_ / "cut.img";
  for (const ROW& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string move = "move 1:1 " + std::to_string(row.to);
    std::uint32_t cuts = 0, writes = 0;
    const std::string count = dir_ / "count";
    RunCommand("cp --sparse=always " + row.disk + " " + image);
    ASSERT_EQ(0, Zkengine(image, move, 0, 0, count)) << last_;
    std::ifstream(count) >> writes;
    for (const std::int64_t k : zktest::CutPoints(1, writes)) {
      for (std::uint32_t torn : {0u, 256u}) {
        RunCommand("cp --sparse=always " + row.disk + " " + image);
        EXPECT_EQ(86, Zkengine(image, move, static_cast<std::uint64_t>(k), torn)) << last_;
        Zkengine(image, "limits 1:1 --no-fail");
        ++cuts;
        const std::string why = Judge(image, row.from, row.to);
        EXPECT_EQ("", why) << "cut at write " << k << (torn ? " torn" : "");
      }
    }
    EXPECT_GT(writes, 10u);
    RecordProperty(row.name, std::to_string(writes) + " writes, " + std::to_string(cuts) + " cuts");
    std::cout << row.name << ": " << writes << " writes, " << cuts << " cuts\n";
  }
}

}  // namespace
