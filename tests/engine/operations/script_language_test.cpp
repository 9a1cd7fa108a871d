// The batch language without disks: line reading and normalisation, the CREATE options, the
// condition evaluator with its functions and variables, and GOTO over a script file.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "disk/drive_info.h"
#include "disk/pi.h"
#include "engine/operations/script_args.h"
#include "engine/operations/script_condition.h"
#include "engine/operations/script_reader.h"
#include "foundation/logging_file.h"
#include "foundation/memory.h"
#include "foundation/switch_table.h"
#include "foundation/ui_bridge.h"

namespace {

// A script file of the given text, removed with the object.
class SCRIPT_FILE {
 public:
  explicit SCRIPT_FILE(const std::string& text) {
    // The process id keeps test programs running side by side apart, and the counter does the same
    // for several files within one process.
    path_ = std::string(::testing::TempDir()) + "/script." + std::to_string(::getpid()) + "." +
            std::to_string(counter_++) + ".zkb";
    // The unnamed stream closes the file at the end of this statement, so the text is complete on
    // disk before it is opened for reading.
    std::ofstream(path_, std::ios::binary) << text;
    stream_ = std::fopen(path_.c_str(), "r");
  }
  ~SCRIPT_FILE() {
    if (stream_) std::fclose(stream_);
    std::remove(path_.c_str());
  }
  // The object keeps ownership and closes the stream in its destructor, so a source made from it
  // must not be used after the object is gone.
  std::FILE* stream() const { return stream_; }

 private:
  static inline int counter_ = 0;
  std::string path_;
  std::FILE* stream_ = nullptr;
};

// ScriptCompressSpaces edits its argument in place. Taking the line by value leaves the caller's
// text unchanged for the failure message.
std::string Compressed(std::string line) {
  ScriptCompressSpaces(&line);
  return line;
}

TEST(ScriptLine, NormalisesWordsCaseQuotesAndComments) {
  // With the added blank the result has 256 characters, one more than the longest line that is
  // read.
  const std::string longWord(255, 'a');
  // Outside quotes, runs of blanks and tabs shrink to one blank, letters become capitals and a
  // comment mark cuts the rest, even directly behind a word as in "all#x". Inside quotes nothing
  // changes, and an escaped quote does not end the text. A line that is not empty ends in one
  // blank, which the parsers use as the end of its last word.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  select   drive\t 1 ; the first disk", "SELECT DRIVE 1 "},
      {"# a comment line", ""},
      {"   ; a comment line", ""},
      {"// a comment line", ""},
      {"DELETE ALL // the rest", "DELETE ALL "},
      {"delete all#x", "DELETE ALL "},
      {"   \t  ", ""},
      {"", ""},
      {"set description \"My  Disk; kept\" ;x", "SET DESCRIPTION \"My  Disk; kept\" "},
      {"message \"say \\\"hi\\\" now\" end", "MESSAGE \"say \\\"hi\\\" now\" END "},
      {"create /label=\"Data\"/size=10", "CREATE /LABEL=\"Data\"/SIZE=10 "},
      {"message \"unclosed text", "MESSAGE \"unclosed text "},
      // The two bytes of a double-byte character stay as they are (the second one here is 'a').
      {"message \x82" "a", "MESSAGE \x82" "a "},
      // A line of the longest length gets its blank without losing a character.
      {longWord, std::string(255, 'A') + " "},
  };
  for (const Case& c : cases) EXPECT_EQ(c.out, Compressed(c.in)) << c.in;
}

