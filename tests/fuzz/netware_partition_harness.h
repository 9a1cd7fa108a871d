// A hostile NetWare partition held in an image file, run through what the engine does with one on
// open: the recovery of a cut hot-fix area resize (from the resize record, whose CRC the harness
// makes right so that the fields themselves are what is hostile), the partition's layout and
// volume checks (headers, redirection tables, definition table, volume FATs and directories) and
// the resize limits of the partition and of each segment. Each must answer without reading or
// writing outside its buffers and without running away on a size field.
//
// Input: byte 0 picks what the record names (bit 0: a record is written; bits 1 and 2: its old
// and new hot-fix sizes are the header's; bits 3 and 4: its home CRCs before and after are those
// of the present table; bit 5: its data starts follow its area sizes; bit 6: its homes after are
// the present ones moved by its shift); bytes 1..33 are the record's fields (type, old and new area size, old
// and new data start, home shift, homes before and after); then records of 7 bytes: a region
// (low two bits: the partition's first 256 sectors, its first MiB, anywhere in it), an offset
// into the region (u32) and a 16-bit value written there before the disk is opened.
//
// A resize that keeps the partition's end is cut once, right after its record is written (the
// partition marked, the new head not yet laid); the record of that cut is then changed field by
// field (EndKeptChanges) and written back, with its CRC made right, where the cut left it, and
// the recovery runs over the disk.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "disk/disk_upcalls.h"
#include "disk/drive_info.h"
#include "disk/netware_resize_marker.h"
#include "disk/partition_handles.h"
#include "disk/pi.h"
#include "disk/zklib.h"
#include "engine/fs/filesystem.h"
#include "engine/fs/netware/netw_limits.h"
#include "engine/fs/netware/netwpart_volume.h"
#include "engine/fs/netware/netwsi_limits.h"
#include "engine/fs/netware/nw_headers.h"
#include "engine/fs/netware/nw_redir.h"
#include "engine/fs/netware/nw_resize_recovery.h"
#include "engine/fs/netware/nw_segment.h"
#include "engine/fs/netware/nw_volmgr.h"
#include "engine/fs/netware/nw_volume.h"
#include "foundation/endian.h"
#include "foundation/error_mgr.h"
#include "platform/disk/disk_services.h"

