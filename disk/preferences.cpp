#include "disk/preferences.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "disk/drive_info.h"
#include "disk/phy_io.h"
#include "disk/zklib.h"
#include "foundation/debug_log.h"
#include "platform/disk/disk_services.h"

namespace {

std::atomic<std::uint16_t> g_preferenceSector{kPreferenceSectorUnknown};

constexpr ZKRESULT ERR_NULL_PREFERENCES = 955;
constexpr std::uint32_t kFirstSearchedSector = 10;
constexpr std::size_t kFillStart = 20;
constexpr std::size_t kMaxFillPeriod = 20;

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
  bool allEqual = true;
  for (std::size_t i = 1; i < kSectorSize && allEqual; ++i) allEqual = content[i] == content[0];
  if (allEqual) return true;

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
  if (zk::LoadLE32(content) != n || zk::LoadLE32(content + 508) != n) return false;

  std::uint8_t following[kSectorSize];
  if (phyRead(disk, n + 1, following, 1) != ZK_OK) return false;
  return std::memcmp(content + 4, following + 4, 504) == 0;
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
