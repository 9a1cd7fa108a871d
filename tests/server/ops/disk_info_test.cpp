// The disk information objects over an empty disk list (the server program never opens the disk
// library) and over images that sfdisk lays out, judged by `sfdisk --json` and `sfdisk -l`; the
// volume-set listing over a scripted NetWare layer.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "disk/pi.h"
#include "foundation/ui_bridge.h"
#include "server/ops/disk_info.h"
#include "engine/operations/disk_helpers.h"
#include "engine/operations/netware_layer.h"
#include "engine/operations/partition_lookup.h"
#include "engine/operations/partition_select.h"
#include "engine/operations/partition_text.h"
#include "engine/operations/windows_fixups.h"
#include "engine/fs/file_objects.h"
#include "engine/fs/file_search.h"
#include "foundation/code_page.h"
#include "tests/engine/operations/hive_fixture.h"
#include "tests/foundation/code_page_fixture.h"
#include "tests/server/ops/control_file.h"
#include "tests/server/ops/sfdisk_fixture.h"
#include "tests/support/run_command.h"

namespace {

const char kNetWareOn[] = "[DLFeatures]\r\nNetwareFileSystem=1\r\n";

// One partition as `sfdisk --json` lists it.
struct SF_PART {
  std::uint32_t start = 0, size = 0;
  unsigned type = 0;
  bool bootable = false;
  unsigned number = 0;  // 1-4 primary slots, 5 and up logical
};

std::uint32_t JsonNumber(const std::string& object, const std::string& key) {
  const auto at = object.find("\"" + key + "\":");
  return at == std::string::npos ? 0 : static_cast<std::uint32_t>(std::stoul(object.substr(at + key.size() + 3)));
}

// The partitions in start order.
std::vector<SF_PART> SfdiskJson(const std::string& image) {
  const std::string json = zktest::RunCommand(zktest::kSbinPath + "sfdisk --json " + image + " 2>/dev/null");
  std::map<std::uint32_t, SF_PART> byStart;
  for (std::size_t open = json.find("\"node\""); open != std::string::npos; open = json.find("\"node\"", open + 1)) {
    const std::string object = json.substr(open, json.find('}', open) - open);
    SF_PART p;
    p.start = JsonNumber(object, "start");
    p.size = JsonNumber(object, "size");
    const auto type = object.find("\"type\": \"");
    p.type = static_cast<unsigned>(std::stoul(object.substr(type + 9), nullptr, 16));
    p.bootable = object.find("\"bootable\": true") != std::string::npos;
    // The node's name ends with the partition number.
    const auto nodeEnd = object.find('"', object.find('"', object.find(':')) + 1);
    auto digits = nodeEnd;
    while (std::isdigit(static_cast<unsigned char>(object[digits - 1]))) --digits;
    p.number = static_cast<unsigned>(std::stoul(object.substr(digits, nodeEnd - digits)));
    byStart[p.start] = p;
  }
  std::vector<SF_PART> v;
  for (auto& [start, p] : byStart) v.push_back(p);
  return v;
}

// The sector count of the image as `sfdisk -l` states it.
std::uint64_t SfdiskSectors(const std::string& image) {
  const std::string listing = zktest::RunCommand(zktest::kSbinPath + "sfdisk -l " + image + " 2>/dev/null");
  const auto bytes = listing.find(" bytes, ");
  return bytes == std::string::npos ? 0 : std::stoull(listing.substr(bytes + 8));
}

std::string Label(CFSInfo* info) {
  char buffer[kPiTextSize];
  return info->GetLabel(buffer, sizeof buffer);
}

// Releases the object when the test ends, also on a failed assertion.
struct INFO_REF {
  explicit INFO_REF(CFSDiskInfo* p) : info(p) {}
  ~INFO_REF() {
    if (info) info->Release();
  }
  CFSDiskInfo* operator->() const { return info; }
  CFSDiskInfo* info;
};

// A NetWare layer with scripted volumes and partition objects; counts the handles it gives out.
class ScriptedNetWare final : public NETWARE_LAYER {
 public:
  struct VOLUME {
    std::string name;
    NW_VOLUME_SIZE size;
    std::uint32_t freeSectors;
    bool registered;
  };
  void ResetEnum() override { next_ = 0; }
  ZKRESULT GetNextVolume(char name[kNwVolumeNameSize], char host[kNwVolumeNameSize]) override {
    if (next_ >= volumes.size()) return ERR_NW_NO_MORE_VOLUMES;
    std::strncpy(name, volumes[next_++].name.c_str(), kNwVolumeNameSize);
    std::strcpy(host, kNwDefaultHost);
    return ZK_OK;
  }
  ZKRESULT GetVolumeByName(const char* name, const char* host, NWVolume** out) override {
    EXPECT_STREQ(kNwDefaultHost, host);
    for (VOLUME& v : volumes) {
      if (v.registered && v.name == name) {
        *out = reinterpret_cast<NWVolume*>(&v);
        ++heldVolumes;
        return ZK_OK;
      }
    }
    return ERR_NW_VOLUME_NOT_REGISTERED;
  }
  void ReleaseVolume(NWVolume** v) override {
    if (*v) --heldVolumes;
    *v = nullptr;
  }
  NW_VOLUME_SIZE GetVolumeSize(const NWVolume* v) override { return Of(v).size; }
  std::uint32_t GetFreeSectors(NWVolume* v) override { return Of(v).freeSectors; }

