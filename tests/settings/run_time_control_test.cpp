/*
 * Checks the control file from both ends: the zkrtc tool that makes it out of INI text, and the
 * engine functions that open it and read its values. OpenRunTimeControl compares the file's key
 * and makes the file the source for the GetFeature readers until CloseRunTimeControl. No handle is
 * passed around, so an open file carries over from call to call and the fixture closes it after
 * each test. With no file open the readers hand back the caller's default. LoadRunTimeControl does
 * the opening for the server and turns a failure into an exit code and a message.
 */
#include "engine/operations/run_time_control.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "foundation/ini_file.h"
#include "server/settings/load_run_time_control.h"
#include "settings_fixture.h"

namespace {

using namespace settings_test;

// Every key the server reads, with values unlike their defaults.
constexpr const char* FULL_TEXT =
    "; control file of the tests\r\n"
    "[Features]\r\n"
    "RegKey=Software\\Test\\Key\r\n"
    "[LMXFeatures]\r\n"
    "ProductName=Lumetra Server\r\n"
    "ProductShortName=Lumetra\r\n"
    "VersionNumber=2.0\r\n"
    "LumetraThrottleDefault=17\r\n"
    "[DLFeatures]\r\n"
    "ProductShortName=Stagewell\r\n"
    "ProductName=Vantelmore Stagewell\r\n"
    "VersionNumber=3.5\r\n"
    "ShowMediaChangeCancel=0\r\n"
    "AsyncMouseMovement=1\r\n"
    "CompressionLevel=2\r\n"
    "NetwareFileSystem=1\r\n"
    "ShowResizeOptionsDialog=1\r\n"
    "PdcToBdc=1\r\nQuonSTGEVersion=2\r\nEasyRestore=3\r\nImageSelect=4\r\nScriptingEnvVariables=5\r\n"
    "DLSE=6\r\nOSSetup=7\r\nRestoreOnly=8\r\nCreateOnly=9\r\nShutDown=10\r\n"
    "[OEMFeatures]\r\n"
    "ToruvoSE=1\r\n";

class RunTimeControl : public SettingsTest {
 protected:
  // Writes the INI text and turns it into a control file with the tool.
  fs::path MakeControlFile(const std::string& text, bool plain, const char* key = "Key-Of-Test",
                           const char* name = "ZKSTGWLL.RTC") {
    const fs::path source = dir_ / "source.ini";
    WriteAll(source, text);
    const fs::path out = dir_ / name;
    std::string command = Bin("zkrtc") + (plain ? " --plain" : "");
    // A null key leaves the option out, so the file gets no FileKey. Keys and paths stand in
    // single quotes for the shell and must not contain one.
    if (key) command += std::string(" --file-key '") + key + "'";
    command += " '" + source.string() + "' '" + out.string() + "'";
    // A gtest ASSERT cannot stand in a function that returns a value, so a failed run is noted
    // here and the caller still gets the path.
    EXPECT_EQ(0, RunCommand(command)) << command;
    return out;
  }

  // The default "-" keeps a missing key apart from a key with an empty text.
  std::string Text(const char* section, const char* key, const char* defaultText = "-") {
    return GetFeatureText(section, key, defaultText, 260);
  }

