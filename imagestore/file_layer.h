// The image store's file layer: the only way the library reaches files.
//
// A file-system provider answers path operations, file objects read and write bytes, find objects
// list a folder. Every path goes through NormalizePath first (the Fs... functions below do it),
// so the container and the media handling see one canonical form. The one provider works over
// POSIX; the layer also answers the volume questions of the media handling: drive kind, media
// status and free space.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "imagestore/ref.h"
#include "imagestore/volume_table.h"

namespace zk::imagestore {

// File attribute bits as the library tests them.
inline constexpr std::uint32_t FILE_ATTR_READONLY = 0x01;
inline constexpr std::uint32_t FILE_ATTR_HIDDEN = 0x02;
inline constexpr std::uint32_t FILE_ATTR_SYSTEM = 0x04;
inline constexpr std::uint32_t FILE_ATTR_DIRECTORY = 0x10;
inline constexpr std::uint32_t FILE_ATTR_ARCHIVE = 0x20;

// Media status flags.
inline constexpr std::uint32_t MEDIA_PRESENT = 0x01;
inline constexpr std::uint32_t MEDIA_READABLE = 0x02;
inline constexpr std::uint32_t MEDIA_WRITABLE = 0x04;
inline constexpr std::uint32_t MEDIA_CD = 0x08;
inline constexpr std::uint32_t MEDIA_WRITE_PROTECTED = 0x10;

// Paths longer than this do not normalise.
inline constexpr std::size_t kMaxPathLength = 4095;

// Times are file times: 100-nanosecond units since 1601-01-01 00:00.
struct FileInfo {
  std::string name;  // the last component
  std::uint32_t attributes = 0;
  std::uint64_t writeTime = 0;
  std::uint64_t size = 0;
};

// One open file. Read and Write answer true with the bytes done when the system call succeeds,
// and also at end of file and when the medium is full (ENOSPC, EDQUOT, EFBIG): a short count
// with a true answer means the medium is full. Any other failure answers false.
class FileObject {
 public:
  virtual std::uint32_t AddRef() = 0;
  virtual std::uint32_t Release() = 0;  // the last release closes the file
  virtual void* GetPreReader(std::string_view name) = 0;  // no read-ahead layers: always null
  virtual std::uint64_t GetSize() = 0;                    // 0 on failure
  virtual bool SetSize(std::uint64_t size) = 0;           // cuts or extends, and seeks there
  virtual std::uint64_t Tell() = 0;
  virtual bool Seek(std::uint64_t position) = 0;
  virtual bool Read(void* buffer, std::uint32_t length, std::uint32_t* done) = 0;
  virtual bool Write(const void* buffer, std::uint32_t length, std::uint32_t* done) = 0;
  virtual bool GetTime(std::uint64_t* writeTime) = 0;
  virtual bool SetTime(std::uint64_t writeTime) = 0;

 protected:
  virtual ~FileObject() = default;
};

// A folder listing; names beginning with "." are skipped.
class FindObject {
 public:
  virtual std::uint32_t AddRef() = 0;
  virtual std::uint32_t Release() = 0;
  virtual bool FindNext(FileInfo* info) = 0;

