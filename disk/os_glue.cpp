/*
 * Tells the host system about a partition's new size or place, works out which system is running,
 * and flags boot overlays found in a disk's first sectors. NotifyPartitionChanged reads the boot
 * sector and hands a view to NotifyPartitionSize, which tries to set the geometry through DOS
 * device-parameter calls and otherwise asks for a restart. Those calls go through CallServices,
 * which a replaceable function pointer can divert. The version mask decides both the call category
 * and which partition types count as native. The overlay checks report through the drive's flags,
 * apart from their result codes.
 */
#include "disk/os_glue.h"

#include <cstring>

#include "disk/disk_codes.h"
#include "disk/drive_info.h"
#include "disk/lilo.h"
#include "disk/partition_handles.h"
#include "disk/pi.h"
#include "disk/phy_io.h"
#include "disk/reboot_marks.h"
#include "disk/zklib.h"
#include "foundation/debug_log.h"
#include "platform/disk/os_identity.h"

namespace {

// While this is null, requests go to DiskDeviceIoControl; SetOsGlueServices puts another handler
// in its place for all later calls.
DISK_SERVICES_CALL g_services = nullptr;

bool CallServices(DISK_DEVICE device, std::uint32_t code, void* buffer, std::uint32_t size, std::uint32_t* error) {
  if (g_services) return g_services(device, code, buffer, size, error);
  return DiskDeviceIoControl(device, code, buffer, size, error);
}

constexpr std::uint32_t kDosIoctl = 0x440D;
constexpr std::uint32_t kCategoryStandard = 0x08;
constexpr std::uint32_t kCategoryFat32 = 0x48;
constexpr std::uint32_t kMinorGetParams = 0x60;
constexpr std::uint32_t kMinorSetParams = 0x40;
// Special-functions byte: 4 = the BPB of the current medium; 5 = that, and all sectors the same size.
constexpr std::uint8_t kCurrentBpb = 4;
constexpr std::uint8_t kCurrentBpbSameSize = 5;
// The mask clears bits 1, 2 and 9, then the bits are set, and the rest stay as the system reported
// them: 0x0206 becomes 0x01C9.
constexpr std::uint16_t kAttributeMask = 0xFDF9;
constexpr std::uint16_t kAttributeBits = 0x1C9;

// One device-parameter request for a drive (1 = A); 0 or the DOS (or system) error.
std::uint32_t DeviceParams(std::uint32_t drive, std::uint32_t category, std::uint32_t minor, DOS_DEVICE_PARAMS* block) {
  DIOC_REGISTERS regs{};
  regs.reg_EAX = kDosIoctl;
  regs.reg_EBX = drive;
  // Category in the high byte, request in the low one: reading the parameters of a FAT32 drive
  // gives 0x4860.
  regs.reg_ECX = category << 8 | minor;
  regs.reg_EDX = reinterpret_cast<std::uintptr_t>(block);
  // Carry is set beforehand, so a call that returns without touching the registers counts as
  // failed.
  regs.reg_Flags = DIOC_CARRY;
  std::uint32_t error = 0;
  // A failure without an error code becomes 1, as 0 would tell the caller that it worked.
  if (!CallServices(Vwin32Handle(), VWIN32_DIOC_DOS_IOCTL, &regs, sizeof(regs), &error)) return error ? error : 1;
  if (regs.reg_Flags & DIOC_CARRY) return static_cast<std::uint32_t>(regs.reg_EAX & 0xFFFF);
  return 0;
}

// A view into the caller's buffer, not a copy, so the sector must outlive the reference.
const BOOT_SECTOR_BPB& BpbOf(const std::uint8_t* bootSector) {
  return *reinterpret_cast<const BOOT_SECTOR_BPB*>(bootSector + kBootSectorBpbOffset);
}

// The new geometry into a parameter block: cylinders, attributes and the boot sector's values.
void FillDeviceParams(DOS_DEVICE_PARAMS* block, std::uint32_t cylinders, const BOOT_SECTOR_BPB& b, bool fat32) {
  // Only the fields set here change; the others keep what the get request put in the block, which
  // is why that request has to come first.
  block->cylinders = static_cast<std::uint16_t>(cylinders);
  block->deviceAttributes = static_cast<std::uint16_t>((block->deviceAttributes & kAttributeMask) | kAttributeBits);
  BOOT_SECTOR_BPB& p = block->bpb;
  p.sectorsPerCluster = b.sectorsPerCluster;
  p.reservedSectors = b.reservedSectors;
  p.fatCount = b.fatCount;
  p.rootEntries = b.rootEntries;
  p.totalSectors16 = b.totalSectors16;
  p.fatSectors16 = b.fatSectors16;
  p.hiddenSectors = b.hiddenSectors;
  p.totalSectors32 = b.totalSectors32;
  // A zero 16-bit FAT size marks a FAT32 boot sector. Without it these fields would hold other
  // data, whatever the type byte says.
  if (fat32 && b.fatSectors16 == 0) {
    p.fatSectors32 = b.fatSectors32;
    p.extendedFlags = b.extendedFlags;
    p.fsVersion = b.fsVersion;
    p.rootCluster = b.rootCluster;
    p.fsInfoSector = b.fsInfoSector;
    p.backupBootSector = b.backupBootSector;
  }
}

bool GeometryTaken(const DOS_DEVICE_PARAMS& got, const BOOT_SECTOR_BPB& b, std::uint32_t count) {
  const BOOT_SECTOR_BPB& p = got.bpb;
  if (p.hiddenSectors != b.hiddenSectors || p.sectorsPerCluster != b.sectorsPerCluster ||
      p.reservedSectors != b.reservedSectors || p.fatCount != b.fatCount || p.rootEntries != b.rootEntries ||
      p.fatSectors16 != b.fatSectors16)
    return false;
  // The sector count picks the total that has to match: up to 65535 the 16-bit field, from 65536
  // the 32-bit one. The other total is not compared.
  if (count < 65536 && p.totalSectors16 != b.totalSectors16) return false;
  if (count > 65535 && p.totalSectors32 != b.totalSectors32) return false;
  return true;
}

void LogGeometryRefused(const DOS_DEVICE_PARAMS& got, const BOOT_SECTOR_BPB& b, std::uint32_t cylinders,
                        std::uint32_t count) {
  // In each line the system's value stands on the left and the boot sector's on the right.
  const BOOT_SECTOR_BPB& p = got.bpb;
  DbgPrint("NotifyPartitionSize: *** OS doesn't recognize new geometry ***\n");
  DbgPrint(" Cylinders:\t%d <<-- %d\r\n", std::uint32_t{got.cylinders}, cylinders);
  if (count < 65536) DbgPrint(" Sects:\t\t%d <<-- %d\r\n", std::uint32_t{p.totalSectors16}, std::uint32_t{b.totalSectors16});
  else DbgPrint(" Sects:\t\t%d <<-- %d\r\n", std::uint32_t{p.totalSectors32}, std::uint32_t{b.totalSectors32});
  DbgPrint(" Hidden:\t\t%d <<-- %d\r\n", std::uint32_t{p.hiddenSectors}, std::uint32_t{b.hiddenSectors});
  DbgPrint(" SPC:\t\t%d <<-- %d\r\n", p.sectorsPerCluster, b.sectorsPerCluster);
  DbgPrint(" Reserved:\t%d <<-- %d\r\n", std::uint32_t{p.reservedSectors}, std::uint32_t{b.reservedSectors});
  DbgPrint(" Fats:\t\t%d <<-- %d\r\n", p.fatCount, b.fatCount);
  DbgPrint(" Root:\t\t%d <<-- %d\r\n", std::uint32_t{p.rootEntries}, std::uint32_t{b.rootEntries});
  DbgPrint(" Fat Sects:\t%d <<-- %d\r\n", std::uint32_t{p.fatSectors16}, std::uint32_t{b.fatSectors16});
}

// Steps 2 to 5 of telling the system a volume's new size; true when the system took it.
bool TellSystemNewSize(const OS_PARTITION_VIEW& pi, const std::uint8_t* bootSector, bool strict) {
  // Zero comes from a record without a disk; it would divide by zero below, and the refusal leads
  // to a restart instead.
  if (pi.sectorsPerCylinder == 0) return false;
  // Rounds up, so a partly used cylinder counts: 32131 sectors at 16065 each give 3. The 64-bit
  // sum keeps a count near the 32-bit limit from wrapping.
  const std::uint32_t cylinders =
      static_cast<std::uint32_t>((std::uint64_t{pi.sectorCount} + pi.sectorsPerCylinder - 1) / pi.sectorsPerCylinder);
  const std::uint32_t mask = GetOsVersionMask();
  // Both the system and the type must know FAT32; otherwise the standard category is used.
  const bool fat32 = (mask & (OS_WIN95_OSR2 | OS_WIN98 | OS_WINME)) && (pi.typeByte == 0x0B || pi.typeByte == 0x0C);
  const std::uint32_t category = fat32 ? kCategoryFat32 : kCategoryStandard;
  // DOS counts drives from 1, so C is 3 here, while the driver request below counts from 0 and
  // takes C as 2.
  const std::uint32_t drive = static_cast<std::uint32_t>(pi.driveLetter - 'A' + 1);
  const BOOT_SECTOR_BPB& b = BpbOf(bootSector);

  DOS_DEVICE_PARAMS block{};
  block.specialFunctions = kCurrentBpbSameSize;
  if (std::uint32_t e = DeviceParams(drive, category, kMinorGetParams, &block)) {
    DbgPrint("NotifyPartitionSize: INT 21h 440Dh 60h error %d\n", e);
    return false;
  }

  // The driver's own record of the drive lives in the system's memory. This engine never writes
  // into memory that it does not own: when a record is handed back, the change waits for a restart.
  VXD_DPB_REQUEST dpb{};
  dpb.driveIndex = static_cast<std::uint32_t>(pi.driveLetter - 'A');
  std::uint32_t error = 0;
  // Only a record handed back ends the attempt. A failed call or an empty pointer lets the DOS
  // calls go on.
  if (CallServices(DiskDriverHandle(), VXD_SET_DPB, &dpb, sizeof(dpb), &error) && dpb.parameterRecord) {
    DbgPrint("NotifyPartitionSize: the system's drive record is left as it is\n");
    return false;
  }

  FillDeviceParams(&block, cylinders, b, fat32);
  block.specialFunctions = kCurrentBpb;
  // The results of both set requests are dropped, since the parameters read back below decide
  // whether the system took them.
  DeviceParams(drive, category, kMinorSetParams, &block);
  block.specialFunctions = kCurrentBpbSameSize;
  DeviceParams(drive, category, kMinorSetParams, &block);

  // A fresh block, so that the comparison sees the system's answer and not the values just sent.
  DOS_DEVICE_PARAMS got{};
  got.specialFunctions = kCurrentBpb;
  if (std::uint32_t e = DeviceParams(drive, category, kMinorGetParams, &got)) {
    DbgPrint("NotifyPartitionSize: INT 21h 440Dh 60h (verify) error %d\n", e);
    return false;
  }
  if (!GeometryTaken(got, b, pi.sectorCount)) {
    LogGeometryRefused(got, b, cylinders, pi.sectorCount);
    return false;
  }
  DbgPrint("NotifyPartitionSize: Success\n");
  // With strict set, even a confirmed geometry returns false, so the caller still asks for a
  // restart.
  return !strict;
}

bool FindText(const std::uint8_t* sector, const char* text, std::size_t length) {
  // The limit of 506 is the tighter one for a five-letter text: the last byte compared is then
  // 510.
  for (std::size_t i = 0; i + length <= kSectorSize && i <= 506; ++i)
    if (std::memcmp(sector + i, text, length) == 0) return true;
  return false;
}

constexpr std::size_t kEntriesOffset = 446;
constexpr std::size_t kEntrySize = 16;
constexpr std::size_t kEntryTypeOffset = 4;

// Looks at the type bytes of the four primary entries, at offsets 450, 466, 482 and 498. It checks
// no boot signature, and logical partitions are not seen.
bool AnyEntryOfType(const std::uint8_t* sector0, std::uint8_t type) {
  for (int i = 0; i < 4; ++i)
    if (sector0[kEntriesOffset + i * kEntrySize + kEntryTypeOffset] == type) return true;
  return false;
}

}  // namespace

