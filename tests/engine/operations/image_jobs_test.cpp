// The image creation and restoration jobs behind the image operation: images of an sfdisk-laid
// disk with a primary FAT32 and a logical FAT16 partition (mkfs.fat, filled with mcopy) made with
// `zkengine image create` and judged by zkimg; the check against the disk finding a changed used
// byte; restores onto an empty disk judged by sfdisk, fsck.fat and mtools; and the job's rules in
// process: refusals before anything is written or deleted, the password preset wiped on every
// path, a failed job leaving no image, the size estimate and the restore-space check.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "disk/drive_info.h"
#include "disk/pi.h"
#include "engine/operations/engine.h"
#include "engine/operations/engine_front.h"
#include "engine/operations/image_jobs.h"
#include "engine_fixture.h"
#include "foundation/switch_ids.h"
#include "foundation/switch_table.h"
#include "imagestore/part_store.h"
#include "platform/disk/disk_services.h"
#include "engine/operations/media_change_callback.h"
#include "engine/operations/partition_lookup.h"

namespace {

using zktest::kSbin;
using zktest::RunCommand;
namespace fs = std::filesystem;

constexpr std::uint64_t kDiskSectors = 196608;  // 96 MiB

struct RUN {
  int status = -1;
  std::string out, err;
};

class ImageJobs : public zktest::EngineDisks {
 protected:
  void SetUp() override {
    for (const char* tool : {"sfdisk", "mkfs.fat", "mcopy", "fsck.fat"})
      if (!zktest::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  void TearDown() override {
    ClearDiskFaults();
    if (started_) front_.Stop();
  }

  // 96 MiB, sfdisk's defaults: a 48 MiB FAT32 primary, then an extended partition to the end
  // holding one FAT16 logical partition; both a good part full of files.
  std::string MakeSourceDisk(const std::string& name) {
    const std::string image = Sfdisk(name, "label: dos\\n,48M,c\\n,,5\\n,,6\\n", kDiskSectors);
    const std::string files = dir_ / (name + ".files");
    fs::create_directories(files + "/sub");
    for (int i = 1; i <= 5; ++i)
      RunCommand("head -c " + std::to_string(i * 1500000 + 77 * i) + " /dev/urandom > " + files + "/f" +
                 std::to_string(i) + ".bin");
    RunCommand("seq 1 200000 > " + files + "/sub/numbers.txt");
    for (const auto& [start, sectors, fat] : {std::tuple{2048u, 98304u, "-F 32"}, std::tuple{102400u, 94208u, "-F 16"}}) {
      int status = -1;
      RunCommand(kSbin + "mkfs.fat " + fat + " --offset " + std::to_string(start) + " " + image + " " +
                     std::to_string(sectors / 2) + " >/dev/null 2>&1",
                 &status);
      EXPECT_EQ(0, status) << "mkfs.fat at " << start;
      const std::string at = image + "@@" + std::to_string(std::uint64_t{start} * 512);
      RunCommand("cd " + files + " && mcopy -s -i " + at + " f1.bin f2.bin f3.bin f4.bin f5.bin sub ::/", &status);
      EXPECT_EQ(0, status);
    }
    return image;
  }

  RUN Zk(const std::vector<std::string>& disks, const std::string& args) {
    const std::string map = dir_ / "disks.map";
    {
      std::ofstream out(map);
      for (const std::string& d : disks) out << d << " writable\n";
    }
    RUN r;
    const std::string err = dir_ / ("zkengine." + std::to_string(::getpid()) + ".err");
    r.out = RunCommand("ZK_DISKMAP=" + map + " " ZK_TEST_BIN "/zkengine --yes " + args + " 2>" + err, &r.status);
    r.err = RunCommand("cat " + err);
    return r;
  }
  RUN Zkimg(const std::string& args) {
    RUN r;
    r.out = RunCommand(std::string(ZK_TEST_BIN) + "/zkimg " + args + " 2>&1", &r.status);
    return r;
  }

  void Start(const std::vector<std::string>& images) {
    UseDisks(images);
    for (auto& e : map_) e.writable = true;
    UseDiskMap(&map_);
    ASSERT_EQ(ZK_OK, front_.Init(2, 2));
    ASSERT_EQ(ZK_OK, front_.Start());
    started_ = true;
  }
  // The n-th partition of the first disk with a file system (free space and containers left out).
  static PI* Partition(unsigned n) {
    DRIVE_INFO* d = nullptr;
    enGetDiskList(&d);
    for (PI* p = d ? d->firstPi : nullptr; p; p = p->next) {
      if (p->fsCode == FS_FREE || p->fsCode == FS_EXTENDED || p->fsCode == FS_EPBR) continue;
      if (n-- == 0) return p;
    }
    return nullptr;
  }

  EngineF6 front_;
  bool started_ = false;
};

// A file's bytes at an offset of a partition, for the check against the image.
void FlipByte(const std::string& path, std::uint64_t offset) {
  std::uint8_t b = zktest::ReadFileRange(path, offset, 1).at(0);
  b ^= 0x5A;
  zktest::WriteFileRange(path, offset, &b, 1);
}

// The partitions of an image as `sfdisk -d` lists them: number, start, size, type.
struct PART {
  unsigned number;
  std::uint64_t start, size;
  std::string type;
};
std::vector<PART> SfdiskParts(const std::string& image) {
  std::vector<PART> parts;
  std::istringstream in(RunCommand(kSbin + "sfdisk -d " + image + " 2>/dev/null"));
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_search(line, m, std::regex(R"((\d+) : start= *(\d+), size= *(\d+), type=(\w+))")))
      parts.push_back({static_cast<unsigned>(std::stoul(m[1])), std::stoull(m[2]), std::stoull(m[3]), m[4]});
  }
  return parts;
}

TEST_F(ImageJobs, TwoPartitionImageVerifiesAndPassesTheImageChecks) {
  const std::string disk = MakeSourceDisk("src.img");
  const std::string image = dir_ / "two.zki";
  for (const char* mode : {"none", "zlib1"}) {
    SCOPED_TRACE(mode);
    fs::remove(image);
    const RUN made = Zk({disk}, "/IFC image create " + image + " --disk 1 --verify --compress " + mode);
    ASSERT_EQ(0, made.status) << made.out << made.err;
    // The image library's own reader: every frame and stream intact, two partitions listed.
    const RUN verified = Zkimg("verify " + image);
    EXPECT_EQ(0, verified.status) << verified.out;
    const RUN listed = Zkimg("list " + image);
    EXPECT_EQ(0, listed.status) << listed.out;
    EXPECT_NE(std::string::npos, listed.out.find("1 type=0x0C fs=15 sectors=98304 ")) << listed.out;
    EXPECT_NE(std::string::npos, listed.out.find("2 type=0x06 fs=1 sectors=94208 ")) << listed.out;
    const RUN checked = Zk({disk}, "image verify " + image + " --disk 1");
    EXPECT_EQ(0, checked.status) << checked.out << checked.err;
    // One partition by its number; a number the image does not hold is refused, not passed.
    const RUN second = Zk({disk}, "image verify " + image + " --disk 1 --part 2");
    EXPECT_EQ(0, second.status) << second.out << second.err;
    EXPECT_NE(std::string::npos, second.out.find("partition 2: equal")) << second.out;
    EXPECT_EQ(std::string::npos, second.out.find("partition 1:")) << second.out;
    const RUN unknown = Zk({disk}, "image verify " + image + " --disk 1 --part 3");
    EXPECT_NE(0, unknown.status) << unknown.out;
    EXPECT_NE(std::string::npos, unknown.err.find("no partition 3")) << unknown.err;
  }
  // The FAT16 partition's boot sector is a used block: a changed byte there fails the check, and the
  // FAT32 partition before it still compares equal.
  FlipByte(disk, 102400ull * 512 + 4);
  const RUN changed = Zk({disk}, "image verify " + image + " --disk 1");
  EXPECT_NE(0, changed.status);
  EXPECT_NE(std::string::npos, changed.out.find("partition 1: equal")) << changed.out;
  EXPECT_NE(std::string::npos, changed.err.find("1802")) << changed.err;
}

TEST_F(ImageJobs, PasswordFileProtectsTheImageAndIsNeverPrinted) {
  const std::string disk = MakeSourceDisk("src.img");
  const std::string image = dir_ / "locked.zki";
  const std::string secret = dir_ / "secret";
  std::ofstream(secret) << "Kx7-secret\n";
  const RUN made = Zk({disk}, "/IFC /DBG=" + std::string(dir_ / "debug.log") + " image create " + image +
                                  " --disk 1 --part 1 --password-file " + secret);
  ASSERT_EQ(0, made.status) << made.out << made.err;
  EXPECT_EQ(std::string::npos, (made.out + made.err).find("Kx7-secret"));
  EXPECT_EQ(std::string::npos, RunCommand("cat " + std::string(dir_ / "debug.log") + " 2>/dev/null").find("Kx7-secret"));
  EXPECT_NE(0, Zkimg("verify " + image).status);
  EXPECT_EQ(0, Zkimg("verify " + image + " --password-file " + secret).status);

  // A password the image operation cannot keep is refused before anything is made.
  std::ofstream(secret) << std::string(65, 'p') << "\n";  // one more than an image keeps
  fs::remove(image);
  const RUN refused = Zk({disk}, "image create " + image + " --disk 1 --password-file " + secret);
  EXPECT_EQ(2 == refused.status || 1 == refused.status, true) << refused.err;
  EXPECT_FALSE(fs::exists(image));
}

TEST_F(ImageJobs, RefusalsComeBeforeAnythingIsWrittenAndThePasswordIsWipedOnEveryPath) {
  const std::string disk = MakeSourceDisk("src.img");
  Start({disk});
  PI* fat32 = Partition(0);
  ASSERT_NE(nullptr, fat32);
  SELECTED_PARTITION item{fat32, 0.0, nullptr, {}};
  const std::string image = dir_ / "x.zki";
  struct Case {
    const char* name;
    SELECTED_PARTITION* list;
    std::string path;
    ZKRESULT expected;
  } cases[] = {
      {"no selection", nullptr, image, ERR_JOB_NO_LIST},
      {"no path", &item, "", ERR_JOB_NO_PATH},
      // The image would be written into the partition it stores.
      {"image on a selected partition", &item, "\\\\.\\disk1.part1\\X.ZKI", ERR_JOB_IMAGE_ON_SOURCE},
  };
  const auto before = zktest::ReadFileRange(disk, 2048ull * 512, 64 * 1024);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.expected, zk::jobs::CreateImage(c.list, c.path.c_str(), 0x2, 0, nullptr, kJobNoSpan, "pw"));
    EXPECT_FALSE(TheDlMediaChangeCallback().HasPresetPassword());
    EXPECT_FALSE(fs::exists(image));
  }
  EXPECT_EQ(before, zktest::ReadFileRange(disk, 2048ull * 512, 64 * 1024));

  // A job that fails while storing (an unreadable sector of the second partition) deletes the
  // image it had begun, and the password is gone as well.
  PI* fat16 = Partition(1);
  ASSERT_NE(nullptr, fat16);
  SELECTED_PARTITION second{fat16, 0.0, nullptr, {}};
  item.next = &second;
  InjectSectorFault(0, fat16->startSector + fat16->sectorCount / 2, DISK_FAULT::Read);
  InjectSectorFault(0, fat16->startSector + 40, DISK_FAULT::Read);
  const ZKRESULT failed = zk::jobs::CreateImage(&item, image.c_str(), JOB_ALL_SECTORS, 0, nullptr, kJobNoSpan, "pw");
  EXPECT_NE(ZK_OK, failed);
  EXPECT_FALSE(fs::exists(image));
  EXPECT_FALSE(TheDlMediaChangeCallback().HasPresetPassword());
  ClearDiskFaults();

  // A good job also leaves no password behind.
  item.next = nullptr;
  EXPECT_EQ(ZK_OK, zk::jobs::CreateImage(&item, image.c_str(), 0, 0, "desc", kJobNoSpan, "pw"));
  EXPECT_TRUE(fs::exists(image));
  EXPECT_FALSE(TheDlMediaChangeCallback().HasPresetPassword());
}

