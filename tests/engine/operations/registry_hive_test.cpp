/*
 * Checks the hive reader and writer in two ways: hives made by hivexsh are read and changed, with
 * hivexget as the judge, and hives built in memory are damaged on purpose and must be refused. A
 * test puts a hive in a file, opens it with ntregOpenKey, opens a value by path, reads or writes
 * it through the NTREG_KEY handle, then closes key and hive. The hive and the handle are state
 * shared by the whole process: one hive and one key can be open at a time. A test that keeps
 * either open therefore makes the next open fail.
 */
#include "engine/operations/registry_hive.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <sstream>
#include <set>
#include <string>
#include <vector>

#include "foundation/endian.h"
#include "tests/engine/operations/hive_fixture.h"

namespace {

using zktest::HIVE_BUILDER;
using zktest::HIVE_KEY;
using zktest::HIVE_VALUE;

// Takes ints so that values such as 0xEF can be written in braces without a narrowing error; the
// cast keeps the low eight bits of each.
std::vector<std::uint8_t> Bytes(std::initializer_list<int> list) {
  std::vector<std::uint8_t> v;
  for (int b : list) v.push_back(static_cast<std::uint8_t>(b));
  return v;
}

// Sizes the buffer from the length the key reports, so the read has exactly the room it needs. A
// failed read is recorded as a test failure, yet the buffer is still returned and the caller runs
// on.
std::vector<std::uint8_t> ReadCurrent(NTREG_KEY* key) {
  std::vector<std::uint8_t> data(ntregGetValueLength(key));
  EXPECT_EQ(ZK_OK, ntregReadValue(key, data.data(), static_cast<std::uint32_t>(data.size())));
  return data;
}

// A value as hivexget prints the values of a key: "name"=... in the form of a registry export.
std::string ExportLine(NTREG_KEY* key, const std::string& name) {
  const std::vector<std::uint8_t> data = ReadCurrent(key);
  std::string escaped;
  // A backslash is doubled as in hivexget's output, so \DosDevices\C: becomes \\DosDevices\\C: in
  // the line.
  for (char c : name) escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
  std::string line = name.empty() ? "\"@\"=" : "\"" + escaped + "\"=";
  // The longest text put here is 14 characters, either "dword:" with eight digits or "hex(" with
  // an eight-digit type and "):", so 16 bytes hold it with its terminator.
  char hex[16];
  const std::uint32_t type = ntregGetValueType(key);
  // A dword value whose data is not four bytes long falls through to the plain hex form below.
  if (type == REG_TYPE_DWORD && data.size() == 4) {
    std::snprintf(hex, sizeof hex, "dword:%08x", zk::LoadLE32(data.data()));
    return line + hex;
  }
  if (type == REG_TYPE_SZ) {
    std::string text;
    // Takes the low byte of each UTF-16 unit, which is enough for ASCII text, and stops at the
    // terminator. The test on i + 1 skips an odd last byte: 4C 00 61 00 00 00 gives "La".
    for (std::size_t i = 0; i + 1 < data.size() && data[i]; i += 2) text += static_cast<char>(data[i]);
    return line + "\"" + text + "\"";
  }
  std::snprintf(hex, sizeof hex, "hex(%x):", type);
  line += hex;
  for (std::size_t i = 0; i < data.size(); ++i) {
    std::snprintf(hex, sizeof hex, i ? ",%02x" : "%02x", data[i]);
    line += hex;
  }
  return line;
}

// Every value of the key through a "*" pattern walk, as export lines.
std::set<std::string> OurExport(const std::string& keyPath, const std::vector<std::string>& names) {
  // Each name is opened by its own path with the pattern flag off. Collecting the lines in a set
  // makes the comparison with hivexget independent of order.
  std::set<std::string> lines;
  for (const std::string& name : names) {
    NTREG_KEY* key = nullptr;
    // The default value has an empty name, which a path cannot end with, so "." stands for it.
    const std::string path = keyPath + "/" + (name.empty() ? "." : name);
    EXPECT_EQ(ZK_OK, ntRegOpenPath(path.c_str(), false, &key)) << path;
    if (!key) continue;
    lines.insert(ExportLine(key, name));
    // Must happen inside the loop: there is one handle, and the next ntRegOpenPath would otherwise
    // fail with ERR_HIVE_NO_FREE_KEY.
    ntregCloseKey(key);
  }
  return lines;
}

// hivexget prints all values of the key, so the names a test gives to OurExport must cover the
// whole key or the two sets differ.
std::set<std::string> HivexExport(const std::string& hive, const std::string& key) {
  std::set<std::string> lines;
  std::istringstream in(zktest::RunCommand("hivexget " + zktest::Quote(hive) + " " + zktest::Quote(key)));
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.insert(line);
  return lines;
}

class RegistryHive : public zktest::HivexTool {};

TEST_F(RegistryHive, HivexMadeHivesReadAsHivexgetReadsThem) {
  const std::string system = dir_ / "system";
  const std::string security = dir_ / "security";
  zktest::MakeHiveWithHivexsh(system, zktest::SystemHiveScript("LanmanNT"));
  zktest::MakeHiveWithHivexsh(security, zktest::SecurityHiveScript(3));
  // The key is spelled twice because our paths separate keys with a slash and hivexget's with a
  // backslash. A leading slash in ours is optional, and the cases use both spellings.
  struct Case {
    std::string hive, ourKey, hivexKey;
    std::vector<std::string> values;
  } cases[] = {
      {system, "MountedDevices", "MountedDevices",
       {"\\DosDevices\\C:", "\\??\\Volume{0a1b2c3d-0000-0000-0000-000000000001}", "\\DosDevices\\D:",
        "\\DosDevices\\E:"}},
      {system, "/Select", "Select", {"Current", "Default"}},
      {system, "ControlSet001/Control/ProductOptions", "ControlSet001\\Control\\ProductOptions", {"ProductType"}},
      {security, "/Policy/PolSrvRo", "Policy\\PolSrvRo", {""}},
  };
  for (const Case& c : cases) {
    char name[kHiveNameBuffer];
    ASSERT_EQ(ZK_OK, ntregOpenKey(nullptr, c.hive.c_str(), 1, false, name));
    // The same name is expected for both files, although one of them holds the security hive: both
    // opens pass the same arguments apart from the path.
    EXPECT_STREQ("\\System32\\Config\\SYSTEM", name);
    EXPECT_EQ(HivexExport(c.hive, c.hivexKey), OurExport(c.ourKey, c.values)) << c.ourKey;
    // Without this the next case would get ERR_HIVE_ALREADY_OPEN.
    ntregCloseHive();
  }
}

TEST_F(RegistryHive, PatternWalkFindsDriveLetterValuesInListOrder) {
  const std::string system = dir_ / "system";
  zktest::MakeHiveWithHivexsh(system, zktest::SystemHiveScript("ServerNT"));
  ASSERT_EQ(ZK_OK, ntregOpenKey(nullptr, system.c_str(), 1, false, nullptr));
  struct Case {
    // A pattern has to cover the whole value name, ignoring case. "\DosDevices\?" matches nothing
    // because "?" takes one character and the colon is left over, while "\dosdevices\d*" finds D.
    const char* pattern;
    std::vector<std::string> offsets;  // the fifth and sixth byte of each match, as a name for it
  } cases[] = {
      {"MountedDevices/\\DosDevices\\?:", {"C", "D", "E"}},
      {"MountedDevices/\\dosdevices\\d*", {"D"}},
      {"MountedDevices/*", {"C", "V", "D", "E"}},
      {"MountedDevices/\\DosDevices\\?", {}},
      {"MountedDevices/.", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> found;
    NTREG_KEY* key = nullptr;
    ZKRESULT r = ntRegOpenPath(c.pattern, true, &key);
    while (r == ZK_OK) {
      const std::vector<std::uint8_t> data = ReadCurrent(key);
      const bool volume = data.size() == 12 && data[0] == 0x78 && data[6] == 0x10;
      // The match is recognised by its data, as the walk hands out no name. Byte 7 is read unless
      // the first byte is 0x44, so any other match must hold at least eight bytes.
      found.push_back(data[0] == 0x44 ? "E" : data[7] == 0x40 ? "D" : "C");
      // C and the volume name cannot be told apart by the letter rule above, so position decides:
      // the second match with this data shape is V, and a first match stays C.
      if (volume && found.size() == 2) found.back() = "V";
      // Moves the same handle on to the next match, so no close is needed between steps.
      r = ntregOpenNextKey(key);
    }
    // Another code here would mean that the walk broke off before the end of the list.
    EXPECT_EQ(ERR_HIVE_NOT_FOUND, r) << c.pattern;
    EXPECT_EQ(c.offsets, found) << c.pattern;
    // A walk at its end has given its handle back: the one handle is free again.
    ASSERT_EQ(ZK_OK, ntregOpenNode("Select", &key));
    ntregCloseKey(key);
  }
}

TEST_F(RegistryHive, WriteChangesOnlyTheValueDataAndHivexSeesIt) {
  const std::string system = dir_ / "system";
  const std::string security = dir_ / "security";
  zktest::MakeHiveWithHivexsh(system, zktest::SystemHiveScript("LanmanNT"));
  zktest::MakeHiveWithHivexsh(security, zktest::SecurityHiveScript(3));
  const std::string systemBefore = dir_ / "system.before";
  const std::string securityBefore = dir_ / "security.before";
  // The copies are taken before the first write, so that the files can later be compared byte for
  // byte.
  zktest::WriteWholeFile(systemBefore, zktest::ReadWholeFile(system));
  zktest::WriteWholeFile(securityBefore, zktest::ReadWholeFile(security));

  // Out-of-line 12 bytes.
  ASSERT_EQ(ZK_OK, ntregOpenKey(nullptr, system.c_str(), 1, true, nullptr));
  NTREG_KEY* key = nullptr;
  ASSERT_EQ(ZK_OK, ntRegOpenPath("MountedDevices/\\DosDevices\\D:", false, &key));
  const std::vector<std::uint8_t> drive = Bytes({0xEF, 0xBE, 0xAD, 0xDE, 0, 0, 0, 0x80, 0, 0, 0, 0});
  // One byte short of the 12-byte value: the read must be refused, not cut off. The 11-byte write
  // below is refused in the same way, and the value keeps its length.
  std::uint8_t small[11];
  EXPECT_EQ(ERR_HIVE_BEYOND_WINDOW, ntregReadValue(key, small, sizeof small));
  EXPECT_EQ(ERR_HIVE_BEYOND_WINDOW, ntregWriteValue(key, drive.data(), 11));
  EXPECT_EQ(ZK_OK, ntregWriteValue(key, drive.data(), 12));
  EXPECT_EQ(drive, ReadCurrent(key));
  ntregCloseKey(key);
  ntregCloseHive();
  // Read after the hive is closed, by another program, so this proves that the data reached the
  // file and not just our own buffers.
  EXPECT_EQ(std::string(drive.begin(), drive.end()), zktest::Hivexget(system, "MountedDevices", "\\DosDevices\\D:"));
  // Twelve bytes were written but five differ from the old ones. The exact count also shows that
  // nothing outside the data changed, such as the sequence numbers or time stamp in the hive
  // header.
  EXPECT_EQ(5u, zktest::ChangedBytes(systemBefore, system).size());  // the signature and one offset byte

  // Inline four bytes of the default value.
  ASSERT_EQ(ZK_OK, ntregOpenKey(nullptr, security.c_str(), 1, true, nullptr));
  ASSERT_EQ(ZK_OK, ntRegOpenPath("/Policy/PolSrvRo/.", false, &key));
  const std::uint8_t backup[4] = {2, 0, 0, 0};
  EXPECT_EQ(ZK_OK, ntregWriteValue(key, backup, 4));
  // The hive is closed with the key still open, and the file is compared straight afterwards, so
  // the write must be on disk by then.
  ntregCloseHive();
  EXPECT_EQ(1u, zktest::ChangedBytes(securityBefore, security).size());
  // The value has type 0, so its four bytes print in the hex form and not as a dword.
  EXPECT_EQ("\"@\"=hex(0):02,00,00,00\n", zktest::RunCommand("hivexget " + security + " 'Policy\\PolSrvRo'"));
}

TEST_F(RegistryHive, OpenCloseAndHandleRules) {
  const std::string system = dir_ / "system";
  zktest::MakeHiveWithHivexsh(system, zktest::SystemHiveScript("LanmanNT"));
  const std::string notHive = dir_ / "not-a-hive";
  // Long enough for a 4096-byte header and a block after it, so the refusal comes from the content
  // and not from a short file.
  zktest::WriteWholeFile(notHive, std::string(8192, 'x'));
  NTREG_KEY* key = nullptr;

  EXPECT_EQ(ERR_HIVE_NOT_OPEN, ntregOpenNode("Select", &key));
  EXPECT_EQ(ERR_HIVE_NOT_OPEN, ntRegOpenPath("Select/Current", false, &key));
  EXPECT_EQ(ERR_HIVE_BAD_STRUCTURE, ntregOpenKey(nullptr, notHive.c_str(), 1, false, nullptr));
  EXPECT_NE(ZK_OK, ntregOpenKey(nullptr, (dir_ / "missing").c_str(), 1, false, nullptr));

  // Neither failure left a hive open.
  ASSERT_EQ(ZK_OK, ntregOpenKey(nullptr, system.c_str(), 1, false, nullptr));
  EXPECT_EQ(ERR_HIVE_ALREADY_OPEN, ntregOpenKey(nullptr, system.c_str(), 1, false, nullptr));

  ASSERT_EQ(ZK_OK, ntRegOpenPath("Select/Current", false, &key));
  NTREG_KEY* second = nullptr;
  EXPECT_EQ(ERR_HIVE_NO_FREE_KEY, ntregOpenNode("Select", &second));
  std::uint32_t current = 0;
  // The first key still reads correctly after the refused second open. The stored little-endian
  // bytes go straight into an integer, which relies on a little-endian machine.
  EXPECT_EQ(ZK_OK, ntregReadValue(key, &current, sizeof current));
  EXPECT_EQ(1u, current);
  EXPECT_EQ(REG_TYPE_DWORD, ntregGetValueType(key));
  EXPECT_EQ(ERR_INVALID_PARAMETER, ntregWriteValue(key, &current, 4));  // opened read-only
  ntregCloseKey(key);
  // The pointer is used after its key was closed, so the handle's storage must outlive the close:
  // a closed handle reports length 0 and refuses reads.
  EXPECT_EQ(0u, ntregGetValueLength(key));
  EXPECT_EQ(ERR_HIVE_NOT_OPEN, ntregReadValue(key, &current, sizeof current));

  // The last two cases sit on either side of the pattern length limit: 32 characters are refused,
  // while 31 are accepted and simply match nothing.
  struct Case {
    const char* path;
    bool pattern;
    ZKRESULT expected;
  } cases[] = {
      {"Select/current", false, ZK_OK},                 // names match ignoring case
      {"/SELECT/CURRENT", false, ZK_OK},
      {"Select/Missing", false, ERR_HIVE_NOT_FOUND},
      {"Nowhere/Current", false, ERR_HIVE_NOT_FOUND},
      {"Select/Current/Deeper", false, ERR_HIVE_NOT_FOUND},  // a key without subkeys
      {"ControlSet001/Control/.", false, ERR_HIVE_NOT_FOUND},  // a key without values
      {"Select/12345678901234567890123456789012", true, ERR_HIVE_PATTERN_TOO_LONG},
      {"Select/1234567890123456789012345678901", true, ERR_HIVE_NOT_FOUND},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.expected, ntRegOpenPath(c.path, c.pattern, &key)) << c.path;
    // A failed open must give back a null pointer and leave the handle free, or the following case
    // could not open its path.
    if (c.expected == ZK_OK) ntregCloseKey(key);
    else EXPECT_EQ(nullptr, key) << c.path;
  }
  // Without the report flag a missing value leaves the key open for the caller.
  EXPECT_EQ(ERR_HIVE_NOT_FOUND, ntRegOpenK("Select/Missing", false, false, &key));
  ASSERT_NE(nullptr, key);
  EXPECT_EQ(0u, ntregGetValueLength(key));
  // The key left open by the miss still occupies the one handle, so the caller has to close it.
  EXPECT_EQ(ERR_HIVE_NO_FREE_KEY, ntregOpenNode("Select", &second));
  EXPECT_EQ(ZK_OK, ntregCloseKey(key));

  EXPECT_EQ(ZK_OK, ntregCloseHive());
  EXPECT_EQ(ERR_HIVE_NOT_OPEN, ntregCloseKey(key));
}

// Hives from our own builder, whole and then broken on purpose.
class MalformedHive : public ::testing::Test {
 protected:
  // Lookup closes its own hive; this keeps one left open by a failing test from spoiling the next.
  void TearDown() override { ntregCloseHive(); }

