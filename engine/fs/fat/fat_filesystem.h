// The FAT volume: FAT12, FAT16 and FAT32 partitions (file-system codes FS_FAT and FS_FAT32).
//
// Opening reads the boot sector into a FAT_INFO (the geometry every other FAT piece computes
// with) and the active FAT copy into a FAT_BLOCKS. The boot sector is checked before anything is
// derived from it: 512-byte sectors, a power-of-two cluster size, at least one FAT, a data area
// inside the volume, FSInfo and backup sectors inside the reserved area (or absent), a root
// cluster among the data clusters; anything else is ERR_BAD_BOOT_SECTOR.
//
// FAT writes keep an interrupted change recoverable. WriteFats rewrites whole copies one at a
// time so that one copy on disk is always complete (FAT32 names the complete one as the only
// active copy while another is written). Under a critical write, FlushFat first sets the
// partition's table type to 0x3C and puts a step mark in FAT entry 0 and the partition's own type
// byte in entry 1, writes every copy, and then undoes both; the disk layer's recovery at open
// recognises a partition left in between.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/fs/fat/fat_blocks.h"
#include "engine/fs/fat/fat_geometry.h"
#include "engine/fs/filesystem.h"

class Bitmap;
class FAT_DIR_BLOCKS;
class FAT_FILE_HANDLE;
class FAT_LIMITS;
class PARTITION_LIMITS;
struct FAT_DIR_ENTRY;
struct DIR_ENTRY_AT;
class DRIVE_INFO;

inline constexpr ZKRESULT ERR_INTERNAL_UNKNOWN_FS = 35;
inline constexpr ZKRESULT ERR_BAD_BOOT_SECTOR = 102;
inline constexpr ZKRESULT ERR_FAT32_VERSION = 510;
inline constexpr ZKRESULT ERR_FAT_BOOT_FIELD = 2011;  // a boot-sector field that the rest of the volume contradicts
inline constexpr ZKRESULT ERR_ROOT_FULL = 2008;  // no free root entry for a label
inline constexpr ZKRESULT ERR_CLUSTERS_NOT_MOVED = 713;  // a range still holds data after its evacuation

// Table type byte of a partition whose FAT volume is being rewritten in place.
inline constexpr std::uint8_t kTypeInProgress = 0x3C;
// Largest FAT entry 0 that is a step mark rather than a media value.
inline constexpr std::uint32_t kStepMarkLimit = 8;

// FAT entry 1 while a partition shows 0x3C: the partition's own type byte in the low byte, every
// other bit of the entry set (FAT types 1 FAT12, 2 FAT16, 3 FAT32).
inline std::uint32_t FatTypeRecord(std::uint32_t fatType, std::uint8_t type) {
  return (fatType == 1 ? 0xF00u : fatType == 2 ? 0xFF00u : 0x0FFFFF00u) | type;
}
// Stores entry 1 into the first sector of a FAT copy; a FAT32 entry keeps its top four bits.
inline void StoreFatEntryOne(std::uint32_t fatType, std::uint8_t* sector, std::uint32_t value) {
  if (fatType == 1) {
    sector[1] = static_cast<std::uint8_t>((sector[1] & 0x0F) | ((value & 0x0F) << 4));
    sector[2] = static_cast<std::uint8_t>(value >> 4);
  } else if (fatType == 2) {
    sector[2] = static_cast<std::uint8_t>(value);
    sector[3] = static_cast<std::uint8_t>(value >> 8);
  } else {
    sector[4] = static_cast<std::uint8_t>(value);
    sector[5] = static_cast<std::uint8_t>(value >> 8);
    sector[6] = static_cast<std::uint8_t>(value >> 16);
    sector[7] = static_cast<std::uint8_t>((sector[7] & 0xF0) | ((value >> 24) & 0x0F));
  }
}

struct FAT_INFO : public ENGINE_OBJECT {
  FAT_INFO() = default;
  ~FAT_INFO();
  FAT_INFO(const FAT_INFO&) = delete;
  FAT_INFO& operator=(const FAT_INFO&) = delete;

  std::uint16_t bytesPerSector = 0;
  std::uint16_t sectorsPerCluster = 0;
  std::uint8_t fatType = 2;  // 1 FAT12, 2 FAT16, 3 FAT32
  std::uint16_t fatCount = 0;
  std::uint16_t rootEntries = 0;
  std::uint32_t reservedSectors = 0;
  std::uint32_t rootCluster = 0;
  std::uint32_t totalSectors = 0;  // clamped to what the FAT can address
  std::uint32_t clusterCount = 0;  // data clusters 2 .. clusterCount + 1
  std::uint32_t sectorsPerFat = 0;
  std::uint32_t hiddenSectors = 0;
  std::uint32_t mirrored = 0;
  std::uint16_t activeFat = 0;
  std::uint16_t fat32Version = 0;
  std::uint32_t serial = 0;
  std::uint16_t extFlags = 0;
  std::uint16_t fsInfoSector = 1;
  std::uint16_t backupBootSector = 6;
  FAT_BLOCKS* fat = nullptr;    // owned
  MOVE_MAP* moveMap = nullptr;  // owned by the volume
};

// Fills `info` from a boot sector (512 bytes), checking it first. ERR_INVALID_PARAMETER for a
// null sector, ERR_BAD_BOOT_SECTOR for a damaged one, ERR_FAT32_VERSION for a FAT32 version that
// is not 0. The FAT itself is not made here.
// *field (when given) names the field of a sector with its signature that is refused.
ZKRESULT FatInfoFromBootSector(const std::uint8_t* sector, FAT_INFO* info, const char** field = nullptr);