TEST_F(ImageJobs, WholeDiskRestoreNeverEmptiesTheDiskThatHoldsTheImage) {
  const std::string disk = MakeSourceDisk("src.img");
  Start({disk});
  IMAGE_PARTITION_ENTRY entry;
  entry.number = 1;
  entry.sizeMB = entry.storedSizeMB = 48;
  entry.partFlags = 0x8;
  const auto before = zktest::ReadFileRange(disk, 0, 512);
  // The image path names the disk's first partition: nothing may be deleted.
  EXPECT_EQ(ERR_JOB_TARGET_IN_USE,
            zk::jobs::RestoreImage(&entry, Partition(0), true, "\\\\.\\disk1.part1\\IMAGE.ZKI", 0, 0));
  EXPECT_EQ(ERR_JOB_TARGET_IN_USE,
            zk::jobs::RestoreImage(&entry, Partition(1), true, "\\\\.\\disk1.part1\\IMAGE.ZKI", 0, 0));
  // Nor is a single target partition that holds it replaced (the logical partition 5).
  EXPECT_EQ(ERR_JOB_TARGET_IN_USE,
            zk::jobs::RestoreImage(&entry, Partition(1), false, "\\\\.\\disk1.part5\\IMAGE.ZKI", 0, 0));
  EXPECT_EQ(before, zktest::ReadFileRange(disk, 0, 512));
  ASSERT_NE(nullptr, Partition(1));
}

