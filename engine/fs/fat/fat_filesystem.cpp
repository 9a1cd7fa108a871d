/*
 * Reads, checks and rewrites the metadata of FAT12, FAT16 and FAT32 volumes: boot sector, FSInfo,
 * FAT copies, serial number and label. FatInfoFromBootSector turns sector 0 into a FAT_INFO, from
 * which the FatInfo functions derive positions. FAT_FILESYSTEM owns that FAT_INFO; ReadBootSector
 * has to come before ReadFat, and Init runs both. FlushFat writes changes back, and in critical
 * mode it marks the partition so that an interrupted write can be recognised at open. Directory
 * sectors come from the disk until LoadDirTree has run, then from the tree. The hooks at the end
 * answer the disk layer's questions.
 */
#include "engine/fs/fat/fat_filesystem.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "disk/disk_upcalls.h"
#include "disk/drive_info.h"
#include "disk/fat_type_sector.h"
#include "disk/fat_volume_hooks.h"
#include "disk/partition_tables.h"
#include "disk/unordered_writes.h"
#include "engine/fs/fat/fat_boot_code.h"
#include "engine/fs/fat/fat_dir_blocks.h"
#include "engine/fs/fat/fat_dir_entry.h"
#include "engine/fs/fat/fat_relayout.h"
#include "engine/fs/fat/fat_type_rule.h"
#include "engine/fs/filesystem_makers.h"
#include "foundation/date_time.h"
#include "foundation/debug_log.h"
#include "foundation/endian.h"
#include "foundation/format.h"
#include "foundation/timing_manager.h"

using zk::LoadLE16;
using zk::LoadLE32;
using zk::StoreLE16;
using zk::StoreLE32;

namespace {

constexpr std::uint32_t kSector = 512;
constexpr std::uint32_t kFsInfoLead = 0x41615252;
constexpr std::uint32_t kFsInfoStruct = 0x61417272;
// The usual 0xAA55 of bytes 510 and 511, as the upper half of a 32-bit word at 508; comparing
// against it also requires bytes 508 and 509 to be zero.
constexpr std::uint32_t kSignature32 = 0xAA550000;

// Largest data-cluster count whose numbers a FAT of this type can hold as links.
std::uint32_t MaxClustersOfType(std::uint8_t type) {
  return type == FAT_TYPE_12 ? FAT12_READ_LIMIT : type == FAT_TYPE_16 ? FAT16_MAX_CLUSTERS : FAT32_MAX_CLUSTERS;
}

// A FSInfo or backup sector number that names nothing.
bool Absent(std::uint32_t s) { return s == 0 || s == 0xFFFF; }

// The FAT32 boot sector has 28 more bytes of fields ahead of the serial number and label, hence 67
// against 39 and 71 against 43.
std::uint32_t SerialOffset(std::uint8_t type) { return type == FAT_TYPE_32 ? 67 : 39; }
std::uint32_t LabelOffset(std::uint8_t type) { return type == FAT_TYPE_32 ? 71 : 43; }

// The attributes are compared whole, not by bit: long-name entries carry the volume bit too,
// together with read-only, hidden and system, and must not be taken for the label.
bool IsLabelEntry(const FAT_DIR_ENTRY& e) {
  return EntryInUse(e) && (e.attributes == ATTR_VOLUME || e.attributes == (ATTR_VOLUME | ATTR_ARCHIVE));
}

}  // namespace

// Frees the FAT but not moveMap, so whoever deletes a FAT_INFO has to delete or hand over the map
// first, as UnInit, ReadBootSector and AdoptFatInfo do.
FAT_INFO::~FAT_INFO() { delete fat; }

// ---- Filling FAT_INFO ----

ZKRESULT FatInfoFromBootSector(const std::uint8_t* s, FAT_INFO* info, const char** field) {
  // Fills info step by step while checking, so after an error the fields parsed so far are already
  // set. Callers go by the return code; field, if given, receives the name of the offending value.
  if (!s || !info) return ERR_INVALID_PARAMETER;
  // A null name means that the sector lacks the boot signature; ReadBootSector then passes the
  // plain error on instead of naming a field.
  const auto refused = [&](const char* name) {
    if (field) *field = name;
    return ERR_BAD_BOOT_SECTOR;
  };
  const std::uint32_t bytesPerSector = LoadLE16(s + 11);
  const std::uint32_t spc = s[13];
  const std::uint32_t reserved = LoadLE16(s + 14);
  const std::uint32_t fats = s[16];
  const std::uint32_t rootEntries = LoadLE16(s + 17);
  const std::uint32_t spf16 = LoadLE16(s + 22);
  // A power of two has a single bit set, so spc & (spc - 1) is 0 for it: 8 & 7 is 0 and passes, 6
  // & 5 is 4 and is refused. Zero is tested separately because it would pass that test and later
  // be a divisor.
  if (bytesPerSector != kSector || spc == 0 || (spc & (spc - 1)) != 0 || reserved == 0 || fats == 0) {
    DbgPrint("FAT boot sector: bytes per sector %u, sectors per cluster %u, reserved %u, FATs %u refused\n",
             bytesPerSector, spc, reserved, fats);
    return refused(bytesPerSector != kSector                  ? "bytes per sector"
                   : spc == 0 || (spc & (spc - 1)) != 0        ? "sectors per cluster"
                   : reserved == 0                             ? "reserved sectors"
                                                               : "number of FATs");
  }
  info->bytesPerSector = static_cast<std::uint16_t>(bytesPerSector);
  info->sectorsPerCluster = static_cast<std::uint16_t>(spc);
  info->fatCount = static_cast<std::uint16_t>(fats);
  info->rootEntries = static_cast<std::uint16_t>(rootEntries);
  info->reservedSectors = reserved;
  info->hiddenSectors = LoadLE32(s + 28);
  // A non-zero 16-bit sectors-per-FAT field means FAT12 or FAT16; FAT32 keeps it at 0 and has its
  // own 32-bit field at offset 36.
  if (spf16 != 0) {
    if (LoadLE16(s + 510) != 0xAA55) return refused(nullptr);
    info->rootCluster = 0;
    info->totalSectors = LoadLE16(s + 19) ? LoadLE16(s + 19) : LoadLE32(s + 32);
    info->sectorsPerFat = spf16;
    // A first estimate from the FAT size: 12 sectors are 6144 bytes, room for 4096 entries of 12
    // bits, which is all a 12-bit number can address. A longer FAT is taken as FAT16 here and
    // decided again below, once the cluster count is known.
    info->fatType = spf16 <= 12 ? FAT_TYPE_12 : FAT_TYPE_16;
    info->mirrored = 1;
    info->activeFat = 0;
    info->fat32Version = 0;
    info->extFlags = 0;
    info->serial = LoadLE32(s + 39);
    if (rootEntries == 0) return refused("root entries");
  } else {
    if (LoadLE32(s + 508) != kSignature32) return refused(nullptr);
    info->fatType = FAT_TYPE_32;
    // A small FAT32 volume may carry its size in the 16-bit field, as FAT12/16 volumes do.
    info->totalSectors = LoadLE16(s + 19) ? LoadLE16(s + 19) : LoadLE32(s + 32);
    info->sectorsPerFat = LoadLE32(s + 36);
    info->extFlags = LoadLE16(s + 40);
    // Bit 7 of the flags switches mirroring off; only then do the low four bits name the one FAT
    // that is current. ReadFat uses activeFat to pick the copy it loads.
    if (info->extFlags & 0x80) {
      info->mirrored = 0;
      info->activeFat = info->extFlags & 0xF;
    } else {
      info->mirrored = 1;
      info->activeFat = 0;
    }
    info->fat32Version = LoadLE16(s + 42);
    info->rootCluster = LoadLE32(s + 44);
    info->serial = LoadLE32(s + 67);
    info->fsInfoSector = LoadLE16(s + 48);
    info->backupBootSector = LoadLE16(s + 50);
    info->rootEntries = 0;
    if (info->sectorsPerFat == 0) return refused("sectors per FAT");
    // Copies count from 0, so with two FATs only 0 and 1 can be active; a higher number would make
    // ReadFat start behind the last copy.
    if (info->activeFat >= fats) return refused("extension flags (active FAT)");
    // The FSInfo sector, the backup boot sector and the FSInfo copy behind it lie in the reserved
    // area, apart from the boot sector; otherwise a rewrite would land on sector 0 or on the FAT.
    if (!Absent(info->fsInfoSector) && info->fsInfoSector >= reserved) return refused("FSInfo sector");
    if (!Absent(info->backupBootSector) &&
        (info->backupBootSector >= reserved || info->backupBootSector == info->fsInfoSector))
      return refused("backup boot sector");
  }
  // Addressable clusters, and the volume the FAT can describe.
  const std::uint64_t fatBytes = std::uint64_t{info->sectorsPerFat} * bytesPerSector;
  // Entries the FAT has room for at 12, 16 or 32 bits each. A FAT16 with 200 sectors per FAT has
  // 102400 bytes and so 51200 entries, which leaves 51198 clusters after the next step.
  std::uint64_t addressable = info->fatType == FAT_TYPE_12   ? fatBytes * 2 / 3
                              : info->fatType == FAT_TYPE_16 ? fatBytes / 2
                                                             : fatBytes / 4;
  // Entries 0 and 1 belong to no cluster. The test keeps the unsigned subtraction from wrapping
  // for a tiny FAT.
  addressable = addressable > 2 ? addressable - 2 : 0;
  addressable = std::min<std::uint64_t>(addressable, MaxClustersOfType(info->fatType));
  const std::uint64_t rootSectors = FatInfoRootDirSectors(info);
  const std::uint64_t firstData = std::uint64_t{reserved} + std::uint64_t{fats} * info->sectorsPerFat + rootSectors;
  const std::uint64_t largest = addressable * spc + firstData;
  // A volume larger than its FAT can describe is cut to the part that has FAT entries, so that no
  // later cluster number lies beyond the table. The sums are 64-bit because clusters times sectors
  // per cluster can exceed 32 bits.
  if (info->totalSectors > largest) info->totalSectors = static_cast<std::uint32_t>(largest);
  // Reported with its own code, ahead of the cluster count, so clusterCount is not computed for
  // such a volume.
  if (info->fat32Version != 0) return ERR_FAT32_VERSION;
  // Nothing is left for data if the volume ends at or before the first data sector. This also
  // catches a FAT without room for any cluster, since the clamp above then gives exactly
  // firstData. It protects the unsigned subtraction below.
  if (info->totalSectors <= firstData) return refused("total sectors");
  info->clusterCount = static_cast<std::uint32_t>((info->totalSectors - firstData) / spc);
  if (info->clusterCount == 0) return refused("total sectors");
  if (info->fatType == FAT_TYPE_16)
    info->fatType = FatTypeOfExistingVolume(info->clusterCount, info->sectorsPerFat);
  // Data clusters are numbered from 2 to clusterCount + 1; with 1000 clusters the last valid root
  // cluster is 1001.
  if (info->fatType == FAT_TYPE_32 && (info->rootCluster < 2 || info->rootCluster > info->clusterCount + 1))
    return refused("root cluster");
  return ZK_OK;
}

