// The engine's preferences record: 16 bytes that survive between runs, kept in a tagged spare
// sector of the first track of the first disk or, when no such sector can be found or claimed,
// in the file "ZKDATA.002" beside the program. The engine reads the record at start; it claims a
// sector for it only on a disk that the disk map marks writable and whose first track is spare:
// a blank disk, or a DOS partition table whose first partition starts past the first track with
// nothing but unused sectors before it (never a GUID partition table, whose header and entries
// lie there, nor a boot loader's space).
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/endian.h"
#include "foundation/memory.h"
#include "foundation/result_codes.h"

class DRIVE_INFO;

inline constexpr std::uint32_t PREF_SKIP_EA_CHECK = 0x2;
inline constexpr std::uint32_t PREF_FLAG_4 = 0x4;
inline constexpr std::uint32_t PREF_FLAG_8 = 0x8;
inline constexpr std::uint32_t PREF_ALLOW_64K_CLUSTERS = 0x10;
inline constexpr std::uint32_t PREF_LOADED = 0x20;
inline constexpr std::uint32_t PREF_FLAG_40 = 0x40;

inline constexpr std::uint32_t kPreferencesVersion = 2;
inline constexpr std::uint32_t kPreferenceTagOld = 0x94028FC2;  // at kPreferenceTagOldOffset
inline constexpr std::uint32_t kPreferenceTag = 0x17C49628;     // at kPreferenceTagOffset
inline constexpr std::size_t kPreferenceTagOldOffset = 396;
inline constexpr std::size_t kPreferenceTagOffset = 400;
inline constexpr std::size_t kPreferenceRecordOffset = 408;
inline constexpr char kPreferencesFileName[] = "ZKDATA.002";

// Where the record lives: not searched yet, the file, or this sector number.
inline constexpr std::uint16_t kPreferenceSectorUnknown = 0;
inline constexpr std::uint16_t kPreferenceSectorFile = 1;

// The record as stored, in the sector at kPreferenceRecordOffset and at the start of the file.
struct PREFERENCES_RECORD {
  zk::LeU32 version;
  zk::LeU32 flags;
  zk::LeU32 reserved;
  zk::LeU32 diskMask;  // bit n: the preference bit of disk number n
};
static_assert(sizeof(PREFERENCES_RECORD) == 16);

// A preference sector with its tags.
struct PREFERENCE_SECTOR {
  std::uint8_t unused0[kPreferenceTagOldOffset];
  zk::LeU32 oldTag;
  zk::LeU32 tag;
  std::uint8_t unused1[kPreferenceRecordOffset - kPreferenceTagOffset - 4];
  PREFERENCES_RECORD record;
  std::uint8_t unused2[512 - kPreferenceRecordOffset - sizeof(PREFERENCES_RECORD)];
};
static_assert(sizeof(PREFERENCE_SECTOR) == 512);
static_assert(offsetof(PREFERENCE_SECTOR, tag) == kPreferenceTagOffset);
static_assert(offsetof(PREFERENCE_SECTOR, record) == kPreferenceRecordOffset);

class ENGINE_PREFERENCES : public ENGINE_OBJECT {
 public:
  // Flags, reserved word and mask become 0; the version word is left as it is.
  ENGINE_PREFERENCES();

  // Reads the record, sets PREF_LOADED and clears PREF_FLAG_40; answers the read's result.
  ZKRESULT LoadAtStart();
  // Reads the record, sets PREF_LOADED, moves flag 4 to 8 and gives every disk its preference bit.
  ZKRESULT LoadAndApply();

  std::uint32_t SkipEaCheck() const { return (record.flags & PREF_SKIP_EA_CHECK) ? 1 : 0; }
  std::uint32_t Allow64KClusters() const { return record.flags & PREF_ALLOW_64K_CLUSTERS; }
  void SetAllow64KClusters(bool on);
  void SwitchFlag4To8();
  // 1 for a disk number above 32; otherwise bit (n mod 32) of the mask.
  std::uint32_t IsDiskBitSet(std::uint32_t n) const;

  PREFERENCES_RECORD record{};
};

// The engine's one preferences record, made and freed with the engine's globals; null outside
// their life.
extern ENGINE_PREFERENCES* theEnginePreferences;

// The engine's entry point: 955 for a null record; else the record read beside this program.
ZKRESULT enReadPreferences(ENGINE_PREFERENCES* preferences);
// The record from the preference sector of the first disk, or from "ZKDATA.002" in the folder of
// programPath (the text up to its last '/'), brought to the current version. 4 for a null argument.
ZKRESULT ReadPreferencesRecord(const char* programPath, PREFERENCES_RECORD* record);
// Finds the tagged sector in the first track, or claims an unused one (writable disks with a spare
// first track only).
void LocatePreferencesSector(DRIVE_INFO* firstDisk);
bool IsUnusedSector(const std::uint8_t* content, std::uint32_t sectorNumber, DRIVE_INFO* disk);
void UpgradePreferences(PREFERENCES_RECORD* record);

// The located sector number (kPreferenceSectorUnknown, kPreferenceSectorFile or a sector).
std::uint16_t GetPreferenceSector();
// Forgets where the record lives, so that the next read searches again (a new set of disks).
void ResetPreferenceSector();

// Sets or clears DRIVE_FLAG_PREFERENCE on the disk with this number.
void SetDiskPreferenceFlag(std::uint32_t diskNumber, std::uint32_t on);
