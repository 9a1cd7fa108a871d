/*
 * Runs the registry calls against real root files and checks both what the calls answer and what
 * is left on disk. The Registry fixture points ZK_REGISTRY_DIR at a new temporary folder before a
 * test body makes its first call, so user.reg and machine.reg start out absent. Tests then work on
 * three levels: the Reg calls with their handles, the REGISTRY key object, and the text format
 * through TREE::Parse or files written by hand. The read-only switch for the machine root and the
 * environment are shared by the whole process, so changes to them must not leak into the next
 * test.
 */
#include "platform/registry/registry.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/registry/registry_file.h"

namespace fs = std::filesystem;

namespace {

// Reads in binary mode so that bytes compare exactly. A file that cannot be opened gives an empty
// string, the same as an empty file.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The length comes from the view, so NUL bytes are written too. The stream closes on return, which
// puts the bytes in the file before the next registry call reads it.
void WriteFile(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Starting at 1 leaves out NUL, which a name or a text cannot contain; starting at 0 gives all 256
// values for binary data.
std::string AllBytesFrom(int first) {
  std::string s;
  for (int c = first; c < 256; ++c) s += static_cast<char>(c);
  return s;
}

// Each test gets its own registry folder through ZK_REGISTRY_DIR.
class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/zkreg-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir_ = tmpl;
    setenv("ZK_REGISTRY_DIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    // The switch outlives the test that set it; left on, it would make later tests fail when they
    // create keys in the machine root.
    RegSetMachineRootReadOnly(false);
    unsetenv("ZK_REGISTRY_DIR");
    fs::remove_all(dir_);
  }
  fs::path UserFile() const { return dir_ / "user.reg"; }
  fs::path MachineFile() const { return dir_ / "machine.reg"; }

  // Returns a handle that the caller has to close. A failure is recorded without ending the test,
  // and the handle is then null.
  HKEY Create(HKEY root, const char* path, REGSAM access = KEY_ALL_ACCESS) {
    HKEY k = nullptr;
    EXPECT_EQ(ERROR_SUCCESS, RegCreateKeyEx(root, path, REG_OPTION_NON_VOLATILE, access, &k, nullptr));
    return k;
  }
  std::vector<std::string> FilesInDir() const {
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    // Directory iteration has no defined order, so the names are sorted before tests compare the
    // list.
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path dir_;
};

TEST_F(Registry, TypedValuesSurviveTheFileWithAnyByte) {
  // Texts go in without their NUL and come back with it, so an empty text reads as one byte while
  // empty binary data reads as none.
  struct Case {
    std::string name;
    std::uint32_t type;
    std::string data;  // as set; texts without their NUL
  };
  const std::uint32_t big = 0xFFFFFFFFu;
  const Case cases[] = {
      {"Text", REG_SZ, "127.0.0.1"},
      {"Empty text", REG_SZ, ""},
      {"Every byte" + AllBytesFrom(1), REG_SZ, AllBytesFrom(1)},  // quotes, backslashes, CR, LF, CP932 bytes
      {"", REG_SZ, "the key's default value"},
      {"Zero", REG_DWORD, std::string(4, '\0')},
      {"Largest", REG_DWORD, std::string(reinterpret_cast<const char*>(&big), 4)},
      {"Bytes", REG_BINARY, std::string(1, '\0') + AllBytesFrom(0)},
      {"No bytes", REG_BINARY, ""},
      {"end", REG_SZ, "\nend\n"},  // a value that looks like the file's last line
  };
  HKEY k = Create(HKEY_CURRENT_USER, "Software\\Vantelmore\\Orvalis\\2.0\\Agent");
  for (const auto& c : cases)
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueEx(k, c.name.c_str(), c.type, c.data.data(),
                                           static_cast<std::uint32_t>(c.data.size())))
        << c.name;
  RegCloseKey(k);

  // The file holds printable ASCII lines only, whatever the names and values held.
  for (unsigned char ch : ReadFile(UserFile())) EXPECT_TRUE(ch == '\n' || (ch >= 0x20 && ch < 0x7F)) << int(ch);

  // Read back through a new key, from the file.
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyEx(HKEY_CURRENT_USER, "software\\VANTELMORE\\orvalis\\2.0\\agent", 0,
                                        KEY_READ, &k));
  for (const auto& c : cases) {
    // The first query passes no buffer and only learns the size; the second fills a buffer of that
    // size. The filler byte makes data that was never written show up in the comparison.
    std::uint32_t type = 0, size = 0;
    ASSERT_EQ(ERROR_SUCCESS, RegQueryValueEx(k, c.name.c_str(), &type, nullptr, &size)) << c.name;
    std::string got(size, '\x55');
    ASSERT_EQ(ERROR_SUCCESS, RegQueryValueEx(k, c.name.c_str(), &type, got.data(), &size));
    EXPECT_EQ(c.type, type) << c.name;
    std::string expected = c.data;
    if (c.type == REG_SZ) expected += '\0';
    EXPECT_EQ(expected, got.substr(0, size)) << c.name;
  }
  // Values are enumerated in the order they were first set, names with the case they were made with.
  for (std::uint32_t i = 0; i < std::size(cases); ++i) {
    // The name holding every byte is 265 characters long, so value names can exceed the 255
    // allowed for a key name and need this larger buffer.
    char name[512];
    std::uint32_t nameSize = sizeof name;
    ASSERT_EQ(ERROR_SUCCESS, RegEnumValue(k, i, name, &nameSize, nullptr, nullptr, nullptr));
    EXPECT_EQ(cases[i].name, std::string(name, nameSize));
  }
  char name[8];
  std::uint32_t nameSize = sizeof name;
  // The index is one past the last value, so the answer has to be the end of the list and not a
  // complaint about the small buffer.
  EXPECT_EQ(ERROR_NO_MORE_ITEMS, RegEnumValue(k, std::size(cases), name, &nameSize, nullptr, nullptr, nullptr));
  RegCloseKey(k);
}

