// NTFS volumes made and filled by the ntfs-3g tools, read by the engine and judged by those tools:
// every value of $DATA equals ntfscat, label and serial equal ntfsinfo and blkid, and the files
// equal the host files they were copied from.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <cctype>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "disk/disk_switches.h"
#include "disk/disk_upcalls.h"
#include "disk/sect_list.h"
#include "engine/fs/ntfs/ntfs_attribute.h"
#include "engine/fs/ntfs/ntfs_codes.h"
#include "engine/fs/ntfs/ntfs_frs.h"
#include "engine/fs/ntfs/ntfs_label.h"
#include "engine/fs/ntfs/ntfs_volume.h"
#include "engine/fs/ntfs/update_sequence.h"
#include "foundation/bitmap.h"
#include "tests/disk/disk_fixture.h"
#include "tests/support/run_command.h"

namespace {

// Builds an NTFS disk image with a shell script for each cluster size and checks the engine
// against it in two ways: the output of the zkengine program is compared with ntfscat, ntfsinfo
// and blkid, and the library's own volume objects are opened on the same image inside the test.
// SetUp leaves the directory, the partition's start sector and the files' record numbers in v_,
// from which the helpers and checks work. The checks share one image and run in a fixed order, and
// the one that overwrites bytes in it comes last. The PATH prefix lets the shell find tools
// installed under the sbin directories.
const std::string kSbin = "PATH=\"$PATH:/sbin:/usr/sbin\" ";

// A file that cannot be opened gives an empty string and no error; for the start file in SetUp
// that makes std::stoul throw.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Takes the text after the first occurrence of the key up to the end of that line, without
// trailing blanks. The key may stand anywhere in a line, and an absent key gives an empty string.
std::string Field(const std::string& text, const std::string& key) {
  const auto at = text.find(key);
  if (at == std::string::npos) return {};
  const auto end = text.find_first_of("\n", at);
  // On a last line without a newline, end is npos; the count is then larger than what is left and
  // substr stops at the end of the text.
  std::string v = text.substr(at + key.size(), end - at - key.size());
  while (!v.empty() && (v.back() == '\r' || v.back() == ' ')) v.pop_back();
  return v;
}

// One volume per cluster size, built once for the whole test program.
struct VOLUME {
  // Holds disk.img, part.img, the start and inodes files, the sources under src, and zk.err.
  std::string dir;
  std::uint32_t start = 0;
  // File name to file record number. Indexing with a name that is not there would add it with
  // record 0, which is $MFT.
  std::map<std::string, std::uint32_t> inodes;
  bool built = false;
};

class NtfsVolumeFromTools : public DiskLibFixture, public ::testing::WithParamInterface<std::uint32_t> {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running. blkls is not asked for here because a
    // single check needs it and tests for it itself.
    for (const char* t : {"sfdisk", "mkntfs", "ntfscp", "ntfsfallocate", "ntfstruncate", "ntfscat", "ntfsinfo", "blkid"})
      if (!zktest::HaveTool(t)) GTEST_SKIP() << t << " is not installed (see tools/debian-packages)";
    v_.dir = dir_ / ("c" + std::to_string(GetParam()));
    int status = 0;
    const std::string out = zktest::RunCommand(std::string("sh ") + ZK_SOURCE_DIR +
                                                   "/tests/engine/fs/ntfs/make_ntfs_volume.sh " + v_.dir + " " +
                                                   std::to_string(GetParam()) + " 2>&1",
                                               &status);
    ASSERT_EQ(0, status) << out;
    v_.start = static_cast<std::uint32_t>(std::stoul(ReadAll(v_.dir + "/start")));
    // The file holds pairs of name and number split at white space, so a name cannot contain a
    // blank. A number that does not parse ends the loop early, which the count below catches.
    std::istringstream lines(ReadAll(v_.dir + "/inodes"));
    std::string name;
    std::uint32_t inode = 0;
    while (lines >> name >> inode) v_.inodes[name] = inode;
    ASSERT_EQ(7u, v_.inodes.size());
  }

