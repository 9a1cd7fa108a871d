// The format of FAT volumes and the services that keep their boot code right.
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "disk/drive_info.h"
#include "disk/os_glue.h"
#include "disk/partition_handles.h"
#include "disk/partition_tables.h"
#include "disk/pi.h"
#include "disk/sect_list.h"
#include "disk/unordered_writes.h"
#include "engine/fs/fat/fat_boot_code.h"
#include "engine/fs/fat/fat_file.h"
#include "engine/fs/fat/fat_filesystem.h"
#include "engine/fs/fat/fat_geometry.h"
#include "engine/fs/fat/fat_type_rule.h"
#include "engine/fs/format_start.h"
#include "foundation/date_time.h"
#include "foundation/debug_log.h"
#include "foundation/endian.h"
#include "foundation/progress.h"

namespace {

constexpr std::uint32_t kSector = 512;
constexpr std::uint32_t kFormatRootEntries = 512;
constexpr std::uint32_t kFormatFats = 2;
constexpr std::uint32_t kFirstBackupArea = 6;  // reserved sectors below this carry a 55AA mark
constexpr std::uint32_t kSmallVolumeSectors = 0x10000;
constexpr std::uint32_t kFat12LimitEntries = 4086;  // clusters + 2 up to this: FAT12 type bytes
constexpr std::uint32_t kZeroChunkSectors = 256;

constexpr ZKRESULT ERR_NOT_LOCKED = 53;
constexpr ZKRESULT ERR_BAD_SYSTEM_AREA = 509;
constexpr ZKRESULT ERR_NO_SUCH_FILE = 504;

constexpr std::uint32_t MSG_MAKING_STRUCTURES = 440;
constexpr std::uint32_t MSG_TESTING_SECTORS = 427;
constexpr std::uint32_t MSG_VERIFYING = 478;

constexpr char kFat16BackupName[] = "BOOTSECT.F16";
constexpr std::uint8_t kFat16BackupAttributes = 0x27;  // read-only, hidden, system, archive

// The copies of the boot sector that other loaders keep in files.
constexpr const char* kFat16BootFiles[] = {"\\os2\\system\\boot.os2", "\\os2\\system\\boot.dos",
                                           "\\$win_nt$.~bt\\bootsect.dat", "bootsect.dos", "bootsect.w40"};
constexpr const char* kFat32BootFiles[] = {"\\$win_nt$.~bt\\bootsect.dat", "bootsect.dos", "bootsect.w40"};

// Writes `count` zero sectors from `first` on, in large pieces.
ZKRESULT ZeroSectors(FAT_FILESYSTEM* fs, std::uint32_t first, std::uint32_t count) {
  std::vector<std::uint8_t> zero(std::size_t{std::min(count, kZeroChunkSectors)} * kSector);
  while (count > 0) {
    const std::uint32_t n = std::min(count, kZeroChunkSectors);
    if (ZKRESULT r = fs->WriteSectors(zero.data(), first, n)) return r;
    first += n;
    count -= n;
  }
  return ZK_OK;
}

// Writes every FAT copy of a new volume: the blocks up to the last one that holds an entry (the
// media and end marks, the root cluster, clusters a read test found bad), then the rest of each
// copy made to read as zeros by the disk (a hole of an image file, BLKZEROOUT of a block device)
// instead of being sent zeros. The copies of a large volume are mostly that rest.
ZKRESULT WriteNewFats(FAT_FILESYSTEM* fs, const FAT_INFO* info) {
  FAT_BLOCKS* fat = info->fat;
  const std::uint32_t entries = fat->GetValidClusters();
  const std::uint32_t perBlock = FatSectorsPerBlock(info->fatType);
  const std::uint32_t content = std::min(FatSectorsFor(info->fatType, entries), info->sectorsPerFat);
  const std::uint32_t blocks = (entries + kFatEntriesPerBlock - 1) / kFatEntriesPerBlock;
  const std::uint32_t used = std::min(blocks, fat->GetHighestNonEmptyBlock() + 1);
  const std::uint32_t head = std::min(content, used * perBlock);
  std::vector<std::uint8_t> bytes(std::size_t{head} * kSector);
  for (std::uint32_t k = 0; k < used; ++k) {
    const std::uint32_t at = k * perBlock;
    if (at >= head) break;
    if (ZKRESULT r = fat->GetBlockData(k, bytes.data() + std::size_t{at} * kSector, std::min(perBlock, head - at) * kSector))
      return r;
  }
  for (std::uint32_t i = 0; i < info->fatCount; ++i) {
    const std::uint32_t first = info->reservedSectors + i * info->sectorsPerFat;
    if (head > 0)
      if (ZKRESULT r = zkLogWrite(fs->GetHandle(), first, bytes.data(), head)) return r;
    if (info->sectorsPerFat > head)
      if (ZKRESULT r = zkLogZeroRange(fs->GetHandle(), first + head, info->sectorsPerFat - head)) return r;
  }
  return ZK_OK;
}

// The reserved area of a new volume after its boot sector: the sectors before the backup boot
// sector carry the boot signature; on FAT32 the FSInfo sector and the rest of the boot code (from
// `boot`, the volume's boot sectors), and the FSInfo copy behind the backup boot sector where the
// area has room for it. The backup boot sector itself is left to the boot sector's own write.
ZKRESULT WriteReservedArea(FAT_FILESYSTEM* fs, const FAT_INFO* info, const std::uint8_t* boot) {
  const std::uint32_t reserved = info->reservedSectors;
  if (reserved <= 1) return ZK_OK;
  std::vector<std::uint8_t> area(std::size_t{reserved - 1} * kSector, 0);
  auto sector = [&](std::uint32_t k) { return area.data() + std::size_t{k - 1} * kSector; };
  for (std::uint32_t k = 1; k < std::min(reserved, kFirstBackupArea); ++k) {
    sector(k)[510] = 0x55;
    sector(k)[511] = 0xAA;
  }
  if (info->fatType == FAT_TYPE_32) {
    for (std::uint32_t k = 1; k < std::min(reserved, 3u); ++k) std::memcpy(sector(k), boot + std::size_t{k} * kSector, kSector);
    const std::uint32_t fsInfo = info->fsInfoSector, backup = info->backupBootSector;
    const auto absent = [](std::uint32_t s) { return s == 0 || s == 0xFFFF; };
    if (!absent(fsInfo) && !absent(backup) && fsInfo < 3 && fsInfo + backup < reserved)
      std::memcpy(sector(fsInfo + backup), boot + std::size_t{fsInfo} * kSector, kSector);
  }
  return fs->WriteSectors(area.data(), 1, reserved - 1);
}

// The root directory of a new volume: the label's entry first where there is a label, zeros in
// every other byte.
ZKRESULT WriteNewRoot(FAT_FILESYSTEM* fs, std::uint32_t first, std::uint32_t count, const std::uint8_t (*name)[11]) {
  if (count == 0) return ZK_OK;
  if (name) {
    std::uint8_t sector[kSector] = {};
    FatStoreLabelEntry(sector, *name);
    if (ZKRESULT r = fs->WriteSectors(sector, first, 1)) return r;
    ++first;
    --count;
  }
  return ZeroSectors(fs, first, count);
}

// The table type of a new volume.
std::uint8_t NewTypeByte(const PI* pi, const FAT_INFO* info, bool fat32) {
  const DRIVE_INFO* disk = pi->disk;
  const bool beyond = disk && std::uint64_t{pi->startSector} + pi->sectorCount > disk->chsLimitSectors;
  const bool primary = (pi->flags & PI_FLAG_LOGICAL) == 0;
  std::uint8_t type;
  if (fat32) {
    type = beyond && primary ? 0x0C : 0x0B;
  } else {
    const bool fat16 = info->clusterCount + 2 > kFat12LimitEntries;
    type = fat16 && info->totalSectors < kSmallVolumeSectors ? 0x04 : fat16 ? 0x06 : 0x01;
    if (beyond && primary) type = 0x0E;
  }
  return GetHiddenType(type, IsHiddenType(pi->typeByte));
}

}  // namespace

