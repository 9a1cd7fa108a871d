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
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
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

}  // namespace nwfuzz
