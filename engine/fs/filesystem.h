// The volume object of a partition. Every partition the engine works on is reached through one
// FILESYSTEM (or one of its subclasses, chosen by the partition's file-system code): operations
// call OpenFileSystem, then Init, work through the virtual operations, and end with
// CloseFileSystem. The object is cached on its partition record and shared by every caller that
// opens the same partition; the last CloseFileSystem destroys it.
//
// The base class stands for a file system the engine cannot read: its used-space map marks every
// sector, so such a partition is stored and copied sector by sector.
#pragma once

#include <cstdint>

#include "disk/partition_handles.h"
#include "disk/pi.h"
#include "foundation/memory.h"
#include "foundation/result_codes.h"

class Bitmap;
class DIRLIST;
class SECT_LIST;
struct COPY_EXTENT;

inline constexpr ZKRESULT ERR_PATH_NOT_FOUND = 503;
inline constexpr ZKRESULT ERR_BAD_SECTORS_IN_RANGE = 122;
// ERR_LOCK_VIOLATION (53) and ERR_TOO_MANY_BAD_SECTORS (1035) come from the disk layer.

inline constexpr zkhandle kNoHandle = 0xFFFFFFFF;

// GenerateBitmap flags: bit 0 counts the system area as used; further bits belong to the class.
inline constexpr std::uint32_t BITMAP_SYSTEM_AREA = 0x1;
// GenerateBitmaps flags: bit 1 asks for the second map.
inline constexpr std::uint32_t BITMAP_SECOND_MAP = 0x2;
// GenerateBitmap flags of the FAT and NTFS volumes: bit 1 marks the files' data; bit 4 keeps only
// the first 4 KB of the swap and hibernation files, whose contents a restore need not bring back.
inline constexpr std::uint32_t BITMAP_FILE_DATA = 0x2;
inline constexpr std::uint32_t BITMAP_TRIM_SWAP = 0x10;

// FileMatch flags.
inline constexpr std::uint8_t SEARCH_STANDARD = 0x1;
inline constexpr std::uint8_t SEARCH_SUBDIRECTORIES = 0x2;
inline constexpr std::uint8_t SEARCH_LIST_DIRECTORIES = 0x4;

// OpenFileSystem status values.
inline constexpr std::uint32_t FS_OPEN_EXISTING = 1;  // an existing object, or nothing, was handed out
inline constexpr std::uint32_t FS_OPEN_NEW = 2;       // a new object was built

// One run of a file's data: partition-relative sectors. A list of them is doubly linked, in the
// order of the file's data; its receiver frees it node by node.
struct FILE_EXTENT : public ENGINE_OBJECT {
  FILE_EXTENT* next = nullptr;
  FILE_EXTENT* previous = nullptr;
  std::uint32_t startSector = 0;
  std::uint32_t sectorCount = 0;
};

class FILESYSTEM : public ENGINE_OBJECT {
 public:
  // Opens a partition handle on the record; a failed open leaves the handle at kNoHandle.
  explicit FILESYSTEM(PI* pi);
  FILESYSTEM(const FILESYSTEM&) = delete;
  FILESYSTEM& operator=(const FILESYSTEM&) = delete;

