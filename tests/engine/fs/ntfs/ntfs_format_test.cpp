// New NTFS volumes: zkengine format and create on sfdisk-made disks, judged by ntfs-3g's tools and
// sleuthkit; read-tested formats with sectors the disk stand-in cannot read; the used and free
// estimate against ntfsinfo on our volumes and on mkntfs-made ones.
#include "engine/fs/ntfs/ntfs_format.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "disk/partition_handles.h"
#include "disk/pi.h"
#include "engine/fs/ntfs/ntfs_layout.h"
#include "platform/disk/disk_services.h"
#include "tests/disk/disk_fixture.h"
#include "tests/support/image_file.h"
#include "tests/support/qemu_boot.h"
#include "tests/support/run_command.h"

namespace {

using namespace ntfs;
using zktest::RunCommand;

constexpr std::uint32_t kStart = 2048;  // sfdisk's default start
// The first partition of the first disk as zkengine numbers it.
const std::string kFirstPartition = "1:1";
const std::string kFirstDisk = "1";
const std::string kSbin = "PATH=\"$PATH:/sbin:/usr/sbin\" ";

// Copies the partition out of the disk image into a file of its own, reading only the parts of the
// (sparse) disk that hold data.
bool CopyPartition(const std::string& disk, std::uint64_t start, std::uint64_t sectors, const std::string& part) {
  const int in = ::open(disk.c_str(), O_RDONLY);
  const int out = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  bool ok = in >= 0 && out >= 0 && ::ftruncate(out, static_cast<off_t>(sectors * 512)) == 0;
  const off_t first = static_cast<off_t>(start * 512), end = static_cast<off_t>((start + sectors) * 512);
  std::vector<char> buffer(1 << 20);
  for (off_t at = first; ok && at < end;) {
    const off_t data = ::lseek(in, at, SEEK_DATA);
    if (data < 0 || data >= end) break;
    const off_t hole = std::min<off_t>(::lseek(in, data, SEEK_HOLE), end);
    for (off_t p = data; ok && p < hole;) {
      const ssize_t n = ::pread(in, buffer.data(), static_cast<size_t>(std::min<off_t>(hole - p, buffer.size())), p);
      ok = n > 0 && ::pwrite(out, buffer.data(), static_cast<size_t>(n), p - first) == n;
      p += n;
    }
    at = hole;
  }
  if (in >= 0) ::close(in);
  if (out >= 0) ::close(out);
  return ok;
}

// The bytes a sparse image file holds on its disk (what was written to it, holes left out).
std::uint64_t HeldBytes(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? std::uint64_t(st.st_blocks) * 512 : ~std::uint64_t{0};
}

// The number after `field` in the text (0 when absent).
std::uint64_t NumberAfter(const std::string& text, const std::string& field) {
  const std::size_t at = text.find(field);
  if (at == std::string::npos) return 0;
  return std::strtoull(text.c_str() + at + field.size(), nullptr, 10);
}

class NtfsFormat : public DiskLibFixture {
 protected:
  void SetUp() override {
    for (const char* tool :
         {"sfdisk", "ntfsfix", "ntfsresize", "ntfsls", "ntfsinfo", "ntfscp", "ntfscat", "fsstat", "fls"})
      if (!zktest::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed (see tools/debian-packages)";
  }

  // A disk of one type-7 partition of `sectors` sectors at 1 MiB (sfdisk's defaults): to the disk's
  // end, or on a disk of 8 MiB when the partition is smaller (sfdisk aligns tiny disks otherwise).
  std::string MakeDisk(const std::string& name, std::uint64_t sectors) {
    const std::string disk = dir_ / name;
    const std::uint64_t diskSectors = std::max<std::uint64_t>(kStart + sectors, 16384);
    const std::string script = diskSectors == kStart + sectors ? ",,7" : "," + std::to_string(sectors) + ",7";
    int status = -1;
    RunCommand("truncate -s " + std::to_string(diskSectors * 512) + " " + disk + " && printf 'label: dos\\n" + script +
                   "\\n' | " + kSbin + "sfdisk -q " + disk + " 2>&1",
               &status);
    EXPECT_EQ(0, status);
    return disk;
  }

  // zkengine over the disk (writable); its output and exit status.
  std::string Zk(const std::string& disk, const std::string& args, int* status) {
    RunCommand("echo '" + disk + " writable' > " + dir_ / "map");
    return RunCommand("ZK_DISKMAP=" + dir_ / "map" + " " + ZK_TEST_BIN + "/zkengine --yes " + args + " 2>&1", status);
  }
  std::string ZkOk(const std::string& disk, const std::string& args) {
    int status = -1;
    const std::string out = Zk(disk, args, &status);
    EXPECT_EQ(0, status) << args << "\n" << out;
    return out;
  }

  std::string Extract(const std::string& disk, std::uint64_t sectors) {
    const std::string part = dir_ / "part.img";
    EXPECT_TRUE(CopyPartition(disk, kStart, sectors, part));
    return part;
  }

  // What a tool says, with its status checked.
  static std::string Tool(const std::string& command) {
    int status = -1;
    const std::string out = RunCommand(kSbin + command + " 2>&1", &status);
    EXPECT_EQ(0, status) << command << "\n" << out;
    return out;
  }

  // The independent tools find the volume clean and list the system files.
  // (A volume with bad clusters: ntfsresize is told that it may have them.)
  static void ExpectClean(const std::string& part, bool badClusters = false) {
    const std::string fix = Tool("ntfsfix -n " + part);
    EXPECT_NE(std::string::npos, fix.find("processed successfully")) << fix;
    EXPECT_EQ(std::string::npos, fix.find("unclean")) << fix;
    const std::string resize = Tool("ntfsresize -i -f " + std::string(badClusters ? "--bad-sectors " : "") + part);
    EXPECT_NE(std::string::npos, resize.find("You might resize at")) << resize;
    EXPECT_EQ(std::string::npos, resize.find("ERROR")) << resize;
    Tool("ntfsls -a " + part);
    Tool("fsstat " + part);
    const std::string system = Tool("ntfsls -a -s " + part);
    for (const char* name :
         {"$AttrDef", "$BadClus", "$Bitmap", "$Boot", "$LogFile", "$MFT", "$MFTMirr", "$Quota", "$UpCase", "$Volume"})
      EXPECT_NE(std::string::npos, system.find(name)) << system;
    const std::string listed = Tool("fls " + part);
    EXPECT_NE(std::string::npos, listed.find("$UpCase")) << listed;
  }

  // ntfscp writes a file of `bytes` and one of 100 bytes and ntfscat reads them back.
  void WriteAndReadBack(const std::string& part, std::uint64_t bytes = 1048576) {
    const std::string big = dir_ / "big.bin", small = dir_ / "small.bin";
    RunCommand("head -c " + std::to_string(bytes) + " /dev/urandom > " + big + "; head -c 100 /dev/urandom > " + small);
    Tool("ntfscp " + part + " " + big + " big.bin");
    Tool("ntfscp " + part + " " + small + " small.bin");
    for (const char* name : {"big.bin", "small.bin"}) {
      int status = -1;
      RunCommand(kSbin + "ntfscat " + part + " " + name + " | cmp - " + dir_ / name, &status);
      EXPECT_EQ(0, status) << name;
    }
  }

  // ntfsinfo's free clusters and cluster size.
  static std::uint64_t InfoFree(const std::string& part) {
    return NumberAfter(Tool("ntfsinfo -m " + part), "Free Clusters: ");
  }
  static std::uint64_t InfoCluster(const std::string& part) {
    return NumberAfter(Tool("ntfsinfo -m " + part), "Cluster Size: ");
  }

  // The free sectors zkengine list shows for the first partition.
  std::uint64_t ListedFree(const std::string& disk) {
    std::istringstream lines(ZkOk(disk, "list"));
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      std::vector<std::string> w{std::istream_iterator<std::string>(words), {}};
      if (w.size() >= 9 && w[1] == "primary" && w[2] == std::to_string(kStart)) return std::stoull(w[8]);
    }
    ADD_FAILURE() << "no partition at 1 MiB";
    return 0;
  }