// Derived values.
std::uint32_t FatInfoDirEntriesPerSector(const FAT_INFO* i);
std::uint32_t FatInfoClusterBytes(const FAT_INFO* i);
std::uint32_t FatInfoRootDirSectors(const FAT_INFO* i);
std::uint32_t FatInfoFirstDataSector(const FAT_INFO* i);
std::uint32_t FirstRootSect(const FAT_INFO* i);
std::uint32_t FatInfoClusterToSector(const FAT_INFO* i, std::uint32_t cluster);
std::uint32_t FatInfoSectorToCluster(const FAT_INFO* i, std::uint32_t sector);
std::uint32_t FatInfoLastCluster(const FAT_INFO* i);
std::uint32_t FatInfoClusterLimit(const FAT_INFO* i);
// FAT queries and updates (the FAT must be in memory).
std::uint32_t FatInfoNextCluster(const FAT_INFO* i, std::uint32_t cluster);
void FatInfoSetNextCluster(const FAT_INFO* i, std::uint32_t cluster, std::uint32_t value, std::uint32_t chainStart);
std::uint32_t FatInfoPreviousCluster(const FAT_INFO* i, std::uint32_t cluster);
std::uint32_t FatInfoFindFreeCluster(const FAT_INFO* i, std::uint32_t start);
std::uint32_t FatInfoFirstFreeCluster(const FAT_INFO* i);
void FatInfoReserveClusters(const FAT_INFO* i, std::uint32_t first, std::uint32_t last);
void FatInfoFreeReservedClusters(const FAT_INFO* i, std::uint32_t first, std::uint32_t last);
std::uint32_t FatInfoCountUsedClusters(const FAT_INFO* i);
std::uint32_t FatInfoCountUsedClusters(const FAT_INFO* i, std::uint32_t first, std::uint32_t last);
std::uint32_t FatInfoCountFreeClusters(const FAT_INFO* i);
std::uint32_t FatInfoCountFreeClusters(const FAT_INFO* i, std::uint32_t first, std::uint32_t last);
std::uint32_t FatInfoCountBadClusters(const FAT_INFO* i);
std::uint32_t FatInfoCountBadClusters(const FAT_INFO* i, std::uint32_t first, std::uint32_t last);

// Eight counters of the space an object of `sectors` sectors takes with clusters of 1 .. 128
// sectors (counter i: the size rounded up to 2^i sectors).
void AddClusterSizeTallies(std::uint32_t sectors, std::uint32_t counters[8], int n = 8);
void AddTallies(std::uint32_t target[8], const std::uint32_t source[8], int n = 8);

// The sector rounded to a cylinder boundary of the disk: mode 0 down, 2 nearest, other up.
std::uint32_t RoundToCylinder(const DRIVE_INFO* disk, std::uint32_t sector, int mode);

class FAT_FILESYSTEM : public FILESYSTEM {
 public:
  explicit FAT_FILESYSTEM(PI* pi);
  ~FAT_FILESYSTEM() override;

  // ---- Volume-object operations ----
  ZKRESULT Init() override;
  ZKRESULT InitIfNeeded() override;
  // Releases everything loaded; writes nothing.
  ZKRESULT UnInit() override;
  std::uint32_t GetSerialNumber() override;
  ZKRESULT SetSerialNumber(std::uint32_t serial) override;
  // The label (root label entry, else the boot sector's field), at most length - 1 bytes and a zero.
  ZKRESULT GetVolumeLabel(char* buffer, std::uint32_t length) override;

  // ---- Used-space maps (fat_used_map.cpp) ----
  // One bit per sector of the volume. BITMAP_SYSTEM_AREA sets the sectors before the data area and
  // every directory sector; BITMAP_FILE_DATA the sectors that hold file contents (only up to each
  // file's size); BITMAP_TRIM_SWAP keeps 4 KB of PAGEFILE.SYS, WIN386.SWP and a root hiberfile.sys.
  // Mark1 is the last set bit (0xFFFFFFFF when none); with the system area Mark2 is the last sector
  // before the data area. *map must be null or a map the caller owns: it is deleted and replaced,
  // and the new map belongs to the caller. On failure *map is null.
  ZKRESULT GenerateBitmap(Bitmap** map, std::uint32_t flags) override;
  // With BITMAP_SYSTEM_AREA a first map of the system area and the directories, with
  // BITMAP_SECOND_MAP a second map of the file data; both belong to the caller.
  ZKRESULT GenerateBitmaps(Bitmap** first, Bitmap** second, std::uint32_t flags) override;
  // The marking step of both: directories into `metadata`, file data into `data` (either may be
  // null when its flag is clear).
  ZKRESULT MarkUsedSectors(Bitmap* metadata, Bitmap* data, std::uint32_t flags);
  // Marks one file's data sectors; `longName` (or null) decides whether a HIBER*.SYS is trimmed.
  ZKRESULT MarkFileData(const FAT_DIR_ENTRY& entry, Bitmap* map, std::uint32_t flags, const char* longName);
  // Cuts PAGEFILE.SYS and WIN386.SWP of more than 4 KB to 4 KB in the directory tree (written) and
  // in the FAT in memory (not written).
  ZKRESULT TruncateSwapFiles();

