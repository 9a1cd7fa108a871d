/*
 * Moves whole sectors between memory and a disk, which is either remote or reached through the
 * local disk driver. A read takes what it can from the sector cache, fetches the rest, and then
 * lays pending table repairs and journalled writes over the result. A write passes the same two
 * holders in that order before it may reach the disk, and the cache then follows the outcome.
 * Zeroing follows the write path when the disk is remote or a journal is holding, and otherwise
 * goes straight to the platform's range call.
 */
#include "disk/phy_io.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "disk/disk_codes.h"
#include "disk/disk_model_hooks.h"
#include "disk/disk_switches.h"
#include "disk/drive_info.h"
#include "disk/held_table_repairs.h"
#include "disk/remote_disk.h"
#include "disk/sector_cache.h"
#include "disk/switch_journal.h"
#include "disk/zklib.h"
#include "foundation/debug_log.h"
#include "platform/disk/disk_services.h"

namespace {

// A disk may have no cache or one that is not valid; callers then go straight to the disk.
bool CacheUsable(const DRIVE_INFO* disk) { return disk->sectorCache && disk->sectorCache->IsValid(); }

// The caller splits the transfer, so count must not exceed kMaxSectorsPerCall. On false, the
// reason is in osError.
bool DriverTransfer(std::uint32_t code, const DRIVE_INFO* disk, std::uint32_t first, void* buffer,
                    std::uint32_t count, std::uint32_t* osError) {
  VXD_SECTOR_REQUEST request{};
  request.unit = disk->unit;
  request.firstSector = first;
  request.count = count;
  request.buffer = buffer;
  return DiskDeviceIoControl(DiskDriverHandle(), code, &request, sizeof(request), osError);
}

}  // namespace

ZKRESULT MapOsError(std::uint32_t e) {
  ZKRESULT r;
  switch (e) {
    case 0: r = ZK_OK; break;
    case 1: case 6: case 15: case 87: case 111: case 117: r = ERR_INVALID_OS_REQUEST; break;
    case 19: r = ERR_WRITE_PROTECTED; break;
    case 21: case 142: r = ERR_DRIVE_NOT_READY; break;
    case 23: r = ERR_DATA_CRC; break;
    case 27: r = ERR_SECTOR_NOT_FOUND; break;
    case 29: case 88: r = ERR_WRITE_FAULT; break;
    case 30: r = ERR_READ_FAULT; break;
    case 31: r = ERR_DRIVE_FAILURE; break;
    case 33: case 108: r = ERR_LOCK_VIOLATION; break;
    case 119: r = ERR_UNSUPPORTED_REQUEST; break;
    case 167: r = ERR_LOCK_DENIED; break;
    // Codes without a case stay distinguishable: 5, for example, becomes ERR_OS_ERROR_BASE + 5.
    default: r = e + ERR_OS_ERROR_BASE; break;
  }
  DbgPrint("\nOS Error %lu converted to %lu", e, r);
  return r;
}

static ZKRESULT ReadFromDisk(DRIVE_INFO* disk, std::uint32_t first, void* buffer, std::uint32_t count);

// The overlays touch only the caller's buffer, after the cache has been filled, so the cache never
// picks up pending data here. The journal comes last and wins where both cover a sector. A failed
// read returns before either overlay, even if they cover the range.
ZKRESULT phyRead(DRIVE_INFO* disk, std::uint32_t first, void* buffer, std::uint32_t count) {
  if (!disk || (!buffer && count > 0)) return ERR_INVALID_PARAMETER;
  // Writes a switch holds back are what the disk holds for its readers.
  const ZKRESULT r = ReadFromDisk(disk, first, buffer, count);
  if (r != ZK_OK) return r;
  // Table repairs held since the open are what the tables hold for the engine's readers.
  OverlayTableRepairs(disk, first, buffer, count);
  if (const HELD_WRITES* journal = HoldingSwitchJournal()) journal->OverlayRead(disk, first, buffer, count);
  return ZK_OK;
}

