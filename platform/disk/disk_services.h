// The disk services the engine talks to: the system device that carries DOS IOCTL requests in a
// register block, and the disk-access driver with its numbered control codes. On this platform
// both are a layer of ours over the disks that the disk map names (platform/disk/disk_map.h).
//
// - Nothing is discovered: unit n is the n-th disk of the map; a unit past the map does not exist.
// - A disk is read-only unless the map marks it writable.
// - A write into a range that the host has mounted, uses as swap or holds (device mapper, RAID)
//   is refused, also when the mount appears after the disk was opened.
// - Reads and writes that reach past the end of the disk fail; nothing is zero-filled or grown.
// - Every write request is durable when it returns: the data is synced to the disk before the
//   request answers success, so writes reach the disk in request order.
// - Requests that would change system records in memory (the drive parameter records, setting
//   device parameters) answer "not supported".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/disk/disk_map.h"
#include "platform/disk/win_errors.h"

// Device names as the engine opens them.
inline constexpr char kVwin32DeviceName[] = "\\\\.\\vwin32";
inline constexpr char kDiskDriverDeviceName[] = "\\\\.\\ZKVxD.vxd";

using DISK_DEVICE = int;
inline constexpr DISK_DEVICE kInvalidDiskDevice = -1;

// Control codes of the disk-access driver.
inline constexpr std::uint32_t VXD_SET_DPB = 259;
inline constexpr std::uint32_t VXD_GET_VERSION = 261;
inline constexpr std::uint32_t VXD_GET_DRIVE_INFO = 262;
inline constexpr std::uint32_t VXD_READ_SECTORS = 263;
inline constexpr std::uint32_t VXD_WRITE_SECTORS = 264;
inline constexpr std::uint32_t VXD_GET_DRIVE_PARAMS = 265;
inline constexpr std::uint32_t VXD_GET_DRIVE_PARAMS_EX = 266;
// Control code of the system device: a DOS IOCTL in a register block.
inline constexpr std::uint32_t VWIN32_DIOC_DOS_IOCTL = 1;

inline constexpr std::uint32_t kDiskDriverVersion = 0x2000000;
inline constexpr std::uint32_t kMaxSectorsPerRequest = 10000;

// Drive parameter flags (VXD_GET_DRIVE_PARAMS).
inline constexpr std::uint32_t VXD_DRIVE_REMOVABLE = 0x02;
inline constexpr std::uint32_t VXD_DRIVE_NOT_COUNTED = 0x10;
inline constexpr std::uint32_t VXD_DRIVE_CDROM = 0x20;
inline constexpr std::uint32_t VXD_DRIVE_WRITEABLE = 0x100;

struct VXD_VERSION {
  std::uint32_t version;
};
static_assert(sizeof(VXD_VERSION) == 4);

struct VXD_DRIVE_INFO {
  std::uint32_t unit;
  std::uint32_t reserved[2];
  std::uint32_t actualLowSectors;
  std::uint32_t actualHighSectors;
  std::uint32_t actualBlockSize;
  std::uint32_t actualHeads;
  std::uint32_t actualCylinders;
  std::uint32_t actualSectorsPerTrack;
  std::uint32_t apparentLowSectors;
  std::uint32_t apparentHighSectors;
  std::uint32_t apparentBlockSize;
  std::uint32_t apparentHeads;
  std::uint32_t apparentCylinders;
  std::uint32_t apparentSectorsPerTrack;
};
static_assert(sizeof(VXD_DRIVE_INFO) == 60);

struct VXD_DRIVE_PARAMS {
  std::uint32_t unit;
  std::uint32_t flags;  // in: 0; out: VXD_DRIVE_* (code 265) or the parameter word (code 266)
  std::uint32_t reserved[7];
};
static_assert(sizeof(VXD_DRIVE_PARAMS) == 36);

// The buffer word holds a pointer, so the record is pointer-sized here rather than 24 bytes.
struct VXD_SECTOR_REQUEST {
  std::uint32_t unit;
  std::uint32_t firstSector;
  std::uint32_t firstSectorHigh;  // 0
  std::uint32_t count;            // at most kMaxSectorsPerRequest
  void* buffer;                   // count x 512 bytes
  std::uint32_t reserved;
};

// Code 259: the addresses of the system's records of a drive. This platform keeps none: both
// answers are 0.
struct VXD_DPB_REQUEST {
  std::uint32_t driveIndex;  // letter - 'A'
  std::uint32_t reserved;
  void* parameterRecord;
  void* secondRecord;
};

// The register block of a DOS IOCTL. Registers that carry addresses are pointer-sized.
struct DIOC_REGISTERS {
  std::uintptr_t reg_EBX;
  std::uintptr_t reg_EDX;
  std::uintptr_t reg_ECX;
  std::uintptr_t reg_EAX;
  std::uintptr_t reg_EDI;
  std::uintptr_t reg_ESI;
  std::uint32_t reg_Flags;  // bit 0 = carry: set on entry, still set on failure
};
inline constexpr std::uint32_t DIOC_CARRY = 1;

