// The NTFS check over volumes made by mkntfs and filled by ntfscp: a clean volume, then a table of
// damages made by editing bytes of the image (each compared with what ntfsresize -i -f says of it),
// and the repairs answered yes, after which the Debian tools find the volume clean and every file
// that was not damaged reads back equal.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/fs/ntfs/frs_record.h"
#include "engine/fs/ntfs/ntfs_check.h"
#include "engine/fs/ntfs/ntfs_check_view.h"
#include "engine/fs/ntfs/ntfs_codes.h"
#include "foundation/bitmap.h"
#include "foundation/endian.h"
#include "foundation/error_mgr.h"
#include "foundation/zk_list.h"
#include "tests/engine/fs/ntfs/ntfs_disk_fixture.h"

namespace {

using namespace ntfs;
using namespace ntfs_check;

constexpr std::uint64_t kPartitionOffset = 2048ull * 512;
// The test disk's partition as zkengine names it.
const char* const kPartition = "1:1";
const char* const kFiles[] = {"tiny", "small", "big", "twin1", "twin2", "keep1", "keep2"};

// Answers every fix question: repair (1), keep lost clusters as a file (5), keep the first listed
// of cross-linked files (4); records what it was asked.
class AnsweringBridge : public UIBRIDGE {
 public:
  std::uint32_t AskFix(std::uint32_t code, std::uint32_t, std::uint32_t, MSG_PARAM, MSG_PARAM, const std::uint32_t* values,
                       std::uint32_t valueCount, std::uint32_t* outValue) override {
    asked.push_back(code);
    if (code == LOST_CLUSTERS) return lostAnswer;
    if (code == CROSS_LINKED) {
      if (valueCount == 0) return 0;
      *outValue = keep ? keep : values[0];
      return keepAnswer;
    }
    return ANSWER_REPAIR;
  }
  std::vector<std::uint32_t> asked;
  std::uint32_t lostAnswer = ANSWER_KEEP_AS_FILE;
  std::uint32_t keep = 0;
  std::uint32_t keepAnswer = ANSWER_KEEP_ONE;
};

class QuietBridge : public UIBRIDGE {
 public:
  ZKRESULT HandleError(ZKERROR_HANDLE) override { return ZK_OK; }
};

struct Finding {
  std::uint32_t code;
  std::uint32_t severity;
  std::vector<std::uint32_t> values;
  bool fixed;
};

class NtfsCheck : public zktest::NtfsDiskFixture {
 protected:
  void SetUp() override {
    previous_ = theErrorMgr;
    theErrorMgr = &mgr_;
    MakeFixture();
  }
  virtual void MakeFixture() {
    std::string commands =
        "truncate -s 32M disk.img; printf 'label: dos\\n,,7\\n' | sfdisk -q disk.img; "
        "size=$(sfdisk -d disk.img | sed -n 's/.*size= *\\([0-9]*\\),.*/\\1/p'); "
        "truncate -s $((size * 512)) part.img; mkntfs -q -F -Q -p 2048 -H 255 -S 63 part.img >/dev/null; "
        "mkdir -p src; : > src/tiny; head -c 700 /dev/urandom > src/small; head -c 1572864 /dev/urandom > src/big; "
        "for f in twin1 twin2 keep1 keep2; do head -c 12000 /dev/urandom > src/$f; done; ";
    for (const char* f : kFiles) commands += std::string("ntfscp -q part.img src/") + f + " " + f + "; ";
    MakeVolume({"sfdisk", "mkntfs", "ntfscp", "ntfsinfo", "ntfscat", "ntfsfix", "ntfsresize", "fsstat"}, commands);
  }
  void TearDown() override {
    SetUIBridge(nullptr);
    theErrorMgr = previous_;
    NtfsDiskFixture::TearDown();
  }

  // Runs the check on the loaded volume; the findings the error manager holds afterwards.
  ZKRESULT Check(std::uint32_t mode, UIBRIDGE* bridge, std::vector<Finding>* findings,
                 NTFS_CHECK_STATS* stats = nullptr) {
    mgr_.Clear();
    QuietBridge quiet;
    SetUIBridge(bridge ? bridge : &quiet);
    NTFS_CHECK_STATS local;
    const ZKRESULT r = ntfsCheck(pi_, stats ? stats : &local, mode);
    SetUIBridge(nullptr);
    findings->clear();
    for (std::uint32_t i = 0; i < mgr_.GetErrorCount(); ++i) {
      ZKERROR* e = nullptr;
      if (mgr_.Retrieve(&e, i) != ZK_OK || !e) continue;
      Finding f{*e->Code(), *e->Severity(), {}, *e->FixedFlag() == 1};
      for (std::uint32_t k = 0; k < e->Parameters()->GetCount(); ++k) {
        if (auto* v = dynamic_cast<ZKLISTULONG*>(e->Parameters()->GetItem(k))) f.values.push_back(v->GetValue());
        if (auto* s = dynamic_cast<ZKLISTSTRZULONG*>(e->Parameters()->GetItem(k))) f.values.push_back(s->GetValue());
      }
      findings->push_back(f);
    }
    return r;
  }
  // The codes found (an mkntfs volume's upper-case table gives none of its own).
  static std::multiset<std::uint32_t> Codes(const std::vector<Finding>& findings) {
    std::multiset<std::uint32_t> codes;
    for (const Finding& f : findings) codes.insert(f.code);
    return codes;
  }
  static std::string Describe(const std::vector<Finding>& findings) {
    std::ostringstream out;
    for (const Finding& f : findings) {
      out << f.code << "/" << f.severity << (f.fixed ? " fixed" : "") << " [";
      for (std::uint32_t v : f.values) out << v << " ";
      out << "]\n";
    }
    return out.str();
  }

  std::uint32_t Record(const char* name) {
    std::uint32_t record = 0;
    std::u16string path = u"\\";
    for (const char* c = name; *c; ++c) path += static_cast<char16_t>(*c);
    EXPECT_EQ(ZK_OK, volume_->FindFile(path.c_str(), &record)) << name;
    return record;
  }
  // Byte offset in the partition of record n (within $MFT's runs).
  std::uint64_t RecordOffset(std::uint32_t n) {
    FILE_VIEW mft;
    std::vector<RUN> runs;
    EXPECT_EQ(ZK_OK, ReadFileView(volume_, 0, &mft));
    EXPECT_EQ(ZK_OK, AttributeRuns(volume_, Segments(mft, ATTR_DATA, u""), &runs));
    const std::uint64_t at = std::uint64_t{n} * volume_->GetFrsSize();
    const std::uint32_t cluster = volume_->GetBytesPerCluster();
    for (const RUN& run : runs)
      if (at < (run.vcn + run.length) * cluster && at >= run.vcn * cluster)
        return std::uint64_t{run.lcn} * cluster + (at - run.vcn * cluster);
    ADD_FAILURE() << "record " << n << " not in $MFT";
    return 0;
  }
  std::vector<RUN> Runs(std::uint32_t record, std::uint32_t type, const std::u16string& name = u"") {
    FILE_VIEW view;
    std::vector<RUN> runs;
    EXPECT_EQ(ZK_OK, ReadFileView(volume_, record, &view));
    EXPECT_EQ(ZK_OK, AttributeRuns(volume_, Segments(view, type, name), &runs));
    return runs;
  }
  // Where the first segment of the record's attribute starts, as a partition offset.
  std::uint64_t AttributeOffset(std::uint32_t record, std::uint32_t type) {
    std::vector<std::uint8_t> raw(volume_->GetFrsSize());
    EXPECT_EQ(ZK_OK, volume_->ReadFrs(record, raw.data(), true));
    const std::uint8_t* a = nullptr;
    EXPECT_EQ(ZK_OK, FindAttribute(raw.data(), volume_->GetFrsSize(), type, 0, nullptr, -1, true, &a));
    return RecordOffset(record) + static_cast<std::uint64_t>(a - raw.data());
  }
  // Bytes of the disk image at a partition offset.
  void Patch(std::uint64_t offset, const std::vector<std::uint8_t>& bytes) {
    std::fstream f(disk_, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(kPartitionOffset + offset));
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  std::vector<std::uint8_t> Peek(std::uint64_t offset, std::size_t size) {
    std::ifstream f(disk_, std::ios::binary);
    std::vector<std::uint8_t> bytes(size);
    f.seekg(static_cast<std::streamoff>(kPartitionOffset + offset));
    f.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size));
    return bytes;
  }
  void SetBit(std::uint64_t byteOffset, std::uint32_t bit, bool set) {
    std::vector<std::uint8_t> b = Peek(byteOffset + bit / 8, 1);
    b[0] = set ? (b[0] | (1u << (bit % 8))) : (b[0] & ~(1u << (bit % 8)));
    Patch(byteOffset + bit / 8, b);
  }
  std::uint64_t ClusterOffset(std::uint32_t lcn) { return std::uint64_t{lcn} * volume_->GetBytesPerCluster(); }
  // Where the name in the root's index entry of that name starts (a partition offset in the root's
  // index blocks); 0 when no block holds it.
  std::uint64_t RootEntryName(const std::u16string& name) {
    const std::uint32_t cluster = volume_->GetBytesPerCluster();
    for (const RUN& run : Runs(FRS_ROOT, ATTR_INDEX_ALLOCATION, u"$I30")) {
      const std::vector<std::uint8_t> bytes = Peek(ClusterOffset(run.lcn), std::size_t{run.length} * cluster);
      // The name length byte two bytes before the name, the entry 16 + 66 bytes before it.
      for (std::size_t i = 82; i + 2 * name.size() < bytes.size(); ++i)
        if (bytes[i - 2] == name.size() && std::memcmp(bytes.data() + i, name.data(), 2 * name.size()) == 0)
          return ClusterOffset(run.lcn) + i;
    }
    return 0;
  }