namespace nwfuzz {

inline constexpr std::size_t kRecordFields = 33;  // bytes 1..33 of the input
inline constexpr std::size_t kPatchSize = 7;

// Writes the input's patches into the image of a disk whose first table entry is the partition.
inline void PatchImage(const std::string& image, const std::uint8_t* data, std::size_t size) {
  const int fd = ::open(image.c_str(), O_RDWR);
  if (fd < 0) return;
  std::uint8_t mbr[512] = {};
  const off_t bytes = ::lseek(fd, 0, SEEK_END);
  if (::pread(fd, mbr, sizeof mbr, 0) == 512 && bytes > 0) {
    const std::uint64_t start = std::uint64_t{zk::LoadLE32(mbr + 446 + 8)} * 512;
    const std::uint64_t length = std::uint64_t{zk::LoadLE32(mbr + 446 + 12)} * 512;
    const std::uint64_t windows[3] = {256 * 512, 1u << 20, length};
    for (std::size_t at = 1 + kRecordFields; at + kPatchSize <= size && start + length <= std::uint64_t(bytes);
         at += kPatchSize) {
      const std::uint64_t window = std::min(length, windows[data[at] % 3]);
      if (window < 2) break;
      const std::uint64_t offset = start + zk::LoadLE32(data + at + 1) % (window - 1);
      ::pwrite(fd, data + at + 5, 2, static_cast<off_t>(offset));
    }
  }
  ::close(fd);
}

// What became of the recovery: not run (no record), left marked, or recovered.
enum class RECOVERY { None, LeftMarked, Recovered };

// The record the input asks for, written at its place in the partition, then the recovery.
inline RECOVERY RecoverWithRecord(PI* pi, const std::uint8_t* data, std::size_t size) {
  if (size < 1 + kRecordFields || !(data[0] & 1)) return RECOVERY::None;
  const std::uint8_t* f = data + 1;
  NW_RESIZE_RECORD record;
  record.oldType = f[0];
  record.oldAreaSize = zk::LoadLE32(f + 1);
  record.newAreaSize = zk::LoadLE32(f + 5);
  record.oldDataStart = zk::LoadLE32(f + 9);
  record.newDataStart = zk::LoadLE32(f + 13);
  record.homeShift = static_cast<std::int32_t>(zk::LoadLE32(f + 17));
  record.homesBefore = zk::LoadLE32(f + 21);
  record.homesAfter = zk::LoadLE32(f + 25);
  {
    RedirectionArea area(pi, 0);
    if (area.loadHeader() == ZK_OK) {
      if (data[0] & 2) record.oldAreaSize = area.getRedirectionAreaSize();
      if (data[0] & 4) record.newAreaSize = area.getRedirectionAreaSize();
      if (data[0] & 0x20) {
        record.oldDataStart = area.getStartSector() + record.oldAreaSize;
        record.newDataStart = area.getStartSector() + record.newAreaSize;
      }
      RedirectTable* table = nullptr;
      if ((data[0] & 0x58) && area.getRedirectTable(&table) == ZK_OK && table) {
        if (data[0] & 8) record.homesBefore = nwHomesCrc(*table, 0);
        if (data[0] & 0x10) record.homesAfter = nwHomesCrc(*table, 0);
        if (data[0] & 0x40) record.homesAfter = nwHomesCrc(*table, record.homeShift);
      }
    }
  }
  zkhandle handle = 0;
  if (zkLogOpen(pi, &handle) != ZK_OK) return RECOVERY::None;
  nwReadVdtOfHandle(handle, record.oldTable);
  std::memcpy(record.newTable, record.oldTable, sizeof record.newTable);
  std::uint8_t sectors[kNwResizeRecordSectors * 512];
  BuildNwResizeRecord(record, sectors);
  const bool written = pi->sectorCount >= kNwResizeRecordSector + kNwResizeRecordSectors &&
                       zkLogWrite(handle, kNwResizeRecordSector, sectors, kNwResizeRecordSectors) == ZK_OK;
  zkLogClose(handle);
  // The recovery runs under the partition's lock, as the engine runs it.
  if (!written || zkLogOpen(pi, &handle) != ZK_OK) return RECOVERY::None;
  bool recovered = false;
  if (zkLogLock(handle) == ZK_OK) {
    nwRecoverInterruptedResize(pi, &recovered);
    zkLogUnlock(handle, 0);
  }
  zkLogClose(handle);
  return recovered ? RECOVERY::Recovered : RECOVERY::LeftMarked;
}

// The checks and limits of the partition and its volumes.
inline void CheckPartition(PI* pi) {
  FILESYSTEM* fs = nullptr;
  if (OpenFileSystem(pi, &fs, 0, FS_NETWARE) != ZK_OK || !fs) return;
  auto* part = dynamic_cast<NETWPART_VOLUME*>(fs);
  if (part && part->InitIfNeeded() == ZK_OK) {
    ZKERRORMGR mgr;
    part->validate(&mgr, 0);
    NETWPART_LIMITS limits;
    part->getResizeLimits(&limits);
    for (NetW_Segment* s = pi->si; s; s = s->nextInPartition) {
      NETWSI_LIMITS segment(s, 0);
      s->getLimits(&segment, part);
      std::uint32_t least = 0;
      s->getMinSectors(&least);
    }
  }
  CloseFileSystem(fs);
}

// Patches the image, opens it as the only (writable) disk and runs the recovery and the checks
// over its first NetWare partition.
inline RECOVERY RunNetWareImage(const std::string& image, const std::uint8_t* data, std::size_t size) {
  RECOVERY result = RECOVERY::None;
  PatchImage(image, data, size);
  std::vector<DISK_MAP_ENTRY> map(1);
  map[0].path = image;
  map[0].writable = true;
  UseDiskMap(&map);
  if (zkLibOpen() == ZK_OK) {
    DRIVE_INFO* disk = nullptr;
    zkGetDiskList(&disk);
    PI* found = nullptr;
    for (PI* pi = disk ? disk->firstPi : nullptr; pi && !found; pi = pi->next)
      if (pi->typeByte == 0x65 || pi->typeByte == 0x69 || pi->typeByte == 0x3C) found = pi;
    if (found) {
      result = RecoverWithRecord(found, data, size);
      CheckPartition(found);
    }
    NwVolMgr::clear();
    zkLibClose();
  }
  UseDiskMap(nullptr);
  return result;
}

// ---- End-kept resize records ----

// The cut image, its record and where the record lies in it (in sectors).
struct END_KEPT_CUT {
  NW_RESIZE_RECORD record;
  std::uint64_t at = 0;
};

// Opens the image as the only disk (writable) and hands the first NetWare partition (or the one
// marked work under way) to f; false when there is none.
template <typename F>
inline bool WithNetWarePartition(const std::string& image, F&& f) {
  std::vector<DISK_MAP_ENTRY> map(1);
  map[0].path = image;
  map[0].writable = true;
  UseDiskMap(&map);
  bool found = false;
  if (zkLibOpen() == ZK_OK) {
    DRIVE_INFO* disk = nullptr;
    zkGetDiskList(&disk);
    for (PI* pi = disk ? disk->firstPi : nullptr; pi && !found; pi = pi->next)
      if (pi->typeByte == 0x65 || pi->typeByte == 0x69 || pi->typeByte == 0x3C) {
        found = true;
        f(pi);
      }
    NwVolMgr::clear();
    zkLibClose();
  }
  UseDiskMap(nullptr);
  return found;
}

// The end-kept record in the image at the first sector `first` of the partition's old extent (at
// its sector 40, else 8); false when there is none.
inline bool ReadEndKeptRecord(const std::string& image, std::uint64_t first, END_KEPT_CUT* cut) {
  const int fd = ::open(image.c_str(), O_RDONLY);
  if (fd < 0) return false;
  bool found = false;
  for (std::uint32_t sector : {kNwResizeRecordSector, kNwResizeRecordOtherSector}) {
    std::uint8_t bytes[kNwResizeRecordSectors * 512];
    if (found || ::pread(fd, bytes, sizeof bytes, static_cast<off_t>((first + sector) * 512)) != sizeof bytes) continue;
    if (ReadNwResizeRecord(bytes, &cut->record) && cut->record.kind == kNwResizeKindEndKept &&
        cut->record.recordAt == sector) {
      cut->at = first + sector;
      found = true;
    }
  }
  ::close(fd);
  return found;
}

// Resizes the image's NetWare partition to `size` sectors with its end kept (its start moving
// into the free space from 1 MiB on, or up into its head), cut after the first write that leaves
// a record: the image keeps that cut. False when no cut leaves one.
inline bool CutEndKeptResize(const std::string& image, std::uint32_t size, END_KEPT_CUT* cut) {
  const std::string pristine = image + ".pristine";
  std::error_code error;
  std::filesystem::copy_file(image, pristine, std::filesystem::copy_options::overwrite_existing, error);
  if (error) return false;
  bool found = false;
  for (std::int64_t budget = 1; budget < 64 && !found; ++budget) {
    std::filesystem::copy_file(pristine, image, std::filesystem::copy_options::overwrite_existing, error);
    std::uint64_t first = 0;
    ClearDiskFaults();
    const bool resized = WithNetWarePartition(image, [&](PI* pi) {
      first = pi->startSector;
      FILESYSTEM* fs = nullptr;
      if (OpenFileSystem(pi, &fs, 0, FS_NETWARE) != ZK_OK || !fs) return;
      auto* part = dynamic_cast<NETWPART_VOLUME*>(fs);
      NETWPART_LIMITS limits;
      if (part && part->InitIfNeeded() == ZK_OK && part->getResizeLimits(&limits) == ZK_OK) {
        limits.SetMoveRange(2048, 0);
        limits.SetAnchorRight();
        limits.SetSize(size, 0);
        SetWriteBudget(budget);
        if (limits.GetSize() == size) part->resize(&limits, false, nullptr);
        ClearDiskFaults();
      }
      CloseFileSystem(fs);
    });
    ClearDiskFaults();
    if (!resized) break;
    found = ReadEndKeptRecord(image, first, cut) && cut->record.oldStart == first;
  }
  std::filesystem::remove(pristine, error);
  return found;
}

// Changes to an end-kept record, 6 bytes each: a field (bit 7: the value is added, not put), an
// extra byte (a carried block's number, a byte offset / 2 in a sector) and a u32 value.
inline constexpr std::size_t kEndKeptChangeSize = 6;
inline void EndKeptChanges(NW_RESIZE_RECORD* r, const std::uint8_t* data, std::size_t size) {
  for (std::size_t at = 0; at + kEndKeptChangeSize <= size; at += kEndKeptChangeSize) {
    const bool add = (data[at] & 0x80) != 0;
    const std::uint8_t extra = data[at + 1];
    const std::uint32_t v = zk::LoadLE32(data + at + 2);
    const auto put32 = [&](std::uint32_t& field) { field = add ? field + v : v; };
    const auto put8 = [&](std::uint8_t& field) { field = static_cast<std::uint8_t>(add ? field + v : v); };
    NW_CARRIED_BLOCK& carried = r->carried[extra % kNwMaxCarriedBlocks];
    switch ((data[at] & 0x7F) % 18) {
      case 0: put8(r->oldType); break;
      case 1: put8(r->sectorsPerBlock); break;
      case 2: put8(r->tableCopy); break;
      case 3: put32(r->oldStart); break;
      case 4: put32(r->newStart); break;
      case 5: put32(r->newSize); break;
      case 6: put32(r->newAreaSize); break;
      case 7: put32(r->newDataStart); break;
      case 8: put32(r->newDataSize); break;
      case 9: put32(r->partitionId); break;
      case 10: put32(r->recordAt); break;
      case 11: r->carriedCount = std::min<std::uint32_t>(add ? r->carriedCount + v : v, kNwMaxCarriedBlocks); break;
      case 12: put32(carried.index); break;
      case 13: put32(carried.value); break;
      case 14: put32(carried.errors); break;
      case 15: put32(carried.crc); break;
      case 16: zk::StoreLE32(r->newTable + (2u * extra) % 509, v); break;
      default: zk::StoreLE32(r->definition + (2u * extra) % 509, v); break;
    }
  }
}

// Writes the record at sector `at` of the image (its CRC made right) and runs the recovery over
// the disk's NetWare partition under its lock, as the engine runs it.
inline RECOVERY RecoverEndKept(const std::string& image, const NW_RESIZE_RECORD& record, std::uint64_t at) {
  std::uint8_t bytes[kNwResizeRecordSectors * 512];
  BuildNwResizeRecord(record, bytes);
  const int fd = ::open(image.c_str(), O_RDWR);
  if (fd < 0) return RECOVERY::None;
  const bool written = ::pwrite(fd, bytes, sizeof bytes, static_cast<off_t>(at * 512)) == sizeof bytes;
  ::close(fd);
  if (!written) return RECOVERY::None;
  RECOVERY result = RECOVERY::None;
  WithNetWarePartition(image, [&](PI* pi) {
    zkhandle handle = 0;
    if (zkLogOpen(pi, &handle) != ZK_OK) return;
    bool recovered = false;
    if (zkLogLock(handle) == ZK_OK) {
      nwRecoverInterruptedResize(pi, &recovered);
      zkLogUnlock(handle, 0);
      result = recovered ? RECOVERY::Recovered : RECOVERY::LeftMarked;
    }
    zkLogClose(handle);
    CheckPartition(pi);
  });
  return result;
}

}  // namespace nwfuzz
