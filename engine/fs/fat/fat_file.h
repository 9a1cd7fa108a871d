// Files on a FAT volume, reached by the engine's own driver: the open-file record FAT_FILE_HANDLE
// and its extent list. The operations on it (open by path, read, write, seek, size, create, delete,
// rename, copy, entry lookup) are members of FAT_FILESYSTEM (fat_file.cpp), over the directory
// entry services of fat_entry_io.cpp and the names of fat_names.h.
//
// Writes keep the disk consistent at every step, in the order contents, FAT, directory entry when
// a file grows (an interruption leaves at worst clusters that no entry names), and entry before
// FAT when it shrinks or goes.
#pragma once

#include <cstdint>

#include "engine/fs/fat/fat_dir_entry.h"
#include "engine/fs/filesystem.h"
#include "foundation/file_time.h"
#include "foundation/memory.h"
#include "foundation/result_codes.h"

class FAT_FILESYSTEM;

inline constexpr ZKRESULT ERR_NOT_A_FILE = 1;
inline constexpr ZKRESULT ERR_FAT_NO_PATH = 6;
inline constexpr ZKRESULT ERR_FAT_SEEK = 46;
inline constexpr ZKRESULT ERR_CLUSTER_IO = 48;
inline constexpr ZKRESULT ERR_FAT_PAST_END = 56;
inline constexpr ZKRESULT ERR_FAT_ENTRY_RANGE = 96;
inline constexpr ZKRESULT ERR_FAT_BROKEN_CHAIN = 304;
inline constexpr ZKRESULT ERR_FAT_EXTENTS_SHORT = 308;
inline constexpr ZKRESULT ERR_FAT_NO_EXTENTS = 309;
inline constexpr ZKRESULT ERR_DIR_NOT_EMPTY = 314;
inline constexpr ZKRESULT ERR_FAT_DISK_FULL = 2008;
inline constexpr ZKRESULT ERR_FAT_ROOT_FULL = 2009;
inline constexpr ZKRESULT ERR_EA_BUFFER_SMALL = 2016;
inline constexpr ZKRESULT ERR_EA_HANDLE_RANGE = 2017;
inline constexpr ZKRESULT ERR_EA_HANDLE_UNUSED = 2018;

// Attribute masks of the lookups.
inline constexpr std::uint32_t FAT_MASK_ANY = 0;
inline constexpr std::uint32_t FAT_MASK_DIRECTORY = 0x10;
inline constexpr std::uint32_t FAT_MASK_LABEL = 0x08;

inline constexpr std::uint32_t kNoEntry = 0xFFFFFFFF;
inline constexpr std::uint32_t kBadClusterIndex = 0xFFFF;
// WriteClusters grows a file in steps of this many bytes.
inline constexpr std::uint32_t kWriteClustersStep = 0x800000;

// Frees an extent list node by node.
void FreeExtentList(FILE_EXTENT* list);

class FAT_FILE_HANDLE : public ENGINE_OBJECT {
 public:
  explicit FAT_FILE_HANDLE(FAT_FILESYSTEM* volume);
  ~FAT_FILE_HANDLE();
  FAT_FILE_HANDLE(const FAT_FILE_HANDLE&) = delete;
  FAT_FILE_HANDLE& operator=(const FAT_FILE_HANDLE&) = delete;

  void SetEntry(const FAT_DIR_ENTRY& e, std::uint32_t dirStart, std::uint32_t entryClusterIn,
                std::uint32_t entrySectorIn, std::uint32_t entryIndexIn, bool deferred);
  // In deferred mode: writes the FAT and the entry when they changed.
  ZKRESULT Flush();
  ZKRESULT Seek(std::uint32_t pos);
  ZKRESULT SetSize(std::uint32_t size);
  ZKRESULT Read(void* buffer, std::uint32_t bytes);
  void SetStartCluster(std::uint32_t cluster);
  std::uint32_t GetStartCluster() const;
  std::uint32_t GetSize() const { return EntrySize(entry); }
  std::uint8_t GetAttributes() const { return entry.attributes; }
  ZKRESULT SetAttributes(std::uint8_t attributes);
  ZKRESULT SetWriteDate(std::uint16_t date);
  ZKRESULT SetWriteTime(std::uint16_t time);
  ZKRESULT GetTimes(FILETIME* creation, FILETIME* access, FILETIME* write, std::uint32_t* extra);
  // A FILETIME whose two halves are both 0xFFFFFFFF leaves its time as it is.
  ZKRESULT SetTimes(const FILETIME& creation, const FILETIME& access, const FILETIME& write);
  bool IsFile() const { return EntryIsFile(entry); }
  bool IsDirectory() const { return EntryIsDirectory(entry); }

  FAT_FILESYSTEM* volume;
  FAT_DIR_ENTRY entry{};
  std::uint32_t currentCluster = 0;  // FAT_EOC or more: past the end of the chain
  std::uint32_t ulFileClustIdx = 0;
  std::uint32_t position = 0;
  FILE_EXTENT* extents = nullptr;
  std::uint32_t dirStartCluster = 0;  // 0: the FAT12/16 root region
  std::uint32_t entryCluster = 0;     // 0: the FAT12/16 root region
  std::uint32_t entrySector = 0;
  std::uint32_t entryIndex = 0;
  bool deferredUpdate = false;
  bool dirty = false;
};

// Text helpers for double-byte code pages (the active one): the first or last occurrence of a byte
// outside double-byte characters, and whether the text starts with that byte as a character.
const char* StrChrDbcs(const char* text, char c);
const char* StrRChrDbcs(const char* text, char c);
bool IsByteAt(const char* text, char c);

// DOS date and time of the host clock (local time).
std::uint16_t DosDateToday();
std::uint16_t DosTimeNow();
void StampWriteTime(FAT_DIR_ENTRY& e);
// Write time and date now, and the last-access date the write date.
void StampWriteAccessTime(FAT_DIR_ENTRY& e);
void StampCreationTime(FAT_DIR_ENTRY& e);
// Zeroes the fields a FAT12/16 entry does not use (reserved byte, creation stamp, access date,
// high cluster word) of a short entry; a long-name piece is left alone.
void ClearExtendedEntryFields(FAT_DIR_ENTRY& e);

// An entry of a directory walk and where it lies.
struct DIR_ENTRY_AT {
  const FAT_DIR_ENTRY* entry;
  const char16_t* longName;  // null without one
  std::uint32_t lfnPieces;
  std::uint32_t cluster;  // 0 in the FAT12/16 root region
  std::uint32_t sector;   // within the cluster (or the root region)
  std::uint32_t index;    // within the sector
};