  int Tool(const std::string& command, std::string* out) {
    PlacePartitionBack();
    int status = 0;
    *out = zktest::RunCommand(zktest::kNtfsSbinPath + command + " 2>&1", &status);
    return status;
  }

  ZKERRORMGR mgr_;
  ZKERRORMGR* previous_ = nullptr;
};

TEST_F(NtfsCheck, CleanVolumeGivesNoFindingAndTheToolsStatistics) {
  if (!Ready()) return;
  ASSERT_EQ(ZK_OK, Load());
  std::vector<Finding> findings;
  NTFS_CHECK_STATS stats;
  ASSERT_EQ(ZK_OK, Check(0, nullptr, &findings, &stats)) << Describe(findings);
  // mkntfs writes an upper-case table of a newer Unicode version than the engine's own mappings:
  // a sound table all the same.
  EXPECT_TRUE(findings.empty()) << Describe(findings);

  std::string info, fsstat;
  ASSERT_EQ(0, Tool("ntfsinfo -m " + part_, &info)) << info;
  auto field = [&](const std::string& text, const std::string& label) -> std::uint64_t {
    const std::size_t at = text.find(label);
    return at == std::string::npos ? ~0ull : std::stoull(text.substr(at + label.size()));
  };
  EXPECT_EQ(field(info, "Volume Size in Clusters:"), stats.clusterCount) << info;
  EXPECT_EQ(field(info, "Free Clusters:"), stats.freeClusters) << info;
  EXPECT_EQ(field(info, "Cluster Size:"), stats.volumeBytes / stats.clusterCount) << info;
  EXPECT_EQ(stats.clusterCount - stats.freeClusters, stats.usedClusters);
  ASSERT_EQ(0, Tool("fsstat " + part_, &fsstat)) << fsstat;
  EXPECT_EQ(field(fsstat, "Total Cluster Range: 0 - ") + 1, stats.clusterCount) << fsstat;
  // Seven files; the root and the three view indexes under $Extend count as directories.
  EXPECT_EQ(7u, stats.userFiles);
  EXPECT_EQ(4u, stats.directories);
  const std::uint32_t cluster = volume_->GetBytesPerCluster();
  // big: 384 clusters; four files of 3 clusters each; small: one (ntfscp writes its data to
  // clusters); tiny has none.
  EXPECT_EQ(384u + 4 * 3 + 1, stats.userClusters);
  EXPECT_EQ(4u * (3 * cluster - 12000) + (cluster - 700), stats.slackBytes);
  EXPECT_EQ(0u, stats.badClusters);
  EXPECT_EQ(stats.usedClusters, stats.userClusters + stats.directoryClusters + stats.systemClusters);
}

TEST_F(NtfsCheck, ReportOnlyLeavesEveryByteAsItWas) {
  if (!Ready()) return;
  ASSERT_EQ(ZK_OK, Load(true));
  Patch(ClusterOffset(Runs(6, ATTR_DATA)[0].lcn), Peek(ClusterOffset(Runs(6, ATTR_DATA)[0].lcn), 1));
  const std::uint32_t free = volume_->GetVolumeBitmap()->GetPrevClear(static_cast<std::uint32_t>(volume_->GetClusterCount()) - 1);
  SetBit(ClusterOffset(Runs(6, ATTR_DATA)[0].lcn), free, true);
  ASSERT_EQ(ZK_OK, Load(true));
  const std::string before = zktest::ReadWholeFile(disk_);
  AnsweringBridge yes;
  std::vector<Finding> findings;
  EXPECT_EQ(ZK_OK, Check(0, &yes, &findings)) << Describe(findings);
  EXPECT_EQ((std::multiset<std::uint32_t>{LOST_CLUSTERS}), Codes(findings)) << Describe(findings);
  EXPECT_TRUE(yes.asked.empty()) << "a report-only check asks nothing";
  if (fs_) CloseFileSystem(fs_);
  fs_ = nullptr;
  zkLibClose();
  EXPECT_TRUE(before == zktest::ReadWholeFile(disk_));
}

class NtfsCheckDamage : public NtfsCheck, public ::testing::WithParamInterface<int> {
 public:
  using NtfsCheck::AttributeOffset;
  using NtfsCheck::ClusterOffset;
  using NtfsCheck::Patch;
  using NtfsCheck::Peek;
  using NtfsCheck::Record;
  using NtfsCheck::RecordOffset;
  using NtfsCheck::RootEntryName;
  using NtfsCheck::Runs;
  using NtfsCheck::SetBit;
  NTFS_FILESYSTEM* Volume() { return volume_; }
};

// One damage: what it does to the image, the codes the check files, what ntfsresize -i -f says of it (empty: not compared; it is silent on index entries,
// orphan records and lengths) and the files it damages.
struct Damage {
  const char* name;
  std::function<void(NtfsCheckDamage*)> apply;
  std::multiset<std::uint32_t> codes;
  ZKRESULT result;
  const char* resize;
  std::set<std::string> damaged;
  // Codes that may stay after the repair (damage the check reports but does not repair).
  std::multiset<std::uint32_t> left;
  // The damage keeps the host's tools from reading the volume (a log file they refuse).
  bool toolsRefuse = false;
};

// A restart page of the log file as a system that shut the volume down writes it: "RSTR" with 4 KiB
// pages, version 1.1, an area with the current LSN and the flags, one client named `client`; its
// update sequence applied.
std::vector<std::uint8_t> RestartPage(std::uint64_t lsn, std::uint16_t flags, const char16_t* client,
                                      std::uint16_t major = 1) {
  std::vector<std::uint8_t> p(4096, 0);
  std::memcpy(p.data(), "RSTR", 4);
  zk::StoreLE16(p.data() + 4, 30);
  zk::StoreLE16(p.data() + 6, 9);
  zk::StoreLE32(p.data() + 16, 4096);
  zk::StoreLE32(p.data() + 20, 4096);
  zk::StoreLE16(p.data() + 24, 48);
  zk::StoreLE16(p.data() + 26, 1);
  zk::StoreLE16(p.data() + 28, major);
  std::uint8_t* area = p.data() + 48;
  zk::StoreLE64(area, lsn);
  zk::StoreLE16(area + 8, 1);
  zk::StoreLE16(area + 10, 0xFFFF);
  zk::StoreLE16(area + 14, flags);
  zk::StoreLE16(area + 22, 48);
  std::uint8_t* c = area + 48;
  zk::StoreLE32(c + 28, 8);
  for (int i = 0; i < 4; ++i) zk::StoreLE16(c + 32 + 2 * i, client[i]);
  zk::StoreLE16(p.data() + 30, 1);
  for (int i = 0; i < 8; ++i) {
    std::memcpy(p.data() + 32 + 2 * i, p.data() + 512 * i + 510, 2);
    zk::StoreLE16(p.data() + 512 * i + 510, 1);
  }
  return p;
}
constexpr std::uint16_t kCleanlyShutDown = 0x0002;

std::uint64_t BitmapStart(NtfsCheckDamage* t) { return t->ClusterOffset(t->Runs(6, ATTR_DATA)[0].lcn); }