  // The counts a format gave (free sectors, the partition's log-file sectors and records in use)
  // are those the engine reads from the volume.
  static void ExpectCountsAsRead(PI* pi, std::uint32_t formatFree) {
    const std::uint32_t formatLog = pi->ntfsLogSectors, formatRecords = pi->estimateWord;
    std::uint32_t free = 0, log = 0;
    ASSERT_EQ(ZK_OK, ntfsEstimateFilesAndFreeSects(pi, &free, &log));
    EXPECT_EQ(free, formatFree);
    EXPECT_EQ(log, formatLog);
    EXPECT_EQ(pi->estimateWord, formatRecords);
  }

  // The partition record at 1 MiB of the disk opened writable in this process.
  PI* Open(const std::string& disk) {
    zkLibClose();
    if (OpenLib({Disk(disk, true)}) != ZK_OK) return nullptr;
    for (PI* p = Nth(0)->firstPi; p; p = p->next)
      if (p->startSector == kStart) return p;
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
};

// The rules of the layout at the sizes where they change.
TEST(NtfsFormatGeometryRules, ClusterSizeMftAndMirrorByPartitionSize) {
  struct Case {
    std::uint32_t sectors, askedSpc;
    ZKRESULT result;
    std::uint32_t spc, clusters, mftSector, mirrorSector;
    std::uint64_t bootCount;
  } cases[] = {
      {4095, 0, ERR_NTFS_FORMAT_TOO_SMALL, 0, 0, 0, 0, 0},
      {4096, 0, ZK_OK, 1, 4095, 32, 2049, 4095},
      {0xFFFFF, 0, ZK_OK, 1, 0xFFFFE, 32, 0x80000, 0xFFFFE},
      {0x100000, 0, ZK_OK, 2, 0x7FFFF, 32, 0x80002, 0xFFFFE},
      {0x200000, 0, ZK_OK, 4, 0x7FFFF, 32, 0x100004, 0x1FFFFC},
      {0x3FFFFF, 0, ZK_OK, 4, 0xFFFFF, 32, 0x200000, 0x3FFFFC},
      {0x400000, 0, ZK_OK, 8, 0x7FFFF, 32, 0x200008, 0x3FFFF8},
      // An odd count: up to 8 sectors past the last whole cluster, the last one the boot copy.
      {0x400007, 0, ZK_OK, 8, 0x80000, 32, 0x200008, 0x400000},
      {0xFFFFFFFF, 0, ZK_OK, 8, 0x1FFFFFFF, 32, 0x80000000, 0xFFFFFFF8},
      {4096, 8, ZK_OK, 8, 511, 32, 2056, 4088},
      {0x100000, 3, ERR_INVALID_PARAMETER, 0, 0, 0, 0, 0},
      {0x100000, 16, ERR_INVALID_PARAMETER, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sectors);
    NTFS_FORMAT_GEOMETRY g;
    ASSERT_EQ(c.result, NtfsFormatGeometry(c.sectors, c.askedSpc, &g));
    if (c.result) continue;
    EXPECT_EQ(c.spc, g.sectorsPerCluster);
    EXPECT_EQ(c.clusters, g.clusterCount);
    EXPECT_EQ(c.mftSector, g.mftSector);
    EXPECT_EQ(c.mirrorSector, g.mirrorSector);
    EXPECT_EQ(c.bootCount, g.bootSectorCount);
  }
}

// Volumes of the sizes where the cluster rules change, the largest partition an MBR holds, and
// cluster sizes asked for: clean for every tool, the estimate equal to ntfsinfo's free clusters,
// the boot sector and its copy in the partition's last sector alike; clean again after ntfscp
// wrote files on it.
TEST_F(NtfsFormat, VolumesOfEverySizeAndClusterSizeAreClean) {
  struct Case {
    std::uint64_t sectors;
    const char* options;
    std::uint32_t cluster;
  } cases[] = {
      {4096, "", 512},
      {0x100000, "", 1024},
      {0x200000, "", 2048},
      {0x400000 + 7, "", 4096},
      {0xFFFFFFFFull - kStart, "", 4096},
      {4096, " --cluster-size 4096", 4096},
      {0x100000, " --cluster-size 512", 512},
      {0x200000, " --cluster-size 1024 --scan", 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.sectors) + c.options);
    const std::string disk = MakeDisk("disk.img", c.sectors);
    const std::string out = ZkOk(disk, "format " + kFirstPartition + " ntfs --label 'Zk Data'" + c.options);
    EXPECT_NE(std::string::npos, out.find("fs 4")) << out;
    // What the volume needs and no zeros: the bitmap of a 2 TiB volume (64 MiB) is mostly clear.
    EXPECT_LT(HeldBytes(disk), 16u << 20);
    const std::uint64_t listedFree = ListedFree(disk);
    const std::string part = Extract(disk, c.sectors);
    ExpectClean(part);
    EXPECT_EQ(c.cluster, InfoCluster(part));
    EXPECT_EQ(InfoFree(part) * (c.cluster / 512), listedFree);
    EXPECT_NE(std::string::npos, Tool("ntfsinfo -m " + part).find("Volume Name: Zk Data"));
    const auto boot = zktest::ReadFileRange(part, 0, 512);
    EXPECT_EQ(boot, zktest::ReadFileRange(part, (c.sectors - 1) * 512, 512));
    EXPECT_EQ(0xEB, boot[0]);
    EXPECT_EQ(0x5B, boot[1]);
    EXPECT_EQ(0x55, boot[510]);
    EXPECT_EQ(0xAA, boot[511]);
    // Half the free space at most: the smallest volumes have less than a MiB.
    WriteAndReadBack(part, std::min<std::uint64_t>(1048576, listedFree * 512 / 2));
    ExpectClean(part);
    std::remove(disk.c_str());
    std::remove(part.c_str());
  }
}

// What zkengine refuses leaves the disk as it was: a partition below 4,096 sectors, a cluster size
// the format does not make.
TEST_F(NtfsFormat, RefusalsLeaveTheDiskAsItWas) {
  struct Case {
    const char* what;
    std::uint64_t sectors;
    const char* options;
    int status;
    const char* says;
  } cases[] = {
      {"4,095 sectors", 4095, "", 1, "error 1048"},
      {"8 KiB clusters", 20480, " --cluster-size 8192", 2, "512 to 4096"},
      {"not a power of two", 20480, " --cluster-size 1536", 2, "power of two"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string disk = MakeDisk("refused.img", c.sectors);
    zktest::WriteFileRange(disk, kStart * 512, "old bytes", 9);
    const std::uint64_t before = zktest::FileChecksum(disk);
    int status = -1;
    const std::string out = Zk(disk, "format " + kFirstPartition + " ntfs" + c.options, &status);
    EXPECT_EQ(c.status, status) << out;
    EXPECT_NE(std::string::npos, out.find(c.says)) << out;
    EXPECT_EQ(before, zktest::FileChecksum(disk));
  }
}

// The root directory's descriptor: SYSTEM and the administrators with full control, the users
// with modify rights, all inherited; Everyone is not named. The label may be left out.
TEST_F(NtfsFormat, TheRootGivesUsersModifyRightsAndEveryoneNothing) {
  const std::string disk = MakeDisk("disk.img", 20480);
  ZkOk(disk, "format " + kFirstPartition + " ntfs");
  const std::string part = Extract(disk, 20480);
  const std::string root = Tool("ntfsinfo -i 5 " + part);
  const std::size_t system = root.find("SID: S-1-5-18"), admins = root.find("SID: S-1-5-32-544"),
                    users = root.find("SID: S-1-5-32-545");
  ASSERT_NE(std::string::npos, users) << root;
  ASSERT_NE(std::string::npos, system) << root;
  ASSERT_NE(std::string::npos, admins) << root;
  // Each ACE's line precedes its SID's.
  auto access = [&](std::size_t sid) { return root.substr(root.rfind("access:", sid) + 7, 8); };
  EXPECT_EQ("0x1f01ff", access(system));
  EXPECT_EQ("0x1f01ff", access(admins));
  EXPECT_EQ("0x1301bf", access(users));
  EXPECT_EQ(std::string::npos, root.find("S-1-1-0")) << root;
  EXPECT_NE(std::string::npos, Tool("ntfsinfo -m " + part).find("Volume Name: \n"));
}

// The system files' data as ntfscat reads it, on a partition full of old bytes: the log file's
// restart pages state its real size and every page but the first five is all ones, $Boot holds
// no old bytes, $AttrDef and $UpCase their tables.
TEST_F(NtfsFormat, SystemFilesHoldTheirTablesAndNothingOld) {
  constexpr std::uint64_t kSectors = 614400 - 2048;  // a 300 MiB disk: the log is 1 % of the volume
  const std::string disk = dir_ / "old.img";
  zktest::MakeImage(disk, kSectors + kStart, true);
  int status = -1;
  RunCommand("printf 'label: dos\\n,,7\\n' | " + kSbin + "sfdisk -q " + disk, &status);
  ASSERT_EQ(0, status);
  ZkOk(disk, "format " + kFirstPartition + " ntfs");
  const std::string part = Extract(disk, kSectors);
  ExpectClean(part);

  const std::string log = Tool("ntfscat " + part + " '$LogFile'");
  const std::uint64_t volumeBytes = (kSectors - 1) * 512;
  const std::uint64_t expected = (volumeBytes / 100 + 4095) & ~std::uint64_t{4095};
  ASSERT_EQ(expected, log.size());
  for (std::uint64_t page : {0, 4096}) {
    SCOPED_TRACE(page);
    EXPECT_EQ("RSTR", log.substr(page, 4));
    std::uint64_t size = 0;
    std::memcpy(&size, log.data() + page + 48 + 24, 8);
    EXPECT_EQ(expected, size);
  }
  EXPECT_EQ("RCRD", log.substr(8192, 4));
  EXPECT_EQ(std::string::npos, log.find_first_not_of('\xFF', 5 * 4096));
  EXPECT_GE(log.find_first_not_of('\xFF', 3 * 4096), 4u * 4096);

  const std::string boot = Tool("ntfscat " + part + " '$Boot'");
  ASSERT_EQ(8192u, boot.size());
  EXPECT_EQ(zktest::ReadFileRange(part, 0, 512), std::vector<std::uint8_t>(boot.begin(), boot.begin() + 512));
  EXPECT_EQ(std::string::npos, boot.find_first_not_of('\0', 512));

  const std::string defs = Tool("ntfscat " + part + " '$AttrDef'");
  ASSERT_EQ(36000u, defs.size());
  auto name = [&](int i) {
    std::string n;
    for (int k = 0; k < 64 && defs[160 * i + 2 * k]; ++k) n += defs[160 * i + 2 * k];
    return n;
  };
  EXPECT_EQ("$STANDARD_INFORMATION", name(0));
  EXPECT_EQ("$FILE_NAME", name(2));
  EXPECT_EQ("$EA", name(13));
  EXPECT_EQ(std::string::npos, defs.find_first_not_of('\0', 14 * 160));

  const std::string up = Tool("ntfscat " + part + " '$UpCase'");
  ASSERT_EQ(131072u, up.size());
  auto upper = [&](char16_t c) {
    return static_cast<char16_t>(static_cast<unsigned char>(up[2 * c]) | static_cast<unsigned char>(up[2 * c + 1])
                                                                             << 8);
  };
  struct Pair {
    char16_t from, to;
  } pairs[] = {{u'a', u'A'},   {u'z', u'Z'},   {u'A', u'A'},   {u'0', u'0'},     {0xE9, 0xC9},
               {0x3B1, 0x391}, {0x3C2, 0x3A3}, {0x430, 0x410}, {0xFF41, 0xFF21}, {0x3042, 0x3042}};
  for (const Pair& p : pairs)
    EXPECT_EQ(static_cast<unsigned>(p.to), static_cast<unsigned>(upper(p.from)))
        << std::hex << static_cast<unsigned>(p.from);
}

// The counts a format gives its caller match the volume: at each cluster size and at the largest
// partition (2 TiB).
TEST_F(NtfsFormat, TheFormatCountsItsVolumeAsTheEngineReadsIt) {
  struct Case {
    std::uint64_t sectors;
    std::uint32_t spc;
  } cases[] = {{4096, 0}, {0x100000, 1}, {0x400000 + 7, 0}, {0xFFFFFFFFull - kStart, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sectors);
    const std::string disk = MakeDisk("counts.img", c.sectors);
    PI* pi = Open(disk);
    ASSERT_NE(nullptr, pi);
    std::uint32_t formatFree = 0;
    ASSERT_EQ(ZK_OK, Locked(pi, [&] { return ntfsFormat(pi, u"Counts", 0, c.spc, &formatFree); }));
    EXPECT_GT(formatFree, 0u);
    ExpectCountsAsRead(pi, formatFree);
    zkLibClose();
    std::remove(disk.c_str());
  }
}

// A large volume over old bytes: where the new cluster bitmap and the system files go (the middle
// of the volume) the disk held all ones; the bitmap shows only the clusters the volume uses.
TEST_F(NtfsFormat, TheClusterBitmapOfALargeVolumeHoldsNothingOld) {
  constexpr std::uint64_t kSectors = 0xFFFFFFFFull - kStart;
  const std::string disk = MakeDisk("old.img", kSectors);
  const std::uint64_t middle = (kStart + kSectors / 2) * 512;
  int status = -1;
  RunCommand("head -c 134217728 /dev/zero | tr '\\0' '\\377' | dd of=" + disk + " bs=1M seek=" +
                 std::to_string(middle >> 20) + " conv=notrunc status=none iflag=fullblock",
             &status);
  ASSERT_EQ(0, status);
  ZkOk(disk, "format " + kFirstPartition + " ntfs");
  const std::uint64_t listedFree = ListedFree(disk);
  const std::string part = Extract(disk, kSectors);
  ExpectClean(part);
  EXPECT_EQ(InfoFree(part) * 8, listedFree);
  const std::string bitmap = Tool("ntfscat " + part + " '$Bitmap'");
  const std::uint64_t clusters = (kSectors - 1) / 8;
  ASSERT_EQ((clusters + 63) / 64 * 8, bitmap.size());
  std::uint64_t used = 0;
  for (unsigned char b : bitmap) used += static_cast<std::uint64_t>(__builtin_popcount(b));
  // The bits past the last cluster are set too.
  EXPECT_EQ(clusters - InfoFree(part) + (bitmap.size() * 8 - clusters), used);
  std::remove(disk.c_str());
  std::remove(part.c_str());
}

// The engine writes files on the volumes it makes: a directory and more files than the sixteen
// records hold, read back by ntfscat, the volume clean.
TEST_F(NtfsFormat, TheEngineWritesFilesOnItsOwnVolumes) {
  const std::string disk = MakeDisk("disk.img", 131072 - kStart);
  ZkOk(disk, "format " + kFirstPartition + " ntfs --cluster-size 4096");
  ZkOk(disk, "ntfs mkdir " + kFirstPartition + " /Docs");
  const std::string src = dir_ / "note.txt";
  for (int i = 0; i < 24; ++i) {
    RunCommand("echo 'note " + std::to_string(i) + "' > " + src);
    ZkOk(disk, "ntfs put " + kFirstPartition + " /Docs/note" + std::to_string(i) + ".txt " + src);
  }
  const std::string part = Extract(disk, 131072 - kStart);
  ExpectClean(part);
  EXPECT_EQ("note 23\n", Tool("ntfscat " + part + " Docs/note23.txt"));
  EXPECT_EQ("note 0\n", Tool("ntfscat " + part + " Docs/note0.txt"));
}

// ntfs-3g's tools write, read back and delete files on a new volume, which stays clean; through a
// FUSE mount when the machine allows one, 1,000 files in directories.
TEST_F(NtfsFormat, NtfsThreeGWritesReadsAndDeletesFiles) {
  constexpr std::uint64_t kSectors = 262144;  // 128 MiB
  const std::string disk = MakeDisk("disk.img", kSectors);
  ZkOk(disk, "format " + kFirstPartition + " ntfs --label Files");
  const std::string part = Extract(disk, kSectors);
  const std::string src = dir_ / "src";
  RunCommand("mkdir -p " + src);
  const std::vector<std::uint64_t> sizes = {0, 1, 700, 4095, 4096, 100000, 3 * 1048576 + 17};
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const std::string name = "f" + std::to_string(i);
    RunCommand("head -c " + std::to_string(sizes[i]) + " /dev/urandom > " + src + "/" + name);
    Tool("ntfscp " + part + " " + src + "/" + name + " " + name);
  }
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const std::string name = "f" + std::to_string(i);
    int status = -1;
    RunCommand(kSbin + "ntfscat " + part + " " + name + " | cmp - " + src + "/" + name, &status);
    EXPECT_EQ(0, status) << name;
  }
  ExpectClean(part);

