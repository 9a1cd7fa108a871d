// zkShrinkNtfsOnTheFly driven as a restore or a copy into less room drives it, with run lists made
// here: a mkntfs volume (defaults) on an sfdisk disk, filled by ntfscp and thinned so that data
// sits high; the used clusters beyond a new end are copied into free clusters below it (the first
// few hundred one by one into every other free cluster, so that a file's runs no longer fit its
// record), the partition is cut to the new size, and the volume is finished. Judged by ntfsresize
// -i -f, ntfsfix -n, the backup boot sector in the new last sector and ntfscat of every file; lists
// that do not fit the volume are refused with the disk unchanged.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "disk/partition_tables.h"
#include "engine/fs/copy_extent.h"
#include "engine/fs/ntfs/ntfs_shrink_on_the_fly.h"
#include "foundation/bitmap.h"
#include "tests/engine/fs/ntfs/ntfs_disk_fixture.h"
#include "tests/support/run_command.h"

namespace {

constexpr int kFiles = 40;

class NtfsShrinkOnTheFly : public zktest::NtfsDiskFixture {
 protected:
  // A 64 MiB disk with one partition from 1 MiB to its end; 40 files of 1 MiB, every other one
  // then cut to nothing.
  void MakeThinned() {
    MakeVolume({"sfdisk", "mkntfs", "ntfscp", "ntfscat", "ntfsresize", "ntfsfix", "ntfstruncate", "ntfsls"},
               "truncate -s 64M disk.img; printf 'label: dos\\n,,7\\n' | sfdisk -q disk.img;"
               "truncate -s $((63 * 1048576)) part.img;"
               "mkntfs -q -F -Q -p 2048 part.img >/dev/null 2>&1; mkdir -p src;"
               "i=0; while [ $i -lt 40 ]; do head -c 1048576 /dev/urandom > src/f$i;"
               " ntfscp -q part.img src/f$i f$i; i=$((i+1)); done;"
               "i=0; while [ $i -lt 40 ]; do ino=$(ntfsls -i part.img | awk -v n=f$i '$2 == n {print $1}');"
               " ntfstruncate part.img $ino 0 >/dev/null; : > src/f$i; i=$((i+2)); done");
  }
  int Tool(const std::string& command, std::string* out) {
    int status = 0;
    *out = zktest::RunCommand(zktest::kNtfsSbinPath + command + " 2>&1", &status);
    return status;
  }
  std::uint64_t PartitionSectors() {
    std::string out;
    Tool("sfdisk -d " + disk_ + " | sed -n 's/.*size= *\\([0-9]*\\),.*/\\1/p'", &out);
    return std::stoull(out);
  }