// ---- Derived values ----

std::uint32_t FatInfoDirEntriesPerSector(const FAT_INFO* i) { return i->bytesPerSector / 32u; }
std::uint32_t FatInfoClusterBytes(const FAT_INFO* i) { return std::uint32_t{i->bytesPerSector} * i->sectorsPerCluster; }

// Size of the fixed root directory, rounded up to whole sectors: 512 entries of 32 bytes are 16384
// bytes, or 32 sectors. FAT32 gives 0 because its root is an ordinary cluster chain in the data
// area.
std::uint32_t FatInfoRootDirSectors(const FAT_INFO* i) {
  if (i->fatType == FAT_TYPE_32 || i->bytesPerSector == 0) return 0;
  return (std::uint32_t{i->rootEntries} * 32 + i->bytesPerSector - 1) / i->bytesPerSector;
}

// The volume lies in the order reserved area, FAT copies, fixed root, data. With 1 reserved
// sector, two FATs of 200 and a 32-sector root, cluster 2 starts at sector 433 of the volume.
std::uint32_t FatInfoFirstDataSector(const FAT_INFO* i) {
  return i->reservedSectors + std::uint32_t{i->fatCount} * i->sectorsPerFat + FatInfoRootDirSectors(i);
}

// On FAT12/16 the root follows the last FAT copy directly; on FAT32 it is wherever its first
// cluster lies. The result is relative to the volume's start, like the other sector numbers here.
std::uint32_t FirstRootSect(const FAT_INFO* i) {
  if (i->fatType != FAT_TYPE_32) return i->reservedSectors + std::uint32_t{i->fatCount} * i->sectorsPerFat;
  std::uint32_t c = i->rootCluster;
  // Cluster 2 is used instead, because c - 2 would wrap to a huge sector number for 0 or 1.
  if (c < 2) {
    DbgPrint("FirstRootSect: The FAT32 root cluster %d is invalid\n", c);
    c = 2;
  }
  return FatInfoFirstDataSector(i) + (c - 2) * i->sectorsPerCluster;
}

std::uint32_t FatInfoClusterToSector(const FAT_INFO* i, std::uint32_t cluster) {
  // Numbers below 2 name no data cluster; they are taken as the root directory, which a ".." entry
  // refers to as cluster 0.
  if (cluster < 2) return FirstRootSect(i);
  return FatInfoFirstDataSector(i) + (cluster - 2) * i->sectorsPerCluster;
}

// Inverse of FatInfoClusterToSector for any sector inside a cluster; 0 means a sector before the
// data area. There is no upper check, so compare the result with FatInfoLastCluster if the sector
// may lie behind the volume. With data from sector 433 and 8 sectors per cluster, sector 450 gives
// 17 / 8 + 2 = 4.
std::uint32_t FatInfoSectorToCluster(const FAT_INFO* i, std::uint32_t sector) {
  const std::uint32_t first = FatInfoFirstDataSector(i);
  if (sector < first || i->sectorsPerCluster == 0) return 0;
  return (sector - first) / i->sectorsPerCluster + 2;
}

std::uint32_t FatInfoLastCluster(const FAT_INFO* i) { return i->clusterCount + 1; }
// One past the last cluster number, which is also the number of FAT entries including the two
// reserved ones.
std::uint32_t FatInfoClusterLimit(const FAT_INFO* i) { return i->clusterCount + 2; }

// Without a FAT the answer is 0, the same value as for a free cluster, so loops that follow a
// chain stop on it.
std::uint32_t FatInfoNextCluster(const FAT_INFO* i, std::uint32_t cluster) {
  return i && i->fat ? i->fat->GetNextCluster(cluster) : 0;
}

void FatInfoSetNextCluster(const FAT_INFO* i, std::uint32_t cluster, std::uint32_t value, std::uint32_t chainStart) {
  if (i && i->fat) i->fat->SetNextCluster(cluster, value, chainStart);
}

std::uint32_t FatInfoPreviousCluster(const FAT_INFO* i, std::uint32_t cluster) {
  return i && i->fat ? i->fat->GetPreviousCluster(cluster) : 0;
}

std::uint32_t FatInfoFindFreeCluster(const FAT_INFO* i, std::uint32_t start) {
  if (!i || !i->fat) return 0;
  std::uint32_t c = i->fat->GetNextFreeCluster(start);
  // The search from start covers only the clusters behind it, so a miss starts again at cluster 2.
  // The result is 0 when the volume is full, which cannot be mistaken for a cluster.
  if (c == 0 || c == kNoCluster) c = i->fat->GetNextFreeCluster(2);
  return c == kNoCluster ? 0 : c;
}

// Unlike FatInfoFindFreeCluster, this does not turn "none" into 0: without a FAT it is kNoCluster,
// and FillFsInfo stores the result as it is.
std::uint32_t FatInfoFirstFreeCluster(const FAT_INFO* i) {
  return i && i->fat ? i->fat->GetNextFreeCluster(2) : kNoCluster;
}

void FatInfoReserveClusters(const FAT_INFO* i, std::uint32_t first, std::uint32_t last) {
  if (!i || !i->fat) return;
  // The range is inclusive and is clamped to the volume's own clusters, so callers may pass open
  // ends such as 0 or a very large number.
  last = std::min(last, FatInfoLastCluster(i));
  first = std::max<std::uint32_t>(first, 2);
  i->fat->ReserveClusters(first, last);
}

void FatInfoFreeReservedClusters(const FAT_INFO* i, std::uint32_t first, std::uint32_t last) {
  if (!i || !i->fat) return;
  last = std::min(last, FatInfoLastCluster(i));
  first = std::max<std::uint32_t>(first, 2);
  i->fat->FreeReservedClusters(first, last);
}

