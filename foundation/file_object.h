// The engine's file objects: one interface, FILE_BASE, over files reached by path in three ways.
//
// - WIN32_FILE (os_file_object.h): the host's files, through the drive map for drive paths
//   ("C:\BOOT.INI" stays inside the folder of C:) and as they stand for plain host paths.
// - The engine's own file-system drivers for files on a partition record (the FAT file object of
//   the file-system layer), which the engine installs with SetFileAccessRouter.
// - ZKCACHE_FILE: a whole file kept in memory up to a maximum size and written back at close.
//
// InitFileAccess picks the class for a path, a partition record and an open mode; zkFileOpen and
// zkFileClose make, open, close and destroy objects; the small zkFile* wrappers carry the common
// operations. Attributes travel in the FAT bit layout for every class, times as FILETIME values,
// results as the engine's file-I/O codes below.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/file_time.h"
#include "foundation/memory.h"
#include "foundation/result_codes.h"

// ---- Open modes: the operation in the low seven bits, flags above ----
inline constexpr std::uint32_t FILE_INIT_ONLY = 1;      // make the object without opening a file
inline constexpr std::uint32_t FILE_READ = 2;           // an existing file, read only
inline constexpr std::uint32_t FILE_READ_WRITE = 4;     // an existing file, read and written in place
inline constexpr std::uint32_t FILE_APPEND = 8;         // an existing file, written at its end
inline constexpr std::uint32_t FILE_OPEN_APPEND = 16;   // made when missing, then as FILE_APPEND
inline constexpr std::uint32_t FILE_CREATE_NEW = 32;    // a new file; 300 when it exists
inline constexpr std::uint32_t FILE_CREATE_ALWAYS = 64; // made, or opened for writing
inline constexpr std::uint32_t FILE_ENGINE_IO = 0x100;  // never the host's file I/O for a partition
inline constexpr std::uint32_t FILE_FLAG_SHARED = 0x1000;    // callers add it; the cache records it
inline constexpr std::uint32_t FILE_FLAG_PRIVATE = 0x2000;   // refused by the host and FAT objects
inline constexpr std::uint32_t FILE_MODE_MASK = 0x17F;

// ---- Seek origins ----
inline constexpr std::uint32_t FILE_SEEK_CURRENT = 0x100000;
inline constexpr std::uint32_t FILE_SEEK_START = 0x200000;
inline constexpr std::uint32_t FILE_SEEK_END = 0x400000;

// Close flag: write a modified cache back to its file (any bit but 0x10000 does).
inline constexpr std::uint32_t FILE_CLOSE_WRITE_BACK = 0x4000000;

// ---- Object state bits ----
inline constexpr std::uint32_t FILE_STATE_READABLE = 0x1000000;
inline constexpr std::uint32_t FILE_STATE_WRITABLE = 0x2000000;
inline constexpr std::uint32_t FILE_STATE_MODIFIED = 0x4000000;

// ---- Type tags ----
inline constexpr std::uint32_t FILE_TYPE_OS = 1;
inline constexpr std::uint32_t FILE_TYPE_FAT = 2;
inline constexpr std::uint32_t FILE_TYPE_NTFS = 4;
inline constexpr std::uint32_t FILE_TYPE_CACHE = 8;

// ---- Attributes (FAT layout) ----
inline constexpr std::uint32_t FILE_ATTR_READONLY = 0x01;
inline constexpr std::uint32_t FILE_ATTR_HIDDEN = 0x02;
inline constexpr std::uint32_t FILE_ATTR_SYSTEM = 0x04;
inline constexpr std::uint32_t FILE_ATTR_DIRECTORY = 0x10;
inline constexpr std::uint32_t FILE_ATTR_ARCHIVE = 0x20;
inline constexpr std::uint32_t FILE_ATTR_CARRIED = 0x37;
// A FILETIME of all ones: "no value"; setters keep that time.
inline constexpr std::uint64_t FILE_TIME_KEEP = 0xFFFFFFFFFFFFFFFFull;

