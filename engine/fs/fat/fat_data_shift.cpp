// The shift of a FAT data area to an aligned start, and its resume after an interruption.
//
// Order of the writes, and what a cut leaves at each point:
//   1. clusters that the larger reserved area will push past the volume's end move to free
//      clusters lower down (the cluster mover, under the step-mark protocol): the old volume;
//   2. the partition type becomes 0x3C, then FAT entry 0 gets step mark 4 and entry 1 the real
//      type byte in every copy: an interrupted shift that the disk layer recognises;
//   3. the copy, from the end backwards, piece by piece: read, write at + displacement, then the
//      marker over the piece's first sector. The lowest marker tells how far the copy got;
//   4. the boot sector (FAT32: and its backup) gets the larger reserved count: the new volume,
//      with markers left in its reserved area that name the old start;
//   5. the reserved sectors that held the old start are zeroed: no marker is left behind;
//   6. the FAT marks are cleared, then the partition type given back.
// The resume (at the next start, through the disk layer's recovery) finishes 3 to 5; the disk
// layer does 6. A marker is only trusted when its numbers fit the boot sector being repaired,
// it lies where the copy writes markers, every range it implies lies inside the partition, and
// the FAT (read where the copy left it) carries mark 4; anything else is ignored, so a file that
// holds the marker text can neither start a resume nor steer one.
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "disk/drive_info.h"
#include "disk/partition_tables.h"
#include "disk/phy_io.h"
#include "disk/pi.h"
#include "disk/engine_texts.h"
#include "disk/move_marker.h"
#include "engine/fs/fat/fat_filesystem.h"
#include "engine/fs/fat/fat_relayout.h"
#include "engine/fs/fat/fat_type_rule.h"
#include "engine/fs/filesystem.h"
#include "foundation/debug_log.h"
#include "foundation/endian.h"
#include "foundation/msg_table.h"
#include "foundation/progress.h"
#include "foundation/ui_bridge.h"

using zk::LoadLE16;
using zk::LoadLE32;
using zk::StoreLE16;
using zk::StoreLE32;

