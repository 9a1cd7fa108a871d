#include "engine/operations/windows_fixups.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "disk/drive_info.h"
#include "disk/pi.h"
#include "engine/operations/engine_front.h"
#include "engine/operations/registry_hive.h"
#include "foundation/date_time.h"
#include "foundation/endian.h"
#include "foundation/file_access.h"
#include "foundation/file_object.h"
#include "tests/engine/operations/engine_fixture.h"
#include "tests/engine/operations/hive_fixture.h"

namespace {

// The partition's files are those of a host folder, found ignoring case as on FAT and NTFS.
std::string g_partitionFolder;

ZKRESULT OpenInPartitionFolder(void*, const char* path, std::uint32_t mode, FILEHANDLE** out) {
  std::string host = g_partitionFolder;
  for (const char* p = path; *p; ++p)
    host += *p == '\\' ? '/' : static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
  *out = (mode & 0x7F) == FILE_READ_WRITE ? FileSysOpenRegular(host.c_str()) : FileSysOpenReadOnly(host.c_str());
  return *out ? ZK_OK : ERR_FILE_NOT_FOUND;
}

ZKRESULT WinntIsTheSystemRoot(PI*, std::string* root) {
  *root = "\\WINNT";
  return ZK_OK;
}

std::string Bytes12(std::uint32_t signature, std::uint64_t offset) {
  std::string s(12, '\0');
  zk::StoreLE32(s.data(), signature);
  zk::StoreLE64(s.data() + 4, offset);
  return s;
}

class WindowsFixups : public zktest::HivexTool {
 protected:
  void SetUp() override {
    HivexTool::SetUp();
    if (IsSkipped()) return;
    config_ = dir_ / "winnt/system32/config";
    std::filesystem::create_directories(config_);
    g_partitionFolder = dir_.path();
    SetPartitionFileOpener(&OpenInPartitionFolder);
    SetNtSystemRootFinder(&WinntIsTheSystemRoot);
    pi_.fsCode = FS_NTFS;
    pi_.startSector = 2048;
  }
  void TearDown() override {
    SetPartitionFileOpener(nullptr);
    SetNtSystemRootFinder(nullptr);
    HivexTool::TearDown();
  }

  // Makes the hive in the installation's config folder and keeps a copy to compare with.
  std::string MakeHive(const std::string& name, const std::string& script) {
    const std::string path = config_ + "/" + name;
    zktest::MakeHiveWithHivexsh(path, script);
    zktest::WriteWholeFile(path + ".before", zktest::ReadWholeFile(path));
    return path;
  }
  std::string DriveValue(const std::string& hive, const char* letter) {
    return zktest::Hivexget(hive, "MountedDevices", std::string("\\DosDevices\\") + letter + ":");
  }

