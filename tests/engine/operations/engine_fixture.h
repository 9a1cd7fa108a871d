// Small disk images laid out by sfdisk or fdisk, given to the engine as its disks.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/disk/disk_services.h"
#include "tests/support/image_file.h"
#include "tests/support/run_command.h"

namespace zktest {

inline const std::string kSbin = "PATH=\"$PATH:/sbin:/usr/sbin\" ";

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

  TempDir dir_;
  std::vector<DISK_MAP_ENTRY> map_;
};

}  // namespace zktest
