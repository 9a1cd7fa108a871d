/*
 * Checks reading, editing and saving of INI text by comparing whole files byte for byte. Most
 * tests go through Load, which writes test.ini and opens it, then change it and look at the result
 * through Saved. Edits stay in memory until Save or the last release. Two tests fork a child that
 * runs out of room while saving, to prove that the old file stays whole and nothing is left beside
 * it.
 */
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <string>

#include "foundation/ini_file.h"
#include "tests/foundation/temp_folder.h"

namespace {

struct IniReleaser {
  void operator()(INIFILE* ini) const {
    if (ini) ini->Release();
  }
};
using Ini = std::unique_ptr<INIFILE, IniReleaser>;

class IniFile : public ::testing::Test {
 protected:
  // Each call overwrites the same test.ini, so an instance loaded earlier no longer matches the
  // file. The handle from FileSysOpen is passed on to OpenIniFile and not released here.
  Ini Load(const std::string& text, bool readOnly = false) {
    dir_.Write("test.ini", text);
    path_ = dir_ / "test.ini";
    if (readOnly) return Ini(OpenIniFileReadOnly(path_.c_str()));
    return Ini(OpenIniFile(path_.c_str(), FileSysOpen(path_.c_str()), false));
  }
  // Gives a missing key a text of its own, which keeps it apart from a key with an empty value.
  // Values over 127 characters come back cut.
  std::string Get(INIFILE* ini, const char* section, const char* key) {
    char buf[128];
    return ini->ReadString(section, key, buf, sizeof buf) ? buf : "<absent>";
  }
  // The text after a write, as saved.
  std::string Saved(Ini ini) {
    // The caller has to move its instance in; it is released when this call ends and cannot be
    // used afterwards.
    EXPECT_TRUE(ini->Save());
    return dir_.Read("test.ini");
  }