  // The lists of a data copy into less room: every used cluster from `first` on goes to the next
  // free cluster below `end`; the first `scatter` of them to every other free cluster. With
  // `copy` the clusters' data is copied there too.
  void MoveAbove(std::uint32_t first, std::uint32_t end, std::uint32_t scatter, bool copy, COPY_EXTENT_LIST* from,
                 COPY_EXTENT_LIST* to) {
    const Bitmap* map = volume_->GetVolumeBitmap();
    const auto clusters = static_cast<std::uint32_t>(volume_->GetClusterCount());
    std::vector<std::uint8_t> data(volume_->GetBytesPerCluster());
    std::uint32_t cursor = 0, placed = 0;
    bool failed = false;
    for (std::uint32_t c = first; c < clusters; ++c) {
      if (!map->IsSet(c)) continue;
      std::uint32_t target = map->GetNextClear(cursor);
      ASSERT_LT(target, end) << "no free cluster below the end is left";
      cursor = target + (placed++ < scatter ? 2 : 1);
      if (copy) {
        ASSERT_EQ(ZK_OK, volume_->ReadClusters(c, 1, data.data()));
        ASSERT_EQ(ZK_OK, volume_->WriteClusters(target, 1, data.data()));
      }
      from->Append(c, 1, &failed);
      to->Append(target, 1, &failed);
      ASSERT_FALSE(failed);
    }
  }
  // The first used cluster at or after `from`.
  std::uint32_t UsedFrom(std::uint32_t from) {
    return volume_->GetVolumeBitmap()->GetNextSet(from);
  }
};

// The end falls on a cluster in use that stays in place (the backup boot sector's cluster, moved
// here); the clusters beyond it were moved, some so scattered that their file's runs go to
// extension records. Every file reads back the same from the volume at its new size.
TEST_F(NtfsShrinkOnTheFly, FinishesAVolumeWhoseClustersBeyondTheEndWereMoved) {
  MakeThinned();
  if (!Ready()) return;
  ASSERT_EQ(ZK_OK, Load(true));
  const std::uint32_t spc = volume_->GetSectorsPerCluster();
  const std::uint32_t old = pi_->sectorCount;
  // The new cluster count: the first cluster in use from 38 MiB on, which then holds the new
  // last sector.
  const std::uint32_t clusters = UsedFrom(38u * 1048576u / volume_->GetBytesPerCluster());
  ASSERT_LT(clusters, volume_->GetClusterCount());
  const std::uint32_t sectors = (clusters + 1) * spc;
  COPY_EXTENT_LIST from, to;
  MoveAbove(clusters + 1, clusters, 300, true, &from, &to);
  if (HasFailure()) return;
  ASSERT_NE(nullptr, from.Head()) << "nothing lies beyond the end";
  CloseFileSystem(fs_);
  fs_ = nullptr;
  // As a restore or a copy leaves it: the data in a partition of the new size.
  ASSERT_EQ(ZK_OK, SetPartitionSize(pi_, sectors));
  ASSERT_EQ(ZK_OK, OpenFileSystem(pi_, &fs_, 0, FS_NTFS));
  volume_ = dynamic_cast<NTFS_FILESYSTEM*>(fs_);
  ASSERT_NE(nullptr, volume_);
  ASSERT_EQ(ZK_OK, zkShrinkNtfsOnTheFly(volume_, sectors, old, from.Head(), to.Head()));
  CloseFileSystem(fs_);
  fs_ = nullptr;
  zkLibClose();

  std::string out;
  ASSERT_EQ(sectors, PartitionSectors());
  Tool("dd if=" + disk_ + " of=" + part_ + " bs=512 skip=2048 count=" + std::to_string(sectors) + " status=none", &out);
  EXPECT_EQ(0, Tool("ntfsresize -i -f " + part_, &out)) << out;
  EXPECT_EQ(0, Tool("ntfsfix -n " + part_, &out)) << out;
  EXPECT_EQ(0, Tool("cmp -n 512 " + part_ + " " + part_ + " 0 " + std::to_string((std::uint64_t{sectors} - 1) * 512), &out))
      << "the backup boot sector is not the last sector";
  int spread = 0;
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "f" + std::to_string(i);
    EXPECT_EQ(0, Tool("ntfscat " + part_ + " " + name + " | cmp - " + dir_.path() + "/src/" + name, &out))
        << name << ": " << out;
    Tool("ntfsinfo -v -F " + name + " " + part_, &out);
    if (out.find("$ATTRIBUTE_LIST") != std::string::npos) ++spread;
  }
  EXPECT_GT(spread, 0) << "no file's runs went to extension records";
}