// Clusters 2 to the last one; the overload below counts an inclusive range and passes its limits
// on unchanged.
std::uint32_t FatInfoCountUsedClusters(const FAT_INFO* i) { return FatInfoCountUsedClusters(i, 2, FatInfoLastCluster(i)); }
std::uint32_t FatInfoCountUsedClusters(const FAT_INFO* i, std::uint32_t first, std::uint32_t last) {
  return i && i->fat ? i->fat->CountUsedClusters(first, last) : 0;
}
std::uint32_t FatInfoCountFreeClusters(const FAT_INFO* i) { return FatInfoCountFreeClusters(i, 2, FatInfoLastCluster(i)); }
std::uint32_t FatInfoCountFreeClusters(const FAT_INFO* i, std::uint32_t first, std::uint32_t last) {
  return i && i->fat ? i->fat->CountFreeClusters(first, last) : 0;
}
std::uint32_t FatInfoCountBadClusters(const FAT_INFO* i) { return FatInfoCountBadClusters(i, 2, FatInfoLastCluster(i)); }
std::uint32_t FatInfoCountBadClusters(const FAT_INFO* i, std::uint32_t first, std::uint32_t last) {
  if (!i || !i->fat) return 0;
  std::uint32_t n = 0;
  // The next search has to start at c + 1, or the same bad cluster would be found again without
  // end. The upper limit is tested here because the search itself does not know it.
  for (std::uint32_t c = i->fat->GetNextBadCluster(first); c != kNoCluster && c <= last;
       c = i->fat->GetNextBadCluster(c + 1))
    ++n;
  return n;
}

// Adds up what a file of this many sectors would occupy at cluster sizes of 1, 2, 4 and so on up
// to 128 sectors, one counter per size. For 5 sectors the first five counters grow by 5, 6, 8, 8
// and 16. Comparing the sums shows the slack of each cluster size.
void AddClusterSizeTallies(std::uint32_t sectors, std::uint32_t counters[8], int n) {
  for (int k = 0; k < n && k < 8; ++k) {
    const std::uint32_t unit = 1u << k;
    counters[k] += (sectors + unit - 1) / unit * unit;
  }
}

void AddTallies(std::uint32_t target[8], const std::uint32_t source[8], int n) {
  for (int k = 0; k < n && k < 8; ++k) target[k] += source[k];
}

// Mode 0 rounds down, 2 to the nearest boundary with the half going up, any other value up. With
// 255 heads and 63 sectors a cylinder has 16065 sectors; sector 20000 lies 3935 into it, so modes
// 0 and 2 give 16065 and mode 1 gives 32130.
std::uint32_t RoundToCylinder(const DRIVE_INFO* disk, std::uint32_t sector, int mode) {
  const std::uint32_t c = std::uint32_t{disk->heads} * disk->sectorsPerTrack;
  // A disk without CHS geometry has no cylinders to round to, and the modulo below would divide by
  // zero.
  if (c == 0) return sector;
  const std::uint32_t r = sector % c;
  if (r == 0) return sector;
  const bool up = mode == 2 ? r >= c / 2 : mode != 0;
  return up ? sector - r + c : sector - r;
}

// ---- The volume object ----

FAT_FILESYSTEM::FAT_FILESYSTEM(PI* pi) : FILESYSTEM(pi) {}

FAT_FILESYSTEM::~FAT_FILESYSTEM() { FAT_FILESYSTEM::UnInit(); }

void FAT_FILESYSTEM::FreeClusterBuffer() {
  delete[] clusterBuffer_;
  clusterBuffer_ = nullptr;
}

// Starts from nothing, so calling it on a loaded volume drops the FAT and directory tree held in
// memory and reads the disk again. ReadBootSector creates the FAT_BLOCKS that ReadFat fills, hence
// the order; loaded_ is set only when both succeeded, so InitIfNeeded tries again after a failure.
ZKRESULT FAT_FILESYSTEM::Init() {
  UnInit();
  dirTree_ = nullptr;
  if (ZKRESULT r = ReadBootSector(nullptr)) return r;
  if (ZKRESULT r = ReadFat()) return r;
  loaded_ = 1;
  return ZK_OK;
}

ZKRESULT FAT_FILESYSTEM::InitIfNeeded() { return loaded_ ? ZK_OK : Init(); }

ZKRESULT FAT_FILESYSTEM::UnInit() {
  loaded_ = 0;
  // The move map goes first because the FAT_INFO destructor leaves it alone. Pointers are set to
  // null, so a second UnInit, such as the one from the destructor, finds nothing left to free.
  if (info_) {
    delete info_->moveMap;
    info_->moveMap = nullptr;
  }
  delete info_;
  info_ = nullptr;
  DeleteDirTree();
  FreeClusterBuffer();
  clusterBytes_ = 0;
  sectorsPerCluster_ = 0;
  return FILESYSTEM::UnInit();
}

ZKRESULT FAT_FILESYSTEM::ReadBootSector(const std::uint8_t* sector) {
  // Takes the caller's sector, or reads sector 0 when given null. The previous geometry and
  // cluster buffer are gone even if the new sector is refused, so a caller that needs the old
  // state has to keep it elsewhere.
  FreeClusterBuffer();
  bootFault_.clear();
  std::uint8_t own[kSector];
  if (!sector) {
    if (ZKRESULT r = ReadSectors(own, 0, 1)) return r;
    sector = own;
  }
  FAT_INFO* info = new FAT_INFO;
  if (!info) return ERR_OUT_OF_MEMORY;
  if (info_) delete info_->moveMap;
  delete info_;
  info_ = info;
  const char* field = nullptr;
  if (ZKRESULT r = FatInfoFromBootSector(sector, info, &field)) {
    DbgPrint("ReadBootSector: boot sector refused (%lu)\n", r);
    // A sector that carries the signature is a boot sector with a field that does not fit: the
    // refusal names it.
    if (r == ERR_BAD_BOOT_SECTOR && field && LoadLE16(sector + 510) == 0xAA55)
      return Refuse(field, "its value does not fit the rest of the boot sector");
    return r;
  }
  // The FATs must lie inside the partition; a boot sector that says otherwise would have the FAT
  // read from other partitions' sectors and sized beyond anything the partition can hold.
  PI* pi = GetPI();
  // The test uses 64 bits because a damaged sectors-per-FAT value times the number of FATs could
  // wrap and look small. A partition length of 0 means there is nothing to compare with.
  if (pi && pi->sectorCount != 0 &&
      std::uint64_t{info->reservedSectors} + std::uint64_t{info->fatCount} * info->sectorsPerFat > pi->sectorCount) {
    DbgPrint("ReadBootSector: FATs end beyond the partition (%lu sectors)\n", pi->sectorCount);
    return Refuse("reserved sectors / sectors per FAT", zk::Format("the FATs end beyond the partition's %lu sectors", pi->sectorCount));
  }
  // The last check before the geometry spreads: the PI, the cached cluster sizes and the cluster
  // buffer are set only for a sector that passed all tests.
  if (ZKRESULT r = CheckBootGeometry(sector)) return r;
  if (pi) pi->clusterSectors = info->sectorsPerCluster;
  sectorsPerCluster_ = info->sectorsPerCluster;
  clusterBytes_ = FatInfoClusterBytes(info);
  clusterBuffer_ = new (std::nothrow) std::uint8_t[clusterBytes_];
  if (!clusterBuffer_) return ERR_OUT_OF_MEMORY;
  // Two more entries than clusters, for the reserved entries 0 and 1. The entries are not read
  // here; ReadFat does that.
  info->fat = new FAT_BLOCKS(info->fatType, info->clusterCount + 2);
  if (!info->fat) return ERR_OUT_OF_MEMORY;
  return ZK_OK;
}

// Takes ownership of info as soon as it is not null, even when an error follows, so the caller
// must not delete it afterwards. Passing the current info_ again only refreshes the values derived
// from it. No FAT_BLOCKS is created here, unlike in ReadBootSector: the FAT is whatever info
// brings along.
ZKRESULT FAT_FILESYSTEM::AdoptFatInfo(FAT_INFO* info) {
  if (!info) return ERR_INVALID_PARAMETER;
  FreeClusterBuffer();
  if (info_ && info_ != info) {
    // The move map belongs to the volume, not to one geometry.
    if (!info->moveMap) info->moveMap = info_->moveMap;
    else delete info_->moveMap;
    info_->moveMap = nullptr;
    delete info_;
  }
  info_ = info;
  if (info->fat32Version != 0) return ERR_FAT32_VERSION;
  if (GetPI()) GetPI()->clusterSectors = info->sectorsPerCluster;
  sectorsPerCluster_ = info->sectorsPerCluster;
  clusterBytes_ = FatInfoClusterBytes(info);
  clusterBuffer_ = new (std::nothrow) std::uint8_t[clusterBytes_];
  return clusterBuffer_ ? ZK_OK : ERR_OUT_OF_MEMORY;
}

