// A file grown by our own writes into hundreds of fragments: its run list no longer fits its base
// record and moves into extension records named by an attribute list; cut back, the surplus
// records are freed. Checked by ntfscat (content), ntfsinfo, ntfsresize and ntfsfix on a small
// mkntfs volume of an sfdisk-default disk.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "engine/fs/ntfs/frs_record.h"
#include "engine/fs/ntfs/ntfs_attribute.h"
#include "engine/fs/ntfs/ntfs_codes.h"
#include "engine/fs/ntfs/ntfs_frs.h"
#include "engine/fs/ntfs/ntfs_volume.h"
#include "foundation/bitmap.h"
#include "tests/engine/fs/ntfs/ntfs_disk_fixture.h"
#include "tests/support/run_command.h"

using namespace ntfs;

namespace {

using zktest::kNtfsSbinPath;
using zktest::ReadWholeFile;

class NtfsSpreadRuns : public zktest::NtfsDiskFixture {
 protected:
  void SetUp() override {
    // 32 MiB disk, one partition from 1 MiB to the end, mkntfs defaults (4 KiB clusters, 1 KiB
    // records); a one-cluster file to grow and a neighbour that keeps its place.
    MakeVolume({"sfdisk", "mkntfs", "ntfscp", "ntfsinfo", "ntfscat", "ntfsfix", "ntfsresize"},
               "truncate -s 32M disk.img; printf 'label: dos\\n,,7\\n' | sfdisk -q disk.img;"
               " truncate -s 31M part.img; mkntfs -q -F -Q -L Spread part.img >/dev/null 2>&1;"
               " head -c 4096 /dev/urandom > seed; head -c 5000 /dev/urandom > other;"
               " ntfscp -q part.img seed frag; ntfscp -q part.img other other;"
               " ntfsinfo -F /frag part.img 2>/dev/null | sed -n 's/^Dumping Inode \\([0-9]*\\).*/\\1/p' | head -n 1 > inode");
    if (!Ready()) return;
    std::sscanf(ReadWholeFile(dir_.path() + "/inode").c_str(), "%u", &inode_);
    ASSERT_NE(0u, inode_);
  }
  NTFS_ATTRIBUTE* OpenData() {
    EXPECT_EQ(ZK_OK, volume_->OpenFrs(inode_, FRS_MODE_READ_IN_USE, &frs_));
    NTFS_ATTRIBUTE* a = nullptr;
    if (frs_) {
      EXPECT_EQ(ZK_OK, frs_->OpenAttribute(ATTR_MODE_NON_RESIDENT, ATTR_DATA, 0, nullptr, -1, &a));
    }
    return a;
  }
  void CloseData(NTFS_ATTRIBUTE* a) {
    EXPECT_EQ(ZK_OK, frs_->CloseAttribute(a));
    EXPECT_EQ(ZK_OK, volume_->CloseFrs(frs_));
  }
  // What the independent tools say of the volume and the file: "" when all is well.
  std::string Tools(const std::string& content) {
    PlacePartitionBack();
    std::string problems;
    int status = 0;
    const std::string cat =
        zktest::RunCommand(kNtfsSbinPath + "ntfscat -i " + std::to_string(inode_) + " " + part_ + " 2>/dev/null", &status);
    if (status != 0 || cat != content)
      problems += "ntfscat: " + std::to_string(cat.size()) + " bytes, wanted " + std::to_string(content.size()) + "\n";
    const std::string info =
        zktest::RunCommand(kNtfsSbinPath + "ntfsinfo -v -i " + std::to_string(inode_) + " " + part_ + " 2>&1", &status);
    if (status != 0 || info.find("rror") != std::string::npos) problems += "ntfsinfo:\n" + info;
    const std::string resize = zktest::RunCommand(kNtfsSbinPath + "ntfsresize -i -f -n " + part_ + " 2>&1", &status);
    if (status != 0 || resize.find("cluster in $Bitmap") != std::string::npos) problems += "ntfsresize:\n" + resize;
    const std::string fix = zktest::RunCommand(kNtfsSbinPath + "ntfsfix -n " + part_ + " 2>&1", &status);
    if (status != 0) problems += "ntfsfix:\n" + fix;
    return problems;
  }
  std::uint32_t RecordsInUse() const {
    return volume_->GetRecordBitmap()->CountSet(0, volume_->GetRecordCount() - 1, 0xFFFFFFFF);
  }
  std::string InfoOf() {
    return zktest::RunCommand(kNtfsSbinPath + "ntfsinfo -v -i " + std::to_string(inode_) + " " + part_ + " 2>&1");
  }

