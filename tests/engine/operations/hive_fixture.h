// Hives for the hive reader and the Windows fix-ups: an empty hive from our test builder, grown
// by hivexsh into a SYSTEM-like and a SECURITY-like hive, and read back by hivexget.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/operations/registry_hive.h"
#include "tests/engine/operations/hive_builder.h"
#include "tests/support/image_file.h"
#include "tests/support/run_command.h"

namespace zktest {

inline void WriteWholeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

inline std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::string Quote(const std::string& s) { return "'" + s + "'"; }

// hivexsh commands that make the values of a SYSTEM hive of an installation on disk 0x12345678:
// C: at 1 MiB, D: at 1 GiB, a volume name at 1 MiB, the current control set 1 and the product
// type given.
inline std::string SystemHiveScript(const std::string& productType) {
  return "add MountedDevices\n"
         "cd MountedDevices\n"
         "setval 4\n"
         "\\DosDevices\\C:\n"
         "hex:3:78,56,34,12,00,00,10,00,00,00,00,00\n"
         "\\??\\Volume{0a1b2c3d-0000-0000-0000-000000000001}\n"
         "hex:3:78,56,34,12,00,00,10,00,00,00,00,00\n"
         "\\DosDevices\\D:\n"
         "hex:3:78,56,34,12,00,00,00,40,00,00,00,00\n"
         "\\DosDevices\\E:\n"
         "hex:3:44,33,22,11,00,00,10,00,00,00,00,00\n"
         "cd ..\n"
         "add Select\n"
         "cd Select\n"
         "setval 2\n"
         "Current\n"
         "dword:1\n"
         "Default\n"
         "dword:1\n"
         "cd ..\n"
         "add ControlSet001\n"
         "cd ControlSet001\n"
         "add Control\n"
         "cd Control\n"
         "add ProductOptions\n"
         "cd ProductOptions\n"
         "setval 1\n"
         "ProductType\n"
         "string:" + productType + "\n"
         "commit\n";
}

// A SECURITY hive whose Policy\PolSrvRo default value holds this server role.
inline std::string SecurityHiveScript(unsigned role) {
  return "add Policy\n"
         "cd Policy\n"
         "add PolSrvRo\n"
         "cd PolSrvRo\n"
         "setval 1\n"
         "@\n"
         "hex:0:0" + std::to_string(role) + ",00,00,00\n"
         "commit\n";
}

// Makes the hive at `path` from an empty hive and the hivexsh commands.
inline void MakeHiveWithHivexsh(const std::string& path, const std::string& script) {
  HIVE_BUILDER builder;
  WriteWholeFile(path, builder.Build(HIVE_KEY{}));
  WriteWholeFile(path + ".cmds", script);
  int status = -1;
  const std::string out = RunCommand("hivexsh -w -f " + Quote(path + ".cmds") + " " + Quote(path) + " 2>&1", &status);
  ASSERT_EQ(0, status) << out;
}

// What hivexget shows of a value (a key path with backslashes).
inline std::string Hivexget(const std::string& hive, const std::string& key, const std::string& value) {
  return RunCommand("hivexget " + Quote(hive) + " " + Quote(key) + " " + Quote(value) + " 2>&1");
}

// The offsets of the bytes that differ between two files of equal size (cmp -l).
inline std::vector<std::uint64_t> ChangedBytes(const std::string& a, const std::string& b) {
  std::vector<std::uint64_t> offsets;
  std::istringstream lines(RunCommand("cmp -l " + Quote(a) + " " + Quote(b) + " 2>&1"));
  std::uint64_t at = 0;
  std::string rest;
  while (lines >> at && std::getline(lines, rest)) offsets.push_back(at - 1);
  return offsets;
}

class HivexTool : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveTool("hivexsh") || !HaveTool("hivexget")) GTEST_SKIP() << "libhivex-bin is not installed";
  }
  void TearDown() override { ntregCloseHive(); }

  TempDir dir_;
};

}  // namespace zktest