  ZKRESULT OpenPartitionVolume(PI*, NETWPART_VOLUME** out) override {
    if (initResult != ZK_OK) return initResult;
    *out = reinterpret_cast<NETWPART_VOLUME*>(&openPartitions);
    ++openPartitions;
    return ZK_OK;
  }
  void GetPartitionLabel(NETWPART_VOLUME*, char* buffer, std::size_t length) override {
    labelLengths.push_back(length);
    std::strncpy(buffer, "NW_PARTITION_LABEL", length - 1);
    buffer[length - 1] = '\0';
  }
  void DeletePartitionVolume(NETWPART_VOLUME** p) override {
    if (*p) --openPartitions;
    *p = nullptr;
  }

  std::vector<VOLUME> volumes;
  int heldVolumes = 0;
  int openPartitions = 0;
  ZKRESULT initResult = ZK_OK;
  std::vector<std::size_t> labelLengths;

 private:
  static const VOLUME& Of(const NWVolume* v) { return *reinterpret_cast<const VOLUME*>(v); }
  std::size_t next_ = 0;
};

// ---- The server program: the disk library is never opened ----

TEST(DiskInfoWithoutDisks, AnswersAsForAnEmptyDiskList) {
  zktest::RecordingBridge bridge;
  SetUIBridge(&bridge);
  for (bool netware : {false, true}) {
    SCOPED_TRACE(netware ? "volume-set listing" : "disk information");
    zktest::ScopedControlFile control(netware ? kNetWareOn : "");
    ASSERT_TRUE(control.opened());
    ZKRESULT code = ERR_OUT_OF_MEMORY;
    INFO_REF info(netware ? CreateVolSetListInfo(&code) : CreateDiskInfo(&code));
    ASSERT_NE(nullptr, info.info);
    EXPECT_EQ(ZK_OK, code);

    EXPECT_EQ(0u, GetDiskCount());
    EXPECT_EQ(ZK_OK, info->SetDisk(0));
    for (std::int32_t bad : {1, 2, -1}) EXPECT_EQ(ERR_BAD_DRIVE_NUMBER, info->SetDisk(bad)) << bad;
    EXPECT_EQ(0u, info->GetDisk());
    EXPECT_EQ(1u, info->GetFirstPartition());
    EXPECT_EQ(1u, info->GetLastPartition());
    for (std::uint8_t ext : {0, 1})
      for (std::uint8_t fr : {0, 1}) EXPECT_EQ(0u, info->GetPartitionCount(ext, fr));
    for (std::uint32_t n : {0u, 1u, 2u, 1000u}) EXPECT_EQ(ERR_PARTITION_NOT_FOUND, info->SetCurrentPartition(n)) << n;
    EXPECT_EQ(0u, info->GetDiskOfPartition(1));
    EXPECT_EQ(0.0, info->GetTotalMB(1));
    EXPECT_EQ(0u, info->GetPrimaryCount());

    // No current partition: every query answers its empty value.
    EXPECT_EQ('*', info->GetDriveLetter());
    EXPECT_EQ("", Label(info.info));
    EXPECT_EQ(0, info->GetFsType());
    EXPECT_EQ(0.0, info->GetSizeMB());
    EXPECT_EQ(0.0, info->GetMinSizeMB());
    EXPECT_FALSE(info->IsExtended() || info->IsActive() || info->IsHidden() || info->CanHide() ||
                 info->IsSendableFs() || info->IsVolume() || info->IsDomainController() || info->IsImage());
    EXPECT_EQ(nullptr, info->GetPath());

    // The rows of the windows come out empty.
    PARTITION_ROW row{};
    EXPECT_EQ(ERR_PARTITION_NOT_FOUND, FillPartitionRow(1, &row, info.info, false, 0.0));
  }
  // Nothing went to the windows.
  EXPECT_TRUE(bridge.messages.empty());
  EXPECT_TRUE(bridge.boxes.empty());
  SetUIBridge(nullptr);
}

TEST(DiskInfoWithoutDisks, ADiskNumberThatNamesNoDiskIsReported) {
  zktest::RecordingBridge bridge;
  SetUIBridge(&bridge);
  // Disk 0 counts over no disks quietly; disk 1 is not there and the window hears of it.
  EXPECT_EQ(0u, GetPartitionCount(0, true, true));
  EXPECT_TRUE(bridge.messages.empty());
  EXPECT_EQ(0u, GetPartitionCount(1, true, true));
  EXPECT_EQ(std::vector<std::uint32_t>{ERR_BAD_DRIVE_NUMBER}, bridge.messages);
  double mb = -1;
  EXPECT_EQ(ERR_BAD_DRIVE_NUMBER, GetDiskChsLimitMB(1, &mb));
  EXPECT_EQ(0.0, mb);
  EXPECT_EQ(0.0, GetDiskSizeMB(1, 1));
  EXPECT_EQ(7u, GetGlobalPartitionIndex(3, 7));
  SetUIBridge(nullptr);
}

TEST(DiskInfoWithoutDisks, ReferencesAreCounted) {
  CFSDiskInfo* info = CreateDiskInfo();
  ASSERT_NE(nullptr, info);
  EXPECT_EQ(info, info->AddRef());
  info->AddRef();
  info->Release();
  info->Release();
  // Still alive: the factory's reference is left.
  EXPECT_EQ(ZK_OK, info->SetDisk(0));
  info->Release();
}

// ---- Over disk images ----

class DiskInfoTest : public zktest::SfdiskFixture {
 protected:
  void SetUp() override {
    SfdiskFixture::SetUp();
    if (IsSkipped()) return;
    for (const char* tool : {"mkfs.fat", "mkswap", "blkid"})
      if (!zktest::HaveTool(tool)) GTEST_SKIP() << tool << " is missing";
  }
  void TearDown() override {
    SetNetWareLayer(nullptr);
    SfdiskFixture::TearDown();
  }
  // A FAT file system of `sectors` at `start`.
  void MakeFat(const std::string& image, std::uint32_t start, std::uint32_t sectors, int bits, const char* label) {
    int status = -1;
    zktest::RunCommand(zktest::kSbinPath + "mkfs.fat -F " + std::to_string(bits) + " -n " + label + " --offset " +
                           std::to_string(start) + " " + image + " " + std::to_string(sectors / 2) + " >/dev/null 2>&1",
                       &status);
    EXPECT_EQ(0, status);
  }
  // A Linux swap area of `sectors` at `start`.
  void MakeSwap(const std::string& image, std::uint32_t start, std::uint32_t sectors) {
    const std::string area = dir_ / "swap.area";
    int status = -1;
    zktest::RunCommand("truncate -s " + std::to_string(sectors * 512ull) + " " + area + " && " + zktest::kSbinPath +
                           "mkswap " + area + " >/dev/null 2>&1 && dd if=" + area + " of=" + image +
                           " bs=512 seek=" + std::to_string(start) + " conv=notrunc status=none",
                       &status);
    EXPECT_EQ(0, status);
  }
  // What blkid finds at the sector: "LABEL" or "TYPE".
  static std::string Blkid(const std::string& image, std::uint32_t start, const char* tag) {
    std::string value =
        zktest::RunCommand(zktest::kSbinPath + "blkid -p -O " + std::to_string(std::uint64_t{start} * 512) + " -s " +
                           tag + " -o value " + image + " 2>/dev/null");
    while (!value.empty() && value.back() == '\n') value.pop_back();
    return value;
  }
  DRIVE_INFO* OpenTwo(const std::string& a, const std::string& b) {
    std::vector<DISK_MAP_ENTRY> disks;
    for (const std::string& path : {a, b}) {
      DISK_MAP_ENTRY e = Disk(path, false);
      e.heads = 64;
      e.sectorsPerTrack = 32;
      disks.push_back(e);
    }
    EXPECT_EQ(ZK_OK, OpenLib(disks));
    return Nth(0);
  }
};

// Three primaries, the first active, and the container with two logicals; free space inside the
// container and at the disk's end.
const char kMixed[] =
    "label: dos\\nstart=2048,size=10MiB,type=6,bootable\\nsize=4MiB,type=82\\nsize=10MiB,type=6\\n"
    "type=5\\nsize=4MiB,type=83\\nsize=5MiB,type=82\\n";

TEST_F(DiskInfoTest, PartitionsAgreeWithSfdisk) {
  const std::string image = Layout("mixed.img", kMixed);
  MakeFat(image, 2048, 20480, 16, "SYSTEM");
  MakeFat(image, 30720, 20480, 16, "DATA");
  MakeSwap(image, 22528, 8192);
  ASSERT_NE(nullptr, Open(image));
  const std::vector<SF_PART> parts = SfdiskJson(image);
  ASSERT_EQ(6u, parts.size());

  INFO_REF info(CreateDiskInfo());
  ASSERT_NE(nullptr, info.info);
  ASSERT_EQ(ZK_OK, info->SetDisk(1));
  EXPECT_EQ(6u, info->GetPartitionCount(1, 0));
  EXPECT_EQ(5u, info->GetPartitionCount(0, 0));
  const std::uint32_t withFree = info->GetPartitionCount(1, 1);
  EXPECT_GT(withFree, 6u);
  EXPECT_EQ(1u, info->GetFirstPartition());
  EXPECT_EQ(withFree, info->GetLastPartition());

  // Walking the numbers in order meets sfdisk's partitions in start order, with free space between.
  std::size_t next = 0;
  for (std::uint32_t n = 1; n <= info->GetLastPartition(); ++n) {
    ASSERT_EQ(ZK_OK, info->SetCurrentPartition(n)) << n;
    EXPECT_EQ(1u, info->GetDiskOfPartition(n));
    if (info->GetFsType() == FS_FREE) {
      EXPECT_EQ(0.0, info->GetUsedMB()) << n;
      EXPECT_EQ(info->GetSizeMB(), info->GetFreeMB()) << n;
      EXPECT_GT(info->GetSizeMB(), 0.0) << n;
      continue;
    }
    ASSERT_LT(next, parts.size()) << n;
    const SF_PART& p = parts[next++];
    SCOPED_TRACE("sfdisk partition " + std::to_string(p.number));
    EXPECT_EQ(p.size / 2048.0, info->GetSizeMB());
    EXPECT_EQ(p.type, info->GetPartitionType());
    EXPECT_EQ(p.type == 5, info->IsExtended());
    EXPECT_EQ(p.number > 4, info->IsLogical());
    EXPECT_EQ(p.bootable, info->IsActive());
    if (p.type == 6) {
      EXPECT_EQ(FS_FAT, info->GetFsType());
      EXPECT_TRUE(info->IsSendableFs());
      // A FAT label keeps the blanks that pad it to 11 characters.
      std::string label = Blkid(image, p.start, "LABEL");
      label.resize(11, ' ');
      EXPECT_EQ(label, Label(info.info));
    }
    if (p.start == 22528) {
      ASSERT_EQ("swap", Blkid(image, p.start, "TYPE"));
      EXPECT_EQ(FS_LINUX_SWAP, info->GetFsType());
      EXPECT_TRUE(info->IsSendableFs());
    }
  }
  EXPECT_EQ(parts.size(), next);
  EXPECT_EQ(ERR_PARTITION_NOT_FOUND, info->SetCurrentPartition(withFree + 1));
  EXPECT_EQ('*', info->GetDriveLetter());

  // Primaries are the table slots 1 to 4 that sfdisk lists, the container among them.
  std::uint32_t primaries = 0;
  for (const SF_PART& p : parts) primaries += p.number <= 4;
  EXPECT_EQ(primaries, info->GetPrimaryCount());

  // The disk's size from its geometry (64 heads x 32 sectors divide this image).
  EXPECT_EQ(SfdiskSectors(image) / 2048.0, info->GetTotalMB(1));
  EXPECT_EQ(SfdiskSectors(image) / 2048.0, info->GetTotalMB(0));
  double chs = -1;
  EXPECT_EQ(ZK_OK, info->GetChsLimitMB(&chs));
  EXPECT_EQ(64 * 32 * 1024 / 2048.0, chs);
  ASSERT_EQ(ZK_OK, info->SetDisk(0));
  EXPECT_EQ(ERR_BAD_DRIVE_NUMBER, info->GetChsLimitMB(&chs));
  EXPECT_TRUE(bridge_.messages.empty());
}

TEST_F(DiskInfoTest, NumbersCountOverBothDisks) {
  const std::string first = Layout("a.img", kMixed);
  const std::string second = Layout("b.img", "label: dos\\nsize=8MiB,type=83\\nsize=6MiB,type=7,bootable\\n", 65536);
  ASSERT_NE(nullptr, OpenTwo(first, second));
  const std::vector<SF_PART> secondParts = SfdiskJson(second);
  ASSERT_EQ(2u, secondParts.size());

  INFO_REF info(CreateDiskInfo());
  ASSERT_NE(nullptr, info.info);
  EXPECT_EQ(2u, GetDiskCount());
  const std::uint32_t onFirst = GetPartitionCount(1, true, true);
  const std::uint32_t onSecond = GetPartitionCount(2, true, true);
  ASSERT_GE(onSecond, 2u);

  // Disk 0: every partition of both disks; the total is both disks' sizes.
  EXPECT_EQ(1u, info->GetFirstPartition());
  EXPECT_EQ(onFirst + onSecond, info->GetLastPartition());
  EXPECT_EQ(onFirst + onSecond, info->GetPartitionCount(1, 1));
  const double both = (SfdiskSectors(first) + SfdiskSectors(second)) / 2048.0;
  EXPECT_EQ(both, info->GetTotalMB(1));

  // Disk 2: its range follows the first disk's numbers and holds sfdisk's partitions in order.
  ASSERT_EQ(ZK_OK, info->SetDisk(2));
  EXPECT_EQ(onFirst + 1, info->GetFirstPartition());
  EXPECT_EQ(onFirst + onSecond, info->GetLastPartition());
  EXPECT_EQ(SfdiskSectors(second) / 2048.0, info->GetTotalMB(1));
  std::size_t next = 0;
  for (std::uint32_t n = info->GetFirstPartition(); n <= info->GetLastPartition(); ++n) {
    ASSERT_EQ(ZK_OK, info->SetCurrentPartition(n));
    EXPECT_EQ(2u, info->GetDiskOfPartition(n));
    if (info->GetFsType() == FS_FREE) continue;
    ASSERT_LT(next, secondParts.size());
    EXPECT_EQ(secondParts[next].size / 2048.0, info->GetSizeMB()) << n;
    EXPECT_EQ(secondParts[next].type, info->GetPartitionType()) << n;
    EXPECT_EQ(secondParts[next].bootable, info->IsActive()) << n;
    ++next;
  }
  EXPECT_EQ(secondParts.size(), next);
  // Numbers of the other disk stay reachable whatever the disk setting.
  ASSERT_EQ(ZK_OK, info->SetCurrentPartition(1));
  EXPECT_EQ(1u, info->GetDiskOfPartition(1));

  // A disk that is not there is refused and the setting kept.
  EXPECT_EQ(ERR_BAD_DRIVE_NUMBER, info->SetDisk(3));
  EXPECT_EQ(2u, info->GetDisk());
  EXPECT_EQ(onFirst + 1, info->GetFirstPartition());
  EXPECT_TRUE(bridge_.messages.empty());
}

TEST_F(DiskInfoTest, SetActiveIsOfferedForEveryPrimaryButTheActiveOne) {
  // The mixed disk: the active FAT primary, the swap primary, a plain FAT primary, the logical
  // partition. A disk without an active primary offers it for its FAT primary.
  const std::string mixed = Layout("mixed.img", kMixed);
  MakeFat(mixed, 2048, 20480, 16, "A");
  MakeSwap(mixed, 22528, 8192);
  MakeFat(mixed, 30720, 20480, 16, "B");
  const std::string single = Layout("single.img", "label: dos\\nsize=10MiB,type=6\\n");
  MakeFat(single, 2048, 20480, 16, "C");
  struct CASE {
    const std::string& image;
    std::uint32_t start;
    bool canSetActive;
  };
  const CASE cases[] = {
      {mixed, 2048, false}, {mixed, 22528, false}, {mixed, 30720, true}, {mixed, 53248, false}, {single, 2048, true},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.image + " at " + std::to_string(c.start));
    ASSERT_NE(nullptr, Open(c.image));
    INFO_REF info(CreateDiskInfo());
    std::uint32_t found = 0;
    for (std::uint32_t n = 1; n <= info->GetLastPartition() && !found; ++n) {
      PI* pi = nullptr;
      ASSERT_EQ(ZK_OK, FindPartitionByIndex(n, &pi));
      if (pi->startSector == c.start && pi->fsCode != FS_FREE) found = n;
    }
    ASSERT_NE(0u, found);
    ASSERT_EQ(ZK_OK, info->SetCurrentPartition(found));
    EXPECT_EQ(c.canSetActive, info->CanSetActive());
    Close();
  }
}