  // Needs an opened file made from FULL_TEXT. Every default passed here differs from the stored
  // value, so a reader that fell back to it would fail; ShowMediaChangeCancel is stored as 0 and
  // is therefore asked for with 1.
  void ExpectEveryKey() {
    EXPECT_EQ("Software\\Test\\Key", Text(nullptr, "RegKey"));
    EXPECT_EQ("Lumetra Server", Text("LMXFeatures", "ProductName"));
    EXPECT_EQ("Lumetra", Text("LMXFeatures", "ProductShortName"));
    EXPECT_EQ("2.0", Text("LMXFeatures", "VersionNumber"));
    EXPECT_EQ(17, GetFeatureInt("LMXFeatures", "LumetraThrottleDefault", 0));
    EXPECT_EQ("Stagewell", Text("DLFeatures", "ProductShortName"));
    EXPECT_EQ("Vantelmore Stagewell", Text("DLFeatures", "ProductName"));
    EXPECT_EQ("3.5", Text("DLFeatures", "VersionNumber"));
    EXPECT_EQ("2", Text("DLFeatures", "CompressionLevel"));
    EXPECT_EQ(0, GetFeatureInt("DLFeatures", "ShowMediaChangeCancel", 1));
    const struct {
      const char* key;
      int value;
    } ints[] = {{"AsyncMouseMovement", 1}, {"NetwareFileSystem", 1}, {"ShowResizeOptionsDialog", 1},
                {"PdcToBdc", 1},           {"QuonSTGEVersion", 2},   {"EasyRestore", 3},
                {"ImageSelect", 4},        {"ScriptingEnvVariables", 5}, {"DLSE", 6},
                {"OSSetup", 7},            {"RestoreOnly", 8},       {"CreateOnly", 9},
                {"ShutDown", 10}};
    for (const auto& i : ints) EXPECT_EQ(i.value, GetFeatureInt("DLFeatures", i.key, 0)) << i.key;
    EXPECT_EQ(1, GetFeatureInt("OEMFeatures", "ToruvoSE", 0));
  }
};

TEST_F(RunTimeControl, ToolOutputReadsBackWithEveryKeyPlainAndScrambled) {
  for (bool plain : {false, true}) {
    SCOPED_TRACE(plain ? "plain" : "scrambled");
    const fs::path file = MakeControlFile(FULL_TEXT, plain);
    const std::string bytes = ReadAll(file);
    ASSERT_FALSE(bytes.empty());
    // The scrambled form starts with bit 7 set, and keeps the length of the plain one.
    EXPECT_EQ(!plain, (static_cast<unsigned char>(bytes[0]) & 0x80) != 0);
    EXPECT_EQ(plain, bytes.find("ProductName") != std::string::npos);
    if (plain) {
      EXPECT_NE(std::string::npos, bytes.find("FileKey=Key-Of-Test"));
    }

    std::string opened;
    EXPECT_EQ(RTC_OPENED, OpenRunTimeControl((dir_ / "ZKSTGWLL.RTC").c_str(), "Key-Of-Test", &opened));
    // The lookup accepts the upper-case extension: the path reported is the .RTC file that exists.
    EXPECT_EQ(file.string(), opened);
    ExpectEveryKey();
    CloseRunTimeControl();
  }
}

TEST_F(RunTimeControl, ToolTurnsAScrambledFileBackIntoThePlainText) {
  const fs::path scrambled = MakeControlFile(FULL_TEXT, false);
  const fs::path plain = dir_ / "plain.ini";
  // No --file-key is given here: the key line in the result comes out of the scrambled file
  // itself.
  ASSERT_EQ(0, RunCommand(Bin("zkrtc") + " --plain '" + scrambled.string() + "' '" + plain.string() + "'"));
  // FileKey goes before the first section header.
  std::string expected = FULL_TEXT;
  // FULL_TEXT opens with a comment line, so the key line lands second, between that comment and
  // [Features].
  expected.insert(expected.find("[Features]"), "FileKey=Key-Of-Test\r\n");
  EXPECT_EQ(expected, ReadAll(plain));
  // The scrambler is its own inverse over the whole file.
  std::string bytes = ReadAll(scrambled);
  ScrambleIniText(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
  EXPECT_EQ(ReadAll(plain), bytes);
}

TEST_F(RunTimeControl, ToolRefusesBadArgumentsAndMissingInput) {
  EXPECT_NE(0, RunCommand(Bin("zkrtc") + " 2>/dev/null"));
  EXPECT_NE(0, RunCommand(Bin("zkrtc") + " --bogus a b 2>/dev/null"));
  EXPECT_NE(0, RunCommand(Bin("zkrtc") + " '" + (dir_ / "none.ini").string() + "' '" + (dir_ / "out").string() +
                   "' 2>/dev/null"));
  EXPECT_FALSE(fs::exists(dir_ / "out"));
}

// Every case writes the same file anew and opens it. The keys must match over their whole length
// but not in case: "Key-Of-Test-2" fails against "Key-Of-Test" although it starts with it.
TEST_F(RunTimeControl, KeyChecks) {
  const struct {
    const char* name;
    const char* fileKey;   // null: no FileKey in the file
    const char* expected;  // null: no check
    bool plain;
    int result;
  } cases[] = {
      {"right key", "Key-Of-Test", "Key-Of-Test", false, RTC_OPENED},
      {"key differs only in case", "KEY-of-test", "Key-Of-Test", false, RTC_OPENED},
      {"other key", "Other", "Key-Of-Test", false, RTC_DAMAGED},
      {"no key", nullptr, "Key-Of-Test", false, RTC_DAMAGED},
      {"no key, none expected", nullptr, nullptr, false, RTC_OPENED},
      {"key is a longer text", "Key-Of-Test-2", "Key-Of-Test", false, RTC_DAMAGED},
      {"plain with the right key", "Key-Of-Test", "Key-Of-Test", true, RTC_OPENED},
      {"plain with another key", "Other", "Key-Of-Test", true, RTC_DAMAGED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MakeControlFile(FULL_TEXT, c.plain, c.fileKey);
    EXPECT_EQ(c.result, OpenRunTimeControl((dir_ / "ZKSTGWLL.RTC").c_str(), c.expected, nullptr));
    CloseRunTimeControl();
  }
}

TEST_F(RunTimeControl, DamagedAndMissingFiles) {
  const fs::path file = MakeControlFile(FULL_TEXT, false);
  std::string bytes = ReadAll(file);

  // Cut short: the key line is broken.
  WriteAll(file, bytes.substr(0, 10));
  // The ten bytes kept are "; control " of the leading comment, so no FileKey line is left while a
  // key is expected.
  EXPECT_EQ(RTC_DAMAGED, OpenRunTimeControl(file.c_str(), "Key-Of-Test", nullptr));
  // The first byte changed: read as plain text, the file holds no key.
  std::string flipped = bytes;
  // Bit 7 of the first byte tells the two forms apart. Clearing it leaves scrambled bytes that are
  // taken for plain text.
  flipped[0] = static_cast<char>(flipped[0] ^ 0x80);
  WriteAll(file, flipped);
  EXPECT_EQ(RTC_DAMAGED, OpenRunTimeControl(file.c_str(), "Key-Of-Test", nullptr));
  // A byte of the key changed.
  std::string plain = bytes;
  ScrambleIniText(plain.data(), static_cast<std::uint32_t>(plain.size()));
  std::string keyHit = bytes;
  // Scrambling keeps every byte at its place, so an offset found in the plain text holds for the
  // scrambled bytes too.
  const std::size_t keyAt = plain.find("Key-Of-Test");
  ASSERT_NE(std::string::npos, keyAt);
  keyHit[keyAt + 4] = static_cast<char>(keyHit[keyAt + 4] ^ 0x01);
  WriteAll(file, keyHit);
  EXPECT_EQ(RTC_DAMAGED, OpenRunTimeControl(file.c_str(), "Key-Of-Test", nullptr));
  // Empty.
  WriteAll(file, "");
  EXPECT_EQ(RTC_DAMAGED, OpenRunTimeControl(file.c_str(), "Key-Of-Test", nullptr));

  std::string opened;
  fs::remove(file);
  EXPECT_EQ(RTC_CANNOT_OPEN, OpenRunTimeControl(file.c_str(), "Key-Of-Test", &opened));
  // With no file there, the path reported carries the lower-case extension, although .RTC was
  // asked for.
  EXPECT_EQ((dir_ / "ZKSTGWLL.rtc").string(), opened);
  // A folder is no control file.
  fs::create_directory(dir_ / "ZKSTGWLL.rtc");
  EXPECT_EQ(RTC_CANNOT_OPEN, OpenRunTimeControl(file.c_str(), "Key-Of-Test", nullptr));
  // Nothing stays open after a failure: reads give their defaults.
  EXPECT_EQ(42, GetFeatureInt("LMXFeatures", "LumetraThrottleDefault", 42));
}

TEST_F(RunTimeControl, ExtensionIsReplacedInTheLastPathComponentOnly) {
  fs::create_directory(dir_ / "app.v2");
  const fs::path source = dir_ / "app.v2" / "ZKSTGWLL.rtc";
  MakeControlFile(FULL_TEXT, false, "Key-Of-Test", "app.v2/ZKSTGWLL.rtc");
  const struct {
    std::string path;
  } cases[] = {{"app.v2/ZKSTGWLL"}, {"app.v2/ZKSTGWLL.RTC"}, {"app.v2/ZKSTGWLL.ini"}, {"app.v2/ZKSTGWLL."}};
  for (const auto& c : cases) {
    std::string opened;
    // Only the lower-case file exists, so a missing, upper-case, foreign or empty extension must
    // each become .rtc.
    EXPECT_EQ(RTC_OPENED, OpenRunTimeControl((dir_ / c.path).c_str(), "Key-Of-Test", &opened)) << c.path;
    EXPECT_EQ(source.string(), opened) << c.path;
  }
  // Without any dot in the file name the folder's dot stays.
  std::string opened;
  // The last dot of the whole path would be the one in app.v2; cutting there would give app.rtc
  // instead of app.v2/other.rtc.
  EXPECT_EQ(RTC_CANNOT_OPEN, OpenRunTimeControl((dir_ / "app.v2" / "other").c_str(), "Key-Of-Test", &opened));
  EXPECT_EQ((dir_ / "app.v2" / "other.rtc").string(), opened);
}

TEST_F(RunTimeControl, OverlongPathIsNotCutToAnotherFile) {
  // The path cut to the buffer would name this file; the long one must not open it.
  const std::string name(RTC_PATH_SIZE, 'a');
  std::string opened;
  EXPECT_EQ(RTC_CANNOT_OPEN, OpenRunTimeControl(("/tmp/" + name).c_str(), nullptr, &opened));
  EXPECT_LT(opened.size(), RTC_PATH_SIZE);
}

TEST_F(RunTimeControl, FeatureReadersWithoutFileAndWithShortBuffers) {
  // No control file: the defaults.
  EXPECT_EQ(7, GetFeatureInt(nullptr, "RegKey", 7));
  char buffer[8];
  std::memset(buffer, 'x', sizeof buffer);
  // Eight bytes hold seven characters and the terminating zero, so "The Program" comes back as
  // "The Pro". Cutting applies to the default as well as to a stored value.
  GetFeatureString("DLFeatures", "ProductName", "The Program", buffer, sizeof buffer);
  EXPECT_STREQ("The Pro", buffer);
  GetFeatureString("DLFeatures", "ProductName", nullptr, buffer, sizeof buffer);
  EXPECT_STREQ("", buffer);
  // No buffer or no room: nothing is written.
  std::memset(buffer, 'x', sizeof buffer);
  GetFeatureString("DLFeatures", "ProductName", "The Program", buffer, 0);
  GetFeatureString("DLFeatures", "ProductName", "The Program", nullptr, 8);
  EXPECT_EQ('x', buffer[0]);

  MakeControlFile(FULL_TEXT, false);
  ASSERT_EQ(RTC_OPENED, OpenRunTimeControl((dir_ / "ZKSTGWLL.RTC").c_str(), "Key-Of-Test", nullptr));
  // A value longer than the buffer is cut; a missing key or section gives the default.
  GetFeatureString("DLFeatures", "ProductName", "The Program", buffer, sizeof buffer);
  EXPECT_STREQ("Vantelm", buffer);
  EXPECT_EQ("Vantelmore", Text("DLFeatures", "NoSuchKey", "Vantelmore"));
  // ToruvoSE is stored as 1 under OEMFeatures; asking in another section gives the default 3, so a
  // key is not sought across sections.
  EXPECT_EQ(3, GetFeatureInt("NoSection", "ToruvoSE", 3));
  // The missing section name is "Features".
  EXPECT_EQ(Text("Features", "RegKey"), Text(nullptr, "RegKey"));
}

// The three loads depend on their order because they share one folder: it is empty for the first,
// then holds a file with a foreign key, then one with the key of this build. The last file
// overwrites the one before.
TEST_F(RunTimeControl, LoadGivesTextsKeysAndTheMessagesOfFailure) {
  const fs::path program = dir_ / "bin";
  fs::create_directory(program);

  RUN_TIME_CONTROL_LOAD missing = LoadRunTimeControl(program.string());
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(SERVER_EXIT_CONTROL_FILE_MISSING, missing.exitCode);
  EXPECT_EQ("RTCファイル" + (program / "ZKSTGWLL.rtc").string() + "を開けません。", missing.message.text);
  EXPECT_EQ("ファイルが見つかりません", missing.message.caption);
  EXPECT_EQ(SETTINGS_BOX_ERROR, missing.message.flags);

  MakeControlFile(FULL_TEXT, false, "Not-This-Build", "bin/ZKSTGWLL.RTC");
  RUN_TIME_CONTROL_LOAD damaged = LoadRunTimeControl(program.string());
  EXPECT_FALSE(damaged.ok);
  EXPECT_EQ(SERVER_EXIT_CONTROL_FILE_DAMAGED, damaged.exitCode);
  EXPECT_EQ("RTCファイル" + (program / "ZKSTGWLL.RTC").string() + "は壊れています。", damaged.message.text);
  EXPECT_EQ("エラー", damaged.message.caption);

  MakeControlFile(FULL_TEXT, false, RunTimeControlFileKey(), "bin/ZKSTGWLL.RTC");
  RUN_TIME_CONTROL_LOAD good = LoadRunTimeControl(program.string());
  ASSERT_TRUE(good.ok);
  EXPECT_EQ("Lumetra Server", good.texts.productName);
  EXPECT_EQ("Lumetra", good.texts.productShortName);
  EXPECT_EQ("2.0", good.texts.versionNumber);
  // This comes from ProductShortName of [DLFeatures]; the product texts above come from
  // [LMXFeatures], which has a key of the same name.
  EXPECT_EQ("Stagewell", good.texts.imagingShortName);
  // All three paths grow from RegKey: \LMX is added for the product, \LMX\Settings for the
  // settings, and \UserInfo for the owner, which lies beside LMX and not below it.
  EXPECT_EQ("Software\\Test\\Key\\LMX", good.keys.productKey);
  EXPECT_EQ("Software\\Test\\Key\\LMX\\Settings", good.keys.settingsKey);
  EXPECT_EQ("Software\\Test\\Key\\UserInfo", good.keys.ownerKey);
}

TEST_F(RunTimeControl, BuildWritesTheDefaultFileBesideThePrograms) {
  std::string opened;
  // This file lies in the folder of the built programs, not in the test's own, and is only read.
  // It opens only if its key matches the one RunTimeControlFileKey gives.
  ASSERT_EQ(RTC_OPENED, OpenRunTimeControl(Bin("ZKSTGWLL.RTC").c_str(), RunTimeControlFileKey(), &opened));
  EXPECT_TRUE((static_cast<unsigned char>(ReadAll(opened)[0]) & 0x80) != 0);
  EXPECT_EQ("Lumetra Server", Text("LMXFeatures", "ProductName"));
  EXPECT_EQ("Lumetra", Text("LMXFeatures", "ProductShortName"));
  EXPECT_EQ("Stagewell", Text("DLFeatures", "ProductShortName"));
  EXPECT_EQ("Software\\Vantelmore\\Orvalis\\2.0", Text("Features", "RegKey"));
  // The default -1 keeps a stored 0 apart from a missing key.
  EXPECT_EQ(0, GetFeatureInt("LMXFeatures", "LumetraThrottleDefault", -1));
  EXPECT_EQ(1, GetFeatureInt("DLFeatures", "ShowMediaChangeCancel", -1));
  EXPECT_EQ(0, GetFeatureInt("OEMFeatures", "ToruvoSE", -1));
}

}  // namespace