  // ---- Framework slots (fat_services.cpp) ----
  // Partition-relative sectors: each one's cluster becomes bad (509 in the system area, 2022 for a
  // cluster that holds data). Nothing is written.
  ZKRESULT AddBadSectors(SECT_LIST* sectors) override;
  // Every bad mark becomes free. Nothing is written.
  ZKRESULT ClearBadClusters() override;
  // Before a copy onto `target` (absolute sectors of its disk in the list): the data of this
  // volume's clusters that would land on a bad target sector moves away and those clusters become
  // bad; then the used-space map of the system area and the data.
  ZKRESULT MarkBadSectors(Bitmap** map, SECT_LIST* targetBadSectors, PI* target) override;
  // Clears every bad mark, marks the free clusters of the listed absolute sectors bad, writes the FAT.
  ZKRESULT ResetBadClusters(SECT_LIST* sectors) override;
  // The boot sector's hidden-sectors value for the partition's present place (FAT32: in the backup
  // boot sector too).
  ZKRESULT UpdateHiddenSectors() override;
  // Fits the volume to newSize sectors after its image was laid onto a partition of another size.
  // movedFrom / movedTo (both or neither; in sectors): the runs laid elsewhere and where they went
  // (see FollowRelaidRuns); the chains follow them before the shrink. The old size is not used.
  // The volume must be initialised again after.
  ZKRESULT Resize(std::uint32_t oldSize, std::uint32_t newSize, COPY_EXTENT* movedFrom, COPY_EXTENT* movedTo) override;
  // The geometry Resize gives the volume for a room of `newSize` sectors (its type, and its cluster
  // size wherever that holds the size); nothing is changed.
  ZKRESULT LimitsForFittedSize(std::uint32_t newSize, FAT_LIMITS* limits);
  // Slot 14 and 15: ListDirectoryEx and GetDirListEx without a handle.
  ZKRESULT ListDirectory(DIRLIST* list, const char* path, std::uint32_t flags) override;
  ZKRESULT GetDirList(DIRLIST* list, const char* path, std::uint32_t flags) override;
  // A new list of the file's runs of sectors (the caller frees it with FreeExtentList); an empty
  // file gives an empty list (null), as does a missing file or a broken chain.
  FILE_EXTENT* GetFileExtents(const char* path) override;
  // Appends the partition-relative sectors of every bad cluster.
  ZKRESULT GetBadSectors(SECT_LIST* list) override;

  // ---- Directory listings (fat_listing.cpp) ----
  // One DIRLIST entry per file or directory of `path` ("\" is the root): flags bit 0 gathers long
  // names, and flags 1 lists by them (else by the 8.3 name). With the list's details flag the
  // entry carries size, dates, times and its byte offset in the directory. With `handle` and an
  // empty path that open directory is listed from its start; with `out` the directory's handle goes
  // to the caller (who deletes it), else a handle opened here is closed.
  ZKRESULT ListDirectoryEx(DIRLIST* list, const char* path, FAT_FILE_HANDLE* handle, FAT_FILE_HANDLE** out,
                           std::uint32_t flags);
  // The same with two names per entry: the long name (or the 8.3 name) and the 8.3 name (or "").
  ZKRESULT GetDirListEx(DIRLIST* list, const char* path, FAT_FILE_HANDLE* handle, FAT_FILE_HANDLE** out,
                        std::uint32_t flags);

  // ---- OS/2 extended attributes and geometry changes (fat_services.cpp) ----
  // Whether the volume has "EA DATA. SF": without it the deferred-FAT flag is set (FAT writes
  // wait for the end of a geometry change), with it cleared. 0, or the lookup's error.
  ZKRESULT DetectEaFile();
  // FAT16 only: clears the extended-attribute handles of every entry and writes the tree.
  ZKRESULT ClearEaHandles();

  // ---- Geometry changes (fat_resize.cpp, fat_align_clusters.cpp) ----
  // Gives the volume the geometry of the limits (size, cluster size, FAT type, root entries):
  // 4 for null limits. testFlag 1 read-tests the sectors a growth adds. Afterwards the volume holds
  // the new geometry and the partition record the new size and type.
  ZKRESULT ChangeGeometry(FAT_LIMITS* limits, std::uint32_t testFlag);
  // Only while FAT writes are deferred (a restored volume): the partition and the present layout
  // grow to newSize sectors at once (the FAT in memory, the cluster count up to what the FAT
  // family numbers, the directory tree), so that a relocation can use the added clusters.
  ZKRESULT GrowBeforeRelocation(std::uint32_t newSize);
  // For a growth of the cluster size to newSectorsPerCluster: the phase (0 .. ratio - 1) at which
  // most chain clusters already lie in runs that fill one future cluster.
  std::uint32_t FindBestClusterPhase(std::uint32_t newSectorsPerCluster);
  // Moves the data so that every run of clusters that will form one new cluster lies on the new
  // grid, and no data stays before regionStart or beyond the new size; verified afterwards (2021).
  ZKRESULT AlignClusters(std::uint32_t newSectorsPerCluster, std::uint32_t phase, std::uint32_t regionStart,
                         std::uint32_t newSize);
  // The moves of that alignment, into the volume's move map (which must exist and be empty).
  ZKRESULT PlanClusterAlignment(std::uint32_t newSectorsPerCluster, std::uint32_t phase, std::uint32_t firstAllowed,
                                std::uint32_t lastAllowed);