TEST_F(DiskInfoTest, DomainControllerIsWhatTheInstallationsHivesSay) {
  // A FAT system partition made by mkfs.fat and filled by mcopy with an installation's kernel and
  // hives (empty sam and software beside them): the disk information answers what the engine's probe reads in them.
  for (const char* tool : {"mcopy", "mmd", "hivexsh"})
    if (!zktest::HaveTool(tool)) GTEST_SKIP() << tool << " is missing";
  ASSERT_TRUE(zktest::LoadStandardCodePages());
  InstallEngineFileAccess();
  SetNtSystemRootFinder(&FindNtSystemRootOfPartition);
  struct CASE {
    const char* product;
    unsigned role;
    bool controller;
  } const cases[] = {
      {"LanmanNT", kServerRolePrimary, true},
      {"LanmanNT", kServerRoleBackup, false},
      {"ServerNT", kServerRolePrimary, false},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(std::string(c.product) + " role " + std::to_string(c.role));
    const std::string image = Layout("dc.img", "label: dos\\nsize=20MiB,type=6\\n");
    MakeFat(image, 2048, 40960, 16, "SYSTEM");
    const std::string system = dir_ / "system", security = dir_ / "security";
    zktest::MakeHiveWithHivexsh(system, zktest::SystemHiveScript(c.product));
    zktest::MakeHiveWithHivexsh(security, zktest::SecurityHiveScript(c.role));
    const std::string fat = zktest::Quote(image + "@@1048576");
    int status = -1;
    const std::string out = zktest::RunCommand(
        "set -e; export MTOOLS_SKIP_CHECK=1; mmd -i " + fat + " ::/WINNT ::/WINNT/system32 ::/WINNT/system32/config;"
            " cd " + dir_.path() + "; echo kernel > ntoskrnl.exe; : > sam; : > software;"
            " mcopy -i " + fat + " ntoskrnl.exe ::/WINNT/system32/;"
            " mcopy -i " + fat + " system security sam software ::/WINNT/system32/config/ 2>&1",
        &status);
    ASSERT_EQ(0, status) << out;
    ASSERT_NE(nullptr, Open(image));
    INFO_REF info(CreateDiskInfo());
    std::uint32_t found = 0;
    for (std::uint32_t n = 1; n <= info->GetLastPartition() && !found; ++n) {
      PI* pi = nullptr;
      ASSERT_EQ(ZK_OK, FindPartitionByIndex(n, &pi));
      if (pi->startSector == 2048 && pi->fsCode != FS_FREE) found = n;
    }
    ASSERT_NE(0u, found);
    ASSERT_EQ(ZK_OK, info->SetCurrentPartition(found));
    EXPECT_EQ(c.controller, info->IsDomainController());
    Close();
  }
  SetNtSystemRootFinder(nullptr);
  RemoveEngineFileAccess();
  FreeCodePages();
}