  // The smallest tree that has both kinds of storage: twelve bytes in a data cell of their own,
  // and four bytes inside the value record. The root has an empty name, which is why the patches
  // find it under where[""].
  static HIVE_KEY SystemLike() {
    HIVE_KEY root;
    HIVE_KEY mounted{"MountedDevices", {}, {{"\\DosDevices\\C:", 3, std::vector<std::uint8_t>(12, 0x11)}}};
    HIVE_KEY select{"Select", {}, {{"Current", 4, {1, 0, 0, 0}}}};
    root.subkeys = {mounted, select};
    return root;
  }

  // Opens the hive file and answers what opening the path (by name) gives.
  ZKRESULT Lookup(const std::string& hive, const char* path) {
    const std::string file = dir_ / "hive";
    zktest::WriteWholeFile(file, hive);
    // A hive refused at opening gives its code as the answer, so a case need not say whether the
    // damage shows at the open or on the way to the value.
    if (ZKRESULT r = ntregOpenKey(nullptr, file.c_str(), 1, false, nullptr)) return r;
    NTREG_KEY* key = nullptr;
    ZKRESULT r = ntRegOpenPath(path, false, &key);
    if (r == ZK_OK) {
      std::vector<std::uint8_t> data(ntregGetValueLength(key));
      // The read's result replaces the open's, so damage that shows only when the data is fetched
      // counts too.
      r = ntregReadValue(key, data.data(), static_cast<std::uint32_t>(data.size()));
    }
    // Also releases the key, which is not closed separately; a following Lookup needs the handle
    // free.
    ntregCloseHive();
    return r;
  }

