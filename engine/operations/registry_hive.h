// A small reader and in-place writer of registry hive files of a Windows installation that is not
// running: keys are found by path, values by name or by a name pattern, and a value's data can be
// overwritten with data of the same length. Nothing is ever added, removed or moved in the hive.
//
// The hive file comes from a restored or copied partition, so every structure read from it is
// checked before use: only allocated cells are followed, every name, list and data area must lie
// inside its own cell, inside the hive data (both its recorded length and the file), and a list is
// read from one 4096-byte window at its cell. A write goes only into the value's own data cell or
// into the value cell's inline data field.
//
// One hive is open at a time, process-wide; the engine uses it from its one thread.
#pragma once

#include <cstdint>
#include <memory>

#include "foundation/result_codes.h"

struct PI;

inline constexpr ZKRESULT ERR_HIVE_NOT_OPEN = 20;          // also: the handle is not on a value
inline constexpr ZKRESULT ERR_HIVE_NO_FREE_KEY = 21;
inline constexpr ZKRESULT ERR_HIVE_BEYOND_WINDOW = 56;     // also: a length that does not fit
inline constexpr ZKRESULT ERR_HIVE_BAD_STRUCTURE = 85;
inline constexpr ZKRESULT ERR_HIVE_ALREADY_OPEN = 301;
inline constexpr ZKRESULT ERR_HIVE_NOT_FOUND = 747;
inline constexpr ZKRESULT ERR_HIVE_PATTERN_TOO_LONG = 971;

// Every structure is read as one window of this size at its cell.
inline constexpr std::uint32_t kHiveWindow = 4096;
// The hive bins start after the base block; cell offsets count from here.
inline constexpr std::uint32_t kHiveBinsStart = 4096;
// The longest value-name pattern and the longest key path of a value path.
inline constexpr std::uint32_t kHivePatternMax = 31;
inline constexpr std::uint32_t kHiveKeyPathMax = 255;
// Buffer size for the hive's own file name (8-bit, NUL-terminated).
inline constexpr std::uint32_t kHiveNameBuffer = 255;

// Registry value types the fix-ups look at.
inline constexpr std::uint32_t REG_TYPE_SZ = 1;
inline constexpr std::uint32_t REG_TYPE_BINARY = 3;
inline constexpr std::uint32_t REG_TYPE_DWORD = 4;

// The file a hive is read from: bytes at an offset, written at an offset, and its size.
class HIVE_FILE {
 public:
  virtual ~HIVE_FILE() = default;
  // Reads up to size bytes; *got is short only at the end of the file.
  virtual ZKRESULT ReadAt(std::uint64_t offset, void* buffer, std::uint32_t size, std::uint32_t* got) = 0;
  // Writes all size bytes or fails.
  virtual ZKRESULT WriteAt(std::uint64_t offset, const void* buffer, std::uint32_t size) = 0;
  virtual std::uint64_t Size() = 0;
};

// A hive file through the engine's file objects: a file on the partition, or a host file when pi
// is null. Opened for reading and writing in place when writable, else read-only.
ZKRESULT OpenHiveFile(PI* pi, const char* path, bool writable, std::unique_ptr<HIVE_FILE>* out);

struct NTREG_KEY;

// Opens the hive file on the partition (a host file when pi is null) with `keyHandles` key handles,
// checks its base block and, when hiveName is given (kHiveNameBuffer bytes), copies the hive's own
// file name into it as 8-bit text. On failure nothing stays open.
ZKRESULT ntregOpenKey(PI* pi, const char* hivePath, std::uint32_t keyHandles, bool writable, char* hiveName);
// The same over a file already open; the hive takes the file over, also on failure.
ZKRESULT ntregOpenHive(std::unique_ptr<HIVE_FILE> file, std::uint32_t keyHandles, bool writable, char* hiveName);
// Frees the key handles and closes the file; 0 also when nothing was open.
ZKRESULT ntregCloseHive();

// Reads the window of the cell at this offset (relative to the hive bins) into the buffer
// (kHiveWindow bytes). *cellSize is the allocated cell's size with its 4-byte size field, *data its
// data in the buffer and *windowData how many bytes of data the window holds (at most cellSize - 4).
ZKRESULT ntregReadField(std::uint32_t cellOffset, std::uint8_t* buffer, std::uint32_t* cellSize,
                        const std::uint8_t** data, std::uint32_t* windowData);

// Opens the key at the "/"-separated path from the root key (a leading "/" is ignored; an empty
// path is the root key) and hands out a handle for it.
ZKRESULT ntregOpenNode(const char* keyPath, NTREG_KEY** out);
// Opens the key of "key/subkey/value" and positions the handle on the value: by name ("." is the
// key's default value), or with `pattern` on the first value whose name matches the pattern ('?'
// one character, '*' the rest, case ignored). With reportNotFound clear, a missing value answers
// 747 and the handle stays open on the key; the caller closes it.
ZKRESULT ntRegOpenK(const char* path, bool pattern, bool reportNotFound, NTREG_KEY** out);
ZKRESULT ntRegOpenPath(const char* path, bool pattern, NTREG_KEY** out);
// Moves to the next value that matches the handle's pattern; 747 at the end of the list.
ZKRESULT ntregOpenNextKey(NTREG_KEY* key);
ZKRESULT ntregCloseKey(NTREG_KEY* key);

// The current value's data length and registry type; 0 when the handle is not on a value.
std::uint32_t ntregGetValueLength(const NTREG_KEY* key);
std::uint32_t ntregGetValueType(const NTREG_KEY* key);
// Reads the current value's whole data; 56 when it is longer than the buffer.
ZKRESULT ntregReadValue(NTREG_KEY* key, void* buffer, std::uint32_t bufferSize);
// Overwrites the current value's data in place; the length must be the value's own (56 otherwise).
ZKRESULT ntregWriteValue(NTREG_KEY* key, const void* data, std::uint32_t length);