namespace {

constexpr std::uint32_t kSector = 512;
constexpr std::uint32_t kTextBytes = sizeof(kAlignMarkerText) - 1;  // 13
constexpr std::uint32_t kScanRun = 2048;                            // sectors per read of the marker search
constexpr std::uint32_t kMaxReserved = 0xFFFF;                      // the boot sector's u16 field

std::uint32_t ChunkFor(std::uint32_t sectorsPerCluster) { return std::max(sectorsPerCluster, kAlignMinChunk); }

bool LooksLikeMarker(const std::uint8_t* s) { return std::memcmp(s + 16, kAlignMarkerText, kTextBytes) == 0; }

// A whole marker, or one whose write was cut inside its sector: that fails its CRC, but its piece
// was copied whole before it (the marker goes down after the copy), so it still tells how far the
// copy got. Its numbers are the sector's first bytes, which a cut write leaves as written, up to
// the first copy of the text; whoever uses them judges them as a whole marker's.
bool ReadMarkerOrCutMarker(const std::uint8_t* sector, ALIGN_MARKER* m) {
  if (ParseAlignMarker(sector, m)) return true;
  if (!LooksLikeMarker(sector)) return false;
  ALIGN_MARKER cut{LoadLE32(sector), LoadLE32(sector + 4), LoadLE32(sector + 8)};
  std::uint8_t whole[kSector];
  BuildAlignMarker(cut, whole);
  if (std::memcmp(whole, sector, 16 + kTextBytes) != 0) return false;
  DbgPrint("FindFatDataShift: a marker cut inside its sector, for the area at %lu\n", cut.start);
  *m = cut;
  return true;
}

// Copies [first, first + count) to first + displacement piece by piece, from `below` (the sector
// after the next piece to copy) down to `first`, each piece followed by its marker.
ZKRESULT CopyPiecesDown(DRIVE_INFO* disk, const ALIGN_MARKER& m, std::uint32_t below, std::uint32_t end,
                        PROGRESS* level) {
  std::vector<std::uint8_t> buffer(std::size_t{m.chunk} * kSector);
  std::uint8_t marker[kSector];
  BuildAlignMarker(m, marker);
  std::uint32_t p = below;
  while (p > m.start) {
    const std::uint32_t c = p - m.start < m.chunk ? p - m.start : m.chunk;
    p -= c;
    if (ZKRESULT r = phyRead(disk, p, buffer.data(), c)) return r;
    if (ZKRESULT r = phyWrite(disk, p + m.displacement, buffer.data(), c)) return r;
    if (ZKRESULT r = phyWrite(disk, p, marker, 1)) return r;
    if (level) (void)level->SetPosition(end - p, end - m.start);
  }
  return ZK_OK;
}

// Reads absolute sectors as an interrupted copy left them: below `at` where they were, from
// `at` on at + displacement.
ZKRESULT ReadThroughCopy(DRIVE_INFO* disk, std::uint32_t first, std::uint32_t count, std::uint32_t at,
                         std::uint32_t displacement, std::uint8_t* out) {
  const std::uint32_t before = first >= at ? 0 : std::min(count, at - first);
  if (before)
    if (ZKRESULT r = phyRead(disk, first, out, before)) return r;
  if (count > before)
    if (ZKRESULT r = phyRead(disk, first + before + displacement, out + std::size_t{before} * kSector, count - before))
      return r;
  return ZK_OK;
}

std::uint32_t FatEntry(const std::uint8_t* fat, std::uint8_t type, std::uint32_t c) {
  switch (type) {
    case FAT_TYPE_12: {
      const std::uint32_t v = LoadLE16(fat + c + c / 2);
      return c & 1 ? v >> 4 : v & 0xFFF;
    }
    case FAT_TYPE_16: return LoadLE16(fat + 2 * c);
    default: return LoadLE32(fat + 4 * c) & 0x0FFFFFFF;
  }
}

// The type byte FAT entry 1 keeps during a marked change.
std::uint8_t SavedTypeByte(const std::uint8_t* fat, std::uint8_t type) {
  return static_cast<std::uint8_t>(FatEntry(fat, type, 1));
}

bool IsShiftMark(const std::uint8_t* fat) { return fat[0] < kStepMarkLimit && (fat[0] & kShiftStepMark); }

// Whether the FAT copy 0 at `fatStart` (read through the copy's state at `at`) carries the shift
// mark; *end the sector after its last used cluster; *type the saved type byte.
ZKRESULT ReadShiftFat(DRIVE_INFO* disk, const FAT_INFO& info, std::uint32_t partStart, std::uint32_t fatStart,
                      std::uint32_t at, std::uint32_t displacement, bool* marked, std::uint32_t* end,
                      std::uint8_t* type) {
  std::vector<std::uint8_t> fat(std::size_t{info.sectorsPerFat} * kSector);
  if (ZKRESULT r = ReadThroughCopy(disk, fatStart, info.sectorsPerFat, at, displacement, fat.data())) return r;
  *marked = IsShiftMark(fat.data());
  *type = SavedTypeByte(fat.data(), info.fatType);
  const std::uint64_t entries = info.fatType == FAT_TYPE_12   ? fat.size() * 2 / 3
                                : info.fatType == FAT_TYPE_16 ? fat.size() / 2
                                                              : fat.size() / 4;
  const std::uint32_t lastCluster =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{info.clusterCount} + 1, entries - 1));
  std::uint32_t last = 1;
  for (std::uint32_t c = lastCluster; c >= 2; --c)
    if (FatEntry(fat.data(), info.fatType, c) != 0) {
      last = c;
      break;
    }
  *end = partStart + FatInfoFirstDataSector(&info) + info.sectorsPerCluster * (last - 1);
  return ZK_OK;
}

