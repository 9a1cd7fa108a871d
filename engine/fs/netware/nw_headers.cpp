/*
 * Reads and writes the repeated on-disk headers of a NetWare partition: a read elects or merges
 * one sector out of four copies, and a write goes to the four places in turn. Functions that take
 * a zkhandle work on a handle the caller has opened, while those that take a PI open one and close
 * it themselves. The volume definition table is found through the data start, which comes from the
 * hot-fix header or, failing that, from sector 0. Creation writes the mirror headers first, then
 * the tables, then the hot-fix headers. A static initialiser hands the readers to the disk layer
 * at program start.
 */
#include "engine/fs/netware/nw_headers.h"
#include "engine/fs/netware/nw_segment.h"
#include "engine/fs/netware/nw_volmgr.h"

#include <cstring>
#include <ctime>
#include <initializer_list>

#include "disk/disk_upcalls.h"
#include "disk/drive_info.h"
#include "disk/pi.h"
#include "engine/fs/netware/nw_redir.h"

namespace {

// Reads the four copies at base + the given sectors and keeps the elected one.
ZKRESULT ReadBestCopy(zkhandle handle, const std::uint32_t (&sectors)[kNwHeaderCopies], std::uint32_t base,
                      const char* text, std::uint8_t out[kNwSectorSize], bool* found) {
  std::uint8_t copies[kNwHeaderCopies][kNwSectorSize];
  const std::uint8_t* pointers[kNwHeaderCopies];
  // Zeroed before the first read, so an error or a failed election leaves zeros and not stale
  // bytes; nwReadVdtOfHandle relies on this.
  std::memset(out, 0, kNwSectorSize);
  *found = false;
  for (std::uint32_t i = 0; i < kNwHeaderCopies; ++i) {
    // The sum is made in 64 bits so that a high base is refused and does not wrap: 0xFFFFFFF0 + 32
    // is 0x100000010, which in 32 bits would read sector 0x10.
    const std::uint64_t sector = std::uint64_t{base} + sectors[i];
    if (sector > 0xFFFFFFFFu) return ERR_SECTOR_OUT_OF_RANGE;
    if (ZKRESULT r = zkLogRead(handle, static_cast<std::uint32_t>(sector), copies[i], 1)) return r;
    pointers[i] = copies[i];
  }
  const int best = nwElectHeader(pointers, text);
  // No electable copy is not an error: the result is ZK_OK, and *found alone tells the caller.
  if (best < 0) return ZK_OK;
  std::memcpy(out, copies[best], kNwSectorSize);
  *found = true;
  return ZK_OK;
}

// Stops at the first failing write, so the copies before it are new and those after it keep their
// old contents. The buffer must hold a whole sector.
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
  // The reader's result is kept until the handle is closed, so a failing reader does not leak it.
  // Readers must return normally and not close the handle themselves.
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
  // The caller's buffer receives sector 0 whether or not the marker is there, so its contents mean
  // nothing until *found is checked.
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
  // Unlike the hot-fix and mirror headers, no single copy is picked here: all four must have been
  // read, as the merge takes them together.
  return nwMergeVdt(pointers, out);
}

ZKRESULT nwWriteVdt(zkhandle handle, std::uint32_t dataStart, const std::uint8_t table[kNwSectorSize]) {
  return WriteCopies(handle, kNwVdtSectors, dataStart, table);
}

ZKRESULT nwWriteHotfixHeader(zkhandle handle, RedirectInfoTable* header, std::uint32_t base) {
  // The count is raised in the caller's structure before the write and stays raised if the write
  // fails. It is 16 bits wide, so 65535 is followed by 0.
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
  // The found flag needs no test: without a hot-fix header the sector is all zeros, so the size
  // loads as 0 and the sector 0 path is taken.
  std::uint32_t dataStart = zk::LoadLE32(sector + offsetof(RedirectInfoTable, RedirectionAreaSize));
  if (dataStart == 0) {
    if (ZKRESULT r = nwHasDefTable(handle, sector, &found)) return r;
    if (!found || zk::LoadLE32(sector + offsetof(NW_DEF_SECTOR, partitionSize)) == 0) return ERR_NW_BAD_REDIR_AREA;
    dataStart = kNwDefTableDataStart;
  }
  return nwReadVdt(handle, dataStart, out);
}