// ---- Format ----

ZKRESULT CheckFatFormatLayout(std::uint32_t sectors, std::uint8_t fsCode, const FAT_FORMAT_OPTIONS* options) {
  const bool fat32 = fsCode == FS_FAT32;
  std::uint32_t spc = 0;
  if (ZKRESULT e = ChooseFatClusterSize(sectors, fat32, options, &spc)) return e;
  FAT_INFO info;
  if (ZKRESULT e = BuildFatGeometry(&info, 1, kSector, sectors, spc, 0, kFormatFats, fat32 ? 0 : kFormatRootEntries,
                                    fat32, true))
    return e;
  if (options && options->fatType && !fat32 && options->fatType != info.fatType) return ERR_FAT_BAD_LAYOUT;
  return ZK_OK;
}

ZKRESULT FAT_FILESYSTEM::Format(const char* label, std::uint32_t flags, std::uint8_t fsCode,
                                const FAT_FORMAT_OPTIONS* options) {
  PI* pi = GetPI();
  if (!pi) return ERR_INVALID_PARAMETER;
  const ZKRESULT r = [&]() -> ZKRESULT {
    const bool fat32 = fsCode == FS_FAT32;
    bool rebootInstead = false;
    std::uint32_t spc = 0;
    if (ZKRESULT e = ChooseFatClusterSize(pi->sectorCount, fat32, options, &spc)) return e;
    if (!fat32 && pi->fsCode == FS_FAT32) rebootInstead = true;

    // The new geometry replaces whatever the volume object held.
    auto* info = new FAT_INFO;
    if (!info) return ERR_OUT_OF_MEMORY;
    if (ZKRESULT e = BuildFatGeometry(info, 1, kSector, pi->sectorCount, spc, 0, kFormatFats,
                                      fat32 ? 0 : kFormatRootEntries, fat32, true)) {
      delete info;
      return e;
    }
    if (options && options->fatType && !fat32 && options->fatType != info->fatType) {
      DbgPrint("Format: the layout is FAT%s, not the FAT type asked for\n", info->fatType == FAT_TYPE_12 ? "12" : "16");
      delete info;
      return ERR_FAT_BAD_LAYOUT;
    }
    info->hiddenSectors = pi->startSector;
    if (ZKRESULT e = AdoptFatInfo(info)) return e;

    PROGRESS progress;
    progress.SetTextId(MSG_MAKING_STRUCTURES);
    if ((pi->flags & PI_FLAG_LOCKED) == 0) return ERR_NOT_LOCKED;

    info->fat = new FAT_BLOCKS(info->fatType, info->clusterCount + 2);
    if (!info->fat) return ERR_OUT_OF_MEMORY;
    info->fat->SetOnDiskType(info->fatType);
    if (ZKRESULT e = info->fat->CreateEmptyFat(0)) return e;
    info->fat->SetNextCluster(0, FAT_EOC, 0);
    info->fat->SetNextCluster(1, 0xFFFFFFFF, 0);
    // From here the volume in memory is the new one: whoever reaches this object on the way
    // (the partition-type change counts used sectors through it) must not read the old one back.
    loaded_ = 1;

    if (flags & 1) {
      // Read-test the whole partition; what fails in the data area becomes bad clusters.
      progress.SetRange(0, 95);
      BAD_SECT_LIST bad;
      SECTOR_TEST_RANGE range{pi->disk, pi->startSector, pi->sectorCount};
      if (ZKRESULT e = bad.TestSects(range, 0, pi->sectorCount, MSG_TESTING_SECTORS, 0xFFFFFFFF)) return e;
      const std::uint32_t first = FatInfoFirstDataSector(info);
      for (std::uint32_t i = 0; i < bad.GetCount(); ++i) {
        const std::uint32_t sector = bad.GetSector(i);
        if (sector < first) return ERR_BAD_SYSTEM_AREA;
        const std::uint32_t c = FatInfoSectorToCluster(info, sector);
        if (c >= 2 && c <= FatInfoLastCluster(info)) info->fat->SetNextCluster(c, FAT_SPECIAL, 0);
      }
      progress.SetRange(95, 100);
    }
    // A FAT32 root directory takes the first good cluster.
    if (fat32) {
      const std::uint32_t root = FatInfoFindFreeCluster(info, 2);
      if (root < 2) return ERR_FAT_BAD_LAYOUT;
      info->rootCluster = root;
      info->fat->SetNextCluster(root, FAT_EOC, root);
    }
    // Every copy is written whole and alike: the boot sector names them mirrored.
    info->fat->SetNextCluster(0, FAT_EOC, 0);
    info->fat->SetNextCluster(1, 0xFFFFFFFF, 0);
    info->extFlags = 0;
    info->mirrored = 1;
    info->activeFat = 0;
    info->serial = GenerateSerialNumber();
    pi->serial = info->serial;
    std::uint8_t name[11];
    FatLabelName(label, name);
    const bool labelled = label && label[0] != 0;
    // The boot sectors in memory: fresh boot code with the new volume's fields and label; on FAT32
    // sector 1 is the FSInfo sector with its counts and sector 2 the rest of the boot code.
    std::vector<std::uint8_t> boot(std::size_t{fat32 ? 3u : 1u} * kSector);
    if (ZKRESULT e = GetBootCode(this, boot.data(), OS_BOOT_DOS)) return e;
    if (ZKRESULT e = FillBootSector(boot.data(), info)) return e;
    FatStoreLabelField(boot.data(), info->fatType, name);
    if (fat32) FillFsInfo(boot.data() + kSector, false);

    // Nothing above wrote to the disk: a refusal so far leaves the old volume whole.
    if (ZKRESULT e = BeginFormatWrites(pi)) return e;
    // Until the boot sector names the new volume, its areas and the partition's new type need no
    // order among themselves: one sync for them all.
    UNORDERED_WRITES unordered;
    if (ZKRESULT e = WriteReservedArea(this, info, boot.data())) return e;
    const std::uint32_t rootFirst = fat32 ? FatInfoClusterToSector(info, info->rootCluster) : FirstRootSect(info);
    const std::uint32_t rootSectors = fat32 ? info->sectorsPerCluster : FatInfoRootDirSectors(info);
    if (ZKRESULT e = WriteNewRoot(this, rootFirst, rootSectors, labelled ? &name : nullptr)) return e;
    progress.SetPercent(50);
    if (ZKRESULT e = WriteNewFats(this, info)) return e;
    progress.SetPercent(80);
    if (ZKRESULT e = SetPartitionType(pi, NewTypeByte(pi, info, fat32), fat32 ? FS_FAT32 : FS_FAT)) return e;
    if (ZKRESULT e = unordered.End()) return e;
    progress.SetPercent(85);

    // The boot sector last, with its backup: a cut before them leaves the first sector overwritten
    // and nothing that reads as a volume; the volume they name is whole on the disk by then, so
    // the two need no order between them (written straight to the partition, not through the
    // volume's ordered write of its first sector).
    {
      UNORDERED_WRITES last;
      if (fat32 && info->backupBootSector != 0 && info->backupBootSector != 0xFFFF)
        if (ZKRESULT e = zkLogWrite(GetHandle(), info->backupBootSector, boot.data(), 1)) return e;
      if (ZKRESULT e = zkLogWrite(GetHandle(), 0, boot.data(), 1)) return e;
      if (ZKRESULT e = last.End()) return e;
    }
    std::memset(pi->label, 0, sizeof(pi->label));
    if (labelled) std::memcpy(pi->label, label, std::min<std::size_t>(std::strlen(label), 11));
    progress.SetPercent(90);

    if (rebootInstead) MarkRebootNeeded(0);
    else osNotifyChange(pi);
    progress.SetPercent(95);

    // The system area must read back.
    BAD_SECT_LIST check;
    SECTOR_TEST_RANGE range{pi->disk, pi->startSector, pi->sectorCount};
    if (ZKRESULT e = check.TestSects(range, 0, FatInfoFirstDataSector(info), MSG_VERIFYING, 0xFFFFFFFF)) return e;
    if (check.GetCount() != 0) return ERR_BAD_SYSTEM_AREA;
    progress.Done();
    return ZK_OK;
  }();
  if (r != ZK_OK) {
    DbgPrint("FAT_FILESYSTEM::Format: failed (%lu)\n", r);
    UnInit();
    return r;
  }
  return ZK_OK;
}