const std::vector<Damage>& Damages() {
  static const std::vector<Damage> damages = {
      {"LostClusters",
       [](NtfsCheckDamage* t) {
         // Two runs of lost clusters, a free one between them: kept as FILE0000.ZKE and FILE0001.ZKE.
         const auto last = static_cast<std::uint32_t>(t->Volume()->GetClusterCount()) - 1;
         const std::uint32_t free = t->Volume()->GetVolumeBitmap()->GetPrevClear(last);
         ASSERT_TRUE(t->Volume()->GetVolumeBitmap()->IsClear(free - 2));
         t->SetBit(BitmapStart(t), free, true);
         t->SetBit(BitmapStart(t), free - 2, true);
       },
       {LOST_CLUSTERS, LOST_CLUSTERS}, ZK_OK, "extra cluster", {}, {}},
      {"ClearedBitmapBit",
       [](NtfsCheckDamage* t) { t->SetBit(BitmapStart(t), t->Runs(t->Record("big"), ATTR_DATA)[0].lcn + 5, false); },
       {CLUSTERS_NOT_ALLOCATED}, ZK_OK, "missing cluster", {}, {}},
      {"RunSharedByTwoFiles",
       [](NtfsCheckDamage* t) {
         // twin2's mapping pairs become twin1's: both name the same clusters, twin2's own are lost.
         const std::uint32_t one = t->Record("twin1"), two = t->Record("twin2");
         const std::uint64_t a = t->AttributeOffset(one, ATTR_DATA), b = t->AttributeOffset(two, ATTR_DATA);
         std::vector<std::uint8_t> pairs = t->Peek(a + 64, 8);
         t->Patch(b + 64, pairs);
       },
       {CROSS_LINKED, LOST_CLUSTERS}, ZK_OK, "referenced multiple times", {"twin2"}, {}},
      {"StaleIndexEntry",
       [](NtfsCheckDamage* t) {
         // The parent sequence in the root's entry of "small" no longer matches the file's own name.
         const std::uint64_t at = t->RootEntryName(u"small");
         ASSERT_NE(0u, at) << "no index entry of small";
         const std::uint64_t sequence = at - 66 + 6;
         ASSERT_NE(510u, sequence % 512);
         t->Patch(sequence, {0x77, 0x00});
       },
       {NOT_IN_PARENT}, ZK_OK, "", {}, {}},
      {"OrphanRecord",
       [](NtfsCheckDamage* t) {
         // A copy of tiny's record (no clusters) in a free record, marked in use: no directory
         // names it.
         const std::uint32_t from = t->Record("tiny");
         // The first free record inside $MFT's data (24 to 26 are $Extend's files).
         const std::uint32_t to = t->Volume()->GetRecordBitmap()->GetNextClear(24);
         ASSERT_LT(to, t->Volume()->GetRecordCount());
         std::vector<std::uint8_t> record = t->Peek(t->RecordOffset(from), t->Volume()->GetFrsSize());
         zk::StoreLE32(record.data() + 0x2C, to);
         // Named "tinz", so that its directory can take it back.
         const std::u16string name = u"tiny";
         auto at = std::search(record.begin(), record.end(), reinterpret_cast<const std::uint8_t*>(name.data()),
                               reinterpret_cast<const std::uint8_t*>(name.data()) + 8);
         ASSERT_NE(record.end(), at);
         at[6] = 'z';
         t->Patch(t->RecordOffset(to), record);
         FILE_VIEW mft;
         ASSERT_EQ(ZK_OK, ReadFileView(t->Volume(), 0, &mft));
         const std::uint8_t* bitmap = FindFirst(mft, ATTR_BITMAP, 0, nullptr);
         ASSERT_TRUE(bitmap && AttributeAt(bitmap)->nonResident);
         t->SetBit(t->ClusterOffset(t->Runs(0, ATTR_BITMAP)[0].lcn), to, true);
       },
       {ORPHAN_RECORDS}, ZK_OK, "", {}, {}},
      {"BadFileLength",
       [](NtfsCheckDamage* t) {
         // big's initialized size runs past its data size.
         const std::uint64_t a = t->AttributeOffset(t->Record("big"), ATTR_DATA);
         std::vector<std::uint8_t> size(8);
         zk::StoreLE64(size.data(), 1572864 + 8192);
         t->Patch(a + 0x38, size);
       },
       {BAD_LENGTHS}, ZK_OK, "", {}, {}},
      {"DamagedRestartPage",
       [](NtfsCheckDamage* t) {
         // Restart pages of a clean shut-down, the second naming a client that is not the file
         // system's.
         const std::uint64_t log = t->ClusterOffset(t->Runs(2, ATTR_DATA)[0].lcn);
         t->Patch(log, RestartPage(100, kCleanlyShutDown, u"NTFS"));
         t->Patch(log + 4096, RestartPage(100, kCleanlyShutDown, u"NTFX"));
       },
       {BAD_RESTART}, ZK_OK, "", {}, {BAD_RESTART}, true},
      {"RunPastTheVolumeEnd",
       [](NtfsCheckDamage* t) {
         // twin1's run starts far past the last cluster: no repair mends it; the check stops there.
         const std::uint64_t a = t->AttributeOffset(t->Record("twin1"), ATTR_DATA);
         std::vector<std::uint8_t> pairs = t->Peek(a + 64, 8);
         const std::uint32_t lengthBytes = pairs[0] & 0x0F, offsetBytes = pairs[0] >> 4;
         ASSERT_GE(offsetBytes, 2u);
         for (std::uint32_t i = 0; i < offsetBytes; ++i) pairs[1 + lengthBytes + i] = i + 1 == offsetBytes ? 0x7F : 0xFF;
         t->Patch(a + 64, pairs);
       },
       {ERR_NTFS_CLUSTER_PAST_END}, ERR_NTFS_CLUSTER_PAST_END, "", {"twin1"}, {ERR_NTFS_CLUSTER_PAST_END}, true},
      {"FreeRecordMarkedInUse",
       [](NtfsCheckDamage* t) {
         // The record bitmap marks a free record inside $MFT: reported, and not as an orphan.
         const std::uint32_t free = t->Volume()->GetRecordBitmap()->GetNextClear(24);
         ASSERT_LT(free, t->Volume()->GetRecordCount());
         t->SetBit(t->ClusterOffset(t->Runs(0, ATTR_BITMAP)[0].lcn), free, true);
       },
       {FREE_MARKED_IN_USE}, ZK_OK, "", {}, {FREE_MARKED_IN_USE}},
      {"BrokenFixup",
       [](NtfsCheckDamage* t) {
         // The last word of tiny's first sector no longer carries the update sequence number.
         const std::uint64_t at = t->RecordOffset(t->Record("tiny")) + 510;
         std::vector<std::uint8_t> word = t->Peek(at, 2);
         word[0] ^= 0xFF;
         t->Patch(at, word);
       },
       {ERR_NTFS_UPDATE_SEQUENCE, ERR_NTFS_UPDATE_SEQUENCE}, ERR_NTFS_UPDATE_SEQUENCE, "Incomplete multi-sector transfer",
       {"tiny"},
       {ERR_NTFS_UPDATE_SEQUENCE, ERR_NTFS_UPDATE_SEQUENCE}},
  };
  return damages;
}

TEST_P(NtfsCheckDamage, IsReportedAndRepairedUntilTheToolsFindTheVolumeClean) {
  if (!Ready()) return;
  const Damage& d = Damages()[static_cast<std::size_t>(GetParam())];
  ASSERT_EQ(ZK_OK, Load(true));
  d.apply(this);
  if (HasFailure()) return;

  // Reported, and where ntfsresize looks, it agrees.
  ASSERT_EQ(ZK_OK, Load(true));
  std::vector<Finding> findings;
  EXPECT_EQ(d.result, Check(0, nullptr, &findings)) << Describe(findings);
  EXPECT_EQ(d.codes, Codes(findings)) << Describe(findings);
  std::string out;
  if (*d.resize) {
    Tool("ntfsresize -i -f " + part_, &out);
    EXPECT_NE(std::string::npos, out.find(d.resize)) << out;
  }

  // Repaired with every answer yes.
  ASSERT_EQ(ZK_OK, Load(true));
  AnsweringBridge yes;
  if (std::string(d.name) == "RunSharedByTwoFiles") yes.keep = Record("twin1");
  Check(1, &yes, &findings);
  const std::string repaired = Describe(findings);
  ASSERT_EQ(ZK_OK, Load(true));
  const ZKRESULT again = Check(0, nullptr, &findings);
  EXPECT_EQ(d.left, Codes(findings)) << Describe(findings) << "after the repairs of\n" << repaired;
  if (d.left.empty()) {
    EXPECT_EQ(ZK_OK, again);
  }
  if (fs_) CloseFileSystem(fs_);
  fs_ = nullptr;
  zkLibClose();

  if (d.toolsRefuse) return;
  if (d.left.count(ERR_NTFS_UPDATE_SEQUENCE) == 0) {
    EXPECT_EQ(0, Tool("ntfsresize -i -f " + part_, &out)) << out;
    EXPECT_EQ(0, Tool("ntfsfix -n " + part_, &out)) << out;
  }
  for (const char* f : kFiles) {
    if (d.damaged.count(f)) continue;
    EXPECT_EQ(0, Tool("ntfscat " + part_ + " " + f + " > " + dir_.path() + "/out && cmp -s " + dir_.path() +
                          "/out " + dir_.path() + "/src/" + f, &out))
        << f << ": " << out;
  }
  if (d.codes.count(LOST_CLUSTERS) == 2) {
    for (const char* kept : {"FILE0000.ZKE", "FILE0001.ZKE"})
      EXPECT_EQ(0, Tool("test $(ntfscat " + part_ + " " + kept + " | wc -c) = 4096", &out)) << kept << out;
  }
}

