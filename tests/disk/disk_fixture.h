// Opens the disk library over small image files made for the test.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "disk/disk_switches.h"
#include "disk/drive_info.h"
#include "disk/reboot_manager.h"
#include "disk/zklib.h"
#include "foundation/switch_table.h"
#include "platform/disk/disk_services.h"
#include "tests/support/image_file.h"

class DiskLibFixture : public ::testing::Test {
 protected:
  // The disk layer reads its switches from the engine's switch table: each test has its own.
  DiskLibFixture() : previousSwitches_(theSwitchTable) { theSwitchTable = &switches_; }
  ~DiskLibFixture() override { theSwitchTable = previousSwitches_; }

  static DISK_MAP_ENTRY Disk(const std::string& path, bool writable, DISK_KIND kind = DISK_KIND::Fixed) {
    DISK_MAP_ENTRY e;
    e.path = path;
    e.writable = writable;
    e.kind = kind;
    return e;
  }
  ZKRESULT OpenLib(std::vector<DISK_MAP_ENTRY> disks) {
    map_ = std::move(disks);
    UseDiskMap(&map_);
    return zkLibOpen();
  }
  // One writable pattern image as disk 0.
  DRIVE_INFO* OpenOne(std::uint64_t sectors, bool writable = true) {
    image_ = dir_ / "disk0.img";
    zktest::MakeImage(image_, sectors);
    EXPECT_EQ(ZK_OK, OpenLib({Disk(image_, writable)}));
    return Nth(0);
  }
  static DRIVE_INFO* Nth(unsigned n) {
    DRIVE_INFO* d = nullptr;
    zkGetDiskList(&d);
    for (; d && n > 0; --n) d = d->next;
    return d;
  }
  void TearDown() override {
    ClearDiskFaults();
    zkLibClose();
    // Changes recorded for a restart belong to the test that made them.
    DeleteRebootManager();
    UseDiskMap(nullptr);
    for (std::uint32_t sw : {SW_IRE, SW_CEC, SW_IEB, SW_UEB, SW_USG}) SetDiskSwitch(sw, false);
    SetDefaultSectorCache(0, 4);
  }

  SWITCH_TABLE* previousSwitches_;
  SWITCH_TABLE switches_;
  zktest::TempDir dir_;
  std::vector<DISK_MAP_ENTRY> map_;
  std::string image_;
};