  // The two variables are set for this one command. Error output goes to zk.err so that the
  // returned bytes are the bare output, as the cat comparisons need; each call overwrites zk.err,
  // so read it before the next call.
  std::string Zk(const std::string& args, int* status) {
    return zktest::RunCommand("ZK_DISKMAP= ZK_DISKS=" + v_.dir + "/disk.img " + std::string(ZK_TEST_BIN) +
                                  "/zkengine ntfs " + args + " 2>" + v_.dir + "/zk.err",
                              status);
  }
  // The disk's one partition, as zkengine list numbers it.
  std::string Partition() const { return "1:1"; }
  // The tools are given part.img, which starts with the volume itself, while the engine finds the
  // partition inside disk.img.
  std::string NtfsCat(std::uint32_t inode) {
    return zktest::RunCommand(kSbin + "ntfscat -i " + std::to_string(inode) + " " + v_.dir + "/part.img 2>/dev/null");
  }

  void LabelSerialAndSizesEqualTheTools() {
    int status = 0;
    const std::string ours = Zk("info " + Partition(), &status);
    ASSERT_EQ(0, status) << ReadAll(v_.dir + "/zk.err");
    const std::string info = zktest::RunCommand(kSbin + "ntfsinfo -m " + v_.dir + "/part.img 2>/dev/null");
    // The label is followed by further fields on its line, so the value is cut at " cluster=".
    // With 4096-byte clusters both sides are "Zk Vol 4096", quotes included.
    EXPECT_EQ("\"" + Field(info, "Volume Name: ") + "\"", Field(ours, "label=").substr(0, Field(ours, "label=").find(" cluster=")));
    // The trailing blank ends the number: without it 512 would also match 5120.
    EXPECT_NE(std::string::npos, ours.find("cluster=" + std::to_string(GetParam()) + " "));
    EXPECT_NE(std::string::npos, ours.find("clusters=" + Field(info, "Volume Size in Clusters: ") + " ")) << ours;
    const std::string freeClusters = Field(info, "Free Clusters: ");
    EXPECT_NE(std::string::npos, ours.find("free=" + freeClusters.substr(0, freeClusters.find(' ')) + " ")) << ours;
    // blkid gives the whole 64-bit serial; the engine's serial is its low half.
    const std::string uuid = zktest::RunCommand("blkid -p -o value -s UUID " + v_.dir + "/part.img");
    ASSERT_GE(uuid.size(), 16u);
    // The UUID is written high half first, so characters 8 to 15 are the low half:
    // 0123456789ABCDEF gives serial=0x89ABCDEF. That is 9 + 8 = 17 characters, and the output must
    // begin with them.
    EXPECT_EQ("serial=0x" + uuid.substr(8, 8), ours.substr(0, 17));
  }

