// hpfsRecoverInterrupted: an HPFS volume whose resize was cut short, made whole again.
//
// A grow leaves its marker at the partition's new last sector: before the super block took the new
// size the grow is rolled back (the partition gets its old size and the boot sector its old total);
// after it the grow is finished (the hot-fix area for the new size, the super and spare blocks).
// A shrink leaves no marker: its moves copy before they switch, so the volume is whole at the size
// its super block names. Either way the back pointers are then made to follow their owners (the
// relocation walk, moving nothing), and the band bitmaps and the directory band's bitmap are
// rebuilt from the sectors the structures claim, which gives back what the cut left allocated and
// unnamed. Only a volume our check then finds whole gets its signature and its type back; any
// other stays marked.
#include "engine/fs/hpfs/hpfs_recover.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>
#include <vector>

#include "disk/partition_tables.h"
#include "disk/pi.h"
#include "engine/fs/hpfs/hpfs_check.h"
#include "engine/fs/hpfs/hpfs_layout.h"
#include "engine/fs/hpfs/hpfs_map.h"
#include "engine/fs/hpfs/hpfs_relocate.h"
#include "foundation/debug_log.h"

using namespace hpfs;

namespace {

inline constexpr std::uint8_t kInProgressType = 0x3C;

class HANDLE {
 public:
  explicit HANDLE(PI* pi) { open_ = zkLogOpen(pi, &h_); }
  ~HANDLE() {
    if (open_ == ZK_OK) zkLogClose(h_);
  }
  ZKRESULT Result() const { return open_; }
  zkhandle Get() const { return h_; }