TEST(ScriptLine, AnOverLongLineIsCutAndItsRestNeverReadAsTheNextLine) {
  // Past character 255 the line holds a command of its own: it must not come back as a line.
  const std::string over = "MESSAGE \"" + std::string(246, 'x') + "\"DELETE ALL";
  // The line has 9 + 246 + 11 = 266 characters, so its closing quote and the command behind it lie
  // past the limit.
  ASSERT_GT(over.size(), kScriptLineMax);
  // A line of exactly the longest length is the boundary case: it must come back whole and not be
  // reported as cut.
  const std::string exact(kScriptLineMax, 'y');
  // The file mixes both kinds of line end and finishes without one. None of them may show up in
  // the lines returned.
  SCRIPT_FILE file(over + "\r\n" + exact + "\r\nSELECT DRIVE 1\nlast line without end");
  SCRIPT_SOURCE source = ScriptFileSource(file.stream());
  std::string line;
  bool cut = false;
  struct Expected {
    std::string line;
    bool cut;
  } expected[] = {{over.substr(0, kScriptLineMax), true},
                  {exact, false},
                  {"SELECT DRIVE 1", false},
                  {"last line without end", false}};
  // The cut flag is compared only after the real read. If the peek moved the position, the second
  // call would return the following line and the comparison would fail.
  for (const Expected& e : expected) {
    // A peek shows the same line and leaves it to be read.
    ASSERT_TRUE(ScriptGetLine(&line, &source, true, &cut));
    EXPECT_EQ(e.line, line);
    ASSERT_TRUE(ScriptGetLine(&line, &source, false, &cut));
    EXPECT_EQ(e.line, line);
    EXPECT_EQ(e.cut, cut) << e.line;
  }
  EXPECT_FALSE(ScriptGetLine(&line, &source, false, &cut));
}

class ScriptSwitches : public ::testing::Test {
 protected:
  void SetUp() override {
    // The switch table is a global pointer. A table left by another test would be lost by the
    // assignment below, so the test stops instead.
    ASSERT_EQ(nullptr, theSwitchTable);
    theSwitchTable = new SWITCH_TABLE;
    theSwitchTable->Accept(SW_DSK);
    // The position in a built-in script lives in the shared script state and not in the source, so
    // it has to be reset before and after each test.
    GetScriptState().builtinLineIndex = 0;
  }
  void TearDown() override {
    delete theSwitchTable;
    theSwitchTable = nullptr;
    GetScriptState().builtinLineIndex = 0;
  }
  // The table keeps pointers into the arguments, as into a process's argv: they live in the fixture.
  void Parse(std::vector<std::string> args) {
    args_ = std::move(args);
    // The first argument stands for the program name, as in a real argv. Inserting may move the
    // strings, so the pointers are collected only after it.
    args_.insert(args_.begin(), "zkengine");
    argv_.clear();
    for (std::string& a : args_) argv_.push_back(a.data());
    ZKRESULT kind = 0;
    char* message = theSwitchTable->ParseCommandLine(static_cast<int>(argv_.size()), argv_.data(), &kind, false);
    // A null message means that the command line was accepted. The ASSERT leaves only this helper;
    // the calling test goes on.
    ASSERT_EQ(nullptr, message);
  }
  // Reads until the source has no more lines. Making a new source does not start the script over,
  // because the line index is kept in the script state.
  std::vector<std::string> Lines(std::uint32_t id) {
    SCRIPT_SOURCE source = ScriptBuiltinSource(id);
    std::vector<std::string> lines;
    std::string line;
    while (ScriptGetLine(&line, &source, false)) lines.push_back(line);
    return lines;
  }
  std::vector<std::string> args_;
  std::vector<char*> argv_;
};

TEST_F(ScriptSwitches, BuiltInScriptsSelectTheDiskOfTheSwitchAndRunOnce) {
  // No command line has been parsed yet, so the drive falls back to 1. After /DSK=2 the restore
  // script selects drive 2.
  const std::vector<std::string> store = {"Select Drive 1", "Select Partition All", "Store"};
  EXPECT_EQ(store, Lines(SCRIPT_BUILTIN_STORE));
  // The line index is never reset: a built-in script runs once in a process.
  EXPECT_TRUE(Lines(SCRIPT_BUILTIN_STORE).empty());
  GetScriptState().builtinLineIndex = 0;
  Parse({"/DSK=2"});
  const std::vector<std::string> restore = {"Select Drive 2",          "Delete All",
                                            "Select FreeSpace Largest", "Select Image All",
                                            "Resize Image Proportional", "Restore"};
  EXPECT_EQ(restore, Lines(SCRIPT_BUILTIN_RESTORE));
  // Without this reset the checks below would pass merely because the index already stands behind
  // the last line of the restore script.
  GetScriptState().builtinLineIndex = 0;
  // The OS-setup and edition scripts ship empty, and are not offered without their features.
  EXPECT_TRUE(Lines(SCRIPT_BUILTIN_OS_SETUP).empty());
  EXPECT_TRUE(Lines(SCRIPT_BUILTIN_EDITION).empty());
}