// A volume not shut down cleanly is reported and nothing on it is repaired: the restart area of the
// log file says so, or the volume's dirty flag; intact restart pages of a clean shut-down are
// accepted.
TEST_F(NtfsCheck, UncleanVolumeIsReportedAndNeverWritten) {
  if (!Ready()) return;
  struct Case {
    const char* name;
    std::vector<std::uint8_t> page0, page1;
    bool dirtyFlag;
    bool unclean;
    bool hibernated = false;
  } cases[] = {
      {"clean restart pages", RestartPage(100, kCleanlyShutDown, u"NTFS"), RestartPage(90, 0, u"NTFS"), false, false},
      {"newer page not clean", RestartPage(100, kCleanlyShutDown, u"NTFS"), RestartPage(120, 0, u"NTFS"), false, true},
      {"older page not clean", RestartPage(100, 0, u"NTFS"), RestartPage(120, kCleanlyShutDown, u"ntfs"), false, false},
      {"dirty flag", {}, {}, true, true},
      {"hibernated", {}, {}, false, true, true},
  };
  ASSERT_EQ(ZK_OK, Load(true));
  const std::uint64_t log = ClusterOffset(Runs(2, ATTR_DATA)[0].lcn);
  const std::uint64_t bitmap = ClusterOffset(Runs(6, ATTR_DATA)[0].lcn);
  const auto last = static_cast<std::uint32_t>(volume_->GetClusterCount()) - 1;
  const std::uint32_t lost = volume_->GetVolumeBitmap()->GetPrevClear(last);
  // $VOLUME_INFORMATION's flags word.
  std::vector<std::uint8_t> raw(volume_->GetFrsSize());
  ASSERT_EQ(ZK_OK, volume_->ReadFrs(3, raw.data(), true));
  const std::uint8_t* info = nullptr;
  ASSERT_EQ(ZK_OK, FindAttribute(raw.data(), volume_->GetFrsSize(), ATTR_VOLUME_INFORMATION, 0, nullptr, -1, true, &info));
  const std::uint64_t flags = RecordOffset(3) + (info - raw.data()) + AsResident(info)->valueOffset.Get() + 10;
  const std::vector<std::uint8_t> pristineLog = Peek(log, 8192), pristineFlags = Peek(flags, 2);
  SetBit(bitmap, lost, true);  // something a repair would change
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.hibernated) {
      // A memory image left by a system that hibernated.
      if (fs_) CloseFileSystem(fs_);
      fs_ = nullptr;
      zkLibClose();
      Patch(flags, pristineFlags);
      Patch(log, pristineLog);
      PlacePartitionBack();
      ASSERT_EQ("", zktest::RunCommand(zktest::kNtfsSbinPath + "cd " + dir_.path() +
                                       " && { printf HIBR; head -c 8188 /dev/zero; } > hib && ntfscp -q part.img hib "
                                       "hiberfil.sys 2>&1"));
      PlacePartition();
    }
    ASSERT_EQ(ZK_OK, Load(true));
    Patch(log, c.page0.empty() ? pristineLog : c.page0);
    if (!c.page1.empty()) Patch(log + 4096, c.page1);
    std::vector<std::uint8_t> dirty = pristineFlags;
    if (c.dirtyFlag) dirty[0] |= 0x01;
    Patch(flags, dirty);
    ASSERT_EQ(ZK_OK, Load(true));
    const std::string before = zktest::ReadWholeFile(disk_);
    AnsweringBridge yes;
    yes.lostAnswer = ANSWER_FREE;
    std::vector<Finding> findings;
    EXPECT_EQ(ZK_OK, Check(1, &yes, &findings)) << Describe(findings);
    if (c.unclean) {
      // The dirty flag set in $MFT's record 3 only: its mirror copy differs too, and stays.
      std::multiset<std::uint32_t> expected{NOT_CLEAN, LOST_CLUSTERS};
      if (c.dirtyFlag) expected.insert(MIRROR_DIFFERS);
      EXPECT_EQ(expected, Codes(findings)) << Describe(findings);
      EXPECT_TRUE(yes.asked.empty());
      if (fs_) CloseFileSystem(fs_);
      fs_ = nullptr;
      zkLibClose();
      EXPECT_TRUE(before == zktest::ReadWholeFile(disk_)) << "an unclean volume was written";
    } else {
      EXPECT_EQ((std::multiset<std::uint32_t>{LOST_CLUSTERS}), Codes(findings)) << Describe(findings);
      EXPECT_EQ((std::vector<std::uint32_t>{LOST_CLUSTERS}), yes.asked);
      ASSERT_EQ(ZK_OK, Load(true));
      SetBit(bitmap, lost, true);
    }
  }
}

// A file whose run is pointed at $Boot's clusters shares them with a record the volume keeps for
// itself. Keeping the file gives it copies of the shared clusters at the same VCNs (its size as it
// was); deleting every listed file deletes only the file. Either way $Boot's clusters stay used and
// the boot sector is as it was.
TEST_F(NtfsCheck, CrossLinkWithTheVolumesOwnFileNeverFreesItsClusters) {
  if (!Ready()) return;
  struct Case {
    const char* name;
    std::uint32_t answer;
  } cases[] = {{"keep the file", ANSWER_KEEP_ONE}, {"delete all", ANSWER_DELETE_ALL}};
  zktest::RunCommand("cp " + part_ + " " + dir_.path() + "/made.img");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the volume as made.
    zktest::RunCommand("cp " + dir_.path() + "/made.img " + part_);
    PlacePartition();
    ASSERT_EQ(ZK_OK, Load(true));
    const std::uint32_t file = Record("keep2");
    const std::vector<RUN> boot = Runs(FRS_BOOT, ATTR_DATA);
    ASSERT_EQ(0u, boot[0].lcn);
    // keep2's one run (3 clusters) moves to LCN 0: a pair 0x21 len 0x00 would be a hole, so the
    // offset is written with one explicit zero byte.
    const std::uint64_t a = AttributeOffset(file, ATTR_DATA);
    std::vector<std::uint8_t> pairs = Peek(a + 64, 8);
    ASSERT_EQ(0x03, pairs[1]);
    Patch(a + 64, {0x11, 0x03, 0x00, 0x00});
    const std::string bootBefore = zktest::ReadWholeFile(disk_).substr(kPartitionOffset, 512);
    ASSERT_EQ(ZK_OK, Load(true));
    std::vector<Finding> findings;
    AnsweringBridge yes;
    yes.keep = file;
    yes.lostAnswer = ANSWER_FREE;
    yes.keepAnswer = c.answer;
    Check(1, &yes, &findings);
    EXPECT_EQ((std::multiset<std::uint32_t>{CROSS_LINKED, LOST_CLUSTERS}), Codes(findings)) << Describe(findings);
    for (const Finding& f : findings)
      if (f.code == CROSS_LINKED) {
        // Clusters 0 and 1 are $Boot's; mkntfs puts $MFT's record bitmap in cluster 2.
        EXPECT_EQ(Runs(FRS_MFT, ATTR_BITMAP)[0].lcn, 2u);
        EXPECT_EQ((std::vector<std::uint32_t>{FRS_MFT, FRS_BOOT, file}), f.values);
      }
    ASSERT_EQ(ZK_OK, Load(true));
    EXPECT_EQ(ZK_OK, Check(0, nullptr, &findings));
    EXPECT_TRUE(Codes(findings).empty()) << Describe(findings);
    EXPECT_TRUE(volume_->GetVolumeBitmap()->IsSet(0) && volume_->GetVolumeBitmap()->IsSet(1));
    if (c.answer == ANSWER_KEEP_ONE) {
      const std::vector<RUN> runs = Runs(file, ATTR_DATA);
      ASSERT_EQ(1u, runs.size());
      EXPECT_EQ(0u, runs[0].vcn);
      EXPECT_EQ(3u, runs[0].length);
      EXPECT_NE(0u, runs[0].lcn);
    } else {
      std::uint32_t gone = 0;
      EXPECT_NE(ZK_OK, volume_->FindFile(u"keep2", &gone));
    }
    if (fs_) CloseFileSystem(fs_);
    fs_ = nullptr;
    zkLibClose();
    EXPECT_TRUE(bootBefore == zktest::ReadWholeFile(disk_).substr(kPartitionOffset, 512));
    std::string out;
    EXPECT_EQ(0, Tool("ntfsresize -i -f " + part_, &out)) << out;
    EXPECT_EQ(0, Tool("ntfsfix -n " + part_, &out)) << out;
    if (c.answer == ANSWER_KEEP_ONE) {
      // The file reads what the shared clusters held, all 12000 bytes of it.
      EXPECT_EQ(0, Tool("ntfscat " + part_ + " keep2 > " + dir_.path() + "/out && test $(stat -c %s " + dir_.path() +
                            "/out) = 12000 && cmp -s -n 512 " + dir_.path() + "/out " + part_, &out))
          << out;
    }
    for (const char* f : kFiles) {
      if (std::string(f) == "keep2") continue;
      EXPECT_EQ(0, Tool("ntfscat " + part_ + " " + f + " | cmp -s - " + dir_.path() + "/src/" + f, &out)) << f;
    }
  }
}

// zkengine check: the problems and the warning are printed; --no leaves the volume as it is (exit
// 6), --yes repairs it and a second check finds nothing.
TEST_F(NtfsCheck, ZkengineCheckReportsAndWithTheUsersAgreementRepairs) {
  if (!Ready()) return;
  ASSERT_EQ(ZK_OK, Load(true));
  const auto last = static_cast<std::uint32_t>(volume_->GetClusterCount()) - 1;
  SetBit(ClusterOffset(Runs(6, ATTR_DATA)[0].lcn), volume_->GetVolumeBitmap()->GetPrevClear(last), true);
  SetBit(ClusterOffset(Runs(6, ATTR_DATA)[0].lcn), Runs(Record("big"), ATTR_DATA)[0].lcn + 7, false);
  if (fs_) CloseFileSystem(fs_);
  fs_ = nullptr;
  zkLibClose();
  zktest::RunCommand("echo '" + disk_ + " writable' > " + dir_.path() + "/map");
  auto zk = [&](const std::string& args, std::string* out) {
    int status = 0;
    *out = zktest::RunCommand("ZK_DISKMAP=" + dir_.path() + "/map " + std::string(ZK_TEST_BIN) + "/zkengine " + args +
                                  " " + kPartition + " 2>&1",
                              &status);
    return status;
  };
  const std::string before = zktest::ReadWholeFile(disk_);
  std::string out;
  EXPECT_EQ(6, zk("--no check", &out)) << out;
  EXPECT_NE(std::string::npos, out.find("problem 1609")) << out;
  EXPECT_NE(std::string::npos, out.find("problem 1534")) << out;
  EXPECT_EQ(std::string::npos, out.find("problem 1627")) << out;
  EXPECT_NE(std::string::npos, out.find("2 problems found")) << out;
  EXPECT_TRUE(before == zktest::ReadWholeFile(disk_)) << "--no wrote the disk";

  EXPECT_EQ(0, zk("--yes check", &out)) << out;
  EXPECT_NE(std::string::npos, out.find("no problems left")) << out;
  EXPECT_EQ(0, zk("check", &out)) << out;
  EXPECT_NE(std::string::npos, out.find("no problems found")) << out;
  // The lost cluster was kept as a file in the root.
  EXPECT_EQ(0, Tool("ntfsresize -i -f " + part_, &out)) << out;
  EXPECT_EQ(0, Tool("test $(ntfscat " + part_ + " FILE0000.ZKE | wc -c) = 4096", &out)) << out;
  for (const char* f : kFiles)
    EXPECT_EQ(0, Tool("ntfscat " + part_ + " " + f + " | cmp -s - " + dir_.path() + "/src/" + f, &out)) << f;
}