TEST_F(DiskInfoTest, RestoreTargetSpaceIsChecked) {
  ASSERT_NE(nullptr, Open(Layout("space.img", kMixed)));
  // The table repair at open asks about the CHS values that sfdisk wrote for another geometry;
  // only the space check's box counts here.
  bridge_.boxes.clear();
  INFO_REF source(CreateDiskInfo());
  INFO_REF targets(CreateDiskInfo());
  // Numbers: free space may lead, so find the 10 MiB FAT primaries and the 4 MiB swap primary by size.
  std::vector<std::uint32_t> tenMiB;
  std::uint32_t fourMiB = 0;
  for (std::uint32_t n = 1; n <= source->GetLastPartition(); ++n) {
    ASSERT_EQ(ZK_OK, source->SetCurrentPartition(n));
    if (source->GetFsType() == FS_FREE || source->IsLogical()) continue;
    if (source->GetSizeMB() == 10.0) tenMiB.push_back(n);
    if (source->GetSizeMB() == 4.0) fourMiB = n;
  }
  ASSERT_EQ(2u, tenMiB.size());
  ASSERT_NE(0u, fourMiB);

  CPartitionSelect* selection = CreatePartitionSelect(source.info);
  ASSERT_NE(nullptr, selection);
  ASSERT_EQ(ZK_OK, selection->Select(tenMiB[0]));
  std::int32_t choice = 0;
  EXPECT_EQ(ZK_OK, targets->CheckRestoreTarget(tenMiB[1], selection, &choice, false));
  EXPECT_EQ(ERR_NO_SPACE_FOR_PARTITIONS, targets->CheckRestoreTarget(fourMiB, selection, &choice, false));
  EXPECT_EQ(1u, bridge_.boxes.size());
  EXPECT_EQ(ERR_PARTITION_NOT_FOUND, targets->CheckRestoreTarget(500, selection, &choice, false));
  selection->Release();
}