  // ---- Boot sector and FAT ----
  // Reads sector 0 (or takes the given sector) into a new FAT_INFO and makes the empty FAT.
  ZKRESULT ReadBootSector(const std::uint8_t* sector);
  // Why the last ReadBootSector refused the geometry with ERR_FAT_BOOT_FIELD: the field, then what
  // contradicts it; empty when it did not.
  const std::string& GetBootSectorFault() const { return bootFault_; }
  // ERR_FAT_BOOT_FIELD when the boot sector's total sectors reach past the partition (a partition
  // marked as under way excepted); the check and the imaging refuse such a volume.
  ZKRESULT CheckVolumeInPartition();
  // ERR_FAT_BOOT_FIELD when the FAT is sized for far more clusters than the partition can hold at
  // the volume's cluster size (a damaged cluster size). Asked before a repair or a resize writes,
  // not at open: a volume restored or copied into less room is in that state until it shrinks.
  ZKRESULT CheckFatSizeForPartition();
  // ERR_FAT_BOOT_FIELD when none of the root's first subdirectories starts with its own '.' where
  // the boot sector puts its cluster: the data area lies elsewhere.
  ZKRESULT CheckDirectoryPlaces();
  // Installs a FAT_INFO built for a new geometry; the volume owns it afterwards.
  ZKRESULT AdoptFatInfo(FAT_INFO* info);
  // Loads the active FAT copy.
  ZKRESULT ReadFat();
  // Writes the changed FAT sectors to every copy (the step-mark protocol under a critical write).
  ZKRESULT FlushFat();
  // Writes whole FAT copies: copy 0 all of them, n only copy n.
  ZKRESULT WriteFats(std::uint32_t copy);
  // Rewrites the boot sector (FAT32: the three boot sectors, the backup and both FSInfo sectors).
  ZKRESULT WriteBootSector(std::uint32_t fresh);
  // FAT32: the FSInfo sector and its backup with the free count and the next free cluster (both
  // "unknown" with unknownFree); nothing on FAT12/16.
  ZKRESULT WriteFsInfo(bool unknownFree);
  // The FSInfo fields of the volume (as WriteFsInfo writes them) in a sector image.
  void FillFsInfo(std::uint8_t* sector, bool unknownFree) const;
  // Writes the BPB fields of `info` (null: the volume's) into a boot-sector image.
  ZKRESULT FillBootSector(std::uint8_t* sector, const FAT_INFO* info);

  // ---- Directory sectors (through the directory tree when it is loaded) ----
  ZKRESULT ReadDirSectors(void* buffer, std::uint32_t first, std::uint32_t count);
  ZKRESULT WriteDirSectors(const void* buffer, std::uint32_t first, std::uint32_t count);
  // Root entries: flag 1 counts every entry before the end marker, flag 0 only those in use.
  ZKRESULT CountRootEntries(std::uint32_t* count, std::uint32_t flag);

  // ---- Label ----
  // Writes the label (11 bytes at most, OEM code page; empty or null removes it) into the root's
  // label entry (made in the first free root entry when there is none) and the boot sector.
  ZKRESULT SetVolumeLabel(const char* label);

  // ---- Format and boot code (fat_format.cpp) ----
  // Lays a new FAT over the whole partition, which the caller has locked: fsCode FS_FAT32 makes
  // FAT32, any other code FAT12/16; flags 1 read-tests the partition first and marks what fails
  // as bad clusters. Label in the OEM code page, null or empty for none. On failure the volume
  // object is reset; what was written stays.
  ZKRESULT Format(const char* label, std::uint32_t flags, std::uint8_t fsCode,
                  const FAT_FORMAT_OPTIONS* options = nullptr);
  // Puts boot code of the kind the buffer holds (DOS or NT) over it with this volume's BPB; other
  // boot code stays. FAT32 buffers are three sectors. With useBackup a FAT12/16 volume takes its
  // saved boot sector ("BOOTSECT.F16") when that holds code of the same kind.
  ZKRESULT InsertBootCode(std::uint8_t* buffer, bool useBackup);
  // After a change of FAT type: the boot sectors get the code of the new type.
  ZKRESULT RefreshBootCode();
  // Saves sector 0 in the root file "BOOTSECT.F16" / reads it back (ERR_FAT_NOT_FOUND-like 504
  // when there is none).
  ZKRESULT SaveFat16BootSector();
  ZKRESULT ReadFat16BootBackup(std::uint8_t* buffer);
  // Writes the present BPB into the copies of the boot sector that other loaders keep in files.
  ZKRESULT UpdateBootSectorFiles();
  ZKRESULT SetGeometry(std::uint16_t heads, std::uint16_t sectorsPerTrack) override;

  // ---- Directory tree ----
  // Builds the tree of every directory sector when it is not loaded (ReadDirectory with no
  // relocation map and no tree root); the volume owns it until DeleteDirTree or UnInit.
  ZKRESULT LoadDirTree();
  FAT_DIR_BLOCKS* GetDirTree() const { return dirTree_; }
  void DeleteDirTree();