ZKRESULT FAT_FILESYSTEM::ReadFat() {
  if (!info_ || !info_->fat) return ERR_INVALID_PARAMETER;
  info_->fat->SetOnDiskType(info_->fatType);
  SCOPED_TIMER timer("FAT ReadFat", 16);
  // Loads the active copy, which is copy 0 on a mirrored volume. With 32 reserved sectors, 1000
  // sectors per FAT and active FAT 1, reading starts at sector 1032.
  return info_->fat->ReadFat(GetHandle(), info_->reservedSectors + std::uint32_t{info_->activeFat} * info_->sectorsPerFat);
}

ZKRESULT FAT_FILESYSTEM::FlushFat() {
  // Success here means "held back", not "written": while deferredFat_ is set the changes exist
  // only in memory. Otherwise a plain flush writes the copies and then FSInfo. A critical flush
  // writes the copies twice, first with marks in entries 0 and 1 and then without, so that an
  // interruption leaves a recognisable state.
  if (deferredFat_) return ZK_OK;
  if (!info_ || !info_->fat) return ERR_INVALID_PARAMETER;
  FAT_BLOCKS* fat = info_->fat;
  bool typeSet = false;
  // Writes the copies in order and stops at the first error, so the later ones still hold their
  // former content. The last argument of WriteFat is 1 for the final copy only.
  auto writeCopies = [&]() -> ZKRESULT {
    for (std::uint32_t i = 0; i < info_->fatCount; ++i) {
      const bool last = i + 1 == info_->fatCount;
      if (ZKRESULT r = fat->WriteFat(GetHandle(), info_->reservedSectors + i * info_->sectorsPerFat, last ? 1 : 0))
        return r;
    }
    return ZK_OK;
  };
  if (criticalWrite_) {
    // The free count becomes "unknown" until the change is complete: a cut anywhere leaves no
    // count that disagrees with the FAT the recovery keeps.
    if (ZKRESULT r = WriteFsInfo(true)) return r;
    // typeSet records that this call set the mark. If longer work had set it before, the type
    // stays marked when this flush ends and RestorePartitionType puts it back later. A mark that
    // cannot be set does not stop the flush.
    if (!inProgressType_ && MarkInProgress() == ZK_OK) typeSet = true;
    const std::uint32_t e0 = fat->GetNextCluster(0);
    // Bit 0 is the mark of this flush. A small value already in the entry belongs to work under
    // way and keeps its other bits, so 2 becomes 3; anything above the limit is an ordinary entry
    // 0 and is replaced by 1.
    fat->SetNextCluster(0, e0 <= kStepMarkLimit ? (e0 | 1) : 1, 0);
    // Entry 1 carries the partition's own type byte for the recovery at open.
    std::uint8_t ownType = GetPI() ? GetPI()->typeByte : 0;
    // While the partition is marked, the PI's type byte is the mark itself; the real type is then
    // in savedTypeByte_.
    if (inProgressType_ && ownType == kTypeInProgress) ownType = savedTypeByte_;
    fat->SetNextCluster(1, ownType, 0);
  }
  if (ZKRESULT r = writeCopies()) return r;
  // The boot sector does not change with the FAT; only the FSInfo counts follow it (rewriting the
  // boot sector would open a window in which it differs from its backup).
  if (ZKRESULT r = WriteFsInfo(false)) return r;
  if (!criticalWrite_) return ZK_OK;
  // Second half: the marks leave every copy, then the type goes back. In this order every cut
  // leaves either type 0x3C with at least one complete copy for the recovery at open, or the
  // finished volume; the type last, because a normal type over marked copies is read as damaged.
  const std::uint32_t e0 = fat->GetNextCluster(0);
  // Bit 1 set means that a step of longer work is still recorded here: only this flush's bit 0
  // goes away, 3 becoming 2 again, and entry 1 stays as it is. Otherwise entry 0 returns to its
  // ordinary value.
  if (e0 & 2) {
    fat->SetNextCluster(0, e0 & ~1u, 0);
  } else {
    // Entry 1 keeps the type while the work under way holds the entry at 0x3C.
    const bool keep = inProgressType_ && !typeSet && savedTypeByte_ != kTypeInProgress;
    fat->SetNextCluster(1, keep ? FatTypeRecord(info_->fatType, savedTypeByte_) : 0xFFFFFFFF, 0);
    fat->SetNextCluster(0, FAT_EOC, 0);
  }
  // With the type going back below, the entry that kept it is cleared now: the type sector keeps
  // it for a cut between the two.
  if (typeSet)
    if (ZKRESULT r = WriteTypeSector(savedTypeByte_)) return r;
  if (ZKRESULT r = writeCopies()) return r;
  if (!typeSet) return ZK_OK;
  // Not null here: typeSet requires that MarkInProgress succeeded, and that needs a PI.
  PI* pi = GetPI();
  if (ZKRESULT r = SetPartitionType(pi, savedTypeByte_, pi->fsCode)) return r;
  // Cleared only after the partition table was written; after a failure the flag stays, so
  // RestorePartitionType can still put the type back.
  inProgressType_ = 0;
  return ZK_OK;
}

ZKRESULT FAT_FILESYSTEM::WriteFats(std::uint32_t copy) {
  // Writes whole FATs instead of the changed parts. Copy 0 stands for "all copies"; any other
  // number selects just that one.
  if (deferredFat_) return ZK_OK;
  if (!info_ || !info_->fat) return ERR_INVALID_PARAMETER;
  const std::uint32_t n = info_->fatCount;
  const bool fat32 = info_->fatType == FAT_TYPE_32;
  std::uint8_t sector[kSector];
  auto setFlags = [&](std::uint16_t flags) -> ZKRESULT {
    if (ZKRESULT r = ReadSectors(sector, 0, 1)) return r;
    StoreLE16(sector + 40, flags);
    return WriteSectors(sector, 0, 1);
  };
  bool all = true;
  for (std::uint32_t i = 0; i < n; ++i) {
    if (copy != 0 && copy != i) {
      all = false;
      continue;
    }
    // With two or more FATs the flags in sector 0 point away from the copy being written. While
    // copy 0 is written they are 0x81, mirroring off and FAT 1 current; for later copies they are
    // 0x80, FAT 0 current. An interruption therefore leaves the flags naming a copy that was not
    // being overwritten.
    if (fat32 && n >= 2)
      if (ZKRESULT r = setFlags(i == 0 ? 0x81 : 0x80)) return r;
    if (info_->fatType < 1 || info_->fatType > 3) return ERR_INTERNAL_UNKNOWN_FS;
    if (ZKRESULT r = info_->fat->WriteWholeFat(GetHandle(), info_->fatType, info_->reservedSectors + i * info_->sectorsPerFat,
                                               info_->sectorsPerFat))
      return r;
  }
  // With all copies equal, mirroring is switched on again. setFlags changes only sector 0; the
  // WriteBootSector call brings the backup and FSInfo into line, and for that info_ must already
  // hold the new flags.
  if (all && fat32) {
    if (n >= 2)
      if (ZKRESULT r = setFlags(0)) return r;
    info_->extFlags = 0;
    info_->mirrored = 1;
    info_->activeFat = 0;
    return WriteBootSector(0);
  }
  return ZK_OK;
}

ZKRESULT FAT_FILESYSTEM::WriteBootSector(std::uint32_t fresh) {
  if (!info_) return ERR_INVALID_PARAMETER;
  const bool fat32 = info_->fatType == FAT_TYPE_32;
  // FAT32 boot code runs over three sectors, FAT12/16 has one. Unless fresh is set, the sectors
  // are read first so that the boot code on the disk survives and FillBootSector replaces only the
  // fields.
  const std::uint32_t s = fat32 ? 3 : 1;
  std::vector<std::uint8_t> buffer(std::size_t{s} * kSector);
  if (fresh) {
    if (ZKRESULT r = GetBootCode(this, buffer.data(), OS_BOOT_DOS)) return r;
  } else if (ZKRESULT r = ReadSectors(buffer.data(), 0, s)) {
    return r;
  }
  // A serial number of 0 counts as missing: the one in the sector is taken if there is one,
  // otherwise a new one is made. This happens before FillBootSector, which copies info_->serial
  // into the sector.
  if (info_->serial == 0) {
    info_->serial = LoadLE32(buffer.data() + SerialOffset(info_->fatType));
    if (info_->serial == 0) {
      info_->serial = GenerateSerialNumber();
      if (GetPI()) GetPI()->serial = info_->serial;
    }
  }
  if (ZKRESULT r = FillBootSector(buffer.data(), info_)) return r;
  if (ZKRESULT r = WriteSectors(buffer.data(), 0, s)) return r;
  if (!fat32) return ZK_OK;
  const std::uint32_t backup = info_->backupBootSector;
  if (!Absent(backup))
    if (ZKRESULT r = WriteSectors(buffer.data(), backup, 1)) return r;
  // FSInfo comes last because its usual place, sector 1, lies within the three sectors just
  // written and would otherwise keep what the buffer held there.
  return WriteFsInfo(false);
}