// ---- NetWare partitions and volumes ----

TEST_F(DiskInfoTest, NetWarePartitionLabelComesFromItsPartitionObject) {
  ScriptedNetWare layer;
  const std::string image = Layout("nw.img", "label: dos\\nsize=10MiB,type=65\\n");
  ASSERT_NE(nullptr, Open(image));
  struct CASE {
    bool support;
    bool installed;
    ZKRESULT initResult;
    ZKRESULT expect;
    bool labelFromLayer;
  };
  const CASE cases[] = {
      {false, true, ZK_OK, ZK_OK, false},
      {true, true, ZK_OK, ZK_OK, true},
      {true, true, 1401, 1401, false},
      // The built-in layer's partition object reads the partition: it has no NetWare layout.
      {true, false, ZK_OK, 1401, false},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(std::to_string(c.support) + std::to_string(c.installed) + std::to_string(c.initResult));
    zktest::ScopedControlFile control(c.support ? kNetWareOn : "");
    SetNetWareLayer(c.installed ? &layer : nullptr);
    layer.initResult = c.initResult;
    layer.labelLengths.clear();
    {
      INFO_REF info(CreateDiskInfo());
      std::uint32_t n = 1;
      for (PI* pi = nullptr; FindPartitionByIndex(n, &pi) == ZK_OK && pi->typeByte != 0x65;) ++n;
      EXPECT_EQ(c.expect, info->SetCurrentPartition(n));
      if (c.expect == ZK_OK) {
        EXPECT_EQ(FS_NETWARE, info->GetFsType());
        char small[8];
        info->GetLabel(small, sizeof small);
        if (c.labelFromLayer) {
          EXPECT_STREQ("NW_PART", small);
          EXPECT_EQ("NW_PARTITION_L", Label(info.info));
          // The caller's buffer bounds the label, and the label is at most 14 characters.
          EXPECT_EQ((std::vector<std::size_t>{8, 15}), layer.labelLengths);
        } else {
          EXPECT_TRUE(layer.labelLengths.empty());
        }
      } else {
        // A failed call leaves nothing current.
        EXPECT_EQ(0, info->GetFsType());
        EXPECT_EQ(0.0, info->GetSizeMB());
      }
    }
    EXPECT_EQ(0, layer.openPartitions);
  }
}

