// What the agent's tests share: a registry folder and a scratch folder of their own per test.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "agent/agent_log.h"
#include "agent/agent_settings.h"
#include "platform/registry/registry.h"

namespace zkagent_test {

namespace fs = std::filesystem;

class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zkagent-XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(tmpl));
    dir = tmpl;
    ::setenv("ZK_REGISTRY_DIR", dir.c_str(), 1);
    logPath = (dir / "agent.log").string();
    log.Configure({true, 1, logPath, 65536});
  }
  void TearDown() override {
    ::unsetenv("ZK_REGISTRY_DIR");
    fs::remove_all(dir);
  }
  // Writes values of the agent's key (creating it) and product subkeys.
  void SetNumber(const char* name, std::uint32_t value) {
    REGISTRY key(HKEY_LOCAL_MACHINE);
    ASSERT_TRUE(key.OpenKey(AGENT_KEY, true));
    ASSERT_TRUE(key.WriteInteger(name, value));
  }
  void SetText(const char* name, const std::string& value) {
    REGISTRY key(HKEY_LOCAL_MACHINE);
    ASSERT_TRUE(key.OpenKey(AGENT_KEY, true));
    ASSERT_TRUE(key.WriteString(name, value));
  }
  void AddProduct(const char* subkey) {
    REGISTRY key(HKEY_LOCAL_MACHINE);
    ASSERT_TRUE(key.OpenKey(std::string(AGENT_KEY) + "\\" + subkey, true));
  }
  std::string LogText() const {
    std::ifstream in(logPath, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path dir;
  std::string logPath;
  AGENT_LOG log;
};

}  // namespace zkagent_test