TEST_F(ScriptSwitches, ADiskSwitchValueThatIsNotAllDigitsNeverReachesTheLine) {
  for (const char* value : {"0x2", "2;DELETE ALL", "012"}) {
    // Each value gets a new table, so a value accepted in an earlier round cannot answer for this
    // one.
    delete theSwitchTable;
    theSwitchTable = new SWITCH_TABLE;
    theSwitchTable->Accept(SW_DSK);
    // The table points into these strings, so they must live until ScriptDiskSwitchText has read
    // the value.
    std::vector<std::string> args = {"zkengine", std::string("/DSK=") + value};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    ZKRESULT kind = 0;
    char* message = theSwitchTable->ParseCommandLine(2, argv.data(), &kind, false);
    if (message) {
      // The message belongs to the caller, who has to free it with the engine's own function.
      zkFreeMemory(message);
      continue;  // the switch parser refused it already
    }
    std::string text;
    const ZKRESULT r = ScriptDiskSwitchText(&text);
    // "012" consists of digits only and is taken over as text, leading zero included. The other
    // values could bring a further command into the script line, so they must give an error and
    // leave the text empty.
    if (std::string(value) == "012") {
      EXPECT_EQ(ZK_OK, r);
      EXPECT_EQ("012", text);
    } else {
      EXPECT_EQ(ERR_SCRIPT_DRIVE_NUMBER, r) << value;
      EXPECT_EQ("", text) << value;
    }
  }
}

TEST(ScriptLine, EscapesRoundTrip) {
  const std::string text = "line \"one\"\r\nline two";
  // The second argument chooses the direction: false escapes, true turns the escapes back. Quotes
  // become \" and a line end becomes \n. A carriage return is dropped on the way, so the text
  // comes back with a plain line feed.
  const std::string escaped = ScriptEscapeText(text, false);
  EXPECT_EQ("line \\\"one\\\"\\nline two", escaped);
  EXPECT_EQ("line \"one\"\nline two", ScriptEscapeText(escaped, true));
}

// A bridge that records what the engine shows.
class RECORDING_BRIDGE : public UIBRIDGE {
 public:
  ZKRESULT ShowMessageParams(std::uint32_t code, std::uint32_t type, std::uint32_t count, MSG_PARAM p1,
                             MSG_PARAM) override {
    // A parameter that carries no text gives a null pointer, which is stored as an empty text.
    // Copying into a string keeps the record valid after the call.
    shown.push_back({code, type, count, p1.Text() ? p1.Text() : ""});
    return ZK_OK;
  }
  struct SHOWN {
    std::uint32_t code, type, count;
    std::string text;
  };
  std::vector<SHOWN> shown;
};