TEST_F(Registry, QueryAnswersSizesAndMissingValues) {
  HKEY k = Create(HKEY_CURRENT_USER, "S");
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueEx(k, "IP", REG_SZ, "10.1.2.3", 9));  // with its NUL, as callers pass it
  char buf[4];
  std::uint32_t size = sizeof buf, type = 0;
  // A buffer that is too small still yields the type and the size needed. That is 9 for eight
  // characters and the NUL passed in, which shows that no second NUL was added.
  EXPECT_EQ(ERROR_MORE_DATA, RegQueryValueEx(k, "IP", &type, buf, &size));
  EXPECT_EQ(9u, size);
  EXPECT_EQ(REG_SZ, type);
  // The failed query left 9 in size, so the capacity of buf has to be stated again before each
  // call that passes it.
  size = 4;
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegQueryValueEx(k, "Missing", nullptr, buf, &size));
  // Replacing a value keeps its place and may change its type.
  std::uint32_t n = 7;
  // Value names match without regard to case, so this replaces IP instead of adding a second
  // value.
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueEx(k, "ip", REG_DWORD, &n, 4));
  // A number must be exactly four bytes, and types other than text, number and binary are refused.
  EXPECT_EQ(ERROR_INVALID_PARAMETER, RegSetValueEx(k, "N", REG_DWORD, &n, 2));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, RegSetValueEx(k, "N", 2 /* an expandable text */, "x", 2));
  size = 4;
  ASSERT_EQ(ERROR_SUCCESS, RegQueryValueEx(k, "IP", &type, buf, &size));
  EXPECT_EQ(REG_DWORD, type);
  RegCloseKey(k);
  HKEY missing = nullptr;
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegOpenKeyEx(HKEY_CURRENT_USER, "S\\T", 0, KEY_READ, &missing));
  // A failed open leaves the handle null, so a caller cannot go on with a stale one.
  EXPECT_EQ(nullptr, missing);
  EXPECT_EQ(ERROR_INVALID_HANDLE, RegCloseKey(k));  // closed twice
}

