// Loading NTFS volumes and reading attribute values at their edges, over a small mkntfs volume on
// an sfdisk-default disk; damaged boot sectors and $MFT sizes are refused with their codes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "disk/disk_switches.h"
#include "disk/sect_list.h"
#include "engine/fs/ntfs/frs_record.h"
#include "engine/fs/ntfs/ntfs_attribute.h"
#include "engine/fs/ntfs/ntfs_codes.h"
#include "engine/fs/ntfs/ntfs_frs.h"
#include "engine/fs/ntfs/ntfs_volume.h"
#include "engine/fs/ntfs/update_sequence.h"
#include "foundation/bitmap.h"
#include "foundation/endian.h"
#include "tests/disk/disk_fixture.h"
#include "tests/engine/fs/ntfs/ntfs_disk_fixture.h"
#include "tests/support/run_command.h"

using namespace ntfs;

namespace {

const std::string kSbinPath = "PATH=\"$PATH:/sbin:/usr/sbin\" ";

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class NtfsLoad : public zktest::NtfsDiskFixture {
 protected:
  void SetUp() override {
    // 16 MiB disk, one partition from 1 MiB to the end; 4 KiB clusters; a 20,000-byte file, a
    // resident 100-byte file, and a file with a hole between two allocated clusters.
    MakeVolume({"sfdisk", "mkntfs", "ntfscp", "ntfsfallocate", "ntfsinfo"},
               "truncate -s 16M disk.img; printf 'label: dos\\n,,7\\n' | sfdisk -q disk.img;"
               " truncate -s 15M part.img; mkntfs -q -F -Q -c 4096 -L Edges part.img >/dev/null 2>&1;"
               " head -c 20000 /dev/urandom > big; head -c 100 /dev/urandom > small; head -c 10 /dev/urandom > holey;"
               " ntfscp -q part.img big big; ntfscp -q part.img small small; ntfscp -q part.img holey holey;"
               " ntfsfallocate -o 65536 -l 4096 part.img /holey >/dev/null 2>&1;"
               " for n in big small holey; do ntfsinfo -F /$n part.img 2>/dev/null | sed -n 's/^Dumping Inode \\([0-9]*\\).*/\\1/p' | head -n 1; done > inodes");
    if (!Ready()) return;
    const std::string inodes = ReadAll(dir_.path() + "/inodes");
    std::sscanf(inodes.c_str(), "%u %u %u", &big_, &small_, &holey_);
    ASSERT_NE(0u, holey_);
  }

  // Patches bytes of the partition at a byte offset, in the disk image.
  void Patch(std::uint64_t offset, const std::vector<std::uint8_t>& bytes) {
    zktest::WriteFileRange(disk_, 2048 * 512ull + offset, bytes.data(), bytes.size());
  }
  NTFS_ATTRIBUTE* OpenData(std::uint32_t record) {
    EXPECT_EQ(ZK_OK, volume_->OpenFrs(record, FRS_MODE_READ_IN_USE, &frs_));
    NTFS_ATTRIBUTE* a = nullptr;
    if (frs_) {
      EXPECT_EQ(ZK_OK, frs_->OpenAttribute(ATTR_MODE_EITHER, ATTR_DATA, 0, nullptr, -1, &a));
    }
    return a;
  }

  std::uint32_t big_ = 0, small_ = 0, holey_ = 0;
};

TEST_F(NtfsLoad, BootSectorFaultsAreRefusedWithTheirCodes) {
  struct Case {
    const char* what;
    std::uint32_t offset;
    std::vector<std::uint8_t> bytes;
    ZKRESULT expected;
  } cases[] = {
      {"short jump", 0, {0xEB}, ZK_OK},
      {"near jump", 0, {0xE9}, ZK_OK},
      {"no jump", 0, {0x00}, ERR_NTFS_BOOT_SIGNATURE},
      {"OEM id", 3, {'N', 'T', 'F', 'T'}, ERR_NTFS_BOOT_SIGNATURE},
      {"sectors per cluster 0", 0x0D, {0}, ERR_NTFS_CLUSTER_SIZE},
      {"sectors per cluster 3", 0x0D, {3}, ERR_NTFS_CLUSTER_SIZE},
      {"bytes per sector 100", 0x0B, {100, 0}, ERR_NTFS_CLUSTER_SIZE},
      {"record size code 2 with 4 KiB clusters", 0x40, {2}, ERR_NTFS_FRS_SIZE},
      {"record size 256", 0x40, {0xF8}, ERR_NTFS_FRS_SIZE},
      {"total sectors of 2^32", 0x28, {0, 0, 0, 0, 1, 0, 0, 0}, ERR_NTFS_CLUSTER_TOO_LARGE},
  };
  for (const Case& c : cases) {
    PlacePartition();
    Patch(c.offset, c.bytes);
    EXPECT_EQ(c.expected, Load()) << c.what;
    if (fs_) {
      EXPECT_EQ(c.expected == ZK_OK, volume_->IsLoaded()) << c.what;
    }
  }
}

TEST_F(NtfsLoad, MftOfFifteenRecordsIsRefusedAndLeavesTheVolumeUnloaded) {
  ASSERT_EQ(ZK_OK, Load());
  // Where record 0's $DATA keeps its data size, in the record as it lies on disk.
  std::vector<std::uint8_t> record(1024);
  ASSERT_EQ(ZK_OK, volume_->ReadFrs(0, record.data(), true));
  const std::uint8_t* data = nullptr;
  ASSERT_EQ(ZK_OK, FindAttribute(record.data(), 1024, ATTR_DATA, 0, nullptr, -1, true, &data));
  const std::uint64_t at = volume_->BootSector().mftLcn * 4096 + (data - record.data()) + 48;
  ASSERT_NE(510u, at % 512);
  std::vector<std::uint8_t> size(8);
  zk::StoreLE64(size.data(), 15 * 1024);
  Patch(at, size);
  EXPECT_EQ(ERR_NTFS_TOO_FEW_RECORDS, Load());
  EXPECT_FALSE(volume_->IsLoaded());
  // A second Init on a sound volume reloads cleanly.
  PlacePartition();
  ASSERT_EQ(ZK_OK, Load());
  EXPECT_EQ(ZK_OK, volume_->Init());
  EXPECT_EQ(ZK_OK, volume_->InitIfNeeded());
  EXPECT_TRUE(volume_->IsLoaded());
}

TEST_F(NtfsLoad, ValuesReadAtTheirEdges) {
  ASSERT_EQ(ZK_OK, Load());
  const std::string big = ReadAll(dir_ / "big");
  NTFS_ATTRIBUTE* a = OpenData(big_);
  ASSERT_NE(nullptr, a);
  ASSERT_TRUE(a->IsNonResident());
  std::vector<std::uint8_t> buffer(20001);
  // 10 bytes across the first cluster boundary come from two clusters of the cache.
  ASSERT_EQ(ZK_OK, a->Read(4090, buffer.data(), 10));
  EXPECT_EQ(big.substr(4090, 10), std::string(buffer.begin(), buffer.begin() + 10));
  ASSERT_EQ(ZK_OK, a->Read(0, buffer.data(), 20000));
  EXPECT_EQ(big, std::string(buffer.begin(), buffer.begin() + 20000));
  EXPECT_EQ(ZK_OK, a->Read(20000, buffer.data(), 0));
  EXPECT_EQ(ERR_NTFS_SEEK, a->Read(20001, buffer.data(), 0));
  EXPECT_EQ(ERR_NTFS_END_OF_FILE, a->Read(19990, buffer.data(), 11));
  std::uint32_t lcn = 0, inCluster = 0, left = 0;
  EXPECT_EQ(ZK_OK, a->MapOffset(20000, &lcn, &inCluster, &left));
  EXPECT_EQ(ERR_NTFS_SEEK, a->MapOffset(20001, &lcn, &inCluster, &left));
  frs_->CloseAttribute(a);
  volume_->CloseFrs(frs_);

  // A resident value: offset and count together must stay inside it.
  a = OpenData(small_);
  ASSERT_NE(nullptr, a);
  EXPECT_FALSE(a->IsNonResident());
  ASSERT_EQ(ZK_OK, a->Read(90, buffer.data(), 10));
  EXPECT_EQ(ReadAll(dir_ / "small").substr(90, 10), std::string(buffer.begin(), buffer.begin() + 10));
  EXPECT_EQ(ERR_NTFS_END_OF_FILE, a->Read(95, buffer.data(), 10));
  EXPECT_EQ(ERR_NTFS_SEEK, a->Read(101, buffer.data(), 0));
  frs_->CloseAttribute(a);
  volume_->CloseFrs(frs_);

  // A hole maps to 722; the allocated cluster past it reads as zeros, being past the initialized
  // size, whatever the disk holds there.
  a = OpenData(holey_);
  ASSERT_NE(nullptr, a);
  EXPECT_EQ(ERR_NTFS_IN_HOLE, a->MapOffset(32768, &lcn, &inCluster, &left));
  ASSERT_EQ(ZK_OK, a->LookupVcn(8, &lcn, &left));
  EXPECT_TRUE(IsHoleLcn(lcn));
  EXPECT_EQ(8u, left);  // the hole covers VCNs 1 to 15
  ASSERT_EQ(ZK_OK, a->LookupVcn(16, &lcn, &left));
  ASSERT_FALSE(IsHoleLcn(lcn));
  const std::vector<std::uint8_t> junk(4096, 0xA5);
  Patch(std::uint64_t{lcn} * 4096, junk);
  ASSERT_EQ(ZK_OK, a->Read(65536, buffer.data(), 4096));
  EXPECT_EQ(std::vector<std::uint8_t>(4096, 0), std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + 4096));
  ASSERT_EQ(ZK_OK, a->Read(0, buffer.data(), 20));
  EXPECT_EQ(ReadAll(dir_ / "holey"), std::string(buffer.begin(), buffer.begin() + 10));
  EXPECT_EQ(std::string(10, '\0'), std::string(buffer.begin() + 10, buffer.begin() + 20));
  frs_->CloseAttribute(a);
  volume_->CloseFrs(frs_);
}