  TempFolder dir_;
  std::string path_;
};

TEST_F(IniFile, ReadRules) {
  // Sections of the same name act as one and the first match wins: Name stays Value, yet Later is
  // found under the second [Main]. A header without its closing bracket opens no section. Spaces
  // inside brackets belong to the name, while those around keys and values are dropped.
  Ini ini = Load(
      "top = before any header \r\n"
      "[Main]\r\n"
      "  Name = Value   \r\n"
      "; Hidden = no\r\n"
      "Empty=\r\n"
      "Spaced  =   a = b  \r\n"
      "[ Odd ]\n"
      "k=odd\n"
      "[Main]\n"
      "Name=second\n"
      "Later=yes\n"
      "[Broken\n"
      "Name=lost\n");
  ASSERT_NE(ini, nullptr);
  struct Case {
    const char* section;
    const char* key;
    const char* value;
  } cases[] = {
      {"main", "NAME", "Value"},   {"", "top", "before any header"},
      {nullptr, "TOP", "before any header"},
      {"Main", "; Hidden", "<absent>"}, {"Main", "Hidden", "<absent>"},
      {"Main", "Empty", ""},       {"Main", "Spaced", "a = b"},
      {" Odd ", "k", "odd"},       {"Odd", "k", "<absent>"},
      {"Main", "Later", "yes"},    {"Broken", "Name", "<absent>"},
      {"Mai", "Name", "<absent>"}, {"Main", "Nam", "<absent>"},
  };
  for (const Case& c : cases) EXPECT_EQ(Get(ini.get(), c.section, c.key), c.value) << c.key;

  // Four bytes hold Val and the zero, and the cut still counts as success. A null buffer just asks
  // whether the key exists, and a missing key leaves the buffer untouched.
  char small[4] = "xyz";
  EXPECT_TRUE(ini->ReadString("Main", "Name", small, 4));
  EXPECT_STREQ(small, "Val");
  EXPECT_TRUE(ini->ReadString("Main", "Name", nullptr, 0));
  EXPECT_FALSE(ini->ReadString("Main", "None", small, 4));
  EXPECT_STREQ(small, "Val");
}

TEST_F(IniFile, ReadInt) {
  // Digits are read up to the first other character, so 12abc gives 12 and x gives 0, both as
  // success. A number too large stops at INT32_MAX. False is kept for a missing key.
  Ini ini = Load("[n]\na= -42 \nb=12abc\nc=x\nd=99999999999\n");
  std::int32_t v = 7;
  ASSERT_TRUE(ini->ReadInt("n", "a", &v));
  EXPECT_EQ(v, -42);
  ASSERT_TRUE(ini->ReadInt("n", "b", &v));
  EXPECT_EQ(v, 12);
  ASSERT_TRUE(ini->ReadInt("n", "c", &v));
  EXPECT_EQ(v, 0);
  ASSERT_TRUE(ini->ReadInt("n", "d", &v));
  EXPECT_EQ(v, INT32_MAX);
  EXPECT_FALSE(ini->ReadInt("n", "e", &v));
}

// New lines end in CR LF even where the text uses bare LF. In the case ending in a space and a
// tab, the line end goes right after x=1 and the blanks move behind the new key, so the value of x
// does not change.
TEST_F(IniFile, WritePlacesLines) {
  struct Case {
    const char* before;
    const char* section;
    const char* key;
    const char* value;
    const char* after;
  } cases[] = {
      // Replaces the key's whole line.
      {"[A]\r\nk = old\r\nz=1\r\n", "a", "K", " new ", "[A]\r\nK=new\r\nz=1\r\n"},
      // After the section's last line, before its trailing blank lines.
      {"[A]\r\nx=1\r\n\r\n\r\n[B]\r\ny=2\r\n", "A", "k", "v", "[A]\r\nx=1\r\nk=v\r\n\r\n\r\n[B]\r\ny=2\r\n"},
      // A missing section is appended with the key.
      {"[A]\r\nx=1\r\n", "New", "k", "v", "[A]\r\nx=1\r\n\r\n[New]\r\nk=v\r\n"},
      // The last line has no line end: it is ended first, so the old value stays as it was.
      {"[A]\r\nx=1", "A", "k", "v", "[A]\r\nx=1\r\nk=v\r\n"},
      {"[A]\nx=1 \t", "A", "k", "v", "[A]\nx=1\r\nk=v\r\n \t"},
      // The nameless section lives before the first header.
      {"[A]\r\nx=1\r\n", "", "k", "v", "k=v\r\n[A]\r\nx=1\r\n"},
      {"", "S", "k", "v", "\r\n[S]\r\nk=v\r\n"},
  };
  for (const Case& c : cases) {
    Ini ini = Load(c.before);
    ASSERT_NE(ini, nullptr);
    ASSERT_TRUE(ini->WriteString(c.section, c.key, c.value)) << c.before;
    EXPECT_EQ(Saved(std::move(ini)), c.after) << c.before;
  }
}

// A line break would start a new line in the saved text: the first value would add a section named
// Other with a key of its own. A refused write leaves the text as it was.
TEST_F(IniFile, LineBreaksInNamesOrValuesAreRefused) {
  Ini ini = Load("[A]\r\nx=1\r\n");
  EXPECT_FALSE(ini->WriteString("A", "x", "1\r\n[Other]\r\nkey=injected"));
  EXPECT_FALSE(ini->WriteString("A", "x\ny", "1"));
  EXPECT_FALSE(ini->WriteString("A]\n[B", "x", "1"));
  EXPECT_EQ(Get(ini.get(), "A", "x"), "1");
  EXPECT_EQ(Saved(std::move(ini)), "[A]\r\nx=1\r\n");
}

TEST_F(IniFile, DeleteKeyAndInt) {
  Ini ini = Load("[A]\r\nx=1\r\ny=2\r\n");
  EXPECT_TRUE(ini->DeleteKey("a", "X"));
  EXPECT_FALSE(ini->DeleteKey("a", "X"));
  // Written as a subtraction because 2147483648 alone does not fit an int.
  EXPECT_TRUE(ini->WriteInt("A", "n", -2147483647 - 1));
  EXPECT_EQ(Saved(std::move(ini)), "[A]\r\ny=2\r\nn=-2147483648\r\n");
}

// AllowWrites opens the text in memory to changes but not the file: Save returns true, and neither
// it nor the release touches the disk.
TEST_F(IniFile, ReadOnlyInstanceNeverSaves) {
  Ini ini = Load("[A]\r\nx=1\r\n", true);
  ASSERT_NE(ini, nullptr);
  EXPECT_FALSE(ini->WriteString("A", "x", "2"));
  EXPECT_FALSE(ini->SetScrambled(true));
  ini->AllowWrites();
  EXPECT_TRUE(ini->WriteString("A", "x", "2"));
  EXPECT_EQ(Get(ini.get(), "A", "x"), "2");
  EXPECT_TRUE(ini->Save());
  ini.reset();
  EXPECT_EQ(dir_.Read("test.ini"), "[A]\r\nx=1\r\n");
}

TEST_F(IniFile, SizeLimits) {
  // The limit itself is already too large; one byte less is the longest text that loads.
  std::string big(INIFILE_MAX_SIZE, ';');
  EXPECT_EQ(Load(big, true), nullptr);
  big.resize(INIFILE_MAX_SIZE - 1);
  EXPECT_NE(Load(big, true), nullptr);
  EXPECT_EQ(Ini(OpenIniFileReadOnly((dir_ / "missing.ini").c_str())), nullptr);

  // A write that would reach the limit changes nothing.
  Ini ini = Load("[A]\r\nx=1\r\n");
  std::string value(INIFILE_MAX_SIZE, 'v');
  EXPECT_FALSE(ini->WriteString("A", "y", value.c_str()));
  // One value of 45000 bytes fits, but a second would bring the text to the limit or past it.
  value.resize(45000);
  EXPECT_TRUE(ini->WriteString("A", "y", value.c_str()));
  EXPECT_FALSE(ini->WriteString("A", "z", value.c_str()));
  EXPECT_EQ(Get(ini.get(), "A", "z"), "<absent>");
}

TEST_F(IniFile, ScrambledRoundTrip) {
  const std::string plain = "; settings\r\n[Main]\r\nName=Value\r\n";
  std::string scrambled = plain;
  ScrambleIniText(scrambled.data(), static_cast<std::uint32_t>(scrambled.size()));
  EXPECT_NE(scrambled, plain);
  EXPECT_TRUE(static_cast<unsigned char>(scrambled[0]) & 0x80);
  Ini ini = Load(scrambled);
  ASSERT_NE(ini, nullptr);
  EXPECT_TRUE(ini->IsScrambled());
  EXPECT_EQ(Get(ini.get(), "main", "name"), "Value");
  EXPECT_TRUE(ini->WriteString("Main", "Other", "1"));
  std::string saved = Saved(std::move(ini));
  // Scrambling is its own inverse, so the same call turns the saved text back to plain. It works
  // in place and keeps the length.
  ScrambleIniText(saved.data(), static_cast<std::uint32_t>(saved.size()));
  EXPECT_EQ(saved, plain + "Other=1\r\n");

  // Turning scrambling off writes the plain text.
  ini = Load(scrambled);
  EXPECT_TRUE(ini->SetScrambled(false));
  EXPECT_EQ(Saved(std::move(ini)), plain);
}

// The mark starts with 0xEF, which has its high bit set just as scrambled text does, so that bit
// alone cannot decide. A line added at the top must go behind the mark.
TEST_F(IniFile, Utf8MarkIsPlainText) {
  Ini ini = Load("\xEF\xBB\xBF[A]\r\nx=\xE6\x97\xA5\r\n");
  ASSERT_NE(ini, nullptr);
  EXPECT_FALSE(ini->IsScrambled());
  EXPECT_EQ(Get(ini.get(), "A", "x"), "\xE6\x97\xA5");
  EXPECT_TRUE(ini->WriteString("", "top", "1"));
  EXPECT_EQ(Saved(std::move(ini)), "\xEF\xBB\xBFtop=1\r\n[A]\r\nx=\xE6\x97\xA5\r\n");
}

TEST_F(IniFile, LastReleaseSavesChanges) {
  Ini ini = Load("[A]\r\n");
  ini->WriteString("A", "k", "v");
  ini.reset();
  EXPECT_EQ(dir_.Read("test.ini"), "[A]\r\nk=v\r\n");
}

TEST_F(IniFile, FailedSaveLeavesOldFileWhole) {
  const std::string old = "[A]\r\nx=1\r\n" + std::string(3000, ';') + "\r\n";
  Ini ini = Load(old);
  ASSERT_NE(ini, nullptr);
  // The value alone is more than twice what the child below may write, so its save has to fail.
  ASSERT_TRUE(ini->WriteString("A", "y", std::string(20000, 'y').c_str()));
  // In a child whose files cannot grow past 8 KiB, as on a full disk.
  pid_t pid = fork();
  if (pid == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit rl = {8192, 8192};
    setrlimit(RLIMIT_FSIZE, &rl);
    // _exit skips the release of the child's copy, which would try to save again. The parent's
    // copy keeps its unsaved change for the later Save.
    _exit(ini->Save() ? 1 : 0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "save reported success";
  EXPECT_TRUE(dir_.Read("test.ini") == old) << "the old file was changed";
  // No temporary file is left beside it.
  EXPECT_EQ(RunCommand("ls -A '" + dir_.path() + "'"), "test.ini\n");
  // Here, without the limit, the same save goes through.
  EXPECT_TRUE(ini->Save());
  EXPECT_TRUE(dir_.Read("test.ini") != old);
}

// Gives this (single-threaded, forked) process a mount namespace of its own; false when the
// kernel or the sandbox refuses.
bool PrivateMounts() {
  // A process with the privilege gets its namespace directly. Others need a user namespace as
  // well, in which they appear as user 0 and may mount.
  if (unshare(CLONE_NEWNS) != 0) {
    // Read before unshare, because inside the new user namespace the ids show as unmapped until
    // the maps are written.
    uid_t uid = getuid();
    gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
    // The kernel accepts gid_map from an unprivileged process only after setgroups is denied. Each
    // stream is a temporary that closes at the end of its line, which keeps the writes in this
    // order.
    std::ofstream("/proc/self/setgroups") << "deny";
    std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
    std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
  }
  // Makes the mounts private, so that the tmpfs does not show up outside this namespace.
  return mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

TEST_F(IniFile, SaveOnFullTmpfsLeavesOldFileWhole) {
  const std::string old = "[A]\r\nx=1\r\n" + std::string(20000, ';') + "\r\n";
  const std::string mountPoint = dir_ / "small";
  ASSERT_EQ(::mkdir(mountPoint.c_str(), 0755), 0);
  pid_t pid = fork();
  if (pid == 0) {
    // 77 tells the parent to skip the test, not to fail it.
    if (!PrivateMounts() || mount("zktest", mountPoint.c_str(), "tmpfs", 0, "size=64k") != 0) _exit(77);
    const std::string path = mountPoint + "/test.ini";
    std::ofstream(path, std::ios::binary) << old;
    // Fill the rest but about 8 KiB.
    FILEHANDLE* filler = FileSysCreate((mountPoint + "/filler").c_str());
    std::string block(4096, 'f');
    std::uint32_t n = 0;
    // 64 blocks make 256 KiB, four times the size of the tmpfs, so the disk fills before the loop
    // ends. n keeps the count of the last write; a full 4096 there means no write fell short.
    for (int i = 0; filler && i < 64 && filler->Write(block.data(), 4096, &n); ++i) {
    }
    if (!filler || n == 4096) _exit(2);  // the full disk must show as a failed write
    filler->SetSize(filler->GetSize() - 8192);
    filler->Release();
    INIFILE* ini = OpenIniFile(path.c_str(), FileSysOpen(path.c_str()), false);
    // With the 20000 bytes already there the new text takes over 50000, far more than the 8 KiB
    // set free.
    if (!ini || !ini->WriteString("A", "y", std::string(30000, 'y').c_str())) _exit(3);
    if (ini->Save()) _exit(4);
    std::ifstream in(path, std::ios::binary);
    std::string now((std::istreambuf_iterator<char>(in)), {});
    if (now != old) _exit(5);
    if (RunCommand("ls -A '" + mountPoint + "'") != "filler\ntest.ini\n") _exit(6);
    // Leaves without releasing ini, so no second save is tried; the mount goes away with the
    // child's namespace.
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace for a small tmpfs here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