TEST_F(Registry, KeysAreMadeEnumeratedAndDeleted) {
  HKEY k = Create(HKEY_LOCAL_MACHINE, "\\Agent\\");  // empty components are ignored
  for (const char* sub : {"Stagewell 5.0", "bayguard 2.0", "Alpha"}) RegCloseKey(Create(k, sub));
  std::uint32_t disposition = 0;
  HKEY again = nullptr;
  // The path differs from the created one in case only, so the call has to open that key and say
  // so in the disposition.
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyEx(HKEY_LOCAL_MACHINE, "agent\\STAGEWELL 5.0", 0, KEY_ALL_ACCESS, &again,
                                          &disposition));
  EXPECT_EQ(REG_OPENED_EXISTING_KEY, disposition);
  RegCloseKey(again);

  std::vector<std::string> names;
  char name[64];
  for (std::uint32_t i = 0;; ++i) {
    std::uint32_t size = sizeof name;
    LSTATUS r = RegEnumKeyEx(k, i, name, &size);
    if (r == ERROR_NO_MORE_ITEMS) break;
    ASSERT_EQ(ERROR_SUCCESS, r);
    names.emplace_back(name, size);
  }
  // Subkeys come sorted without regard to case, unlike values, which keep the order they were set
  // in. Plain byte order would put "Stagewell 5.0" before "bayguard 2.0".
  EXPECT_EQ((std::vector<std::string>{"Alpha", "bayguard 2.0", "Stagewell 5.0"}), names);
  std::uint32_t small = 3;
  // The name Alpha needs six bytes with its NUL, so three are too few.
  EXPECT_EQ(ERROR_MORE_DATA, RegEnumKeyEx(k, 0, name, &small));

  // A key with subkeys stays; a key without goes, and a handle to it then answers "deleted".
  HKEY leaf = Create(k, "Alpha\\Leaf");
  EXPECT_EQ(ERROR_ACCESS_DENIED, RegDeleteKey(k, "Alpha"));
  EXPECT_EQ(ERROR_SUCCESS, RegDeleteKey(k, "alpha\\leaf"));
  // The handle itself stays open after its key is deleted and is still closed below; only work on
  // the key is refused.
  EXPECT_EQ(ERROR_KEY_DELETED, RegSetValueEx(leaf, "x", REG_BINARY, "", 0));
  EXPECT_EQ(ERROR_SUCCESS, RegDeleteKey(k, "Alpha"));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegDeleteKey(k, "Alpha"));
  RegCloseKey(leaf);

  ASSERT_EQ(ERROR_SUCCESS, RegSetValueEx(k, "V", REG_SZ, "x", 1));
  EXPECT_EQ(ERROR_SUCCESS, RegDeleteValue(k, "v"));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegDeleteValue(k, "v"));
  RegCloseKey(k);
  // An empty key survives the file.
  HKEY empty = nullptr;
  EXPECT_EQ(ERROR_SUCCESS, RegOpenKeyEx(HKEY_LOCAL_MACHINE, "Agent\\bayguard 2.0", 0, KEY_READ, &empty));
  RegCloseKey(empty);
}

TEST_F(Registry, ReadOnlyHandleRefusesChanges) {
  RegCloseKey(Create(HKEY_CURRENT_USER, "K"));
  HKEY k = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyEx(HKEY_CURRENT_USER, "K", 0, KEY_READ, &k));
  EXPECT_EQ(ERROR_ACCESS_DENIED, RegSetValueEx(k, "x", REG_SZ, "y", 1));
  HKEY sub = nullptr;
  // Only read access is asked for the new key, yet the call is refused: making a subkey needs
  // write access on the parent handle.
  EXPECT_EQ(ERROR_ACCESS_DENIED, RegCreateKeyEx(k, "Sub", 0, KEY_READ, &sub, nullptr));
  RegCloseKey(k);
}