  // The mount: ntfs-3g itself, over /dev/fuse.
  const std::string mnt = dir_ / "mnt";
  RunCommand("mkdir -p " + mnt);
  int mounted = -1;
  const std::string why = RunCommand(kSbin + "ntfs-3g " + part + " " + mnt + " 2>&1", &mounted);
  if (mounted != 0) GTEST_SKIP() << "no FUSE mount here (the ntfscp part passed): " << why;
  int status = -1;
  const std::string work = RunCommand("set -e; cd " + mnt +
                                          "; for d in 0 1 2 3 4 5 6 7 8 9; do mkdir d$d; i=0; while [ $i -lt 100 ]; do "
                                          "echo \"file $d $i\" > d$d/n$i; i=$((i+1)); done; done; "
                                          "cp " +
                                          src + "/f6 big; cmp big " + src +
                                          "/f6; "
                                          "[ \"$(cat d7/n42)\" = 'file 7 42' ]; "
                                          "ls d3 | wc -l; rm -r d1 d2 d3 d4 d5; rm f3 f5 2>&1",
                                      &status);
  RunCommand("fusermount -u " + mnt + " 2>/dev/null || umount " + mnt);
  EXPECT_EQ(0, status) << work;
  EXPECT_NE(std::string::npos, work.find("100")) << work;
  ExpectClean(part);
  // What stayed reads back through the other tools.
  const std::string listed = Tool("ntfsls -R " + part);
  EXPECT_NE(std::string::npos, listed.find("n99"));
  EXPECT_EQ(std::string::npos, listed.find("d1\n")) << listed;
  EXPECT_EQ("file 9 57\n", Tool("ntfscat " + part + " d9/n57"));
}

