// Opens crafted disk images with a chosen geometry and walks their partition records.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "disk/disk_switches.h"
#include "disk/pi.h"
#include "tests/disk/disk_fixture.h"
#include "tests/foundation/code_page_fixture.h"
#include "tests/support/table_writer.h"

class ModelFixture : public DiskLibFixture {
 protected:
  void SetUp() override { ASSERT_TRUE(zktest::LoadStandardCodePages()); }
  void TearDown() override {
    SetDiskSwitch(SW_IPE, false);
    DiskLibFixture::TearDown();
  }

  // A sparse image of `sectors` zero sectors.
  std::string NewImage(const std::string& name, std::uint64_t sectors) {
    const std::string path = dir_ / name;
    zktest::MakeImage(path, sectors, false);
    return path;
  }

  // Opens one read-only image with the given geometry; the first disk, or null.
  DRIVE_INFO* Open(const std::string& path, std::uint32_t heads = 64, std::uint32_t spt = 32, ZKRESULT expect = ZK_OK) {
    DISK_MAP_ENTRY e = Disk(path, false);
    e.heads = heads;
    e.sectorsPerTrack = spt;
    EXPECT_EQ(expect, OpenLib({e}));
    return Nth(0);
  }
  void Close() {
    zkLibClose();
    UseDiskMap(nullptr);
  }

  static std::vector<PI*> Records(DRIVE_INFO* disk) {
    std::vector<PI*> v;
    for (PI* p = disk ? disk->firstPi : nullptr; p; p = p->next) v.push_back(p);
    return v;
  }
};

// A FAT12/16 boot sector with an extended boot signature.
inline void PutFatBootSector(const std::string& image, std::uint32_t sector, const char* label11, std::uint32_t serial,
                             std::uint16_t totalSectors) {
  std::uint8_t s[512] = {0xEB, 0x3C, 0x90, 'M', 'S', 'D', 'O', 'S', '5', '.', '0'};
  s[11] = 0x00;
  s[12] = 0x02;
  s[13] = 4;
  s[14] = 1;
  s[16] = 2;
  s[19] = static_cast<std::uint8_t>(totalSectors);
  s[20] = static_cast<std::uint8_t>(totalSectors >> 8);
  s[38] = 0x29;
  for (int i = 0; i < 4; ++i) s[39 + i] = static_cast<std::uint8_t>(serial >> (8 * i));
  std::memcpy(s + 43, label11, 11);
  std::memcpy(s + 54, "FAT16   ", 8);
  s[510] = 0x55;
  s[511] = 0xAA;
  zktest::WriteFileRange(image, std::uint64_t{sector} * 512, s, sizeof(s));
}