// Judges one marker found at `at`. Interrupted: its start is this boot sector's first FAT sector.
// Finished: its start plus displacement is, and it lies in the reserved sectors the shift added.
ZKRESULT JudgeMarker(DRIVE_INFO* disk, std::uint32_t partStart, std::uint64_t partEnd, const FAT_INFO& info,
                     std::uint32_t at, const ALIGN_MARKER& m, FAT_SHIFT_FINDING* out) {
  const std::uint32_t chunk = ChunkFor(info.sectorsPerCluster);
  const std::uint32_t fatStart = partStart + info.reservedSectors;
  if (m.chunk != chunk || m.displacement <= chunk || m.displacement >= 2 * chunk) return ZK_OK;
  bool marked = false;
  std::uint32_t end = 0;
  std::uint8_t type = 0;
  if (m.start == fatStart) {
    if (at < m.start || info.reservedSectors + m.displacement > kMaxReserved) return ZK_OK;
    if (ZKRESULT r = ReadShiftFat(disk, info, partStart, fatStart, at, m.displacement, &marked, &end, &type)) return r;
    if (!marked) return ZK_OK;
    // Markers stand at the first sector of each piece: chunk steps below the end, and the start.
    const bool place = at == m.start || (at < end && (end - at) % chunk == 0);
    if (!place || std::uint64_t{end} + m.displacement > partEnd) return ZK_OK;
    out->state = FAT_SHIFT_STATE::Interrupted;
  } else if (std::uint64_t{m.start} + m.displacement == fatStart && m.start > partStart) {
    if (at < m.start || at >= fatStart) return ZK_OK;
    if (ZKRESULT r = ReadShiftFat(disk, info, partStart, fatStart, 0, 0, &marked, &end, &type)) return r;
    if (!marked) return ZK_OK;
    out->state = FAT_SHIFT_STATE::Finished;
  } else {
    return ZK_OK;
  }
  out->marker = m;
  out->markerSector = at;
  out->savedType = type;
  return ZK_OK;
}

bool InReservedArea(std::uint32_t sector, std::uint32_t reserved) {
  return sector != 0 && sector != 0xFFFF && sector < reserved;
}

// FAT32: the free count of both FSInfo sectors from the FAT copy 0 of the new layout; the next
// free cluster is dropped when it lies past the new last cluster.
ZKRESULT RefreshFsInfo(DRIVE_INFO* disk, std::uint32_t partStart, const FAT_INFO& info, std::uint32_t oldReserved) {
  std::vector<std::uint8_t> fat(std::size_t{info.sectorsPerFat} * kSector);
  if (ZKRESULT r = phyRead(disk, partStart + info.reservedSectors, fat.data(), info.sectorsPerFat)) return r;
  const std::uint32_t last = std::min<std::uint32_t>(info.clusterCount + 1, static_cast<std::uint32_t>(fat.size() / 4 - 1));
  std::uint32_t free = 0;
  for (std::uint32_t c = 2; c <= last; ++c)
    if (FatEntry(fat.data(), FAT_TYPE_32, c) == 0) ++free;
  for (std::uint32_t at : {std::uint32_t{info.fsInfoSector}, std::uint32_t{info.backupBootSector} + 1u}) {
    if (!InReservedArea(at, oldReserved)) continue;
    std::uint8_t s[kSector];
    if (ZKRESULT r = phyRead(disk, partStart + at, s, 1)) return r;
    if (LoadLE32(s) != 0x41615252 || LoadLE32(s + 484) != 0x61417272) continue;
    StoreLE32(s + 488, free);
    if (LoadLE32(s + 492) != 0xFFFFFFFF && LoadLE32(s + 492) > last) StoreLE32(s + 492, 0xFFFFFFFF);
    if (ZKRESULT r = phyWrite(disk, partStart + at, s, 1)) return r;
  }
  return ZK_OK;
}

void StatusBox(std::uint32_t textId) {
  MSG_TABLE* table = DiskMessageTable();
  GetUIBridge()->MessageBox(table->GetString(textId), MB_STATUS_ONLY, table->GetString(484));
}

}  // namespace

void BuildAlignMarker(const ALIGN_MARKER& m, std::uint8_t* sector) {
  std::memset(sector, 0x20, kSector);
  StoreLE32(sector, m.start);
  StoreLE32(sector + 4, m.chunk);
  StoreLE32(sector + 8, m.displacement);
  for (std::uint32_t i = 0; i < kAlignMarkerRepeats; ++i)
    std::memcpy(sector + 16 + i * kTextBytes, kAlignMarkerText, kTextBytes);
  StoreLE32(sector + kAlignMarkerCrcOffset, AlignMarkerCrc(sector));
}

std::uint32_t AlignMarkerCrc(const std::uint8_t* sector) {
  std::uint8_t copy[kSector];
  std::memcpy(copy, sector, kSector);
  std::memset(copy + kAlignMarkerCrcOffset, 0x20, 4);
  return MoveMarkerCrc(copy, kSector);
}