// A read test finds sectors the disk cannot read: the MFT and its mirror move past them, bad
// sectors of one cluster make one bad cluster, every bad cluster is in $Bad at its own VCN and
// used in the bitmap; where the boot sectors must go, or so many that $Bad would need 100 runs,
// the format is refused and writes nothing.
TEST_F(NtfsFormat, BadSectorsFoundByTheReadTest) {
  struct Case {
    const char* what;
    std::uint32_t sectors;
    std::uint32_t flags, spc;
    std::vector<std::uint32_t> bad;  // partition sectors
    ZKRESULT result;
    std::uint32_t mftLcn, mirrorLcn;
    std::vector<std::uint32_t> badClusters;
  };
  // 50 bad sectors apart from each other: $Bad would need 101 runs (a hole before each, one after).
  std::vector<std::uint32_t> scattered;
  for (std::uint32_t i = 0; i < 50; ++i) scattered.push_back(1000 + 300 * i);
  const std::vector<Case> cases = {
      {"MFT start, quick test", 20480, 0, 0, {32}, ZK_OK, 33, 10241, {32}},
      {"MFT inside, quick test", 20480, 0, 0, {40}, ZK_OK, 41, 10241, {40}},
      {"two in one 4 KiB cluster after the mirror",
       20480,
       0,
       8,
       {10248 + 100, 10248 + 101},
       ZK_OK,
       4,
       1281,
       {(10248 + 100) / 8}},
      {"mirror start and spread, whole test",
       0x40000,
       1,
       0,
       {3000, 3001, 0x20001, 0x30000, 0x3FFF0},
       ZK_OK,
       32,
       0x20002,
       {3000, 3001, 0x20001, 0x30000, 0x3FFF0}},
      {"boot sectors", 20480, 1, 0, {5}, ERR_NTFS_FORMAT_TOO_MANY_BAD, 0, 0, {}},
      {"too many for $Bad", 20480, 1, 0, scattered, ERR_NTFS_FORMAT_TOO_MANY_BAD, 0, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string disk = MakeDisk("bad.img", c.sectors);
    PI* pi = Open(disk);
    ASSERT_NE(nullptr, pi);
    for (std::uint32_t s : c.bad) InjectSectorFault(0, kStart + s, DISK_FAULT::ReadWrite);
    const std::uint64_t before = zktest::FileChecksum(disk);
    std::uint32_t formatFree = 0;
    ASSERT_EQ(c.result, Locked(pi, [&] { return ntfsFormat(pi, u"Bad", c.flags, c.spc, &formatFree); }));
    ClearDiskFaults();
    if (c.result) {
      zkLibClose();
      EXPECT_EQ(before, zktest::FileChecksum(disk));
      continue;
    }
    ExpectCountsAsRead(pi, formatFree);
    zkLibClose();
    const std::string part = Extract(disk, c.sectors);
    ExpectClean(part, true);
    // Without being told, ntfsresize finds them and stops.
    EXPECT_NE(std::string::npos, RunCommand(kSbin + "ntfsresize -i -f " + part + " 2>&1").find("bad sector"));
    NTFS_BOOT_SECTOR boot;
    std::memcpy(&boot, zktest::ReadFileRange(part, 0, 512).data(), 512);
    EXPECT_EQ(c.mftLcn, boot.mftLcn.Get());
    EXPECT_EQ(c.mirrorLcn, boot.mftMirrorLcn.Get());
    // $BadClus:$Bad's runs as ntfsinfo lists them: each bad cluster at its own VCN, holes between.
    const std::string bad = Tool("ntfsinfo -v -i 8 " + part);
    std::istringstream rows(bad.substr(bad.find("Runlist:", bad.find("'$Bad'")) + 8));
    std::vector<std::uint32_t> listed;
    std::uint64_t nextVcn = 0;
    std::string heading[3];  // VCN LCN Length
    rows >> heading[0] >> heading[1] >> heading[2];
    for (std::string vcn, lcn, length; rows >> vcn >> lcn >> length && vcn.rfind("0x", 0) == 0;) {
      const std::uint64_t v = std::stoull(vcn, nullptr, 16), n = std::stoull(length, nullptr, 16);
      EXPECT_EQ(nextVcn, v) << bad;
      nextVcn = v + n;
      if (lcn == "<HOLE>") continue;
      EXPECT_EQ(v, std::stoull(lcn, nullptr, 16)) << bad;
      for (std::uint64_t k = 0; k < n; ++k) listed.push_back(static_cast<std::uint32_t>(v + k));
    }
    EXPECT_EQ(NumberAfter(Tool("ntfsinfo -m " + part), "Volume Size in Clusters: "), nextVcn);
    EXPECT_EQ(c.badClusters, listed) << bad;
    // ntfs-3g writes around them.
    WriteAndReadBack(part);
    ExpectClean(part, true);
    std::remove(part.c_str());
  }
}

// A format cut short after any write, whole or torn, leaves no boot sector that says NTFS in the
// partition's first sector: the boot sectors go out last, the copy in the last sector first.
TEST_F(NtfsFormat, AFormatCutShortNeverLooksLikeAVolume) {
  constexpr std::uint32_t kSectors = 20480;
  const std::string disk = dir_ / "cut.img", pristine = dir_ / "pristine.img";
  zktest::MakeImage(pristine, kStart + kSectors, true);
  int status = -1;
  RunCommand("printf 'label: dos\\n,,7\\n' | " + kSbin + "sfdisk -q " + pristine, &status);
  ASSERT_EQ(0, status);
  auto says = [&](std::uint64_t sector) {
    const auto bytes = zktest::ReadFileRange(disk, (kStart + sector) * 512 + 3, 8);
    return std::string(bytes.begin(), bytes.end()) == "NTFS    ";
  };
  RunCommand("cp " + pristine + " " + disk);
  PI* pi = Open(disk);
  ASSERT_NE(nullptr, pi);
  ClearDiskFaults();
  ASSERT_EQ(ZK_OK, Locked(pi, [&] { return ntfsFormat(pi, u"Cut", 0); }));
  const std::int64_t writes = static_cast<std::int64_t>(WriteRequestCount());
  ASSERT_GT(writes, 5);
  EXPECT_TRUE(says(0));
  for (std::int64_t k = 0; k < writes; ++k) {
    for (bool torn : {false, true}) {
      SCOPED_TRACE(testing::Message() << "cut after " << k << " writes" << (torn ? ", torn" : ""));
      zkLibClose();
      RunCommand("cp " + pristine + " " + disk);
      pi = Open(disk);
      ASSERT_NE(nullptr, pi);
      ClearDiskFaults();
      SetWriteBudget(k);
      SetTornWrite(torn);
      EXPECT_NE(ZK_OK, Locked(pi, [&] { return ntfsFormat(pi, u"Cut", 0); }));
      ClearDiskFaults();
      zkLibClose();
      EXPECT_FALSE(says(0));
      // Only the last write missing: the copy is there, the first sector still is not.
      EXPECT_EQ(k == writes - 1, says(kSectors - 1));
    }
  }
}

// The estimate: free sectors as ntfsinfo counts free clusters, the records in use as the file
// count, and $LogFile's sectors, on a volume mkntfs made and ntfscp filled.
TEST_F(NtfsFormat, EstimateAgreesWithNtfsinfoOnMkntfsVolumes) {
  if (!zktest::HaveTool("mkntfs")) GTEST_SKIP() << "mkntfs is not installed (see tools/debian-packages)";
  for (const char* cluster : {"512", "4096", "65536"}) {
    SCOPED_TRACE(cluster);
    constexpr std::uint64_t kSectors = 131072;
    const std::string disk = MakeDisk("mk.img", kSectors);
    const std::string part = dir_ / "part.img";
    int status = -1;
    RunCommand("set -e; cd " + dir_.path() + "; truncate -s " + std::to_string(kSectors * 512) + " part.img; " + kSbin +
                   "mkntfs -q -F -Q -c " + cluster + " part.img >/dev/null 2>&1; head -c 2000000 /dev/urandom > a; " +
                   "head -c 300 /dev/urandom > b; " + kSbin + "ntfscp part.img a a; " + kSbin +
                   "ntfscp part.img b b; dd if=part.img of=" + disk +
                   " bs=512 seek=2048 conv=notrunc,sparse status=none",
               &status);
    ASSERT_EQ(0, status);
    const std::uint64_t infoFree = InfoFree(part);
    const std::uint64_t logBytes = Tool("ntfscat " + part + " '$LogFile'").size();
    PI* pi = Open(disk);
    ASSERT_NE(nullptr, pi);
    std::uint32_t freeSectors = 0, logSectors = 0;
    ASSERT_EQ(ZK_OK, ntfsEstimateFilesAndFreeSects(pi, &freeSectors, &logSectors));
    EXPECT_EQ(infoFree * (std::stoul(cluster) / 512), freeSectors);
    EXPECT_EQ(logBytes / 512, logSectors);
    // The records in use: the set bits of $MFT's record bitmap as ntfscat reads it.
    std::uint32_t inUse = 0;
    for (unsigned char byte : Tool("ntfscat -a 0xb0 " + part + " '$MFT'")) inUse += __builtin_popcount(byte);
    EXPECT_EQ(inUse, pi->estimateWord);
    EXPECT_GE(pi->estimateWord, 16u + 2u);
    zkLibClose();
  }
}

// A $LogFile whose record cannot be read leaves the log figure alone; the rest is counted.
TEST_F(NtfsFormat, EstimateWithoutLogFileStillCountsFreeSpace) {
  const std::string disk = MakeDisk("disk.img", 20480);
  ZkOk(disk, "format " + kFirstPartition + " ntfs");
  const std::uint64_t listedFree = ListedFree(disk);
  // Record 2 of $MFT (at sector 32, 1,024-byte records) loses its signature.
  zktest::WriteFileRange(disk, (kStart + 32 + 2 * 2) * 512, "BAAD", 4);
  PI* pi = Open(disk);
  ASSERT_NE(nullptr, pi);
  std::uint32_t freeSectors = 0, logSectors = 12345;
  ASSERT_EQ(ZK_OK, ntfsEstimateFilesAndFreeSects(pi, &freeSectors, &logSectors));
  EXPECT_EQ(listedFree, freeSectors);
  EXPECT_EQ(12345u, logSectors);
  EXPECT_EQ(16u, pi->estimateWord);
}

// zkengine create and a script's CREATE make NTFS volumes in free space: the partition table as
// sfdisk reads it, the volume clean.
TEST_F(NtfsFormat, CreateAndScriptsMakeCleanVolumes) {
  const std::string disk = dir_ / "create.img";
  int status = -1;
  RunCommand("truncate -s 64M " + disk + " && printf 'label: dos\\n,20M,c\\n' | " + kSbin + "sfdisk -q " + disk,
             &status);
  ASSERT_EQ(0, status);
  RunCommand("printf 'SELECT DRIVE 1\\nSELECT FREESPACE FIRST\\nCREATE /FS=NTFS /SIZE=20 /LABEL=\"Script Vol\"\\n' > " +
             dir_ / "s.txt");
  ZkOk(disk, "script " + dir_ / "s.txt");
  ZkOk(disk, "create " + kFirstDisk + " ntfs 0 rest --label Rest");
  const std::string table = Tool("sfdisk -d " + disk);
  for (const char* label : {"Script Vol", "Rest"}) {
    SCOPED_TRACE(label);
    const std::string row = std::string(label) == "Rest" ? "create.img3 :" : "create.img2 :";
    const std::size_t at = table.find(row);
    ASSERT_NE(std::string::npos, at) << table;
    const std::uint64_t start = NumberAfter(table.substr(at), "start=");
    const std::uint64_t size = NumberAfter(table.substr(at), "size=");
    EXPECT_NE(std::string::npos, table.find("type=7", at)) << table;
    const std::string part = dir_ / "part.img";
    ASSERT_TRUE(CopyPartition(disk, start, size, part));
    ExpectClean(part);
    EXPECT_NE(std::string::npos, Tool("ntfsinfo -m " + part).find(std::string("Volume Name: ") + label));
  }
}

// A PC started from the volume's boot sector shows that the volume is not bootable and waits.
TEST_F(NtfsFormat, TheBootProgramSaysTheVolumeIsNotBootable) {
  std::string qemu = RunCommand("command -v qemu-system-x86_64 || command -v qemu-system-i386");
  while (!qemu.empty() && qemu.back() == '\n') qemu.pop_back();
  if (qemu.empty()) GTEST_SKIP() << "qemu-system-x86_64 is not installed (Debian package qemu-system-x86)";
  const std::string disk = MakeDisk("disk.img", 20480);
  ZkOk(disk, "format " + kFirstPartition + " ntfs");
  // The partition alone as the PC's disk: its first sector is the one the firmware starts.
  const std::string part = Extract(disk, 20480);
  const std::string serial = dir_ / "serial.txt", port = dir_ / "sercon-port";
  const pid_t pid = zktest::StartQemuBoot(qemu, part, serial, port);
  ASSERT_GE(pid, 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::string shown;
  bool ended = false;
  while (std::chrono::steady_clock::now() < deadline) {
    ended = ::waitpid(pid, nullptr, WNOHANG) == pid;
    shown = RunCommand("cat " + serial + " 2>/dev/null");
    if (ended || shown.find("Press a key") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  if (shown.empty()) GTEST_SKIP() << "qemu did not start a virtual PC here";
  EXPECT_NE(std::string::npos, shown.find("This NTFS volume is not bootable")) << shown;
  // It waits for the key: the machine is still running.
  EXPECT_FALSE(ended) << shown;
}

}  // namespace
