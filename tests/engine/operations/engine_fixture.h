// Small disk images laid out by sfdisk or fdisk, given to the engine as its disks.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/disk/disk_services.h"
#include "tests/support/image_file.h"
#include "tests/support/run_command.h"

namespace zktest {

inline const std::string kSbin = "PATH=\"$PATH:/sbin:/usr/sbin\" ";

// How a program of the build ended and what it said.
struct TOOL_RUN {
  int status = -1;
  std::string out, err;
};

class EngineDisks : public ::testing::Test {
 protected:
  ~EngineDisks() override { UseDiskMap(nullptr); }

  // A sparse image of `sectors` zero sectors laid out by sfdisk from the script (its defaults).
  std::string Sfdisk(const std::string& name, const std::string& script, std::uint64_t sectors) {
    const std::string path = dir_ / name;
    MakeImage(path, sectors, false);
    int status = -1;
    RunCommand("printf '" + script + "' | " + kSbin + "sfdisk -q " + path + " >/dev/null 2>&1", &status);
    EXPECT_EQ(0, status) << script;
    return path;
  }
  // The engine's disks: these images, read-only.
  void UseDisks(const std::vector<std::string>& paths) {
    map_.clear();
    for (const std::string& p : paths) {
      DISK_MAP_ENTRY e;
      e.path = p;
      map_.push_back(e);
    }
    UseDiskMap(&map_);
  }

  // Runs zkengine with `args` over the disks of a disk map holding `mapText`.
  TOOL_RUN RunZkengine(const std::string& mapText, const std::string& args) {
    const std::string map = dir_ / "disks.map";
    std::ofstream(map) << mapText;
    return RunBuilt("ZK_DISKMAP=" + map + " " ZK_TEST_BIN "/zkengine " + args);
  }
  TOOL_RUN RunZkimg(const std::string& args) { return RunBuilt(ZK_TEST_BIN "/zkimg " + args); }

  TempDir dir_;
  std::vector<DISK_MAP_ENTRY> map_;

 private:
  TOOL_RUN RunBuilt(const std::string& command) {
    TOOL_RUN r;
    const std::string err = dir_ / "tool.err";
    r.out = RunCommand(command + " 2>" + err, &r.status);
    r.err = RunCommand("cat " + err);
    return r;
  }
};

}  // namespace zktest