class VolumeSetTest : public DiskInfoTest {
 protected:
  void SetUp() override {
    DiskInfoTest::SetUp();
    if (IsSkipped()) return;
    control_ = std::make_unique<zktest::ScopedControlFile>(kNetWareOn);
    ASSERT_TRUE(control_->opened());
    // SYS: 8 sectors a block, 1000 blocks, 3000 sectors free; VOL1: 16 a block, 640 blocks.
    layer_.volumes = {{"SYS", {3, 8, 1000}, 3000, true}, {"VOL1", {4, 16, 640}, 2048, true}};
    SetNetWareLayer(&layer_);
  }
  void TearDown() override {
    control_.reset();
    if (!IsSkipped()) {
      EXPECT_EQ(0, layer_.heldVolumes);
    }
    DiskInfoTest::TearDown();
  }
  std::unique_ptr<zktest::ScopedControlFile> control_;
  ScriptedNetWare layer_;
};

TEST_F(VolumeSetTest, VolumesAreNumberedAfterThePartitions) {
  ASSERT_NE(nullptr, Open(Layout("vs.img", kMixed)));
  const std::uint32_t partitions = GetPartitionCount(0, true, true);
  const double diskMB = SfdiskSectors(dir_ / "vs.img") / 2048.0;
  const double sysMB = 8 * 1000 / 2048.0, vol1MB = 16 * 640 / 2048.0;
  {
    INFO_REF info(CreateVolSetListInfo());
    ASSERT_NE(nullptr, info.info);

    // Disk 0 lists no volumes.
    EXPECT_EQ(partitions, info->GetLastPartition());
    EXPECT_EQ(partitions, info->GetPartitionCount(1, 1));

    // The volumes only.
    ASSERT_EQ(ZK_OK, info->SetDisk(VOLSET_DISK_VOLUMES));
    EXPECT_EQ(std::uint32_t(VOLSET_DISK_VOLUMES), info->GetDisk());
    EXPECT_EQ(partitions + 1, info->GetFirstPartition());
    EXPECT_EQ(partitions + 2, info->GetLastPartition());
    EXPECT_EQ(2u, info->GetPartitionCount(1, 1));
    EXPECT_EQ(sysMB + vol1MB, info->GetTotalMB(1));
    double chs = -1;
    EXPECT_EQ(ZK_OK, info->GetChsLimitMB(&chs));
    EXPECT_EQ(0.0, chs);

    ASSERT_EQ(ZK_OK, info->SetCurrentPartition(partitions + 1));
    EXPECT_TRUE(info->IsVolume());
    EXPECT_EQ('*', info->GetDriveLetter());
    EXPECT_EQ("SYS", Label(info.info));
    EXPECT_EQ(FS_NETWARE, info->GetFsType());
    EXPECT_EQ(101, info->GetPartitionType());
    EXPECT_EQ(sysMB, info->GetSizeMB());
    EXPECT_EQ(sysMB, info->GetMinSizeMB());
    EXPECT_EQ(3000 / 2048.0, info->GetFreeMB());
    EXPECT_EQ(sysMB - 3000 / 2048.0, info->GetUsedMB());
    EXPECT_EQ(4u, info->GetClusterSizeKB());
    EXPECT_EQ(std::uint32_t(VOLSET_DISK_VOLUMES), info->GetDiskOfPartition(partitions + 1));
    EXPECT_FALSE(info->CanSetActive() || info->IsLogical() || info->IsActive() || info->IsDomainController());
    EXPECT_EQ(1, layer_.heldVolumes);

    ASSERT_EQ(ZK_OK, info->SetCurrentPartition(partitions + 2));
    EXPECT_EQ("VOL1", Label(info.info));
    EXPECT_EQ(8u, info->GetClusterSizeKB());
    EXPECT_EQ(1, layer_.heldVolumes);
    EXPECT_EQ(ERR_PARTITION_NOT_FOUND, info->SetCurrentPartition(partitions + 3));
    EXPECT_FALSE(info->IsVolume());
    EXPECT_EQ(0, layer_.heldVolumes);

    // Back to a partition: the inner answers again.
    ASSERT_EQ(ZK_OK, info->SetCurrentPartition(1));
    EXPECT_FALSE(info->IsVolume());
    EXPECT_NE(FS_NETWARE, info->GetFsType());

    // All disks, then the volumes.
    ASSERT_EQ(ZK_OK, info->SetDisk(VOLSET_DISK_ALL));
    EXPECT_EQ(1u, info->GetFirstPartition());
    EXPECT_EQ(partitions + 2, info->GetLastPartition());
    EXPECT_EQ(partitions + 2, info->GetPartitionCount(1, 1));
    EXPECT_EQ(diskMB + sysMB + vol1MB, info->GetTotalMB(1));

    // A volume that has left the manager answers its lookup code and counts 0 in the total.
    layer_.volumes[0].registered = false;
    EXPECT_EQ(ERR_NW_VOLUME_NOT_REGISTERED, info->SetCurrentPartition(partitions + 1));
    EXPECT_FALSE(info->IsVolume());
    EXPECT_EQ(0, info->GetFsType());
    EXPECT_EQ(diskMB + vol1MB, info->GetTotalMB(1));
    layer_.volumes[0].registered = true;

    // A disk that is not there is refused and the listing kept.
    ASSERT_EQ(ZK_OK, info->SetCurrentPartition(partitions + 2));
    EXPECT_EQ(ERR_BAD_DRIVE_NUMBER, info->SetDisk(7));
    EXPECT_EQ(std::uint32_t(VOLSET_DISK_ALL), info->GetDisk());
    EXPECT_EQ(partitions + 2, info->GetLastPartition());
    EXPECT_TRUE(info->IsVolume());

    // Another disk ends the current volume.
    ASSERT_EQ(ZK_OK, info->SetDisk(1));
    EXPECT_FALSE(info->IsVolume());
    EXPECT_EQ(partitions, info->GetLastPartition());
    EXPECT_EQ(diskMB, info->GetTotalMB(1));

    // When the partitions go, the volumes are numbered again after what is left.
    ASSERT_EQ(ZK_OK, info->SetDisk(VOLSET_DISK_VOLUMES));
    ASSERT_EQ(ZK_OK, info->SetCurrentPartition(partitions + 1));
    Close();
    EXPECT_EQ(2u, info->GetFirstPartition());
    EXPECT_EQ(3u, info->GetLastPartition());
    ASSERT_EQ(ZK_OK, info->SetCurrentPartition(3));
    EXPECT_EQ("VOL1", Label(info.info));
  }
  // Releasing the listing gave back its volume.
}

