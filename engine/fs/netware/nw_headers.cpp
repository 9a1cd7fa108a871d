#include "engine/fs/netware/nw_headers.h"

#include <cstring>

#include "disk/pi.h"

namespace {

// Reads the four copies at base + the given sectors and keeps the elected one.
ZKRESULT ReadBestCopy(zkhandle handle, const std::uint32_t (&sectors)[kNwHeaderCopies], std::uint32_t base,
                      const char* text, std::uint8_t out[kNwSectorSize], bool* found) {
  std::uint8_t copies[kNwHeaderCopies][kNwSectorSize];
  const std::uint8_t* pointers[kNwHeaderCopies];
  std::memset(out, 0, kNwSectorSize);
  *found = false;
  for (std::uint32_t i = 0; i < kNwHeaderCopies; ++i) {
    const std::uint64_t sector = std::uint64_t{base} + sectors[i];
    if (sector > 0xFFFFFFFFu) return ERR_SECTOR_OUT_OF_RANGE;
    if (ZKRESULT r = zkLogRead(handle, static_cast<std::uint32_t>(sector), copies[i], 1)) return r;
    pointers[i] = copies[i];
  }
  const int best = nwElectHeader(pointers, text);
  if (best < 0) return ZK_OK;
  std::memcpy(out, copies[best], kNwSectorSize);
  *found = true;
  return ZK_OK;
}

ZKRESULT WriteCopies(zkhandle handle, const std::uint32_t (&sectors)[kNwHeaderCopies], std::uint32_t base,
                     const void* sector) {
  for (std::uint32_t s : sectors)
    if (ZKRESULT r = zkLogWrite(handle, base + s, sector, 1)) return r;
  return ZK_OK;
}

// Runs a reader on a handle opened for the record.
template <typename F>
ZKRESULT WithHandle(PI* pi, F&& reader) {
  zkhandle handle = 0;
  if (ZKRESULT r = zkLogOpen(pi, &handle)) return r;
  const ZKRESULT r = reader(handle);
  zkLogClose(handle);
  return r;
}

}  // namespace

ZKRESULT nwReadHotfixSector(zkhandle handle, std::uint8_t out[kNwSectorSize], bool* found, std::uint32_t base) {
  return ReadBestCopy(handle, kNwHotfixSectors, base, kNwHotfixText, out, found);
}

ZKRESULT nwReadMirrorHeaderBest(zkhandle handle, std::uint8_t out[kNwSectorSize], bool* found, std::uint32_t base) {
  return ReadBestCopy(handle, kNwMirrorSectors, base, kNwMirrorText, out, found);
}

ZKRESULT nwHasDefTable(zkhandle handle, std::uint8_t out[kNwSectorSize], bool* found) {
  *found = false;
  if (ZKRESULT r = zkLogRead(handle, 0, out, 1)) return r;
  *found = nwIsDefSector(out);
  return ZK_OK;
}

ZKRESULT nwReadVdt(zkhandle handle, std::uint32_t dataStart, std::uint8_t out[kNwSectorSize]) {
  std::uint8_t copies[kNwHeaderCopies][kNwSectorSize];
  const std::uint8_t* pointers[kNwHeaderCopies];
  std::memset(out, 0, kNwSectorSize);
  for (std::uint32_t i = 0; i < kNwHeaderCopies; ++i) {
    const std::uint64_t sector = std::uint64_t{dataStart} + kNwVdtSectors[i];
    if (sector > 0xFFFFFFFFu) return ERR_SECTOR_OUT_OF_RANGE;
    if (ZKRESULT r = zkLogRead(handle, static_cast<std::uint32_t>(sector), copies[i], 1)) return r;
    pointers[i] = copies[i];
  }
  return nwMergeVdt(pointers, out);
}

ZKRESULT nwWriteVdt(zkhandle handle, std::uint32_t dataStart, const std::uint8_t table[kNwSectorSize]) {
  return WriteCopies(handle, kNwVdtSectors, dataStart, table);
}

ZKRESULT nwWriteHotfixHeader(zkhandle handle, RedirectInfoTable* header, std::uint32_t base) {
  header->updateCount = static_cast<std::uint16_t>(header->updateCount + 1);
  return WriteCopies(handle, kNwHotfixSectors, base, header);
}

ZKRESULT nwWriteMirrorHeader(zkhandle handle, NW_MIRROR_HEADER* header) {
  header->updateCount = static_cast<std::uint16_t>(header->updateCount + 1);
  header->secondCounter = static_cast<std::uint16_t>(header->secondCounter + 1);
  return WriteCopies(handle, kNwMirrorSectors, 0, header);
}

ZKRESULT nwReadVdtOfHandle(zkhandle handle, std::uint8_t out[kNwSectorSize]) {
  std::uint8_t sector[kNwSectorSize];
  bool found = false;
  if (ZKRESULT r = nwReadHotfixSector(handle, sector, &found)) return r;
  std::uint32_t dataStart = zk::LoadLE32(sector + offsetof(RedirectInfoTable, RedirectionAreaSize));
  if (dataStart == 0) {
    if (ZKRESULT r = nwHasDefTable(handle, sector, &found)) return r;
    if (!found || zk::LoadLE32(sector + offsetof(NW_DEF_SECTOR, partitionSize)) == 0) return ERR_NW_BAD_REDIR_AREA;
    dataStart = kNwDefTableDataStart;
  }
  return nwReadVdt(handle, dataStart, out);
}

ZKRESULT nwReadHotfixHeader(PI* pi, std::uint8_t* buffer) {
  std::memset(buffer, 0, kNwSectorSize);
  return WithHandle(pi, [&](zkhandle handle) {
    std::uint8_t sector[kNwSectorSize];
    bool found = false;
    const ZKRESULT r = nwReadHotfixSector(handle, sector, &found);
    if (r == ZK_OK) std::memcpy(buffer, sector, kNwHotfixShortSize);
    return r;
  });
}

ZKRESULT nwReadMirrorHeader(PI* pi, std::uint8_t* buffer) {
  std::memset(buffer, 0, kNwSectorSize);
  return WithHandle(pi, [&](zkhandle handle) {
    std::uint8_t sector[kNwSectorSize];
    bool found = false;
    const ZKRESULT r = nwReadMirrorHeaderBest(handle, sector, &found);
    if (r == ZK_OK) std::memcpy(buffer, sector, kNwMirrorShortSize);
    return r;
  });
}

ZKRESULT nwReadDefTableHeader(PI* pi, std::uint8_t* buffer) {
  std::memset(buffer, 0, kNwSectorSize);
  return WithHandle(pi, [&](zkhandle handle) {
    std::uint8_t sector[kNwSectorSize];
    bool found = false;
    const ZKRESULT r = nwHasDefTable(handle, sector, &found);
    if (r == ZK_OK && found) std::memcpy(buffer, sector, kNwDefTableShortSize);
    return r;
  });
}

ZKRESULT nwReadNssMediaExpand(PI* pi, std::uint32_t* sectors) {
  *sectors = 0;
  if (pi->sectorCount == 0) return ZK_OK;
  return WithHandle(pi, [&](zkhandle handle) {
    std::uint8_t sector[kNwSectorSize];
    const ZKRESULT r = zkLogRead(handle, pi->sectorCount - 1, sector, 1);
    if (r == ZK_OK) *sectors = nwNssExpandValue(sector);
    return r;
  });
}
