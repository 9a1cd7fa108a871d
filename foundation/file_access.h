// File access by path.
//
// Code that works with files named by a path calls the path functions below (FileSysOpen,
// FileSysGetFreeSpace, ...). Each canonicalises the path and hands it to the file-system extender
// that claims it. The chain is headed by the default extender over the host's files; nothing else is
// linked into it here. Open files are reference-counted FILEHANDLE objects, directory listings
// reference-counted FILEITERATOR objects.
//
// Paths: a plain host path (/srv/images/a.img, images/a.img) is used as it stands. A path with a
// drive letter (C:\Images\a.img) goes through the drive map, which gives letters to host folders
// (ZK_DRIVES="C=/srv/images;D=/mnt/usb"); names are looked up without regard to case and a path can
// never leave its folder. A letter that is not mapped is a path that is not found. The pseudo path
// "\\." stands for the set of all drives.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/file_time.h"
#include "foundation/ref_counted.h"

inline constexpr std::uint32_t FILE_ATTRIBUTE_READONLY = 0x01;
inline constexpr std::uint32_t FILE_ATTRIBUTE_DIRECTORY = 0x10;
inline constexpr std::uint32_t FILE_ATTRIBUTE_ARCHIVE = 0x20;

// Drive flags of GetDriveFlags.
inline constexpr std::uint32_t DRIVE_FLAG_REMOVABLE = 0x01;
inline constexpr std::uint32_t DRIVE_FLAG_NETWORK = 0x02;
inline constexpr std::uint32_t DRIVE_FLAG_CDROM = 0x0D;

// Access flags of GetAccessFlags.
inline constexpr std::uint32_t ACCESS_NO_MEDIUM = 0;
inline constexpr std::uint32_t ACCESS_WRITABLE = 7;
inline constexpr std::uint32_t ACCESS_READ_ONLY_MEDIUM = 11;
inline constexpr std::uint32_t ACCESS_NOT_WRITABLE = 0x13;

// Size of the buffer that the path functions canonicalise into.
inline constexpr std::size_t FILESYS_PATH_BUFFER = 300;

// An open file. Made with one reference; the last Release destroys it and closes the file.
class FILEHANDLE : public REFCOUNTED_OBJECT {
 public:
  virtual std::uint32_t Reserved2() { return 0; }
  // 0 when the size cannot be read.
  virtual std::uint64_t GetSize() = 0;
  // Sets the end of the file; the position moves to it.
  virtual bool SetSize(std::uint64_t size) = 0;
  // 0 when the position cannot be read.
  virtual std::uint64_t GetPosition() = 0;
  // Seeks from the start; false when the seek fails.
  virtual bool SetPosition(std::uint64_t position) = 0;
  // Reads up to size bytes; *count is what was read. The end of the file is a short count, not a
  // failure. Size 0 succeeds without touching the file.
  virtual bool Read(void* buffer, std::uint32_t size, std::uint32_t* count) = 0;
  // Reads up to size bytes at `offset` as Read does there; the position afterwards is not defined.
  virtual bool ReadAt(std::uint64_t offset, void* buffer, std::uint32_t size, std::uint32_t* count) {
    if (count) *count = 0;
    return SetPosition(offset) && Read(buffer, size, count);
  }
  // Writes size bytes; *count is what was written. Anything short of size (disk full, quota, I/O
  // error) is a failure.
  virtual bool Write(const void* buffer, std::uint32_t size, std::uint32_t* count) = 0;
  // The time of the last write; zero when it cannot be read.
  virtual FILETIME GetFileTime() = 0;
  virtual bool SetFileTime(const FILETIME& time) = 0;
  // Makes what was written durable (fsync); used before a file replaces another.
  virtual bool Flush() = 0;
  ~FILEHANDLE() override = default;
};

// A directory listing, positioned after the entry that FindFirst returned.
class FILEITERATOR : public REFCOUNTED_OBJECT {
 public:
  // The next entry: its name (cut to size - 1 and terminated), attributes, last-write time and size.
  // Any output may be null. False when there are no more entries.
  virtual bool Next(char* name, std::uint32_t size, std::uint32_t* attributes, FILETIME* time,
                    std::uint64_t* fileSize) = 0;
  ~FILEITERATOR() override = default;
};

// One link of the chain of extenders. Paths handed to the operations are canonical
// (see CanonicalizePath) unless they could not be canonicalised.
class FILESYSEXTENDER {
 public:
  FILESYSEXTENDER() = default;
  FILESYSEXTENDER(const FILESYSEXTENDER&) = delete;
  FILESYSEXTENDER& operator=(const FILESYSEXTENDER&) = delete;

