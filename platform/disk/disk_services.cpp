/*
 * Answers the engine's device calls from a table of open disks kept in one process-wide state
 * under one mutex. Opening the driver fills the table from the disk map and closing it empties the
 * table; in between, DiskDeviceIoControl checks the handle and the record size, then passes the
 * request to the disk the record names. The range functions reach the same disks without a handle,
 * but also find none while the driver is closed. Disk work runs outside the mutex on shared
 * references, so a slow disk does not hold up other callers.
 */
#include "platform/disk/disk_services.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/disk/host_disk.h"

namespace {

// Handles are fixed numbers because each device can be open only once; the open flags in SERVICES
// decide whether a number is valid at the moment.
constexpr DISK_DEVICE kVwin32Handle = 1;
constexpr DISK_DEVICE kDriverHandle = 2;

// DOS IOCTL 440Dh minor codes (category in the high byte of CX).
constexpr std::uint32_t kDosIoctl = 0x440D;
constexpr std::uint32_t kLockLogicalVolume = 0x484A;
constexpr std::uint32_t kUnlockLogicalVolume = 0x486A;
constexpr std::uint32_t kGetDriveMapInfo = 0x086F;
constexpr std::uint32_t kDosErrorInvalidFunction = 1;
constexpr std::uint32_t kDosErrorInvalidDrive = 15;

// The mutex guards every other field. An unset programMap means the environment decides, while a
// set but empty one is a map with no disks. The units vector is filled only while driverOpen is
// true.
struct SERVICES {
  std::mutex mutex;
  bool vwin32Open = false;
  bool driverOpen = false;
  std::optional<std::vector<DISK_MAP_ENTRY>> programMap;
  std::string hostRoot = "/";
  std::string lastError;
  bool reportOnStderr = true;
  std::vector<std::shared_ptr<HOST_DISK>> units;
};

SERVICES& Services() {
  static SERVICES s;
  return s;
}

// Answers null when the driver is closed or the unit is past the map. The shared pointer keeps the
// disk alive if another thread closes the driver during the request. Takes the mutex itself, so a
// caller must not already hold it.
std::shared_ptr<HOST_DISK> Unit(std::uint32_t unit) {
  SERVICES& s = Services();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (!s.driverOpen || unit >= s.units.size()) return nullptr;
  return s.units[unit];
}

// Returns false so that callers can set the error and leave in one statement; a null error pointer
// is allowed.
bool Fail(std::uint32_t* error, std::uint32_t code) {
  if (error) *error = code;
  return false;
}

bool Succeed(std::uint32_t* error) {
  if (error) *error = WIN_ERROR_SUCCESS;
  return true;
}

// The size must match exactly: a 64-byte buffer for the 60-byte VXD_DRIVE_INFO is refused just
// like a short one.
template <class T>
T* Record(void* buffer, std::uint32_t size) {
  return buffer && size == sizeof(T) ? static_cast<T*>(buffer) : nullptr;
}

// The caller holds the mutex, so this must not call Unit or any public function that locks it.
bool OpenDriver(std::uint32_t* error) {
  SERVICES& s = Services();
  DISK_MAP_RESULT map;
  if (s.programMap) map.disks = *s.programMap;
  else map = LoadDiskMapFromEnvironment();
  if (!map.ok) {
    s.lastError = "disk map: " + map.error;
    if (s.reportOnStderr) std::fprintf(stderr, "zk: %s\n", s.lastError.c_str());
    return Fail(error, WIN_ERROR_INVALID_PARAMETER);
  }
  // Disks collect in a local list and move into the state only after the last one has opened. When
  // one fails, those opened before it are released and the driver stays closed.
  std::vector<std::shared_ptr<HOST_DISK>> units;
  for (const auto& entry : map.disks) {
    std::uint32_t code = 0;
    std::string why;
    auto disk = HOST_DISK::Open(entry, s.hostRoot, &code, &why);
    if (!disk) {
      // The failing disk is not in the list yet, so with two disks open the message says "disk 3".
      s.lastError = "disk " + std::to_string(units.size() + 1) + ": " + why;
      if (s.reportOnStderr) std::fprintf(stderr, "zk: %s\n", s.lastError.c_str());
      return Fail(error, code);
    }
    units.push_back(std::move(disk));
  }
  s.units = std::move(units);
  s.lastError.clear();
  s.driverOpen = true;
  return Succeed(error);
}

bool DriveInfo(VXD_DRIVE_INFO* info, std::uint32_t* error) {
  auto disk = Unit(info->unit);
  if (!disk) return Fail(error, WIN_ERROR_BAD_UNIT);
  const DISK_GEOMETRY& g = disk->Geometry();
  // The 64-bit count is split over two words: 5,000,000,000 sectors give low 705,032,704 and high
  // 1.
  info->actualLowSectors = static_cast<std::uint32_t>(g.totalSectors);
  info->actualHighSectors = static_cast<std::uint32_t>(g.totalSectors >> 32);
  info->actualBlockSize = 512;
  info->actualHeads = g.heads;
  info->actualCylinders = g.cylinders;
  info->actualSectorsPerTrack = g.sectorsPerTrack;
  info->apparentLowSectors = info->actualLowSectors;
  info->apparentHighSectors = info->actualHighSectors;
  info->apparentBlockSize = 512;
  info->apparentHeads = g.heads;
  // The one value that differs from the actual set: ChooseGeometry caps it at 1024, so a disk of
  // 2000 cylinders reports 2000 above and 1024 here.
  info->apparentCylinders = g.biosCylinders;
  info->apparentSectorsPerTrack = g.sectorsPerTrack;
  return Succeed(error);
}

bool DriveParams(VXD_DRIVE_PARAMS* p, bool extended, std::uint32_t* error) {
  auto disk = Unit(p->unit);
  if (!disk) return Fail(error, WIN_ERROR_BAD_UNIT);
  std::uint32_t flags = 0;
  // The extended form leaves the word at 0 but still fails for a unit that does not exist. In the
  // plain form a fixed disk gives 0x100 when writable and 0 when read-only.
  if (!extended) {
    if (disk->Writable()) flags |= VXD_DRIVE_WRITEABLE;
    if (disk->Kind() == DISK_KIND::Removable) flags |= VXD_DRIVE_REMOVABLE | VXD_DRIVE_NOT_COUNTED;
    if (disk->Kind() == DISK_KIND::CdRom) flags |= VXD_DRIVE_CDROM;
  }
  p->flags = flags;
  return Succeed(error);
}

bool SectorRequest(VXD_SECTOR_REQUEST* r, bool write, std::uint32_t* error) {
  auto disk = Unit(r->unit);
  if (!disk) return Fail(error, WIN_ERROR_BAD_UNIT);
  // A count of 10000 passes and 10001 fails. A null buffer is accepted only with a count of 0.
  if (r->count > kMaxSectorsPerRequest || (r->count > 0 && !r->buffer)) return Fail(error, WIN_ERROR_INVALID_PARAMETER);
  // Widened before the shift, since shifting a 32-bit value by 32 is undefined. High 1 with low 0
  // names sector 4,294,967,296.
  const std::uint64_t first = (std::uint64_t{r->firstSectorHigh} << 32) | r->firstSector;
  std::uint32_t code = write ? disk->Write(first, r->count, r->buffer) : disk->Read(first, r->count, r->buffer);
  return code == WIN_ERROR_SUCCESS ? Succeed(error) : Fail(error, code);
}

// Answers a DOS IOCTL: success clears the carry; failure leaves it set with the DOS error in AX.
bool DosIoctl(DIOC_REGISTERS* regs, std::uint32_t* error) {
  std::uint32_t dosError = kDosErrorInvalidFunction;
  // Only the low 16 bits, AX and CX, select the function; whatever the upper bits hold is ignored.
  if ((regs->reg_EAX & 0xFFFF) == kDosIoctl) {
    switch (regs->reg_ECX & 0xFFFF) {
      case kLockLogicalVolume:
      case kUnlockLogicalVolume:
      case kGetDriveMapInfo:
        // No drive letter stands for a disk partition on this platform; partitions are locked
        // by sector range (LockDiskRange).
        dosError = kDosErrorInvalidDrive;
        break;
      default:
        // Device parameters and everything else that would read or change the system's records
        // in memory: not supported.
        dosError = kDosErrorInvalidFunction;
        break;
    }
  }
  // Replaces AX alone and keeps the upper bits: 0x1234440D with error 15 becomes 0x1234000F.
  regs->reg_EAX = (regs->reg_EAX & ~std::uintptr_t{0xFFFF}) | dosError;
  regs->reg_Flags |= DIOC_CARRY;
  // The device call itself succeeds; the caller learns of the DOS failure from the carry and AX.
  return Succeed(error);
}

}  // namespace