  // ---- Write protocol ----
  void BeginCriticalWrite() { criticalWrite_ = 1; }
  void EndCriticalWrite() { criticalWrite_ = 0; }
  bool IsCriticalWrite() const { return criticalWrite_ != 0; }
  void SetDeferredFat(bool on) { deferredFat_ = on ? 1 : 0; }
  bool IsDeferredFat() const { return deferredFat_ != 0; }
  // While set, a data move that marked the partition in progress leaves the mark when it ends: the
  // caller goes on with more marked work and gives the type back itself.
  void KeepMarkAfterMove(bool on) { keepMarkAfterMove_ = on; }
  bool KeepsMarkAfterMove() const { return keepMarkAfterMove_; }
  // Sets the partition's table type to 0x3C and remembers the type to give back.
  ZKRESULT MarkInProgress();
  // Gives the partition back the type it had before MarkInProgress.
  ZKRESULT RestorePartitionType();
  // While the entry shows 0x3C, FAT entry 1 of every copy keeps the partition's own type in its
  // low byte with its other bits set (a clean volume to any checker), so that the recovery at open
  // gives that type back even between the marked steps. `type` 0 sets the entry back to all ones.
  ZKRESULT WriteTypeRecord(std::uint8_t type);
  // Keeps `type` in the volume's type sector (disk/fat_type_sector.h): written before the entry
  // becomes 0x3C and before entry 1 lets the type go, for a cut in the one write between.
  ZKRESULT WriteTypeSector(std::uint8_t type);
  bool IsInProgress() const { return inProgressType_ != 0; }
  // Makes the writes of `step` one step that a cut cannot split (fat_one_step.cpp): they are held
  // and go down as a journal in free clusters, under the in-progress type from before the journal
  // until after its head is cleared; the next open replays a committed journal. `freedByStep`
  // names the clusters the step frees (they still hold what the volume before it names). With
  // `dataBeside`, writes into clusters free when the step begins go to the disk at once (new file
  // data, which nothing names until the step's entries and FAT do).
  ZKRESULT WriteAsOneStep(const std::function<ZKRESULT()>& step,
                          const std::function<bool(std::uint32_t)>& freedByStep = {}, bool dataBeside = false);

  // ---- Alignment (fat_data_shift.cpp) ----
  bool IsDataStartAligned(std::uint32_t n) const;
  // 0 when the data area already starts on a multiple of n sectors; else shifts it forward to the
  // next multiple (ShiftFatDataArea, fat_relayout.h).
  ZKRESULT AlignDataStart(std::uint32_t n);
  // The type byte MarkInProgress replaced (the partition's own type while it shows 0x3C).
  std::uint8_t GetSavedTypeByte() const { return savedTypeByte_; }
  // The type a cluster-size change or conversion gives the partition once its switch is whole
  // (0 when none is under way); the new FAT keeps it in entry 1.
  std::uint8_t GetTypeAfterSwitch() const { return typeAfterSwitch_; }

  // ---- Root directory and EA file re-layout (fat_root_relayout.cpp, fat_ea_relayout.cpp) ----
  // FAT12/16: copies the static root into a new cluster chain (*rootCluster its head) and leaves
  // a "DYN_ROOT" entry naming it in the static root; step mark 2 under a critical write.
  ZKRESULT MakeRootChain(std::uint32_t* rootCluster);
  // Copies a cluster-chain root into the static root area and frees the chain (2009 when the
  // static root is too small).
  ZKRESULT MoveRootToStaticArea();
  // Packs the root's used entries to the front (FAT12/16 static root / FAT32 chain; 2026 on the
  // other kind); with `write` the tree is written.
  ZKRESULT CompactStaticRoot(std::uint32_t write);
  ZKRESULT CompactRootChain(std::uint32_t write);
  // The two passes over a copy of "EA DATA. SF": before a cluster-size change (its table counted
  // in clusters of newSectorsPerCluster, sets padded to whole new clusters) and after it (filler
  // clusters freed).
  ZKRESULT RepackEaFile(const char* name, std::uint32_t newSectorsPerCluster);
  ZKRESULT TrimEaFile(const char* name);
  // Before a cluster-size change: settles what an interrupted run left ("^DATA.MAG" beside
  // "EA DATA. SF" is deleted; "^DATA.MAG" alone is renamed into place, being the re-laid file),
  // then copies "EA DATA. SF" to "^DATA.MAG" and repacks the copy (*made: a copy was made; 0 and
  // no copy when the volume has no attribute file).
  ZKRESULT PrepareEaCopy(std::uint32_t newSectorsPerCluster, bool* made);
  // After the switch: trims the copy, deletes "EA DATA. SF" and renames the copy into its place.
  ZKRESULT InstallEaCopy();

  // ---- Directory entries (fat_entry_io.cpp) ----
  // The file's runs of sectors from its start cluster; null when the chain is broken or memory
  // runs out (*code tells which when given).
  FILE_EXTENT* BuildExtentList(std::uint32_t cluster, ZKRESULT* code = nullptr);
  ZKRESULT ReadCluster(std::uint32_t cluster, void* buffer);
  ZKRESULT WriteCluster(std::uint32_t cluster, const void* buffer);
  // Entries first .. first + count - 1 of a directory (0: the root).
  ZKRESULT ReadDirEntries(std::uint32_t dir, std::uint32_t first, std::uint32_t count, void* out);
  ZKRESULT WriteDirEntries(std::uint32_t dir, std::uint32_t first, std::uint32_t count, const void* entries);
  // A run of count free entries, the directory grown when needed: (cluster, entry in the cluster),
  // or (0, entry of the root) in a FAT12/16 root.
  ZKRESULT FindContiguousFreeEntries(std::uint32_t dir, std::uint32_t count, std::uint32_t* outCluster,
                                     std::uint32_t* outEntry, std::uint32_t searchFrom);
  std::uint32_t GetDirEntryIndex(std::uint32_t dir, std::uint32_t cluster, std::uint32_t sector, std::uint32_t entry);
  std::uint32_t GetNextFreeCluster(std::uint32_t from);