// Lists that do not fit the volume are refused before anything is written.
TEST_F(NtfsShrinkOnTheFly, ListsThatDoNotFitTheVolumeAreRefusedWithTheDiskUnchanged) {
  MakeThinned();
  if (!Ready()) return;
  const struct {
    const char* name;
    int change;  // what is done to the right lists
    ZKRESULT expected;
  } cases[] = {
      {"a moved-to run already in use", 0, 506},
      {"a moved-to run past the new end", 1, 506},
      {"lists of different lengths", 2, 1547},
      {"a used cluster beyond the end in no list", 3, 1547},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(ZK_OK, Load(true));
    const std::uint32_t spc = volume_->GetSectorsPerCluster();
    const std::uint32_t old = pi_->sectorCount;
    const std::uint32_t clusters = 40u * 1048576u / volume_->GetBytesPerCluster();
    COPY_EXTENT_LIST from, to;
    MoveAbove(clusters, clusters, 0, false, &from, &to);
    if (HasFailure()) return;
    ASSERT_NE(nullptr, from.Head());
    COPY_EXTENT* f = from.Head();
    COPY_EXTENT* t = to.Head();
    switch (c.change) {
      case 0: t->firstBlock = 0; break;  // $Boot's cluster
      case 1: t->firstBlock = clusters + 1; break;
      case 2: t->blockCount -= 1; break;
      case 3:
        // The last cluster moved is left out of both lists.
        while (f->next) f = f->next;
        while (t->next) t = t->next;
        --f->blockCount;
        --t->blockCount;
        break;
    }
    CloseFileSystem(fs_);
    fs_ = nullptr;
    const std::string before = zktest::ReadWholeFile(disk_);
    ASSERT_EQ(ZK_OK, OpenFileSystem(pi_, &fs_, 0, FS_NTFS));
    volume_ = dynamic_cast<NTFS_FILESYSTEM*>(fs_);
    ASSERT_NE(nullptr, volume_);
    EXPECT_EQ(c.expected, zkShrinkNtfsOnTheFly(volume_, clusters * spc + 1, old, from.Head(), to.Head()));
    CloseFileSystem(fs_);
    fs_ = nullptr;
    zkLibClose();
    EXPECT_TRUE(before == zktest::ReadWholeFile(disk_)) << "the disk changed";
  }
}

// Less room by fewer sectors than a cluster: the clusters stay, the boot sector gives the new
// total and its backup goes to the new last sector.
TEST_F(NtfsShrinkOnTheFly, LessThanAClusterMovesTheBackupBootSector) {
  MakeThinned();
  if (!Ready()) return;
  ASSERT_EQ(ZK_OK, Load(true));
  const std::uint32_t old = pi_->sectorCount;
  const std::uint64_t clusters = volume_->GetClusterCount();
  const std::uint32_t spc = volume_->GetSectorsPerCluster();
  // The last sector that keeps every cluster and the backup boot sector behind them.
  const auto sectors = static_cast<std::uint32_t>(clusters * spc + 1);
  ASSERT_LT(sectors, old);
  CloseFileSystem(fs_);
  fs_ = nullptr;
  ASSERT_EQ(ZK_OK, SetPartitionSize(pi_, sectors));
  ASSERT_EQ(ZK_OK, OpenFileSystem(pi_, &fs_, 0, FS_NTFS));
  volume_ = dynamic_cast<NTFS_FILESYSTEM*>(fs_);
  ASSERT_NE(nullptr, volume_);
  ASSERT_EQ(ZK_OK, zkShrinkNtfsOnTheFly(volume_, sectors, old, nullptr, nullptr));
  CloseFileSystem(fs_);
  fs_ = nullptr;
  zkLibClose();
  std::string out;
  ASSERT_EQ(sectors, PartitionSectors());
  Tool("dd if=" + disk_ + " of=" + part_ + " bs=512 skip=2048 count=" + std::to_string(sectors) + " status=none", &out);
  EXPECT_EQ(0, Tool("ntfsresize -i -f " + part_, &out)) << out;
  EXPECT_EQ(0, Tool("ntfsfix -n " + part_, &out)) << out;
  EXPECT_EQ(0, Tool("cmp -n 512 " + part_ + " " + part_ + " 0 " + std::to_string((std::uint64_t{sectors} - 1) * 512), &out))
      << "the backup boot sector is not the last sector";
  EXPECT_EQ(0, Tool("ntfscat " + part_ + " f39 | cmp - " + dir_.path() + "/src/f39", &out)) << out;
}

}  // namespace