TEST_F(Registry, FilesAreOwnerOnlyWhateverTheUmask) {
  // With no bits masked by the process, the 0600 checked below can only come from the mode the
  // registry code sets itself.
  mode_t old = umask(0);
  HKEY k = Create(HKEY_CURRENT_USER, "K");
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueEx(k, "x", REG_SZ, "y", 1));
  RegCloseKey(k);
  umask(old);
  struct stat st {};
  ASSERT_EQ(0, stat(UserFile().c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  // The temporary file is gone; only the root and its writers' lock are left.
  EXPECT_EQ((std::vector<std::string>{"user.reg", "user.reg.lock"}), FilesInDir());
}

TEST_F(Registry, FailedWriteLeavesTheOldFile) {
  HKEY k = Create(HKEY_CURRENT_USER, "K");
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueEx(k, "Old", REG_SZ, "kept", 4));
  const std::string before = ReadFile(UserFile());

  // Files of this process may not grow past the current root's size: writing a larger root fails.
  struct rlimit oldLimit {};
  ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &oldLimit));
  struct rlimit small = oldLimit;
  // Sixteen bytes over the old size cannot hold the new value: 4096 bytes of binary data are
  // written as hex, which alone takes 8192 characters.
  small.rlim_cur = before.size() + 16;
  // Exceeding the file size limit raises SIGXFSZ, which ends the process by default. Ignoring it
  // before the limit is set turns the event into a failed write that the code can report.
  auto oldHandler = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &small));
  std::string large(4096, 'x');
  LSTATUS r = RegSetValueEx(k, "New", REG_BINARY, large.data(), static_cast<std::uint32_t>(large.size()));
  // The limit is lifted before the checks, since it applies to every file this process writes, a
  // redirected test log included. Only the soft limit was lowered, so it can be raised again.
  setrlimit(RLIMIT_FSIZE, &oldLimit);
  signal(SIGXFSZ, oldHandler);

  EXPECT_EQ(ERROR_WRITE_FAULT, r);
  EXPECT_EQ(before, ReadFile(UserFile()));
  EXPECT_EQ((std::vector<std::string>{"user.reg", "user.reg.lock"}), FilesInDir());
  std::uint32_t size = 0;
  // The value must not linger in memory either: a query through the handle that is still open
  // answers as if the write had never been tried.
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegQueryValueEx(k, "New", nullptr, nullptr, &size));
  RegCloseKey(k);
}

TEST_F(Registry, ReadOnlyMachineRootIsReadButNeverWritten) {
  HKEY k = Create(HKEY_LOCAL_MACHINE, "UserInfo");
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueEx(k, "Name", REG_SZ, "Owner", 5));
  // Set only now, because the key and value above have to be written first. The handle k keeps its
  // full access, so the refusals below come from the switch and not from the handle.
  RegSetMachineRootReadOnly(true);
  const std::string before = ReadFile(MachineFile());

  EXPECT_EQ(ERROR_ACCESS_DENIED, RegSetValueEx(k, "Name", REG_SZ, "Other", 5));  // a key opened before
  EXPECT_EQ(ERROR_ACCESS_DENIED, RegDeleteValue(k, "Name"));
  EXPECT_EQ(ERROR_ACCESS_DENIED, RegDeleteKey(HKEY_LOCAL_MACHINE, "UserInfo"));
  HKEY other = nullptr;
  // Asking for write access is enough to be refused, even though nothing is changed yet.
  EXPECT_EQ(ERROR_ACCESS_DENIED, RegOpenKeyEx(HKEY_LOCAL_MACHINE, "UserInfo", 0, KEY_ALL_ACCESS, &other));
  EXPECT_EQ(ERROR_ACCESS_DENIED, RegCreateKeyEx(HKEY_LOCAL_MACHINE, "New", 0, KEY_READ, &other, nullptr));
  EXPECT_EQ(nullptr, other);

  REGISTRY reg(HKEY_LOCAL_MACHINE, KEY_READ);
  ASSERT_TRUE(reg.OpenKeyReadOnly("UserInfo"));
  EXPECT_EQ("Owner", reg.ReadString("Name").value_or("?"));
  EXPECT_EQ(std::nullopt, reg.ReadString("Company"));
  // The object reports failure as false and keeps the reason for LastError, which is asked before
  // another call can replace it.
  EXPECT_FALSE(reg.WriteString("Company", "x"));
  EXPECT_EQ(ERROR_ACCESS_DENIED, reg.LastError());

  EXPECT_EQ(before, ReadFile(MachineFile()));
  RegCloseKey(k);
  // The user root is not affected.
  RegCloseKey(Create(HKEY_CURRENT_USER, "Still writable"));
}