void SetOsGlueServices(DISK_SERVICES_CALL call) { g_services = call; }

// Gives one system's flag, or 0 for a Windows version it doesn't list; with 0, IsTypeNativeToOs is
// false for every type. Platform 1 is the Windows 95 line and 2 is NT; other platforms are told
// apart by their DOS version.
std::uint32_t GetOsVersionMask() {
  OS_VERSION_RECORD v;
  if (!GetHostOsVersion(&v)) return 0;
  if (v.platformId == 1) {
    if (v.majorVersion != 4) return 0;
    if (v.minorVersion >= 90) return OS_WINME;
    if (v.minorVersion > 0) return OS_WIN98;
    const auto c0 = static_cast<unsigned char>(v.serviceText[0]);
    // The second character is read only if the first isn't the terminator. A service text of " B"
    // gives OSR2, as 'B' is above 'A'; " A" or an empty text gives plain Windows 95.
    const auto c1 = c0 ? static_cast<unsigned char>(v.serviceText[1]) : 0;
    return (c0 > 'A' || c1 > 'A') ? OS_WIN95_OSR2 : OS_WIN95;
  }
  if (v.platformId == 2) {
    switch (v.majorVersion) {
      case 3: return OS_NT3;
      case 4: return OS_NT4;
      // The minor version isn't looked at, so 5.1 gets the same flag as 5.0.
      case 5: return OS_WIN2000;
      default: return 0;
    }
  }
  std::uint8_t major = 0, minor = 0;
  GetHostDosVersion(&major, &minor);
  switch (major) {
    // The minor version is in hundredths: 3.30 arrives as 30 and takes the second flag, 3.2 as 20
    // does too, and only minors 0 to 2 take the first.
    case 3: return minor < 3 ? OS_DOS_3_LOW : OS_DOS_3;
    case 4: return OS_DOS_4;
    case 5: return OS_DOS_5;
    case 7: return minor < 10 ? OS_DOS_7 : OS_DOS_7_10;
    default: return OS_DOS_OTHER;
  }
}