// ---- Boot code ----

ZKRESULT FAT_FILESYSTEM::InsertBootCode(std::uint8_t* buffer, bool useBackup) {
  if (!buffer || !info_) return ERR_INVALID_PARAMETER;
  std::uint32_t kind;
  if (IsDosBootCode(this, buffer)) kind = OS_BOOT_DOS;
  else if (IsNtBootCode(this, buffer)) kind = OS_BOOT_NT;
  else return ZK_OK;  // boot code of another system stays
  if (info_->fatType == FAT_TYPE_32) {
    if (ZKRESULT r = GetBootCode(this, buffer, kind)) return r;
    return FillBootSector(buffer, info_);
  }
  std::uint8_t image[kSector];
  bool haveImage = false;
  if (useBackup) {
    const ZKRESULT r = ReadFat16BootBackup(image);
    if (r == ZK_OK) {
      const bool sameKind = kind == OS_BOOT_DOS ? IsDosBootCode(this, image) : IsNtBootCode(this, image);
      haveImage = sameKind;
    } else if (r != ERR_NO_SUCH_FILE) {
      return r;
    }
  }
  if (!haveImage)
    if (ZKRESULT r = GetBootCode(this, image, kind)) return r;
  std::memcpy(buffer, image, kSector);
  return FillBootSector(buffer, info_);
}