static ZKRESULT ReadFromDisk(DRIVE_INFO* disk, std::uint32_t first, void* buffer, std::uint32_t count) {
  auto* out = static_cast<std::uint8_t*>(buffer);
  // The cache fills both ends of the buffer and reports their lengths. With count 10, leading 3
  // and trailing 2, the disk read starts at first + 3, lands 3 sectors into the buffer and covers
  // 5 sectors; the last 2 are already in place.
  if (CacheUsable(disk) && count > 0) {
    std::uint32_t leading = 0, trailing = 0;
    disk->sectorCache->Read(out, first, count, &leading, &trailing);
    if (leading + trailing == count) return ZK_OK;
    first += leading;
    out += std::size_t{leading} * kSectorSize;
    count -= leading + trailing;
  }

  ZKRESULT result = ZK_OK;
  if (disk->flags & DRIVE_FLAG_REMOTE) {
    result = RemoteDiskRead(disk, first, out, count);
    if (result == ZK_OK && CacheUsable(disk)) disk->sectorCache->Insert(false, out, first, count);
  } else {
    while (count > 0) {
      const std::uint32_t chunk = std::min(count, kMaxSectorsPerCall);
      std::uint32_t osError = 0;
      if (!DriverTransfer(VXD_READ_SECTORS, disk, first, out, chunk, &osError)) {
        DbgPrint("phyRead: Error #%lu in VxD in read at sector %lu of disk %d for a count of %hu\n", osError, first,
                 disk->diskNumber, static_cast<std::uint16_t>(chunk));
        result = ERR_READ_FAULT;
        break;
      }
      if (CacheUsable(disk)) disk->sectorCache->Insert(false, out, first, chunk);
      first += chunk;
      out += std::size_t{chunk} * kSectorSize;
      count -= chunk;
    }
  }

  // Only the remote path can bring this code here, since a failed local transfer is already
  // ERR_READ_FAULT.
  if (result == ERR_DRIVE_FAILURE) result = ERR_READ_FAULT;
  // By now first, out and count describe only what was not read, so the zeros spare finished
  // chunks and cached ends. They are not put in the cache, so a later read tries the disk again.
  if (result != ZK_OK && DiskSwitchIsSet(SW_IRE)) {
    DbgPrint("phyRead: /IRE switch used to override read error for %d sectors starting at %d\n", count, first);
    std::memset(out, 0, std::size_t{count} * kSectorSize);
    result = ZK_OK;
  }
  return result;
}

ZKRESULT phyWrite(DRIVE_INFO* disk, std::uint32_t first, const void* buffer, std::uint32_t count) {
  if (!disk || (!buffer && count > 0)) return ERR_INVALID_PARAMETER;
  // This must come before the flush below: a write taken here is held and leaves the disk
  // untouched.
  if (HoldTableRepairWrite(disk, first, buffer, count)) return ZK_OK;
  // The work's first write to the disk takes the table repairs held since the open with it.
  if (ZKRESULT r = WriteHeldTableRepairs(disk)) return r;
  // When HoldWrite declines, the write carries on to the disk.
  if (HELD_WRITES* journal = HoldingSwitchJournal())
    if (journal->HoldWrite(disk, first, buffer, count)) return ZK_OK;
  if (disk->flags & DRIVE_FLAG_REMOTE) {
    ZKRESULT r = RemoteDiskWrite(disk, first, buffer, count);
    if (CacheUsable(disk)) {
      if (r == ZK_OK) disk->sectorCache->Insert(true, buffer, first, count);
      else disk->sectorCache->Invalidate(first, count);
    }
    return r;
  }
  const auto* in = static_cast<const std::uint8_t*>(buffer);
  do {
    const std::uint32_t chunk = std::min(count, kMaxSectorsPerCall);
    std::uint32_t osError = 0;
    if (!DriverTransfer(VXD_WRITE_SECTORS, disk, first, const_cast<std::uint8_t*>(in), chunk, &osError)) {
      DbgPrint("error #%lu in VxD in write at sector %lu of drive %d for a count of %u\n", osError, first,
               disk->diskNumber, chunk);
      // The failed request may have reached part of its range; what is still unwritten keeps its
      // old contents, but no cached copy of the range can be trusted now.
      if (CacheUsable(disk)) disk->sectorCache->Invalidate(first, count);
      return ERR_WRITE_FAULT;
    }
    // Caching chunk by chunk means a later failure invalidates only the failed chunk and what
    // follows it.
    if (CacheUsable(disk)) disk->sectorCache->Insert(true, in, first, chunk);
    count -= chunk;
    first += chunk;
    in += std::size_t{chunk} * kSectorSize;
  } while (count > 0);
  return ZK_OK;
}