bool IsTypeNativeToOs(std::uint8_t typeByte, std::uint8_t fsCode) {
  const std::uint32_t mask = GetOsVersionMask();
  switch (typeByte) {
    case 0x01:
    case 0x04: return mask & 0x1000F7F;
    case 0x06: return mask & 0x1000F7C;
    // Type 0x07 is shared by several file systems, so the type byte alone doesn't settle it.
    case 0x07: return fsCode == 7 && (mask & 0x1000000);
    case 0x0B:
    case 0x0C: return mask & 0xE40;
    case 0x0E: return mask & 0xF70;
    default: return false;
  }
}

// A refusal by the system is no error: the result is still ZK_OK and *restartNeeded carries the
// answer.
ZKRESULT NotifyPartitionSize(const OS_PARTITION_VIEW* partition, const std::uint8_t* bootSector,
                             std::uint32_t* restartNeeded, bool strict) {
  if (!partition || !bootSector || !restartNeeded) return ERR_INVALID_PARAMETER;
  // Without a drive letter *restartNeeded is left untouched, so the caller must have set it.
  if (partition->driveLetter < 'A' || partition->driveLetter > 'Z') return ZK_OK;
  *restartNeeded = 1;
  // An unmounted volume keeps the restart request set above, but MarkRebootNeeded is not called
  // for it.
  if (!partition->osMounted) return ZK_OK;
  if (TellSystemNewSize(*partition, bootSector, strict)) {
    *restartNeeded = 0;
    return ZK_OK;
  }
  MarkRebootNeeded(0);
  *restartNeeded = 1;
  return ZK_OK;
}