ZKRESULT FAT_FILESYSTEM::RefreshBootCode() {
  if (!info_) return ERR_INVALID_PARAMETER;
  const bool fat32 = info_->fatType == FAT_TYPE_32;
  const std::uint32_t n = fat32 ? kFat32BootSectors : 1;
  std::vector<std::uint8_t> buffer(std::size_t{n} * kSector);
  if (ZKRESULT r = ReadSectors(buffer.data(), 0, n)) return r;
  if (fat32) {
    // The FSInfo sector keeps its counts: the boot code owns only sectors 0 and 2.
    std::uint8_t fsInfo[kSector];
    std::memcpy(fsInfo, buffer.data() + kSector, kSector);
    if (ZKRESULT r = InsertBootCode(buffer.data(), true)) return r;
    std::memcpy(buffer.data() + kSector, fsInfo, kSector);
  } else if (ZKRESULT r = InsertBootCode(buffer.data(), true)) {
    return r;
  }
  if (ZKRESULT r = WriteSectors(buffer.data(), 0, n)) return r;
  // The backup boot sector stays the boot sector's copy.
  const std::uint32_t backup = info_->backupBootSector;
  if (fat32 && backup != 0 && backup != 0xFFFF && backup < info_->reservedSectors)
    if (ZKRESULT r = WriteSectors(buffer.data(), backup, 1)) return r;
  if (fat32 && IsNtBootCode(this, buffer.data()) && kNtFat32CodeSector < info_->reservedSectors)
    return WriteSectors(NtFat32CodeSector(), kNtFat32CodeSector, 1);
  return ZK_OK;
}