DISK_DEVICE OpenDiskDevice(const char* name, std::uint32_t* error) {
  SERVICES& s = Services();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (name && std::strcmp(name, kVwin32DeviceName) == 0) {
    if (s.vwin32Open) {
      Fail(error, WIN_ERROR_ACCESS_DENIED);
      return kInvalidDiskDevice;
    }
    // This device needs no disks, so opening it only sets the flag and does not read the map.
    s.vwin32Open = true;
    Succeed(error);
    return kVwin32Handle;
  }
  if (name && std::strcmp(name, kDiskDriverDeviceName) == 0) {
    // Opened without sharing, as the engine asks: a second open is refused.
    if (s.driverOpen) {
      Fail(error, WIN_ERROR_ACCESS_DENIED);
      return kInvalidDiskDevice;
    }
    // OpenDriver has already set the error on failure, so it must not be overwritten here.
    if (!OpenDriver(error)) return kInvalidDiskDevice;
    return kDriverHandle;
  }
  Fail(error, WIN_ERROR_FILE_NOT_FOUND);
  return kInvalidDiskDevice;
}

bool CloseDiskDevice(DISK_DEVICE device, std::uint32_t* error) {
  SERVICES& s = Services();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (device == kVwin32Handle && s.vwin32Open) {
    s.vwin32Open = false;
    return Succeed(error);
  }
  if (device == kDriverHandle && s.driverOpen) {
    s.driverOpen = false;
    // Drops the table's references only; a disk still used by a running request lives until that
    // request lets go of it.
    s.units.clear();
    return Succeed(error);
  }
  return Fail(error, WIN_ERROR_INVALID_HANDLE);
}

