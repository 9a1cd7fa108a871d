#include "disk/preferences.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "disk/drive_info.h"
#include "disk/phy_io.h"
#include "disk/pi.h"
#include "disk/zklib.h"
#include "foundation/debug_log.h"
#include "platform/disk/disk_services.h"

namespace {

std::atomic<std::uint16_t> g_preferenceSector{kPreferenceSectorUnknown};

constexpr ZKRESULT ERR_NULL_PREFERENCES = 955;
constexpr std::uint32_t kFirstSearchedSector = 10;
constexpr std::size_t kFillStart = 20;
constexpr std::size_t kMaxFillPeriod = 20;
// How far past sector 0 the space before the first partition is looked through for data: today's
// tools start the first partition at 1 MiB, and boot loaders keep their code in that space.
constexpr std::uint32_t kGapLookLimit = 2048;
constexpr char kGuidHeaderSignature[8] = {'E', 'F', 'I', ' ', 'P', 'A', 'R', 'T'};
constexpr std::uint32_t kNoPartition = 0xFFFFFFFFu;

// The sectors 1 to S - 1 of the first track, from sector 10 on, wrapping from S to 1.
class TRACK_WALK {
 public:
  explicit TRACK_WALK(std::uint32_t sectorsPerTrack) : s_(sectorsPerTrack) {}
  std::uint32_t Length() const { return s_ > 1 ? s_ - 1 : 0; }
  std::uint32_t Next() {
    if (n_ >= s_) n_ = 1;
    return n_++;
  }

