// The boot sector's geometry held against the partition, against itself and against what lies on
// the disk where it points, before anything reads the volume by it. One damaged byte in the BPB
// (a cluster size of 128 sectors where it was 4, 37,120 root entries where there were 512, 255
// FAT copies) otherwise makes every cluster number name other sectors, and a check or a repair
// that trusts it rewrites the whole volume. A geometry that does not hold together is refused
// with ERR_FAT_BOOT_FIELD; GetBootSectorFault() says which field and why.
#include <algorithm>
#include <cstring>
#include <string>

#include "disk/pi.h"
#include "engine/fs/fat/fat_dir_entry.h"
#include "engine/fs/fat/fat_filesystem.h"
#include "engine/fs/fat/fat_type_rule.h"
#include "foundation/debug_log.h"
#include "foundation/endian.h"
#include "foundation/format.h"

using zk::LoadLE16;
using zk::LoadLE32;

namespace {

constexpr std::uint32_t kSector = 512;
constexpr std::uint32_t kDirectoriesProbed = 8;
constexpr std::uint32_t kUsualBackupSector = 6;  // where formatters put a FAT32 backup boot sector

std::uint32_t EntryBits(std::uint8_t type) { return type == FAT_TYPE_12 ? 12 : type == FAT_TYPE_16 ? 16 : 32; }

// Sectors of one FAT copy that hold links for `clusters` data clusters (and the two reserved entries).
std::uint64_t FatSectorsFor(std::uint8_t type, std::uint64_t clusters) {
  const std::uint64_t bytes = type == FAT_TYPE_12 ? ((clusters + 2) * 3 + 1) / 2 : (clusters + 2) * (EntryBits(type) / 8);
  return (bytes + kSector - 1) / kSector;
}

// Data clusters whose links one FAT copy of this many sectors holds.
std::uint64_t ClustersOfFat(std::uint8_t type, std::uint64_t sectors) {
  const std::uint64_t bytes = sectors * kSector;
  const std::uint64_t entries = type == FAT_TYPE_12 ? bytes * 2 / 3 : bytes / (EntryBits(type) / 8);
  return entries > 2 ? entries - 2 : 0;
}

// Entry 0 of a FAT copy as it starts on the disk: the media value with every higher bit of the
// entry set, or one of the engine's step marks while a change is under way.
bool LooksLikeFatStart(std::uint8_t type, const std::uint8_t* s) {
  const std::uint32_t e0 = type == FAT_TYPE_12   ? (s[0] | (std::uint32_t{s[1]} << 8)) & 0xFFF
                           : type == FAT_TYPE_16 ? LoadLE16(s)
                                                 : LoadLE32(s) & 0x0FFFFFFF;
  if (e0 >= 1 && e0 <= kStepMarkLimit) return true;
  const std::uint32_t high = type == FAT_TYPE_12 ? 0xF00 : type == FAT_TYPE_16 ? 0xFF00 : 0x0FFFFF00;
  return (e0 & high) == high && (e0 & 0xFF) >= 0xF0;
}

// The geometry fields of a FAT32 boot sector that its backup must repeat: the BPB up to the FAT
// size, then version, root cluster, FSInfo and backup places. The extension flags are left out: a
// switch of the active copy writes them to the boot sector alone.
bool SameFat32Geometry(const std::uint8_t* a, const std::uint8_t* b) {
  return std::memcmp(a + 11, b + 11, 40 - 11) == 0 && std::memcmp(a + 42, b + 42, 52 - 42) == 0;
}

// The name of the FAT32 boot-sector field that holds byte `at` of the geometry.
const char* Fat32FieldAt(std::uint32_t at) {
  static const struct {
    std::uint32_t end;  // first byte after the field
    const char* name;
  } kFields[] = {{13, "bytes per sector"}, {14, "sectors per cluster"}, {16, "reserved sectors"},
                 {17, "number of FATs"},   {19, "root entries"},        {21, "total sectors (16-bit)"},
                 {22, "media"},            {24, "sectors per FAT (16-bit)"}, {26, "sectors per track"},
                 {28, "heads"},            {32, "hidden sectors"},      {36, "total sectors"},
                 {40, "sectors per FAT"},  {42, "extension flags"},     {44, "version"},
                 {48, "root cluster"},     {50, "FSInfo sector"},       {52, "backup boot sector"}};
  for (const auto& f : kFields)
    if (at < f.end) return f.name;
  return "backup boot sector";
}

}  // namespace

ZKRESULT FAT_FILESYSTEM::Refuse(const std::string& field, const std::string& why) {
  bootFault_ = field + ": " + why;
  DbgPrint("ReadBootSector: boot sector refused: %s\n", bootFault_.c_str());
  return ERR_FAT_BOOT_FIELD;
}

