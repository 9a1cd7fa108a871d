// Partition models of small images that sfdisk lays out, with a bridge that records what would go
// to the windows.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "foundation/ui_bridge.h"
#include "tests/disk/model_fixture.h"
#include "tests/disk/partition_tools.h"
#include "tests/support/run_command.h"

namespace zktest {

class RecordingBridge : public UIBRIDGE {
 public:
  std::uint32_t MessageBox(const char* text, std::uint32_t flags, const char*, std::uint32_t) override {
    boxes.emplace_back(text ? text : "", flags);
    return MB_ANSWER_OK;
  }
  ZKRESULT ShowMessageParams(std::uint32_t code, std::uint32_t, std::uint32_t, MSG_PARAM, MSG_PARAM) override {
    messages.push_back(code);
    return ZK_OK;
  }
  std::vector<std::pair<std::string, std::uint32_t>> boxes;
  std::vector<std::uint32_t> messages;
};

class SfdiskFixture : public ModelFixture {
 protected:
  void SetUp() override {
    ModelFixture::SetUp();
    if (!HaveTool("sfdisk")) GTEST_SKIP() << "sfdisk is missing";
    SetUIBridge(&bridge_);
  }
  void TearDown() override {
    SetUIBridge(nullptr);
    ModelFixture::TearDown();
  }
  // An image (64 MiB unless told) laid out by sfdisk from the script.
  std::string Layout(const std::string& name, const std::string& script, std::uint64_t sectors = 131072) {
    const std::string path = NewImage(name, sectors);
    int status = -1;
    RunCommand("printf '" + script + "' | " + kSbinPath + "sfdisk -q " + path + " >/dev/null 2>&1", &status);
    EXPECT_EQ(0, status);
    return path;
  }

  RecordingBridge bridge_;
};

}  // namespace zktest