bool DiskDeviceIoControl(DISK_DEVICE device, std::uint32_t code, void* buffer, std::uint32_t size, std::uint32_t* error) {
  {
    SERVICES& s = Services();
    std::lock_guard<std::mutex> lock(s.mutex);
    // The lock ends with this block because the handlers below call Unit, which locks the same
    // mutex and would deadlock. If the driver is closed right after this check, Unit finds nothing
    // and the request fails with WIN_ERROR_BAD_UNIT.
    if (!(device == kVwin32Handle && s.vwin32Open) && !(device == kDriverHandle && s.driverOpen))
      return Fail(error, WIN_ERROR_INVALID_HANDLE);
  }
  if (device == kVwin32Handle) {
    if (code != VWIN32_DIOC_DOS_IOCTL) return Fail(error, WIN_ERROR_NOT_SUPPORTED);
    auto* regs = Record<DIOC_REGISTERS>(buffer, size);
    return regs ? DosIoctl(regs, error) : Fail(error, WIN_ERROR_INVALID_PARAMETER);
  }
  switch (code) {
    case VXD_GET_VERSION: {
      auto* v = Record<VXD_VERSION>(buffer, size);
      if (!v) return Fail(error, WIN_ERROR_INVALID_PARAMETER);
      v->version = kDiskDriverVersion;
      return Succeed(error);
    }
    case VXD_GET_DRIVE_INFO: {
      auto* info = Record<VXD_DRIVE_INFO>(buffer, size);
      return info ? DriveInfo(info, error) : Fail(error, WIN_ERROR_INVALID_PARAMETER);
    }
    case VXD_GET_DRIVE_PARAMS:
    case VXD_GET_DRIVE_PARAMS_EX: {
      auto* p = Record<VXD_DRIVE_PARAMS>(buffer, size);
      return p ? DriveParams(p, code == VXD_GET_DRIVE_PARAMS_EX, error) : Fail(error, WIN_ERROR_INVALID_PARAMETER);
    }
    case VXD_READ_SECTORS:
    case VXD_WRITE_SECTORS: {
      auto* r = Record<VXD_SECTOR_REQUEST>(buffer, size);
      return r ? SectorRequest(r, code == VXD_WRITE_SECTORS, error) : Fail(error, WIN_ERROR_INVALID_PARAMETER);
    }
    case VXD_SET_DPB: {
      auto* r = Record<VXD_DPB_REQUEST>(buffer, size);
      if (!r) return Fail(error, WIN_ERROR_INVALID_PARAMETER);
      // The drive index is not looked at: any drive gets two null addresses and success.
      r->parameterRecord = nullptr;
      r->secondRecord = nullptr;
      return Succeed(error);
    }
    default: return Fail(error, WIN_ERROR_NOT_SUPPORTED);
  }
}

// Hands out a copy taken under the lock. The text stays through a close and is cleared by the next
// successful open of the driver; a refused second open does not change it.
std::string DiskServicesErrorText() {
  SERVICES& s = Services();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.lastError;
}

void ReportDiskOpenFailures(bool onStderr) {
  SERVICES& s = Services();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.reportOnStderr = onStderr;
}

