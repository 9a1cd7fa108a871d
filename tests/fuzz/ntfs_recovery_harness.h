// A hostile NTFS partition held in an image file, run through the recovery of a cut resize: the
// resize marker in the partition's last sector and the record journal it names, whose CRCs the
// harness makes right so that their fields are what is hostile, over a volume the input may also
// change. The recovery must answer without reading or writing outside its buffers or the
// partition and without running away on a size field.
//
// Input: byte 0 picks what is written (bit 0: a marker; bit 1: a journal at the marker's place;
// bit 2: the marker's old size is the partition's; bit 3: its new size lies below the partition's;
// bit 4: the journal lies below the marker; bit 5: the journal's targets lie in the partition);
// bytes 1..61 are the fields (marker: old and new size, journal sector and length, type; journal:
// record, sector count, eight targets; a 16-bit value and its offset in the journal's image);
// then records of 7 bytes: a region (the partition's first 64 KiB, its first 4 MiB, anywhere in
// it), an offset into it (u32) and a 16-bit value written there before the disk is opened.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "disk/drive_info.h"
#include "disk/move_marker.h"
#include "disk/partition_handles.h"
#include "disk/pi.h"
#include "disk/zklib.h"
#include "engine/fs/ntfs/ntfs_resize.h"
#include "foundation/endian.h"
#include "platform/disk/disk_services.h"

namespace ntfsfuzz {

inline constexpr std::size_t kFields = 61;  // bytes 1..61 of the input
inline constexpr std::size_t kPatchSize = 7;
inline constexpr std::uint32_t kTargets = 8;

inline void PatchImage(const std::string& image, const std::uint8_t* data, std::size_t size) {
  const int fd = ::open(image.c_str(), O_RDWR);
  if (fd < 0) return;
  std::uint8_t mbr[512] = {};
  const off_t bytes = ::lseek(fd, 0, SEEK_END);
  if (::pread(fd, mbr, sizeof mbr, 0) == 512 && bytes > 0) {
    const std::uint64_t start = std::uint64_t{zk::LoadLE32(mbr + 446 + 8)} * 512;
    const std::uint64_t length = std::uint64_t{zk::LoadLE32(mbr + 446 + 12)} * 512;
    const std::uint64_t windows[3] = {64 << 10, 4 << 20, length};
    for (std::size_t at = 1 + kFields; at + kPatchSize <= size && start + length <= std::uint64_t(bytes);
         at += kPatchSize) {
      const std::uint64_t window = std::min(length, windows[data[at] % 3]);
      if (window < 2) break;
      const std::uint64_t offset = start + zk::LoadLE32(data + at + 1) % (window - 1);
      ::pwrite(fd, data + at + 5, 2, static_cast<off_t>(offset));
    }
  }
  ::close(fd);
}

// The marker and journal the input asks for, written through the partition's handle.
inline void WriteMarker(PI* pi, const std::uint8_t* data, std::size_t size) {
  if (size < 1 + kFields || !(data[0] & 1) || pi->sectorCount < 4) return;
  const std::uint8_t flags = data[0];
  const std::uint8_t* f = data + 1;
  const std::uint32_t count = pi->sectorCount;
  std::uint32_t oldSectors = zk::LoadLE32(f), newSectors = zk::LoadLE32(f + 4);
  std::uint32_t journalSector = zk::LoadLE32(f + 8), journalSectors = zk::LoadLE32(f + 12);
  if (flags & 4) oldSectors = count;
  if (flags & 8) newSectors = count - 1 - newSectors % (count - 2);
  if (flags & 0x10) {
    journalSectors = 2 + journalSectors % (kTargets + 1);
    journalSector = count > journalSectors + 1 ? (count - 1 - journalSectors) - journalSector % (count - 1 - journalSectors) : 0;
  }
  zkhandle h = 0;
  if (zkLogOpen(pi, &h) != ZK_OK) return;
  std::uint8_t marker[512] = {};
  std::memcpy(marker, "ZKNTRSZ1", 8);
  zk::StoreLE32(marker + 8, oldSectors);
  zk::StoreLE32(marker + 12, newSectors);
  zk::StoreLE32(marker + 16, journalSector);
  zk::StoreLE32(marker + 20, journalSectors);
  marker[24] = f[16];
  zk::StoreLE32(marker + 508, MoveMarkerCrc(marker, 508));
  zkLogWrite(h, count - 1, marker, 1);
  if (flags & 2) {
    const std::uint32_t n = std::clamp<std::uint32_t>(zk::LoadLE32(f + 21), 1, kTargets);
    std::vector<std::uint8_t> journal(std::size_t{n + 1} * 512, 0);
    std::memcpy(journal.data(), "ZKNTJRN1", 8);
    zk::StoreLE32(journal.data() + 8, zk::LoadLE32(f + 17));
    zk::StoreLE32(journal.data() + 12, zk::LoadLE32(f + 21));
    for (std::uint32_t i = 0; i < kTargets; ++i) {
      std::uint32_t target = zk::LoadLE32(f + 25 + 4 * i);
      if (flags & 0x20) target %= count;
      zk::StoreLE32(journal.data() + 16 + 4 * i, target);
      // The image is what the target holds now, with the input's word in it.
      if (i < n && target < count) zkLogRead(h, target, journal.data() + std::size_t{i + 1} * 512, 1);
    }
    const std::size_t at = 512 + zk::LoadLE16(f + 57) % (std::size_t{n} * 512 - 1);
    std::memcpy(journal.data() + at, f + 59, 2);
    zk::StoreLE32(journal.data() + 508,
                  MoveMarkerCrcContinue(MoveMarkerCrc(journal.data(), 508), journal.data() + 512, std::size_t{n} * 512));
    if (std::uint64_t{journalSector} + n + 1 <= count) zkLogWrite(h, journalSector, journal.data(), n + 1);
  }
  zkLogClose(h);
}

// Patches the image, opens it as the only (writable) disk and recovers its first partition.
inline void RunNtfsImage(const std::string& image, const std::uint8_t* data, std::size_t size) {
  PatchImage(image, data, size);
  std::vector<DISK_MAP_ENTRY> map(1);
  map[0].path = image;
  map[0].writable = true;
  UseDiskMap(&map);
  if (zkLibOpen() == ZK_OK) {
    DRIVE_INFO* disk = nullptr;
    zkGetDiskList(&disk);
    PI* pi = disk ? disk->firstPi : nullptr;
    while (pi && pi->typeByte != 0x07 && pi->typeByte != 0x3C) pi = pi->next;
    if (pi) {
      WriteMarker(pi, data, size);
      // The recovery runs under the partition's lock, as the engine runs it.
      zkhandle h = 0;
      if (zkLogOpen(pi, &h) == ZK_OK) {
        bool recovered = false;
        if (zkLogLock(h) == ZK_OK) {
          ntfsRecoverInterrupted(pi, &recovered);
          zkLogUnlock(h, 0);
        }
        zkLogClose(h);
      }
    }
    zkLibClose();
  }
  UseDiskMap(nullptr);
}

}  // namespace ntfsfuzz