TEST_F(VolumeSetTest, SelectedVolumesAreListedByNameBesideSelectedPartitions) {
  ASSERT_NE(nullptr, Open(Layout("sel.img", kMixed)));
  const std::uint32_t partitions = GetPartitionCount(0, true, true);
  INFO_REF info(CreateVolSetListInfo());
  ASSERT_EQ(ZK_OK, info->SetDisk(VOLSET_DISK_ALL));
  CPartitionSelect* s = CreatePartitionSelect(info.info);
  ASSERT_NE(nullptr, s);
  s->SetMode(SEL_MODE_MULTIPLE);
  for (std::uint32_t n = 1; n <= partitions + 2; ++n) s->Select(n);
  SELECTED_PARTITION* list = nullptr;
  ASSERT_EQ(ZK_OK, BuildSelectedPartitionList(s, &list));
  // The partitions come with their records, then both volumes by name.
  std::vector<std::string> names;
  std::size_t records = 0;
  for (SELECTED_PARTITION* p = list; p; p = p->next) {
    if (p->record) {
      EXPECT_TRUE(names.empty()) << "a partition after a volume";
      ++records;
    } else {
      names.emplace_back(p->volumeName);
    }
  }
  EXPECT_GT(records, 0u);
  EXPECT_EQ((std::vector<std::string>{"SYS", "VOL1"}), names);
  FreeSelectedPartitionList(&list);
  s->Release();
}

