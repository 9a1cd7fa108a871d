// The engine's file objects, as far as the debug logs use them: open by path, read, write, size and
// close, with a whole-file memory cache that is written back at close. This is the form the file
// objects of the file-system layer take until that layer is built; it reaches files through file
// access by path.
#pragma once

#include <cstdint>

#include "foundation/result_codes.h"

inline constexpr std::uint32_t FILE_READ = 2;
inline constexpr std::uint32_t FILE_READ_WRITE = 4;  // an existing file, read and written in place
inline constexpr std::uint32_t FILE_APPEND = 8;
inline constexpr std::uint32_t FILE_CREATE_ALWAYS = 64;
inline constexpr std::uint32_t FILE_FLAG_SHARED = 0x1000;  // a flag the callers add to FILE_READ
// Seek origins of zkFileSeek.
inline constexpr std::uint32_t FILE_SEEK_CURRENT = 0x100000;
inline constexpr std::uint32_t FILE_SEEK_START = 0x200000;
inline constexpr std::uint32_t FILE_SEEK_END = 0x400000;
// Close flag: write a modified cache back to its file.
inline constexpr std::uint32_t FILE_CLOSE_WRITE_BACK = 0x4000000;

inline constexpr ZKRESULT ERR_FILE_NOT_FOUND = 504;
inline constexpr ZKRESULT ERR_FILE_TOO_LARGE = 301;
inline constexpr ZKRESULT ERR_FILE_WRITE_BACK = 303;
inline constexpr ZKRESULT ERR_FILE_END = 305;
inline constexpr ZKRESULT ERR_FILE_FULL = 306;
inline constexpr ZKRESULT ERR_FILE_IO = 308;

// No file-system driver can reach files on a partition (see SetPartitionFileOpener).
inline constexpr ZKRESULT ERR_NO_PARTITION_FILES = 40;

class FILE_BASE;
class FILEHANDLE;

// Files on a partition (zkFileOpen with a partition record) are read through the engine's own
// file-system drivers, which install their opener here; the partition record, the path on it
// ("\\msdos.sys") and the open mode. Without an opener such an open fails with
// ERR_NO_PARTITION_FILES and never falls back to the host's files. Null removes the opener.
using PARTITION_FILE_OPENER = ZKRESULT (*)(void* pi, const char* path, std::uint32_t mode, FILEHANDLE** out);
void SetPartitionFileOpener(PARTITION_FILE_OPENER opener);

// Opens a file by path. With a cache size the whole file lives in memory up to that size (writes
// beyond it fail with 306) and is written back by zkFileClose with FILE_CLOSE_WRITE_BACK. On
// failure *out is null. A file opened for writing is made when missing and never reached through a
// symbolic link as its last name. With a partition record the file is one on that partition (see
// SetPartitionFileOpener). The named-stream argument is unused here.
ZKRESULT zkFileOpen(FILE_BASE** out, const char* path, std::uint32_t mode, void* pi, int namedStream,
                    std::uint32_t cacheSize);
ZKRESULT zkFileRead(FILE_BASE* file, void* buffer, std::uint32_t size, std::uint32_t* count);
ZKRESULT zkFileWrite(FILE_BASE* file, const void* buffer, std::uint32_t size, std::uint32_t* count);
ZKRESULT zkFileGetSize(FILE_BASE* file, std::uint64_t* size);
// Moves the position by an unsigned offset from the origin; a high word above 0 is refused with 308.
ZKRESULT zkFileSeek(FILE_BASE* file, std::uint32_t offsetLow, std::uint32_t offsetHigh, std::uint32_t origin);
// Writes a modified cache back when the flags ask for it, then closes and destroys the object. When
// the write-back fails and outBuffer is given, the cached contents pass to the caller (zkFreeMemory).
ZKRESULT zkFileClose(FILE_BASE* file, std::uint32_t flags, void** outBuffer);