bool ParseAlignMarker(const std::uint8_t* sector, ALIGN_MARKER* m) {
  for (std::uint32_t i : {510u, 511u})
    if (sector[i] != 0x20) return false;
  // The CRC over the whole sector; four blanks in its place are a marker of an older engine.
  const std::uint32_t crc = LoadLE32(sector + kAlignMarkerCrcOffset);
  if (crc != 0x20202020u && crc != AlignMarkerCrc(sector)) return false;
  for (std::uint32_t i = 0; i < kAlignMarkerRepeats; ++i)
    if (std::memcmp(sector + 16 + i * kTextBytes, kAlignMarkerText, kTextBytes) != 0) return false;
  if (m) {
    m->start = LoadLE32(sector);
    m->chunk = LoadLE32(sector + 4);
    m->displacement = LoadLE32(sector + 8);
  }
  return true;
}

void FatInfoSetReservedSectors(FAT_INFO* info, std::uint32_t reserved) {
  if (info) info->reservedSectors = reserved;
}

ZKRESULT FindFatDataShift(DRIVE_INFO* disk, std::uint32_t start, std::uint32_t count, const std::uint8_t* bootSector,
                          FAT_SHIFT_FINDING* out) {
  if (!disk || !out) return ERR_INVALID_PARAMETER;
  *out = FAT_SHIFT_FINDING{};
  std::uint8_t boot[kSector];
  if (bootSector) {
    std::memcpy(boot, bootSector, kSector);
  } else if (ZKRESULT r = phyRead(disk, start, boot, 1)) {
    return r;
  }
  FAT_INFO info;
  if (FatInfoFromBootSector(boot, &info) != ZK_OK) return ZK_OK;  // not a FAT volume we can repair
  const std::uint64_t partEnd = std::uint64_t{start} + count;
  // A shift always leaves a trace at the first FAT sector the boot sector names: the FAT's shift
  // mark (before the copy reaches it, or once the boot sector names the new place) or the last
  // marker. Without one there is no shift, and the partition is not searched.
  {
    std::uint8_t head[kSector];
    if (std::uint64_t{start} + info.reservedSectors >= partEnd) return ZK_OK;
    if (ZKRESULT r = phyRead(disk, start + info.reservedSectors, head, 1)) return r;
    ALIGN_MARKER m;
    if (!IsShiftMark(head) && !ReadMarkerOrCutMarker(head, &m)) return ZK_OK;
  }
  std::vector<std::uint8_t> run(std::size_t{kScanRun} * kSector);
  for (std::uint64_t s = std::uint64_t{start} + 1; s < partEnd; s += kScanRun) {
    const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(kScanRun, partEnd - s));
    if (ZKRESULT r = phyRead(disk, static_cast<std::uint32_t>(s), run.data(), n)) return r;
    for (std::uint32_t i = 0; i < n; ++i) {
      const std::uint8_t* sector = run.data() + std::size_t{i} * kSector;
      ALIGN_MARKER m;
      if (!LooksLikeMarker(sector) || !ReadMarkerOrCutMarker(sector, &m)) continue;
      const auto at = static_cast<std::uint32_t>(s + i);
      if (ZKRESULT r = JudgeMarker(disk, start, partEnd, info, at, m, out)) return r;
      if (out->state != FAT_SHIFT_STATE::None) return ZK_OK;
      DbgPrint("FindFatDataShift: marker at sector %lu does not fit the volume at %lu; ignored\n", at, start);
    }
  }
  return ZK_OK;
}