// Opens one of the two devices. Opening the driver reads the disk map (the one given to
// UseDiskMap, else the environment's) and opens every disk in it; a disk that cannot be opened
// fails the open, with the reason in DiskServicesErrorText().
DISK_DEVICE OpenDiskDevice(const char* name, std::uint32_t* error);
bool CloseDiskDevice(DISK_DEVICE device, std::uint32_t* error);
// One request; `buffer` is both input and output. On failure *error holds the system error.
bool DiskDeviceIoControl(DISK_DEVICE device, std::uint32_t code, void* buffer, std::uint32_t size,
                         std::uint32_t* error);
// Why the last open of the driver failed, for the user ("disk N: path: reason", disks from 1).
std::string DiskServicesErrorText();
// Whether a failed open also writes that reason to stderr (the default); a program that reports
// it itself turns this off.
void ReportDiskOpenFailures(bool onStderr);

// A map given by the program takes the place of the environment's; null returns to the environment.
void UseDiskMap(const std::vector<DISK_MAP_ENTRY>* disks);
// Where the host's mount and device state is read ("/" unless a test points elsewhere).
void SetHostStateRoot(const std::string& root);

// Volume locks over a sector range of a unit. Refused (WIN_ERROR_ACCESS_DENIED) when the host
// uses part of the range or another process holds a lock over it; locks nest.
std::uint32_t LockDiskRange(std::uint32_t unit, std::uint64_t first, std::uint64_t count);
std::uint32_t UnlockDiskRange(std::uint32_t unit, std::uint64_t first, std::uint64_t count);
// Whether the host uses part of a sector range of a unit (the same test as the refusals above):
// a partition or a loop device of the same file that it has mounted, uses as swap or holds.
bool HostUsesDiskRange(std::uint32_t unit, std::uint64_t first, std::uint64_t count);
// Whether a sector range of a unit is known to read as zeros without being read (a hole of an
// image file). False when it cannot be told cheaply: the caller then reads. Neither a read nor a
// write as far as the counters, faults and power cuts go.
bool DiskRangeReadsAsZeros(std::uint32_t unit, std::uint64_t first, std::uint64_t count);
// Makes a sector range of a unit read as zeros, as one write request (permissions, host claims,
// faults, the power cut, the count and the sync as for a write of the range): a hole of an image
// file, BLKZEROOUT on a block device, else zeros written in large pieces. Answers a system error.
std::uint32_t ZeroDiskRange(std::uint32_t unit, std::uint64_t first, std::uint64_t count);
// The means by which ZeroDiskRange makes a unit's ranges read as zeros, chosen by the kind of
// file when the unit is opened ("hole", "zeroed extents", "BLKZEROOUT", "zeros written"); "" for
// no such unit.
const char* DiskZeroMeans(std::uint32_t unit);

// Writes of the calling thread between these calls skip their own sync; the end syncs every disk
// they wrote, once, and answers WIN_ERROR_WRITE_FAULT when that fails. Only for writes that need
// no order among themselves (data into places that nothing names yet): the durability and order
// of every other write stay as they are. The calls nest.
void BeginUnorderedWrites();
std::uint32_t EndUnorderedWrites();
// Syncs the writes made so far without their own sync, on every disk, and stays in the group:
// a point inside a group where what follows must reach the disk after what went before.
std::uint32_t SyncUnorderedWrites();
// Leaves this thread's group without a sync: for a thread that writes on behalf of a group that
// another thread holds open and ends (with its sync) only afterwards.
void LeaveUnorderedWrites();

// Faults for tests. A failing sector makes every read (or write) request that covers it fail; a
// write stops at the failing sector, so the sectors before it are written. The write budget is a
// power cut: after that many successful write requests every further write fails and writes
// nothing. Both last until ClearDiskFaults.
enum class DISK_FAULT : std::uint8_t { Read, Write, ReadWrite };
void InjectSectorFault(std::uint32_t unit, std::uint64_t sector, DISK_FAULT kind);
void SetWriteBudget(std::int64_t requests);  // < 0: unlimited
// With the budget: the first request refused writes its first half of sectors (a torn write).
void SetTornWrite(bool on);
// Whether a request was torn since SetTornWrite(true).
bool TornWriteMade();
std::uint64_t WriteRequestCount();           // successful write requests since ClearDiskFaults
// 512-byte sectors read and written on every disk since the process started (for summaries).
std::uint64_t SectorsReadCount();
std::uint64_t SectorsWrittenCount();
// Syncs made on every disk since the process started: the waits on the disk a change costs.
std::uint64_t DiskSyncCount();
// Sectors made to read as zeros by ZeroDiskRange since the process started (not in the count above).
std::uint64_t SectorsZeroedCount();
// The paths of the disks (as the map names them) on which a write was refused because the map
// does not mark them writable, in the order met.
std::vector<std::string> ReadOnlyDisksWrittenTo();
void ClearDiskFaults();