ZKRESULT FAT_FILESYSTEM::SaveFat16BootSector() {
  std::uint8_t sector[kSector];
  if (ZKRESULT r = ReadSectors(sector, 0, 1)) return r;
  FileCreate(kFat16BackupName, kFat16BackupAttributes);
  FAT_FILE_HANDLE* file = nullptr;
  if (ZKRESULT r = FileOpen(kFat16BackupName, &file, FAT_MASK_ANY)) {
    DbgPrint("Unable to create or open backup boot sector file\r\n");
    return r;
  }
  const ZKRESULT r = Write(file, sector, kSector);
  delete file;
  return r;
}

ZKRESULT FAT_FILESYSTEM::ReadFat16BootBackup(std::uint8_t* buffer) {
  if (!buffer) return ERR_INVALID_PARAMETER;
  FAT_FILE_HANDLE* file = nullptr;
  if (ZKRESULT r = FileOpen(kFat16BackupName, &file, FAT_MASK_ANY)) {
    DbgPrint("Unable to create or open backup boot sector file\r\n");
    return r;
  }
  const ZKRESULT r = Read(file, buffer, kSector);
  delete file;
  return r;
}

ZKRESULT FAT_FILESYSTEM::UpdateBootSectorFiles() {
  if (!info_) return ERR_INVALID_PARAMETER;
  const bool fat32 = info_->fatType == FAT_TYPE_32;
  const char* const* names = fat32 ? kFat32BootFiles : kFat16BootFiles;
  const std::size_t count = fat32 ? std::size(kFat32BootFiles) : std::size(kFat16BootFiles);
  std::uint8_t sector[kSector];
  for (std::size_t i = 0; i < count; ++i) {
    FAT_FILE_HANDLE* file = nullptr;
    const ZKRESULT open = FileOpen(names[i], &file, FAT_MASK_ANY);
    if (open == ERR_NO_SUCH_FILE) continue;
    if (open != ZK_OK) return open;
    std::unique_ptr<FAT_FILE_HANDLE> owned(file);
    // Only a file of at least one sector carries a boot sector; it is rewritten in place.
    if (file->GetSize() < kSector) continue;
    if (ZKRESULT r = Read(file, sector, kSector)) {
      if (r == ERR_FAT_PAST_END) continue;
      return r;
    }
    if (ZKRESULT r = FillBootSector(sector, info_)) return r;
    const std::uint32_t cluster = file->GetStartCluster();
    if (cluster < 2 || cluster > FatInfoLastCluster(info_)) continue;
    if (ZKRESULT r = WriteSectors(sector, FatInfoClusterToSector(info_, cluster), 1)) return r;
  }
  return ZK_OK;
}