TEST_F(ImageJobs, PrimaryAndLogicalOntoAnEmptyDiskWithFitMakeAnExtendedPartition) {
  const std::string source = MakeSourceDisk("src.img");
  const std::string image = dir_ / "road.zki";
  ASSERT_EQ(0, Zk({source}, "/IFC image create " + image + " --disk 1").status);
  // A larger disk with a label and nothing else.
  const std::string target = Sfdisk("dst.img", "label: dos\\n", kDiskSectors + 65536);
  const RUN restored = Zk({target}, "image restore " + image + " --disk 1 --fit");
  ASSERT_TRUE(restored.status == 0 || restored.status == 5) << restored.out << restored.err;

  int status = -1;
  const std::string verdict = RunCommand(kSbin + "sfdisk --verify " + target + " 2>&1", &status);
  EXPECT_EQ(0, status) << verdict;
  const std::vector<PART> parts = SfdiskParts(target);
  ASSERT_EQ(3u, parts.size()) << RunCommand(kSbin + "sfdisk -d " + target);
  const PART& primary = parts[0];
  const PART& extended = parts[1];
  const PART& logical = parts[2];
  EXPECT_EQ(1u, primary.number);
  EXPECT_TRUE(extended.type == "5" || extended.type == "f") << extended.type;
  EXPECT_EQ(5u, logical.number);
  // The extended partition starts on a whole placement unit after the primary partition, holds
  // the logical partition and ends inside the disk.
  const bool cylinder = extended.start % (255 * 63) == 0, mebibyte = extended.start % 2048 == 0;
  EXPECT_TRUE(cylinder || mebibyte) << extended.start;
  EXPECT_GE(extended.start, primary.start + primary.size);
  EXPECT_GT(logical.start, extended.start);
  EXPECT_LE(logical.start + logical.size, extended.start + extended.size);
  EXPECT_LE(extended.start + extended.size, kDiskSectors + 65536);
  // Each restored volume is clean for fsck.fat and holds the source's files.
  for (const auto& [from, to] : {std::pair{std::uint64_t{2048}, primary}, std::pair{std::uint64_t{102400}, logical}}) {
    SCOPED_TRACE(to.start);
    const std::string part = dir_ / "part.raw";
    RunCommand("dd if=" + target + " of=" + part + " bs=512 skip=" + std::to_string(to.start) +
               " count=" + std::to_string(to.size) + " status=none");
    const std::string fsck = RunCommand(kSbin + "fsck.fat -n " + part + " 2>&1", &status);
    EXPECT_EQ(0, status) << fsck;
    for (const char* name : {"f3.bin", "sub/numbers.txt"}) {
      const std::string a = dir_ / "a.out", b = dir_ / "b.out";
      RunCommand("mcopy -n -i " + source + "@@" + std::to_string(from * 512) + " ::/" + name + " " + a);
      RunCommand("mcopy -n -i " + target + "@@" + std::to_string(to.start * 512) + " ::/" + name + " " + b);
      RunCommand("cmp " + a + " " + b, &status);
      EXPECT_EQ(0, status) << name;
    }
  }
}