  // ---- The 23 operations, in slot order ----
  // 0: closes the handle and deletes the used-space map.
  virtual ~FILESYSTEM();
  // 1: reads the volume's structures; callers give up on a non-zero result.
  virtual ZKRESULT Init();
  // 2: Init only when the structures are not loaded yet.
  virtual ZKRESULT InitIfNeeded();
  // 3: releases the loaded structures, writing changed ones back.
  virtual ZKRESULT UnInit();
  // 4: marks the allocation units that hold the listed partition-relative sectors as bad.
  virtual ZKRESULT AddBadSectors(SECT_LIST* sectors);
  // 5: removes every bad-unit mark.
  virtual ZKRESULT ClearBadClusters();
  // 6: the used-space map, one bit per sector, set where an image or copy must carry data. The
  // base class keeps the map as its own (deleted at UnInit and destruction).
  virtual ZKRESULT GenerateBitmap(Bitmap** map, std::uint32_t flags);
  // 7: a first map and, with BITMAP_SECOND_MAP, a second map of the same size; the class decides
  // how the used sectors are split between them.
  virtual ZKRESULT GenerateBitmaps(Bitmap** first, Bitmap** second, std::uint32_t flags);
  // 8: before a copy onto the target: keep data off the target's bad sectors (absolute sectors of
  // the target disk), then build the used-space map.
  virtual ZKRESULT MarkBadSectors(Bitmap** map, SECT_LIST* targetBadSectors, PI* target);
  // 9: clears all bad marks, then marks the units of the listed absolute sectors in the partition.
  virtual ZKRESULT ResetBadClusters(SECT_LIST* sectors);
  // 10: the used-space map of a copy that must avoid the listed sectors.
  virtual ZKRESULT GenerateCopyBitmap(Bitmap** map, SECT_LIST* sectors);
  // 11: finishes a volume that was just copied from the source partition.
  virtual ZKRESULT FixupAfterCopy(SECT_LIST* targetBadSectors, PI* source, std::uint32_t flags);
  // 12: rewrites the boot sector's hidden-sectors value for the partition's present start.
  virtual ZKRESULT UpdateHiddenSectors();
  // 13: resizes the file system in place to newSize sectors; after an on-the-fly shrink the n-th
  // block of movedFrom went to the n-th block of movedTo (both optional).
  virtual ZKRESULT Resize(std::uint32_t oldSize, std::uint32_t newSize, COPY_EXTENT* movedFrom,
                          COPY_EXTENT* movedTo);
  // 14: appends one entry per directory entry, with a single name.
  virtual ZKRESULT ListDirectory(DIRLIST* list, const char* path, std::uint32_t flags);
  // 15: appends entries with a long and a short name.
  virtual ZKRESULT GetDirList(DIRLIST* list, const char* path, std::uint32_t flags);
  // 16: a new extent list of the file's data, or null.
  virtual FILE_EXTENT* GetFileExtents(const char* path);
  // 17: the pattern search over ListDirectory; never overridden.
  virtual ZKRESULT FileMatch(const char* pattern, std::uint8_t flags, DIRLIST* result) final;
  // 18: the volume serial number (the number itself, not a code).
  virtual std::uint32_t GetSerialNumber();
  // 19: writes the serial number; 0 makes a new one.
  virtual ZKRESULT SetSerialNumber(std::uint32_t serial);
  // 20: the volume label text into the buffer.
  virtual ZKRESULT GetVolumeLabel(char* buffer, std::uint32_t length);
  // 21: records the drive geometry in the partition's boot sector.
  virtual ZKRESULT SetGeometry(std::uint16_t heads, std::uint16_t sectorsPerTrack);
  // 22: appends the sectors of every unit marked bad.
  virtual ZKRESULT GetBadSectors(SECT_LIST* list);

  // ---- Non-virtual members ----
  PI* GetPI() const { return pi_; }
  zkhandle GetHandle() const { return handle_; }
  // Partition-relative sector I/O on the object's handle (zkLogRead / zkLogWrite).
  ZKRESULT ReadSectors(void* buffer, std::uint32_t sector, std::uint32_t count);
  ZKRESULT WriteSectors(const void* buffer, std::uint32_t sector, std::uint32_t count);
  // Binds the object to another partition record (after a copy or move made a new one).
  void ChangePI(PI* pi);
  // The partition's volume lock; Unlock releases only a lock this object took.
  ZKRESULT Lock();
  ZKRESULT Unlock(std::uint32_t quarantine);
  // Hands a used-space map over to the caller: when it is the object's own map (the base
  // GenerateBitmap keeps its map), the object lets go of it, so that it outlives the object.
  void TakeUsedMap(const Bitmap* map) {
    if (map && map == usedMap_) usedMap_ = nullptr;
  }

  std::uint32_t GetReferenceCount() const { return referenceCount_; }
  bool IsExclusive() const { return exclusive_ != 0; }
  bool IsLocked() const { return locked_ != 0; }

 protected:
  Bitmap* usedMap_ = nullptr;  // the base GenerateBitmap's map, owned

 private:
  friend ZKRESULT OpenFileSystem(PI*, FILESYSTEM**, std::uint32_t, std::uint8_t, std::uint32_t*);
  friend void CloseFileSystem(FILESYSTEM*&);

  std::uint32_t referenceCount_ = 0;
  std::uint32_t exclusive_ = 1;
  PI* pi_ = nullptr;
  zkhandle handle_ = kNoHandle;
  std::uint32_t locked_ = 0;
};

// The partition's shared volume object, one more reference to it. fsCode 0 takes the record's own
// code; another value forces the class of a new object (a cached object is handed out as it is).
// 53 when the cached object is held exclusively, 3 when no object could be made. status (may be
// null): FS_OPEN_NEW when a new object was built, else FS_OPEN_EXISTING.
ZKRESULT OpenFileSystem(PI* pi, FILESYSTEM** out, std::uint32_t exclusive, std::uint8_t fsCode,
                        std::uint32_t* status = nullptr);
// One reference less; the last destroys the object and clears the record's cache. Nulls the pointer.
void CloseFileSystem(FILESYSTEM*& fs);