 private:
  std::uint32_t s_;
  std::uint32_t n_ = kFirstSearchedSector;
};

bool IsTagged(const PREFERENCE_SECTOR& s) { return s.oldTag == kPreferenceTagOld || s.tag == kPreferenceTag; }

bool AllBytesEqual(const std::uint8_t* content) {
  for (std::size_t i = 1; i < kSectorSize; ++i)
    if (content[i] != content[0]) return false;
  return true;
}

// The fill a disk formatter leaves: the sector's number at both ends and a short repeating pattern
// between them (the next sector must carry the same bytes as well).
bool HasFormatterFill(const std::uint8_t* content, std::uint32_t n) {
  std::size_t period = 0;
  for (std::size_t p = 1; p <= kMaxFillPeriod; ++p) {
    if (content[kFillStart + p] == content[kFillStart]) {
      period = p;
      break;
    }
  }
  if (period == 0) return false;
  for (std::size_t k = kFillStart; k + period <= kSectorSize - 1; ++k)
    if (content[k + period] != content[k]) return false;
  return zk::LoadLE32(content) == n && zk::LoadLE32(content + 508) == n;
}

bool SameFillAsNext(const std::uint8_t* content, const std::uint8_t* following) {
  return following && std::memcmp(content + 4, following + 4, 504) == 0;
}

// IsUnusedSector over bytes at hand: `following` is the next sector's content, or null when it
// could not be read.
bool IsUnusedContent(const std::uint8_t* content, std::uint32_t n, const std::uint8_t* following) {
  return AllBytesEqual(content) || (HasFormatterFill(content, n) && SameFillAsNext(content, following));
}

// Whether every sector of [first, end) is unused. A sector that cannot be read holds nothing that
// a claim could overwrite (the claim reads before it writes) and is passed over.
bool RangeIsUnused(DRIVE_INFO* disk, std::uint32_t first, std::uint32_t end) {
  if (first >= end) return true;
  // One read for the range and the sector after it, which the fill test compares with.
  const std::uint32_t count = std::min<std::uint64_t>(std::uint64_t{end} + 1, disk->totalSectors) - first;
  std::vector<std::uint8_t> bytes(std::size_t{count} * kSectorSize);
  std::vector<bool> readable(count, true);
  if (phyRead(disk, first, bytes.data(), count) != ZK_OK) {
    for (std::uint32_t i = 0; i < count; ++i)
      readable[i] = phyRead(disk, first + i, bytes.data() + std::size_t{i} * kSectorSize, 1) == ZK_OK;
  }
  for (std::uint32_t i = 0; first + i < end; ++i) {
    if (!readable[i]) continue;
    const bool nextRead = i + 1 < count && readable[i + 1];
    const std::uint8_t* next = nextRead ? bytes.data() + std::size_t{i + 1} * kSectorSize : nullptr;
    if (!IsUnusedContent(bytes.data() + std::size_t{i} * kSectorSize, first + i, next)) return false;
  }
  return true;
}

// Whether the first track is spare, so that an unused sector of it may take the record. The track
// is spare on a blank disk and on a disk with a DOS partition table whose first partition starts at
// the next track or later, when nothing lies before that partition: no boot loader keeps code
// there (its image may hold zero-filled sectors, so one unused sector proves nothing), and no
// other program's data. A GUID partition table keeps its header and entry array in the sectors
// after sector 0: such a disk is never spare, nor is a disk whose sector 0 holds something else
// than a table (a volume spread over the whole disk).
bool FirstTrackIsSpare(DRIVE_INFO* disk) {
  const std::uint32_t track = disk->sectorsPerTrack;
  if ((disk->flags & DRIVE_FLAG_GPT) || track < 2 || disk->totalSectors <= track) return false;
  std::uint8_t head[2 * kSectorSize];
  if (phyRead(disk, 0, head, 2) != ZK_OK) return false;
  if (std::memcmp(head + kSectorSize, kGuidHeaderSignature, sizeof(kGuidHeaderSignature)) == 0) return false;

  std::uint32_t firstPartition = kNoPartition;
  if (zk::LoadLE16(head + kSignatureOffset) == kTableSignature) {
    for (int i = 0; i < 4; ++i) {
      PARTITION_TABLE_ENTRY e;
      std::memcpy(&e, head + kTableEntriesOffset + 16 * i, sizeof(e));
      if (e.typeByte == kGptProtectiveType) return false;
      if (e.typeByte != 0 && e.sectorCount != 0)
        firstPartition = std::min<std::uint32_t>(firstPartition, e.relativeStart);
    }
    if (firstPartition < track) return false;
  } else if (!IsUnusedContent(head, 0, head + kSectorSize)) {
    return false;
  }
  const std::uint32_t gapEnd = std::min({firstPartition, std::max(kGapLookLimit, track), disk->totalSectors});
  if (!RangeIsUnused(disk, 1, gapEnd)) {
    DbgPrint("LocatePreferencesSector: sectors before the first partition of disk %u hold data; none is claimed\n",
             disk->diskNumber);
    return false;
  }
  return true;
}

// The engine claims a spare sector only on a disk that the disk map lets it write.
bool MayClaimOn(const DRIVE_INFO* disk) {
  if (disk->flags & DRIVE_FLAG_REMOTE) return false;
  VXD_DRIVE_PARAMS params{};
  params.unit = disk->unit;
  std::uint32_t error = 0;
  return DiskDeviceIoControl(DiskDriverHandle(), VXD_GET_DRIVE_PARAMS, &params, sizeof(params), &error) &&
         (params.flags & VXD_DRIVE_WRITEABLE);
}

void ReadPreferencesFile(const char* programPath, PREFERENCES_RECORD* record) {
  const char* slash = std::strrchr(programPath, '/');
  if (!slash) return;
  std::string path(programPath, static_cast<std::size_t>(slash - programPath) + 1);
  path += kPreferencesFileName;
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return;
  PREFERENCES_RECORD stored{};
  // A file shorter than the record is not taken: half a record would read as a different one.
  if (std::fread(&stored, sizeof(stored), 1, file) == 1) *record = stored;
  std::fclose(file);
}

}  // namespace

std::uint16_t GetPreferenceSector() { return g_preferenceSector.load(); }
void ResetPreferenceSector() { g_preferenceSector = kPreferenceSectorUnknown; }

void UpgradePreferences(PREFERENCES_RECORD* record) {
  if (!record) return;
  if (record->version == 0) {
    record->flags = PREF_FLAG_4;
    record->reserved = 0;
    record->diskMask = 0;
  } else if (record->version == 1) {
    record->diskMask = 0;
  }
  record->version = kPreferencesVersion;
}

bool IsUnusedSector(const std::uint8_t* content, std::uint32_t n, DRIVE_INFO* disk) {
  if (!content || !disk) return false;
  if (AllBytesEqual(content)) return true;
  if (!HasFormatterFill(content, n)) return false;
  std::uint8_t following[kSectorSize];
  if (phyRead(disk, n + 1, following, 1) != ZK_OK) return false;
  return SameFillAsNext(content, following);
}