TEST(ScriptLog, ALineIsWrittenAsDataNeverAsAFormat) {
  const std::string log = std::string(::testing::TempDir()) + "/script_log." + std::to_string(::getpid());
  // A log left by an earlier process with the same id could satisfy the searches below, so it is
  // removed first.
  std::remove(log.c_str());
  OpenLogFile(log, true);
  RECORDING_BRIDGE bridge;
  SetUIBridge(&bridge);
  // If the line were used as a format, %s and %d would read arguments that were never passed and
  // %n would write through one.
  ScriptLogLine("SELECT DRIVE %s%n%d", ZK_OK, nullptr);
  ScriptLogLine("FROB %s%n", ERR_SCRIPT_UNKNOWN_COMMAND, nullptr);
  ScriptLogLine("DELETE", ERR_SCRIPT_NO_PARTITION, nullptr);
  // The bridge is a local object, so it must be taken out before the test returns.
  SetUIBridge(nullptr);
  CloseLogFile();
  std::ifstream in(log, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::remove(log.c_str());
  EXPECT_NE(std::string::npos, text.find("SELECT DRIVE %s%n%d\r\n"));
  // An unknown command is marked with an arrow in front of the line, while its percent signs stay
  // as typed.
  EXPECT_NE(std::string::npos, text.find("-->FROB %s%n\r\n")) << text;
  EXPECT_NE(std::string::npos, text.find("DELETE\r\n"));
  // Three lines were logged but only two failed: a line with ZK_OK shows nothing. The ASSERT
  // protects the indexing below.
  ASSERT_EQ(2u, bridge.shown.size());
  EXPECT_EQ(ERR_SCRIPT_UNKNOWN_COMMAND, bridge.shown[0].code);
  EXPECT_EQ("FROB %s%n", bridge.shown[0].text);
  EXPECT_EQ(ERR_SCRIPT_NO_PARTITION, bridge.shown[1].code);
  EXPECT_EQ(MSG_TYPE_ERROR, bridge.shown[1].type);
}

// ---- CREATE options ----

TEST(ScriptCreateOptions, ParseTheirValuesAndAnswerTheCodeOfTheLastBadOne) {
  const std::string label257(257, 'L');
  // A row with an error gives only line and code; its other members keep their defaults and are
  // not compared. Where two options are bad the later one decides: a label without quotes followed
  // by /SIZE=X answers ERR_SCRIPT_BAD_VALUE.
  struct Case {
    std::string line;
    ZKRESULT code;
    std::uint32_t fs = 0;
    std::string label = {};
    // A size of -1 means that none was given. Signs, exponents and a decimal comma are refused, so
    // a script cannot produce this value itself.
    double size = 0;
    std::uint32_t position = 0;
  } cases[] = {
      {"/FS=fat32 /LABEL=\"DATA\" /SIZE=500 /POSITION=END ", 0, FS_FAT32, "DATA", 500, CREATE_AT_END},
      {"/FS=FAT /SIZE=100 ", 0, FS_FAT, "", 100, CREATE_POSITION_NONE},
      {"/FS=NTFS /LABEL=\"My Data  \" /SIZE=100.5 /POSITION=beginning ", 0, FS_NTFS, "My Data", 100.5,
       CREATE_AT_BEGINNING},
      {"/FS=LINUXEXT2 ", 0, FS_EXT2, "", -1, CREATE_POSITION_NONE},
      // END without a size: no cluster size is given, so no size either.
      {"/FS=UNFORMATTED /POSITION=END ", 0, FS_UNFORMATTED, "", -1, CREATE_AT_END},
      {"/FS=FAT /LABEL=DATA ", ERR_SCRIPT_LABEL_FORM},
      {"/FS=FAT /LABEL=\" DATA\" ", ERR_SCRIPT_LABEL_FORM},
      {"/FS=FAT /LABEL=\"A*B\" ", ERR_SCRIPT_LABEL_CHAR},
      {"/FS=FAT /LABEL=\"" + label257 + "\" ", ERR_SCRIPT_LABEL_LONG},
      {"/FS=EXTENDED /LABEL=\"DATA\" ", ERR_SCRIPT_LABEL_FORM},
      {"/SIZE=100 ", ERR_SCRIPT_FS_NAME},
      {"/FS=FAT64 ", ERR_SCRIPT_FS_NAME},
      {"/FS=FAT /SIZE=1,5 ", ERR_SCRIPT_BAD_VALUE},
      {"/FS=FAT /SIZE=-5 ", ERR_SCRIPT_BAD_VALUE},
      {"/FS=FAT /SIZE=1e3 ", ERR_SCRIPT_BAD_VALUE},
      {"/FS=FAT /POSITION=MIDDLE ", ERR_SCRIPT_BAD_VALUE},
      {"/FS=FAT /LABEL=DATA /SIZE=X ", ERR_SCRIPT_BAD_VALUE},
      {"/FS=FAT /COLOUR=RED ", ERR_INVALID_PARAMETER},
      {"/FS=FAT SIZE=1 ", ERR_INVALID_PARAMETER},
      {"/FS ", ERR_INVALID_PARAMETER},
      {"/AVERYLONGOPTIONNAMEX=1 ", ERR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    CREATE_OPTIONS o;
    std::int32_t position = 0;
    // The options are normalised behind their command word, as in a script line, and the 7
    // characters of "CREATE " are then cut off. This is why "fat32" and "beginning" are recognised
    // in small letters.
    const std::string line = Compressed("CREATE " + c.line).substr(7);
    EXPECT_EQ(c.code, ScriptParseCreateOptions(line.c_str(), &position, &o)) << c.line;
    if (c.code != ZK_OK) continue;
    EXPECT_EQ(c.fs, o.fsCode) << c.line;
    EXPECT_EQ(c.label, o.label) << c.line;
    EXPECT_DOUBLE_EQ(c.size, o.size) << c.line;
    EXPECT_EQ(c.position, o.position) << c.line;
    // On success the position stands behind the last character read, closing blank included, so
    // nothing of the line is left unparsed.
    EXPECT_EQ(static_cast<std::int32_t>(line.size()), position) << c.line;
  }
}

TEST(ScriptCreateOptions, ClusterSizeLimitsOfFat16) {
  // FAT16 holds about 65536 clusters: with 512 bytes each that is 32 MB, with 32 KB 2048 MB and
  // with 64 KB 4096 MB. A size must stay below this bound, so 31.9 fits and 32 does not.
  EXPECT_TRUE(ClusterSizeFitsFat16(31.9, 512));
  EXPECT_FALSE(ClusterSizeFitsFat16(32, 512));
  EXPECT_FALSE(ClusterSizeFitsFat16(2048, 32));
  EXPECT_TRUE(ClusterSizeFitsFat16(4095, 64));
  // 3 is not a cluster size with a limit, so even 100000 MB passes.
  EXPECT_TRUE(ClusterSizeFitsFat16(100000, 3));
  EXPECT_EQ(31, MaxSizeForClusterSize(512));
  EXPECT_EQ(4095, MaxSizeForClusterSize(64));
  EXPECT_EQ(-1, MaxSizeForClusterSize(-1));
}

TEST(ScriptArguments, NumbersAndQuotedTexts) {
  // A number must be followed by a blank or the end of the text, which rules out "12A". A sign is
  // refused, and so is 99999999999, which does not fit into 32 bits. The length counts the digits
  // only.
  struct Case {
    const char* text;
    int got;
    std::int32_t value = 0, length = 0;
  } cases[] = {{"12 ", 1, 12, 2}, {"7", 1, 7, 1}, {"12A ", 0}, {"", 0}, {"-1 ", 0}, {"99999999999 ", 0}, {"%N% ", 0}};
  for (const Case& c : cases) {
    // Starting at -1 shows that both outputs were really written, since no valid row gives that
    // value.
    std::int32_t value = -1, length = -1;
    EXPECT_EQ(c.got, ScriptGetNumber(c.text, &value, &length)) << c.text;
    if (c.got) {
      EXPECT_EQ(c.value, value) << c.text;
      EXPECT_EQ(c.length, length) << c.text;
    }
  }
  EXPECT_TRUE(ScriptIsDriveLetter("C "));
  EXPECT_FALSE(ScriptIsDriveLetter("B "));
  EXPECT_FALSE(ScriptIsDriveLetter("CD "));
  std::string text;
  std::int32_t length = 0;
  EXPECT_EQ(1, ScriptGetQuotedText("\"a b\" rest", &text, &length));
  EXPECT_EQ("a b", text);
  // The length includes both quotes: three characters of text and two quotes make 5. The caller
  // can go on reading directly behind the closing quote.
  EXPECT_EQ(5, length);
  EXPECT_EQ(0, ScriptGetQuotedText("\"open", &text, &length));
  EXPECT_EQ(1, ScriptStripQuotes("  \"x y\" ", &text, &length));
  EXPECT_EQ("x y", text);
  // Here the blanks around the quotes count as well: 2 + 5 + 1 = 8.
  EXPECT_EQ(8, length);
  EXPECT_EQ(0, ScriptStripQuotes(" plain ", &text, &length));
}

// ---- Conditions ----

// One disk of 1000 MB: a FAT32 primary of 400 MB, half used; free space of 100 MB; an extended
// container with a logical NTFS partition of 300 MB (type byte as given) and free space of 200 MB.
class ScriptConditions : public ::testing::Test {
 protected:
  void SetUp() override {
    // Fills one record and appends it to the disk's list by linking it from the record added
    // before. The order of the calls is therefore the order on the disk.
    auto add = [&](PI& pi, std::uint8_t fs, std::uint32_t mb, std::uint32_t flags, std::uint8_t type) {
      pi.disk = &disk_;
      pi.fsCode = fs;
      // A megabyte is 2048 sectors of 512 bytes.
      pi.sectorCount = mb * 2048;
      pi.flags = flags;
      pi.typeByte = type;
      pi.slot = 0;
      if (!records_.empty()) records_.back()->next = &pi;
      records_.push_back(&pi);
    };
    add(fat32_, FS_FAT32, 400, PI_FLAG_ACTIVE, 0x0C);
    fat32_.usedSectors = 200 * 2048;
    fat32_.freeSectors = 200 * 2048;
    add(free1_, FS_FREE, 100, 0, 0);
    // The container's 500 MB are the 300 MB and 200 MB that follow it. Totals must not count it as
    // well, or the disk would come out at 1500 MB.
    add(extended_, FS_EXTENDED, 500, 0, 0x0F);
    add(epbr_, FS_EPBR, 0, PI_FLAG_LOGICAL, 0);
    // 63 sectors are about 0.03 MB. They lift the allocated size to about 700.03 MB and the disk
    // to about 1000.03 MB, which is why the rows below compare with bounds such as 700.1 and 29.9
    // instead of exact values.
    epbr_.sectorCount = 63;
    add(ntfs_, FS_NTFS, 300, PI_FLAG_LOGICAL, 0x17);
    ntfs_.usedSectors = 30 * 2048;
    ntfs_.freeSectors = 270 * 2048;
    add(free2_, FS_FREE, 200, PI_FLAG_LOGICAL, 0);
    disk_.firstPi = &fat32_;
  }
  // The disk is declared before the records and so is destroyed after them. Clearing the list
  // keeps it from pointing at records that are already gone.
  void TearDown() override { disk_.firstPi = nullptr; }

  // The condition's result, or its error code as a text.
  std::string Eval(const std::string& condition, PI* partition, DRIVE_INFO* disk, bool syntaxOnly = false) {
    const std::string line = Compressed(condition);
    // The cursor points into the line, so the line has to stay alive until the evaluation has
    // returned.
    const char* cursor = line.c_str();
    bool result = false;
    const ZKRESULT r = ScriptEvalCondition(&result, &cursor, disk, partition, syntaxOnly);
    if (r != ZK_OK) return std::to_string(r);
    return result ? "true" : "false";
  }

  DRIVE_INFO disk_;
  PI fat32_, free1_, extended_, epbr_, ntfs_, free2_;
  std::vector<PI*> records_;
};

TEST_F(ScriptConditions, ExpressionsAndFunctionsGiveTheirValues) {
  // The name is in capitals because normalising a condition raises its letters, while names in the
  // environment are case-sensitive. The process id keeps it apart from variables that already
  // exist.
  const std::string name = "ZKSCRIPT_" + std::to_string(::getpid());
  ::setenv((name + "_ZERO").c_str(), "0", 1);
  ::setenv((name + "_TEXT").c_str(), "hello", 1);
  ::setenv((name + "_NUMBER").c_str(), "12.5", 1);
  ::setenv((name + "_LONG").c_str(), std::string(81, 'x').c_str(), 1);
  ::unsetenv((name + "_UNSET").c_str());
  PI* const none = nullptr;
  struct Case {
    // Texts compare without regard to case, and comparing a text with a number is an error. A
    // variable holding a number counts as one, and an unset variable counts as an empty text.
    // Texts of 81 characters are refused, whether quoted or taken from a variable.
    std::string condition;
    PI* partition;
    // Rows without a disk show that plain comparisons and GETTOTALDISKS work before a drive is
    // selected, while GETDISKSIZE answers an error.
    bool withDisk;
    // Errors appear as their number: 962 for a condition that cannot be parsed and 1822 for a
    // function that needs a selected partition.
    std::string expected;
  } cases[] = {
      {"ISFAT", &fat32_, true, "false"},
      {"ISFAT32", &fat32_, true, "true"},
      {"isfat32", &fat32_, true, "true"},
      {"ISNTFS", &ntfs_, true, "true"},
      {"ISHIDDEN", &ntfs_, true, "false"},  // a hidden NTFS type (0x17) is not among the hidden types
      {"ISHIDDEN", &fat32_, true, "false"},
      {"ISACTIVE", &fat32_, true, "true"},
      {"ISPRIMARY", &fat32_, true, "true"},
      {"ISLOGICAL", &ntfs_, true, "true"},
      {"ISPRIMARY", &ntfs_, true, "false"},
      {"GETUNUSEDPERCENT >= 50", &fat32_, true, "true"},
      {"GETUNUSEDPERCENT > 50", &fat32_, true, "false"},
      {"GETUNUSEDPERCENT >= 50", none, true, "1822"},
      {"GETUSEDAMOUNT = 200", &fat32_, true, "true"},
      {"GETUNUSEDAMOUNT = 270", &ntfs_, true, "true"},
      {"GETUSEDPERCENT = 10", &ntfs_, true, "true"},
      {"GETSELECTEDPARTITIONSIZE = 300", &ntfs_, true, "true"},
      {"GETTOTALPARTITIONS = 2", none, true, "true"},
      {"GETTOTALUNALLOCATEDSPACES = 2", none, true, "true"},
      {"GETUNALLOCATEDSIZE = 300", none, true, "true"},
      // The EPBR placeholder's track counts as allocated, but not as a partition.
      {"GETALLOCATEDSIZE > 700", none, true, "true"},
      {"GETALLOCATEDSIZE < 700.1", none, true, "true"},
      {"GETDISKSIZE > 1000", none, true, "true"},
      {"GETUNALLOCATEDPERCENT < 30", none, true, "true"},
      {"GETUNALLOCATEDPERCENT > 29.9", none, true, "true"},
      {"GETALLOCATEDPERCENT => 70", none, true, "true"},
      {"GETDISKSIZE > 0", none, false, "1482"},
      {"GETTOTALDISKS = 0", none, false, "true"},
      {"1.5 < 2", none, false, "true"},
      {"2 =< 2", none, false, "true"},
      {"3 <> 3", none, false, "false"},
      {"50% = 50", none, false, "true"},
      {"-1 < 0", none, false, "true"},
      {"\"abc\" = \"ABC\"", none, false, "true"},
      {"\"b\" > \"a\"", none, false, "true"},
      {"\"b\" < \"a\"", none, false, "false"},
      {"\"abc\" = 5", none, false, "962"},
      {"5 = \"5\"", none, false, "962"},
      {"%" + name + "_ZERO% = 0", none, false, "true"},
      {"%" + name + "_UNSET% = \"\"", none, false, "true"},
      {"%" + name + "_TEXT% = \"HELLO\"", none, false, "true"},
      {"%" + name + "_NUMBER% > 12", none, false, "true"},
      {"%" + name + "_LONG% = \"X\"", none, false, "962"},
      {"%% = 1", none, false, "962"},
      {"%" + name + "_ZERO = 0", none, false, "962"},
      {"\"" + std::string(81, 'a') + "\" = \"a\"", none, false, "962"},
      {"\"open = 1", none, false, "962"},
      {"ISFATTY", &fat32_, true, "962"},
      {"FROB = 1", none, false, "962"},
      {"1 2", none, false, "962"},
      {"1 =", none, false, "962"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.expected, Eval(c.condition, c.partition, c.withDisk ? &disk_ : nullptr)) << c.condition;
  // The environment belongs to the whole process, so the variables are removed again for the tests
  // that follow.
  for (const char* suffix : {"_ZERO", "_TEXT", "_NUMBER", "_LONG"}) ::unsetenv((name + suffix).c_str());
}

TEST_F(ScriptConditions, AFunctionNameMustEndWhereItsWordEnds) {
  // Without the blank of a normalised line the name runs to the end of the text.
  const char* cursor = "ISFAT";
  bool result = true;
  EXPECT_EQ(ERR_SCRIPT_INVALID_LINE, ScriptEvalCondition(&result, &cursor, &disk_, &fat32_, false));
  // ISFAT is also the beginning of ISFAT32. The name has to be compared up to its blank, or the
  // shorter function would match and leave "32" behind.
  cursor = "ISFAT32 ";
  EXPECT_EQ(ZK_OK, ScriptEvalCondition(&result, &cursor, &disk_, &fat32_, false));
  EXPECT_TRUE(result);
  // The cursor has moved past the name and its blank, to where a script line would hold the
  // command to run.
  EXPECT_STREQ("", cursor);
}

TEST_F(ScriptConditions, SyntaxOnlyNeedsNoDiskNorPartition) {
  // With syntaxOnly a valid condition gives false without looking at a disk or partition. A script
  // can therefore be checked whole before any of its SELECT lines has run.
  EXPECT_EQ("false", Eval("GETUNUSEDPERCENT >= 50", nullptr, nullptr, true));
  EXPECT_EQ("false", Eval("ISFAT", nullptr, nullptr, true));
  EXPECT_EQ("962", Eval("FROB", nullptr, nullptr, true));
  // GETDISKSIZE returns a number, so it is incomplete without a comparison, and this is found even
  // when only the syntax is checked.
  EXPECT_EQ("962", Eval("GETDISKSIZE", nullptr, nullptr, true));
}

TEST(ScriptFunctions, TableHasTheBooleansFirstAndEndsWithItsMark) {
  const SCRIPT_FUNCTION* f = GetScriptFunctions();
  std::size_t n = 0;
  // The table carries no length; its end is the entry with SCRIPT_FN_END. The empty loop body is
  // intended, as only the count is wanted.
  for (; f[n].id != SCRIPT_FN_END; ++n) {
  }
  EXPECT_EQ(23u, n);
  // Ids and flags are checked at the border between two groups: entry 9 still has an id of the
  // form 0x10xx and entry 10 begins the 0x11xx ones. An entry inserted in the wrong place would
  // shift them.
  EXPECT_EQ(0x100Du, f[9].id);
  EXPECT_EQ(0x1101u, f[10].id);
  EXPECT_EQ(SCRIPT_FN_NEEDS_DISK, f[11].flags);
  EXPECT_EQ(0u, f[10].flags);
}

// ---- GOTO ----

TEST(ScriptGoto, FindsLabelsBeforeAndAfterTheJumpFromTheSavedPosition) {
  SCRIPT_FILE file(":top\nMESSAGE \"a\"\n  :middle  ; the middle\nMESSAGE \"b\"\n:averyveryverylonglabelname\n:end\n");
  SCRIPT_SOURCE source = ScriptFileSource(file.stream());
  std::fpos_t start;
  // The position is saved before anything has been read, so a search from it covers the whole file
  // and can find labels on either side of the jump.
  ASSERT_EQ(0, std::fgetpos(file.stream(), &start));
  std::string line;
  // Forwards, then backwards: each search starts at the saved position.
  ASSERT_EQ(ZK_OK, ScriptGotoLabel("MIDDLE ", &line, &source, &start));
  // A jump leaves the source behind the label's line, so the next read gives the first line to
  // execute. The label is found despite the blanks before it and the comment after it.
  ASSERT_TRUE(ScriptGetLine(&line, &source, false));
  EXPECT_EQ("MESSAGE \"b\"", line);
  ASSERT_EQ(ZK_OK, ScriptGotoLabel("TOP ", &line, &source, &start));
  ASSERT_TRUE(ScriptGetLine(&line, &source, false));
  EXPECT_EQ("MESSAGE \"a\"", line);
  // Labels compare by their first 20 characters.
  ASSERT_EQ(ZK_OK, ScriptGotoLabel("AVERYVERYVERYLONGLAB ", &line, &source, &start));
  ASSERT_TRUE(ScriptGetLine(&line, &source, false));
  EXPECT_EQ(":end", line);
  // A label that does not exist and an empty name give the same error as a malformed line.
  EXPECT_EQ(ERR_SCRIPT_INVALID_LINE, ScriptGotoLabel("NOWHERE ", &line, &source, &start));
  EXPECT_EQ(ERR_SCRIPT_INVALID_LINE, ScriptGotoLabel("", &line, &source, &start));
  // A built-in script has no labels.
  SCRIPT_SOURCE builtin = ScriptBuiltinSource(SCRIPT_BUILTIN_STORE);
  EXPECT_EQ(ERR_SCRIPT_INVALID_LINE, ScriptGotoLabel("TOP ", &line, &builtin, &start));
}

}  // namespace