// ---- Result codes of the file objects ----
inline constexpr ZKRESULT ERR_NOT_POSSIBLE = 1;        // not possible for this kind of file
inline constexpr ZKRESULT ERR_NO_MORE_ENTRIES = 19;
inline constexpr ZKRESULT ERR_ACCESS_DENIED = 25;
inline constexpr ZKRESULT ERR_FILE_EXISTS = 300;
inline constexpr ZKRESULT ERR_FILE_TOO_LARGE = 301;     // = ERR_FILE_OPEN: also a cache file too large
inline constexpr ZKRESULT ERR_FILE_CREATE = 302;
inline constexpr ZKRESULT ERR_FILE_WRITE_BACK = 303;    // the file cannot be closed or written back
inline constexpr ZKRESULT ERR_FILE_READ = 304;
inline constexpr ZKRESULT ERR_FILE_END = 305;           // fewer bytes than asked: end of file
inline constexpr ZKRESULT ERR_FILE_FULL = 306;          // the file could not be written
inline constexpr ZKRESULT ERR_FILE_SHORT_WRITE = 307;
inline constexpr ZKRESULT ERR_FILE_IO = 308;            // seek outside the file or beyond 4 GB
inline constexpr ZKRESULT ERR_FILE_SIZE = 310;
inline constexpr ZKRESULT ERR_SET_ATTRIBUTES = 311;
inline constexpr ZKRESULT ERR_GET_ATTRIBUTES = 312;
inline constexpr ZKRESULT ERR_FILE_RENAME = 313;
inline constexpr ZKRESULT ERR_DIRECTORY_NOT_EMPTY = 314;
inline constexpr ZKRESULT ERR_GET_DATE_TIME = 315;
inline constexpr ZKRESULT ERR_SET_DATE_TIME = 316;
inline constexpr ZKRESULT ERR_NOT_A_DIRECTORY = 317;
inline constexpr ZKRESULT ERR_IS_A_DIRECTORY = 318;
inline constexpr ZKRESULT ERR_NO_DRIVE_LETTER = 320;
inline constexpr ZKRESULT ERR_NO_FILE_IO = 321;
inline constexpr ZKRESULT ERR_FILE_OVER_4GB = 330;
inline constexpr ZKRESULT ERR_FILE_NO_PATH = 503;
inline constexpr ZKRESULT ERR_FILE_NOT_FOUND = 504;
inline constexpr ZKRESULT ERR_INVALID_PATH = 505;
// No file-system driver can reach files on a partition (see SetFileAccessRouter).
inline constexpr ZKRESULT ERR_NO_PARTITION_FILES = 40;

// Paths of 260 characters or more are refused.
inline constexpr std::size_t kMaxFilePath = 260;

// One entry of a directory search: 306 bytes without padding.
#pragma pack(push, 1)
struct FILE_FIND_RECORD {
  char longName[256];
  char shortName[14];
  std::uint32_t attributes;
  std::uint64_t created;
  std::uint64_t modified;
  std::uint64_t accessed;
  std::uint64_t size;
};
#pragma pack(pop)
static_assert(sizeof(FILE_FIND_RECORD) == 306);

// Clears both names and the fields after them, as every search step does first.
void ClearFindRecord(FILE_FIND_RECORD* record);
// Copies a name cut to the field (at most size - 1 bytes and a zero).
void CopyCutName(char* field, std::size_t size, const std::string& name);
// A DOS name pattern ('*' any run, '?' one character) against a name, without regard to ASCII case.
bool NamePatternMatches(const char* pattern, const char* name);

class FILE_BASE : public ENGINE_OBJECT {
 public:
  FILE_BASE() = default;
  FILE_BASE(const FILE_BASE&) = delete;
  FILE_BASE& operator=(const FILE_BASE&) = delete;