  zktest::TempDir dir_;
};

TEST_F(MalformedHive, BothListFormsAreFollowed) {
  for (bool lf : {false, true}) {
    HIVE_BUILDER builder(lf);
    const std::string hive = builder.Build(SystemLike());
    EXPECT_EQ(ZK_OK, Lookup(hive, "MountedDevices/\\DosDevices\\C:")) << lf;
    // The lower-case path checks that names match ignoring case in both list forms.
    EXPECT_EQ(ZK_OK, Lookup(hive, "select/current")) << lf;
  }
}

TEST_F(MalformedHive, BrokenStructuresAreRefused) {
  using Patch = std::function<void(std::string&, HIVE_BUILDER&)>;
  // Cell offsets count from the first bin, not from the start of the file, hence the added
  // kHiveBinsStart. For example, the value count at field 36 of Select is written with offset 4 +
  // 36.
  auto at = [](std::string& hive, std::uint32_t cell, std::uint32_t offset, std::uint32_t value) {
    zk::StoreLE32(hive.data() + kHiveBinsStart + cell + offset, value);
  };
  // For two-byte fields: a four-byte store would overwrite the neighbouring field and break more
  // than the case means to.
  auto at16 = [](std::string& hive, std::uint32_t cell, std::uint32_t offset, std::uint16_t value) {
    zk::StoreLE16(hive.data() + kHiveBinsStart + cell + offset, value);
  };
  // Offsets inside a cell count its 4-byte size field: a record field at f is at f + 4.
  struct Case {
    // More than a label: a text that starts with "data" makes the loop look up the drive-letter
    // value instead of Select/Current, so a new case must be worded to suit the path it breaks.
    const char* what;
    // A cell in use has a negative size, so storing a positive one such as 0x60 or 16 marks it
    // free. In a value's length field the top bit means inline data: 0x80000005 claims five bytes
    // where four fit.
    Patch patch;
    ZKRESULT expected;
  } cases[] = {
      {"root beyond the hive", [&](std::string& h, HIVE_BUILDER&) { zk::StoreLE32(h.data() + 36, 0x100000); },
       ERR_HIVE_BAD_STRUCTURE},
      {"root at the last bytes", [&](std::string& h, HIVE_BUILDER&) { zk::StoreLE32(h.data() + 36, 4094); },
       ERR_HIVE_BAD_STRUCTURE},
      {"root cell free", [&](std::string& h, HIVE_BUILDER& b) { at(h, b.where[""], 0, 0x60); },
       ERR_HIVE_BAD_STRUCTURE},
      {"root cell size past the hive", [&](std::string& h, HIVE_BUILDER& b) { at(h, b.where[""], 0, 0x80000000); },
       ERR_HIVE_BAD_STRUCTURE},
      {"root not a key node", [&](std::string& h, HIVE_BUILDER& b) { at16(h, b.where[""], 4, 0x6B76); },
       ERR_HIVE_BAD_STRUCTURE},
      {"hive length zero", [&](std::string& h, HIVE_BUILDER&) { zk::StoreLE32(h.data() + 40, 0); },
       ERR_HIVE_BAD_STRUCTURE},
      {"hive length cuts the key off",
       [&](std::string& h, HIVE_BUILDER& b) { zk::StoreLE32(h.data() + 40, b.where["Select"] + 40); },
       ERR_HIVE_BAD_STRUCTURE},
      {"file cut before the key", [&](std::string& h, HIVE_BUILDER& b) { h.resize(kHiveBinsStart + b.where["Select"] + 40); },
       ERR_HIVE_BAD_STRUCTURE},
      {"subkey name past its cell", [&](std::string& h, HIVE_BUILDER& b) { at16(h, b.where["Select"], 4 + 72, 200); },
       ERR_HIVE_BAD_STRUCTURE},
      {"subkey count above the list's", [&](std::string& h, HIVE_BUILDER& b) { at(h, b.where[""], 4 + 20, 3); },
       ERR_HIVE_BAD_STRUCTURE},
      {"list count too big for its cell",
       [&](std::string& h, HIVE_BUILDER& b) {
         // Both counts are raised together, so that the mismatch tested in the case before cannot
         // answer first. At eight bytes an entry, 900 entries need 7,200 bytes, far more than a
         // list of two holds.
         at(h, b.where[""], 4 + 20, 900);
         at16(h, b.where[":list"], 4 + 2, 900);
       },
       ERR_HIVE_BAD_STRUCTURE},
      {"list of another kind", [&](std::string& h, HIVE_BUILDER& b) { at16(h, b.where[":list"], 4, 0x6972); },
       ERR_HIVE_BAD_STRUCTURE},
      {"list entry beyond the hive", [&](std::string& h, HIVE_BUILDER& b) { at(h, b.where[":list"], 4 + 12, 0xFFFFFFF0); },
       ERR_HIVE_BAD_STRUCTURE},
      {"value count too big for its list",
       [&](std::string& h, HIVE_BUILDER& b) { at(h, b.where["Select"], 4 + 36, 5000); }, ERR_HIVE_BAD_STRUCTURE},
      {"value list beyond the hive",
       [&](std::string& h, HIVE_BUILDER& b) { at(h, b.where["Select"], 4 + 40, 0x7FFFFFF0); }, ERR_HIVE_BAD_STRUCTURE},
      {"value name past its cell",
       [&](std::string& h, HIVE_BUILDER& b) { at16(h, b.where["Select|Current"], 4 + 2, 40); }, ERR_HIVE_BAD_STRUCTURE},
      {"value not a vk", [&](std::string& h, HIVE_BUILDER& b) { at16(h, b.where["Select|Current"], 4, 0x6B6E); },
       ERR_HIVE_BAD_STRUCTURE},
      {"inline data longer than four bytes",
       [&](std::string& h, HIVE_BUILDER& b) { at(h, b.where["Select|Current"], 4 + 4, 0x80000005); },
       ERR_HIVE_BAD_STRUCTURE},
      {"inline data of the largest length",
       [&](std::string& h, HIVE_BUILDER& b) { at(h, b.where["Select|Current"], 4 + 4, 0xFFFFFFFF); },
       ERR_HIVE_BAD_STRUCTURE},
      {"data longer than its cell",
       [&](std::string& h, HIVE_BUILDER& b) { at(h, b.where["MountedDevices|\\DosDevices\\C:"], 4 + 4, 17); },
       ERR_HIVE_BAD_STRUCTURE},
      {"data cell beyond the hive",
       [&](std::string& h, HIVE_BUILDER& b) { at(h, b.where["MountedDevices|\\DosDevices\\C:"], 4 + 8, 0xFFFFFF00); },
       ERR_HIVE_BAD_STRUCTURE},
      {"data cell free",
       [&](std::string& h, HIVE_BUILDER& b) { at(h, b.where["MountedDevices|\\DosDevices\\C::data"], 0, 16); },
       ERR_HIVE_BAD_STRUCTURE},
  };
  for (const Case& c : cases) {
    // Built afresh for each case so that damage does not add up. Build has to run before the
    // patch, which needs the cell offsets in where.
    HIVE_BUILDER builder;
    std::string hive = builder.Build(SystemLike());
    c.patch(hive, builder);
    // The cases of out-of-line data break the drive-letter value, the others the way to Current.
    const bool data = std::string(c.what).rfind("data", 0) == 0;
    const char* path = data ? "MountedDevices/\\DosDevices\\C:" : "Select/Current";
    EXPECT_EQ(c.expected, Lookup(hive, path)) << c.what;
  }
}

TEST_F(MalformedHive, ListsBeyondOneWindowEndWith56) {
  // 1100 subkeys: the list holds 8804 bytes, more than one 4096-byte window.
  HIVE_KEY root;
  HIVE_KEY many{"Many", {}, {}};
  for (int i = 0; i < 1100; ++i) {
    char name[16];
    // Padding to four digits makes name order equal number order, so Kn is entry n of the list,
    // counted from 0.
    std::snprintf(name, sizeof name, "K%04d", i);
    many.subkeys.push_back(HIVE_KEY{name, {}, {{"V", 4, {1, 2, 3, 4}}}});
  }
  HIVE_KEY values{"Values", {}, {}};
  // Vn is likewise entry n, though unpadded: value lists are not sorted by name.
  for (int i = 0; i < 1100; ++i) values.values.push_back(HIVE_VALUE{"V" + std::to_string(i), 4, {1, 0, 0, 0}});
  root.subkeys = {many, values};
  for (bool lf : {false, true}) {
    HIVE_BUILDER builder(lf);
    const std::string hive = builder.Build(root);
    EXPECT_EQ(ZK_OK, Lookup(hive, "Many/K0000/V"));
    // Entries of eight bytes: 511 of them fit in the window after the list header.
    EXPECT_EQ(ZK_OK, Lookup(hive, "Many/K0510/V"));
    // The cell size and list header take 8 bytes, and (4096 - 8) / 8 = 511 entries follow. K0511
    // is the 512th and would end at byte 4,104.
    EXPECT_EQ(ERR_HIVE_BEYOND_WINDOW, Lookup(hive, "Many/K0511/V"));
    EXPECT_EQ(ERR_HIVE_BEYOND_WINDOW, Lookup(hive, "Many/K1099/V"));
    // A missing name gives this code and not ERR_HIVE_NOT_FOUND, since the entries past the window
    // were not looked at and absence cannot be claimed.
    EXPECT_EQ(ERR_HIVE_BEYOND_WINDOW, Lookup(hive, "Many/Missing/V"));
    // Value entries of four bytes: 1023 of them fit.
    EXPECT_EQ(ZK_OK, Lookup(hive, "Values/V1022"));
    // A value list has just the 4-byte cell size in front: (4096 - 4) / 4 = 1023 entries, so V1022
    // is the last in reach and V1023 would end at byte 4,100.
    EXPECT_EQ(ERR_HIVE_BEYOND_WINDOW, Lookup(hive, "Values/V1023"));
  }
}

}  // namespace