TEST_F(ImageJobs, RestoreGivesBackTheVerifySwitchAndListsTheImageAsStored) {
  const std::string source = MakeSourceDisk("src.img");
  const std::string image = dir_ / "one.zki";
  ASSERT_EQ(0, Zk({source}, "/IFC image create " + image + " --disk 1 --part 1").status);
  const std::string target = Sfdisk("dst.img", "label: dos\\n", kDiskSectors);
  Start({target});
  int error = 0;
  PartStore* store = PartStoreOpenReadOnly(image.c_str(), nullptr, &error);
  ASSERT_NE(nullptr, store) << error;
  IMAGE_PARTITION_ENTRY entry;
  ASSERT_EQ(ZK_OK, zk::jobs::FillImagePartitionEntry(store, 1, &entry));
  EXPECT_EQ(ERR_JOB_NO_ENTRY, zk::jobs::FillImagePartitionEntry(store, 0, &entry));
  store->Release();
  EXPECT_EQ(FS_FAT32, entry.fsCode);
  EXPECT_EQ(0x0C, entry.tableType);
  EXPECT_DOUBLE_EQ(48.0, entry.storedSizeMB);
  EXPECT_EQ(entry.storedSizeMB, entry.sizeMB);
  EXPECT_GT(entry.usedMB, 10.0);
  EXPECT_LT(entry.usedMB, 48.0);
  EXPECT_EQ(1, entry.number);

  DRIVE_INFO* disk = nullptr;
  enGetDiskList(&disk);
  ASSERT_NE(nullptr, disk);
  PI* space = FindPi(disk->firstPi, 0, 0xFFFFFFFF, PI_KIND_FREE);
  ASSERT_NE(nullptr, space);
  ASSERT_FALSE(SwitchIsSet(SW_RAV));
  // The job verifies its writes when asked, and the switch is off again afterwards.
  EXPECT_EQ(ZK_OK, zk::jobs::RestoreImage(&entry, space, false, image.c_str(), JOB_VERIFY_WRITES, 0));
  EXPECT_FALSE(SwitchIsSet(SW_RAV));
  ASSERT_NE(nullptr, Partition(0));
  EXPECT_EQ(98304u, Partition(0)->sectorCount);
}