ZKRESULT NotifyPartitionChanged(std::uint32_t kind, PI* record, std::uint32_t* restartNeeded, std::uint32_t oldStart,
                                std::uint32_t newStart) {
  if (!record) return ERR_INVALID_PARAMETER;
  std::uint32_t own = 0;
  // Lets the caller pass null when the answer isn't wanted, while the code below writes through
  // the pointer freely.
  if (!restartNeeded) restartNeeded = &own;
  *restartNeeded = 1;
  // A zero new start or an unformatted partition has no boot sector to report, but the LILO update
  // below still runs.
  if (newStart != 0 && record->fsCode != FS_UNFORMATTED) {
    std::uint8_t sector[512];
    zkhandle handle = 0;
    if (ZKRESULT r = zkLogOpen(record, &handle)) return r;
    const ZKRESULT read = zkLogRead(handle, 0, sector, 1);
    // Closed before the read's result is looked at, so that a failed read doesn't leave the handle
    // open.
    zkLogClose(handle);
    if (read != ZK_OK) return read;
    OS_PARTITION_VIEW view;
    view.driveLetter = record->driveLetter;
    view.osMounted = (record->flags & PI_FLAG_OS_MOUNTED) != 0;
    view.logical = (record->flags & PI_FLAG_LOGICAL) != 0;
    view.typeByte = record->typeByte;
    view.startSector = record->startSector;
    view.sectorCount = record->sectorCount;
    view.sectorsPerCylinder = record->disk ? static_cast<std::uint32_t>(GetSectorsPerCylinder(record->disk)) : 0;
    // A changed start makes the call strict: a moved volume with a letter needs a restart even if
    // the system accepts its geometry, while one resized in place can do without.
    if (ZKRESULT r = NotifyPartitionSize(&view, sector, restartNeeded, oldStart != newStart)) return r;
  }
  if (ZKRESULT r = UpdateLiloAfterMove(kind, record, oldStart, newStart)) return r;
  // Comes last, as it overrides the 1 set at the top: a partition without a letter needs no
  // restart. An error return before this leaves the 1 in place.
  if (record->driveLetter < 'A' || record->driveLetter > 'Z') *restartNeeded = 0;
  return ZK_OK;
}