TEST_F(Registry, KeyObjectReadsTypedValuesAndTheirAbsence) {
  REGISTRY reg;
  EXPECT_FALSE(reg.OpenKeyReadOnly("\\LMX\\Settings"));
  // After a failed open there is no key to read from, and the read answers with no value instead
  // of an error.
  EXPECT_EQ(std::nullopt, reg.ReadInteger("MaxTimeToLive"));
  // With true as second argument a missing key is created; the read-only open of the same path has
  // just failed.
  ASSERT_TRUE(reg.OpenKey("\\LMX\\Settings", true));
  EXPECT_TRUE(reg.WriteInteger("MaxTimeToLive", 12));
  EXPECT_TRUE(reg.WriteString("NetAdapterIP", "192.0.2.7"));
  const std::vector<std::uint8_t> bytes{0, 1, 0xFF};
  EXPECT_TRUE(reg.WriteBinary("AgentData", bytes));
  // The view has three bytes with a NUL in the middle. Such a text is refused whole and not cut at
  // the NUL.
  EXPECT_FALSE(reg.WriteString("Bad", std::string_view("a\0b", 3)));

  // The same object is opened again, now read-only and without the leading backslash, and must
  // reach the same key.
  ASSERT_TRUE(reg.OpenKeyReadOnly("LMX\\Settings"));
  EXPECT_EQ(12u, reg.ReadInteger("maxtimetolive"));
  EXPECT_EQ("192.0.2.7", reg.ReadString("NetAdapterIP"));
  EXPECT_EQ(bytes, reg.ReadBinary("AgentData"));
  // A value of another type reads as absent.
  EXPECT_EQ(std::nullopt, reg.ReadString("MaxTimeToLive"));
  EXPECT_EQ(std::nullopt, reg.ReadInteger("NetAdapterIP"));
  EXPECT_TRUE(reg.ValueExists("NetAdapterIP"));
  EXPECT_FALSE(reg.ValueExists("FullSpeedDelay"));
}