// Copies the list, so the caller may discard its own. It is read at the next open of the driver;
// units already open stay as they are.
void UseDiskMap(const std::vector<DISK_MAP_ENTRY>* disks) {
  SERVICES& s = Services();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (disks) s.programMap = *disks;
  else s.programMap.reset();
}

void SetHostStateRoot(const std::string& root) {
  SERVICES& s = Services();
  std::lock_guard<std::mutex> lock(s.mutex);
  // OpenDriver hands this root to each disk it opens, so set it before opening the driver.
  s.hostRoot = root.empty() ? "/" : root;
}

std::uint32_t LockDiskRange(std::uint32_t unit, std::uint64_t first, std::uint64_t count) {
  auto disk = Unit(unit);
  return disk ? disk->Lock(first, count) : WIN_ERROR_BAD_UNIT;
}

std::uint32_t UnlockDiskRange(std::uint32_t unit, std::uint64_t first, std::uint64_t count) {
  auto disk = Unit(unit);
  return disk ? disk->Unlock(first, count) : WIN_ERROR_BAD_UNIT;
}

bool HostUsesDiskRange(std::uint32_t unit, std::uint64_t first, std::uint64_t count) {
  auto disk = Unit(unit);
  // False also covers a missing unit and an empty range, so it does not prove that the unit
  // exists.
  return disk && count > 0 && disk->HostUses(first, count);
}

bool DiskRangeReadsAsZeros(std::uint32_t unit, std::uint64_t first, std::uint64_t count) {
  auto disk = Unit(unit);
  return disk && disk->ReadsAsZeros(first, count);
}

std::uint32_t ZeroDiskRange(std::uint32_t unit, std::uint64_t first, std::uint64_t count) {
  auto disk = Unit(unit);
  return disk ? disk->ZeroRange(first, count) : WIN_ERROR_BAD_UNIT;
}

const char* DiskZeroMeans(std::uint32_t unit) {
  auto disk = Unit(unit);
  return disk ? disk->ZeroMeans() : "";
}

void InjectSectorFault(std::uint32_t unit, std::uint64_t sector, DISK_FAULT kind) {
  // Read gives (true, false), Write gives (false, true) and ReadWrite gives (true, true). A
  // missing unit is skipped without an error.
  if (auto disk = Unit(unit))
    disk->AddFault(sector, kind != DISK_FAULT::Write, kind != DISK_FAULT::Read);
}

// These forward to values kept outside SERVICES, so they work without an open driver and do not
// take its mutex.
void SetWriteBudget(std::int64_t requests) { SetWriteBudgetValue(requests); }
void SetTornWrite(bool on) { SetTornWriteValue(on); }
bool TornWriteMade() { return TornWriteHappened(); }
std::uint64_t WriteRequestCount() { return CountedWriteRequests(); }
std::uint64_t SectorsReadCount() { return CountedSectorsRead(); }
std::uint64_t SectorsWrittenCount() { return CountedSectorsWritten(); }
std::uint64_t DiskSyncCount() { return CountedSyncs(); }
std::uint64_t SectorsZeroedCount() { return CountedSectorsZeroed(); }
std::vector<std::string> ReadOnlyDisksWrittenTo() { return ReadOnlyWritesRefused(); }

void BeginUnorderedWrites() { ChangeUnorderedDepth(1); }

std::uint32_t EndUnorderedWrites() {
  // The depth drops before the sync, and the sync runs at each end, including the inner end of
  // nested groups.
  ChangeUnorderedDepth(-1);
  return SyncUnorderedWrites();
}

void LeaveUnorderedWrites() { ChangeUnorderedDepth(-1); }

std::uint32_t SyncUnorderedWrites() {
  SERVICES& s = Services();
  std::vector<std::shared_ptr<HOST_DISK>> units;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    // Copied so that the syncs run without the mutex. With the driver closed the list is empty and
    // the answer is success.
    units = s.units;
  }
  std::uint32_t result = WIN_ERROR_SUCCESS;
  // A failed sync does not stop the loop, so the remaining disks are still synced. A later success
  // does not erase the error; with several failures the last one is returned.
  for (auto& d : units)
    if (std::uint32_t r = d ? d->SyncPending() : WIN_ERROR_SUCCESS; r != WIN_ERROR_SUCCESS) result = r;
  return result;
}

void ClearDiskFaults() {
  SERVICES& s = Services();
  std::vector<std::shared_ptr<HOST_DISK>> units;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    units = s.units;
  }
  for (auto& d : units) d->ClearFaults();
  // A negative budget means unlimited. This and the resets below run even when no disk is open.
  SetWriteBudgetValue(-1);
  SetTornWriteValue(false);
  ResetWriteCounter();
}