std::uint32_t ShouldFindWindowsPartition() { return 1; }

namespace {
// Holds what the setter stored; ShouldFindWindowsPartition doesn't consult it and answers 1
// regardless.
std::uint32_t g_findWindowsPartition = 0;
}  // namespace

void SetFindWindowsPartitionOption(std::uint32_t on) { g_findWindowsPartition = on; }
std::uint32_t GetFindWindowsPartitionOption() { return g_findWindowsPartition; }
std::uint32_t GetOsOption2() { return 0; }
std::uint32_t GetOsOption3() { return 0; }

ZKRESULT FindWindowsPartition() {
  // The host keeps no system directory on a partition that the engine could mark.
  DbgPrint("\nWindows Directory:  %s", "");
  return ZK_OK;
}

ZKRESULT SetDiskManagerInstalledFlag(DRIVE_INFO* disk) {
  if (!disk) return ERR_INVALID_PARAMETER;
  DbgPrint("\nSetDiskManagerInstalledFlag ...");
  std::uint8_t sector[kSectorSize];
  if (phyRead(disk, 0, sector, 1) != ZK_OK) {
    DbgPrint("\nSetDiskManagerInstalledFlag: Error reading sector 0.\r\n");
    return ERR_OVERLAY_SECTOR_UNREADABLE;
  }
  // Bytes 2 and 3 give the marker's offset: 9C 01 means 412, so bytes 412 and 413 are compared.
  // The limit of 430 keeps both inside the sector and ahead of the partition table at 446.
  const std::uint16_t p = zk::LoadLE16(sector + 2);
  if (p <= 430) {
    if (sector[p] == 0xAA && sector[p + 1] == 0x55) {
      disk->flags |= DRIVE_FLAG_DM_OVERLAY;
      // The entry type counts only once the marker has matched; type 0x54 alone sets nothing.
      if (AnyEntryOfType(sector, 0x54)) disk->flags |= DRIVE_FLAG_DM_DDO_TYPE;
    } else if (sector[p] == 0x55 && sector[p + 1] == 0xAA) {
      disk->flags |= DRIVE_FLAG_DM_REVERSED;
    }
  }
  DbgPrint("\nSetDiskManagerInstalledFlag complete (zkRet == %lu)", ZK_OK);
  return ZK_OK;
}