TEST_F(Registry, DamagedFileIsRefusedAndKept) {
  const std::string good = "zk registry 1\nkey \"K\"\nvalue \"v\" number 5\nend\n";
  const std::string tooLongName(256, 'a');
  // Builds one key line with the given number of name parts, which is the depth of the key.
  auto deepKey = [](std::size_t parts) {
    std::string line = "zk registry 1\nkey";
    for (std::size_t i = 0; i < parts; ++i) line += " \"a\"";
    return line + "\nend\n";
  };
  struct Case {
    const char* what;
    std::string text;
  };
  // Each text breaks one rule of the format. Limits are passed by the smallest step: a name of 256
  // characters against 255 allowed, 513 levels against 512, and 4294967296, one more than 32 bits
  // can hold. Names that differ only in case count as listed twice.
  const Case cases[] = {
      {"empty file", ""},
      {"other header", "zk registry 2\nend\n"},
      {"cut before end", "zk registry 1\nkey \"K\"\n"},
      {"last line without its end", "zk registry 1\nend"},
      {"text after end", good + "key \"L\"\n"},
      {"carriage return", "zk registry 1\r\nend\n"},
      {"unknown escape", "zk registry 1\nkey \"\\q\"\nend\n"},
      {"short hex escape", "zk registry 1\nkey \"\\x4\"\nend\n"},
      {"no closing quote", "zk registry 1\nkey \"K\nend\n"},
      {"raw high byte", "zk registry 1\nkey \"\x93\xfa\"\nend\n"},
      {"raw tab", "zk registry 1\nkey \"a\tb\"\nend\n"},
      {"NUL in a key name", "zk registry 1\nkey \"a\\x00b\"\nend\n"},
      {"NUL in a value name", "zk registry 1\nkey\nvalue \"a\\x00\" number 1\nend\n"},
      {"NUL in a text", "zk registry 1\nkey\nvalue \"a\" string \"\\x00\"\nend\n"},
      {"empty key name", "zk registry 1\nkey \"\"\nend\n"},
      {"backslash in a key name", "zk registry 1\nkey \"a\\\\b\"\nend\n"},
      {"key name too long", "zk registry 1\nkey \"" + tooLongName + "\"\nend\n"},
      {"key one level too deep", deepKey(513)},
      {"key a hundred thousand levels deep", deepKey(100000)},
      {"key listed twice", "zk registry 1\nkey \"K\"\nkey \"k\"\nend\n"},
      {"value listed twice", "zk registry 1\nkey\nvalue \"V\" number 1\nvalue \"v\" number 2\nend\n"},
      {"value before any key", "zk registry 1\nvalue \"v\" number 1\nend\n"},
      {"number too large", "zk registry 1\nkey\nvalue \"v\" number 4294967296\nend\n"},
      {"number with a leading zero", "zk registry 1\nkey\nvalue \"v\" number 01\nend\n"},
      {"negative number", "zk registry 1\nkey\nvalue \"v\" number -1\nend\n"},
      {"odd hex", "zk registry 1\nkey\nvalue \"v\" binary \"abc\"\nend\n"},
      {"not hex", "zk registry 1\nkey\nvalue \"v\" binary \"zz\"\nend\n"},
      {"unknown kind", "zk registry 1\nkey\nvalue \"v\" float 1\nend\n"},
      {"extra token", "zk registry 1\nkey\nvalue \"v\" number 1 2\nend\n"},
      {"two blanks", "zk registry 1\nkey  \"K\"\nend\n"},
      {"trailing blank", "zk registry 1\nkey \"K\" \nend\n"},
      {"unknown record", "zk registry 1\nkeys \"K\"\nend\n"},
  };
  // The undamaged text has to parse first; otherwise the refusals below could come from a parser
  // that accepts nothing.
  ASSERT_TRUE(zk::registry::TREE::Parse(good));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(zk::registry::TREE::Parse(c.text));
    WriteFile(UserFile(), c.text);
    HKEY k = nullptr;
    EXPECT_EQ(ERROR_BADDB, RegOpenKeyEx(HKEY_CURRENT_USER, "K", 0, KEY_READ, &k));
    EXPECT_EQ(ERROR_BADDB, RegCreateKeyEx(HKEY_CURRENT_USER, "New", 0, KEY_ALL_ACCESS, &k, nullptr));
    // Writes fail as well as reads: a root that cannot be parsed must not be taken for an empty
    // one and replaced.
    EXPECT_EQ(ERROR_BADDB, RegSetValueEx(HKEY_CURRENT_USER, "v", REG_SZ, "x", 1));
    EXPECT_EQ(nullptr, k);
    EXPECT_EQ(c.text, ReadFile(UserFile()));  // never overwritten
  }
}

