// Disk images with one HPFS partition at 1 MiB (sfdisk's default start), opened through the disk
// layer: the partition record, the volume lock the engine's entry points take, and the records of
// the volume read and written in the image file.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "disk/drive_info.h"
#include "disk/partition_handles.h"
#include "engine/fs/hpfs/hpfs_map.h"
#include "tests/disk/disk_fixture.h"
#include "tests/foundation/code_page_fixture.h"
#include "tests/support/image_file.h"
#include "tests/support/run_command.h"

namespace hpfstest {

inline constexpr std::uint32_t kStart = 2048;

inline std::string Quote(const std::string& s) { return "'" + s + "'"; }

// Runs a shell command (the Debian tools' folders on the path); fails the test when it fails.
inline std::string Shell(const std::string& command) {
  int status = 0;
  std::string out = zktest::RunCommand("PATH=\"$PATH:/sbin:/usr/sbin\" " + command, &status);
  EXPECT_EQ(0, status) << command << "\n" << out;
  return out;
}

}  // namespace hpfstest

class HpfsDiskFixture : public DiskLibFixture {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(zktest::LoadStandardCodePages()); }
  static void TearDownTestSuite() { FreeCodePages(); }
  void TearDown() override {
    hpfsFreeVolumeMap();
    DiskLibFixture::TearDown();
  }

  // Opens image_ writable as disk 0; the partition record at 1 MiB.
  PI* Reopen() {
    zkLibClose();
    if (OpenLib({Disk(image_, true)}) != ZK_OK) return nullptr;
    for (PI* p = Nth(0)->firstPi; p; p = p->next)
      if (p->startSector == hpfstest::kStart) return p;
    return nullptr;
  }
  // Runs f under the partition's volume lock, as the engine's entry points do.
  template <class F>
  ZKRESULT Locked(PI* pi, F&& f) {
    zkhandle h = 0;
    if (ZKRESULT r = zkLogOpen(pi, &h)) return r;
    ZKRESULT r = zkLogLock(h);
    if (r == ZK_OK) {
      r = f();
      zkLogUnlock(h, 0);
    }
    zkLogClose(h);
    return r;
  }
  // A record of the volume at `lsn`, read from or written to the image file.
  template <class T>
  T Get(std::uint32_t lsn) {
    T record;
    const auto bytes = zktest::ReadFileRange(image_, (std::uint64_t{hpfstest::kStart} + lsn) * 512, sizeof(T));
    std::memcpy(static_cast<void*>(&record), bytes.data(), sizeof(T));
    return record;
  }
  template <class T>
  void Put(std::uint32_t lsn, const T& record) {
    zktest::WriteFileRange(image_, (std::uint64_t{hpfstest::kStart} + lsn) * 512, &record, sizeof(T));
  }
};
