// What the engine tells the running system about the disks and asks it: the system's version
// mask, the partition types it reads by itself, a partition's new size (or that a restart is
// needed), the disk overlays in sector 0 to 3, and the notifications around partition changes.
#pragma once

#include <cstdint>

#include "foundation/endian.h"
#include "foundation/result_codes.h"
#include "platform/disk/disk_services.h"

class DRIVE_INFO;
struct PI;

// One bit for the running system.
inline constexpr std::uint32_t OS_DOS_3_LOW = 0x1;   // DOS 3.0 to 3.2
inline constexpr std::uint32_t OS_DOS_3 = 0x2;       // DOS 3.3 and later 3.x
inline constexpr std::uint32_t OS_DOS_4 = 0x4;
inline constexpr std::uint32_t OS_DOS_5 = 0x8;
inline constexpr std::uint32_t OS_DOS_OTHER = 0x10;
inline constexpr std::uint32_t OS_DOS_7 = 0x20;      // 7.0 to 7.09
inline constexpr std::uint32_t OS_DOS_7_10 = 0x40;   // 7.10 and later 7.x
inline constexpr std::uint32_t OS_WIN95 = 0x100;
inline constexpr std::uint32_t OS_WIN95_OSR2 = 0x200;
inline constexpr std::uint32_t OS_WIN98 = 0x400;
inline constexpr std::uint32_t OS_WINME = 0x800;
inline constexpr std::uint32_t OS_NT3 = 0x10000;
inline constexpr std::uint32_t OS_NT4 = 0x20000;
inline constexpr std::uint32_t OS_WIN2000 = 0x40000;
inline constexpr std::uint32_t OS_NT_FAMILY = 0xFF0000;

// Sector 0 (or 2, 3) could not be read while looking for an overlay: the disk's first sectors
// are unreadable (a code of its own, so that it is not taken for a table error).
inline constexpr ZKRESULT ERR_OVERLAY_SECTOR_UNREADABLE = 137;

std::uint32_t GetOsVersionMask();
bool IsTypeNativeToOs(std::uint8_t typeByte, std::uint8_t fsCode);

// What NotifyPartitionSize needs to know of a partition record.
struct OS_PARTITION_VIEW {
  char driveLetter = '*';  // 'A' to 'Z', or '*' for none
  bool osMounted = false;  // the running system has the volume mounted
  bool logical = false;    // a logical partition of the extended container
  std::uint8_t typeByte = 0;
  std::uint32_t startSector = 0;
  std::uint32_t sectorCount = 0;
  std::uint32_t sectorsPerCylinder = 0;
};

// Tells the running system the new geometry of a mounted volume from its new boot sector. Always
// 0 (4 for a null argument); *restartNeeded is 1 when the system has not taken the new values, in
// which case the change is also recorded with the reboot bookkeeping. A partition without a drive
// letter leaves *restartNeeded as it was.
ZKRESULT NotifyPartitionSize(const OS_PARTITION_VIEW* partition, const std::uint8_t* bootSector,
                             std::uint32_t* restartNeeded, bool strict);

// After a partition changed (kind: 0 files on it changed, 3 created or formatted, 9 resized,
// 10 moved): the running system is told the size its new boot sector gives (unless newStart is 0
// or the partition is unformatted), then the loader fix-up of a move runs. *restartNeeded (null
// allowed) ends 0 when no restart is needed: always for a partition without a drive letter.
// 4 for a null record; read and fix-up errors are returned.
inline constexpr std::uint32_t PARTITION_CHANGE_FILES = 0;
inline constexpr std::uint32_t PARTITION_CHANGE_CREATED = 3;
ZKRESULT NotifyPartitionChanged(std::uint32_t kind, PI* record, std::uint32_t* restartNeeded, std::uint32_t oldStart,
                                std::uint32_t newStart);

// Engine options taken at engine start.
std::uint32_t ShouldFindWindowsPartition();
std::uint32_t GetOsOption2();
std::uint32_t GetOsOption3();
// Marks the partition that holds the system directory. This host has none: nothing is marked.
ZKRESULT FindWindowsPartition();
// The engine option, set at engine start from ShouldFindWindowsPartition, that makes the disk
// open call FindWindowsPartition; off until then.
void SetFindWindowsPartitionOption(std::uint32_t on);
std::uint32_t GetFindWindowsPartitionOption();

// Overlays found in sector 0 (and 2, 3) set the disk's overlay flags.
ZKRESULT SetDiskManagerInstalledFlag(DRIVE_INFO* disk);
ZKRESULT IsEZDriveInstalled(DRIVE_INFO* disk);

// Notifications around partition changes: nothing more to tell on this platform.
ZKRESULT osNotifyChange(PI* record);
ZKRESULT osNotifyCreate(PI* record, std::uint8_t fsCode, char driveLetter);
ZKRESULT osNotifyDelete(PI* record);

std::uint64_t GetSectorsPerCylinder(const DRIVE_INFO* disk);

// ---- The system's device-parameter records (DOS IOCTL 440Dh, minor codes 60h and 40h) ----

// The disk parameters as a boot sector holds them, from byte 11 of the sector.
struct BOOT_SECTOR_BPB {
  zk::LeU16 bytesPerSector;
  std::uint8_t sectorsPerCluster;
  zk::LeU16 reservedSectors;
  std::uint8_t fatCount;
  zk::LeU16 rootEntries;
  zk::LeU16 totalSectors16;
  std::uint8_t mediaDescriptor;
  zk::LeU16 fatSectors16;
  zk::LeU16 sectorsPerTrack;
  zk::LeU16 heads;
  zk::LeU32 hiddenSectors;
  zk::LeU32 totalSectors32;
  // FAT32 only
  zk::LeU32 fatSectors32;
  zk::LeU16 extendedFlags;
  zk::LeU16 fsVersion;
  zk::LeU32 rootCluster;
  zk::LeU16 fsInfoSector;
  zk::LeU16 backupBootSector;
};
static_assert(sizeof(BOOT_SECTOR_BPB) == 41);
inline constexpr std::size_t kBootSectorBpbOffset = 11;

// The device-parameter block: the standard one (category 08h) ends after the 32-bit total; the
// FAT32 one (category 48h) carries the whole record above.
struct DOS_DEVICE_PARAMS {
  std::uint8_t specialFunctions;
  std::uint8_t deviceType;
  zk::LeU16 deviceAttributes;
  zk::LeU16 cylinders;
  std::uint8_t mediaType;
  BOOT_SECTOR_BPB bpb;
  std::uint8_t reserved[12];
};
static_assert(sizeof(DOS_DEVICE_PARAMS) == 60);

// The calls into the disk services (the system device and the disk-access driver of the disk
// library); a test may put its own in their place (null returns to the disk services).
using DISK_SERVICES_CALL = bool (*)(DISK_DEVICE device, std::uint32_t code, void* buffer, std::uint32_t size,
                                    std::uint32_t* error);
void SetOsGlueServices(DISK_SERVICES_CALL call);