TEST_F(ImageJobs, PrimarySlotsOfTheTargetDiskBoundTheEntries) {
  const std::string empty = Sfdisk("empty.img", "label: dos\\n", kDiskSectors);
  const std::string onePrimary = Sfdisk("one.img", "label: dos\\n,16M,c\\n", kDiskSectors);
  Start({empty, onePrimary});
  struct Case {
    const char* name;
    unsigned disk;
    unsigned primaries, logicals;
    bool refused;
  } cases[] = {
      {"four primaries onto an empty disk", 0, 4, 0, false},
      {"five primaries", 0, 5, 0, true},
      {"three primaries and a logical onto an empty disk", 0, 3, 1, false},
      {"three primaries and a logical beside a primary", 1, 3, 1, true},
      {"two primaries and a logical beside a primary", 1, 2, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<IMAGE_PARTITION_ENTRY> entries(c.primaries + c.logicals);
    for (std::size_t i = 0; i < entries.size(); ++i) {
      entries[i].number = static_cast<std::uint16_t>(i + 1);
      entries[i].partFlags = i < c.primaries ? 0x8 : 0x4;
      entries[i].sizeMB = entries[i].storedSizeMB = 4;
      entries[i].next = i + 1 < entries.size() ? &entries[i + 1] : nullptr;
    }
    DRIVE_INFO* disk = nullptr;
    enGetDiskList(&disk);
    for (unsigned n = 0; n < c.disk; ++n) disk = GetNextDisk(disk);
    PI* space = FindPi(disk->firstPi, 0, 0xFFFFFFFF, PI_KIND_FREE);
    ASSERT_NE(nullptr, space);
    // Accepted choices go on to open the image, which does not exist.
    const ZKRESULT r = zk::jobs::RestoreImage(entries.data(), space, false, (dir_ / "none.zki").c_str(), 0, 0);
    EXPECT_EQ(c.refused, r == ERR_JOB_TOO_MANY_PRIMARIES) << r;
    EXPECT_NE(ZK_OK, r);
  }
}

TEST(ImageSpaceEstimate, SizesVolumesAndArguments) {
  PI big;
  big.sectorCount = 0;
  big.usedSectors = 2663423;  // with its record sector, 1300.5 MB
  SELECTED_PARTITION one{&big, 0, nullptr, {}};
  IMAGE_SPACE_ESTIMATE e;
  ASSERT_EQ(ZK_OK, zk::jobs::EstimateImageSpace(nullptr, false, 0, 0, &e));
  EXPECT_EQ(1.0, e.mb);
  EXPECT_EQ(1.0, e.mb60);
  EXPECT_EQ(1.0, e.mb50);
  ASSERT_EQ(ZK_OK, zk::jobs::EstimateImageSpace(&one, true, 650, 0, &e));
  EXPECT_DOUBLE_EQ(1300.5, e.mb);
  EXPECT_EQ(3u, e.volumes);
  EXPECT_EQ(2u, e.volumes60);  // 780.3 MB
  EXPECT_EQ(2u, e.volumes50);  // 650.25 MB
  // Every sector counts with the all-sectors flag, and a bitmap sector per 4096.
  big.sectorCount = 8192;
  big.usedSectors = 100;
  ASSERT_EQ(ZK_OK, zk::jobs::EstimateImageSpace(&one, false, 0, JOB_ALL_SECTORS, &e));
  EXPECT_DOUBLE_EQ((2 + 1 + 8192) / 2048.0, e.mb);
  EXPECT_EQ(0u, e.volumes);
  EXPECT_EQ(ERR_INVALID_PARAMETER, zk::jobs::EstimateImageSpace(&one, true, 0, 0, &e));
  EXPECT_EQ(ERR_BAD_POINTER, zk::jobs::EstimateImageSpace(&one, false, 0, 0, nullptr));
}

std::int32_t g_dialogAnswer = 0;
void ResizeDialog(std::int32_t* choice, std::uint32_t) { *choice = g_dialogAnswer; }

TEST(RestoreSpaceCheck, FitsRefusesAndKeepsTheSizesWithoutADialog) {
  PI target;
  target.sectorCount = 204800;  // 100 MB of free space
  IMAGE_PARTITION_ENTRY a, b;
  a.fsCode = b.fsCode = FS_FAT;
  a.number = 1;
  b.number = 2;
  a.partFlags = b.partFlags = 0x8;
  a.sizeMB = a.storedSizeMB = 30;
  b.sizeMB = b.storedSizeMB = 40;
  a.next = &b;
  struct Case {
    const char* name;
    double bSize;
    bool offer;
    RESIZE_OPTIONS_DIALOG dialog;
    std::int32_t answer;
    ZKRESULT expected;
  } cases[] = {
      // Room left over and nobody to ask: the chosen sizes stand (not "cancelled by the user").
      {"no dialog", 40, true, nullptr, 0, ZK_OK},
      {"dialog chooses", 40, true, ResizeDialog, 1, ZK_OK},
      {"dialog cancelled", 40, true, ResizeDialog, -1, ERR_USER_CANCELLED},
      {"not offered", 40, false, ResizeDialog, -1, ZK_OK},
      {"exactly the room", 70, true, nullptr, 0, ZK_OK},
      {"too large", 70.5, true, nullptr, 0, ERR_JOB_DOES_NOT_FIT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    b.sizeMB = b.storedSizeMB = c.bSize;
    SetResizeOptionsDialog(c.dialog);
    g_dialogAnswer = c.answer;
    std::int32_t option = 0;
    EXPECT_EQ(c.expected, zk::jobs::CheckRestoreSpace(&target, &a, "/nonexistent.zki", &option, c.offer, false));
  }
  SetResizeOptionsDialog(nullptr);
}

}  // namespace