  // ---- The 27 operations, in slot order; the base answers ERR_NOT_POSSIBLE where a class has
  // nothing to do ----
  virtual ~FILE_BASE();
  // Stores the path, mode and partition and builds the full path; a named stream is refused.
  virtual ZKRESULT Init(const char* path, std::uint32_t mode, void* pi, int namedStream);
  virtual ZKRESULT Open() = 0;
  virtual ZKRESULT InitFileSystem() { return ZK_OK; }
  virtual ZKRESULT ExitFileSystem() { return ZK_OK; }
  virtual ZKRESULT Close(std::uint32_t flags, void** outBuffer) = 0;
  virtual ZKRESULT Delete() { return ERR_NOT_POSSIBLE; }
  virtual ZKRESULT Read(void*, std::uint32_t, std::uint32_t*) { return ERR_NOT_POSSIBLE; }
  virtual ZKRESULT Write(const void*, std::uint32_t, std::uint32_t*) { return ERR_NOT_POSSIBLE; }
  virtual ZKRESULT Seek(std::uint32_t, std::uint32_t, std::uint32_t) { return ERR_NOT_POSSIBLE; }
  virtual ZKRESULT GetPosition(std::uint64_t*) { return ERR_NOT_POSSIBLE; }
  virtual ZKRESULT Size(std::uint64_t*) { return ERR_NOT_POSSIBLE; }
  virtual ZKRESULT SetSize(std::uint32_t, std::uint32_t) { return ERR_NOT_POSSIBLE; }
  virtual ZKRESULT GetAttributes(std::uint32_t*) { return ERR_NOT_POSSIBLE; }
  virtual ZKRESULT SetAttributes(std::uint32_t) { return ERR_NOT_POSSIBLE; }
  // Created, accessed, modified; the fourth value is all ones or 0 (no class fills it).
  virtual ZKRESULT GetDateTime(std::uint64_t*, std::uint64_t*, std::uint64_t*, std::uint64_t*) {
    return ERR_NOT_POSSIBLE;
  }
  // FILE_TIME_KEEP keeps a time.
  virtual ZKRESULT SetDateTime(std::uint64_t, std::uint64_t, std::uint64_t) { return ERR_NOT_POSSIBLE; }
  // The 8.3 name into a buffer of at least 14 bytes.
  virtual ZKRESULT GetShortName(char*) { return ERR_NOT_POSSIBLE; }
  virtual ZKRESULT SetShortName(const char*) { return ERR_NOT_POSSIBLE; }
  virtual ZKRESULT Rename(const char*, const char*, char*) { return ERR_NOT_POSSIBLE; }
  // 0 for a directory, ERR_NOT_A_DIRECTORY for a file.
  virtual ZKRESULT IsDirectory() { return ERR_NOT_POSSIBLE; }
  virtual ZKRESULT CreateDir() { return ERR_NOT_POSSIBLE; }
  virtual ZKRESULT RemoveDir() { return ERR_NOT_POSSIBLE; }
  virtual ZKRESULT IsAvailable() { return ERR_NOT_POSSIBLE; }
  // The first entry that matches the pattern ("X:\dir\*.TXT"); ERR_NO_MORE_ENTRIES when none.
  virtual ZKRESULT FSFindFirst(const char*, FILE_FIND_RECORD*) { return ERR_NOT_POSSIBLE; }
  virtual ZKRESULT FSFindNext(FILE_FIND_RECORD*) { return ERR_NOT_POSSIBLE; }
  virtual void FSFindClose() {}

  const char* GetPath() const { return fullPath_.c_str(); }
  std::uint32_t GetMode() const { return mode_; }
  void* GetPartition() const { return pi_; }
  std::uint32_t GetState() const { return state_; }
  std::uint32_t GetTypeTag() const { return typeTag_; }
  void SetTypeTag(std::uint32_t tag) { typeTag_ = tag; }