// Records and index blocks with bytes overwritten at random (seeded): the check ends, whatever it
// reports, and a report-only check writes nothing. Run under the sanitizers this also shows that no
// walk reads past its record or block.
TEST_F(NtfsCheck, RandomDamageNeverHangsOrWrites) {
  if (!Ready()) return;
  ASSERT_EQ(ZK_OK, Load());
  const std::uint64_t records = RecordOffset(16);
  const std::uint64_t recordBytes = std::uint64_t{volume_->GetFrsSize()} * 60;
  const std::vector<RUN> index = Runs(FRS_ROOT, ATTR_INDEX_ALLOCATION, u"$I30");
  const std::uint64_t block = ClusterOffset(index[0].lcn);
  const std::string made = zktest::ReadWholeFile(disk_);
  std::uint32_t seed = 71;
  auto next = [&] {
    seed = seed * 1103515245u + 12345u;
    return seed >> 8;
  };
  for (int round = 0; round < 16; ++round) {
    SCOPED_TRACE(round);
    if (fs_) CloseFileSystem(fs_);
    fs_ = nullptr;
    zkLibClose();
    {
      std::ofstream out(disk_, std::ios::binary | std::ios::trunc);
      out.write(made.data(), static_cast<std::streamsize>(made.size()));
    }
    for (int i = 0; i < 48; ++i) {
      const bool inIndex = next() % 4 == 0;
      const std::uint64_t at = inIndex ? block + next() % 4096 : records + next() % recordBytes;
      Patch(at, {static_cast<std::uint8_t>(next())});
    }
    ASSERT_EQ(ZK_OK, Load());
    const std::string before = zktest::ReadWholeFile(disk_);
    std::vector<Finding> findings;
    Check(0, nullptr, &findings);
    if (fs_) CloseFileSystem(fs_);
    fs_ = nullptr;
    zkLibClose();
    EXPECT_TRUE(before == zktest::ReadWholeFile(disk_));
  }
}

// Repairs that cannot mend their finding say so (not fixed) and write nothing: lengths that are
// already right, an answer the finding does not take, a finding filed as not fixable.
TEST_F(NtfsCheck, RepairsThatCannotMendSayNotFixedAndWriteNothing) {
  if (!Ready()) return;
  ASSERT_EQ(ZK_OK, Load(true));
  const std::uint32_t big = Record("big"), twin = Record("twin1");
  struct Case {
    const char* name;
    std::function<ZKERROR*()> make;
    std::uint32_t answer;
  } cases[] = {
      {"lengths already right",
       [&]() -> ZKERROR* {
         auto* e = new NTFS_GENERAL_ERROR(volume_, big, BAD_LENGTHS, 96, 1);
         e->AddParams(big, ATTR_DATA);
         return e;
       },
       ANSWER_REPAIR},
      {"no such attribute",
       [&]() -> ZKERROR* {
         auto* e = new NTFS_GENERAL_ERROR(volume_, big, BAD_LENGTHS, 96, 1);
         e->AddParams(big, ATTR_INDEX_ALLOCATION);
         return e;
       },
       ANSWER_REPAIR},
      {"cross-link answered 3",
       [&]() -> ZKERROR* {
         auto* e = new NTFS_CROSSLINK_ERROR(volume_, nullptr, twin, ATTR_DATA, CROSS_LINKED, 96, 1);
         e->Prepare();
         return e;
       },
       3},
      {"lost clusters answered repair",
       [&]() -> ZKERROR* { return new NTFS_LOSTCLUSTER_ERROR(volume_, 100, 101, LOST_CLUSTERS, 96, 1); }, ANSWER_REPAIR},
      {"not fixable",
       [&]() -> ZKERROR* { return new NTFS_LOSTCLUSTER_ERROR(volume_, 100, 101, LOST_CLUSTERS, 96, 0); }, ANSWER_FREE},
  };
  const std::string before = zktest::ReadWholeFile(disk_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<ZKERROR> error(c.make());
    ZKFIXINFO fix;
    fix.answer = c.answer;
    EXPECT_NE(ZK_OK, error->ApplyFix(&fix));
    EXPECT_EQ(0u, *error->FixedFlag());
  }
  if (fs_) CloseFileSystem(fs_);
  fs_ = nullptr;
  zkLibClose();
  EXPECT_TRUE(before == zktest::ReadWholeFile(disk_));
}

// A stale entry in a small directory, whose index lives in the directory's own record (the index
// root): the repair rewrites it there from the file's own name.
TEST_F(NtfsCheck, StaleEntryInADirectorysOwnRecordIsRewritten) {
  if (!Ready()) return;
  ASSERT_EQ(ZK_OK, Load(true));
  std::uint32_t docs = 0, file = 0;
  ASSERT_EQ(ZK_OK, volume_->CreateNew(u"\\Docs", 0x10, true, &docs, nullptr));
  ASSERT_EQ(ZK_OK, volume_->CreateNew(u"\\Docs\\note.txt", 0x20, false, &file, nullptr));
  ASSERT_EQ(ZK_OK, Load(true));
  std::vector<Finding> findings;
  ASSERT_EQ(ZK_OK, Check(0, nullptr, &findings));
  ASSERT_TRUE(Codes(findings).empty()) << Describe(findings);
  // The parent sequence in the key of note.txt's entry, in Docs' record.
  std::vector<std::uint8_t> record = Peek(RecordOffset(docs), volume_->GetFrsSize());
  const std::u16string name = u"note.txt";
  auto at = std::search(record.begin(), record.end(), reinterpret_cast<const std::uint8_t*>(name.data()),
                        reinterpret_cast<const std::uint8_t*>(name.data()) + 16);
  ASSERT_NE(record.end(), at);
  const std::size_t sequence = static_cast<std::size_t>(at - record.begin()) - 66 + 6;
  ASSERT_NE(510u, sequence % 512);
  Patch(RecordOffset(docs) + sequence, {0x55, 0x00});

  ASSERT_EQ(ZK_OK, Load(true));
  AnsweringBridge yes;
  Check(1, &yes, &findings);
  EXPECT_EQ((std::multiset<std::uint32_t>{NOT_IN_PARENT}), Codes(findings)) << Describe(findings);
  EXPECT_EQ((std::vector<std::uint32_t>{docs, 144}), findings.back().values);
  ASSERT_EQ(ZK_OK, Load(true));
  EXPECT_EQ(ZK_OK, Check(0, nullptr, &findings));
  EXPECT_TRUE(Codes(findings).empty()) << Describe(findings);
  if (fs_) CloseFileSystem(fs_);
  fs_ = nullptr;
  zkLibClose();
  std::string out;
  EXPECT_EQ(0, Tool("ntfsresize -i -f " + part_, &out)) << out;
  EXPECT_EQ(0, Tool("ntfsfix -n " + part_, &out)) << out;
  EXPECT_EQ(0, Tool("ntfsls -p /Docs " + part_ + " | grep -qx note.txt", &out)) << out;
}

// An image of an NTFS partition is made only after its check: a volume with a fatal finding ($MFT
// named in another directory than the root) is refused and no image is left; the intact volume is
// stored.
TEST_F(NtfsCheck, ImageCreationChecksTheVolumeFirst) {
  if (!Ready()) return;
  zktest::RunCommand("echo '" + disk_ + "' > " + dir_.path() + "/map");
  auto store = [&](const std::string& image, std::string* out) {
    int status = 0;
    *out = zktest::RunCommand("ZK_DISKMAP=" + dir_.path() + "/map " + std::string(ZK_TEST_BIN) + "/zkengine --yes image create " +
                                  image + " --disk " + std::string(kPartition).substr(0, 1) + " 2>&1",
                              &status);
    return status;
  };
  std::string out;
  EXPECT_EQ(0, store(dir_.path() + "/good.zki", &out)) << out;
  ASSERT_EQ(ZK_OK, Load(true));
  std::vector<std::uint8_t> raw(volume_->GetFrsSize());
  ASSERT_EQ(ZK_OK, volume_->ReadFrs(0, raw.data(), true));
  const std::uint8_t* name = nullptr;
  ASSERT_EQ(ZK_OK, FindAttribute(raw.data(), volume_->GetFrsSize(), ATTR_FILE_NAME, -1, nullptr, -1, true, &name));
  const std::uint64_t parent = RecordOffset(0) + (name - raw.data()) + AsResident(name)->valueOffset.Get();
  Patch(parent, {FRS_BITMAP});
  ASSERT_EQ(ZK_OK, Load());
  std::vector<Finding> findings;
  // The fatal finding ends the check with its own code, not as a cancel.
  EXPECT_EQ(SYSTEM_OUTSIDE_ROOT, Check(0, nullptr, &findings));
  EXPECT_EQ((std::multiset<std::uint32_t>{SYSTEM_OUTSIDE_ROOT}), Codes(findings)) << Describe(findings);
  if (fs_) CloseFileSystem(fs_);
  fs_ = nullptr;
  zkLibClose();
  EXPECT_NE(0, store(dir_.path() + "/refused.zki", &out)) << out;
  EXPECT_FALSE(std::ifstream(dir_.path() + "/refused.zki").good()) << "a refused store leaves an image";
}