TEST_F(Registry, TheDeepestKeysKeepTheFileSmallAndNoCallGoesDeeper) {
  // As deep and as long as names may be: 512 levels of 255 characters.
  const std::string name(255, 'n');
  // Only the deepest key gets a line, and the 511 keys above it exist through its path alone.
  std::string text = "zk registry 1\nkey";
  for (std::size_t i = 0; i < 512; ++i) text += " \"" + name + "\"";
  text += "\nvalue \"v\" number 1\nend\n";
  WriteFile(UserFile(), text);
  std::string path;
  // The path stops one level above the deepest key, at 511; its trailing backslash is an ignored
  // empty component.
  for (std::size_t i = 0; i < 511; ++i) path += name + "\\";
  HKEY k = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyEx(HKEY_CURRENT_USER, path.c_str(), 0, KEY_ALL_ACCESS, &k));
  // A write keeps one line for the deep key instead of one for every key above it.
  EXPECT_EQ(ERROR_SUCCESS, RegSetValueEx(k, "w", REG_DWORD, "\1\0\0\0", 4));
  // Two keys now hold values, so two long lines of about 132 KB are expected, under three times
  // the old size. A line for each of the 512 levels would take about 34 MB.
  EXPECT_LT(fs::file_size(UserFile()), 3 * text.size());
  HKEY deeper = nullptr;
  // The handle stands at level 511, so the depth limit has to count the levels above the handle as
  // well as those in the path passed in.
  EXPECT_EQ(ERROR_INVALID_PARAMETER,
            RegCreateKeyEx(k, (name + "\\x").c_str(), 0, KEY_ALL_ACCESS, &deeper, nullptr));  // level 513
  EXPECT_EQ(nullptr, deeper);
  EXPECT_EQ(ERROR_SUCCESS, RegCreateKeyEx(k, name.c_str(), 0, KEY_ALL_ACCESS, &deeper, nullptr));  // level 512
  RegCloseKey(deeper);
  RegCloseKey(k);
  std::string tooDeep;
  for (std::size_t i = 0; i < 513; ++i) tooDeep += "a\\";
  EXPECT_EQ(ERROR_INVALID_PARAMETER,
            RegCreateKeyEx(HKEY_CURRENT_USER, tooDeep.c_str(), 0, KEY_ALL_ACCESS, &deeper, nullptr));
  // Everything written reads back.
  auto tree = zk::registry::TREE::Parse(ReadFile(UserFile()));
  ASSERT_TRUE(tree);
  std::vector<std::string> parts(512, name);
  auto* node = tree->Find(parts);
  ASSERT_NE(node, nullptr);
  EXPECT_NE(node->FindValue("v"), nullptr);
  // Dropping the last part moves from level 512, which holds v, up to level 511, where w was
  // written through k.
  parts.pop_back();
  ASSERT_NE(tree->Find(parts), nullptr);
  EXPECT_NE(tree->Find(parts)->FindValue("w"), nullptr);
}

TEST_F(Registry, RootThatIsNoRegularFileIsRefused) {
  fs::create_directory(UserFile());
  HKEY k = nullptr;
  EXPECT_EQ(ERROR_BADDB, RegOpenKeyEx(HKEY_CURRENT_USER, "K", 0, KEY_READ, &k));
  fs::remove(UserFile());
  ASSERT_EQ(0, mkfifo(UserFile().c_str(), 0600));  // would block a plain open
  EXPECT_EQ(ERROR_BADDB, RegOpenKeyEx(HKEY_CURRENT_USER, "K", 0, KEY_READ, &k));
  fs::remove(UserFile());
  // The link's target is a valid root that holds K, so the refusal can only be due to the link
  // itself.
  WriteFile(dir_ / "elsewhere", "zk registry 1\nkey \"K\"\nend\n");
  fs::create_symlink(dir_ / "elsewhere", UserFile());
  EXPECT_EQ(ERROR_BADDB, RegOpenKeyEx(HKEY_CURRENT_USER, "K", 0, KEY_READ, &k));
}