TEST_F(NtfsLoad, LookupsOnDiskAgreeWithTheRunListAndAnswerHolesWithTheRunningLcn) {
  ASSERT_EQ(ZK_OK, Load());
  NTFS_ATTRIBUTE* a = OpenData(holey_);
  ASSERT_NE(nullptr, a);
  // VCN 0 is allocated, 1-15 a hole, 16 allocated again.
  NTFS_ATTRIBUTE::DISK_RUN run;
  ASSERT_EQ(ZK_OK, a->LookupVcnOnDisk(0, &run));
  const std::uint32_t first = run.lcn;
  EXPECT_NE(0u, run.offsetBytes);
  ASSERT_EQ(ZK_OK, a->LookupVcnOnDisk(9, &run));
  EXPECT_EQ(0u, run.offsetBytes);
  EXPECT_EQ(first, run.lcn);  // a hole answers the LCN the runs before it reached
  EXPECT_EQ(7u, run.clustersLeft);
  EXPECT_EQ(15u, run.runLength);
  for (std::uint64_t vcn : {0u, 16u}) {
    std::uint32_t lcn = 0, left = 0;
    ASSERT_EQ(ZK_OK, a->LookupVcn(vcn, &lcn, &left));
    ASSERT_EQ(ZK_OK, a->LookupVcnOnDisk(vcn, &run));
    EXPECT_EQ(lcn, run.lcn);
    EXPECT_EQ(left, run.clustersLeft);
  }
  EXPECT_EQ(ERR_NTFS_NOT_FOUND, a->LookupVcnOnDisk(17, &run));
  NTFS_ATTRIBUTE::RUN_STATISTICS stats;
  ASSERT_EQ(ZK_OK, a->RunStatistics(&stats));
  EXPECT_EQ(2u, stats.count);
  EXPECT_EQ(1u, stats.shortest);
  EXPECT_EQ(1u, stats.longest);
  EXPECT_EQ(std::min(first, run.lcn), stats.lowestLcn);
  frs_->CloseAttribute(a);
  volume_->CloseFrs(frs_);

  // A resident value has no runs.
  a = OpenData(small_);
  ASSERT_NE(nullptr, a);
  EXPECT_EQ(ERR_NTFS_NON_RESIDENT, a->LookupVcnOnDisk(0, &run));
  frs_->CloseAttribute(a);
  volume_->CloseFrs(frs_);
}