 protected:
  std::string path_;
  std::uint32_t mode_ = 0;
  void* pi_ = nullptr;
  std::string fullPath_;
  std::uint64_t position_ = 0;
  std::uint32_t state_ = 0;
  std::uint32_t typeTag_ = 0;
};

// The engine's side of InitFileAccess, installed when the engine starts: what the partition model
// knows of a partition and the file objects of its drivers. Without it files on a partition
// cannot be opened (ERR_NO_PARTITION_FILES) and every path is a host path.
struct FILE_ACCESS_ROUTER {
  // The partition's drive letter, '*' for none.
  char (*driveLetter)(void* pi) = nullptr;
  // Whether the host's file I/O serves a file on the partition (its letter is one the host serves
  // and nothing forbids it).
  bool (*hostServes)(void* pi, std::uint32_t mode) = nullptr;
  // The engine's file object for the partition, not yet initialised; ERR_NO_FILE_IO (321) or
  // another code when none exists.
  ZKRESULT (*makeFile)(void* pi, int namedStream, FILE_BASE** out) = nullptr;
  // The partition that has a drive letter; null when none.
  void* (*partitionOfLetter)(char letter) = nullptr;
};
// Copied; null removes it.
void SetFileAccessRouter(const FILE_ACCESS_ROUTER* router);

class FILEHANDLE;
// A stand-in for the engine's drivers where a test gives its own files on partitions: an opener
// of handles by partition record, path and mode. When set it serves every open with a partition
// record. Null removes it.
using PARTITION_FILE_OPENER = ZKRESULT (*)(void* pi, const char* path, std::uint32_t mode, FILEHANDLE** out);
void SetPartitionFileOpener(PARTITION_FILE_OPENER opener);

// Makes and initialises the file object for a path (see the header comment): a cache when
// cacheSize is not 0, else the host's file I/O or the engine's driver. *osIo (may be null) tells
// whether the host's file I/O was chosen. On failure *out is null.
ZKRESULT InitFileAccess(FILE_BASE** out, const char* path, std::uint32_t mode, void* pi, int namedStream,
                        std::uint32_t cacheSize, int* osIo = nullptr);
// InitFileAccess, then Open unless the mode has FILE_INIT_ONLY. On failure *out is null.
ZKRESULT zkFileOpen(FILE_BASE** out, const char* path, std::uint32_t mode, void* pi, int namedStream,
                    std::uint32_t cacheSize);
// Close, then zkFileFree. Flags with a bit other than 0x10000 write a modified cache back; when
// the write-back fails and outBuffer is given, the cached contents pass to the caller
// (zkFreeMemory).
ZKRESULT zkFileClose(FILE_BASE* file, std::uint32_t flags, void** outBuffer);
// ExitFileSystem, destroy, null the reference.
ZKRESULT zkFileFree(FILE_BASE*& file);
// The count stays for an end-of-file answer (305) and is 0 on other errors.
ZKRESULT zkFileRead(FILE_BASE* file, void* buffer, std::uint32_t size, std::uint32_t* count);
ZKRESULT zkFileWrite(FILE_BASE* file, const void* buffer, std::uint32_t size, std::uint32_t* count);
// Moves the position by an unsigned offset from the origin; a high word above 0 is refused with 308.
ZKRESULT zkFileSeek(FILE_BASE* file, std::uint32_t offsetLow, std::uint32_t offsetHigh, std::uint32_t origin);
ZKRESULT zkFileGetSize(FILE_BASE* file, std::uint64_t* size);
ZKRESULT zkFileSetSize(FILE_BASE* file, std::uint32_t sizeLow, std::uint32_t sizeHigh);
// Attributes by path: an unopened object (FILE_ENGINE_IO when flags has 0x100).
ZKRESULT zkFileGetAttributes(const char* path, std::uint32_t* attributes, void* pi, std::uint32_t flags);
ZKRESULT zkFileSetAttributes(const char* path, std::uint32_t attributes, void* pi, std::uint32_t flags);