ZKRESULT FAT_FILESYSTEM::SetGeometry(std::uint16_t heads, std::uint16_t sectorsPerTrack) {
  PI* pi = GetPI();
  if (!pi || !pi->disk) return ERR_INVALID_PARAMETER;
  DRIVE_INFO* disk = pi->disk;
  if (disk->heads == heads && disk->sectorsPerTrack == sectorsPerTrack) return ZK_OK;
  disk->heads = heads;
  disk->sectorsPerTrack = sectorsPerTrack;
  if (!info_)
    if (ZKRESULT r = ReadBootSector(nullptr)) return r;
  if (info_->fatType == FAT_TYPE_32 && !info_->fat->IsFatInMemory())
    if (ZKRESULT r = ReadFat()) return r;
  if (ZKRESULT r = WriteBootSector(0)) return r;
  // The Windows NT setup's copy of the boot sector follows.
  std::uint8_t sector[kSector];
  if (ReadSectors(sector, 0, 1) != ZK_OK) return ZK_OK;
  FAT_FILE_HANDLE* file = nullptr;
  if (FileOpen("\\$WIN_NT$.~BT\\BOOTSECT.DAT", &file, FAT_MASK_ANY) != ZK_OK) return ZK_OK;
  std::unique_ptr<FAT_FILE_HANDLE> owned(file);
  return Write(file, sector, kSector);
}