// Sets only the signatures and the two counts and leaves the other bytes as the caller read them.
// 0xFFFFFFFF is the standard's value for "not known", which makes a system count for itself. The
// counts come from the FAT in memory, so it has to be loaded when real numbers are wanted.
void FAT_FILESYSTEM::FillFsInfo(std::uint8_t* sector, bool unknownFree) const {
  StoreLE32(sector + 0, kFsInfoLead);
  StoreLE32(sector + 484, kFsInfoStruct);
  const std::uint32_t used = FatInfoCountUsedClusters(info_);
  // The comparison keeps the unsigned difference from wrapping if more clusters are counted as
  // used than the volume has.
  StoreLE32(sector + 488, unknownFree ? 0xFFFFFFFF : info_->clusterCount > used ? info_->clusterCount - used : 0);
  StoreLE32(sector + 492, unknownFree ? 0xFFFFFFFF : FatInfoFirstFreeCluster(info_));
  StoreLE32(sector + 508, kSignature32);
}

ZKRESULT FAT_FILESYSTEM::WriteFsInfo(bool unknownFree) {
  // Success without writing on FAT12/16 and on FAT32 volumes that name no FSInfo sector, so
  // callers need not ask for the type first.
  if (!info_ || info_->fatType != FAT_TYPE_32) return ZK_OK;
  const std::uint32_t fsInfo = info_->fsInfoSector;
  if (Absent(fsInfo)) return ZK_OK;
  std::uint8_t sector[kSector];
  if (ZKRESULT r = ReadSectors(sector, fsInfo, 1)) return r;
  FillFsInfo(sector, unknownFree);
  if (ZKRESULT r = WriteSectors(sector, fsInfo, 1)) return r;
  // The FSInfo copy behind the backup boot sector, where the reserved area has room for it.
  const std::uint32_t backup = info_->backupBootSector;
  // In the common layout FSInfo is sector 1 and the backup sector 6, so the copy goes to 7, well
  // inside 32 reserved sectors. If the sum reached the end of the reserved area, the write would
  // hit the first FAT.
  if (!Absent(backup) && fsInfo + backup < info_->reservedSectors)
    if (ZKRESULT r = WriteSectors(sector, fsInfo + backup, 1)) return r;
  return ZK_OK;
}

// Fills the fields of a 512-byte boot sector in memory and writes nothing to the disk; bytes it
// does not name, boot code above all, stay as they were in s. A null info means the volume's own.
ZKRESULT FAT_FILESYSTEM::FillBootSector(std::uint8_t* s, const FAT_INFO* info) {
  if (!s) return ERR_INVALID_PARAMETER;
  if (!info) info = info_;
  if (!info) return ERR_INVALID_PARAMETER;
  PI* pi = GetPI();
  DRIVE_INFO* disk = pi ? pi->disk : nullptr;
  if (s[0] == 0xF6) {
    // EB 3C is a short jump to offset 62, just behind the FAT12/16 fields, and 90 a no-operation:
    // the opening bytes by which a boot sector is commonly recognised.
    s[0] = 0xEB;
    s[1] = 0x3C;
    s[2] = 0x90;
  }
  // The media byte for a fixed disk.
  s[21] = 0xF8;
  if (disk) {
    StoreLE16(s + 24, disk->sectorsPerTrack);
    StoreLE16(s + 26, disk->heads);
  }
  std::uint32_t hidden = pi ? pi->startSector : info->hiddenSectors;
  // Logical partitions within CHS reach store the distance from their cylinder's start instead of
  // the absolute start: at 16065 sectors per cylinder, a start at 16128 gives 63.
  if (pi && disk && (pi->flags & PI_FLAG_LOGICAL) &&
      std::uint64_t{pi->startSector} + pi->sectorCount <= disk->chsLimitSectors) {
    const std::uint32_t c = std::uint32_t{disk->heads} * disk->sectorsPerTrack;
    if (c) hidden = pi->startSector % c;
  }
  StoreLE32(s + 28, hidden);
  StoreLE16(s + 11, info->bytesPerSector);
  s[13] = static_cast<std::uint8_t>(info->sectorsPerCluster);
  StoreLE16(s + 14, static_cast<std::uint16_t>(info->reservedSectors));
  s[16] = static_cast<std::uint8_t>(info->fatCount);
  const std::uint8_t typeByte = pi ? pi->typeByte : 0;
  // Called after info->serial was stored, so it acts only if the field is still 0. The new number
  // goes to the PI as well, and to info_ only when that is the geometry being written, as a
  // foreign info is not changed.
  auto serialFor = [&](std::uint32_t offset) {
    if (LoadLE32(s + offset) == 0) {
      const std::uint32_t serial = GenerateSerialNumber();
      StoreLE32(s + offset, serial);
      if (pi) pi->serial = serial;
      if (info == info_ && info_) info_->serial = serial;
    }
  };
  auto label = [&](std::uint32_t offset) {
    if (!pi || pi->label[0] == 0) return;  // the sector keeps its own
    // The field has a fixed 11 bytes, padded with blanks and without a terminator; longer labels
    // are cut.
    std::memset(s + offset, ' ', 11);
    std::memcpy(s + offset, pi->label, std::min<std::size_t>(std::strlen(pi->label), 11));
  };
  if (info->fatType == FAT_TYPE_12 || info->fatType == FAT_TYPE_16) {
    // For partition type 0x12 the OEM name and serial number already in the sector are kept;
    // serialFor below still replaces a serial of 0.
    if (typeByte != 0x12) std::memcpy(s + 3, "MSWIN4.0", 8);
    s[36] = 0x80;
    s[37] = 0;
    s[38] = 0x29;
    StoreLE16(s + 17, info->rootEntries);
    // The 16-bit field holds totals below 65536 and must be 0 otherwise, since
    // FatInfoFromBootSector prefers it when it is not 0. A volume of 70000 sectors has 0 here and
    // 70000 in the 32-bit field at offset 32.
    StoreLE16(s + 19, info->totalSectors < 0x10000 ? static_cast<std::uint16_t>(info->totalSectors) : 0);
    StoreLE16(s + 22, static_cast<std::uint16_t>(info->sectorsPerFat));
    StoreLE32(s + 32, info->totalSectors);
    if (typeByte != 0x12) StoreLE32(s + 39, info->serial);
    serialFor(39);
    StoreLE16(s + 510, 0xAA55);
    std::memcpy(s + 54, info->fatType == FAT_TYPE_12 ? "FAT12   " : "FAT16   ", 8);
    label(43);
    return ZK_OK;
  }
  std::memcpy(s + 3, "MSWIN4.1", 8);
  s[64] = 0x80;
  s[65] = 0;
  s[66] = 0x29;
  // These three zeros are part of the FAT32 format: no fixed root, no 16-bit total, and no 16-bit
  // FAT size, the last being how FatInfoFromBootSector tells FAT32 from the other types. Leftovers
  // from a FAT16 sector would have it misread.
  StoreLE16(s + 17, 0);
  StoreLE16(s + 19, 0);
  StoreLE16(s + 22, 0);
  StoreLE32(s + 32, info->totalSectors);
  StoreLE32(s + 36, info->sectorsPerFat);
  StoreLE16(s + 42, info->fat32Version);
  StoreLE32(s + 44, info->rootCluster);
  StoreLE32(s + 67, info->serial);
  serialFor(67);
  StoreLE32(s + 508, kSignature32);
  // The mask drops bit 7 and the active FAT number and keeps the rest. Both are set again from
  // info: with mirroring off and FAT 1 active the low byte gets 0x81.
  std::uint16_t flags = info->extFlags & 0xFF70;
  if (!info->mirrored) flags |= 0x80 | (info->activeFat & 0xF);
  StoreLE16(s + 40, flags);
  StoreLE16(s + 48, info->fsInfoSector);
  StoreLE16(s + 50, info->backupBootSector);
  std::memcpy(s + 82, "FAT32   ", 8);
  label(71);
  return ZK_OK;
}

// ---- Directory sectors ----