TEST_F(NtfsLoad, NewRecordsStartEmptyAndUnknownModesAreRefused) {
  ASSERT_EQ(ZK_OK, Load());
  NTFS_FRS* frs = nullptr;
  ASSERT_EQ(ZK_OK, volume_->OpenFrs(40, FRS_MODE_NEW, &frs));
  const std::uint8_t* r = frs->BaseRecord();
  const FILE_RECORD_HEADER* h = RecordHeader(r);
  EXPECT_EQ(0, std::memcmp(h->magic, "FILE", 4));
  // mkntfs makes version 3.1: the update sequence sits at 48, after the record number.
  EXPECT_EQ(48u, h->usaOffset.Get());
  EXPECT_EQ(3u, h->usaCount.Get());
  EXPECT_EQ(40u, h->recordNumber.Get());
  EXPECT_EQ(1u, h->sequenceNumber.Get());
  EXPECT_EQ(0u, h->flags.Get());
  EXPECT_EQ(56u, h->firstAttributeOffset.Get());
  EXPECT_EQ(64u, h->bytesInUse.Get());
  EXPECT_EQ(1024u, h->bytesAllocated.Get());
  EXPECT_EQ(ATTR_END, zk::LoadLE32(r + 56));
  EXPECT_EQ(NTFS_FRS::kOpen, frs->Flags());
  // The empty record passes the header checks that reading applies to records.
  RECORD_CHECK check;
  check.frsSize = 1024;
  std::vector<std::uint8_t> copy(r, r + 1024);
  EXPECT_EQ(ZK_OK, CheckRecord(copy.data(), check, nullptr));
  volume_->CloseFrs(frs);
  for (std::uint32_t mode : {0u, 5u, 15u}) {
    EXPECT_EQ(ERR_NTFS_BAD_MODE, volume_->OpenFrs(41, mode, &frs)) << mode;
    EXPECT_EQ(nullptr, frs);
  }
}

