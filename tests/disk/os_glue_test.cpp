// The engine's glue to the running system: version mask, native types, telling the system a
// volume's new size, and the disk overlays.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "disk/disk_codes.h"
#include "disk/drive_info.h"
#include "disk/os_glue.h"
#include "disk/reboot_marks.h"
#include "platform/disk/os_identity.h"
#include "tests/disk/disk_fixture.h"

namespace {

// Builds a version record for the case tables. strncpy leaves the last byte of serviceText
// unwritten and pads a shorter text with zeros, so an omitted service text reads as empty.
OS_VERSION_RECORD Version(std::uint32_t platform, std::uint32_t major, std::uint32_t minor, const char* service = "") {
  OS_VERSION_RECORD v;
  v.platformId = platform;
  v.majorVersion = major;
  v.minorVersion = minor;
  std::strncpy(v.serviceText, service, sizeof(v.serviceText) - 1);
  return v;
}

// The system and DOS versions set here outlive a single test, so TearDown takes both back;
// otherwise the next test would run under the last case's system.
class OsIdentity : public ::testing::Test {
 protected:
  void TearDown() override {
    SetHostOsVersion(nullptr);
    SetHostDosVersion(0, 0);
  }
};

TEST_F(OsIdentity, VersionMaskNamesTheRunningSystem) {
  struct Case {
    const char* what;
    OS_VERSION_RECORD version;
    std::uint8_t dosMajor, dosMinor;
    std::uint32_t mask;
  };
  // A service text of " B" or "C" gives OSR2, with or without the leading space, while " A" or
  // none stays plain 95. The DOS rows use platform 0 or 3, and there the DOS version decides: 3.2
  // and 3.30 fall into different masks, as do 7.0 and 7.10.
  const Case cases[] = {
      {"95", Version(1, 4, 0, ""), 0, 0, OS_WIN95},
      {"95 A", Version(1, 4, 0, " A"), 0, 0, OS_WIN95},
      {"95 B", Version(1, 4, 0, " B"), 0, 0, OS_WIN95_OSR2},
      {"95 C first", Version(1, 4, 0, "C"), 0, 0, OS_WIN95_OSR2},
      {"98 SE", Version(1, 4, 10), 0, 0, OS_WIN98},
      {"Me", Version(1, 4, 90), 0, 0, OS_WINME},
      {"9x family of another major", Version(1, 5, 0), 0, 0, 0},
      {"NT 3", Version(2, 3, 51), 0, 0, OS_NT3},
      {"NT 4", Version(2, 4, 0), 0, 0, OS_NT4},
      {"2000", Version(2, 5, 0), 0, 0, OS_WIN2000},
      {"later NT", Version(2, 6, 1), 0, 0, 0},
      {"DOS 3.2", Version(0, 0, 0), 3, 2, OS_DOS_3_LOW},
      {"DOS 3.30", Version(0, 0, 0), 3, 30, OS_DOS_3},
      {"DOS 4", Version(0, 0, 0), 4, 0, OS_DOS_4},
      {"DOS 5", Version(0, 0, 0), 5, 0, OS_DOS_5},
      {"DOS 6.22", Version(0, 0, 0), 6, 22, OS_DOS_OTHER},
      {"DOS 7.0", Version(3, 0, 0), 7, 0, OS_DOS_7},
      {"DOS 7.10", Version(0, 0, 0), 7, 10, OS_DOS_7_10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetHostOsVersion(&c.version);
    SetHostDosVersion(c.dosMajor, c.dosMinor);
    EXPECT_EQ(c.mask, GetOsVersionMask());
  }
  // The DOS version is still 7.10 from the last case, so a mask of 0 here shows that it does not
  // count by itself.
  SetHostOsVersion(nullptr, false);
  EXPECT_EQ(0u, GetOsVersionMask());
  // This host is none of the systems the engine knows.
  SetHostOsVersion(nullptr);
  EXPECT_EQ(0u, GetOsVersionMask());
}

TEST_F(OsIdentity, NativeTypesFollowTheSystem) {
  struct Case {
    OS_VERSION_RECORD version;
    std::uint8_t dosMajor, dosMinor, type, fs;
    bool native;
  };
  // Several rows differ only in the system, to pin where a type becomes native: 0x0C is native to
  // 95 B but not to the first 95, 0x0B to DOS 7.10 but not 7.0, and 0x06 to DOS 4 but not 3.30.
  // The three NT 4 rows all expect false, even for type 0x07.
  const Case cases[] = {
      {Version(1, 4, 10), 0, 0, 0x0B, 15, true},   {Version(2, 4, 0), 0, 0, 0x0B, 15, false},
      {Version(1, 4, 0, " B"), 0, 0, 0x0C, 15, true}, {Version(1, 4, 0), 0, 0, 0x0C, 15, false},
      {Version(0, 0, 0), 7, 10, 0x0B, 15, true},   {Version(0, 0, 0), 7, 0, 0x0B, 15, false},
      {Version(1, 4, 0), 0, 0, 0x0E, 1, true},     {Version(0, 0, 0), 3, 2, 0x06, 1, false},
      {Version(0, 0, 0), 3, 30, 0x06, 1, false},   {Version(0, 0, 0), 4, 0, 0x06, 1, true},
      {Version(0, 0, 0), 3, 2, 0x04, 1, true},     {Version(2, 4, 0), 0, 0, 0x07, 7, false},
      {Version(2, 4, 0), 0, 0, 0x06, 1, false},
      {Version(1, 4, 90), 0, 0, 0x83, 9, false},
  };
  for (const Case& c : cases) {
    SetHostOsVersion(&c.version);
    SetHostDosVersion(c.dosMajor, c.dosMinor);
    // The message calls GetOsVersionMask at once, so it has to follow the two setters to show this
    // case's mask. The cast makes the type print as a number instead of a character.
    SCOPED_TRACE(testing::Message() << "type " << int(c.type) << " mask " << GetOsVersionMask());
    EXPECT_EQ(c.native, IsTypeNativeToOs(c.type, c.fs));
  }
}

// ---- Telling the system a volume's new size ----

// A running system as the disk services would show it: one drive's device parameters, which it
// takes or ignores, and a driver that may hand back its own record of the drive.
struct FAKE_SYSTEM {
  DOS_DEVICE_PARAMS params{};
  bool takesNewParams = true;
  bool hasDriverRecord = false;
  std::vector<std::uint32_t> requests;  // ECX of each DOS IOCTL; 259 for the driver request
  // The byte as the caller sent it, for gets as well as sets. The driver request adds nothing
  // here, so this list can be shorter than requests.
  std::vector<std::uint8_t> specialFunctions;
};
// FakeServices is installed as a plain function and has no argument for its state, so it reaches
// the fixture's system through this pointer. It must be set before a request arrives.
FAKE_SYSTEM* g_system = nullptr;

// Stands in for the system's disk services. A VXD_SET_DPB request is answered from
// hasDriverRecord; any other code is taken as a DOS call whose registers carry the function in ECX
// and the address of the parameter block in EDX. Each request is logged before it is answered.
bool FakeServices(DISK_DEVICE, std::uint32_t code, void* buffer, std::uint32_t, std::uint32_t* error) {
  *error = 0;
  if (code == VXD_SET_DPB) {
    g_system->requests.push_back(code);
    // Static, because the caller receives its address and may look at it after this function has
    // returned.
    static std::uint8_t record[128];
    auto* r = static_cast<VXD_DPB_REQUEST*>(buffer);
    r->parameterRecord = g_system->hasDriverRecord ? record : nullptr;
    r->secondRecord = g_system->hasDriverRecord ? record : nullptr;
    return true;
  }
  auto* regs = static_cast<DIOC_REGISTERS*>(buffer);
  auto* block = reinterpret_cast<DOS_DEVICE_PARAMS*>(regs->reg_EDX);
  const auto ecx = static_cast<std::uint32_t>(regs->reg_ECX);
  g_system->requests.push_back(ecx);
  g_system->specialFunctions.push_back(block->specialFunctions);
  // A low byte of 0x60 reads the parameters; any other value is handled as a set. The higher bits
  // are ignored here, so 0x0860 and 0x4860 act alike and differ only in the log.
  if ((ecx & 0xFF) == 0x60) {
    // Copying the whole block would replace the caller's special function byte with the one stored
    // by the last set, so it is kept aside and put back.
    const std::uint8_t special = block->specialFunctions;
    *block = g_system->params;
    block->specialFunctions = special;
  } else if (g_system->takesNewParams) {
    // A set that is ignored still reports success below, so the caller can notice it only by
    // reading the parameters back.
    g_system->params = *block;
  }
  // A clear carry flag is how a DOS call reports success; the return value and the zero error code
  // cover only the transport.
  regs->reg_Flags &= ~DIOC_CARRY;
  return true;
}

// Pairs a FAT32 boot sector describing 80000 sectors with a system that still holds other values,
// so a test can tell whether the new size arrived. The fake is used only after UseFakeSystem;
// without it the calls go to the default services.
class NotifySize : public DiskLibFixture {
 protected:
  void SetUp() override {
    OpenOne(64, false);
    ResetRebootNeededMarks();
    system_.params.cylinders = 100;
    // With every bit set at the start, the bits that the notification clears become visible.
    system_.params.deviceAttributes = 0xFFFF;
    system_.params.bpb.sectorsPerCluster = 4;
    system_.params.bpb.totalSectors16 = 1000;
    zk::StoreLE16(boot_ + 11, 512);
    boot_[13] = 8;                     // sectors per cluster
    zk::StoreLE16(boot_ + 14, 1);      // reserved
    boot_[16] = 2;                     // FATs
    zk::StoreLE16(boot_ + 17, 512);    // root entries
    zk::StoreLE16(boot_ + 19, 0);      // 16-bit total
    // Zeros in the 16-bit total and FAT size leave the 32-bit fields at offsets 32 and 36 to give
    // the real numbers.
    zk::StoreLE16(boot_ + 22, 0);      // 16-bit FAT size: FAT32
    zk::StoreLE32(boot_ + 28, 63);     // hidden
    zk::StoreLE32(boot_ + 32, 80000);  // 32-bit total
    zk::StoreLE32(boot_ + 36, 620);    // 32-bit FAT size
    zk::StoreLE32(boot_ + 44, 2);      // root cluster
    pi_.driveLetter = 'D';
    pi_.osMounted = true;
    pi_.typeByte = 0x0C;
    pi_.startSector = 63;
    pi_.sectorCount = 80000;
    pi_.sectorsPerCylinder = 16065;
  }
  // The fake services are removed before g_system is cleared, so no call can reach FakeServices
  // with a null pointer.
  void TearDown() override {
    SetOsGlueServices(nullptr);
    SetHostOsVersion(nullptr);
    g_system = nullptr;
    DiskLibFixture::TearDown();
  }
  void UseFakeSystem() {
    g_system = &system_;
    SetOsGlueServices(&FakeServices);
  }

  FAKE_SYSTEM system_;
  std::uint8_t boot_[512] = {};
  OS_PARTITION_VIEW pi_;
};

TEST_F(NotifySize, WithoutADriveLetterNothingHappens) {
  pi_.driveLetter = '*';
  // An arbitrary value that is neither 0 nor 1, to show that the restart flag is not written at
  // all.
  std::uint32_t restart = 77;
  EXPECT_EQ(ZK_OK, NotifyPartitionSize(&pi_, boot_, &restart, false));
  EXPECT_EQ(77u, restart);
  EXPECT_EQ(0u, RebootNeededMarks());
  // The drive letter is still '*', so the missing boot sector must be rejected before the letter
  // is looked at.
  EXPECT_EQ(ERR_INVALID_PARAMETER, NotifyPartitionSize(&pi_, nullptr, &restart, false));
}

TEST_F(NotifySize, AnUnmountedVolumeWaitsForARestartWithoutAsking) {
  pi_.osMounted = false;
  UseFakeSystem();
  std::uint32_t restart = 0;
  EXPECT_EQ(ZK_OK, NotifyPartitionSize(&pi_, boot_, &restart, false));
  EXPECT_EQ(1u, restart);
  EXPECT_TRUE(system_.requests.empty());
}

TEST_F(NotifySize, ThisHostAnswersNotSupportedSoARestartIsRecorded) {
  std::uint32_t restart = 0;
  EXPECT_EQ(ZK_OK, NotifyPartitionSize(&pi_, boot_, &restart, false));
  EXPECT_EQ(1u, restart);
  EXPECT_EQ(1u, RebootNeededMarks());
}

TEST_F(NotifySize, ASystemThatTakesTheNewGeometryNeedsNoRestart) {
  const OS_VERSION_RECORD v98 = Version(1, 4, 10);
  SetHostOsVersion(&v98);
  UseFakeSystem();
  // Starts at 1 because success has to clear the flag, not merely leave it alone.
  std::uint32_t restart = 1;
  EXPECT_EQ(ZK_OK, NotifyPartitionSize(&pi_, boot_, &restart, false));
  EXPECT_EQ(0u, restart);
  EXPECT_EQ(0u, RebootNeededMarks());
  // FAT32 category: get, the driver's record, set twice (4 then 5), verify.
  EXPECT_EQ((std::vector<std::uint32_t>{0x4860, VXD_SET_DPB, 0x4840, 0x4840, 0x4860}), system_.requests);
  // Four entries against five requests, as the driver request has no such byte: 5 for the first
  // get, 4 and 5 for the two sets, 5 for the final get.
  EXPECT_EQ((std::vector<std::uint8_t>{5, 4, 5, 4}), system_.specialFunctions);
  const DOS_DEVICE_PARAMS& p = system_.params;
  EXPECT_EQ(5u, p.cylinders);  // ceil(80000 / 16065)
  // From 0xFFFF this gives 0xFDF9: bits 1, 2 and 9 are cleared, and the bits of 0x1C9 were already
  // set.
  EXPECT_EQ((0xFFFF & 0xFDF9) | 0x1C9, p.deviceAttributes);
  EXPECT_EQ(8u, p.bpb.sectorsPerCluster);
  EXPECT_EQ(80000u, p.bpb.totalSectors32);
  EXPECT_EQ(63u, p.bpb.hiddenSectors);
  EXPECT_EQ(620u, p.bpb.fatSectors32);
  EXPECT_EQ(2u, p.bpb.rootCluster);
}

TEST_F(NotifySize, RestartIsRecordedWhenTheSystemCannotBeToldTheNewSize) {
  struct Case {
    const char* what;
    bool takes, driverRecord, strict;
    std::vector<std::uint32_t> requests;
  };
  // No system version is set here, so the requests carry 0x08 in the high byte where the 98 test
  // has 0x48. In the first case the final get returns the old values; in the second the system
  // takes the new ones, yet strict still demands a restart.
  const Case cases[] = {
      {"the system keeps its old values", false, false, false, {0x0860, 259, 0x0840, 0x0840, 0x0860}},
      {"a moved partition (strict)", true, false, true, {0x0860, 259, 0x0840, 0x0840, 0x0860}},
      // The driver's own record lives in the system's memory: nothing is written into it, and no
      // parameters are set.
      {"the driver hands back its record", true, true, false, {0x0860, 259}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh system also empties the request log, and its parameters are all zero instead of the
    // values from SetUp.
    system_ = FAKE_SYSTEM{};
    system_.takesNewParams = c.takes;
    system_.hasDriverRecord = c.driverRecord;
    UseFakeSystem();
    // Each case leaves the mark at 1, so without this reset the next case could pass on its
    // predecessor's mark.
    ResetRebootNeededMarks();
    std::uint32_t restart = 0;
    EXPECT_EQ(ZK_OK, NotifyPartitionSize(&pi_, boot_, &restart, c.strict));
    EXPECT_EQ(1u, restart);
    EXPECT_EQ(1u, RebootNeededMarks());
    EXPECT_EQ(c.requests, system_.requests);
  }
}

// ---- Disk overlays ----

class Overlays : public DiskLibFixture {
 protected:
  DRIVE_INFO* OpenWith(const std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>>& sectors) {
    image_ = dir_ / "disk0.img";
    zktest::MakeImage(image_, 64, false);
    EXPECT_EQ(ZK_OK, OpenLib({Disk(image_, false)}));
    // The sectors arrive after the open, so that only the calls under test look at them.
    for (const auto& [n, data] : sectors) zktest::WriteFileRange(image_, n * 512ull, data.data(), data.size());
    return Nth(0);
  }
  // Builds a sector 0 with p stored little-endian at offset 2 and the bytes b0 and b1 at the place
  // p names. They are written only if p is below 511, so that both fit in the sector. The type
  // goes into the second partition entry, at 446 + 16 + 4 = 466.
  static std::vector<std::uint8_t> Sector0(std::uint16_t p, std::uint8_t b0, std::uint8_t b1, std::uint8_t type) {
    std::vector<std::uint8_t> s(512, 0);
    zk::StoreLE16(&s[2], p);
    if (p < 511) {
      s[p] = b0;
      s[p + 1] = b1;
    }
    s[446 + 16 + 4] = type;
    s[510] = 0x55;
    s[511] = 0xAA;
    return s;
  }
  // Places the five signature bytes at the given offset, which may be at most 507 to stay inside
  // the sector. The mark is bit 0 of byte 90, so a signature covering that byte would mix with it.
  static std::vector<std::uint8_t> Signed(std::size_t at, bool mark) {
    std::vector<std::uint8_t> s(512, 0);
    std::memcpy(&s[at], "AERMH", 5);
    if (mark) s[90] |= 1;
    return s;
  }
};

TEST_F(Overlays, DiskManagerSignatureSetsItsFlags) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> sector0;
    std::uint32_t flags;
  };
  // The signature may start at offset 430 but not at 431. Type 0x54 adds its flag only beside a
  // signature in the normal order: the reversed and missing cases have the same type and do not
  // get it.
  const Case cases[] = {
      {"signature", Sector0(300, 0xAA, 0x55, 0x06), DRIVE_FLAG_DM_OVERLAY},
      {"with a DDO entry", Sector0(430, 0xAA, 0x55, 0x54), DRIVE_FLAG_DM_OVERLAY | DRIVE_FLAG_DM_DDO_TYPE},
      {"reversed", Sector0(300, 0x55, 0xAA, 0x54), DRIVE_FLAG_DM_REVERSED},
      {"past offset 430", Sector0(431, 0xAA, 0x55, 0x54), 0},
      {"nothing there", Sector0(300, 0, 0, 0x54), 0},
  };
  const std::uint32_t dm = DRIVE_FLAG_DM_OVERLAY | DRIVE_FLAG_DM_DDO_TYPE | DRIVE_FLAG_DM_REVERSED;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // OpenWith uses the same image name each time, so the previous case is torn down by hand
    // before the next open.
    DiskLibFixture::TearDown();
    DRIVE_INFO* disk = OpenWith({{0, c.sector0}});
    // Clears whatever opening the disk may have set, so the flags checked below come from this one
    // call.
    disk->flags &= ~dm;
    EXPECT_EQ(ZK_OK, SetDiskManagerInstalledFlag(disk));
    EXPECT_EQ(c.flags, disk->flags & dm);
  }
}