ZKRESULT ResumeFatDataShift(DRIVE_INFO* disk, std::uint32_t start, std::uint32_t count,
                            const std::uint8_t* bootSector) {
  if (!disk) return ERR_INVALID_PARAMETER;
  StatusBox(486);
  FAT_SHIFT_FINDING f;
  const ZKRESULT found = FindFatDataShift(disk, start, count, bootSector, &f);
  GetUIBridge()->CloseStatusBox();
  if (found != ZK_OK) return found;
  if (f.state == FAT_SHIFT_STATE::None) return ZK_OK;
  const ALIGN_MARKER& m = f.marker;
  StatusBox(485);
  std::uint8_t boot[kSector];
  ZKRESULT r = phyRead(disk, start, boot, 1);
  if (r == ZK_OK && f.state == FAT_SHIFT_STATE::Interrupted) {
    // The copy below the lowest marker, then the boot sector's reserved count.
    r = CopyPiecesDown(disk, m, f.markerSector, f.markerSector, nullptr);
    if (r == ZK_OK) {
      if (bootSector) std::memcpy(boot, bootSector, kSector);
      StoreLE16(boot + 14, static_cast<std::uint16_t>(LoadLE16(boot + 14) + m.displacement));
      r = phyWrite(disk, start, boot, 1);
    }
  }
  if (r == ZK_OK) {
    // FAT32 keeps a backup of the boot sector in the reserved area: it follows the primary. The
    // free count of the FSInfo sectors counted the clusters the volume has lost at its end.
    FAT_INFO info;
    if (FatInfoFromBootSector(boot, &info) == ZK_OK && info.fatType == FAT_TYPE_32) {
      if (InReservedArea(info.backupBootSector, m.start - start))
        r = phyWrite(disk, start + info.backupBootSector, boot, 1);
      if (r == ZK_OK) r = RefreshFsInfo(disk, start, info, m.start - start);
    }
  }
  if (r == ZK_OK) {
    // The sectors between the old and the new first FAT sector hold the markers: erased.
    std::vector<std::uint8_t> zero(std::size_t{m.displacement} * kSector, 0);
    r = phyWrite(disk, m.start, zero.data(), m.displacement);
  }
  GetUIBridge()->CloseStatusBox();
  if (r == ZK_OK)
    DbgPrint("ResumeFatAlignment: data area of the volume at %lu moved by %lu sectors\n", start, m.displacement);
  return r;
}