// Edits of the volume's own records, each reported with its code and values, none repaired but the
// mirror: a mirror that differs from $MFT's whole records (the first that differs named) is written
// again from them, as ntfsfix does.
TEST_F(NtfsCheck, OwnRecordsAreReportedWithTheirCodes) {
  if (!Ready()) return;
  // The data and initialized sizes of a record's unnamed $DATA.
  auto sizes = [this](std::uint32_t record, std::uint64_t size) {
    const std::uint64_t a = AttributeOffset(record, ATTR_DATA);
    std::vector<std::uint8_t> both(16);
    zk::StoreLE64(both.data(), size);
    zk::StoreLE64(both.data() + 8, size);
    Patch(a + 0x30, both);
  };
  struct Case {
    const char* name;
    std::function<void()> apply;
    std::uint32_t code;
    std::uint32_t severity;
    std::vector<std::uint32_t> values;
    bool mirrored = false;  // the record is one the mirror holds: the mirror then differs too
  } cases[] = {
      {"log file of 1 MiB less a byte", [&] { sizes(FRS_LOG_FILE, 1048575); }, LOG_UNDER_1MB, 64, {}, true},
      {"log file of 8 KiB less a byte", [&] { sizes(FRS_LOG_FILE, 8191); }, LOG_TOO_SHORT, 96, {}, true},
      {"attribute definitions of 2239 bytes", [&] { sizes(FRS_ATTR_DEF, 2239); }, BAD_ATTRDEF, 96,
       {4, 128}},
      {"upper-case table of 131070 bytes", [&] { sizes(FRS_UPCASE, 131070); }, BAD_UPCASE_SIZE, 64,
       {10, 128}},
      {"mirror of $LogFile's record", [&] {
         const std::vector<RUN> mirror = Runs(FRS_MFT_MIRROR, ATTR_DATA);
         const std::uint64_t at = ClusterOffset(mirror[0].lcn) + 2 * volume_->GetFrsSize() + 100;
         std::vector<std::uint8_t> b = Peek(at, 1);
         b[0] ^= 0x5A;
         Patch(at, b);
       }, MIRROR_DIFFERS, 96, {2}},
  };
  zktest::RunCommand("cp " + part_ + " " + dir_.path() + "/made.img");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zktest::RunCommand("cp " + dir_.path() + "/made.img " + part_);
    PlacePartition();
    ASSERT_EQ(ZK_OK, Load(true));
    c.apply();
    ASSERT_EQ(ZK_OK, Load(true));
    std::vector<Finding> findings;
    AnsweringBridge yes;
    EXPECT_EQ(ZK_OK, Check(1, &yes, &findings)) << Describe(findings);
    std::multiset<std::uint32_t> expected{c.code};
    if (c.mirrored) expected.insert(MIRROR_DIFFERS);
    ASSERT_EQ(expected, Codes(findings)) << Describe(findings);
    for (const Finding& f : findings) {
      if (f.code != c.code) continue;
      EXPECT_EQ(c.severity, f.severity);
      EXPECT_EQ(c.values, f.values);
    }
    const bool mirror = c.mirrored || c.code == MIRROR_DIFFERS;
    EXPECT_EQ(mirror ? std::vector<std::uint32_t>{MIRROR_DIFFERS} : std::vector<std::uint32_t>{}, yes.asked);
    for (const Finding& f : findings) EXPECT_EQ(f.code == MIRROR_DIFFERS, f.fixed) << f.code;
    if (mirror) {
      std::string out;
      EXPECT_EQ(0, Tool("ntfsfix -n " + part_, &out)) << out;
    }
  }
}

// zkengine --yes check of a file sharing clusters with the volume's own files: the files are named,
// the user's file is kept (with copies of the shared clusters) and the volume's own stay as they are.
TEST_F(NtfsCheck, ZkengineCheckKeepsTheUsersFileBesideTheVolumesOwn) {
  if (!Ready()) return;
  ASSERT_EQ(ZK_OK, Load(true));
  const std::uint32_t file = Record("keep2");
  Patch(AttributeOffset(file, ATTR_DATA) + 64, {0x11, 0x03, 0x00, 0x00});
  if (fs_) CloseFileSystem(fs_);
  fs_ = nullptr;
  zkLibClose();
  zktest::RunCommand("echo '" + disk_ + " writable' > " + dir_.path() + "/map");
  int status = 0;
  const std::string out = zktest::RunCommand("ZK_DISKMAP=" + dir_.path() + "/map " + std::string(ZK_TEST_BIN) +
                                                 "/zkengine --yes check " + kPartition + " 2>&1",
                                             &status);
  EXPECT_EQ(0, status) << out;
  EXPECT_NE(std::string::npos, out.find("$Boot (7), keep2 (" + std::to_string(file) + ")")) << out;
  EXPECT_NE(std::string::npos, out.find("no problems left")) << out;
  std::string tool;
  EXPECT_EQ(0, Tool("ntfsresize -i -f " + part_, &tool)) << tool;
  EXPECT_EQ(0, Tool("test $(ntfscat " + part_ + " keep2 | wc -c) = 12000", &tool)) << tool;
}

// The upper-case table mkntfs wrote, changed in place as dd would: a table of another sound form
// checks clean, a damaged one gives the upper-case warning (with the table's record and attribute
// type), and a report-only check writes nothing either way.
TEST_F(NtfsCheck, UpcaseTableIsJudgedByItsContents) {
  if (!Ready()) return;
  struct Case {
    const char* name;
    // Characters and the entries they get.
    std::vector<std::pair<std::uint16_t, std::uint16_t>> entries;
    bool reported;
  };
  std::vector<std::pair<std::uint16_t, std::uint16_t>> olderUnicode;  // Glagolitic came later
  for (std::uint16_t c = 0x2C30; c <= 0x2C5F; ++c) olderUnicode.push_back({c, c});
  const Case cases[] = {
      {"as mkntfs wrote it", {}, false},
      {"of an older Unicode version", olderUnicode, false},
      {"final sigma to capital sigma", {{0x03C2, 0x03A3}}, false},
      {"a left in lower case", {{'a', 'a'}}, true},
      {"CJK ideograph mapped to its neighbour", {{0x4E00, 0x4E01}}, true},
      {"Glagolitic letter mapped to the wrong capital", {{0x2C30, 0x2C01}}, true},
      {"capital A mapped to lower case", {{'A', 'a'}}, true},
      {"Cyrillic a left in lower case", {{0x0430, 0x0430}}, true},
  };
  ASSERT_EQ(ZK_OK, Load(true));
  const std::uint64_t table = ClusterOffset(Runs(FRS_UPCASE, ATTR_DATA)[0].lcn);
  const std::vector<std::uint8_t> original = Peek(table, 131072);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> changed = original;
    for (const auto& [ch, entry] : c.entries) zk::StoreLE16(changed.data() + 2 * ch, entry);
    Patch(table, changed);
    ASSERT_EQ(ZK_OK, Load(true));
    const std::string before = zktest::ReadWholeFile(disk_);
    std::vector<Finding> findings;
    EXPECT_EQ(ZK_OK, Check(0, nullptr, &findings)) << Describe(findings);
    if (c.reported) {
      ASSERT_EQ(1u, findings.size()) << Describe(findings);
      EXPECT_EQ(WRONG_UPCASE, findings[0].code);
      EXPECT_EQ(64u, findings[0].severity);
      EXPECT_EQ((std::vector<std::uint32_t>{10, 128}), findings[0].values);
    } else {
      EXPECT_TRUE(findings.empty()) << Describe(findings);
    }
    if (fs_) CloseFileSystem(fs_);
    fs_ = nullptr;
    zkLibClose();
    EXPECT_TRUE(before == zktest::ReadWholeFile(disk_)) << "a report-only check wrote the disk";
  }
  // One byte changed with dd, as a user would damage it: reported by zkengine check.
  Patch(table, original);
  zktest::RunCommand("echo '" + disk_ + " writable' > " + dir_.path() + "/map");
  std::string out;
  int status = 0;
  out = zktest::RunCommand("printf '\\x6f' | dd of=" + disk_ + " bs=1 conv=notrunc status=none seek=" +
                               std::to_string(kPartitionOffset + table + 2 * 'o'),
                           &status);
  ASSERT_EQ(0, status) << out;
  out = zktest::RunCommand("ZK_DISKMAP=" + dir_.path() + "/map " + std::string(ZK_TEST_BIN) + "/zkengine --no check " +
                               kPartition + " 2>&1",
                           &status);
  EXPECT_NE(std::string::npos, out.find("problem 1627 (severity 64)")) << out;
}

// A volume of the engine's own format gives no finding at all: its upper-case table is the
// engine's own case mapping.
TEST_F(NtfsCheck, OwnFormatGivesNoFinding) {
  if (!Ready()) return;
  zktest::RunCommand("echo '" + disk_ + " writable' > " + dir_.path() + "/map");
  int status = 0;
  const std::string out = zktest::RunCommand("ZK_DISKMAP=" + dir_.path() + "/map " + std::string(ZK_TEST_BIN) +
                                                 "/zkengine --yes format " + kPartition + " ntfs 2>&1",
                                             &status);
  ASSERT_EQ(0, status) << out;
  ASSERT_EQ(ZK_OK, Load());
  std::vector<Finding> findings;
  NTFS_CHECK_STATS stats;
  EXPECT_EQ(ZK_OK, Check(0, nullptr, &findings, &stats));
  EXPECT_TRUE(findings.empty()) << Describe(findings);
  EXPECT_EQ(0u, stats.userFiles);
  EXPECT_EQ(1u, stats.directories);
  std::string info;
  ASSERT_EQ(0, Tool("ntfsinfo -m " + part_, &info)) << info;
  const std::size_t at = info.find("Free Clusters:");
  ASSERT_NE(std::string::npos, at) << info;
  EXPECT_EQ(std::stoull(info.substr(at + 14)), stats.freeClusters) << info;
}