// Both processes add values to the same key in the same file. If one of them wrote the file back
// from a copy read before the other's change, that change would vanish, so reading and writing
// have to happen under one lock.
TEST_F(Registry, WritersInTwoProcessesLoseNothing) {
  constexpr int kPerProcess = 15;
  pid_t children[2];
  for (int p = 0; p < 2; ++p) {
    children[p] = fork();
    ASSERT_GE(children[p], 0);
    if (children[p] == 0) {
      // Assertions in the child would not reach the parent, so failures are counted and returned
      // as the exit status; at most 15, they fit its eight bits.
      int failures = 0;
      for (int i = 0; i < kPerProcess; ++i) {
        std::string name = "P" + std::to_string(p) + "-" + std::to_string(i);
        std::uint32_t v = static_cast<std::uint32_t>(i);
        HKEY k = nullptr;
        if (RegCreateKeyEx(HKEY_CURRENT_USER, "Shared", 0, KEY_ALL_ACCESS, &k, nullptr) != ERROR_SUCCESS ||
            RegSetValueEx(k, name.c_str(), REG_DWORD, &v, 4) != ERROR_SUCCESS)
          ++failures;
        RegCloseKey(k);
      }
      // Leaving through _exit keeps the child from returning into the test framework, where
      // TearDown would delete the folder the other processes still use.
      _exit(failures);
    }
  }
  for (pid_t c : children) {
    int status = 0;
    ASSERT_EQ(c, waitpid(c, &status, 0));
    // A child that was killed by a signal has no exit status, so a normal exit is checked first.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  HKEY k = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyEx(HKEY_CURRENT_USER, "Shared", 0, KEY_READ, &k));
  int count = 0;
  char name[32];
  for (std::uint32_t i = 0;; ++i) {
    std::uint32_t size = sizeof name;
    if (RegEnumValue(k, i, name, &size, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    ++count;
  }
  // Each name contains process and index, so all 30 are distinct and a lower count means a lost
  // write.
  EXPECT_EQ(2 * kPerProcess, count);
  RegCloseKey(k);
}

// Does not use the fixture, because that sets ZK_REGISTRY_DIR, and the places used without it are
// tested here too.
TEST(RegistryPlace, RootsFollowTheEnvironment) {
  using zk::registry::ROOT;
  using zk::registry::RootFilePath;
  const char* savedDir = std::getenv("ZK_REGISTRY_DIR");
  // The text is copied because later setenv and unsetenv calls may invalidate what getenv
  // returned. Afterwards the pointer only tells whether the variable was set.
  std::string saved = savedDir ? savedDir : "";
  const char* savedHome = std::getenv("HOME");
  std::string home = savedHome ? savedHome : "";
  unsetenv("ZK_REGISTRY_DIR");
  setenv("XDG_CONFIG_HOME", "/cfg", 1);
  // XDG_CONFIG_HOME decides the place of the user root; without it, .config under HOME is used.
  // The machine root depends on neither.
  EXPECT_EQ("/cfg/zk/user.reg", RootFilePath(ROOT::User));
  EXPECT_EQ("/var/lib/zk/machine.reg", RootFilePath(ROOT::Machine));
  unsetenv("XDG_CONFIG_HOME");
  setenv("HOME", "/home/op", 1);
  EXPECT_EQ("/home/op/.config/zk/user.reg", RootFilePath(ROOT::User));
  // ZK_REGISTRY_DIR takes precedence for both roots, and the files then lie directly in that
  // folder, without a zk subfolder.
  setenv("ZK_REGISTRY_DIR", "/r", 1);
  EXPECT_EQ("/r/user.reg", RootFilePath(ROOT::User));
  EXPECT_EQ("/r/machine.reg", RootFilePath(ROOT::Machine));
  if (savedDir) setenv("ZK_REGISTRY_DIR", saved.c_str(), 1);
  else unsetenv("ZK_REGISTRY_DIR");
  if (savedHome) setenv("HOME", home.c_str(), 1);
  else unsetenv("HOME");
}

}  // namespace