TEST_F(Overlays, EzDriveNeedsItsSignatureInSector2Or3) {
  const std::vector<std::uint8_t> plain = Sector0(0, 0, 0, 0x06), ezd = Sector0(0, 0, 0, 0x55);
  struct Case {
    const char* what;
    std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> sectors;
    ZKRESULT expected;
    std::uint32_t flags;
  };
  const std::uint32_t both = DRIVE_FLAG_EZD_OVERLAY | DRIVE_FLAG_EZD_MARK;
  // The mark flag has two sources, a 0x55 entry in sector 0 or the mark bit in the sector with the
  // signature. An entry without a signature is an error but still leaves the mark flag set. Offset
  // 506 is the last one searched: at 507 the five bytes would still fit, yet they are not found.
  const Case cases[] = {
      {"entry and signature", {{0, ezd}, {2, Signed(0, false)}}, ZK_OK, both},
      {"signature at the last offset, in sector 3", {{0, plain}, {3, Signed(506, true)}}, ZK_OK, both},
      {"signature without the mark", {{0, plain}, {2, Signed(100, false)}}, ZK_OK, DRIVE_FLAG_EZD_OVERLAY},
      {"entry without signature", {{0, ezd}}, ERR_OVERLAY_SIGNATURE, DRIVE_FLAG_EZD_MARK},
      {"signature one byte too far", {{0, ezd}, {2, Signed(507, true)}}, ERR_OVERLAY_SIGNATURE, DRIVE_FLAG_EZD_MARK},
      {"neither", {{0, plain}}, ZK_OK, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DiskLibFixture::TearDown();
    DRIVE_INFO* disk = OpenWith(c.sectors);
    disk->flags &= ~both;
    EXPECT_EQ(c.expected, IsEZDriveInstalled(disk));
    EXPECT_EQ(c.flags, disk->flags & both);
  }
}

TEST_F(Overlays, AnUnreadableSectorEndsTheSearch) {
  // Sector 0 has no overlay entry and sectors 2 and 3 hold no signature, so the search goes
  // through all three and meets each fault. A bad sector 2 ends it although sector 3 could be
  // read.
  for (std::uint32_t bad : {0u, 2u, 3u}) {
    SCOPED_TRACE(bad);
    DiskLibFixture::TearDown();
    DRIVE_INFO* disk = OpenWith({{0, Sector0(0, 0, 0, 0x06)}});
    // Injected after the open, so the fault meets only the calls under test.
    InjectSectorFault(0, bad, DISK_FAULT::Read);
    EXPECT_EQ(ERR_OVERLAY_SECTOR_UNREADABLE, IsEZDriveInstalled(disk));
    if (bad == 0) {
      EXPECT_EQ(ERR_OVERLAY_SECTOR_UNREADABLE, SetDiskManagerInstalledFlag(disk));
    }
  }
}

}  // namespace