// The volume of make_ntfs_volume.sh: a file ("many") whose $DATA is spread over extension records.
class NtfsCheckSpread : public NtfsCheck {
 protected:
  void MakeFixture() override {
    MakeVolume({"sfdisk", "mkntfs", "ntfscp", "ntfsfallocate", "ntfstruncate", "ntfsinfo", "ntfscat", "ntfsresize"},
               std::string("sh ") + ZK_SOURCE_DIR + "/tests/engine/fs/ntfs/make_ntfs_volume.sh . 4096 >/dev/null");
  }
};

// A bad allocated size in the first segment of an attribute spread over extension records: the
// repair measures the allocation over every segment, so the size comes back to what it was.
TEST_F(NtfsCheckSpread, BadLengthOfASpreadAttributeIsMeasuredOverEverySegment) {
  if (!Ready()) return;
  ASSERT_EQ(ZK_OK, Load(true));
  std::vector<Finding> findings;
  ASSERT_EQ(ZK_OK, Check(0, nullptr, &findings));
  ASSERT_TRUE(Codes(findings).empty()) << Describe(findings);
  const std::uint32_t many = Record("many");
  FILE_VIEW view;
  ASSERT_EQ(ZK_OK, ReadFileView(volume_, many, &view));
  const std::vector<const std::uint8_t*> segments = Segments(view, ATTR_DATA, u"");
  ASSERT_GE(segments.size(), 2u) << "the fixture's data is meant to be spread";
  const std::uint8_t* first = segments.front();
  std::size_t holder = 0;
  while (!(first >= view.buffers[holder].get() && first < view.buffers[holder].get() + volume_->GetFrsSize())) ++holder;
  const std::uint64_t allocated = AsNonResident(first)->allocatedSize.Get();
  constexpr std::uint64_t kAllocatedSizeAt = 0x28;  // in the non-resident attribute header
  ASSERT_EQ((AsNonResident(segments.back())->lastVcn.Get() + 1) * volume_->GetBytesPerCluster(), allocated);
  const std::uint64_t field =
      RecordOffset(view.numbers[holder]) + (first - view.buffers[holder].get()) + kAllocatedSizeAt;
  std::string out;
  const std::string content = (Tool("ntfscat " + part_ + " many | md5sum", &out), out);
  std::vector<std::uint8_t> bad(8);
  zk::StoreLE64(bad.data(), allocated + 100);
  Patch(field, bad);

  ASSERT_EQ(ZK_OK, Load(true));
  AnsweringBridge yes;
  Check(1, &yes, &findings);
  EXPECT_EQ((std::multiset<std::uint32_t>{BAD_LENGTHS}), Codes(findings)) << Describe(findings);
  EXPECT_EQ((std::vector<std::uint32_t>{many, ATTR_DATA}), findings.back().values);
  ASSERT_EQ(ZK_OK, Load(true));
  EXPECT_EQ(ZK_OK, Check(0, nullptr, &findings));
  EXPECT_TRUE(Codes(findings).empty()) << Describe(findings);
  EXPECT_EQ(allocated, zk::LoadLE64(Peek(field, 8).data()));
  if (fs_) CloseFileSystem(fs_);
  fs_ = nullptr;
  zkLibClose();
  EXPECT_EQ(0, Tool("ntfsresize -i -f " + part_, &out)) << out;
  EXPECT_EQ(content, (Tool("ntfscat " + part_ + " many | md5sum", &out), out));
}

INSTANTIATE_TEST_SUITE_P(Table, NtfsCheckDamage, ::testing::Range(0, static_cast<int>(Damages().size())),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(Damages()[static_cast<std::size_t>(info.param)].name);
                         });

}  // namespace

namespace {

// zkengine on the damaged test disk: exit status and what it printed (stdout and stderr).
int ZkCheck(const std::string& dir, const std::string& args, std::string* out) {
  zktest::RunCommand("echo '" + dir + "/disk.img writable' > " + dir + "/map");
  int status = 0;
  *out = zktest::RunCommand("ZK_DISKMAP=" + dir + "/map " + std::string(ZK_TEST_BIN) + "/zkengine " + args + " " +
                                kPartition + " 2>&1",
                            &status);
  return status;
}

// A record's signature in $MFT, or its copy in the record mirror without its signature or torn in
// its second sector (a cut in the middle of the mirror's write): --yes check ends at damage it does
// not repair with that damage's code (exit 1), having written nothing, and repairs a mirror that
// differs (1602, the record named) from $MFT's whole records, after which ntfsfix accepts the volume
// and the check finds nothing. Never "cancelled by the user".
TEST_F(NtfsCheck, ZkengineCheckEndsAtRecordDamageWithItsCodeAndRepairsTheMirror) {
  if (!Ready()) return;
  ASSERT_EQ(ZK_OK, Load(true));
  const std::uint32_t frs = volume_->GetFrsSize();
  const std::uint64_t mirror = ClusterOffset(Runs(FRS_MFT_MIRROR, ATTR_DATA)[0].lcn);
  struct Case {
    const char* name;
    std::uint64_t at;
    std::vector<std::uint8_t> bytes;
    int status;
    const char* says;
  } cases[] = {
      {"signature of $MFT's record 0", RecordOffset(0), {'X', 'X', 'X', 'X'}, 1, "error 1507"},
      {"signature of $MFT's record 3", RecordOffset(3), {'X', 'X', 'X', 'X'}, 1, "error 1507"},
      {"update sequence of $MFT's record 3", RecordOffset(3) + 510, {'X', 'X'}, 1, "error 1527"},
      {"signature of the mirror's record 3", mirror + 3 * frs, {'X', 'X', 'X', 'X'}, 0, "problem 1602"},
      {"mirror's record 3 torn", mirror + 3 * frs + frs - 2, {'X', 'X'}, 0, "problem 1602"},
      {"mirror's record 0", mirror + 200, {0x5A}, 0, "problem 1602"},
  };
  if (fs_) CloseFileSystem(fs_);
  fs_ = nullptr;
  zkLibClose();
  const std::string made = zktest::ReadWholeFile(disk_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::ofstream f(disk_, std::ios::binary | std::ios::trunc);
      f.write(made.data(), static_cast<std::streamsize>(made.size()));
    }
    Patch(c.at, c.bytes);
    const std::string before = zktest::ReadWholeFile(disk_);
    std::string out;
    EXPECT_EQ(c.status, ZkCheck(dir_.path(), "--yes check", &out)) << out;
    EXPECT_NE(std::string::npos, out.find(c.says)) << out;
    EXPECT_EQ(std::string::npos, out.find("error 7")) << out;
    if (c.status != 0) {
      EXPECT_TRUE(before == zktest::ReadWholeFile(disk_)) << "a check that stopped wrote the disk";
      continue;
    }
    EXPECT_NE(std::string::npos, out.find("no problems left")) << out;
    EXPECT_EQ(0, Tool("ntfsfix -n " + part_, &out)) << out;
    EXPECT_EQ(0, ZkCheck(dir_.path(), "check", &out)) << out;
    EXPECT_TRUE(made == zktest::ReadWholeFile(disk_)) << "the mirror is not what it was";
  }
}

// The mirror is written again only from whole records: with $MFT's copy of record 2 torn, the
// repair leaves the mirror (the one good copy) as it is and says it did not mend the finding.
TEST_F(NtfsCheck, TheMirrorIsNeverOverwrittenFromATornRecord) {
  if (!Ready()) return;
  ASSERT_EQ(ZK_OK, Load(true));
  Patch(RecordOffset(FRS_LOG_FILE) + 510, {'X', 'X'});
  ASSERT_EQ(ZK_OK, Load(true));
  const std::string before = zktest::ReadWholeFile(disk_);
  NTFS_GENERAL_ERROR error(volume_, FRS_MFT_MIRROR, MIRROR_DIFFERS, 96, 1);
  ZKFIXINFO fix;
  fix.answer = ANSWER_REPAIR;
  EXPECT_EQ(MIRROR_DIFFERS, error.ApplyFix(&fix));
  EXPECT_EQ(0u, *error.FixedFlag());
  if (fs_) CloseFileSystem(fs_);
  fs_ = nullptr;
  zkLibClose();
  EXPECT_TRUE(before == zktest::ReadWholeFile(disk_));
}

// An index entry under a name its file does not have (the root's entry of "small" reads "smalk"):
// found as 1604, and --yes puts the file's own name in its place; ntfsls lists "small" again, the
// file reads as it was, ntfsfix and a second check find nothing.
TEST_F(NtfsCheck, AnIndexEntryUnderAnotherNameIsRewrittenFromTheFilesName) {
  if (!Ready()) return;
  ASSERT_EQ(ZK_OK, Load(true));
  const std::uint64_t at = RootEntryName(u"small");
  ASSERT_NE(0u, at) << "no index entry of small";
  ASSERT_NE(510u, (at + 8) % 512);
  Patch(at + 8, {'k', 0});
  if (fs_) CloseFileSystem(fs_);
  fs_ = nullptr;
  zkLibClose();
  std::string out;
  EXPECT_EQ(6, ZkCheck(dir_.path(), "--no check", &out)) << out;
  EXPECT_NE(std::string::npos, out.find("problem 1604")) << out;
  EXPECT_EQ(0, Tool("ntfsls " + part_ + " | grep -qx smalk", &out)) << out;
  EXPECT_EQ(0, ZkCheck(dir_.path(), "--yes check", &out)) << out;
  EXPECT_NE(std::string::npos, out.find("no problems left")) << out;
  EXPECT_EQ(0, Tool("ntfsls " + part_ + " > " + dir_.path() + "/ls; grep -qx small " + dir_.path() + "/ls && ! grep -q smalk " +
                        dir_.path() + "/ls",
                    &out))
      << zktest::ReadWholeFile(dir_.path() + "/ls");
  EXPECT_EQ(0, Tool("ntfscat " + part_ + " small | cmp -s - " + dir_.path() + "/src/small", &out)) << out;
  EXPECT_EQ(0, Tool("ntfsfix -n " + part_, &out)) << out;
  EXPECT_EQ(0, ZkCheck(dir_.path(), "check", &out)) << out;
}

