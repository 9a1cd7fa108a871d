// FAT volumes for the tests of the FAT support: layouts read from boot sectors, images made by
// mkfs.fat and filled by mtools, and partition handles over a whole image or one partition.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "disk/partition_handles.h"
#include "disk/pi.h"
#include "tests/disk/partition_tools.h"
#include "tests/engine/fs/fs_disk_fixture.h"
#include "tests/support/image_file.h"
#include "tests/support/run_command.h"

namespace zktest {

// What a test needs of a FAT volume's boot sector.
struct FAT_LAYOUT {
  std::int16_t type = 0;  // 1 FAT12, 2 FAT16, 3 FAT32
  std::uint32_t reserved = 0;
  std::uint32_t fats = 0;
  std::uint32_t fatSectors = 0;
  std::uint32_t rootSectors = 0;
  std::uint32_t sectorsPerCluster = 0;
  std::uint32_t totalSectors = 0;
  std::uint32_t firstDataSector = 0;
  std::uint32_t clusters = 0;  // data clusters
  std::uint32_t ValidClusters() const { return clusters + 2; }
  std::uint32_t FatStart(std::uint32_t copy) const { return reserved + copy * fatSectors; }
};

inline std::uint32_t Le16(const std::uint8_t* p) { return p[0] | std::uint32_t{p[1]} << 8; }
inline std::uint32_t Le32(const std::uint8_t* p) { return Le16(p) | Le16(p + 2) << 16; }

// The layout of the volume at byte `offset` of the image; the type by the count readers use.
inline FAT_LAYOUT ReadLayout(const std::string& image, std::uint64_t offset) {
  const auto s = ReadFileRange(image, offset, 512);
  FAT_LAYOUT l;
  if (s.size() < 512) return l;
  l.sectorsPerCluster = s[13];
  l.reserved = Le16(&s[14]);
  l.fats = s[16];
  const std::uint32_t rootEntries = Le16(&s[17]);
  l.totalSectors = Le16(&s[19]) ? Le16(&s[19]) : Le32(&s[32]);
  l.fatSectors = Le16(&s[22]) ? Le16(&s[22]) : Le32(&s[36]);
  l.rootSectors = (rootEntries * 32 + 511) / 512;
  l.firstDataSector = l.reserved + l.fats * l.fatSectors + l.rootSectors;
  l.clusters = l.sectorsPerCluster ? (l.totalSectors - l.firstDataSector) / l.sectorsPerCluster : 0;
  l.type = Le16(&s[22]) == 0 ? 3 : l.clusters < 4085 ? 1 : 2;
  return l;
}

class FatImageFixture : public FsDiskFixture {
 protected:
  void TearDown() override {
    for (zkhandle h : handles_) zkLogClose(h);
    handles_.clear();
    FsDiskFixture::TearDown();
  }
  // Opens `image` as disk 0 and a partition handle on `sectors` sectors from `start`, whatever the
  // image's partition table says (a whole-volume image has none).
  zkhandle OpenRange(const std::string& image, std::uint32_t start, std::uint32_t sectors) {
    if (!Nth(0)) {
      DISK_MAP_ENTRY e = Disk(image, true);
      e.heads = 64;
      e.sectorsPerTrack = 32;
      EXPECT_EQ(ZK_OK, OpenLib({e}));
    }
    pis_.emplace_back();
    PI& pi = pis_.back();
    pi.disk = Nth(0);
    pi.flags = PI_FLAG_ACCESSIBLE;
    pi.startSector = start;
    pi.sectorCount = sectors;
    zkhandle h = 0xFFFFFFFF;
    EXPECT_EQ(ZK_OK, zkLogOpen(&pi, &h));
    handles_.push_back(h);
    return h;
  }
  std::vector<zkhandle> handles_;
  std::list<PI> pis_;  // stable addresses
};

}  // namespace zktest
