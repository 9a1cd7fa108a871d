// Script commands over a disk laid out by sfdisk, with the engine's entry points replaced by a
// recording table: which entry point each command calls with what, the selections and their
// errors, the whole-script check that runs nothing of a bad script, and GOTO in both directions.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "disk/drive_info.h"
#include "disk/pi.h"
#include "engine/operations/engine_front.h"
#include "engine/operations/script_commands.h"
#include "engine/operations/script_entry_points.h"
#include "engine/operations/script_reader.h"
#include "engine_fixture.h"
#include "foundation/logging_file.h"
#include "foundation/ui_bridge.h"

namespace {

// The entry points are plain functions with no context argument, so what they record has to live
// outside the fixture. SetUp empties the list, and the table-driven tests empty it again before
// each case; otherwise calls of an earlier script would show up in the next comparison.
std::vector<std::string> g_calls;

// A record is named by its start sector, which is different for each partition and free space of
// the test disk. A null record reads "none" instead of being followed.
std::string Describe(const PI* pi) { return pi ? std::to_string(pi->startSector) : "none"; }

// Offers the whole free space with no minimum, so CREATE's size check works against the real
// sector count. This call is not recorded: a CREATE refused for its size still leaves the call
// list empty.
ZKRESULT FakeCreateInfo(PI* freeSpace, SCRIPT_CREATE_INFO* info) {
  info->minimum = 0;
  info->usable = freeSpace->sectorCount;
  info->kinds = 0x7F;
  return ZK_OK;
}
ZKRESULT FakeCreate(PI* freeSpace, std::uint8_t fs, const char* label, std::uint32_t size, std::uint32_t start,
                    std::uint8_t flags, char letter) {
  std::ostringstream s;
  // fs and flags are 8-bit values, which a stream would print as characters; the casts make them
  // numbers. The letter is meant to print as a character, and a null label prints as "-".
  s << "create " << Describe(freeSpace) << " fs=" << int(fs) << " label=" << (label ? label : "-") << " size=" << size
    << " start=" << start << " flags=" << int(flags) << " letter=" << letter;
  g_calls.push_back(s.str());
  return ZK_OK;
}
// Takes the record out of its disk's list, as a deletion does.
ZKRESULT FakeRemove(PI* pi, std::uint32_t wipe) {
  // The text is built first because the record is deleted further down.
  g_calls.push_back("delete " + Describe(pi) + " wipe=" + std::to_string(wipe));
  // Walking by the address of the link rather than by the record lets the first record be unlinked
  // like any other: the link is then firstPi itself.
  PI** link = &pi->disk->firstPi;
  while (*link && *link != pi) link = &(*link)->next;
  if (*link) *link = pi->next;
  // The disk keeps a second pointer to its extended partition. It has to go with the record, or it
  // would point at freed memory.
  if (pi->disk->extendedPi == pi) pi->disk->extendedPi = nullptr;
  delete pi;
  return ZK_OK;
}
ZKRESULT FakeSetActive(PI* pi) {
  g_calls.push_back("active " + Describe(pi));
  return ZK_OK;
}
ZKRESULT FakeHide(PI* pi) {
  g_calls.push_back("hide " + Describe(pi));
  return ZK_OK;
}
ZKRESULT FakeResize(PI* pi, std::uint32_t sectors) {
  // A size of 0 sectors is how RESIZE with MAX arrives here, so it is written out as "max"; any
  // other value is the wanted size in sectors.
  g_calls.push_back("resize " + Describe(pi) + " to " + (sectors ? std::to_string(sectors) : "max"));
  return ZK_OK;
}
ZKRESULT FakeStore(const SCRIPT_STORE& request) {
  std::string parts;
  // The start sectors are joined with commas, the separator going before every element but the
  // first, so one partition gives "104448" alone.
  for (std::uint32_t i = 0; i < request.count; ++i) parts += (i ? "," : "") + Describe(request.partitions[i]);
  g_calls.push_back("store " + parts + " into " + request.imagePath + " compression=" +
                    std::to_string(request.compression) + " description=" + request.description);
  return ZK_OK;
}
ZKRESULT FakeRestore(const SCRIPT_RESTORE& request) {
  g_calls.push_back("restore " + std::string(request.imagePath) + " part " + std::to_string(request.imagePartition) +
                    " into " + Describe(request.freeSpace) + " resize=" + std::to_string(request.resize));
  return ZK_OK;
}

// The members are filled by position, so the order here must follow the declaration of
// SCRIPT_ENTRY_POINTS. The table is a constant of static lifetime because SetScriptEntryPoints is
// handed its address.
const SCRIPT_ENTRY_POINTS kFakes = {FakeCreateInfo, FakeCreate, FakeRemove, FakeSetActive,
                                    FakeHide,       FakeResize, FakeStore,  FakeRestore};

// Keeps both kinds of output in one list in the order shown. Texts from MessageBox stay as they
// are and error codes get the prefix "error ", so a test can tell a script's own message from a
// reported failure.
class MESSAGES : public UIBRIDGE {
 public:
  std::uint32_t MessageBox(const char* text, std::uint32_t, const char*, std::uint32_t) override {
    shown.emplace_back(text ? text : "");
    return MB_ANSWER_OK;
  }
  ZKRESULT ShowMessageParams(std::uint32_t code, std::uint32_t, std::uint32_t, MSG_PARAM, MSG_PARAM) override {
    shown.push_back("error " + std::to_string(code));
    return ZK_OK;
  }
  std::vector<std::string> shown;
};

class ScriptCommands : public zktest::EngineDisks {
 protected:
  void SetUp() override {
    // 200 MiB: a 50 MiB primary at 2048 (a second and third one as the case asks), free space after.
    image_ = Sfdisk("s.img", "label: dos\\n,50M,c\\n,20M,7\\n,10M,83\\n", 409600);
    // With 2048 sectors to a megabyte, the partitions start at 2048, 2048 + 102400 = 104448 and
    // 104448 + 40960 = 145408. The free space starts at 165888 and holds 409600 - 165888 = 243712
    // sectors, or 119 MB. The expected calls below use these numbers.
    UseDisks({image_});
    ASSERT_EQ(ZK_OK, front_.Init(2, 2));
    ASSERT_EQ(ZK_OK, front_.Start());
    SetScriptEntryPoints(&kFakes);
    SetUIBridge(&bridge_);
    // The script state is shared by the whole process, so a selection left by an earlier test
    // would otherwise count as made by this one.
    GetScriptState() = SCRIPT_STATE{};
    g_calls.clear();
  }
  void TearDown() override {
    // The bridge is a member of the fixture, so the engine must let go of it before the fixture is
    // destroyed.
    SetUIBridge(nullptr);
    SetScriptEntryPoints(nullptr);
    GetScriptState() = SCRIPT_STATE{};
    front_.Stop();
  }
  ZKRESULT Run(const std::string& text) {
    const std::string path = std::string(dir_ / "run.zkb");
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the script is opened for reading. Binary mode keeps the line ends exactly as the
    // test wrote them.
    std::ofstream(path, std::ios::binary) << text;
    return ScriptRunNamed(path, &reboot_);
  }
  // Joins the calls in the order they were made. An empty text means that no recording entry point
  // was reached.
  static std::string Calls() {
    std::string all;
    for (const std::string& c : g_calls) all += (all.empty() ? "" : "; ") + c;
    return all;
  }