ZKRESULT nwReadHotfixHeader(PI* pi, std::uint8_t* buffer) {
  // The buffer must have room for a full sector although only the short header is copied. Clearing
  // it before the open means a failed open also leaves zeros.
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
    // Here found must be tested, since nwHasDefTable fills the sector even without the marker.
    if (r == ZK_OK && found) std::memcpy(buffer, sector, kNwDefTableShortSize);
    return r;
  });
}

// Runs during static initialisation, when globals of other source files may not be constructed
// yet, so nothing called from here may depend on them.
void RegisterNetWareHeaderReaders() {
  NETWARE_HEADER_READERS readers;
  readers.hotfix = &nwReadHotfixHeader;
  readers.defTable = &nwReadDefTableHeader;
  readers.mirror = &nwReadMirrorHeader;
  SetNetWareHeaderReaders(readers);
  RegisterNetWareSegmentLists();
  RegisterNetWareVolumeManager();
}

namespace {
// Programs that link the NetWare layer answer the disk layer's header reads from their start.
const bool g_headerReadersRegistered = (RegisterNetWareHeaderReaders(), true);
}  // namespace

ZKRESULT nwReadNssMediaExpand(PI* pi, std::uint32_t* sectors) {
  *sectors = 0;
  // An empty partition has no last sector; sectorCount - 1 would wrap to 0xFFFFFFFF.
  if (pi->sectorCount == 0) return ZK_OK;
  return WithHandle(pi, [&](zkhandle handle) {
    std::uint8_t sector[kNwSectorSize];
    const ZKRESULT r = zkLogRead(handle, pi->sectorCount - 1, sector, 1);
    if (r == ZK_OK) *sectors = nwNssExpandValue(sector);
    return r;
  });
}

