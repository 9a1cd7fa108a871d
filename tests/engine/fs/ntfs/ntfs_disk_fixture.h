// A small NTFS volume made by the Debian tools on an sfdisk-default disk, for the NTFS tests: the
// script that makes the partition image (part.img in the test folder), the partition copied into
// the disk image at 1 MiB and back, and the volume loaded through the disk library.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>

#include <vector>

#include "engine/fs/filesystem.h"
#include "engine/fs/ntfs/frs_record.h"
#include "engine/fs/ntfs/ntfs_attribute.h"
#include "engine/fs/ntfs/ntfs_frs.h"
#include "engine/fs/ntfs/ntfs_index.h"
#include "engine/fs/ntfs/ntfs_volume.h"
#include "tests/disk/disk_fixture.h"
#include "tests/support/run_command.h"

namespace zktest {

inline const std::string kNtfsSbinPath = "PATH=\"$PATH:/sbin:/usr/sbin\" ";

inline std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Rewrites the resident $I30 bitmap of a directory as a non-resident one in a cluster of its own,
// as a large directory holds it; the record is written. Fails where the bitmap is not resident.
inline ::testing::AssertionResult MoveIndexBitmapIntoClusters(NTFS_FILESYSTEM* volume, std::uint32_t directory) {
  NTFS_FRS* dir = nullptr;
  if (volume->OpenFrs(directory, FRS_MODE_READ_IN_USE, &dir) != ZK_OK) return ::testing::AssertionFailure() << "open";
  NTFS_ATTRIBUTE* bitmap = nullptr;
  ZKRESULT r = dir->OpenAttribute(ATTR_MODE_RESIDENT, ntfs::ATTR_BITMAP, kIndexNameI30Length, kIndexNameI30, -1, &bitmap);
  std::vector<std::uint8_t> bits;
  if (r == ZK_OK) {
    std::uint32_t length = 0;
    const std::uint8_t* value = bitmap->GetResidentValue(&length);
    bits.assign(value, value + length);
    dir->CloseAttribute(bitmap);
    const std::uint8_t* a = nullptr;
    r = ntfs::FindAttribute(dir->BaseRecord(), volume->GetFrsSize(), ntfs::ATTR_BITMAP, kIndexNameI30Length, kIndexNameI30,
                            -1, true, &a);
    if (r == ZK_OK) r = dir->RemoveAttribute(const_cast<std::uint8_t*>(a));
  }
  if (r == ZK_OK) r = dir->AddNonResidentAttribute(ntfs::ATTR_BITMAP, kIndexNameI30Length, kIndexNameI30);
  if (r == ZK_OK)
    r = dir->OpenAttribute(ATTR_MODE_NON_RESIDENT, ntfs::ATTR_BITMAP, kIndexNameI30Length, kIndexNameI30, -1, &bitmap);
  if (r == ZK_OK) {
    r = bitmap->AddClusts(1);
    if (r == ZK_OK) r = bitmap->SetSizes(bits.size(), ~std::uint64_t{0}, 0, false);
    if (r == ZK_OK) r = bitmap->Write(0, bits.data(), static_cast<std::uint32_t>(bits.size()));
    dir->CloseAttribute(bitmap);
  }
  if (r == ZK_OK) r = dir->Write();
  volume->CloseFrs(dir);
  if (r != ZK_OK) return ::testing::AssertionFailure() << "the bitmap stays as it was: " << r;
  return ::testing::AssertionSuccess();
}

class NtfsDiskFixture : public DiskLibFixture {
 protected:
  void TearDown() override {
    if (fs_) CloseFileSystem(fs_);
    fs_ = nullptr;
    DiskLibFixture::TearDown();
  }
  // Skips the test when a tool is missing. Otherwise runs the shell commands in the test folder
  // with the system paths (a failure fails the test) and places part.img. Callers return when
  // the test is skipped or failed.
  void MakeVolume(std::initializer_list<const char*> tools, const std::string& commands) {
    for (const char* t : tools)
      if (!HaveTool(t)) GTEST_SKIP() << t << " is not installed (see tools/debian-packages)";
    disk_ = dir_ / "disk.img";
    part_ = dir_ / "part.img";
    int status = 0;
    const std::string out =
        RunCommand("set -e; PATH=\"$PATH:/sbin:/usr/sbin\"; cd " + dir_.path() + "; " + commands + " 2>&1", &status);
    ASSERT_EQ(0, status) << out;
    PlacePartition();
  }
  bool Ready() const { return !IsSkipped() && !HasFailure(); }
  void PlacePartition() {
    RunCommand("dd if=" + part_ + " of=" + disk_ + " bs=512 seek=2048 conv=notrunc,sparse status=none");
  }
  void PlacePartitionBack() { RunCommand("dd if=" + disk_ + " of=" + part_ + " bs=512 skip=2048 status=none"); }
  // The volume of the partition at 1 MiB, loaded (writable: the disk may be written).
  ZKRESULT Load(bool writable = false) {
    if (fs_) CloseFileSystem(fs_);
    fs_ = nullptr;
    zkLibClose();
    if (ZKRESULT r = OpenLib({Disk(disk_, writable)})) return r;
    PI* pi = Nth(0) ? Nth(0)->firstPi : nullptr;
    while (pi && pi->startSector != 2048) pi = pi->next;
    if (!pi) return 9999;
    pi_ = pi;
    if (ZKRESULT r = OpenFileSystem(pi, &fs_, 0, FS_NTFS)) return r;
    volume_ = dynamic_cast<NTFS_FILESYSTEM*>(fs_);
    return volume_ ? volume_->Init() : 9998;
  }

  std::string disk_, part_;
  FILESYSTEM* fs_ = nullptr;
  NTFS_FILESYSTEM* volume_ = nullptr;
  NTFS_FRS* frs_ = nullptr;
  PI* pi_ = nullptr;
};

}  // namespace zktest