 private:
  zkhandle h_ = 0;
  ZKRESULT open_ = ZK_OK;
};

// The band bitmaps and the directory band's bitmap of the loaded map as the structures claim them.
ZKRESULT RebuildBitmaps(PI* pi, zkhandle handle) {
  std::vector<std::uint8_t> claimed;
  std::vector<std::uint32_t> dirblks;
  if (ZKRESULT r = hpfsClaimedSectors(pi, handle, &claimed, &dirblks)) return r;
  HPFS_VOLUME_MAP& m = hpfsMap();
  const std::uint32_t total = m.Sectors();
  std::fill(m.bitmaps.begin(), m.bitmaps.end(), 0);
  for (std::uint32_t s = 0; s < total; ++s)
    if (!(claimed[s >> 3] >> (s & 7) & 1)) m.bitmaps[s >> 3] |= static_cast<std::uint8_t>(1u << (s & 7));
  std::fill(m.bandDirty.begin(), m.bandDirty.end(), 1);
  const SUPER_BLOCK& s = m.super;
  const std::uint32_t slots = std::min<std::uint32_t>(s.dirBandSectors / kDirblkSectors, kBandSectors);
  const std::unordered_set<std::uint32_t> used(dirblks.begin(), dirblks.end());
  std::fill(m.dirBitmap.begin(), m.dirBitmap.end(), 0);
  for (std::uint32_t k = 0; k < slots; ++k)
    if (!used.count(s.dirBandFirst + kDirblkSectors * k)) m.dirBitmap[k >> 3] |= static_cast<std::uint8_t>(1u << (k & 7));
  std::fill(std::begin(m.dirBitmapDirty), std::end(m.dirBitmapDirty), true);
  return hpfsFlushBitmaps(handle);
}

// What a shrink cut short between its super block and the last of its steps leaves: the bitmap
// pointer list naming bands beyond the volume, the old hot-fix capacity, a bad-sector count above
// the sectors the list keeps, a spare block whose checksums are not the blocks' own.
ZKRESULT FinishSize(zkhandle h) {
  HPFS_VOLUME_MAP& m = hpfsMap();
  SUPER_BLOCK& s = m.super;
  const std::uint32_t listSectors = PointerListSectors(m.Sectors());
  std::vector<LeU32> list(std::size_t{listSectors} * kSectorSize / 4);
  if (ZKRESULT r = zkLogRead(h, s.bitmapList, list.data(), listSectors)) return r;
  bool listChanged = false;
  for (std::size_t b = 0; b < list.size(); ++b) {
    const std::uint32_t wanted = b < m.bandCount ? m.bitmapLsns[b] : 0;
    if (list[b] != wanted) {
      list[b] = wanted;
      listChanged = true;
    }
  }
  if (listChanged)
    if (ZKRESULT r = zkLogWrite(h, s.bitmapList, list.data(), listSectors)) return r;
  // The listed bad sectors: as many as the chain holds before its first empty word.
  std::vector<LeU32> block(kBandBitmapBytes / 4);
  std::uint32_t kept = 0, left = s.badSectorCount;
  std::unordered_set<std::uint32_t> seen;
  for (std::uint32_t lsn = s.badList; lsn && left && seen.insert(lsn).second; lsn = block[0]) {
    if (ZKRESULT r = zkLogRead(h, lsn, block.data(), 4)) return r;
    std::uint32_t i = 0;
    while (i < 511 && i < left && block[1 + i] != 0) ++i;
    kept += i;
    if (i < std::min<std::uint32_t>(511, left)) break;
    left -= i;
  }
  const bool badChanged = kept != s.badSectorCount;
  s.badSectorCount = kept;
  // A cut between the super block's write and the spare block's leaves the spare block with the
  // checksums of the super block before it: they are stamped again.
  SPARE_BLOCK stamped = m.spare;
  StampChecksums(s, &stamped);
  const bool staleChecksums =
      stamped.superChecksum != m.spare.superChecksum || stamped.spareChecksum != m.spare.spareChecksum;
  if (m.spare.hotFixCapacity != HotFixCapacity(m.Sectors())) {
    hpfsResetAllocator(m.Sectors());
    if (ZKRESULT r = hpfsAdjustHotFixList(h)) return r;
    hpfsResetAllocator(m.Sectors());
    if (ZKRESULT r = hpfsFlushBitmaps(h)) return r;
  } else if (!badChanged && !staleChecksums) {
    return ZK_OK;
  }
  return hpfsWriteSuperSpare(h);
}

ZKRESULT Recover(PI* pi, bool* recovered) {
  HANDLE handle(pi);
  if (handle.Result()) return handle.Result();
  const zkhandle h = handle.Get();
  BOOT_SECTOR boot;
  SUPER_BLOCK super;
  if (zkLogRead(h, LSN_BOOT, &boot, 1) || zkLogRead(h, LSN_SUPER, &super, 1)) return ZK_OK;
  if (std::memcmp(boot.fsName, "HPFS", 4) != 0 || !IsAcceptedBootSector(boot)) return ZK_OK;
  if (super.signature1 != SUPER_SIGNATURE1 || super.signature2 != SUPER_SIGNATURE2) return ZK_OK;
  std::uint8_t type = pi->typeByte == 0x17 ? 0x17 : 0x07;
  // A grow's marker names itself, the partition's size and the volume's old size.
  RESIZE_MARKER mark{};
  const std::uint32_t last = pi->sectorCount ? pi->sectorCount - 1 : 0;
  const bool grow = pi->sectorCount && zkLogRead(h, last, &mark, 1) == ZK_OK && mark.signature == MARKER_SIGNATURE &&
                    mark.kind == 3 && mark.self == last && mark.newPartitionSectors == pi->sectorCount;
  bool finishGrow = false;
  if (grow) {
    type = mark.typeByte;
    const std::uint32_t oldPartition = zk::LoadLE32(mark.bootBpb + (offsetof(BOOT_SECTOR, totalSectors) - 11));
    const std::vector<std::uint8_t> zero(kSectorSize, 0);
    if (super.sectorCount == mark.oldSectors && oldPartition >= mark.oldSectors && oldPartition < pi->sectorCount) {
      if (ZKRESULT r = zkLogWrite(h, last, zero.data(), 1)) return r;
      if (ZKRESULT r = SetPartitionSize(pi, oldPartition)) return r;
      boot.totalSectors = oldPartition;
    } else if (super.sectorCount == (pi->sectorCount & ~3u)) {
      boot.totalSectors = pi->sectorCount;
      finishGrow = true;
    } else {
      DbgPrint("hpfsRecoverInterrupted: a grow marker that fits neither size; partition at %lu left marked\n",
               pi->startSector);
      return ZK_OK;
    }
    if (ZKRESULT r = zkLogWrite(h, LSN_BOOT, &boot, 1)) return r;
  } else if (super.sectorCount > boot.totalSectors) {
    // A grow that had erased its marker and not yet written the boot sector's new total.
    if (super.sectorCount > pi->sectorCount) return ZK_OK;
    boot.totalSectors = pi->sectorCount;
    if (ZKRESULT r = zkLogWrite(h, LSN_BOOT, &boot, 1)) return r;
  }
  if (ZKRESULT r = hpfsReadSuperBlocks(pi)) return r;
  HPFS_VOLUME_MAP& m = hpfsMap();
  if (finishGrow) {
    hpfsResetAllocator(m.Sectors());
    if (ZKRESULT r = hpfsAdjustHotFixList(h)) return r;
    if (ZKRESULT r = hpfsWriteSuperSpare(h)) return r;
    const std::vector<std::uint8_t> zero(kSectorSize, 0);
    if (ZKRESULT r = zkLogWrite(h, last, zero.data(), 1)) return r;
  }
  // Back pointers follow their owners; nothing lies beyond the volume's end, so nothing moves.
  HPFS_SHRINK_SPACE space;
  space.Init(m.Sectors());
  std::vector<std::pair<std::uint32_t, std::uint32_t>> freed;
  if (ZKRESULT r = hpfsRelocateTree(h, m.Sectors(), &space, &freed)) {
    DbgPrint("hpfsRecoverInterrupted: the tree cannot be followed (%lu); partition at %lu left marked\n",
             static_cast<unsigned long>(r), pi->startSector);
    return ZK_OK;
  }
  if (ZKRESULT r = RebuildBitmaps(pi, h)) {
    DbgPrint("hpfsRecoverInterrupted: the bitmaps cannot be rebuilt (%lu); partition at %lu left marked\n",
             static_cast<unsigned long>(r), pi->startSector);
    return ZK_OK;
  }
  if (ZKRESULT r = FinishSize(h)) return r;
  hpfsFreeVolumeMap();
  if (ZKRESULT r = hpfsCheckDisk(pi, nullptr)) {
    hpfsFreeVolumeMap();
    DbgPrint("hpfsRecoverInterrupted: the check finds %lu; partition at %lu left marked\n", static_cast<unsigned long>(r),
             pi->startSector);
    return ZK_OK;
  }
  hpfsFreeVolumeMap();
  if (zkLogRead(h, LSN_BOOT, &boot, 1)) return ERR_HPFS_READ;
  boot.bootSignature[0] = 0x55;
  boot.bootSignature[1] = 0xAA;
  if (ZKRESULT r = zkLogWrite(h, LSN_BOOT, &boot, 1)) return r;
  if (type != 0x07 && type != 0x17) type = 0x07;
  if (ZKRESULT r = SetPartitionType(pi, type, FS_HPFS)) return r;
  *recovered = true;
  return ZK_OK;
}

}  // namespace

ZKRESULT hpfsRecoverInterrupted(PI* pi, bool* recovered) {
  bool done = false;
  if (!recovered) recovered = &done;
  *recovered = false;
  // Marked on disk when the tables were read, or by a resize of this session (the record keeps
  // the partition's own type then).
  if (!pi || (pi->typeByte != kInProgressType && !(pi->flags & PI_FLAG_IN_PROGRESS))) return ZK_OK;
  const ZKRESULT r = Recover(pi, recovered);
  hpfsFreeVolumeMap();
  return r;
}