ZKRESULT nwCreatePartitionHeaders(PI* pi, std::uint32_t sectorsPerBlock, std::uint32_t* areaSize, std::uint32_t base) {
  const std::uint32_t n = sectorsPerBlock;
  // The shift and mask below need a power of two: 8 & 7 is 0 and passes, 12 & 11 is 8 and is
  // refused. The limit of 128 lets the value fit its byte field.
  if (n == 0 || n > 128 || (n & (n - 1)) != 0) return ERR_NW_BLOCK_SIZE;
  // The default is worked out in units of eight sectors: for 80000 sectors the helper gets 10000,
  // and an answer of 100 would become 800 sectors.
  std::uint32_t s = *areaSize ? *areaSize : nwDefaultRedirAreaSize(pi->sectorCount / 8) * 8;
  // An area without room for its first table block holds nothing.
  if (s < kNwFirstTableSector + n || std::uint64_t{base} + s > pi->sectorCount) return ERR_NW_NO_TABLE_ROOM;
  const std::uint32_t id = pi->serial ? pi->serial : nwNewPartitionId();
  std::uint8_t shift = 0;
  while ((1u << shift) < n) ++shift;

  RedirectInfoTable hotfix{};
  std::memcpy(hotfix.text, kNwHotfixText, 8);
  hotfix.partitionId = id;
  hotfix.updateCount = 1;
  hotfix.sectorsPerBlock = static_cast<std::uint8_t>(n);
  // With 8 sectors per block the complement is 0xF8, the shift 3 and the mask 7.
  hotfix.blockComplement = static_cast<std::uint8_t>(0x100 - n);
  hotfix.blockShift = shift;
  hotfix.blockMask = static_cast<std::uint8_t>(n - 1);
  hotfix.RedirectionAreaSize = s;
  // The partition is rounded down to whole groups of eight sectors first: 100005 sectors with an
  // area of 1000 give 100000 - 1000 = 99000.
  hotfix.dataAreaSize = (pi->sectorCount & ~7u) - s;
  // Placed before the handle is opened, so a refusal leaves the disk untouched.
  if (ZKRESULT r = nwPlaceTables(&hotfix)) return r;

  zkhandle handle = 0;
  if (ZKRESULT r = zkLogOpen(pi, &handle)) return r;
  NW_MIRROR_HEADER mirror{};
  std::memcpy(mirror.text, kNwMirrorText, 8);
  mirror.partitionId = id;
  mirror.updateCount = 1;
  mirror.sectorsPerBlock = hotfix.sectorsPerBlock;
  mirror.blockComplement = hotfix.blockComplement;
  mirror.blockShift = hotfix.blockShift;
  mirror.blockMask = hotfix.blockMask;
  mirror.secondCounter = 1;
  mirror.constant8144 = 8144;
  mirror.idPlusNine = id + 9;
  // The partition starts as a set of one, with its own id in slot 0 and the other slots 0.
  mirror.members[0] = id;
  std::uint32_t failed = 0;
  for (std::uint32_t i = 0; i < kNwHeaderCopies; ++i) {
    if (zkLogWrite(handle, base + kNwMirrorSectors[i], &mirror, 1) != ZK_OK) {
      // One bit per copy, carried by the copies written after the failure: if copy 1 fails, copies
      // 2 and 3 are written with the value 2. Only 0xF, all four failed, stops the creation.
      failed |= 1u << i;
      mirror.failedCopies = static_cast<std::uint8_t>(failed);
    }
  }
  ZKRESULT result = failed == 0xF ? ERR_NW_SYSTEM_AREA_BAD : ZK_OK;
  if (result == ZK_OK) {
    // Both tables: every entry free but the system blocks (the first 160 sectors, the header
    // copies and the table blocks themselves). A failed table write does not stop the creation.
    RedirectTable redirect(pi, hotfix);
    ErrorTable errors(pi, hotfix);
    result = redirect.Allocate();
    if (result == ZK_OK) result = errors.Allocate();
    if (result == ZK_OK) {
      auto mark = [&](std::uint32_t block) {
        if (block < redirect.getEntries()) {
          redirect.setEntry(block, kNwEntrySystem);
          errors.setEntry(block, kNwEntrySystem);
        }
      };
      for (std::uint32_t b = 0; b < kNwFirstTableSector / n; ++b) mark(b);
      // The loop above covers whole blocks only, so the headers need marks of their own. With 64
      // sectors per block it marks blocks 0 and 1 (160 / 64 = 2), while the copies at sectors 128
      // and 129 lie in block 2.
      for (std::uint32_t i = 0; i < kNwHeaderCopies; ++i) {
        mark(kNwHotfixSectors[i] / n);
        mark(kNwMirrorSectors[i] / n);
      }
      for (std::uint32_t t = 0, used = nwTablesInUse(hotfix); t < used; ++t) {
        const NW_TABLE_LOCATION& e = hotfix.Tables[t];
        for (std::uint32_t sector : {std::uint32_t{e.RedirectionTable}, std::uint32_t{e.errorTable},
                                     std::uint32_t{e.redirectionCopy}, std::uint32_t{e.errorCopy}})
          mark(sector / n);
      }
      redirect.write(hotfix, 0, base);
      errors.write(hotfix, 0, base);
    }
  }
  if (result == ZK_OK) {
    failed = 0;
    // Written last, so a creation that stopped at the mirror headers or at a table allocation has
    // put down no new hot-fix header.
    for (std::uint32_t i = 0; i < kNwHeaderCopies; ++i) {
      if (zkLogWrite(handle, base + kNwHotfixSectors[i], &hotfix, 1) != ZK_OK) {
        failed |= 1u << i;
        hotfix.failedCopies = static_cast<std::uint16_t>(failed);
      }
    }
    if (failed == 0xF) result = ERR_NW_SYSTEM_AREA_BAD;
  }
  zkLogClose(handle);
  // The caller's size changes only on success; after an error it still holds what was asked for.
  if (result == ZK_OK) *areaSize = s;
  return result;
}

ZKRESULT nwClearPartitionHeaders(PI* pi) {
  return WithHandle(pi, [&](zkhandle handle) {
    std::uint8_t sector[kNwSectorSize] = {};
    zk::StoreLE16(sector + 14, 1);
    if (ZKRESULT r = WriteCopies(handle, kNwHotfixSectors, 0, sector)) return r;
    // The buffer is reused, so this replaces the hot-fix counter of 1 before the mirror copies are
    // written. A failed hot-fix write returns earlier and leaves the mirror copies as they were.
    zk::StoreLE16(sector + 14, 2);
    zk::StoreLE16(sector + 22, 1);
    return WriteCopies(handle, kNwMirrorSectors, 0, sector);
  });
}