  std::uint32_t inode_ = 0;
};

std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + (i >> 12) * 7) & 0xFF);
  return s;
}

TEST_F(NtfsSpreadRuns, FourHundredFragmentsMoveIntoExtensionRecordsAndBack) {
  constexpr std::uint32_t kFragments = 400;
  constexpr std::uint32_t kCluster = 4096;
  ASSERT_EQ(ZK_OK, Load(true));
  const std::uint32_t recordsBefore = RecordsInUse();
  NTFS_ATTRIBUTE* a = OpenData();
  ASSERT_NE(nullptr, a);
  // Every new cluster is followed by one taken for the while, so that the next one cannot join it.
  std::vector<std::uint32_t> blockers;
  for (std::uint32_t i = 0; i < kFragments; ++i) {
    ASSERT_EQ(ZK_OK, a->AddClusts(1)) << i;
    std::uint32_t count = 0;
    const NTFS_RUN* runs = a->Runs(&count);
    const std::uint32_t after = runs[count - 1].lcn + runs[count - 1].length;
    if (!volume_->GetVolumeBitmap()->IsSet(after)) {
      ASSERT_EQ(ZK_OK, volume_->SetClustersUsed(after, 1, true));
      blockers.push_back(after);
    }
  }
  std::uint32_t runCount = 0;
  a->Runs(&runCount);
  ASSERT_GE(runCount, kFragments);
  const std::uint64_t size = std::uint64_t{kFragments + 1} * kCluster;
  std::string content = ReadWholeFile(dir_ / "seed") + Pattern(size - kCluster);
  ASSERT_EQ(ZK_OK, a->SetSizes(size, ~0ull, kCluster, false));
  ASSERT_EQ(ZK_OK, a->Write(kCluster, content.data() + kCluster, static_cast<std::uint32_t>(size - kCluster)));
  CloseData(a);
  for (std::uint32_t b : blockers) ASSERT_EQ(ZK_OK, volume_->SetClustersUsed(b, 1, false));
  ASSERT_EQ(ZK_OK, volume_->UnInit());
  EXPECT_EQ("", Tools(content));
  std::string info = InfoOf();
  EXPECT_NE(std::string::npos, info.find("$ATTRIBUTE_LIST")) << info;

  // Our own reading follows the list through every segment.
  ASSERT_EQ(ZK_OK, Load(true));
  a = OpenData();
  ASSERT_NE(nullptr, a);
  std::uint32_t again = 0;
  a->Runs(&again);
  EXPECT_EQ(runCount, again);
  std::string back(size, '\0');
  ASSERT_EQ(ZK_OK, a->Read(0, back.data(), static_cast<std::uint32_t>(size)));
  EXPECT_TRUE(back == content);
  std::uint32_t listLength = 0;
  ASSERT_NE(nullptr, frs_->AttributeList(&listLength));
  std::vector<std::uint32_t> extensions;
  for (const ATTRIBUTE_LIST_ENTRY* e = NextListEntry(frs_->AttributeList(nullptr), listLength, nullptr); e;
       e = NextListEntry(frs_->AttributeList(nullptr), listLength, e))
    if (e->type == ATTR_DATA) extensions.push_back(e->segmentNumber);
  EXPECT_GE(extensions.size(), 2u);  // the runs need more than one record
  for (std::uint32_t r : extensions) EXPECT_NE(inode_, r);

  // Cut back to two clusters: the runs fit the base record again and go back there; the list and
  // every extension record are gone.
  ASSERT_EQ(ZK_OK, a->Truncate(2));
  ASSERT_EQ(ZK_OK, a->SetSizes(2 * kCluster, 2 * kCluster, ~0ull, true));
  CloseData(a);
  for (std::uint32_t r : extensions) EXPECT_FALSE(volume_->GetRecordBitmap()->IsSet(r)) << r;
  ASSERT_EQ(ZK_OK, volume_->UnInit());
  content.resize(2 * kCluster);
  EXPECT_EQ("", Tools(content));
  info = InfoOf();
  EXPECT_EQ(std::string::npos, info.find("$ATTRIBUTE_LIST")) << info;
  ASSERT_EQ(ZK_OK, Load(true));
  a = OpenData();
  ASSERT_NE(nullptr, a);
  EXPECT_EQ(nullptr, frs_->AttributeList(nullptr));
  // As many records are in use as before the file grew.
  EXPECT_EQ(recordsBefore, RecordsInUse());
  CloseData(a);
}

}  // namespace