  std::string image_;
  EngineF6 front_;
  MESSAGES bridge_;
  // Filled in by ScriptRunNamed. It starts as false, so a true value can only come from a script
  // run in the same test.
  bool reboot_ = false;
};

TEST_F(ScriptCommands, EachCommandCallsItsEntryPointOrAnswersItsError) {
  const std::string drive = "SELECT DRIVE 1\n";
  // Sizes are in megabytes: /SIZE=100 at the END is 204800 sectors starting at 409600 - 204800 =
  // 204800, and RESIZE to 30.5 is 30.5 * 2048 = 62464. /SIZE=1000 is refused because only 119 MB
  // are free.
  struct Case {
    // Selections carry over from line to line: LAST is 145408 and PREV then steps back to 104448.
    // Protection lasts until the drive is selected again, after which DELETE ALL takes all three
    // partitions.
    std::string script;
    ZKRESULT code;
    // Rows with an error expect no call at all, so the command must find the error before it
    // reaches its entry point. DELETE ALL works from the last partition to the first.
    std::string calls;
  } cases[] = {
      {"DELETE\n", ERR_SCRIPT_NO_DISK, ""},
      {"SELECT DRIVE 2\n", ERR_SCRIPT_WRONG_DRIVE, ""},
      {"SELECT DRIVE X\n", ERR_SCRIPT_DRIVE_NUMBER, ""},
      {"SELECT DRIVE\n", ERR_SCRIPT_DRIVE_NUMBER, ""},
      {drive + "DELETE\n", ERR_SCRIPT_NO_PARTITION, ""},
      {drive + "SELECT PARTITION 4\n", ERR_SCRIPT_PARTITION_NOT_FOUND, ""},
      {drive + "SELECT PARTITION SECOND\n", ERR_SCRIPT_BAD_PARAMETER, ""},
      {drive + "SELECT PARTITION 2\nDELETE\n", 0, "delete 104448 wipe=0"},
      {drive + "SELECT PARTITION LAST\nSELECT PARTITION PREV\nSET ACTIVE\n", 0, "active 104448"},
      {drive + "SELECT PARTITION FIRST\nSELECT PARTITION NEXT\nSELECT PARTITION NEXT\nDELETE\n", 0,
       "delete 145408 wipe=0"},
      {drive + "SELECT PARTITION ALL\nSET ACTIVE\n", ERR_SCRIPT_ONE_PARTITION, ""},
      {drive + "SELECT PARTITION 1\nDELETE NOW\n", ERR_SCRIPT_BAD_PARAMETER, ""},
      {drive + "SELECT PARTITION 1\nHIDE\nUNHIDE\n", 0, "hide 2048"},
      {drive + "DELETE ALL\n", 0, "delete 145408 wipe=0; delete 104448 wipe=0; delete 2048 wipe=0"},
      {drive + "DELETE EXTENDED\n", ERR_SCRIPT_PARTITION_NOT_FOUND, ""},
      {drive + "CREATE /FS=FAT\n", ERR_SCRIPT_NO_FREE_SPACE, ""},
      {drive + "SELECT FREESPACE FIRST\nCREATE /FS=FAT /LABEL=DATA\n", ERR_SCRIPT_LABEL_FORM, ""},
      {drive + "SELECT FREESPACE LARGEST\nSECTOR CHECK ON\nCREATE /FS=FAT /SIZE=100 /POSITION=END /LABEL=\"Data\"\n", 0,
       "create 165888 fs=1 label=Data size=204800 start=204800 flags=1 letter=*"},
      {drive + "SELECT FREESPACE LAST\nCREATE /FS=NTFS /LABEL=\"A long label for NTFS\"\n", 0,
       "create 165888 fs=4 label=A long label for NTFS size=243712 start=165888 flags=0 letter=*"},
      {drive + "SELECT FREESPACE FIRST\nCREATE /FS=FAT /SIZE=1000\n", ERR_SCRIPT_SIZE_RANGE, ""},
      {drive + "SELECT PARTITION 1\nRESIZE PARTITION MAX\n", 0, "resize 2048 to max"},
      {drive + "SELECT PARTITION 2\nRESIZE PARTITION 30.5\n", 0, "resize 104448 to 62464"},
      {drive + "SELECT PARTITION 1\nRESIZE PARTITION 0\n", ERR_SCRIPT_BAD_PARAMETER, ""},
      {drive + "SELECT PARTITION 1\nRESIZE PARTITION BIG\n", ERR_SCRIPT_BAD_PARAMETER, ""},
      {drive + "RESIZE PARTITION MAX\n", ERR_SCRIPT_NO_PARTITION, ""},
      {drive + "RESIZE EXTENDED MAX\n", ERR_SCRIPT_PARTITION_NOT_FOUND, ""},
      {drive + "RESIZE IMAGE MOST SPACE\nRESIZE IMAGE LEAST\n", ERR_SCRIPT_BAD_PARAMETER, ""},
      {drive + "SELECT PARTITION 1\nSTORE\n", ERR_SCRIPT_NO_IMAGE_FILE_NAME, ""},
      // The disk's partitions hold no file system: ALL finds none to image.
      {drive + "SELECT PARTITION ALL\nSET IMAGE FILENAME \"/srv/a.zki\"\nSTORE\n", ERR_SCRIPT_PARTITION_NOT_FOUND, ""},
      {drive + "SELECT PARTITION 2\nSET IMAGE FILENAME \"/srv/a.zki\"\nSET DESCRIPTION \"two\\nlines\"\n"
               "STORE WITH COMPRESSION HIGH\n",
       0, "store 104448 into /srv/a.zki compression=2 description=two\nlines"},
      {drive + "SELECT PARTITION 2\nSET IMAGE FILENAME \"/srv/a.zki\"\nSTORE WITH COMPRESSION LOW\n", 0,
       "store 104448 into /srv/a.zki compression=1 description="},
      {drive + "SELECT PARTITION 2\nSET IMAGE FILENAME \"/srv/a.zki\"\nSTORE WITH COMPRESSION MAX\n",
       ERR_SCRIPT_BAD_PARAMETER, ""},
      {drive + "PROTECT PARTITION FIRST\nDELETE ALL\n", 0, "delete 145408 wipe=0; delete 104448 wipe=0"},
      {drive + "PROTECT PARTITION LAST\nPROTECT PARTITION FIRST\nDELETE ALL\n", 0, "delete 104448 wipe=0"},
      {drive + "PROTECT PARTITION UNKNOWN\nDELETE ALL\n", 0,
       "delete 145408 wipe=0; delete 104448 wipe=0; delete 2048 wipe=0"},
      {drive + "PROTECT PARTITION FIRST\nSELECT DRIVE 1\nDELETE ALL\n", 0,
       "delete 145408 wipe=0; delete 104448 wipe=0; delete 2048 wipe=0"},
      {drive + "PROTECT PARTITION SECOND\n", ERR_SCRIPT_BAD_PARAMETER, ""},
      {"PROTECT PARTITION FIRST\n", ERR_SCRIPT_NO_DISK, ""},
      {drive + "DOWNLOAD\n", 40, ""},
      {drive + "SELECT IMAGE ALL\n", ERR_SCRIPT_NO_IMAGE_FILE_NAME, ""},
      {drive + "SET IMAGE FILENAME \"/nonexistent/a.img\"\nSELECT IMAGE 1\n", ERR_SCRIPT_IMAGE_NOT_FOUND, ""},
      {drive + "SET IMAGE FILENAME /srv/a.img\n", ERR_SCRIPT_BAD_PARAMETER, ""},
      {drive + "SELECT FREESPACE FIRST\nRESTORE\n", ERR_SCRIPT_NO_IMAGE, ""},
      {drive + "SELECT PARTITION 1\nIF GETSELECTEDPARTITIONSIZE = 50 DELETE\n", 0, "delete 2048 wipe=0"},
      {drive + "SELECT PARTITION 1\nIF GETSELECTEDPARTITIONSIZE < 50 DELETE\n", 0, ""},
      {drive + "IF GETTOTALPARTITIONS = 3 IF GETUNALLOCATEDSIZE > 118 SELECT PARTITION 3\nDELETE\n", 0,
       "delete 145408 wipe=0"},
      {drive + "REBOOT\nDELETE ALL\n", 0, ""},
  };
  for (const Case& c : cases) {
    // Every case starts from the disk as sfdisk left it.
    front_.Stop();
    // FakeRemove deletes records only in memory and the image is never written, so a restart
    // brings all three partitions back. Without it a DELETE ALL row would leave nothing for the
    // rows after it.
    ASSERT_EQ(ZK_OK, front_.Start());
    GetScriptState() = SCRIPT_STATE{};
    g_calls.clear();
    EXPECT_EQ(c.code, Run(c.script)) << c.script;
    EXPECT_EQ(c.calls, Calls()) << c.script;
  }
  // REBOOT is in the last row. It sets the flag and ends the script with success, which is why the
  // DELETE ALL behind it records no call.
  EXPECT_TRUE(reboot_);
}

TEST_F(ScriptCommands, ABadLineAnywhereStopsTheScriptBeforeItChangesAnything) {
  // The opening MESSAGE, blank and quote take 9 characters and the filler 246, which makes 255.
  // The closing quote and DELETE ALL fall beyond the longest line and must not run as a command.
  const std::string over = "MESSAGE \"" + std::string(246, 'x') + "\"DELETE ALL";
  struct Case {
    std::string script;
    ZKRESULT code;
  } cases[] = {
      {"SELECT DRIVE 1\nDELETE ALL\nFORMAT C:\n", ERR_SCRIPT_UNKNOWN_COMMAND},
      {"SELECT DRIVE 1\nDELETE ALL\n" + over + "\n", ERR_SCRIPT_INVALID_LINE},
      {"SELECT DRIVE 1\nDELETE ALL\nIF ISFAT32\n", ERR_SCRIPT_INVALID_LINE},
      {"SELECT DRIVE 1\nDELETE ALL\nIF FROB GOTO END\n:END\n", ERR_SCRIPT_INVALID_LINE},
      {"SELECT DRIVE 1\nDELETE ALL\nGOTO NOWHERE\n:ELSEWHERE\n", ERR_SCRIPT_INVALID_LINE},
      {"SELECT DRIVE 1\nDELETE ALL\nIF 1 = 1 FROB\n", ERR_SCRIPT_UNKNOWN_COMMAND},
      {"SELECT DRIVE 1\nDELETE ALL\nMESSAGE \"open\n", ERR_SCRIPT_INVALID_LINE},
  };
  // The disk is not restarted between cases, as no case may change it. Each script begins with a
  // valid DELETE ALL, so a check made line by line during the run would show up as recorded
  // deletions.
  for (const Case& c : cases) {
    g_calls.clear();
    EXPECT_EQ(c.code, Run(c.script)) << c.script;
    EXPECT_EQ("", Calls()) << c.script;
  }
}

TEST_F(ScriptCommands, GotoJumpsForwardsAndBackwards) {
  const ZKRESULT r = Run(
      "GOTO second\n"
      ":first\n"
      "MESSAGE \"one \" 1.5\n"
      "GOTO end\n"
      ":second\n"
      "Message \"Two\" 2\n"
      "goto first\n"
      "MESSAGE \"never\"\n"
      ":end\n");
  EXPECT_EQ(ZK_OK, r);
  // The jump to second shows "Two" and 2, the jump back to first shows "one " and 1.5, and the
  // jump to end skips "never". A whole number prints without decimals, a fraction with four.
  // Labels match whatever their case.
  const std::vector<std::string> expected = {"Two2", "one 1.5000"};
  EXPECT_EQ(expected, bridge_.shown);
}

TEST_F(ScriptCommands, ExecutedLinesGoToTheLogAndAFailureStopsTheScript) {
  const std::string log = std::string(dir_ / "script.log");
  OpenLogFile(log, true);
  // The check before the run accepts DELETE, since a missing selection only shows when the line is
  // executed. The run then stops there, and DELETE ALL is neither executed nor logged.
  EXPECT_EQ(ERR_SCRIPT_NO_PARTITION, Run("; comment\n  select  drive 1  \n\nDELETE\nDELETE ALL\n"));
  CloseLogFile();
  std::ifstream in(log, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The leading line end proves that the logged line starts with its first word: outer blanks are
  // gone while the two inner ones stay. DELETE follows directly, so the empty line between them
  // was not logged.
  EXPECT_NE(std::string::npos, text.find("\r\nselect  drive 1\r\nDELETE\r\n")) << text;
  EXPECT_EQ(std::string::npos, text.find("DELETE ALL")) << text;
  EXPECT_EQ("", Calls());
  // This has to be an ASSERT because the next line reads the first element.
  ASSERT_EQ(1u, bridge_.shown.size());
  EXPECT_EQ("error 1822", bridge_.shown[0]);
}

}  // namespace