ZKRESULT FAT_FILESYSTEM::ReadDirSectors(void* buffer, std::uint32_t first, std::uint32_t count) {
  if (!buffer) return ERR_INVALID_PARAMETER;
  // Once the tree is loaded it is the current state of the directories and the disk may be behind
  // it, so every reader of directory sectors has to come through here.
  if (!dirTree_) return ReadSectors(buffer, first, count);
  auto* out = static_cast<std::uint8_t*>(buffer);
  for (std::uint32_t k = 0; k < count; ++k) {
    std::uint8_t* p = out + std::size_t{k} * kSector;
    if (!dirTree_->HasBlock(first + k)) {
      // A sector the tree does not know reads as zeros, and an entry that begins with 0 marks the
      // end of a directory.
      std::memset(p, 0, kSector);
      continue;
    }
    if (ZKRESULT r = dirTree_->GetBlockData(first + k, p, kSector)) return r;
  }
  return ZK_OK;
}

ZKRESULT FAT_FILESYSTEM::WriteDirSectors(const void* buffer, std::uint32_t first, std::uint32_t count) {
  if (!buffer) return ERR_INVALID_PARAMETER;
  if (!dirTree_) return WriteSectors(buffer, first, count);
  const auto* in = static_cast<const std::uint8_t*>(buffer);
  for (std::uint32_t k = 0; k < count; ++k) {
    // A known block is replaced by deleting it and adding the new content. With a tree loaded,
    // this method makes no WriteSectors call of its own.
    if (dirTree_->HasBlock(first + k))
      if (ZKRESULT r = dirTree_->DeleteBlock(first + k)) return r;
    if (ZKRESULT r = dirTree_->AddDirectoryBlock(first + k, in + std::size_t{k} * kSector, 0)) return r;
  }
  dirTree_->DropStartClustList();
  return ZK_OK;
}

ZKRESULT FAT_FILESYSTEM::CountRootEntries(std::uint32_t* count, std::uint32_t flag) {
  // Counts the entries up to the end mark, long-name parts and the label included; deleted ones
  // count only when flag is 1. After a read error count holds the entries seen so far.
  if (!count) return ERR_INVALID_PARAMETER;
  *count = 0;
  if (!info_) return ERR_INVALID_PARAMETER;
  std::uint8_t sector[kSector];
  auto scan = [&](std::uint32_t first, std::uint32_t n, bool* ended) -> ZKRESULT {
    for (std::uint32_t k = 0; k < n; ++k) {
      if (ZKRESULT r = ReadDirSectors(sector, first + k, 1)) return r;
      for (std::uint32_t i = 0; i < kDirEntriesPerSector; ++i) {
        const auto& e = *reinterpret_cast<const FAT_DIR_ENTRY*>(sector + i * kDirEntryBytes);
        if (EntryIsFree(e)) {
          *ended = true;
          return ZK_OK;
        }
        if (flag == 1 || !EntryIsDeleted(e)) ++*count;
      }
    }
    return ZK_OK;
  };
  bool ended = false;
  if (info_->fatType != FAT_TYPE_32) return scan(FirstRootSect(info_), FatInfoRootDirSectors(info_), &ended);
  std::uint32_t c = info_->rootCluster;
  // The step limit ends the loop on a chain that runs in a circle: no sound chain has more
  // clusters than the volume. The range test stops on end marks, bad marks and free entries alike.
  for (std::uint32_t steps = 0; steps <= info_->clusterCount && c >= 2 && c <= FatInfoLastCluster(info_) && !ended;
       ++steps) {
    if (ZKRESULT r = scan(FatInfoClusterToSector(info_, c), info_->sectorsPerCluster, &ended)) return r;
    c = FatInfoNextCluster(info_, c);
  }
  return ZK_OK;
}

// ---- Serial number and label ----

std::uint32_t FAT_FILESYSTEM::GetSerialNumber() {
  // Reads the sector anew, so this is the number on the disk even if info_ holds another. 0 is
  // returned for a read error too.
  std::uint8_t s[kSector];
  if (ReadSectors(s, 0, 1) != ZK_OK) return 0;
  // Before the geometry is loaded the type is told from the 16-bit FAT size, which is 0 on FAT32.
  const bool fat32 = info_ ? info_->fatType == FAT_TYPE_32 : LoadLE16(s + 22) == 0;
  return LoadLE32(s + (fat32 ? 67 : 39));
}

ZKRESULT FAT_FILESYSTEM::SetSerialNumber(std::uint32_t serial) {
  if (!info_)
    if (ZKRESULT r = ReadBootSector(nullptr)) return r;
  if (serial == 0) serial = GenerateSerialNumber();
  info_->serial = serial;
  if (GetPI()) GetPI()->serial = serial;
  // On FAT32 WriteBootSector also rewrites the FSInfo counts, and these are taken from the FAT in
  // memory.
  if (info_->fatType == FAT_TYPE_32 && !info_->fat->IsFatInMemory())
    if (ZKRESULT r = ReadFat()) return r;
  return WriteBootSector(0);
}

// Finds in one pass both the label entry and the first slot where one could be placed. An index of
// kNoCluster means "not found", as 0 is a valid index; the sector numbers mean nothing without
// their index.
ZKRESULT FAT_FILESYSTEM::FindRootLabel(std::uint32_t* sectorOut, std::uint32_t* indexOut, std::uint32_t* freeSector,
                                       std::uint32_t* freeIndex, std::uint8_t* name) {
  *sectorOut = 0;
  *indexOut = kNoCluster;
  *freeSector = 0;
  *freeIndex = kNoCluster;
  std::uint8_t sector[kSector];
  bool ended = false;
  auto scan = [&](std::uint32_t first, std::uint32_t n) -> ZKRESULT {
    for (std::uint32_t k = 0; k < n && !ended; ++k) {
      if (ZKRESULT r = ReadDirSectors(sector, first + k, 1)) return r;
      for (std::uint32_t i = 0; i < kDirEntriesPerSector; ++i) {
        const auto& e = *reinterpret_cast<const FAT_DIR_ENTRY*>(sector + i * kDirEntryBytes);
        if (!EntryInUse(e) && *freeIndex == kNoCluster) {
          *freeSector = first + k;
          *freeIndex = i;
        }
        // Only the end mark stops the scan; a deleted entry is merely remembered as a free slot,
        // since the label may follow it.
        if (EntryIsFree(e)) {
          ended = true;
          break;
        }
        // The first label entry wins if a root directory has several.
        if (*indexOut == kNoCluster && IsLabelEntry(e)) {
          *sectorOut = first + k;
          *indexOut = i;
          if (name) std::memcpy(name, e.name, 11);
          // Keep scanning only as long as the first free entry is still unknown.
          if (*freeIndex != kNoCluster) {
            ended = true;
            break;
          }
        }
      }
    }
    return ZK_OK;
  };
  if (info_->fatType != FAT_TYPE_32) return scan(FirstRootSect(info_), FatInfoRootDirSectors(info_));
  if (!info_->fat->IsFatInMemory())
    if (ZKRESULT r = ReadFat()) return r;
  std::uint32_t c = info_->rootCluster;
  for (std::uint32_t steps = 0; steps <= info_->clusterCount && !ended; ++steps) {
    if (ZKRESULT r = scan(FatInfoClusterToSector(info_, c), info_->sectorsPerCluster)) return r;
    c = FatInfoNextCluster(info_, c);
    // Tested after the scan, so the root's first cluster is always looked at. End of chain, bad
    // cluster, free entry and numbers beyond the volume all end the walk without an error.
    if (c < 2 || c >= FAT_BAD || c > FatInfoLastCluster(info_)) break;
  }
  return ZK_OK;
}

ZKRESULT FAT_FILESYSTEM::GetVolumeLabel(char* buffer, std::uint32_t length) {
  if (!buffer) return ERR_INVALID_PARAMETER;
  if (!info_)
    if (ZKRESULT r = ReadBootSector(nullptr)) return r;
  std::uint32_t sector = 0, index = 0, freeSector = 0, freeIndex = 0;
  std::uint8_t name[11];
  if (ZKRESULT r = FindRootLabel(&sector, &index, &freeSector, &freeIndex, name)) return r;
  std::memset(buffer, 0, length);
  if (length == 0) return ZK_OK;
  // No label entry in the root: the boot sector's field answers instead, which may be the text "NO
  // NAME".
  if (index == kNoCluster) {
    std::uint8_t s[kSector];
    if (ZKRESULT r = ReadSectors(s, 0, 1)) return r;
    std::memcpy(name, s + LabelOffset(info_->fatType), 11);
  }
  // 0xE5 as the first byte would mark an entry as deleted, so a name that really begins with it is
  // stored with a substitute, translated back here.
  if (name[0] == DIR_KANJI_E5) name[0] = DIR_DELETED;
  std::memcpy(buffer, name, std::min<std::uint32_t>(11, length));
  // The result keeps its padding blanks and is always terminated: a buffer of 12 or more bytes
  // gets all 11 characters, one of 8 gets 7 and the terminator.
  buffer[length >= 12 ? 11 : length - 1] = 0;
  return ZK_OK;
}