  void ListShowsTheLabelAndMistakesAreNamed() {
    // zkengine list reads the label through the NTFS volume, not from the boot sector.
    int status = 0;
    const std::string list = zktest::RunCommand("ZK_DISKMAP= ZK_DISKS=" + v_.dir + "/disk.img " +
                                                    std::string(ZK_TEST_BIN) + "/zkengine list 2>/dev/null",
                                                &status);
    ASSERT_EQ(0, status);
    EXPECT_NE(std::string::npos, list.find("\"Zk Vol " + std::to_string(GetParam()) + "\"")) << list;
    // Exit status 2 stands for arguments that are refused as written, 1 for well-formed requests
    // that fail on this disk. The message need only occur somewhere in zk.err.
    struct Case {
      const char* args;
      int status;
      const char* message;
    } cases[] = {
        {"cat 1:1", 2, "needs --frs"},
        {"cat 1:1 --frs x", 2, "--frs takes"},
        {"cat 1:1 --frs 0 --attr 0", 2, "--attr takes"},
        {"dump 1:1", 2, "unknown operation"},
        {"info 1", 2, "a partition is DISK:N"},
        {"info 0:1", 2, "counted from 1"},
        {"info 1:2", 1, "no partition 2"},
        {"info 3:1", 1, "no disk 3"},
        {"cat 1:1 --frs 40", 1, "error 1552"},          // a free record
        {"cat 1:1 --frs 5 --attr 0x80", 1, "error 1517"},  // the root directory has no $DATA
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.args);
      Zk(c.args, &status);
      EXPECT_EQ(c.status, status);
      EXPECT_NE(std::string::npos, ReadAll(v_.dir + "/zk.err").find(c.message)) << ReadAll(v_.dir + "/zk.err");
    }
  }

  // Takes the record numbers from the engine's own listing, then reads each value with cat and
  // compares its length with the listed size and its bytes with ntfscat.
  void EveryDataValueEqualsNtfscat() {
    int status = 0;
    std::istringstream records(Zk("records " + Partition(), &status));
    ASSERT_EQ(0, status) << ReadAll(v_.dir + "/zk.err");
    std::size_t compared = 0;
    std::uint32_t record = 0;
    // Kept as text because the listing can carry the word error in place of a number.
    std::string size;
    const std::uint32_t frsSize = 1024;
    while (records >> record >> size) {
      SCOPED_TRACE("record " + std::to_string(record));
      ASSERT_NE("error", size);
      std::string ours = Zk("cat " + Partition() + " --frs " + std::to_string(record), &status);
      ASSERT_EQ(0, status) << ReadAll(v_.dir + "/zk.err");
      EXPECT_EQ(std::to_string(ours.size()), size);
      // Records 0 and 1 are $MFT and $MFTMirr. The engine's cat gives their bytes as stored, with
      // the sequence number still at the end of each 512-byte stride, so these are put right in
      // place before the comparison.
      if (record <= 1) {
        // ntfscat shows $MFT and its mirror record by record with the fix-ups removed.
        static constexpr ntfs::PROTECTED_BLOCK_RULE kFile{{'F', 'I', 'L', 'E'}, 48, 0, 1507};
        for (std::size_t at = 0; at + frsSize <= ours.size(); at += frsSize)
          ntfs::CheckAndRemoveFixups(reinterpret_cast<std::uint8_t*>(ours.data()) + at, frsSize, kFile);
      }
      EXPECT_TRUE(ours == NtfsCat(record)) << "sizes " << ours.size() << " and " << NtfsCat(record).size();
      ++compared;
    }
    // An empty or cut-off listing would otherwise pass with hardly anything compared.
    EXPECT_GE(compared, 20u);
    // A second judge that does not depend on ntfscat: the bytes must equal the host file the copy
    // was made from.
    for (const auto& [name, inode] : v_.inodes) {
      if (name == "sparse" || name == "many") continue;
      SCOPED_TRACE(name);
      EXPECT_TRUE(Zk("cat " + Partition() + " --frs " + std::to_string(inode), &status) ==
                  ReadAll(v_.dir + "/src/" + name));
    }
  }

  // If the script or the tools stopped producing these layouts, the comparisons would still pass
  // but no longer exercise them.
  void FixtureHasAttributeListSparseRunsAndUninitializedTail() {
    // The fixture must really hold what the comparisons are for.
    const std::string many = zktest::RunCommand(kSbin + "ntfsinfo -F /many -v " + v_.dir + "/part.img 2>/dev/null");
    EXPECT_NE(std::string::npos, many.find("$ATTRIBUTE_LIST")) << many;
    const std::string sparse = zktest::RunCommand(kSbin + "ntfsinfo -F /sparse -v " + v_.dir + "/part.img 2>/dev/null");
    EXPECT_NE(std::string::npos, sparse.find("<HOLE>"));
    // Bytes past the initialized size read as zeros whatever the clusters hold, so this file tests
    // that tail.
    EXPECT_NE(std::string::npos, sparse.find("Initialized size:\t 3000"));
    const std::string frag = zktest::RunCommand(kSbin + "ntfsinfo -F /frag -v " + v_.dir + "/part.img 2>/dev/null");
    const auto fragments = frag.find("(fragments: ");
    ASSERT_NE(std::string::npos, fragments) << frag;
    // The searched text is 12 characters long, so the number starts right after it and stoul stops
    // at the first non-digit.
    EXPECT_GE(std::stoul(frag.substr(fragments + 12)), 4u) << frag;
  }

  void DamagedRecordFixupIsRefused() {
    // The last word of the small file's record's second stride no longer carries the sequence number.
    const std::string image = v_.dir + "/disk.img";
    int status = 0;
    // Reading the record first shows that the later failure comes from the two bytes written
    // below.
    const std::string before = Zk("cat " + Partition() + " --frs " + std::to_string(v_.inodes["small"]), &status);
    ASSERT_EQ(0, status);
    // Opening for both reading and writing keeps the contents; output alone would truncate the
    // image.
    std::fstream disk(image, std::ios::in | std::ios::out | std::ios::binary);
    std::uint8_t boot[512];
    disk.seekg(std::uint64_t{v_.start} * 512);
    disk.read(reinterpret_cast<char*>(boot), 512);
    // Bytes per sector, little-endian at 11, times sectors per cluster at 13: 512 x 8 = 4,096.
    const std::uint64_t bpc = static_cast<std::uint64_t>(boot[11] | boot[12] << 8) * boot[13];
    std::uint64_t mftLcn = 0;
    for (int i = 0; i < 8; ++i) mftLcn |= std::uint64_t{boot[0x30 + i]} << (8 * i);
    // The first records of $MFT are contiguous on a fresh volume.
    const std::uint64_t at = std::uint64_t{v_.start} * 512 + mftLcn * bpc + v_.inodes["small"] * 1024ull + 1022;
    disk.seekp(at);
    // The check works only while these bytes differ from the record's sequence number.
    disk.write("\x5A\xA5", 2);
    // Closing flushes the bytes to the file before the other process reads it.
    disk.close();
    Zk("cat " + Partition() + " --frs " + std::to_string(v_.inodes["small"]), &status);
    EXPECT_EQ(1, status);
    EXPECT_NE(std::string::npos, ReadAll(v_.dir + "/zk.err").find("error 1527"));
  }

  void LabelThroughTheSharedVolumeObject() {
    ASSERT_EQ(ZK_OK, OpenLib({Disk(v_.dir + "/disk.img", false)}));
    PI* pi = nullptr;
    for (PI* p = Nth(0)->firstPi; p; p = p->next)
      if (p->startSector == v_.start) pi = p;
    ASSERT_NE(nullptr, pi);
    ASSERT_EQ(FS_NTFS, pi->fsCode);
    // An operation holds the volume and one of its records open while the label is looked up: the
    // lookup must not reload the volume under it.
    FILESYSTEM* fs = nullptr;
    ASSERT_EQ(ZK_OK, OpenFileSystem(pi, &fs, 0, 0));
    auto* volume = dynamic_cast<NTFS_FILESYSTEM*>(fs);
    ASSERT_NE(nullptr, volume);
    ASSERT_EQ(ZK_OK, volume->Init());
    NTFS_FRS* held = nullptr;
    ASSERT_EQ(ZK_OK, volume->OpenFrs(v_.inodes["big"], FRS_MODE_READ_IN_USE, &held));
    char16_t label[257] = {};
    // The size passed is in bytes, 514 for the 257 UTF-16 units.
    ASSERT_EQ(ZK_OK, GetVolumeLabelW(pi, label, sizeof(label)));
    const std::string expected = "Zk Vol " + std::to_string(GetParam());
    EXPECT_EQ(std::u16string(expected.begin(), expected.end()), std::u16string(label));
    EXPECT_TRUE(held->IsOpen());
    EXPECT_EQ(v_.inodes["big"], held->RecordNumber());
    EXPECT_EQ(pi->clusterSectors, GetParam() / 512);
    volume->CloseFrs(held);
    CloseFileSystem(fs);
  }

  // The clusters of a record's runs on disk, from the run lists that ntfsinfo -v shows (it follows
  // the attribute list into the extension records).
  std::set<std::uint32_t> NtfsinfoClusters(std::uint32_t inode) {
    std::istringstream lines(zktest::RunCommand(kSbin + "ntfsinfo -v -i " + std::to_string(inode) + " " + v_.dir +
                                                "/part.img 2>/dev/null"));
    std::set<std::uint32_t> clusters;
    std::string line;
    while (std::getline(lines, line)) {
      unsigned long long vcn = 0, lcn = 0, length = 0;
      // Lines that are not three hexadecimal numbers are passed over, among them holes, which show
      // <HOLE> where the cluster number would be.
      if (std::sscanf(line.c_str(), " 0x%llx 0x%llx 0x%llx", &vcn, &lcn, &length) != 3) continue;
      for (unsigned long long c = 0; c < length; ++c) clusters.insert(static_cast<std::uint32_t>(lcn + c));
    }
    return clusters;
  }

  void UsedMapsEqualTheTools() {
    // A skip inside a method returns from this method alone: the test body goes on to the next
    // check, and the test is reported as skipped unless something fails.
    if (!zktest::HaveTool("blkls")) GTEST_SKIP() << "blkls (sleuthkit) is not installed";
    ASSERT_EQ(ZK_OK, OpenLib({Disk(v_.dir + "/disk.img", false)}));
    PI* pi = nullptr;
    for (PI* p = Nth(0)->firstPi; p; p = p->next)
      if (p->startSector == v_.start) pi = p;
    ASSERT_NE(nullptr, pi);
    FILESYSTEM* fs = nullptr;
    ASSERT_EQ(ZK_OK, OpenFileSystem(pi, &fs, 0, 0));
    auto* volume = dynamic_cast<NTFS_FILESYSTEM*>(fs);
    ASSERT_NE(nullptr, volume);
    ASSERT_EQ(ZK_OK, volume->Init());
    const auto clusters = static_cast<std::uint32_t>(volume->GetClusterCount());

    // Imaging's usual map (no file walk) is $Bitmap as ntfscat shows it and as blkls -a lists it.
    Bitmap* all = nullptr;
    ASSERT_EQ(ZK_OK, volume->GenerateBitmap(&all, 0x13));
    // The caller owns the bitmap; taking it over at once frees it even when a later ASSERT returns
    // early.
    std::unique_ptr<Bitmap> allOwned(all);
    EXPECT_EQ(clusters, all->GetUnitCount());
    EXPECT_EQ(GetParam() / 512, all->GetUnitsPerBit());
    // Record 6 is $Bitmap, one bit per cluster, lowest bit first: cluster 13 is bit 5 of byte 1.
    // The value may be longer than the volume needs, but not shorter.
    const std::string raw = NtfsCat(6);
    ASSERT_GE(raw.size() * 8, clusters);
    std::set<std::uint32_t> blkls;
    {
      std::istringstream lines(zktest::RunCommand("blkls -l -a -o " + std::to_string(v_.start) + " " + v_.dir +
                                                  "/disk.img"));
      std::string line;
      // A line such as 1234|a marks cluster 1234 as allocated; stoul stops at the bar.
      while (std::getline(lines, line))
        if (line.size() > 2 && line.compare(line.size() - 2, 2, "|a") == 0 && std::isdigit(line[0]))
          blkls.insert(static_cast<std::uint32_t>(std::stoul(line)));
    }
    // Differences are counted and judged once, so a wrong map gives one failure and not one per
    // cluster.
    std::uint32_t lastSet = 0, differ = 0;
    for (std::uint32_t c = 0; c < clusters; ++c) {
      const bool used = (static_cast<std::uint8_t>(raw[c / 8]) >> (c % 8)) & 1;
      if (used != all->IsSet(c) || used != (blkls.count(c) != 0)) ++differ;
      if (used) lastSet = c;
    }
    EXPECT_EQ(0u, differ);
    EXPECT_EQ(lastSet, all->GetMark1());
    EXPECT_GT(all->GetMark2(), 0u);
    EXPECT_LT(all->GetMark2(), clusters);

    // The system-area map leaves out exactly the clusters of the user files' attributes.
    Bitmap* system = nullptr;
    ASSERT_EQ(ZK_OK, volume->GenerateBitmap(&system, 0x01));
    std::unique_ptr<Bitmap> systemOwned(system);
    std::set<std::uint32_t> userClusters;
    for (const auto& [name, inode] : v_.inodes) {
      const auto c = NtfsinfoClusters(inode);
      userClusters.insert(c.begin(), c.end());
    }
    // More than 781, 97 or 6 clusters for the three cluster sizes. With an empty set, a system map
    // that left nothing out would pass.
    EXPECT_GT(userClusters.size(), 400000u / GetParam());
    std::uint32_t wrong = 0;
    for (std::uint32_t c = 0; c < clusters; ++c)
      if (system->IsSet(c) != (all->IsSet(c) && !userClusters.count(c))) ++wrong;
    EXPECT_EQ(0u, wrong);

    // Both maps at once: the second holds what the first leaves out (here nothing).
    Bitmap* first = nullptr;
    Bitmap* second = nullptr;
    ASSERT_EQ(ZK_OK, volume->GenerateBitmaps(&first, &second, 0x03));
    std::unique_ptr<Bitmap> firstOwned(first), secondOwned(second);
    EXPECT_EQ(all->GetSetCount(), first->GetSetCount());
    EXPECT_EQ(0u, second->GetSetCount());
    EXPECT_EQ(ERR_INVALID_PARAMETER, volume->GenerateBitmaps(&first, nullptr, 0x02));

    // Lookups straight from the mapping pairs follow the attribute list into the extension records
    // and agree with the run list in memory at every VCN.
    NTFS_FRS* many = nullptr;
    ASSERT_EQ(ZK_OK, volume->OpenFrs(v_.inodes["many"], FRS_MODE_READ_IN_USE, &many));
    NTFS_ATTRIBUTE* data = nullptr;
    ASSERT_EQ(ZK_OK, many->OpenAttribute(ATTR_MODE_NON_RESIDENT, ntfs::ATTR_DATA, 0, nullptr, -1, &data));
    const std::uint64_t vcns = data->GetAllocatedSize() / GetParam();
    std::uint32_t mismatches = 0;
    for (std::uint64_t vcn = 0; vcn < vcns; ++vcn) {
      std::uint32_t lcn = 0, left = 0;
      NTFS_ATTRIBUTE::DISK_RUN run;
      ASSERT_EQ(ZK_OK, data->LookupVcn(vcn, &lcn, &left));
      ASSERT_EQ(ZK_OK, data->LookupVcnOnDisk(vcn, &run)) << vcn;
      const bool hole = ntfs::IsHoleLcn(lcn);
      // A hole has no cluster on disk, so the cluster numbers are compared only outside holes; the
      // clusters left in the run must agree in both cases.
      if (left != run.clustersLeft || hole != (run.offsetBytes == 0) || (!hole && lcn != run.lcn)) ++mismatches;
    }
    EXPECT_EQ(0u, mismatches);
    EXPECT_GE(vcns, 280u);
    // Closed in the reverse order of opening: attribute, record, then the file system.
    many->CloseAttribute(data);
    volume->CloseFrs(many);

    // No bad clusters on a fresh volume.
    std::uint64_t bad = 1;
    ASSERT_EQ(ZK_OK, volume->CountBadClusters(&bad));
    EXPECT_EQ(0u, bad);
    SECT_LIST badSectors;
    ASSERT_EQ(ZK_OK, volume->GetBadSectors(&badSectors));
    EXPECT_EQ(0u, badSectors.GetCount());
    CloseFileSystem(fs);
  }

  VOLUME v_;
};

// An ASSERT inside a method only leaves that method; the wrapper carries a fatal failure on and
// stops the test. Keeping the checks in one test builds the image once per cluster size.
TEST_P(NtfsVolumeFromTools, ReadsWhatTheToolsWrote) {
  ASSERT_NO_FATAL_FAILURE(LabelSerialAndSizesEqualTheTools());
  ASSERT_NO_FATAL_FAILURE(ListShowsTheLabelAndMistakesAreNamed());
  ASSERT_NO_FATAL_FAILURE(EveryDataValueEqualsNtfscat());
  ASSERT_NO_FATAL_FAILURE(FixtureHasAttributeListSparseRunsAndUninitializedTail());
  ASSERT_NO_FATAL_FAILURE(LabelThroughTheSharedVolumeObject());
  ASSERT_NO_FATAL_FAILURE(UsedMapsEqualTheTools());
  ASSERT_NO_FATAL_FAILURE(DamagedRecordFixupIsRefused());
}

INSTANTIATE_TEST_SUITE_P(ClusterSizes, NtfsVolumeFromTools, ::testing::Values(512u, 4096u, 65536u),
                         [](const auto& info) { return "Cluster" + std::to_string(info.param); });

}  // namespace