  // ---- Names that need the volume (fat_names_volume.cpp) ----
  // The basis short name of a long name made unique in the directory (0: the root) by its tail.
  ZKRESULT wGetBasisNameFromLFN(const char16_t* longName, char* out, std::uint32_t dir, bool* caseChanged,
                                bool* lossy);
  // The long name of the short entry at (sector of the directory, entry in that sector) from the
  // pieces in front of it, wherever they begin in the directory (0: the root); *count the pieces.
  // 3001 when the pieces do not form its long name, 504 when the directory ends before the entry.
  ZKRESULT GetLongNameAcrossBlocks(std::uint32_t dir, std::uint32_t sector, std::uint32_t entry, char16_t* out,
                                   std::uint32_t* count);
  // The same in the caller's code page (kLfnTextBytes of room).
  ZKRESULT GetLongNameAcrossBlocksText(std::uint32_t dir, std::uint32_t sector, std::uint32_t entry, char* out,
                                       std::uint32_t* count);
  // The long-name pieces in front of the file's entry (0 when none or on any error).
  std::uint32_t CountLfnEntries(FAT_FILE_HANDLE* file);
  ZKRESULT ReadLfnEntries(FAT_FILE_HANDLE* file, void* out, std::uint32_t* count);
  ZKRESULT GetSFNForLFN(const char* path, char* out);
  ZKRESULT wGetSFNForLFN(const char16_t* path, char* out);
  ZKRESULT SetSFNForLFN(const char* path, const char* shortName);
  ZKRESULT wSetSFNForLFN(const char16_t* path, const char* shortName);

  // ---- Files (fat_file.cpp) ----
  ZKRESULT FileOpen(const char* path, FAT_FILE_HANDLE** out, std::uint32_t mask);
  ZKRESULT wFileOpen(const char16_t* path, FAT_FILE_HANDLE** out, std::uint32_t mask);
  ZKRESULT Read(FAT_FILE_HANDLE* file, void* buffer, std::uint32_t bytes);
  ZKRESULT Write(FAT_FILE_HANDLE* file, const void* data, std::uint32_t bytes);
  ZKRESULT WriteClusters(FAT_FILE_HANDLE* file, const void* data, std::uint32_t bytes);
  ZKRESULT Seek(FAT_FILE_HANDLE* file, std::uint32_t position);
  ZKRESULT SetFileSize(FAT_FILE_HANDLE* file, std::uint32_t size);
  ZKRESULT FileCreate(const char* path, std::uint8_t attributes);
  ZKRESULT wFileCreate(const char16_t* path, std::uint8_t attributes);
  ZKRESULT FileDelete(const char* path, std::uint32_t mask);
  ZKRESULT wFileDelete(const char16_t* path, std::uint32_t mask);
  ZKRESULT FileRename(const char* oldPath, const char* newPath, std::uint32_t mask);
  ZKRESULT wFileRename(const char16_t* oldPath, const char16_t* newPath, std::uint32_t mask);
  ZKRESULT FileCopy(const char* source, const char* target, std::uint32_t mask);
  ZKRESULT wFileCopy(const char16_t* source, const char16_t* target, std::uint32_t mask);
  ZKRESULT WriteEntry(FAT_FILE_HANDLE* file);
  ZKRESULT DeleteEntries(FAT_FILE_HANDLE* file);
  ZKRESULT wFindEntryByPath(const char16_t* path, std::uint8_t* sector, std::uint32_t mask, std::uint32_t* dirStart,
                            std::uint32_t* entryCluster, std::uint32_t* entrySector, std::uint32_t* entryIndex);
  ZKRESULT FindEntryInDirectory(const char* name, std::uint8_t* sector, std::uint32_t mask, std::uint32_t dirStart,
                                std::uint32_t* entryCluster, std::uint32_t* entrySector, std::uint32_t* entryIndex);
  ZKRESULT wFindEntryInDirectory(const char16_t* name, std::uint8_t* sector, std::uint32_t mask,
                                 std::uint32_t dirStart, std::uint32_t* entryCluster, std::uint32_t* entrySector,
                                 std::uint32_t* entryIndex);
  // Calls visit for every entry in use of a directory (0: the root), with its long name when the
  // pieces in front of it form one; visit returns false to stop. The end marker ends the walk.
  ZKRESULT ForEachEntry(std::uint32_t dir, const std::function<bool(const DIR_ENTRY_AT&)>& visit);
  std::uint32_t GetStartCluster(const FAT_DIR_ENTRY& e) const;
  void SetStartCluster(FAT_DIR_ENTRY& e, std::uint32_t cluster) const;
  void LinkCluster(std::uint32_t cluster, std::uint32_t newCluster);
  ZKRESULT AppendCluster(std::uint32_t cluster, std::uint32_t* added = nullptr);

  // ---- OS/2 extended attributes, "EA DATA. SF" (fat_ea.cpp) ----
  ZKRESULT OpenEaFile();
  ZKRESULT GetEaOffset(std::uint32_t eaHandle, std::uint32_t* clusterOffset);
  ZKRESULT ReadEa(std::uint32_t eaHandle, void* buffer, std::uint32_t size);
  struct EA_STATE;
  static void FreeEaState(EA_STATE* state);
  // The open EA file, its header sector and its handle table, while they are loaded.
  std::unique_ptr<EA_STATE, void (*)(EA_STATE*)> eaState_{nullptr, &FreeEaState};