// Cuts or pads to the 11 bytes of the on-disk form, without changing case. A null or empty label
// gives all blanks, which FatStoreLabelField takes as "no label".
void FatLabelName(const char* label, std::uint8_t (&name)[11]) {
  std::memset(name, ' ', sizeof(name));
  const std::size_t n = label ? std::min<std::size_t>(std::strlen(label), 11) : 0;
  if (n != 0) std::memcpy(name, label, n);
}

void FatStoreLabelEntry(std::uint8_t* entry, const std::uint8_t (&name)[11]) {
  // Sets only name and attributes; date, start cluster and size stay, so a slot taken over from
  // another file has to be cleared first, as SetVolumeLabel does.
  auto& e = *reinterpret_cast<FAT_DIR_ENTRY*>(entry);
  std::memcpy(e.name, name, 11);
  if (e.name[0] == DIR_DELETED) e.name[0] = DIR_KANJI_E5;
  e.attributes = ATTR_VOLUME | ATTR_ARCHIVE;
}

void FatStoreLabelField(std::uint8_t* bootSector, std::uint8_t fatType, const std::uint8_t (&name)[11]) {
  // A volume without a label says "NO NAME" there, as formatters write it: a field of blanks is
  // what checkers call an invalid label.
  static const std::uint8_t kNoName[11] = {'N', 'O', ' ', 'N', 'A', 'M', 'E', ' ', ' ', ' ', ' '};
  static const std::uint8_t kBlank[11] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
  const bool none = std::memcmp(name, kBlank, sizeof kBlank) == 0;
  std::memcpy(bootSector + LabelOffset(fatType), none ? kNoName : name, 11);
}

ZKRESULT FAT_FILESYSTEM::SetVolumeLabel(const char* label) {
  if (!info_)
    if (ZKRESULT r = ReadBootSector(nullptr)) return r;
  std::uint8_t name[11];
  FatLabelName(label, name);
  const std::size_t n = label ? std::min<std::size_t>(std::strlen(label), 11) : 0;
  std::uint32_t sector = 0, index = 0, freeSector = 0, freeIndex = 0;
  if (ZKRESULT r = FindRootLabel(&sector, &index, &freeSector, &freeIndex, nullptr)) return r;
  std::uint8_t buffer[kSector];
  if (n != 0) {
    if (index == kNoCluster) {
      // The root is not extended for a label. This return comes before the first write, so the
      // volume is unchanged.
      if (freeIndex == kNoCluster) return ERR_ROOT_FULL;
      sector = freeSector;
      index = freeIndex;
      if (ZKRESULT r = ReadDirSectors(buffer, sector, 1)) return r;
      // A deleted entry still holds its old start cluster and size, and a label must have neither.
      std::memset(buffer + index * kDirEntryBytes, 0, kDirEntryBytes);
    } else if (ZKRESULT r = ReadDirSectors(buffer, sector, 1)) {
      return r;
    }
    FatStoreLabelEntry(buffer + index * kDirEntryBytes, name);
    if (ZKRESULT r = WriteDirSectors(buffer, sector, 1)) return r;
  } else if (index != kNoCluster) {
    // An empty label removes the entry by marking it deleted; the slot can be used again.
    if (ZKRESULT r = ReadDirSectors(buffer, sector, 1)) return r;
    buffer[index * kDirEntryBytes] = DIR_DELETED;
    if (ZKRESULT r = WriteDirSectors(buffer, sector, 1)) return r;
  }
  // The boot sector's field, and on FAT32 its backup's.
  std::uint8_t boot[kSector];
  if (ZKRESULT r = ReadSectors(boot, 0, 1)) return r;
  FatStoreLabelField(boot, info_->fatType, name);
  if (ZKRESULT r = WriteSectors(boot, 0, 1)) return r;
  if (info_->fatType == FAT_TYPE_32 && !Absent(info_->backupBootSector)) {
    // The backup is read and changed on its own, not overwritten with sector 0, so that nothing
    // but its label field changes.
    if (ZKRESULT r = ReadSectors(boot, info_->backupBootSector, 1)) return r;
    FatStoreLabelField(boot, info_->fatType, name);
    if (ZKRESULT r = WriteSectors(boot, info_->backupBootSector, 1)) return r;
  }
  // FillBootSector copies the PI's label into the boot sector, so an old one left here would come
  // back with the next WriteBootSector.
  if (PI* pi = GetPI()) {
    std::memset(pi->label, 0, sizeof(pi->label));
    std::memcpy(pi->label, label ? label : "", n);
  }
  return ZK_OK;
}

ZKRESULT FatReadVolumeLabel(PI* pi, char* buffer, std::uint32_t length) {
  FILESYSTEM* fs = nullptr;
  if (ZKRESULT r = OpenFileSystem(pi, &fs, 0, 0)) return r;
  // The partition may hold another file system; then the cast gives null and the result is
  // ERR_INVALID_PARAMETER. The volume is closed in either case.
  auto* fat = dynamic_cast<FAT_FILESYSTEM*>(fs);
  ZKRESULT result = ERR_INVALID_PARAMETER;
  if (fat) {
    result = fat->GetFatInfo() ? ZK_OK : fat->ReadBootSector(nullptr);
    if (result == ZK_OK) fat->GetVolumeLabel(buffer, length);
  }
  CloseFileSystem(fs);
  return result;
}

// ---- Directory tree ----

ZKRESULT FAT_FILESYSTEM::LoadDirTree() {
  if (!info_ || !info_->fat) return ERR_INVALID_PARAMETER;
  if (dirTree_) return ZK_OK;
  // Directories are cluster chains, so the FAT is needed before the tree can be read.
  if (!info_->fat->IsFatInMemory())
    if (ZKRESULT r = ReadFat()) return r;
  dirTree_ = new FAT_DIR_BLOCKS(this, info_->totalSectors);
  if (!dirTree_) return ERR_OUT_OF_MEMORY;
  const ZKRESULT r = dirTree_->ReadDirectory(nullptr, nullptr);
  // A half-read tree must not stay: ReadDirSectors would return zeros for the blocks it lacks and
  // directories would look shorter than they are. Without a tree, reads go to the disk again.
  if (r != ZK_OK) DeleteDirTree();
  return r;
}

void FAT_FILESYSTEM::DeleteDirTree() {
  delete dirTree_;
  dirTree_ = nullptr;
}

// ---- Write protocol ----

ZKRESULT FAT_FILESYSTEM::MarkInProgress() {
  PI* pi = GetPI();
  if (!pi) return ERR_INVALID_PARAMETER;
  // Nested calls return at once. Going on would save the mark itself as the partition's own type
  // and lose the real one.
  if (inProgressType_) return ZK_OK;
  savedTypeByte_ = pi->typeByte;
  // The type sector first (a free cluster: nothing to any checker while the type stands), then the
  // entry is marked before the FAT copies take the type one by one: copies that differ under the
  // partition's own type would be a damaged volume.
  if (ZKRESULT r = WriteTypeSector(savedTypeByte_)) return r;
  if (ZKRESULT r = SetPartitionType(pi, kTypeInProgress, pi->fsCode)) return r;
  // Set as soon as the table shows the mark, ahead of the FAT record, so that RestorePartitionType
  // undoes it even if writing the record fails.
  inProgressType_ = 1;
  return WriteTypeRecord(savedTypeByte_);
}

ZKRESULT FAT_FILESYSTEM::RestorePartitionType() {
  PI* pi = GetPI();
  // Does nothing when no mark is set, so it can be called at the end of work whether or not the
  // marking took place.
  if (!pi || !inProgressType_) return ZK_OK;
  // The type sector takes the type over from FAT entry 1 until the table has it back.
  if (ZKRESULT r = WriteTypeSector(savedTypeByte_)) return r;
  if (ZKRESULT r = WriteTypeRecord(0)) return r;
  if (ZKRESULT r = SetPartitionType(pi, savedTypeByte_, pi->fsCode)) return r;
  inProgressType_ = 0;
  return ZK_OK;
}

