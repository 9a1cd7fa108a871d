// Engine tests over disks laid out by sfdisk with FAT volumes made by mkfs.fat and filled by mtools:
// the engine started over chosen images, the records found by position, and the Linux tools that
// judge the result (mtools, fsck.fat, blkid, sfdisk).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "disk/disk_upcalls.h"
#include "disk/drive_info.h"
#include "disk/pi.h"
#include "engine/operations/engine.h"
#include "engine/operations/engine_front.h"
#include "engine_fixture.h"
#include "foundation/endian.h"
#include "foundation/switch_ids.h"
#include "foundation/switch_table.h"
#include "foundation/timing_manager.h"
#include "platform/disk/disk_services.h"
#include "store_test_support.h"

namespace zktest {

class FatDiskEngine : public EngineDisks {
 protected:
  void SetUp() override {
    for (const char* tool : {"sfdisk", "mkfs.fat", "mcopy", "fsck.fat", "blkid"})
      if (!zktest::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
    ASSERT_TRUE(SetTimingSource(&noTicks_));
    unsetenv("ZK_IMAGEBUFFERSIZE");
  }
  void TearDown() override {
    ClearDiskFaults();
    if (started_) front_.Stop();
    if (theSwitchTable) theSwitchTable->Clear(SW_RAV);
    unsetenv("ZK_IMAGEBUFFERSIZE");
    SetTimingSource(nullptr);
  }

  // The engine over these disks; writable ones may be changed.
  void Start(const std::vector<std::string>& images, const std::vector<bool>& writable = {},
             std::uint32_t sectorsPerTrack = 0) {
    if (started_) Stop();
    UseDisks(images);
    for (std::size_t i = 0; i < map_.size(); ++i) {
      map_[i].writable = i < writable.size() && writable[i];
      if (sectorsPerTrack && map_[i].writable) {
        map_[i].heads = 16;
        map_[i].sectorsPerTrack = sectorsPerTrack;
      }
    }
    UseDiskMap(&map_);
    ASSERT_EQ(ZK_OK, front_.Init(2, 2));
    ASSERT_EQ(ZK_OK, front_.Start());
    started_ = true;
  }
  void Stop() {
    if (started_) front_.Stop();
    started_ = false;
  }
  static DRIVE_INFO* Disk(unsigned n) {
    DRIVE_INFO* d = nullptr;
    enGetDiskList(&d);
    for (; d && n; --n) d = d->next;
    return d;
  }
  static PI* Partition(unsigned disk, unsigned n) {
    DRIVE_INFO* d = Disk(disk);
    for (PI* p = d ? d->firstPi : nullptr; p; p = p->next) {
      if (p->fsCode == FS_FREE || p->fsCode == FS_EXTENDED || p->fsCode == FS_EPBR) continue;
      if (n-- == 0) return p;
    }
    return nullptr;
  }
  static PI* FreeSpace(unsigned disk) {
    DRIVE_INFO* d = Disk(disk);
    for (PI* p = d ? d->firstPi : nullptr; p; p = p->next)
      if (p->fsCode == FS_FREE) return p;
    return nullptr;
  }

  // A disk of `sectors` with one FAT partition from 1 MiB to its end (type 6 for FAT16, 0x0C for
  // FAT32), files in the root and a folder, and gaps left by deleted files. With `fillerMib` the
  // files lie behind a file of that size deleted at the end.
  std::string MakeFatDisk(const std::string& name, int fatBits, std::uint64_t sectors, std::uint32_t fillerMib = 0) {
    const std::string image = Sfdisk(name, fatBits == 32 ? "label: dos\\n,,c\\n" : "label: dos\\n,,6\\n", sectors);
    const std::string at = image + "@@1M";
    const std::string d = dir_ / (name + ".files");
    std::filesystem::create_directories(d);
    std::mt19937 random(fatBits);
    for (int i = 1; i <= 6; ++i) {
      std::vector<char> bytes(static_cast<std::size_t>(i) * 500000 + 123 * i);
      for (char& c : bytes) c = static_cast<char>(random());
      std::ofstream(d + "/f" + std::to_string(i), std::ios::binary)
          .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    {
      std::ofstream text(d + "/t1");
      for (int i = 0; i < 200000; ++i) text << i << '\n';
    }
    const std::uint64_t kib = (sectors - 2048) / 2;
    int status = -1;
    RunCommand(kSbin + "mkfs.fat -F " + std::to_string(fatBits) + " -n RESTORE" + std::to_string(fatBits) +
                   " --offset 2048 " + image + " " + std::to_string(kib) + " >/dev/null 2>&1",
               &status);
    EXPECT_EQ(0, status);
    const std::string filler = fillerMib ? "head -c " + std::to_string(fillerMib) + "M /dev/zero > filler && mcopy -i " +
                                               at + " filler ::/ && " : "";
    RunCommand("cd " + d + " && " + filler + "mcopy -i " + at + " f1 f2 f3 f4 f5 f6 t1 ::/ && mdel -i " + at +
                   " ::/f2 ::/f4 && mmd -i " + at + " ::/sub && mcopy -i " + at + " f2 t1 ::/sub/" +
                   (fillerMib ? " && mdel -i " + at + " ::/filler && rm filler" : ""),
               &status);
    EXPECT_EQ(0, status);
    return image;
  }

  // Every file of the FAT volume at the sector, copied out into a new folder.
  std::string CopyOut(const std::string& image, std::uint32_t startSector, const std::string& name) {
    const std::string out = dir_ / name;
    std::filesystem::create_directories(out);
    int status = -1;
    // mtools' own check refuses a FAT whose entry 1 keeps a partition type (work under way).
    RunCommand("MTOOLS_SKIP_CHECK=1 mcopy -s -n -i " + image + "@@" + std::to_string(std::uint64_t{startSector} * 512) + " '::*' " + out +
                   " 2>&1",
               &status);
    EXPECT_EQ(0, status);
    return out;
  }
  // fsck.fat -n over the partition [start, start + count).
  std::string FsckPartition(const std::string& image, std::uint32_t start, std::uint32_t count, int* status) {
    const std::string part = dir_ / "fsck-part.img";
    RunCommand("dd if=" + image + " of=" + part + " bs=512 skip=" + std::to_string(start) + " count=" +
               std::to_string(count) + " status=none");
    const std::string out = RunCommand(kSbin + "fsck.fat -n " + part + " 2>&1", status);
    std::filesystem::remove(part);
    return out;
  }
  std::string Blkid(const std::string& image, std::uint32_t start) {
    return RunCommand(kSbin + "blkid -p -o export -O " + std::to_string(std::uint64_t{start} * 512) + " " + image +
                      " 2>&1 | grep -E '^(LABEL|UUID|TYPE|VERSION)='");
  }
  std::string Dump(const std::string& image) { return RunCommand(kSbin + "sfdisk -d " + image + " 2>&1"); }
  // The end of the FAT volume at sector 2048 with its used clusters packed behind the data start, as
  // fsck.fat counts them: the data start plus the allocated clusters' sectors; 0 (and a failure)
  // when fsck.fat does not say.
  std::uint32_t PackedFatEnd(const std::string& image) {
    const auto bs = ReadFileRange(image, 2048ull * 512, 512);
    const std::uint32_t perCluster = bs[13];
    const std::uint32_t firstData = zk::LoadLE16(bs.data() + 14) + bs[16] * zk::LoadLE32(bs.data() + 36);
    const std::string part = dir_ / "packed-part.img";
    RunCommand("dd if=" + image + " of=" + part + " bs=1M skip=1 status=none");
    const std::string out = RunCommand(kSbin + "fsck.fat -n -v " + part + " 2>&1");
    std::filesystem::remove(part);
    std::smatch m;
    if (!std::regex_search(out, m, std::regex(R"((\d+)/(\d+) clusters)"))) {
      ADD_FAILURE() << "fsck.fat gave no cluster count:\n" << out;
      return 0;
    }
    return firstData + static_cast<std::uint32_t>(std::stoul(m[1])) * perCluster;
  }

  NoTicks noTicks_;
  EngineF6 front_;
  bool started_ = false;
};

}  // namespace zktest
