// One record per hard disk, in a singly linked list in scan order.
#pragma once

#include <cstdint>

#include "foundation/memory.h"

struct PI;
class ZKSock;
class SECTOR_CACHE;

inline constexpr std::uint32_t DRIVE_FLAG_FREE_PIS = 0x2;
inline constexpr std::uint32_t DRIVE_FLAG_NO_FREE_PIS = 0x4;
inline constexpr std::uint32_t DRIVE_FLAG_EXT_BIOS = 0x8;
inline constexpr std::uint32_t DRIVE_FLAG_PREFERENCE = 0x10;
inline constexpr std::uint32_t DRIVE_FLAG_FIRST = 0x20;
inline constexpr std::uint32_t DRIVE_FLAG_EZD_OVERLAY = 0x200;
inline constexpr std::uint32_t DRIVE_FLAG_EZD_MARK = 0x400;
inline constexpr std::uint32_t DRIVE_FLAG_DM_OVERLAY = 0x800;
inline constexpr std::uint32_t DRIVE_FLAG_DM_DDO_TYPE = 0x1000;
inline constexpr std::uint32_t DRIVE_FLAG_DM_REVERSED = 0x2000;
inline constexpr std::uint32_t DRIVE_FLAG_DYNAMIC = 0x4000;
inline constexpr std::uint32_t DRIVE_FLAG_REMOTE = 0x8000;
inline constexpr std::uint32_t DRIVE_FLAG_AFTER_CDROM = 0x20000;
// Bits of our own, for disks of today's tools. The table's partitions do not keep to cylinders
// (a 1 MiB-aligned layout): the cylinder rules are hints only, free space is placed in MiB.
inline constexpr std::uint32_t DRIVE_FLAG_FREE_LAYOUT = 0x40000;
// Sector 0 is the protective table of a GUID partition table: the disk is shown as one record and
// its tables are never changed.
inline constexpr std::uint32_t DRIVE_FLAG_GPT = 0x80000;

// Placement units of today's tools: 1 MiB.
inline constexpr std::uint32_t kMiBSectors = 2048;

inline constexpr char kNoRemoteAddress[] = "000.000.000.000";

class DRIVE_INFO : public ENGINE_OBJECT {
 public:
  DRIVE_INFO();
  ~DRIVE_INFO();
  DRIVE_INFO(const DRIVE_INFO&) = delete;
  DRIVE_INFO& operator=(const DRIVE_INFO&) = delete;

  std::uint32_t GetFlags() const { return flags; }
  std::uint16_t GetRemoteDiskId() const { return remoteDiskId; }
  std::uint16_t GetSectorsPerTrack() const { return sectorsPerTrack; }
  std::uint32_t GetNtSignature() const { return ntSignature; }
  // The record's copy of the NT disk signature in the MBR (offset 440).
  void SetNtSignature(std::uint32_t signature) { ntSignature = signature; }
  // Replaces the disk's cache by a new one (slots, ways); the old cached sectors are dropped.
  ZKRESULT SetSectorCache(std::uint32_t slots, std::uint32_t ways);
  void DeleteSectorCache();

  DRIVE_INFO* next = nullptr;
  PI* firstPi = nullptr;
  std::uint32_t flags = 0;
  std::uint16_t diskNumber = 0;
  std::uint16_t driveParamWord = 0xFFFF;
  std::uint32_t cylinders = 0;
  std::uint16_t heads = 0;
  std::uint16_t sectorsPerTrack = 0;
  std::uint32_t tableCylinders = 0;
  std::uint16_t tableHeads = 0;
  std::uint16_t tableSectorsPerTrack = 0;
  std::uint32_t unit = 0;
  PI* extendedPi = nullptr;
  std::uint32_t chsLimitSectors = 0;
  std::uint32_t usableSectors = 0;
  std::uint32_t totalSectors = 0;
  std::uint32_t ntSignature = 0;
  ZKSock* remoteSocket = nullptr;
  std::uint16_t remoteDiskId = 0;
  char remoteAddress[16] = {};
  SECTOR_CACHE* sectorCache = nullptr;
};

// The process-wide default cache of new disk records: 0 slots (no cache) unless set; 4 ways.
void SetDefaultSectorCache(std::uint32_t slots, std::uint32_t ways);

ZKRESULT zkGetDiskList(DRIVE_INFO** head);
ZKRESULT zkGetDiskListEx(DRIVE_INFO** head, std::uint32_t ignored);
// The list head itself, for the disk open and close that build and empty it.
DRIVE_INFO*& DiskListHead();

// Unlinks the record, deletes its partition records and destroys it; ERR_BAD_POINTER when it is
// not in the list.
ZKRESULT RemoveDisk(DRIVE_INFO* disk);
// Whether the disk at this position of the list is reached over a socket (false when there is none).
bool IsDiskRemote(std::uint32_t position);
// Whether the partition's disk is reached over a socket.
bool IsRemoteDisk(const PI* pi);

// The units that free space and placement keep to: a track and a cylinder of the geometry on a
// disk laid out in cylinders, 1 MiB for both on a disk of today's tools.
std::uint32_t PlacementTrack(const DRIVE_INFO* disk);
std::uint32_t PlacementCylinder(const DRIVE_INFO* disk);
// Whether a partition ending before sector `end` reaches past cylinder 1023 of a disk laid out in
// cylinders, where a BIOS that boots by cylinder, head and sector may not start it. A disk laid
// out in MiB is booted by LBA: nothing on it is past that limit in this sense.
bool EndsPastBootCylinders(const DRIVE_INFO* disk, std::uint64_t end);

// Absolute sector -> CHS in the disk's partition-table geometry.
void LbaToChs(std::uint32_t sector, const DRIVE_INFO* disk, std::uint32_t* cylinder, std::uint16_t* head,
              std::uint16_t* sectorOut);