void LocatePreferencesSector(DRIVE_INFO* disk) {
  g_preferenceSector = kPreferenceSectorFile;
  if (!disk) return;
  TRACK_WALK walk(disk->sectorsPerTrack);
  PREFERENCE_SECTOR sector;
  for (std::uint32_t i = 0; i < walk.Length(); ++i) {
    const std::uint32_t n = walk.Next();
    if (phyRead(disk, n, &sector, 1) == ZK_OK && IsTagged(sector)) {
      g_preferenceSector = static_cast<std::uint16_t>(n);
      return;
    }
  }
  if (!MayClaimOn(disk)) {
    DbgPrint("LocatePreferencesSector: disk %u is not writable; the preferences file is used\n", disk->diskNumber);
    return;
  }
  if (!FirstTrackIsSpare(disk)) {
    DbgPrint("LocatePreferencesSector: the first track of disk %u is not spare; the preferences file is used\n",
             disk->diskNumber);
    return;
  }
  for (std::uint32_t i = 0; i < walk.Length(); ++i) {
    const std::uint32_t n = walk.Next();
    if (phyRead(disk, n, &sector, 1) != ZK_OK) continue;
    if (!IsUnusedSector(reinterpret_cast<const std::uint8_t*>(&sector), n, disk)) continue;
    sector.tag = kPreferenceTag;
    sector.record = PREFERENCES_RECORD{};
    if (phyWrite(disk, n, &sector, 1) == ZK_OK) {
      g_preferenceSector = static_cast<std::uint16_t>(n);
      return;
    }
  }
}

ZKRESULT ReadPreferencesRecord(const char* programPath, PREFERENCES_RECORD* record) {
  if (!programPath || !record) return ERR_INVALID_PARAMETER;
  DRIVE_INFO* first = nullptr;
  if (ZKRESULT r = zkGetDiskList(&first)) return r;
  record->version = 0;
  if (g_preferenceSector == kPreferenceSectorUnknown) LocatePreferencesSector(first);

  ZKRESULT result = ZK_OK;
  const std::uint16_t located = g_preferenceSector;
  if (located == kPreferenceSectorFile || !first) {
    ReadPreferencesFile(programPath, record);
  } else {
    PREFERENCE_SECTOR sector;
    result = phyRead(first, located, &sector, 1);
    if (result == ZK_OK) *record = sector.record;
  }
  UpgradePreferences(record);
  return result;
}

ENGINE_PREFERENCES* theEnginePreferences = nullptr;

ZKRESULT enReadPreferences(ENGINE_PREFERENCES* preferences) {
  DbgPrint("\nenReadPreferences ...");
  ZKRESULT r = ERR_NULL_PREFERENCES;
  if (preferences) {
    char folder[4096];
    zkGetLaunchPath(folder, sizeof(folder));
    r = ReadPreferencesRecord(folder, &preferences->record);
  }
  DbgPrint("\nenReadPreferences complete (zkRet == %lu)", r);
  return r;
}

ENGINE_PREFERENCES::ENGINE_PREFERENCES() {
  record.flags = 0;
  record.reserved = 0;
  record.diskMask = 0;
}

ZKRESULT ENGINE_PREFERENCES::LoadAtStart() {
  ZKRESULT r = enReadPreferences(this);
  record.flags = (record.flags | PREF_LOADED) & ~PREF_FLAG_40;
  return r;
}

ZKRESULT ENGINE_PREFERENCES::LoadAndApply() {
  ZKRESULT r = enReadPreferences(this);
  record.flags = record.flags | PREF_LOADED;
  SwitchFlag4To8();
  DRIVE_INFO* head = nullptr;
  zkGetDiskList(&head);
  std::uint32_t disks = 0;
  for (DRIVE_INFO* d = head; d; d = d->next) ++disks;
  for (std::uint32_t n = 0; n < disks; ++n) SetDiskPreferenceFlag(n, IsDiskBitSet(n));
  return r;
}

void ENGINE_PREFERENCES::SetAllow64KClusters(bool on) {
  record.flags = on ? (record.flags | PREF_ALLOW_64K_CLUSTERS) : (record.flags & ~PREF_ALLOW_64K_CLUSTERS);
}

void ENGINE_PREFERENCES::SwitchFlag4To8() { record.flags = (record.flags & ~PREF_FLAG_4) | PREF_FLAG_8; }

std::uint32_t ENGINE_PREFERENCES::IsDiskBitSet(std::uint32_t n) const {
  if (n > 32) return 1;
  return (record.diskMask >> (n % 32)) & 1;
}

void SetDiskPreferenceFlag(std::uint32_t diskNumber, std::uint32_t on) {
  DRIVE_INFO* d = nullptr;
  zkGetDiskList(&d);
  for (; d; d = d->next) {
    if (d->diskNumber != diskNumber) continue;
    if (on) d->flags |= DRIVE_FLAG_PREFERENCE;
    else d->flags &= ~DRIVE_FLAG_PREFERENCE;
  }
}