ZKRESULT FAT_FILESYSTEM::CheckBootGeometry(const std::uint8_t* s) {
  const FAT_INFO* info = info_;
  const std::uint8_t type = info->fatType;
  const std::uint32_t fats = s[16];
  if (fats < 1 || fats > 2)
    return Refuse("number of FATs", zk::Format("%lu copies; a FAT volume keeps 1 or 2", fats));
  const std::uint32_t rootEntries = LoadLE16(s + 17);
  if (type != FAT_TYPE_32 && rootEntries % (kSector / 32) != 0)
    return Refuse("root entries", zk::Format("%lu entries do not fill whole sectors", rootEntries));

  const std::uint32_t total = LoadLE16(s + 19) ? LoadLE16(s + 19) : LoadLE32(s + 32);
  const std::uint32_t firstData = FatInfoFirstDataSector(info);
  const std::uint32_t spc = info->sectorsPerCluster;
  const std::uint64_t clusters = (std::uint64_t{total} - firstData) / spc;

  // The FAT against the clusters: it must hold a link for each.
  const std::uint64_t held = ClustersOfFat(type, info->sectorsPerFat);
  if (held < clusters)
    return Refuse("sectors per FAT / sectors per cluster",
                  zk::Format("a FAT of %lu sectors holds %lu clusters; the volume has %lu clusters of %lu sectors", info->sectorsPerFat,
                             static_cast<std::uint32_t>(held), static_cast<std::uint32_t>(clusters), spc));

  // Each FAT copy starts where the boot sector puts it, and no further copy follows the last.
  std::uint8_t sector[kSector], first[kSector];
  for (std::uint32_t i = 0; i < fats; ++i) {
    if (ZKRESULT r = ReadSectors(i == 0 ? first : sector, info->reservedSectors + i * info->sectorsPerFat, 1)) return r;
    if (!LooksLikeFatStart(type, i == 0 ? first : sector))
      return Refuse(i == 0 ? "reserved sectors" : "sectors per FAT",
                    zk::Format("no FAT starts at sector %lu, where copy %lu should", info->reservedSectors + i * info->sectorsPerFat,
                               i + 1));
  }
  if (fats == 1) {
    if (ZKRESULT r = ReadSectors(sector, info->reservedSectors + info->sectorsPerFat, 1)) return r;
    if (std::memcmp(sector, first, kSector) == 0)
      return Refuse("number of FATs", "a second FAT copy follows the one the boot sector counts");
  }

  // FAT32: the backup boot sector repeats the geometry.
  if (type == FAT_TYPE_32 && info->backupBootSector != 0 && info->backupBootSector != 0xFFFF) {
    if (ZKRESULT r = ReadSectors(sector, info->backupBootSector, 1)) return r;
    const bool backupThere = LoadLE16(sector + 510) == 0xAA55 && LoadLE16(sector + 11) == kSector;
    if (backupThere && !SameFat32Geometry(s, sector)) {
      // The field that differs is named: the boot sector's value is the one to question.
      std::uint32_t at = 11;
      while (at < 52 && (s[at] == sector[at] || at == 40 || at == 41)) ++at;
      return Refuse(Fat32FieldAt(at), zk::Format("the backup boot sector at sector %lu holds another value",
                                                 info->backupBootSector));
    }
    // No copy where the field points, but one where formatters put it: the field is what is wrong,
    // and a repair would write the copy over a reserved sector that holds something else.
    if (!backupThere && info->backupBootSector != kUsualBackupSector && kUsualBackupSector < info->reservedSectors) {
      if (ZKRESULT r = ReadSectors(sector, kUsualBackupSector, 1)) return r;
      // The same geometry but for the backup place itself.
      if (LoadLE16(sector + 510) == 0xAA55 && std::memcmp(s + 11, sector + 11, 40 - 11) == 0 &&
          std::memcmp(s + 42, sector + 42, 50 - 42) == 0)
        return Refuse("backup boot sector", zk::Format("sector %lu holds no copy; sector %lu does", info->backupBootSector,
                                                       kUsualBackupSector));
    }
  }
  return ZK_OK;
}

// A FAT sized for many more clusters than the partition could ever hold at this cluster size
// belongs to another cluster size: the sectors-per-cluster byte is most likely damaged, and a
// repair or a resize that trusted it would renumber every cluster. Opening does not ask this: a
// restore or a copy into less room leaves the volume in a partition smaller than its FAT was made
// for until its shrink has run, and the recovery of a cut one must still open it.
ZKRESULT FAT_FILESYSTEM::CheckFatSizeForPartition() {
  const FAT_INFO* info = info_;
  PI* pi = GetPI();
  if (!info || !pi || pi->sectorCount == 0) return ZK_OK;
  const std::uint8_t type = info->fatType;
  const std::uint32_t spc = info->sectorsPerCluster;
  const std::uint32_t firstData = FatInfoFirstDataSector(info);
  const std::uint64_t clusters = info->totalSectors > firstData ? (std::uint64_t{info->totalSectors} - firstData) / spc : 0;
  const std::uint64_t room = pi->sectorCount > firstData ? (pi->sectorCount - firstData) / spc : clusters;
  // Formatters and the engine's own layouts round each FAT up a little (to whole clusters, so that
  // the data area starts aligned); a FAT an eighth larger than its clusters need is another
  // cluster size's.
  const std::uint64_t needed = FatSectorsFor(type, std::max(room, clusters));
  if (info->sectorsPerFat > needed + needed / 8 + spc + 2)
    return Refuse("sectors per FAT / sectors per cluster",
                  zk::Format("a FAT of %lu sectors for at most %lu clusters of %lu sectors", info->sectorsPerFat,
                             static_cast<std::uint32_t>(std::max(room, clusters)), spc));
  return ZK_OK;
}

