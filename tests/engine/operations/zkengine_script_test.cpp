// zkengine script on disks laid out by sfdisk: what the script leaves in the table as `sfdisk -d`
// shows it, the lines of the log, and where scripts are (and are not) taken from.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "engine_fixture.h"

namespace {

using zktest::kSbin;
using zktest::RunCommand;

// The tests read MESSAGE output and error numbers from err, which holds standard error; Run sends
// standard output to /dev/null.
struct RESULT {
  int status = -1;
  std::string err;
};

// Each test lays out an image with Sfdisk, passes it to Run with a script, and then compares
// Table(image) with the partition lines it expects. The file names under dir_ are fixed, so a
// second Run in the same test overwrites the map and the script of the first.
class ZkengineScript : public zktest::EngineDisks {
 protected:
  // A writable disk map of the image, a script file of the text; zkengine run in `cwd` with the
  // arguments (the script's path stands for %SCRIPT%, the log's for %LOG%).
  RESULT Run(const std::string& image, const std::string& script, std::string args, const std::string& cwd = "") {
    const std::string map = dir_ / "disks.map";
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before zkengine starts. The map lists one disk, so scripts address the image as drive
    // 1.
    std::ofstream(map) << image << " writable\n";
    std::ofstream(std::string(dir_ / "run.zkb"), std::ios::binary) << script;
    for (const auto& [key, value] : {std::pair<std::string, std::string>{"%SCRIPT%", dir_ / "run.zkb"},
                                     std::pair<std::string, std::string>{"%LOG%", dir_ / "run.log"}}) {
      // Each search starts again from the front until the key is gone, so a placeholder may occur
      // more than once. This ends because the path put in does not contain the key.
      for (std::size_t at; (at = args.find(key)) != std::string::npos;) args.replace(at, key.size(), value);
    }
    const std::string err = dir_ / ("zkengine." + std::to_string(::getpid()) + ".err");
    RESULT r;
    // The shell applies ZK_DISKMAP to this one command, after the optional cd; if the cd fails,
    // zkengine does not start. The paths are not quoted, so they must contain no spaces or shell
    // characters.
    RunCommand((cwd.empty() ? "" : "cd " + cwd + " && ") + "ZK_DISKMAP=" + map + " " ZK_TEST_BIN "/zkengine --yes " +
                   args + " >/dev/null 2>" + err,
               &r.status);
    r.err = RunCommand("cat " + err);
    return r;
  }
  // The log comes back byte for byte, so expected text must spell out \r\n even where the script
  // itself used \n. A log that does not exist reads as an empty string.
  std::string Log() {
    std::ifstream in(std::string(dir_ / "run.log"), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // The partition lines of `sfdisk -d`, without the image's path.
  static std::string Table(const std::string& image) {
    std::string out;
    const std::string dump = RunCommand(kSbin + "sfdisk -d " + image);
    std::size_t at = 0;
    while (at < dump.size()) {
      std::size_t end = dump.find('\n', at);
      // A last line without a newline still counts: end becomes the dump's size, and at then moves
      // past it and ends the loop.
      if (end == std::string::npos) end = dump.size();
      const std::string line = dump.substr(at, end - at);
      // Header lines of the dump do not begin with the image's path and are dropped. From
      // "<image>1 : start=        2048, ..." the text two characters after the first colon is
      // kept, "start=        2048, ...", so the path itself must hold no colon.
      if (line.rfind(image, 0) == 0) out += line.substr(line.find(':') + 2) + "\n";
      at = end + 1;
    }
    return out;
  }
};

// The disk has 409600 sectors, 200 MiB. With the first 2048 sectors left out, 407552 remain, which
// is the 199 in "free: 199" and just passes the script's "> 198".
TEST_F(ZkengineScript, DeletesEverythingAndJumpsOnACondition) {
  const std::string image = Sfdisk("d.img", "label: dos\\n,50M,c\\n,,83\\n", 409600);
  const std::string script =
      "; empty the disk\r\n"
      "Select Drive 1\r\n"
      "Delete All\r\n"
      "If GetTotalPartitions = 0 Goto Empty\r\n"
      "Message \"still there\"\r\n"
      "Delete All\r\n"
      ":Empty\r\n"
      "If GetUnallocatedSize > 198 Message \"free: \" GetUnallocatedSize\r\n";
  const RESULT r = Run(image, script, "/LOG=%LOG% script %SCRIPT%");
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("", Table(image));
  EXPECT_NE(std::string::npos, r.err.find("free: 199")) << r.err;
  EXPECT_EQ(std::string::npos, r.err.find("still there")) << r.err;
  const std::string log = Log();
  // The order matters here: a line is logged after it has run, so "free: 199" stands before the If
  // line that printed it. The comment, the label and the lines jumped over leave no entry between
  // these.
  const std::string lines =
      "Select Drive 1\r\nDelete All\r\nIf GetTotalPartitions = 0 Goto Empty\r\nfree: 199\r\n"
      "If GetUnallocatedSize > 198 Message \"free: \" GetUnallocatedSize\r\n";
  EXPECT_NE(std::string::npos, log.find(lines)) << log;
}

TEST_F(ZkengineScript, EmptiesADiskAndCreatesPartitionsInItsFreeSpaces) {
  const std::string image = Sfdisk("c.img", "label: dos\\n,50M,c\\n,,83\\n", 409600);
  // Once the extended partition exists, the last free space is the room inside it, so the final
  // CREATE, which gives no size, makes a logical partition that fills it.
  const std::string script =
      "SELECT DRIVE 1\n"
      "DELETE ALL\n"
      "SELECT FREESPACE FIRST\n"
      "CREATE /FS=UNFORMATTED /SIZE=100\n"
      "IF ISPRIMARY GOTO made\n"
      "MESSAGE \"not primary\"\n"
      "DELETE\n"
      ":made\n"
      "MESSAGE \"made \" GETSELECTEDPARTITIONSIZE \" MB\"\n"
      "SELECT FREESPACE LAST\n"
      "CREATE /FS=EXTENDED /POSITION=END /SIZE=50\n"
      "SELECT FREESPACE LAST\n"
      "CREATE /FS=UNFORMATTED\n"
      "IF ISLOGICAL MESSAGE \"logical \" GETSELECTEDPARTITIONSIZE \" MB\"\n";
  const RESULT r = Run(image, script, "/LOG=%LOG% script %SCRIPT%");
  // 5: done, and the host must re-read the table.
  EXPECT_TRUE(r.status == 0 || r.status == 5) << r.err;
  // 100 MB is 204800 sectors from 2048. The extended 50 MB is 102400 sectors against the disk's
  // end, so it starts at 409600 - 102400 = 307200. The logical one starts 2048 further on and has
  // 100352 sectors left, the 49 MB checked below.
  EXPECT_EQ(
      "start=        2048, size=      204800, type=6\n"
      "start=      307200, size=      102400, type=5\n"
      "start=      309248, size=      100352, type=6\n",
      Table(image));
  EXPECT_NE(std::string::npos, r.err.find("made 100 MB")) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("logical 49 MB")) << r.err;
  EXPECT_EQ(std::string::npos, r.err.find("not primary")) << r.err;
  const std::string log = Log();
  EXPECT_NE(std::string::npos, log.find("SELECT DRIVE 1\r\nDELETE ALL\r\nSELECT FREESPACE FIRST\r\n"
                                        "CREATE /FS=UNFORMATTED /SIZE=100\r\nIF ISPRIMARY GOTO made\r\n"
                                        "made 100 MB\r\n"))
      << log;
  int status = -1;
  RunCommand(kSbin + "sfdisk --verify " + image + " >/dev/null 2>&1", &status);
  EXPECT_EQ(0, status);
}

TEST_F(ZkengineScript, CreatesAFatPartitionAndTestsIt) {
  for (const char* tool : {"fsck.fat", "fatlabel"})
    if (!zktest::HaveTool(tool)) GTEST_SKIP() << tool << " is missing";
  const std::string image = Sfdisk("f.img", "label: dos\\n,50M,83\\n,,83\\n", 409600);
  const std::string script =
      "SELECT DRIVE 1\n"
      "DELETE ALL\n"
      "SELECT FREESPACE FIRST\n"
      "CREATE /FS=FAT /SIZE=100 /LABEL=\"SCRIPTED\"\n"
      "IF ISFAT GOTO fat\n"
      "MESSAGE \"not FAT\"\n"
      ":fat\n"
      "MESSAGE \"FAT \" GETSELECTEDPARTITIONSIZE \" MB\"\n";
  const RESULT r = Run(image, script, "/LOG=%LOG% script %SCRIPT%");
  EXPECT_TRUE(r.status == 0 || r.status == 5) << r.err;
  EXPECT_EQ("start=        2048, size=      204800, type=6\n", Table(image));
  EXPECT_NE(std::string::npos, r.err.find("FAT 100 MB")) << r.err;
  // "FAT 100 MB" is printed whether or not the jump is taken, since the label comes next; the
  // absence of "not FAT" is what shows that ISFAT held.
  EXPECT_EQ(std::string::npos, r.err.find("not FAT")) << r.err;
  EXPECT_NE(std::string::npos,
            Log().find("CREATE /FS=FAT /SIZE=100 /LABEL=\"SCRIPTED\"\r\nIF ISFAT GOTO fat\r\nFAT 100 MB\r\n"))
      << Log();
  // The volume as the host's FAT tools see it.
  const std::string part = dir_ / "fat.img";
  int status = -1;
  // The partition is copied into a file of its own, from sector 2048 for 204800 sectors, so that
  // the tools find the volume at offset 0. The -n switch keeps fsck.fat from changing the copy.
  const std::string report = RunCommand("dd if=" + image + " of=" + part + " bs=512 skip=2048 count=204800 status=none && " +
                                            kSbin + "fsck.fat -n " + part + " 2>&1",
                                        &status);
  EXPECT_EQ(0, status) << report;
  EXPECT_EQ("SCRIPTED\n", RunCommand(kSbin + "fatlabel " + part + " 2>/dev/null"));
}

TEST_F(ZkengineScript, DeleteAllKeepsTheProtectedPartitions) {
  // A maker's diagnostic partition first, a FAT16 volume, and a logical one in an extended partition.
  const std::string image = Sfdisk("p.img",
                                   "label: dos\\n,16M,12\\n,50M,6\\n,,5\\n,40M,6\\n", 409600);
  const std::string table = Table(image);
  // The + 1 keeps the newline, so the string equals what Table returns when this is the one
  // partition left.
  const std::string diagnostic = table.substr(0, table.find('\n') + 1);
  struct Case {
    std::string protect;
    std::string kept;  // the lines of `sfdisk -d` that stay
  } cases[] = {
      {"PROTECT PARTITION DIAGNOSTIC\n", diagnostic},
      {"PROTECT PARTITION FIRST\nPROTECT PARTITION LAST\n", ""},
      {"", ""},
  };
  // FIRST and LAST keep the diagnostic and the logical partition, and the extended one with it.
  {
    std::string lines;
    std::size_t at = 0;
    // The four lines are the diagnostic partition, the 50 MiB FAT16 volume, the extended partition
    // and the logical one. Skipping n == 1 drops the FAT16 volume, the one entry that neither is
    // protected nor holds a protected partition.
    for (int n = 0; n < 4; ++n) {
      const std::size_t end = table.find('\n', at) + 1;
      if (n != 1) lines += table.substr(at, end - at);
      at = end;
    }
    cases[1].kept = lines;
  }
  const std::string pristine = dir_ / "pristine.img";
  RunCommand("cp --sparse=always " + image + " " + pristine);
  for (const Case& c : cases) {
    // DELETE ALL changes the image, so each case starts again from the untouched copy; otherwise a
    // later case would see what the one before it left.
    RunCommand("cp --sparse=always " + pristine + " " + image);
    const RESULT r = Run(image, "SELECT DRIVE 1\n" + c.protect + "DELETE ALL\n", "script %SCRIPT%");
    EXPECT_TRUE(r.status == 0 || r.status == 5) << c.protect << r.err;
    EXPECT_EQ(c.kept, Table(image)) << c.protect;
    int status = -1;
    RunCommand(kSbin + "sfdisk --verify " + image + " >/dev/null 2>&1", &status);
    EXPECT_EQ(0, status) << c.protect;
  }
}

TEST_F(ZkengineScript, ResizeExtendedMaxGrowsTheExtendedPartitionToTheRoomBehindIt) {
  if (!zktest::HaveTool("fsck.fat")) GTEST_SKIP() << "fsck.fat is missing";
  // An extended partition of 100 MiB holding one logical partition, 200 MiB free behind it.
  const std::string image = Sfdisk("x.img",
                                   "label: dos\\nx.img1 : start=2048, size=102400, type=6\\n"
                                   "x.img2 : start=104448, size=204800, type=5\\n"
                                   "x.img5 : start=106496, size=81920, type=6\\n",
                                   614400);
  const std::string before = Table(image);
  // The growth is measured from this size, so the test stops here if sfdisk laid the disk out
  // differently.
  ASSERT_NE(std::string::npos, before.find("size=      204800, type=5")) << before;
  // The logical partition gets a FAT volume: it must come through the container's growth whole.
  const std::string volume = dir_ / "logical.fat";
  // mkfs.fat counts in KiB: 40960 KiB is 81920 sectors, exactly the logical partition. Without
  // conv=notrunc, dd would cut the image off behind the volume it writes.
  RunCommand(kSbin + "mkfs.fat -F 16 -C " + volume + " 40960 >/dev/null 2>&1 && dd if=" + volume + " of=" + image +
             " bs=512 seek=106496 conv=notrunc status=none");
  const RESULT r = Run(image, "SELECT DRIVE 1\nRESIZE EXTENDED MAX\n", "script %SCRIPT%");
  EXPECT_TRUE(r.status == 0 || r.status == 5) << r.err;
  const std::string after = Table(image);
  const std::size_t at = after.find("start=      104448, size=");
  ASSERT_NE(std::string::npos, at) << after;
  // The searched text is 25 characters long, so the number begins right after "size="; stoull
  // skips the padding and stops at the comma.
  const std::uint64_t size = std::stoull(after.substr(at + 25));
  // The extended partition ended at 104448 + 204800 = 309248, which leaves 305152 sectors up to
  // 614400. Asking for more than 300000 of them allows for some rounding at the end of the disk.
  EXPECT_GT(size, 204800u + 300000u) << after;
  EXPECT_LE(104448 + size, 614400u) << after;
  EXPECT_NE(std::string::npos, after.find("start=      106496, size=       81920, type=6")) << after;
  int status = -1;
  RunCommand(kSbin + "sfdisk --verify " + image + " >/dev/null 2>&1", &status);
  EXPECT_EQ(0, status);
  const std::string part = dir_ / "logical.img";
  const std::string report = RunCommand("dd if=" + image + " of=" + part + " bs=512 skip=106496 count=81920 status=none && " +
                                            kSbin + "fsck.fat -n " + part + " 2>&1",
                                        &status);
  EXPECT_EQ(0, status) << report;
}

TEST_F(ZkengineScript, TheBatchSwitchAloneRunsItsScript) {
  const std::string image = Sfdisk("b.img", "label: dos\\n,50M,c\\n", 204800);
  const RESULT r = Run(image, "SELECT DRIVE 1\nSELECT PARTITION 1\nDELETE\n", "/BAT=%SCRIPT%");
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("", Table(image));
}

TEST_F(ZkengineScript, AFailingLineStopsTheScriptWithItsCode) {
  const std::string image = Sfdisk("f.img", "label: dos\\n,50M,c\\n", 204800);
  const std::string before = Table(image);
  // The first DELETE has no partition selected and must fail. DELETE ALL follows it as a probe:
  // had the script gone on, the table would be empty and the line would be in the log.
  RESULT r = Run(image, "SELECT DRIVE 1\nDELETE\nDELETE ALL\n", "/LOG=%LOG% script %SCRIPT%");
  EXPECT_EQ(1, r.status);
  EXPECT_NE(std::string::npos, r.err.find("1822")) << r.err;
  EXPECT_EQ(before, Table(image));
  EXPECT_EQ(std::string::npos, Log().find("DELETE ALL")) << Log();
  // A script that names no disk that exists.
  r = Run(image, "SELECT DRIVE 7\n", "script %SCRIPT%");
  EXPECT_EQ(1, r.status);
  EXPECT_NE(std::string::npos, r.err.find("1835")) << r.err;
}

TEST_F(ZkengineScript, TheDefaultScriptIsNeverTakenFromTheWorkingDirectory) {
  const std::string image = Sfdisk("w.img", "label: dos\\n,50M,c\\n", 204800);
  const std::string before = Table(image);
  // The decoy would empty the disk if it were picked up from the working directory, so an
  // unchanged table shows that it was not run.
  std::ofstream(dir_ / "ZK_BATCH.ZKB") << "SELECT DRIVE 1\nDELETE ALL\n";
  // The script argument is given without a path. Run still writes an empty run.zkb, but nothing on
  // the command line names it.
  const RESULT r = Run(image, "", "script", dir_ / ".");
  EXPECT_EQ(1, r.status);
  EXPECT_NE(std::string::npos, r.err.find("no script")) << r.err;
  EXPECT_EQ(before, Table(image));
  // Usage errors and a file that is not there.
  EXPECT_EQ(2, Run(image, "", "script a b").status);
  EXPECT_EQ(1, Run(image, "", "script /nonexistent/script.zkb").status);
}

}  // namespace