TEST_F(VolumeSetTest, AtMost164VolumesAreListed) {
  layer_.volumes.clear();
  for (int i = 0; i < 170; ++i) layer_.volumes.push_back({"V" + std::to_string(i), {0, 1, 2048}, 0, true});
  INFO_REF info(CreateVolSetListInfo());
  ASSERT_EQ(ZK_OK, info->SetDisk(VOLSET_DISK_VOLUMES));
  EXPECT_EQ(2u, info->GetFirstPartition());
  EXPECT_EQ(1u + kMaxListedVolumes, info->GetLastPartition());
  EXPECT_EQ(kMaxListedVolumes, info->GetPartitionCount(0, 0));
  ASSERT_EQ(ZK_OK, info->SetCurrentPartition(1 + kMaxListedVolumes));
  EXPECT_EQ("V163", Label(info.info));
  EXPECT_EQ(ERR_PARTITION_NOT_FOUND, info->SetCurrentPartition(2 + kMaxListedVolumes));
  EXPECT_EQ(double(kMaxListedVolumes), info->GetTotalMB(1));
}

TEST_F(VolumeSetTest, WithoutNetWareSupportTheFactoryMakesPlainDiskInformation) {
  control_.reset();
  INFO_REF info(CreateVolSetListInfo());
  ASSERT_NE(nullptr, info.info);
  EXPECT_EQ(ERR_BAD_DRIVE_NUMBER, info->SetDisk(VOLSET_DISK_VOLUMES));
  EXPECT_EQ(ERR_BAD_DRIVE_NUMBER, info->SetDisk(VOLSET_DISK_ALL));
}

}  // namespace