ZKRESULT FAT_FILESYSTEM::WriteTypeRecord(std::uint8_t type) {
  // Also a FAT held back in memory gets the entry on the disk at once (and in memory, for when it
  // goes down whole).
  if (!info_ || !info_->fat || !info_->fat->IsFatInMemory()) return ZK_OK;
  // A partition that showed 0x3C before (a restore or copy under way) has no own type to keep.
  const std::uint32_t value = type && type != kTypeInProgress ? FatTypeRecord(info_->fatType, type) : 0xFFFFFFFF;
  info_->fat->SetNextCluster(1, value, 0);
  // The copies take the entry in one group with one sync: while the partition shows 0x3C, copies
  // that differ in entry 1 are expected (the recovery takes the type from whichever has it, else
  // from the type sector, which is on the disk before the record is written or cleared).
  UNORDERED_WRITES group;
  std::uint8_t sector[kSector];
  for (std::uint32_t i = 0; i < info_->fatCount; ++i) {
    const std::uint32_t at = info_->reservedSectors + i * info_->sectorsPerFat;
    if (ZKRESULT r = ReadSectors(sector, at, 1)) return r;
    // Entry 1 lies within the first 8 bytes for each type: in bytes 1 and 2 on FAT12, 2 and 3 on
    // FAT16, 4 to 7 on FAT32. Comparing these is enough to see a change.
    std::uint8_t before[8];
    std::memcpy(before, sector, sizeof(before));
    StoreFatEntryOne(info_->fatType, sector, value);
    if (std::memcmp(before, sector, sizeof(before)) == 0) continue;  // already so: nothing to write
    if (ZKRESULT r = WriteSectors(sector, at, 1)) return r;
  }
  return group.End();
}

ZKRESULT FAT_FILESYSTEM::WriteTypeSector(std::uint8_t type) {
  PI* pi = GetPI();
  // A GUID table has no type to mark, so nothing to keep either.
  if (!pi || !pi->disk || (pi->disk->flags & DRIVE_FLAG_GPT) || type == 0 || type == kTypeInProgress) return ZK_OK;
  // The place comes from the FAT on the disk; a FAT held back in memory may already have given
  // that cluster to a file whose data is written: then there is no type sector this time.
  // Re-laid data waiting in free clusters is kept off as well.
  const auto freeHereToo = [this](std::uint32_t, std::uint32_t cluster) {
    if (relaidTargets_ && cluster < relaidTargets_->GetValidBits() && relaidTargets_->IsSet(cluster)) return false;
    return !info_ || !info_->fat || !info_->fat->IsFatInMemory() ||
           (cluster <= FatInfoLastCluster(info_) && info_->fat->GetNextCluster(cluster) == 0);
  };
  return WriteFatTypeSector(pi->disk, pi->startSector, pi->sectorCount, type, nullptr, freeHereToo);
}

// ---- Alignment ----

bool FAT_FILESYSTEM::IsDataStartAligned(std::uint32_t n) const {
  // n is in sectors and counts from the volume's start: data from sector 440 is aligned to 8, from
  // 433 it is not. Zero is excluded because of the modulo.
  return n != 0 && info_ && FatInfoFirstDataSector(info_) % n == 0;
}

ZKRESULT FAT_FILESYSTEM::CountChainStarts(std::uint32_t* count) const {
  if (!count) return ERR_INVALID_PARAMETER;
  *count = info_ && info_->fat ? info_->fat->CountChains() : 0;
  return ZK_OK;
}

// ---- The factory's maker and the disk layer's questions ----

FILESYSTEM* NewFatFileSystem(PI* pi) {
  // Volumes opened through the factory thereby have the hooks in place; further calls find them
  // registered and return.
  RegisterFatVolumeHooks();
  return new FAT_FILESYSTEM(pi);
}

namespace {

ZKRESULT DescribeVolume(DRIVE_INFO* disk, std::uint32_t start, std::uint32_t firstCluster, std::uint32_t lastCluster,
                        FAT_VOLUME_FACTS* facts, std::uint32_t* usedInRange) {
  // The start has to lie on the disk, or the length computed below would wrap.
  if (!disk || !facts || start >= disk->usableSectors) return ERR_INVALID_PARAMETER;
  PI pi;
  pi.disk = disk;
  pi.flags = PI_FLAG_ACCESSIBLE;
  pi.startSector = start;
  // Only the start is known, so the volume is given all sectors up to the disk's end; its boot
  // sector then says how long it really is. pi is declared before fs and therefore outlives it,
  // which matters because fs keeps using it.
  pi.sectorCount = disk->usableSectors - start;
  FAT_FILESYSTEM fs(&pi);
  if (ZKRESULT r = fs.ReadBootSector(nullptr)) return r;
  const FAT_INFO* info = fs.GetFatInfo();
  *facts = FAT_VOLUME_FACTS{};
  facts->fatType = info->fatType;
  facts->reservedSectors = info->reservedSectors;
  facts->fatCount = info->fatCount;
  facts->sectorsPerFat = info->sectorsPerFat;
  facts->sectorsPerCluster = info->sectorsPerCluster;
  facts->firstDataSector = FatInfoFirstDataSector(info);
  facts->totalSectors = info->totalSectors;
  facts->clusterCount = info->clusterCount;
  facts->backupBootSector = info->fatType == FAT_TYPE_32 && !Absent(info->backupBootSector) ? info->backupBootSector : 0;
  if (usedInRange) *usedInRange = 0;
  // The FAT is read only when a usage count is asked for and the range is not empty, so a plain
  // description costs just the boot sector.
  if (usedInRange && firstCluster <= lastCluster) {
    firstCluster = std::max<std::uint32_t>(firstCluster, 2);
    lastCluster = std::min(lastCluster, FatInfoLastCluster(info));
    // Tested again because clamping can empty the range: clusters 0 to 1 become 2 to 1, and the
    // count stays 0.
    if (firstCluster <= lastCluster) {
      if (ZKRESULT r = fs.ReadFat()) return r;
      *usedInRange = FatInfoCountUsedClusters(info, firstCluster, lastCluster);
    }
  }
  return ZK_OK;
}

ZKRESULT CountUsedSectors(PI* pi, std::uint32_t* used, std::uint32_t* total, bool* aligned) {
  FILESYSTEM* fs = nullptr;
  if (ZKRESULT r = OpenFileSystem(pi, &fs, 0, 0)) return r;
  ZKRESULT result = ERR_INVALID_PARAMETER;
  if (auto* fat = dynamic_cast<FAT_FILESYSTEM*>(fs)) {
    result = fat->InitIfNeeded();
    if (result == ZK_OK) {
      // Everything ahead of the data area counts as used. 1000 used clusters of 8 sectors with
      // data from sector 433 make 8433. The product is 64-bit and capped, not wrapped, when
      // stored.
      const std::uint64_t n = std::uint64_t{fat->CountUsedClusters()} * fat->GetSectorsPerCluster() + fat->GetFirstDataSector();
      if (used) *used = static_cast<std::uint32_t>(std::min<std::uint64_t>(n, 0xFFFFFFFFu));
      if (total) *total = fat->GetTotalSectors();
      // Eight sectors are 4096 bytes, the physical sector size of many drives.
      if (aligned) *aligned = fat->IsDataStartAligned(8);
    }
  }
  CloseFileSystem(fs);
  return result;
}

ZKRESULT FindAlignment(DRIVE_INFO* disk, std::uint32_t start, std::uint32_t count, const std::uint8_t* boot,
                       bool* pending, std::uint8_t* savedType) {
  FAT_SHIFT_FINDING f;
  if (ZKRESULT r = FindFatDataShift(disk, start, count, boot, &f)) return r;
  // Any state other than None counts as pending. The outputs are optional and are written only
  // when the search itself succeeded.
  if (pending) *pending = f.state != FAT_SHIFT_STATE::None;
  if (savedType) *savedType = f.savedType;
  return ZK_OK;
}

}  // namespace

void RegisterFatVolumeHooks() {
  // Runs both at program start and from NewFatFileSystem; hooks that are already set are left as
  // they are.
  if (HaveFatVolumeHooks()) return;
  FAT_VOLUME_HOOKS hooks;
  hooks.describe = DescribeVolume;
  hooks.countUsedSectors = CountUsedSectors;
  hooks.resumeAlignment = ResumeFatDataShift;
  hooks.resizeBounds = FatVolumeResizeBounds;
  hooks.findAlignment = FindAlignment;
  SetFatVolumeHooks(&hooks);
}

namespace {
// Programs that link the FAT support answer the disk layer from their start.
const bool g_hooksRegistered = (RegisterFatVolumeHooks(), true);
}  // namespace