// The volume must end inside its partition before anything checks or images it. A partition
// under way (a restore into less room, a cut resize) may hold a larger volume for a while.
ZKRESULT FAT_FILESYSTEM::CheckVolumeInPartition() {
  PI* pi = GetPI();
  if (!info_ || !pi || pi->sectorCount == 0 || pi->typeByte == kTypeInProgress || (pi->flags & PI_FLAG_IN_PROGRESS))
    return ZK_OK;
  std::uint8_t s[kSector];
  if (ZKRESULT r = ReadSectors(s, 0, 1)) return r;
  const std::uint32_t total = LoadLE16(s + 19) ? LoadLE16(s + 19) : LoadLE32(s + 32);
  if (total > pi->sectorCount)
    return Refuse("total sectors", zk::Format("%lu sectors in a partition of %lu", total, pi->sectorCount));
  return ZK_OK;
}

// Where the boot sector puts the data area, the root's subdirectories begin with their own '.'
// entry (one that names the cluster it lies in: directories made one after the other lie side by
// side, so a shifted data area may well show another directory's '.').
// When the root names subdirectories and not one of the first few starts so, the data area lies
// elsewhere: root entries, reserved sectors or FAT size are wrong. A directory whose '.' names no
// cluster but whose '..' stands beside it is taken for one with a damaged '.', and not counted.
ZKRESULT FAT_FILESYSTEM::CheckDirectoryPlaces() {
  const FAT_INFO* info = info_;
  const bool fat32 = info->fatType == FAT_TYPE_32;
  const std::uint32_t rootStart = FirstRootSect(info);
  const std::uint32_t rootSectors = fat32 ? info->sectorsPerCluster : FatInfoRootDirSectors(info);
  std::uint32_t probed = 0, found = 0;
  std::uint8_t sector[kSector], head[kSector];
  for (std::uint32_t i = 0; i < rootSectors && probed < kDirectoriesProbed; ++i) {
    if (ZKRESULT r = ReadSectors(sector, rootStart + i, 1)) return r;
    bool end = false;
    for (std::uint32_t k = 0; k < kSector / 32 && probed < kDirectoriesProbed; ++k) {
      FAT_DIR_ENTRY e;
      std::memcpy(&e, sector + k * 32, sizeof e);
      if (EntryIsFree(e)) {
        end = true;
        break;
      }
      if (!EntryIsDirectory(e) || EntryIsVolumeLabel(e) || EntryIsDot(e)) continue;
      const std::uint32_t start = EntryStartCluster(e, fat32);
      if (start < 2 || start > FatInfoLastCluster(info)) continue;
      // A directory beyond the partition's end (a volume larger than its partition while a restore
      // or a resize is under way) or on a sector that does not read tells nothing either way.
      const std::uint32_t at = FatInfoClusterToSector(info, start);
      if (GetPI() && GetPI()->sectorCount && at >= GetPI()->sectorCount) continue;
      if (ReadSectors(head, at, 1) != ZK_OK) continue;
      FAT_DIR_ENTRY dot, dotDot;
      std::memcpy(&dot, head, sizeof dot);
      std::memcpy(&dotDot, head + sizeof dot, sizeof dotDot);
      const bool isDot = std::memcmp(dot.name, ".          ", 11) == 0 && EntryIsDirectory(dot);
      const bool isDotDot = std::memcmp(dotDot.name, "..         ", 11) == 0 && EntryIsDirectory(dotDot);
      const std::uint32_t named = EntryStartCluster(dot, fat32);
      // A '.' that names no cluster at all (or a damaged '.' before a sound '..') is a damaged
      // entry of a directory that does start here; it tells nothing about the boot sector.
      if (isDotDot && (!isDot || named < 2 || named > FatInfoLastCluster(info))) continue;
      ++probed;
      if (isDot && named == start) ++found;
    }
    if (end) break;
  }
  if (probed != 0 && found == 0)
    return Refuse(fat32 ? "reserved sectors / sectors per FAT / sectors per cluster"
                        : "root entries / reserved sectors / sectors per FAT / sectors per cluster",
                  zk::Format("none of the root's %lu first subdirectories starts where the data area would put it", probed));
  return ZK_OK;
}