// False means only that zeros cannot be promised, so the caller has to read. Remote disks, a
// holding journal, a held repair in the range and a zero count all give false.
bool phyReadsAsZeros(DRIVE_INFO* disk, std::uint32_t first, std::uint32_t count) {
  if (!disk || count == 0 || (disk->flags & DRIVE_FLAG_REMOTE) || HoldingSwitchJournal() ||
      TableRepairHeldIn(disk, first, count))
    return false;
  // The sector cache is written through: what the disk holds is what a read would give.
  return DiskRangeReadsAsZeros(disk->unit, first, count);
}

ZKRESULT phyZeroRange(DRIVE_INFO* disk, std::uint32_t first, std::uint32_t count) {
  if (!disk) return ERR_INVALID_PARAMETER;
  if (count == 0) return ZK_OK;
  // Repairs still held would be laid over later reads and hide the zeros, so they go to disk
  // first.
  if (ZKRESULT r = WriteHeldTableRepairs(disk)) return r;
  if ((disk->flags & DRIVE_FLAG_REMOTE) || HoldingSwitchJournal()) {
    // One zeroed buffer of the largest request, allocated once; its pages stay the kernel's zero page.
    static const std::vector<std::uint8_t> zeros(std::size_t{kMaxSectorsPerCall} * kSectorSize, 0);
    while (count > 0) {
      const std::uint32_t n = std::min(count, kMaxSectorsPerCall);
      // Going through phyWrite lets the journal hold the zeros and keeps the cache in step. A
      // failure leaves earlier pieces written.
      if (ZKRESULT r = phyWrite(disk, first, zeros.data(), n)) return r;
      first += n;
      count -= n;
    }
    return ZK_OK;
  }
  const std::uint32_t osError = ZeroDiskRange(disk->unit, first, count);
  // The cache forgets the range whatever the answer: a failed request may have zeroed part of it.
  if (CacheUsable(disk)) disk->sectorCache->Invalidate(first, count);
  if (osError != WIN_ERROR_SUCCESS) {
    DbgPrint("phyZeroRange: error #%lu at sector %lu of drive %d for a count of %u\n", osError, first, disk->diskNumber,
             count);
    return ERR_WRITE_FAULT;
  }
  return ZK_OK;
}

UNORDERED_WRITES::UNORDERED_WRITES() { BeginUnorderedWrites(); }
// The group belongs to an outer owner, so End on this object leaves it without reporting a write
// result.
UNORDERED_WRITES::UNORDERED_WRITES(PART_OF_OPEN_GROUP) : part_(true) { BeginUnorderedWrites(); }

ZKRESULT UNORDERED_WRITES::End() {
  if (!open_) return ZK_OK;
  // Cleared before the group is closed, so a second End does nothing and returns ZK_OK even if the
  // first one failed.
  open_ = false;
  if (part_) {
    LeaveUnorderedWrites();
    return ZK_OK;
  }
  return EndUnorderedWrites() == WIN_ERROR_SUCCESS ? ZK_OK : ERR_WRITE_FAULT;
}

// Leaves open_ alone, so End is still due afterwards.
ZKRESULT UNORDERED_WRITES::Sync() { return SyncUnorderedWrites() == WIN_ERROR_SUCCESS ? ZK_OK : ERR_WRITE_FAULT; }

// False covers both a failed query and a drive without the writeable flag. The remote flag is not
// checked, so the caller must pass a local disk, and not null.
bool LocalDiskWritable(const DRIVE_INFO* disk) {
  VXD_DRIVE_PARAMS params{};
  params.unit = disk->unit;
  std::uint32_t error = 0;
  return DiskDeviceIoControl(DiskDriverHandle(), VXD_GET_DRIVE_PARAMS, &params, sizeof(params), &error) &&
         (params.flags & VXD_DRIVE_WRITEABLE);
}