  // ---- Check (fat_check.cpp) ----
  // Verifies the volume: FAT copies, every FAT entry and chain, every directory entry against the
  // chains, lost chains, the FSInfo free count and the extended-attribute file. Reads the volume
  // itself (it can run on an object in any state) and writes nothing except the data-area alignment
  // under SW_AFC. Every problem is filed with the error manager; a filing whose answer is not 0
  // ends the check with that answer. The problems are also kept, with their detail lines, for
  // GetCheckFindings until the next check.
  ZKRESULT Check();
  ZKRESULT CheckFatChains(Bitmap* map);
  ZKRESULT FindLostChains(Bitmap* map);
  ZKRESULT CheckDirectories(Bitmap* map);
  // One entry of the tree (isDirectory for a subdirectory, and for the FAT32 root named "ROOT").
  ZKRESULT CheckDirEntry(const FAT_DIR_ENTRY& entry, Bitmap* map, bool isDirectory);
  ZKRESULT CheckEaFile();
  // One attribute value of `available` bytes; *remaining is the attribute's length left, lowered
  // by what the value takes.
  ZKRESULT CheckEaValue(const std::uint8_t* value, std::uint32_t available, std::uint32_t* remaining);
  struct CHECK_FINDING {
    ZKRESULT code;
    std::uint32_t severity;
    std::string detail;  // what was found, in the debug log's words
  };
  const std::vector<CHECK_FINDING>& GetCheckFindings() const { return findings_; }

  // Repairs what the check finds (fat_repair.cpp): chains cut where they run into another chain,
  // an invalid cluster or past the file's size; sizes cut to the chain; '.' and '..' rewritten;
  // loops and broken directory entries removed; stray long-name pieces removed; entries behind a
  // directory's end marker taken back in when they are whole files, else cleared; every FAT copy
  // and the FSInfo sector rewritten. No data is freed: a subdirectory whose first cluster is marked
  // free is relinked to it when the cluster still holds its '.' and '..'; a file whose chain runs
  // into a free cluster is relinked over the free clusters its size needs from there, else keeps
  // that cluster and is cut after it; every chain nobody claims is kept as a file FSCKnnnn.REC in
  // the root. *changes (may be null) counts the repairs made; *actions (may be null) gets a line
  // per thing done to a named file or chain.
  ZKRESULT RepairVolume(std::uint32_t* changes, std::vector<std::string>* actions = nullptr);
  // What RepairVolume would do, as its lines; nothing is written.
  ZKRESULT PlanRepair(std::vector<std::string>* actions);

  // ---- Re-laid images (fat_relaid.cpp) ----
  // A volume whose image was laid onto a smaller partition: runs of its sectors (`from`, in the
  // volume's numbering, one block per sector) were written elsewhere (`to`, the n-th sector of
  // one list at the n-th sector of the other), each moved cluster into one whole free cluster at
  // the same offsets. Checks the lists against the FAT and fills `map` (source -> target
  // cluster); ERR_MOVE_PLAN_INVALID when they do not describe such moves. Nothing is written.
  ZKRESULT PlanRelaidMoves(const COPY_EXTENT* from, const COPY_EXTENT* to, MOVE_MAP* map);
  // Repoints chains, directory start clusters and the FAT32 root at the clusters that received
  // the runs (the cluster mover with the data already in place); the sources need not be readable.
  ZKRESULT FollowRelaidRuns(const COPY_EXTENT* from, const COPY_EXTENT* to);
  // Reads sectors of the volume. While a re-laid view is set, the sectors of every cluster the view
  // maps are read from the cluster it names instead (where the re-laid data now lie).
  ZKRESULT ReadSectors(void* buffer, std::uint32_t sector, std::uint32_t count);
  void SetRelaidView(MOVE_MAP* map) { relaidView_ = map; }

  // ---- Emptying a cluster range (fat_check.cpp; the moves themselves: fat_move_map.cpp) ----
  ZKRESULT FreeClusterRange(std::uint32_t first, std::uint32_t last);
  ZKRESULT PlanRangeEvacuation(std::uint32_t first, std::uint32_t last);
  ZKRESULT ExecuteMoveMap();
  std::uint32_t CountUsedInRange(std::uint32_t first, std::uint32_t last) const;