TEST_F(NtfsLoad, CopyMapRefusesTargetBadSectorsUnderUsedClustersAndLeavesTheVolumeBitmapAlone) {
  ASSERT_EQ(ZK_OK, Load());
  PI* target = volume_->GetPI();
  const Bitmap* own = volume_->GetVolumeBitmap();
  const std::uint32_t usedBefore = own->GetSetCount();
  const std::uint32_t freeCluster = own->GetNextClear(100);
  ASSERT_LT(freeCluster, volume_->GetClusterCount());
  struct Case {
    const char* what;
    std::uint32_t sector;  // absolute, on the target's disk
    ZKRESULT expected;
  } cases[] = {
      {"no bad sector", 0, ZK_OK},
      {"under the boot sector", 2048 + 3, ERR_BAD_SECTORS_IN_RANGE},
      {"under a free cluster", 2048 + freeCluster * 8 + 7, ZK_OK},
      {"before the target", 100, ZK_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SECT_LIST bad;
    if (c.sector) {
      ASSERT_EQ(ZK_OK, bad.Add(c.sector));
    }
    Bitmap* map = nullptr;
    EXPECT_EQ(c.expected, volume_->MarkBadSectors(&map, &bad, target));
    if (c.expected == ZK_OK) {
      ASSERT_NE(nullptr, map);
      EXPECT_NE(own, map);  // a copy of its own, kept by the volume
      EXPECT_EQ(usedBefore, map->GetSetCount());
      EXPECT_EQ(8u, map->GetUnitsPerBit());
    }
    EXPECT_EQ(usedBefore, own->GetSetCount());
  }
}

TEST_F(NtfsLoad, WritesReachTheDiskThroughTheCacheAndAroundIt) {
  ASSERT_EQ(ZK_OK, Load(true));
  std::string big = ReadAll(dir_ / "big");
  NTFS_ATTRIBUTE* a = OpenData(big_);
  ASSERT_NE(nullptr, a);
  // A partial write across a cluster boundary goes through the cache; the cached cluster then gets
  // overwritten whole straight on the disk, and a later partial write must not bring back its old
  // bytes.
  const std::string across(10, 'A'), whole(8192, 'B'), partial(5, 'C');
  ASSERT_EQ(ZK_OK, a->Write(4090, across.data(), 10));
  ASSERT_EQ(ZK_OK, a->Write(0, whole.data(), 8192));
  ASSERT_EQ(ZK_OK, a->Write(4000, partial.data(), 5));
  big.replace(4090, 10, across);
  big.replace(0, 8192, whole);
  big.replace(4000, 5, partial);
  EXPECT_EQ(ERR_NTFS_END_OF_FILE, a->Write(19999, partial.data(), 2));  // never past the data size
  EXPECT_EQ(ERR_NTFS_SEEK, a->Write(20001, partial.data(), 0));
  std::vector<std::uint8_t> back(20000);
  ASSERT_EQ(ZK_OK, a->Read(0, back.data(), 20000));
  EXPECT_TRUE(big == std::string(back.begin(), back.end()));
  frs_->CloseAttribute(a);
  volume_->CloseFrs(frs_);

  // A resident value is replaced whole; the record goes back with its fix-ups.
  a = OpenData(small_);
  ASSERT_NE(nullptr, a);
  const std::string small(100, 'S');
  EXPECT_EQ(ERR_INVALID_PARAMETER, a->Write(0, small.data(), 3));
  ASSERT_EQ(ZK_OK, a->Write(0, small.data(), 100));
  frs_->CloseAttribute(a);
  volume_->CloseFrs(frs_);

  // Past the initialized size: the gap reads as zeros and the initialized size moves to the end.
  a = OpenData(holey_);
  ASSERT_NE(nullptr, a);
  EXPECT_EQ(ERR_NTFS_IN_HOLE, a->Write(8192, partial.data(), 5));
  std::uint32_t lcn = 0, left = 0;
  ASSERT_EQ(ZK_OK, a->LookupVcn(16, &lcn, &left));
  Patch(std::uint64_t{lcn} * 4096, std::vector<std::uint8_t>(4096, 0xA5));  // stale bytes on disk
  ASSERT_EQ(ZK_OK, a->Write(65536 + 100, partial.data(), 5));
  EXPECT_EQ(65536u + 105, a->GetInitializedSize());
  frs_->CloseAttribute(a);
  volume_->CloseFrs(frs_);
  ASSERT_EQ(ZK_OK, volume_->UnInit());

  PlacePartitionBack();
  auto cat = [&](std::uint32_t inode) {
    return zktest::RunCommand(kSbinPath + "ntfscat -i " + std::to_string(inode) + " " + part_ + " 2>/dev/null");
  };
  EXPECT_TRUE(cat(big_) == big);
  EXPECT_TRUE(cat(small_) == small);
  std::string holey = ReadAll(dir_ / "holey") + std::string(65536 + 100 - 10, '\0') + partial;
  holey.resize(65536 + 4096, '\0');
  const std::string holeyNow = cat(holey_);
  EXPECT_EQ(holey.size(), holeyNow.size());
  EXPECT_TRUE(holey == holeyNow);
  int status = 0;
  zktest::RunCommand(kSbinPath + "ntfsfix -n " + part_ + " 2>&1", &status);
  EXPECT_EQ(0, status);
}

TEST_F(NtfsLoad, RecordsAndClustersTakenAndFreedReachTheBitmapsOnDisk) {
  ASSERT_EQ(ZK_OK, Load(true));
  // Records 24 to 26 hold $Extend's files on a fresh volume: 27 is the first free one from 24 and
  // is kept free.
  std::uint32_t record = 0;
  ASSERT_EQ(ZK_OK, volume_->AllocateFrs(false, &record));
  EXPECT_EQ(28u, record);
  ASSERT_EQ(ZK_OK, volume_->AllocateFrs(true, &record));
  EXPECT_EQ(16u, record);
  ASSERT_EQ(ZK_OK, volume_->FreeFrs(16));
  const std::uint32_t freeBefore = volume_->GetFreeClusters();
  const std::uint32_t cluster = volume_->GetVolumeBitmap()->GetNextClear(1000);
  ASSERT_EQ(ZK_OK, volume_->SetClustersUsed(cluster, 3, true));
  EXPECT_EQ(freeBefore - 3, volume_->GetFreeClusters());
  EXPECT_EQ(ERR_NTFS_CLUSTER_PAST_END,
            volume_->SetClustersUsed(static_cast<std::uint32_t>(volume_->GetClusterCount()) - 1, 2, true));
  ASSERT_EQ(ZK_OK, volume_->UnInit());

  PlacePartitionBack();
  const std::string records = zktest::RunCommand(kSbinPath + "ntfscat -i 0 -a 0xb0 " + part_ + " 2>/dev/null");
  ASSERT_GE(records.size(), 4u);
  EXPECT_EQ(0x17, static_cast<std::uint8_t>(records[3]));  // 24-26 as they were, 27 kept free, 28 taken
  EXPECT_EQ(0x00, static_cast<std::uint8_t>(records[2]));  // 16 freed again
  const std::string clusters = zktest::RunCommand(kSbinPath + "ntfscat -i 6 " + part_ + " 2>/dev/null");
  for (std::uint32_t c = cluster; c < cluster + 3; ++c)
    EXPECT_TRUE((static_cast<std::uint8_t>(clusters[c / 8]) >> (c % 8)) & 1) << c;
  // ntfsresize accounts for every cluster and names the three as used by no file.
  const std::string check = zktest::RunCommand(kSbinPath + "ntfsresize -i -f -n " + part_ + " 2>&1");
  EXPECT_NE(std::string::npos, check.find("extra cluster")) << check;
}

TEST_F(NtfsLoad, MirrorFollowsTheFirstRecordsAndBitmapWritesFailLoudly) {
  ASSERT_EQ(ZK_OK, Load(true));
  // A new label of the same length, written into $Volume's record.
  ASSERT_EQ(ZK_OK, volume_->OpenFrs(3, FRS_MODE_READ_IN_USE, &frs_));
  NTFS_ATTRIBUTE* name = nullptr;
  ASSERT_EQ(ZK_OK, frs_->OpenAttribute(ATTR_MODE_RESIDENT, ATTR_VOLUME_NAME, 0, nullptr, -1, &name));
  const char16_t label[] = u"Lines";
  ASSERT_EQ(ZK_OK, name->Write(0, label, 10));
  frs_->CloseAttribute(name);
  ASSERT_EQ(ZK_OK, frs_->Write());
  volume_->CloseFrs(frs_);
  PlacePartitionBack();
  int status = 0;
  zktest::RunCommand(kSbinPath + "ntfsfix -n " + part_ + " 2>&1", &status);
  EXPECT_NE(0, status);  // $MFTMirr no longer matches
  std::uint32_t mirror = 0;
  ASSERT_EQ(ZK_OK, volume_->UpdateMftMirror(&mirror));
  EXPECT_NE(0u, mirror);
  PlacePartitionBack();
  const std::string fixed = zktest::RunCommand(kSbinPath + "ntfsfix -n " + part_ + " 2>&1", &status);
  EXPECT_EQ(0, status) << fixed;
  EXPECT_NE(std::string::npos, zktest::RunCommand(kSbinPath + "ntfsinfo -m " + part_ + " 2>/dev/null").find("Volume Name: Lines"));

  // On a disk opened read-only the changed bitmap cannot be written: UnInit says so.
  ASSERT_EQ(ZK_OK, Load(false));
  const std::uint32_t cluster = volume_->GetVolumeBitmap()->GetNextClear(1000);
  ASSERT_EQ(ZK_OK, volume_->SetClustersUsed(cluster, 1, true));
  EXPECT_NE(ZK_OK, volume_->UnInit());
  EXPECT_FALSE(volume_->IsLoaded());
}

TEST_F(NtfsLoad, FilesGrowAndShrinkByClustersThatTheToolsAccountFor) {
  auto accounted = [&](const std::string& when) {
    PlacePartitionBack();
    int status = 0;
    const std::string out = zktest::RunCommand(kSbinPath + "ntfsresize -i -f -n " + part_ + " 2>&1", &status);
    EXPECT_EQ(0, status) << when << "\n" << out;
    EXPECT_EQ(std::string::npos, out.find("cluster in $Bitmap")) << when << "\n" << out;
  };
  auto cat = [&](std::uint32_t inode) {
    return zktest::RunCommand(kSbinPath + "ntfscat -i " + std::to_string(inode) + " " + part_ + " 2>/dev/null");
  };
  // 20,000 bytes in five clusters grow to 40,960 in ten; a cluster taken in between makes the new
  // clusters a second run.
  ASSERT_EQ(ZK_OK, Load(true));
  NTFS_ATTRIBUTE* a = OpenData(big_);
  ASSERT_NE(nullptr, a);
  std::uint32_t lcn = 0, left = 0;
  ASSERT_EQ(ZK_OK, a->LookupVcn(4, &lcn, &left));
  // The cluster right after the file is taken for the while, when it is free.
  const bool block = !volume_->GetVolumeBitmap()->IsSet(lcn + 1);
  if (block) {
    ASSERT_EQ(ZK_OK, volume_->SetClustersUsed(lcn + 1, 1, true));
  }
  EXPECT_EQ(ERR_INVALID_PARAMETER, a->AddClusts(0));
  ASSERT_EQ(ZK_OK, a->AddClusts(5));
  std::uint32_t runs = 0;
  a->Runs(&runs);
  EXPECT_GE(runs, 2u);
  ASSERT_EQ(ZK_OK, a->SetSizes(40960, ~0ull, 20000, false));
  std::string big = ReadAll(dir_ / "big");
  const std::string tail(40960 - 20000, 'T');
  ASSERT_EQ(ZK_OK, a->Write(20000, tail.data(), static_cast<std::uint32_t>(tail.size())));
  big += tail;
  frs_->CloseAttribute(a);
  ASSERT_EQ(ZK_OK, volume_->CloseFrs(frs_));
  if (block) {
    ASSERT_EQ(ZK_OK, volume_->SetClustersUsed(lcn + 1, 1, false));
  }
  ASSERT_EQ(ZK_OK, volume_->UnInit());
  accounted("after growing");
  EXPECT_TRUE(cat(big_) == big);
  const std::string info = zktest::RunCommand(kSbinPath + "ntfsinfo -F /big " + part_ + " 2>/dev/null");
  EXPECT_NE(std::string::npos, info.find("Data size:\t\t 40960")) << info;       // $DATA
  EXPECT_NE(std::string::npos, info.find("Allocated Size:\t\t 40960")) << info;  // its $FILE_NAME

  // Back to two clusters: the rest is free again.
  ASSERT_EQ(ZK_OK, Load(true));
  const std::uint32_t freeBefore = volume_->GetFreeClusters();
  a = OpenData(big_);
  ASSERT_NE(nullptr, a);
  EXPECT_EQ(ERR_NTFS_NOT_FOUND, a->Truncate(11));
  ASSERT_EQ(ZK_OK, a->Truncate(2));
  ASSERT_EQ(ZK_OK, a->SetSizes(8192, 8192, ~0ull, true));
  frs_->CloseAttribute(a);
  ASSERT_EQ(ZK_OK, volume_->CloseFrs(frs_));
  EXPECT_EQ(freeBefore + 8, volume_->GetFreeClusters());
  ASSERT_EQ(ZK_OK, volume_->UnInit());
  accounted("after truncating");
  EXPECT_TRUE(cat(big_) == big.substr(0, 8192));
}

TEST_F(NtfsLoad, BadClustersSitAtTheirOwnVcnAndLeaveTheImage) {
  ASSERT_EQ(ZK_OK, Load(true));
  std::uint64_t count = 0;
  // Cluster 0 counts like any other.
  SECT_LIST first;
  ASSERT_EQ(ZK_OK, first.Add(3));
  ASSERT_EQ(ZK_OK, volume_->AddBadSectors(&first));
  ASSERT_EQ(ZK_OK, volume_->CountBadClusters(&count));
  EXPECT_EQ(1u, count);
  SECT_LIST listed;
  ASSERT_EQ(ZK_OK, volume_->GetBadSectors(&listed));
  EXPECT_EQ(8u, listed.GetCount());
  EXPECT_EQ(0u, listed.GetSector(0));
  ASSERT_EQ(ZK_OK, volume_->ClearBadClusters());
  ASSERT_EQ(ZK_OK, volume_->CountBadClusters(&count));
  EXPECT_EQ(0u, count);

  // Two sectors of one cluster and one of the next: one run of two clusters.
  const std::uint32_t x = volume_->GetVolumeBitmap()->GetNextClear(2000);
  ASSERT_FALSE(volume_->GetVolumeBitmap()->IsSet(x + 1));
  SECT_LIST bad;
  for (std::uint32_t s : {x * 8 + 1, x * 8 + 5, (x + 1) * 8}) ASSERT_EQ(ZK_OK, bad.Add(s));
  ASSERT_EQ(ZK_OK, volume_->AddBadSectors(&bad));
  ASSERT_EQ(ZK_OK, volume_->CountBadClusters(&count));
  EXPECT_EQ(2u, count);
  EXPECT_TRUE(volume_->GetVolumeBitmap()->IsSet(x));
  Bitmap* map = nullptr;
  ASSERT_EQ(ZK_OK, volume_->GenerateBitmap(&map, 0x13));
  std::unique_ptr<Bitmap> owned(map);
  EXPECT_FALSE(map->IsSet(x));
  EXPECT_FALSE(map->IsSet(x + 1));
  ASSERT_EQ(ZK_OK, volume_->UnInit());
  PlacePartitionBack();
  int status = 0;
  // ntfsresize accounts every cluster, then declines a volume with bad sectors.
  const std::string check = zktest::RunCommand(kSbinPath + "ntfsresize -i -f -n " + part_ + " 2>&1", &status);
  EXPECT_EQ(std::string::npos, check.find("mismatch")) << check;
  EXPECT_NE(std::string::npos, check.find("2 bad sectors")) << check;
  char run[64];
  std::snprintf(run, sizeof(run), "0x%x\t\t0x%x\t\t0x2", x, x);
  const std::string record = zktest::RunCommand(kSbinPath + "ntfsinfo -v -i 8 " + part_ + " 2>/dev/null");
  EXPECT_NE(std::string::npos, record.find(run)) << record;

  // After a copy the target's own bad sectors replace the list (absolute sectors of its disk).
  ASSERT_EQ(ZK_OK, Load(true));
  SECT_LIST target;
  ASSERT_EQ(ZK_OK, target.Add(2048 + (x + 5) * 8));
  ASSERT_EQ(ZK_OK, volume_->ResetBadClusters(&target));
  ASSERT_EQ(ZK_OK, volume_->CountBadClusters(&count));
  EXPECT_EQ(1u, count);
  EXPECT_FALSE(volume_->GetVolumeBitmap()->IsSet(x));
  EXPECT_TRUE(volume_->GetVolumeBitmap()->IsSet(x + 5));
  ASSERT_EQ(ZK_OK, volume_->UnInit());
  PlacePartitionBack();
  const std::string again = zktest::RunCommand(kSbinPath + "ntfsresize -i -f -n " + part_ + " 2>&1", &status);
  EXPECT_EQ(std::string::npos, again.find("mismatch")) << again;
  EXPECT_NE(std::string::npos, again.find("at least 1 bad sector")) << again;
  const std::string clusters = zktest::RunCommand(kSbinPath + "ntfscat -i 6 " + part_ + " 2>/dev/null");
  auto used = [&](std::uint32_t c) { return (static_cast<std::uint8_t>(clusters[c / 8]) >> (c % 8)) & 1; };
  EXPECT_FALSE(used(x));
  EXPECT_FALSE(used(x + 1));
  EXPECT_TRUE(used(x + 5));
}

TEST_F(NtfsLoad, MovedClustersKeepTheFileWhole) {
  ASSERT_EQ(ZK_OK, Load(true));
  NTFS_ATTRIBUTE* a = OpenData(big_);
  ASSERT_NE(nullptr, a);
  std::uint32_t lcn = 0, left = 0;
  ASSERT_EQ(ZK_OK, a->LookupVcn(0, &lcn, &left));
  ASSERT_EQ(5u, left);  // one run of five clusters
  // A free stretch of twelve clusters to move into.
  const Bitmap* map = volume_->GetVolumeBitmap();
  std::uint32_t to = map->GetNextClear(1000);
  while (map->GetNextSet(to) < to + 12) to = map->GetNextClear(map->GetNextSet(to));
  EXPECT_EQ(ERR_INVALID_PARAMETER, a->MoveClusters(lcn, to, 6));          // one more than the file holds
  EXPECT_EQ(ERR_INVALID_PARAMETER, a->MoveClusters(lcn, 0, 5));           // onto the boot sector
  ASSERT_EQ(ZK_OK, a->MoveClusters(lcn + 1, to, 3));                        // the middle: three runs
  std::uint32_t runs = 0;
  a->Runs(&runs);
  EXPECT_EQ(3u, runs);
  ASSERT_EQ(ZK_OK, a->MoveClusters(lcn, to + 5, 1));
  ASSERT_EQ(ZK_OK, a->MoveClusters(to, to + 2, 3));  // overlapping, upwards: copied from the end
  EXPECT_TRUE(map->IsSet(to + 4));
  EXPECT_FALSE(map->IsSet(to));
  EXPECT_FALSE(map->IsSet(lcn));
  std::vector<std::uint8_t> back(20000);
  ASSERT_EQ(ZK_OK, a->Read(0, back.data(), 20000));
  EXPECT_TRUE(ReadAll(dir_ / "big") == std::string(back.begin(), back.end()));
  frs_->CloseAttribute(a);
  ASSERT_EQ(ZK_OK, volume_->CloseFrs(frs_));
  ASSERT_EQ(ZK_OK, volume_->UnInit());
  PlacePartitionBack();
  int status = 0;
  const std::string check = zktest::RunCommand(kSbinPath + "ntfsresize -i -f -n " + part_ + " 2>&1", &status);
  EXPECT_EQ(0, status) << check;
  EXPECT_TRUE(zktest::RunCommand(kSbinPath + "ntfscat -i " + std::to_string(big_) + " " + part_ + " 2>/dev/null") ==
              ReadAll(dir_ / "big"));
}

TEST_F(NtfsLoad, AttributesAddedAndRemovedKeepTheRecordInOrder) {
  ASSERT_EQ(ZK_OK, Load(true));
  ASSERT_EQ(ZK_OK, volume_->OpenFrs(small_, FRS_MODE_READ_IN_USE, &frs_));
  // A handle open before the inserts must follow its attribute as the record changes.
  NTFS_ATTRIBUTE* data = nullptr;
  ASSERT_EQ(ZK_OK, frs_->OpenAttribute(ATTR_MODE_EITHER, ATTR_DATA, 0, nullptr, -1, &data));
  const char note[] = "a note of 25 bytes here!";
  ASSERT_EQ(ZK_OK, frs_->AddResidentAttribute(ATTR_DATA, 4, u"note", note, sizeof(note)));
  ASSERT_EQ(ZK_OK, frs_->AddNonResidentAttribute(ATTR_DATA, 5, u"empty"));
  std::uint8_t* objectId = nullptr;
  const std::uint8_t id[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  ASSERT_EQ(ZK_OK, frs_->AddResidentAttribute(0x40, 0, nullptr, id, 16, &objectId));
  std::vector<std::uint8_t> value(100);
  ASSERT_EQ(ZK_OK, data->Read(0, value.data(), 100));
  EXPECT_EQ(ReadAll(dir_ / "small"), std::string(value.begin(), value.end()));
  std::vector<std::uint8_t> huge(2000);
  std::uint8_t* none = nullptr;
  EXPECT_EQ(ERR_NTFS_ATTRIBUTE_DATA, frs_->AddResidentAttribute(ATTR_DATA, 1, u"x", huge.data(), 2000, &none));
  RECORD_CHECK check;
  check.frsSize = 1024;
  std::vector<std::uint8_t> copy(frs_->BaseRecord(), frs_->BaseRecord() + 1024);
  EXPECT_EQ(ZK_OK, CheckRecord(copy.data(), check, nullptr));  // types in order, ids below the next id
  ASSERT_EQ(ZK_OK, frs_->RemoveAttribute(objectId));
  frs_->CloseAttribute(data);
  ASSERT_EQ(ZK_OK, volume_->CloseFrs(frs_));
  ASSERT_EQ(ZK_OK, volume_->UnInit());

  PlacePartitionBack();
  const std::string prefix = kSbinPath + "ntfscat -i " + std::to_string(small_) + " ";
  EXPECT_EQ(std::string(note, sizeof(note)), zktest::RunCommand(prefix + "-n note " + part_ + " 2>/dev/null"));
  EXPECT_EQ(ReadAll(dir_ / "small"), zktest::RunCommand(prefix + part_ + " 2>/dev/null"));
  const std::string info = zktest::RunCommand(kSbinPath + "ntfsinfo -v -i " + std::to_string(small_) + " " + part_ + " 2>/dev/null");
  EXPECT_NE(std::string::npos, info.find("empty")) << info;
  EXPECT_EQ(std::string::npos, info.find("$OBJECT_ID")) << info;
  int status = 0;
  const std::string resize = zktest::RunCommand(kSbinPath + "ntfsresize -i -f -n " + part_ + " 2>&1", &status);
  EXPECT_EQ(0, status) << resize;
}

TEST_F(NtfsLoad, SystemRecordsAreBuiltWithTheirStandardAttributes) {
  // Record 4 as the volume would build it, looked at in memory on a read-only disk.
  ASSERT_EQ(ZK_OK, Load(false));
  ASSERT_EQ(ZK_OK, volume_->OpenFrs(4, FRS_MODE_SYSTEM, &frs_));
  EXPECT_EQ(NTFS_FRS::kOpen | NTFS_FRS::kInUse, frs_->Flags() & 0x07);
  const std::uint8_t* r = frs_->BaseRecord();
  EXPECT_EQ(FRS_FLAG_IN_USE, RecordHeader(r)->flags.Get());
  const std::uint8_t* a = nullptr;
  ASSERT_EQ(ZK_OK, FindAttribute(r, 1024, ATTR_STANDARD_INFORMATION, 0, nullptr, -1, false, &a));
  const std::uint8_t* value = nullptr;
  std::uint32_t length = 0;
  ASSERT_EQ(ZK_OK, ResidentValue(a, &value, &length));
  EXPECT_EQ(72u, length);  // version 3.1: with the security id
  EXPECT_EQ(6u, zk::LoadLE32(value + 32));
  ASSERT_EQ(ZK_OK, FindAttribute(r, 1024, ATTR_FILE_NAME, 0, nullptr, -1, false, &a));
  ASSERT_EQ(ZK_OK, ResidentValue(a, &value, &length));
  const auto* name = reinterpret_cast<const FILE_NAME_VALUE*>(value);
  EXPECT_EQ(5u, name->parentRecord.Get());
  EXPECT_EQ(5u, name->parentSequence.Get());
  EXPECT_EQ(36000u, name->allocatedSize.Get());
  EXPECT_EQ(36864u, name->dataSize.Get());
  EXPECT_EQ(3u, name->nameSpace);
  EXPECT_EQ(std::u16string(u"$AttrDef"), std::u16string(reinterpret_cast<const char16_t*>(value + 66), name->nameLength));
  EXPECT_EQ(ERR_NTFS_NO_ATTRIBUTE, FindAttribute(r, 1024, ATTR_SECURITY_DESCRIPTOR, 0, nullptr, -1, false, &a));
  RECORD_CHECK check;
  check.frsSize = 1024;
  std::vector<std::uint8_t> copy(r, r + 1024);
  EXPECT_EQ(ZK_OK, CheckRecord(copy.data(), check, nullptr));
  EXPECT_NE(ZK_OK, volume_->CloseFrs(frs_));  // nothing reaches a read-only disk

  // A record past the system area gets no name; written, the host's tools read it.
  ASSERT_EQ(ZK_OK, Load(true));
  ASSERT_EQ(ZK_OK, volume_->OpenFrs(30, FRS_MODE_SYSTEM, &frs_));
  EXPECT_EQ(ERR_NTFS_NO_ATTRIBUTE, FindAttribute(frs_->BaseRecord(), 1024, ATTR_FILE_NAME, 0, nullptr, -1, false, &a));
  ASSERT_EQ(ZK_OK, volume_->CloseFrs(frs_));
  ASSERT_EQ(ZK_OK, volume_->UnInit());
  PlacePartitionBack();
  const std::string info = zktest::RunCommand(kSbinPath + "ntfsinfo -v -i 30 " + part_ + " 2>&1");
  EXPECT_NE(std::string::npos, info.find("$STANDARD_INFORMATION")) << info;
  EXPECT_NE(std::string::npos, info.find("HIDDEN")) << info;
}

TEST_F(NtfsLoad, MftGrowsWhenItsRecordsRunOut) {
  ASSERT_EQ(ZK_OK, Load(true));
  const std::uint32_t before = volume_->GetRecordCount();
  // Take every free record, then some more: $MFT grows by whole groups of eight.
  std::vector<std::uint32_t> taken;
  for (std::uint32_t i = 0; i < before + 10; ++i) {
    std::uint32_t record = 0;
    ASSERT_EQ(ZK_OK, volume_->AllocateFrs(false, &record)) << i;
    taken.push_back(record);
  }
  const std::uint32_t last = taken.back();
  taken.pop_back();
  for (std::uint32_t record : taken) ASSERT_EQ(ZK_OK, volume_->FreeFrs(record));
  EXPECT_GT(volume_->GetRecordCount(), before);
  EXPECT_EQ(0u, volume_->GetRecordCount() % 8);
  EXPECT_LT(last, volume_->GetRecordCount());
  // A record in the new part holds a real file record.
  ASSERT_EQ(ZK_OK, volume_->OpenFrs(last, FRS_MODE_SYSTEM, &frs_));
  ASSERT_EQ(ZK_OK, volume_->CloseFrs(frs_));
  ASSERT_EQ(ZK_OK, volume_->UpdateMftMirror(nullptr));
  const std::uint32_t records = volume_->GetRecordCount();
  ASSERT_EQ(ZK_OK, volume_->UnInit());
  PlacePartitionBack();
  const std::string info = zktest::RunCommand(kSbinPath + "ntfsinfo -v -i " + std::to_string(last) + " " + part_ + " 2>&1");
  EXPECT_NE(std::string::npos, info.find("$STANDARD_INFORMATION")) << info;
  int status = 0;
  const std::string fix = zktest::RunCommand(kSbinPath + "ntfsfix -n " + part_ + " 2>&1", &status);
  EXPECT_EQ(0, status) << fix;
  const std::string check = zktest::RunCommand(kSbinPath + "ntfsresize -i -f -n " + part_ + " 2>&1", &status);
  EXPECT_EQ(0, status) << check;
  // Our own load sees the grown $MFT.
  ASSERT_EQ(ZK_OK, Load(false));
  EXPECT_EQ(records, volume_->GetRecordCount());
}

TEST_F(NtfsLoad, ClusterCacheEvictsTheOldestAndDropsInvalidatedClusters) {
  ASSERT_EQ(ZK_OK, Load());
  std::uint8_t* bytes = nullptr;
  std::uint32_t slot = 99;
  // Sixteen clusters read one after the other fill the sixteen slots, whatever loading left there.
  std::uint32_t slots[16];
  for (std::uint32_t c = 0; c < 16; ++c) ASSERT_EQ(ZK_OK, volume_->GetCluster(100 + c, &bytes, &slots[c]));
  EXPECT_EQ(16u, std::set<std::uint32_t>(slots, slots + 16).size());
  ASSERT_EQ(ZK_OK, volume_->GetCluster(100, &bytes, &slot));  // read again: the youngest now
  ASSERT_EQ(ZK_OK, volume_->GetCluster(116, &bytes, &slot));  // a 17th cluster
  EXPECT_EQ(slots[1], slot);                                  // took the oldest slot, cluster 101's
  ASSERT_EQ(ZK_OK, volume_->GetCluster(100, &bytes, &slot));
  EXPECT_EQ(slots[0], slot);

  // A write that bypasses the cache makes the cached copy stale until it is invalidated.
  const std::vector<std::uint8_t> fresh(4096, 0x3C);
  Patch(110 * 4096ull, fresh);
  ASSERT_EQ(ZK_OK, volume_->GetCluster(110, &bytes, &slot));
  EXPECT_NE(0x3C, bytes[0]);
  volume_->InvalidateClusters(105, 10);
  ASSERT_EQ(ZK_OK, volume_->GetCluster(110, &bytes, &slot));
  EXPECT_EQ(0x3C, bytes[0]);
  EXPECT_EQ(ERR_NTFS_CLUSTER_PAST_END, volume_->GetCluster(static_cast<std::uint32_t>(volume_->GetClusterCount()), &bytes, &slot));
}

TEST_F(NtfsLoad, SerialHiddenSectorsAndGeometryGoToBothBootSectors) {
  ASSERT_EQ(ZK_OK, Load(true));
  const std::uint32_t sectors = volume_->GetPI()->sectorCount;
  auto boot = [&](std::uint32_t sector) { return zktest::ReadFileRange(disk_, (2048ull + sector) * 512, 512); };
  ASSERT_EQ(ZK_OK, volume_->SetSerialNumber(0x12345678));
  EXPECT_EQ(0x12345678u, volume_->GetSerialNumber());
  ASSERT_EQ(ZK_OK, volume_->SetSerialNumber(0));
  const std::uint32_t fresh = volume_->GetSerialNumber();
  EXPECT_NE(0x12345678u, fresh);
  ASSERT_EQ(ZK_OK, volume_->UpdateHiddenSectors());
  ASSERT_EQ(ZK_OK, volume_->SetGeometry(16, 32));
  for (std::uint32_t sector : {0u, sectors - 1}) {
    SCOPED_TRACE(sector);
    const auto b = boot(sector);
    EXPECT_EQ(fresh, zk::LoadLE32(&b[0x48]));
    EXPECT_EQ(0u, zk::LoadLE32(&b[0x4C]));
    EXPECT_EQ(2048u, zk::LoadLE32(&b[0x1C]));  // a primary partition: its start sector
    EXPECT_EQ(32u, zk::LoadLE16(&b[0x18]));
    EXPECT_EQ(16u, zk::LoadLE16(&b[0x1A]));
  }
  // The host's tools see the new serial.
  PlacePartitionBack();
  const std::string uuid = zktest::RunCommand("blkid -p -o value -s UUID " + part_);
  char expected[9];
  std::snprintf(expected, sizeof(expected), "%08X", fresh);
  EXPECT_EQ(std::string("00000000") + expected, uuid.substr(0, 16));
}

}  // namespace