// An index entry naming a record past the end of $MFT ends the check with the code that says so,
// its text filled with the directory it was found in: no bare "%lu" is ever printed.
TEST_F(NtfsCheck, AnEntryPastTheMftEndIsNamedSoWithItsTextFilled) {
  if (!Ready()) return;
  ASSERT_EQ(ZK_OK, Load(true));
  const std::uint64_t at = RootEntryName(u"small");
  ASSERT_NE(0u, at) << "no index entry of small";
  // The entry starts 16 + 66 bytes before the name: its file reference.
  ASSERT_EQ(Record("small"), zk::LoadLE32(Peek(at - 82, 4).data()));
  std::vector<std::uint8_t> reference(4);
  zk::StoreLE32(reference.data(), volume_->GetRecordCount() + 4096);
  Patch(at - 82, reference);
  if (fs_) CloseFileSystem(fs_);
  fs_ = nullptr;
  zkLibClose();
  std::string out;
  EXPECT_EQ(1, ZkCheck(dir_.path(), "--yes check", &out)) << out;
  EXPECT_NE(std::string::npos, out.find("error 1647")) << out;
  EXPECT_NE(std::string::npos, out.find("5(144)")) << out;
  EXPECT_EQ(std::string::npos, out.find("%l")) << out;
}

// A clear bit of $Bitmap past the last cluster is what ntfsresize calls a used cluster missing
// from $Bitmap: the check counts it as a problem (though a warning), --no leaves it and writes
// nothing, --yes sets it, and then the check and the Debian tools find the volume clean.
TEST_F(NtfsCheck, AClearBitPastTheLastClusterIsRepairedUnderYes) {
  if (!Ready()) return;
  ASSERT_EQ(ZK_OK, Load(true));
  const auto clusters = static_cast<std::uint32_t>(volume_->GetClusterCount());
  const std::vector<RUN> bitmap = Runs(FRS_BITMAP, ATTR_DATA);
  ASSERT_FALSE(bitmap.empty());
  ASSERT_NE(0u, clusters % 64) << "the fixture's volume has no bits past its last cluster";
  SetBit(ClusterOffset(bitmap[0].lcn), clusters, false);
  if (fs_) CloseFileSystem(fs_);
  fs_ = nullptr;
  zkLibClose();
  std::string out;
  EXPECT_NE(0, Tool("ntfsresize -i -f " + part_, &out)) << "the damage is not one the Debian tool sees";
  const std::string before = zktest::ReadWholeFile(disk_);
  EXPECT_EQ(6, ZkCheck(dir_.path(), "--no check", &out)) << out;
  EXPECT_NE(std::string::npos, out.find("problem 1610")) << out;
  EXPECT_NE(std::string::npos, out.find("1 problem found")) << out;
  EXPECT_TRUE(before == zktest::ReadWholeFile(disk_)) << "--no wrote the disk";

  EXPECT_EQ(0, ZkCheck(dir_.path(), "--yes check", &out)) << out;
  EXPECT_NE(std::string::npos, out.find("1610 (severity 64, repaired)")) << out;
  EXPECT_NE(std::string::npos, out.find("no problems left")) << out;
  EXPECT_EQ(0, ZkCheck(dir_.path(), "check", &out)) << out;
  EXPECT_NE(std::string::npos, out.find("no problems found")) << out;
  EXPECT_EQ(0, Tool("ntfsresize -i -f " + part_, &out)) << out;
  EXPECT_EQ(0, Tool("ntfsfix -n " + part_, &out)) << out;
  for (const char* f : kFiles)
    EXPECT_EQ(0, Tool("ntfscat " + part_ + " " + f + " | cmp -s - " + dir_.path() + "/src/" + f, &out)) << f;
}

}  // namespace

namespace {

// Three files of three clusters each, twin1 and twin2 side by side and last, on 4 KiB clusters and
// on 8 and 64 KiB clusters, where the root's index blocks are smaller than a cluster.
class NtfsCrossLink : public NtfsCheck, public ::testing::WithParamInterface<const char*> {
 protected:
  void MakeFixture() override {
    MakeVolume({"sfdisk", "mkntfs", "ntfscp", "ntfscat", "ntfsfix", "ntfsresize"},
               std::string("truncate -s 32M disk.img; printf 'label: dos\\n,,7\\n' | sfdisk -q disk.img; "
                           "size=$(sfdisk -d disk.img | sed -n 's/.*size= *\\([0-9]*\\),.*/\\1/p'); "
                           "truncate -s $((size * 512)) part.img; mkntfs -q -F -Q -c ") +
                   GetParam() + " -p 2048 -H 255 -S 63 part.img >/dev/null 2>&1; mkdir -p src; for f in keep1 twin1 twin2; do "
                   "head -c $((3 * " + GetParam() + " - 100)) /dev/urandom > src/$f; ntfscp -q part.img src/$f $f; done");
  }
};

// One byte of twin1's run (the lower record) moves it one cluster into twin2's: it shares two of
// twin2's clusters and reaches a cluster the volume bitmap marks free. --yes leaves the shared
// clusters with twin2, whose run lies in used clusters (the owner), and gives twin1 copies: no file
// is deleted, twin2 and keep1 read as written and twin1 as it read before the repair (as ntfsfix
// leaves it); its own clusters, which no run names any more, are kept as FILE0000.ZKE. ntfsfix -n,
// ntfsresize -i -f and a second check accept the volume.
TEST_P(NtfsCrossLink, TheFileWhoseRunLiesInUsedClustersKeepsThemAndTheOtherGetsCopies) {
  if (!Ready()) return;
  ASSERT_EQ(ZK_OK, Load(true));
  const std::uint32_t one = Record("twin1"), two = Record("twin2");
  ASSERT_LT(one, two);
  const std::vector<RUN> first = Runs(one, ATTR_DATA), second = Runs(two, ATTR_DATA);
  ASSERT_EQ(1u, first.size());
  ASSERT_EQ(1u, second.size());
  ASSERT_EQ(first[0].lcn + first[0].length, second[0].lcn) << "ntfscp is meant to place them side by side";
  ASSERT_TRUE(volume_->GetVolumeBitmap()->IsClear(second[0].lcn + second[0].length));
  const std::uint64_t a = AttributeOffset(one, ATTR_DATA);
  std::vector<std::uint8_t> pairs = Peek(a + 64, 8);
  ASSERT_EQ(0x0Fu & pairs[0], 1u);  // one length byte, then the LCN
  const std::uint32_t offsetBytes = pairs[0] >> 4;
  const std::uint32_t lcn = second[0].lcn + 1;
  ASSERT_LT(lcn, 1u << (8 * offsetBytes - 1));
  for (std::uint32_t i = 0; i < offsetBytes; ++i) pairs[2 + i] = static_cast<std::uint8_t>(lcn >> (8 * i));
  Patch(a + 64, pairs);
  std::string out;
  ASSERT_EQ(0, Tool("ntfscat " + part_ + " twin1 > " + dir_.path() + "/twin1.before", &out)) << out;
  if (fs_) CloseFileSystem(fs_);
  fs_ = nullptr;
  zkLibClose();
  const std::uint64_t cluster = std::stoul(GetParam());
  EXPECT_EQ(0, ZkCheck(dir_.path(), "--yes check", &out)) << out;
  EXPECT_NE(std::string::npos, out.find("problem 501 (severity 96, repaired)")) << out;
  EXPECT_NE(std::string::npos, out.find("no problems left")) << out;
  for (const char* f : {"twin2", "keep1"})
    EXPECT_EQ(0, Tool(std::string("ntfscat ") + part_ + " " + f + " | cmp -s - " + dir_.path() + "/src/" + f, &out))
        << f;
  EXPECT_EQ(0, Tool("ntfscat " + part_ + " twin1 | cmp -s - " + dir_.path() + "/twin1.before", &out)) << out;
  const std::string size = std::to_string(3 * cluster - 100);
  EXPECT_EQ(0, Tool("ntfscat " + part_ + " FILE0000.ZKE | cmp -s -n " + size + " - " + dir_.path() + "/src/twin1", &out))
      << out;
  EXPECT_EQ(0, Tool("ntfsfix -n " + part_, &out)) << out;
  EXPECT_EQ(0, Tool("ntfsresize -i -f " + part_, &out)) << out;
  EXPECT_EQ(0, ZkCheck(dir_.path(), "check", &out)) << out;
  // The owner's run is where it was; twin1 holds no cluster of twin2's any more.
  ASSERT_EQ(ZK_OK, Load());
  EXPECT_EQ(second[0].lcn, Runs(two, ATTR_DATA)[0].lcn);
  for (const RUN& run : Runs(one, ATTR_DATA))
    EXPECT_FALSE(run.lcn < second[0].lcn + second[0].length && run.lcn + run.length > second[0].lcn) << run.lcn;
}

INSTANTIATE_TEST_SUITE_P(ClusterSizes, NtfsCrossLink, ::testing::Values("4096", "8192", "65536"));

}  // namespace