  // ---- Accessors (the FAT_INFO's values; 0 before ReadBootSector) ----
  FAT_INFO* GetFatInfo() const { return info_; }
  bool IsLoaded() const { return loaded_ != 0; }
  std::uint32_t GetBytesPerSector() const { return info_ ? info_->bytesPerSector : 0; }
  std::uint16_t GetSectorsPerCluster() const { return info_ ? info_->sectorsPerCluster : 0; }
  std::uint8_t GetFatType() const { return info_ ? info_->fatType : 0; }
  std::uint32_t GetFatCount() const { return info_ ? info_->fatCount : 0; }
  std::uint32_t GetRootEntries() const { return info_ ? info_->rootEntries : 0; }
  std::uint32_t GetReservedSectors() const { return info_ ? info_->reservedSectors : 0; }
  std::uint32_t GetSectorsPerFat() const { return info_ ? info_->sectorsPerFat : 0; }
  std::uint32_t GetTotalSectors() const { return info_ ? info_->totalSectors : 0; }
  std::uint32_t GetRootCluster() const { return info_ ? info_->rootCluster : 0; }
  void SetRootCluster(std::uint32_t c) {
    if (info_) info_->rootCluster = c;
  }
  std::uint32_t GetClusterCount() const { return info_ ? info_->clusterCount : 0; }
  std::uint32_t GetLastCluster() const { return info_ ? FatInfoLastCluster(info_) : 0; }
  std::uint32_t GetClusterLimit() const { return info_ ? FatInfoClusterLimit(info_) : 0; }
  std::uint32_t GetFirstDataSector() const { return info_ ? FatInfoFirstDataSector(info_) : 0; }
  std::uint32_t GetFirstRootSector() const { return info_ ? FirstRootSect(info_) : 0; }
  std::uint32_t GetRootDirSectors() const { return info_ ? FatInfoRootDirSectors(info_) : 0; }
  std::uint32_t ClusterToSector(std::uint32_t c) const { return info_ ? FatInfoClusterToSector(info_, c) : 0; }
  std::uint32_t SectorToCluster(std::uint32_t s) const { return info_ ? FatInfoSectorToCluster(info_, s) : 0; }
  std::uint32_t GetNextCluster(std::uint32_t c) const { return FatInfoNextCluster(info_, c); }
  void SetNextCluster(std::uint32_t c, std::uint32_t v, std::uint32_t chainStart) {
    FatInfoSetNextCluster(info_, c, v, chainStart);
  }
  std::uint32_t GetFirstFreeCluster() const { return FatInfoFirstFreeCluster(info_); }
  std::uint32_t CountUsedClusters() const { return info_ ? FatInfoCountUsedClusters(info_) : 0; }
  ZKRESULT CountChainStarts(std::uint32_t* count) const;
  std::uint32_t GetActiveFat() const { return info_ ? info_->activeFat : 0; }
  std::uint32_t GetEntriesPerCluster() const {
    return info_ ? info_->bytesPerSector / 32u * info_->sectorsPerCluster : 0;
  }
  std::uint32_t GetClusterBytes() const { return clusterBytes_; }
  std::uint8_t* GetClusterBuffer() const { return clusterBuffer_; }
  // A root cluster recorded while the root is being rebuilt; 0 when none.
  std::uint32_t GetSecondRootCluster() const { return secondRootCluster_; }
  void SetSecondRootCluster(std::uint32_t c) { secondRootCluster_ = c; }

 private:
  // Scans the root for the entry of the volume label; *sector and *index locate it (0 and
  // kNoIndex when there is none), *freeSector and *freeIndex the first free entry.
  ZKRESULT FindRootLabel(std::uint32_t* sector, std::uint32_t* index, std::uint32_t* freeSector,
                         std::uint32_t* freeIndex, std::uint8_t* name);
  void FreeClusterBuffer();
  // The boot sector's fields held against the partition, each other and the disk
  // (fat_boot_geometry.cpp); ERR_FAT_BOOT_FIELD with the fault kept for GetBootSectorFault.
  ZKRESULT CheckBootGeometry(const std::uint8_t* sector);
  ZKRESULT Refuse(const std::string& field, const std::string& why);

  FAT_INFO* info_ = nullptr;
  std::string bootFault_;
  FAT_DIR_BLOCKS* dirTree_ = nullptr;
  std::uint32_t loaded_ = 0;
  std::uint32_t deferredFat_ = 0;
  bool keepMarkAfterMove_ = false;
  std::uint8_t* clusterBuffer_ = nullptr;
  std::uint32_t clusterBytes_ = 0;
  std::uint32_t sectorsPerCluster_ = 0;
  std::uint32_t criticalWrite_ = 0;
  std::uint32_t inProgressType_ = 0;   // 1 while this object has set the type to 0x3C
  std::uint8_t savedTypeByte_ = 0;     // the type before it
  std::uint8_t typeAfterSwitch_ = 0;   // see GetTypeAfterSwitch
  std::uint32_t secondRootCluster_ = 0;
  MOVE_MAP* relaidView_ = nullptr;  // not owned
  const Bitmap* relaidTargets_ = nullptr;  // the clusters re-laid data went to, while they are followed
  std::vector<CHECK_FINDING> findings_;
  // Records a problem and files it; the error manager's answer.
  ZKRESULT File(ZKRESULT code, std::uint32_t severity, std::string detail, bool withParameter = false,
                std::uint32_t parameter = 0);
};

// Reads the label of a FAT partition without loading its FAT; the first failing code.
ZKRESULT FatReadVolumeLabel(PI* pi, char* buffer, std::uint32_t length);

// A volume label as the volume stores it: the first 11 bytes of `label`, padded with blanks.
void FatLabelName(const char* label, std::uint8_t (&name)[11]);
// The label's entry in the root directory (the entry's other fields stay as they are).
void FatStoreLabelEntry(std::uint8_t* entry, const std::uint8_t (&name)[11]);
// The label's field of a boot sector of the FAT type ("NO NAME" for a blank label).
void FatStoreLabelField(std::uint8_t* bootSector, std::uint8_t fatType, const std::uint8_t (&name)[11]);

// Registers the FAT volume's answers to the disk layer's questions (disk/fat_volume_hooks.h).
// Done at program start by every program that links the FAT support; repeated calls are harmless.
void RegisterFatVolumeHooks();
// The smallest and largest size of the FAT partition's geometry limits (fat_resize_bounds.cpp).
ZKRESULT FatVolumeResizeBounds(PI* pi, std::uint32_t* minimum, std::uint32_t* maximum);

// Whether Format can lay out a volume of `sectors` sectors with the code and options: 0, or the
// refusal Format would answer (no cluster size fits, too many clusters, not the FAT type asked
// for). Nothing is read or written.
ZKRESULT CheckFatFormatLayout(std::uint32_t sectors, std::uint8_t fsCode, const FAT_FORMAT_OPTIONS* options);