  std::string config_;
  PI pi_;
};

constexpr std::uint32_t kDisk = 0x12345678;
constexpr std::uint64_t kMiB = 1 << 20;

TEST_F(WindowsFixups, StickyDriveLettersFollowThePartition) {
  struct Case {
    const char* what;
    bool bySignature;
    std::uint32_t newSignature, newStart;
    std::string c, d, e;  // the drive-letter values expected afterwards
    std::size_t changedBytes;
  } cases[] = {
      // C: names the old place: it gets the new disk and start; D: (another offset) and E: (another
      // disk) stay.
      {"by place", false, 0xCAFEBABE, 4096, Bytes12(0xCAFEBABE, 2 * kMiB), Bytes12(kDisk, 1024 * kMiB),
       Bytes12(0x11223344, kMiB), 5},
      // Every value of the disk gets the new start and keeps its signature.
      {"by signature", true, kDisk, 4096, Bytes12(kDisk, 2 * kMiB), Bytes12(kDisk, 2 * kMiB), Bytes12(0x11223344, kMiB),
       3},
  };
  for (const Case& c : cases) {
    const std::string system = MakeHive("system", zktest::SystemHiveScript("ServerNT"));
    const std::string alt = MakeHive("system.alt", zktest::SystemHiveScript("ServerNT"));
    const ZKRESULT r = c.bySignature ? FixW2KStickyDriveLettersBySignature(&pi_, kDisk, c.newStart)
                                     : FixW2KStickyDriveLetters(&pi_, kDisk, 2048, c.newSignature, c.newStart);
    EXPECT_EQ(ZK_OK, r) << c.what;
    for (const std::string& hive : {system, alt}) {
      EXPECT_EQ(c.c, DriveValue(hive, "C")) << c.what;
      EXPECT_EQ(c.d, DriveValue(hive, "D")) << c.what;
      EXPECT_EQ(c.e, DriveValue(hive, "E")) << c.what;
      // The volume name of the same bytes is no drive letter and stays.
      EXPECT_EQ(Bytes12(kDisk, kMiB),
                zktest::Hivexget(hive, "MountedDevices", "\\??\\Volume{0a1b2c3d-0000-0000-0000-000000000001}"));
      EXPECT_EQ(c.changedBytes, zktest::ChangedBytes(hive + ".before", hive).size()) << c.what;
    }
  }
}

TEST_F(WindowsFixups, StickyDriveLettersWithoutAltHiveOrReadableHive) {
  // Only "system": it is fixed alone.
  const std::string system = MakeHive("system", zktest::SystemHiveScript("ServerNT"));
  EXPECT_EQ(ZK_OK, FixW2KStickyDriveLetters(&pi_, kDisk, 2048, kDisk, 8192));
  EXPECT_EQ(Bytes12(kDisk, 4 * kMiB), DriveValue(system, "C"));

  // A partition whose files cannot be reached, or of another file system, is left as it is.
  zktest::WriteWholeFile(system + ".before", zktest::ReadWholeFile(system));
  SetPartitionFileOpener(nullptr);
  EXPECT_EQ(ZK_OK, FixW2KStickyDriveLetters(&pi_, kDisk, 8192, kDisk, 2048));
  SetPartitionFileOpener(&OpenInPartitionFolder);
  pi_.fsCode = FS_EXT2;
  EXPECT_EQ(ZK_OK, FixW2KStickyDriveLettersBySignature(&pi_, kDisk, 2048));
  EXPECT_TRUE(zktest::ChangedBytes(system + ".before", system).empty());

  // A damaged hive is no error for the caller either, and is not written.
  pi_.fsCode = FS_FAT32;
  std::string broken = zktest::ReadWholeFile(system);
  zk::StoreLE32(broken.data() + 40, 0);  // no hive data
  zktest::WriteWholeFile(system, broken);
  EXPECT_EQ(ZK_OK, FixW2KStickyDriveLetters(&pi_, kDisk, 8192, kDisk, 2048));
  EXPECT_TRUE(broken == zktest::ReadWholeFile(system));
  EXPECT_EQ(ERR_HIVE_NOT_OPEN, ntregCloseKey(nullptr));  // and no hive stays open
}

TEST_F(WindowsFixups, DomainControllerProbe) {
  struct Case {
    const char* product;
    unsigned role;
    bool haveSecurity;
    std::uint32_t expected;
  } cases[] = {
      {"LanmanNT", kServerRolePrimary, true, 1},
      {"LanmanNT", kServerRoleBackup, true, 0},   // a backup controller
      {"ServerNT", kServerRolePrimary, true, 0},  // a member server
      {"WinNT", kServerRolePrimary, true, 0},
      {"LanmanNTX", kServerRolePrimary, true, 0},
      {"LanmanNT", kServerRolePrimary, false, 0},
  };
  for (const Case& c : cases) {
    MakeHive("system", zktest::SystemHiveScript(c.product));
    std::filesystem::remove(config_ + "/security");
    if (c.haveSecurity) MakeHive("security", zktest::SecurityHiveScript(c.role));
    std::uint32_t flag = 7;
    EXPECT_EQ(ZK_OK, CheckDomainController(&pi_, &flag)) << c.product << " " << c.role;
    EXPECT_EQ(c.expected, flag) << c.product << " " << c.role << " " << c.haveSecurity;
  }

  // Without the directory search no installation is found; the probe says why.
  SetNtSystemRootFinder(nullptr);
  std::uint32_t flag = 7;
  EXPECT_EQ(ERR_NO_PARTITION_FILES, CheckDomainController(&pi_, &flag));
  EXPECT_EQ(0u, flag);
  EXPECT_EQ(ERR_NO_PARTITION_FILES, ConvertPdcToBdc(&pi_));
}

TEST_F(WindowsFixups, PrimaryBecomesBackupInPlace) {
  MakeHive("system", zktest::SystemHiveScript("LanmanNT"));
  const std::string security = MakeHive("security", zktest::SecurityHiveScript(kServerRolePrimary));
  EXPECT_EQ(ZK_OK, ConvertPdcToBdc(&pi_));
  EXPECT_EQ("\"@\"=hex(0):02,00,00,00\n", zktest::RunCommand("hivexget " + security + " 'Policy\\PolSrvRo'"));
  EXPECT_EQ(1u, zktest::ChangedBytes(security + ".before", security).size());
  std::uint32_t flag = 7;
  EXPECT_EQ(ZK_OK, CheckDomainController(&pi_, &flag));
  EXPECT_EQ(0u, flag);

  // A role value of another length is not overwritten.
  MakeHive("security",
           "add Policy\ncd Policy\nadd PolSrvRo\ncd PolSrvRo\nsetval 1\n@\nhex:0:03,00,00,00,00,00,00,00\ncommit\n");
  EXPECT_EQ(ERR_HIVE_BEYOND_WINDOW, ConvertPdcToBdc(&pi_));
  EXPECT_TRUE(zktest::ChangedBytes(security + ".before", security).empty());
  // No SECURITY hive: nothing to do.
  std::filesystem::remove(security);
  EXPECT_EQ(ZK_OK, ConvertPdcToBdc(&pi_));
}

class DiskSignature : public zktest::EngineDisks {};

std::uint32_t SignatureInImage(const std::string& image) {
  const std::vector<std::uint8_t> b = zktest::ReadFileRange(image, 440, 4);
  return zk::LoadLE32(b.data());
}

TEST_F(DiskSignature, NewSignatureIsWrittenNonZeroAndUnlikeTheOtherDisks) {
  const std::string a = Sfdisk("a.img", "label: dos\\nlabel-id: 0x11111111\\n,,7\\n", 8192);
  const std::string b = Sfdisk("b.img", "label: dos\\nlabel-id: 0x22222222\\n,,7\\n", 8192);
  const std::string before = dir_ / "b.before";
  zktest::WriteWholeFile(before, zktest::ReadWholeFile(b));
  map_.clear();
  for (const std::string& p : {a, b}) {
    DISK_MAP_ENTRY e;
    e.path = p;
    e.writable = p == b;
    map_.push_back(e);
  }
  UseDiskMap(&map_);
  EngineF6 front;
  ASSERT_EQ(ZK_OK, front.Init(2, 0));
  ASSERT_EQ(ZK_OK, front.Start());
  DRIVE_INFO* first = nullptr;
  zkGetDiskList(&first);
  ASSERT_TRUE(first && first->next);
  DRIVE_INFO* second = first->next;
  EXPECT_EQ(0x11111111u, first->GetNtSignature());
  EXPECT_EQ(0x22222222u, second->GetNtSignature());

  // Give the first disk the signature the next draw is likely to give (draws grow by a step
  // within one time seed), so that the new one must be drawn again.
  const std::uint32_t g1 = GenerateSerialNumber();
  const std::uint32_t g2 = GenerateSerialNumber();
  first->SetNtSignature(g2 + (g2 - g1));

  EXPECT_EQ(ZK_OK, CreateNtMbrDiskSignature(second));
  const std::uint32_t made = second->GetNtSignature();
  EXPECT_NE(0u, made);
  EXPECT_NE(0x22222222u, made);
  EXPECT_NE(first->GetNtSignature(), made);
  EXPECT_EQ(made, SignatureInImage(b));
  for (std::uint64_t at : zktest::ChangedBytes(before, b)) EXPECT_TRUE(at >= 440 && at < 444) << at;

  // The read-only disk refuses the write; its record keeps its signature.
  first->SetNtSignature(0x11111111);
  EXPECT_NE(ZK_OK, CreateNtMbrDiskSignature(first));
  EXPECT_EQ(0x11111111u, first->GetNtSignature());
  EXPECT_EQ(0x11111111u, SignatureInImage(a));
  EXPECT_EQ(ZK_OK, front.Stop());
}

}  // namespace