 protected:
  virtual ~FindObject() = default;
};

class FileSystemProvider {
 public:
  virtual ~FileSystemProvider() = default;
  virtual bool NormalizeDevicePath(std::string* path) = 0;
  virtual void* GetMediaHandler(const std::string& path, std::string_view name) = 0;
  virtual FileObject* OpenReadWrite(const std::string& path) = 0;
  virtual FileObject* OpenRead(const std::string& path) = 0;
  virtual FileObject* CreateNew(const std::string& path) = 0;
  virtual bool GetInfo(const std::string& path, FileInfo* info) = 0;
  virtual bool GetAttributes(const std::string& path, std::uint32_t* attributes) = 0;
  virtual bool SetAttributes(const std::string& path, std::uint32_t attributes) = 0;
  virtual bool Move(const std::string& from, const std::string& to) = 0;
  virtual bool Delete(const std::string& path) = 0;
  virtual FindObject* FindFirst(const std::string& folder, FileInfo* info) = 0;
  virtual bool CreateFolder(const std::string& path) = 0;
  virtual bool RemoveFolder(const std::string& path) = 0;
  virtual bool GetFullPath(const std::string& path, std::string* full) = 0;
  virtual std::uint32_t GetDriveCount() = 0;
  virtual bool GetDriveName(std::uint32_t index, std::string* name) = 0;
  virtual bool GetVolumeLabel(const std::string& path, std::string* label) = 0;
  virtual bool SetVolumeLabel(const std::string& path, const std::string& label) = 0;
  virtual bool GetDriveKind(const std::string& path, std::uint32_t* flags) = 0;
  virtual bool GetNetworkName(const std::string& path, std::string* name) = 0;
  virtual bool GetMediaStatus(const std::string& path, std::uint32_t* flags) = 0;
  virtual bool GetFreeSpace(const std::string& path, std::uint64_t* total, std::uint64_t* free) = 0;
  virtual void FlushDrive(const std::string& path) = 0;
};

// The POSIX provider over a volume table (the system's own unless one is given).
std::unique_ptr<FileSystemProvider> NewPosixProvider(std::shared_ptr<const VolumeTable> volumes = nullptr);

// The library's provider: a POSIX provider made on first use. A test may put another in place;
// the call answers the one it replaces (the caller keeps ownership of both).
FileSystemProvider& GetFileSystemProvider();
FileSystemProvider* SetFileSystemProvider(FileSystemProvider* provider);

// ---- Paths ------------------------------------------------------------------------------------

// The canonical form of a path: runs of "/" count as one and a trailing "/" goes; in an absolute
// path "." components are dropped and ".." removes the component before it (never the root).
// A relative path keeps its components. False for a path of more than kMaxPathLength characters.
bool NormalizePath(std::string_view path, std::string* normalized);

// Wildcard match of a file name: "?" one character, "*" any run, letters compared without case,
// a UTF-8 sequence counting as one character. A name without "." that fails is tried again as if
// it ended in ".".
bool MatchWildcard(std::string_view pattern, std::string_view name);

// Creates the missing folders of a path's folder, from the first existing one down.
bool CreatePathFolders(const std::string& path);

// Deletes everything below a folder and the folder itself. Symbolic links are removed, never
// followed, and the walk stays on the folder's own file system.
bool DeleteFolderTree(const std::string& folder);

// ---- Provider operations on normalised paths ----------------------------------------------------

void* FsGetMediaHandler(std::string_view path, std::string_view name);
FileObject* FsOpenReadWrite(std::string_view path);
FileObject* FsOpenRead(std::string_view path);
FileObject* FsCreateNew(std::string_view path);
bool FsGetInfo(std::string_view path, FileInfo* info);
bool FsGetAttributes(std::string_view path, std::uint32_t* attributes);
bool FsSetAttributes(std::string_view path, std::uint32_t attributes);
bool FsMove(std::string_view from, std::string_view to);
bool FsDelete(std::string_view path);
FindObject* FsFindFirst(std::string_view folder, FileInfo* info);
bool FsCreateFolder(std::string_view path);
bool FsRemoveFolder(std::string_view path);
bool FsGetFullPath(std::string_view path, std::string* full);
std::uint32_t FsGetDriveCount();
bool FsGetDriveName(std::uint32_t index, std::string* name);
bool FsGetVolumeLabel(std::string_view path, std::string* label);
bool FsSetVolumeLabel(std::string_view path, const std::string& label);
bool FsGetDriveKind(std::string_view path, std::uint32_t* flags);
bool FsGetNetworkName(std::string_view path, std::string* name);
bool FsGetMediaStatus(std::string_view path, std::uint32_t* flags);
bool FsGetFreeSpace(std::string_view path, std::uint64_t* total, std::uint64_t* free);
void FsFlushDrive(std::string_view path);

using FileRef = Ref<FileObject>;
using FindRef = Ref<FindObject>;

}  // namespace zk::imagestore
