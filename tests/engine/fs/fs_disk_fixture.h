// Disk images laid out the way users have them (sfdisk defaults: 1 MiB-aligned partitions, the
// last one to the end of the disk), opened through the disk library, for the tests of the
// file-system framework and the file systems.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "disk/drive_info.h"
#include "disk/pi.h"
#include "tests/disk/disk_fixture.h"
#include "tests/disk/partition_tools.h"
#include "tests/support/run_command.h"

class FsDiskFixture : public DiskLibFixture {
 protected:
  // A sparse disk of `sectors` sectors partitioned by sfdisk from a script of its own
  // (",2MiB,83\n,,7\n" for example); empty when sfdisk is missing or fails.
  std::string PartitionedImage(const std::string& name, std::uint64_t sectors, const std::string& script) {
    const std::string path = dir_ / name;
    zktest::MakeImage(path, sectors, false);
    int status = -1;
    zktest::RunCommand("printf '" + script + "' | " + zktest::kSbinPath + "sfdisk -q " + path +
                           " >/dev/null 2>&1",
                       &status);
    image_ = path;
    return status == 0 ? path : std::string();
  }
  // Opens the image as writable disk 0 and answers its partition records (free space left out).
  // The geometry is the map's when given (0: the disk layer's own choice).
  std::vector<PI*> OpenPartitions(const std::string& image, std::uint32_t heads = 0, std::uint32_t sectorsPerTrack = 0) {
    std::vector<PI*> out;
    DISK_MAP_ENTRY e = Disk(image, true);
    e.heads = heads;
    e.sectorsPerTrack = sectorsPerTrack;
    if (OpenLib({e}) != ZK_OK) return out;
    DRIVE_INFO* disk = Nth(0);
    for (PI* p = disk ? disk->firstPi : nullptr; p; p = p->next) {
      if (p->fsCode != FS_FREE && p->fsCode != FS_EXTENDED && p->fsCode != FS_EPBR) out.push_back(p);
    }
    return out;
  }
};