namespace {

ZKRESULT ShiftDataArea(FAT_FILESYSTEM* volume, PI* pi, std::uint32_t shift, std::uint32_t sectorsPerCluster) {
  if (!volume || !pi->disk) return ERR_INVALID_PARAMETER;
  if (ZKRESULT r = volume->InitIfNeeded()) return r;
  FAT_INFO* info = volume->GetFatInfo();
  if (!info || !info->fat) return ERR_INVALID_PARAMETER;
  const std::uint32_t spc = info->sectorsPerCluster;
  if (sectorsPerCluster != 0 && sectorsPerCluster != spc) return ERR_INVALID_PARAMETER;
  const std::uint32_t chunk = ChunkFor(spc);
  // A shift of a chunk or more would let a piece's destination cover the marker of the piece
  // before it.
  if (shift >= chunk) return ERR_INVALID_PARAMETER;
  const std::uint32_t displacement = shift + chunk;
  const std::uint32_t reserved = info->reservedSectors;
  const std::uint32_t firstData = FatInfoFirstDataSector(info);
  if (reserved + displacement > kMaxReserved) return ERR_INVALID_PARAMETER;
  if (std::uint64_t{firstData} + displacement + spc > info->totalSectors) return ERR_NO_DISK_SPACE;
  // The clusters left after the shift: the volume keeps its FAT type (a reader decides it by the
  // count) and everything above the new last cluster is moved down first.
  const std::uint32_t newCount = (info->totalSectors - firstData - displacement) / spc;
  const bool sameType = info->fatType == FAT_TYPE_32
                            ? newCount >= FAT32_MIN_CLUSTERS
                            : FatTypeOfExistingVolume(newCount, info->sectorsPerFat) == info->fatType;
  if (!sameType) {
    DbgPrint("ShiftFatDataArea: %lu clusters after the shift would change the FAT type\n", newCount);
    return ERR_SHIFT_CHANGES_FAT_TYPE;
  }
  const std::uint32_t last = FatInfoLastCluster(info);
  const std::uint32_t newLast = newCount + 1;
  const std::uint64_t total = std::uint64_t{info->clusterCount} * spc;
  const std::uint32_t rest = static_cast<std::uint32_t>((total + spc * 2ull - displacement % spc) % spc);
  std::uint32_t h = std::max(spc, rest) + chunk;
  h += h % spc;
  const std::uint32_t n = h / spc + 1;
  std::uint32_t first = last >= n + 1 ? last - n + 1 : 2;
  first = std::max<std::uint32_t>(std::min(first, newLast + 1), 2);

  // Every write of the shift goes to disk at once, whatever the caller deferred.
  struct DEFERRED_GUARD {
    FAT_FILESYSTEM* v;
    bool was;
    ~DEFERRED_GUARD() { v->SetDeferredFat(was); }
  } guard{volume, volume->IsDeferredFat()};
  volume->SetDeferredFat(false);
  std::unique_ptr<PROGRESS> level(new PROGRESS);
  if (!level) return ERR_OUT_OF_MEMORY;
  level->SetTextId(442);
  level->SetRange(0, 5);

  ZKRESULT r = ZK_OK;
  if (volume->CountUsedInRange(first, last) != 0) {
    volume->BeginCriticalWrite();
    r = volume->FreeClusterRange(first, last);
    volume->EndCriticalWrite();
  }
  if (r != ZK_OK) return r;

  // From here the volume is marked: type 0x3C first, then the FAT step mark.
  (void)level->DisallowCancel();
  if ((r = volume->MarkInProgress()) != ZK_OK) return r;
  FAT_BLOCKS* fat = info->fat;
  const std::uint8_t ownType = volume->GetSavedTypeByte();  // what MarkInProgress replaced
  fat->SetNextCluster(0, kShiftStepMark, 0);
  fat->SetNextCluster(1, ownType, 0);
  if ((r = volume->FlushFat()) != ZK_OK) return r;

  std::uint32_t lastUsed = fat->GetLastUsedCluster();
  if (lastUsed == kNoCluster || lastUsed < 2) lastUsed = 1;
  const std::uint32_t start = pi->startSector + reserved;
  const std::uint32_t end = pi->startSector + firstData + spc * (lastUsed - 1);
  ALIGN_MARKER m{start, chunk, displacement};
  level->SetRange(5, 100);
  if ((r = CopyPiecesDown(pi->disk, m, end, end, level.get())) != ZK_OK) return r;

  // The new layout: the boot sector (FAT32: its backup and FSInfo too), then the markers erased.
  FatInfoSetReservedSectors(info, reserved + displacement);
  info->clusterCount = newCount;  // the FSInfo free count written with the boot sector counts these
  if ((r = volume->WriteBootSector(0)) != ZK_OK) return r;
  {
    std::vector<std::uint8_t> zero(std::size_t{displacement} * kSector, 0);
    if ((r = phyWrite(pi->disk, start, zero.data(), displacement)) != ZK_OK) return r;
  }

  // The volume read again in its new layout; the marks leave the FAT, then the type goes back.
  if ((r = volume->Init()) != ZK_OK) return r;
  info = volume->GetFatInfo();
  // Entry 1 keeps the type until the type sector has it (RestorePartitionType).
  const bool keep = volume->IsInProgress() && ownType != kTypeInProgress;
  info->fat->SetNextCluster(1, keep ? FatTypeRecord(info->fatType, ownType) : 0xFFFFFFFF, 0);
  info->fat->SetNextCluster(0, FAT_EOC, 0);
  r = volume->FlushFat();
  if (r == ZK_OK) r = volume->RestorePartitionType();
  (void)level->Done();
  (void)level->AllowCancel();
  return r;
}

}  // namespace

ZKRESULT ShiftFatDataArea(PI* pi, std::uint32_t shift, std::uint32_t sectorsPerCluster) {
  if (!pi) return ERR_INVALID_PARAMETER;
  if (shift == 0) return ZK_OK;
  if (auto* volume = dynamic_cast<FAT_FILESYSTEM*>(pi->fileSystem))
    return ShiftDataArea(volume, pi, shift, sectorsPerCluster);
  FILESYSTEM* fs = nullptr;
  if (ZKRESULT r = OpenFileSystem(pi, &fs, 0, 0)) return r;
  auto* volume = dynamic_cast<FAT_FILESYSTEM*>(fs);
  const ZKRESULT r = volume ? ShiftDataArea(volume, pi, shift, sectorsPerCluster) : ERR_INVALID_PARAMETER;
  CloseFileSystem(fs);
  return r;
}

ZKRESULT FAT_FILESYSTEM::AlignDataStart(std::uint32_t n) {
  if (n == 0 || !info_ || !GetPI()) return ERR_INVALID_PARAMETER;
  const std::uint32_t firstData = FatInfoFirstDataSector(info_);
  if (firstData % n == 0) return ZK_OK;
  return ShiftDataArea(this, GetPI(), n - firstData % n, info_->sectorsPerCluster);
}