// The finding is in the drive's flags, not in the result: ZK_OK also comes back when there is no
// overlay.
ZKRESULT IsEZDriveInstalled(DRIVE_INFO* disk) {
  if (!disk) return ERR_INVALID_PARAMETER;
  DbgPrint("\nSetEzDriveInstalledFlag ...");
  std::uint8_t sector[kSectorSize];
  if (phyRead(disk, 0, sector, 1) != ZK_OK) {
    DbgPrint("\nIsEZDriveInstalled: Error reading sector 0.\r\n");
    return ERR_OVERLAY_SECTOR_UNREADABLE;
  }
  // An entry of type 0x55 is a first claim that the search below must confirm. If a read fails
  // there, the flags set here stay.
  if (AnyEntryOfType(sector, 0x55)) disk->flags |= DRIVE_FLAG_EZD_OVERLAY | DRIVE_FLAG_EZD_MARK;
  ZKRESULT result = ZK_OK;
  bool found = false;
  // Stops at the first match, so sector 3 is not read when sector 2 holds the text.
  for (std::uint32_t n = 2; n <= 3 && !found; ++n) {
    if (phyRead(disk, n, sector, 1) != ZK_OK) {
      DbgPrint("\nIsEZDriveInstalled: Error reading sector %lu.\r\n", n);
      return ERR_OVERLAY_SECTOR_UNREADABLE;
    }
    if (FindText(sector, "AERMH", 5)) {
      found = true;
      disk->flags |= DRIVE_FLAG_EZD_OVERLAY;
      if (sector[90] & 1) disk->flags |= DRIVE_FLAG_EZD_MARK;
    }
  }
  // The flag may come from the entry above or from before the call. Without the text it is taken
  // back, while DRIVE_FLAG_EZD_MARK stays as it is.
  if (!found && (disk->flags & DRIVE_FLAG_EZD_OVERLAY)) {
    DbgPrint("\nIsEZDriveInstalled: EZDrive signature not detected, EZDrive is corrupt.");
    disk->flags &= ~DRIVE_FLAG_EZD_OVERLAY;
    result = ERR_OVERLAY_SIGNATURE;
  }
  DbgPrint("\nSetEZDriveInstalledFlag complete (zkRet == %lu)", result);
  return result;
}

// These three only reject a null record; no notification is sent.
ZKRESULT osNotifyChange(PI* record) { return record ? ZK_OK : ERR_INVALID_PARAMETER; }
ZKRESULT osNotifyCreate(PI* record, std::uint8_t, char) { return record ? ZK_OK : ERR_INVALID_PARAMETER; }
ZKRESULT osNotifyDelete(PI* record) { return record ? ZK_OK : ERR_INVALID_PARAMETER; }

// Multiplied in 64 bits: 255 heads with 63 sectors give 16065. A null disk gives 0, which callers
// must not divide by.
std::uint64_t GetSectorsPerCylinder(const DRIVE_INFO* disk) {
  return disk ? std::uint64_t{disk->heads} * disk->sectorsPerTrack : 0;
}
