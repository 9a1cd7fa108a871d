// Temporary folders, files and tool runs for the settings tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "engine/operations/run_time_control.h"

namespace settings_test {

namespace fs = std::filesystem;

inline std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void WriteAll(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Runs a command through the shell; its exit code (-1 when it did not end normally).
inline int RunCommand(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::string Bin(const char* name) { return std::string(ZK_TEST_BIN) + "/" + name; }

// A fresh folder per test, also serving as the registry folder; the control file is dropped
// after each test so that the next one starts without one.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/zk_settings_XXXXXX";
    dir_ = mkdtemp(pattern);
    setenv("ZK_REGISTRY_DIR", dir_.c_str(), 1);
    unsetenv("ZK_LMTRA_THROTTLE");
  }
  void TearDown() override {
    CloseRunTimeControl();
    unsetenv("ZK_REGISTRY_DIR");
    unsetenv("ZK_LMTRA_THROTTLE");
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
};

}  // namespace settings_test