  // Rewrites the path in place (a buffer of FILESYS_PATH_BUFFER characters); true to claim it.
  virtual bool NormalizePath(char* path) = 0;
  virtual FILEHANDLE* OpenStream(const char* path, const char* stream) = 0;
  virtual FILEHANDLE* Open(const char* path) = 0;
  virtual FILEHANDLE* OpenReadOnly(const char* path) = 0;
  // Opens an existing regular file read and write, refusing a symbolic link as the last name: for
  // files that users name on a command line (log files), which may sit in shared folders.
  virtual FILEHANDLE* OpenRegular(const char* path) = 0;
  // A new file; fails when it exists.
  virtual FILEHANDLE* Create(const char* path) = 0;
  virtual bool GetFileInfo(const char* path, char* name, std::uint32_t size, std::uint32_t* attributes,
                           FILETIME* time, std::uint64_t* fileSize) = 0;
  virtual bool GetAttributes(const char* path, std::uint32_t* attributes) = 0;
  virtual bool SetAttributes(const char* path, std::uint32_t attributes) = 0;
  virtual bool Rename(const char* oldPath, const char* newPath) = 0;
  virtual bool Delete(const char* path) = 0;
  virtual FILEITERATOR* FindFirst(const char* directory, char* name, std::uint32_t size,
                                  std::uint32_t* attributes, FILETIME* time, std::uint64_t* fileSize) = 0;
  virtual bool CreateDirectory(const char* path) = 0;
  virtual bool RemoveDirectory(const char* path) = 0;
  virtual bool GetFullPath(const char* path, char* buffer, std::uint32_t size) = 0;
  virtual std::uint32_t GetVolumeCount() = 0;
  virtual bool GetVolumeRoot(std::uint32_t index, char* buffer, std::uint32_t size) = 0;
  virtual bool GetVolumeInformation(const char* path, char* label, std::uint32_t size) = 0;
  virtual bool SetVolumeLabel(const char* path, const char* label) = 0;
  virtual bool GetDriveFlags(const char* path, std::uint32_t* flags) = 0;
  virtual bool GetNetworkName(const char* path, char* buffer, std::uint32_t size) = 0;
  virtual bool GetAccessFlags(const char* path, std::uint32_t* flags) = 0;
  // Total bytes and the bytes free to the caller; either output may be null.
  virtual bool GetFreeSpace(const char* path, std::uint64_t* total, std::uint64_t* free) = 0;
  virtual void RefreshVolumes(const char* path) = 0;
  // Moves source over target in one step, replacing target when it exists (Rename never replaces).
  virtual bool Replace(const char* source, const char* target) = 0;
  virtual ~FILESYSEXTENDER() = default;

  FILESYSEXTENDER* GetNextExtender() const { return next_; }
  void SetNextExtender(FILESYSEXTENDER* next) { next_ = next; }

 private:
  FILESYSEXTENDER* next_ = nullptr;
};

// The head of the chain: the default extender over the host's files.
FILESYSEXTENDER* GetDefaultFileSysExtender();

// Writes the canonical form of source into target: '/' and '\' both separate, the result uses '\';
// a drive letter is upper-cased; under a root, "." is dropped and each further dot of a dots-only
// component goes up one level, never above the root. Fails when target is null, the source does not
// fit (length >= size), a UNC root lacks server or share, or a component under a root begins with
// '.' and holds other characters.
bool CanonicalizePath(const char* source, char* target, std::size_t size);

FILEHANDLE* FileSysOpenStream(const char* path, const char* stream);
FILEHANDLE* FileSysOpen(const char* path);
FILEHANDLE* FileSysOpenReadOnly(const char* path);
FILEHANDLE* FileSysCreate(const char* path);
FILEHANDLE* FileSysOpenRegular(const char* path);
bool FileSysGetFileInfo(const char* path, char* name, std::uint32_t size, std::uint32_t* attributes,
                        FILETIME* time, std::uint64_t* fileSize);
bool FileSysGetAttributes(const char* path, std::uint32_t* attributes);
bool FileSysExists(const char* path);
bool FileSysDelete(const char* path);
bool FileSysGetFullPath(const char* path, char* buffer, std::uint32_t size);
// The root of the volume that holds the path: a drive letter and colon, a UNC server and share, or
// for a host path the mount point that holds it. Answers 0 when the full path cannot be made; else
// 1 when the root was copied (a buffer was given and the root fits) or is a UNC root, 0 otherwise.
int FileSysGetRootPath(const char* path, char* buffer, std::uint32_t size);
bool FileSysGetDriveFlags(const char* path, std::uint32_t* flags);
bool FileSysGetNetworkName(const char* path, char* buffer, std::uint32_t size);
bool FileSysGetFreeSpace(const char* path, std::uint64_t* total, std::uint64_t* free);
// Further path functions over the operations of the chain.
FILEITERATOR* FileSysFindFirst(const char* directory, char* name, std::uint32_t size, std::uint32_t* attributes,
                               FILETIME* time, std::uint64_t* fileSize);
bool FileSysRename(const char* oldPath, const char* newPath);
bool FileSysReplace(const char* source, const char* target);
bool FileSysCreateDirectory(const char* path);
bool FileSysRemoveDirectory(const char* path);
bool FileSysSetAttributes(const char* path, std::uint32_t attributes);
bool FileSysGetAccessFlags(const char* path, std::uint32_t* flags);

// A FILETIME from a UTC calendar time; false (and a zero time) when a field is out of range.
bool MakeFileTime(FILETIME* out, std::uint32_t year, std::uint32_t month, std::uint32_t day, std::uint32_t hour,
                  std::uint32_t minute, std::uint32_t second, std::uint32_t milliseconds);
void NoOperation();
