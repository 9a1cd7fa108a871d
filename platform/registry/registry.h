// The settings registry: keys with typed values (string, number, binary) under two roots, the
// current user's and the machine's.
//
// Each root is one text file (see registry_tree.h for its form). The user root lives in
// $ZK_REGISTRY_DIR/user.reg, else in the user's configuration folder ($XDG_CONFIG_HOME/zk/user.reg
// or ~/.config/zk/user.reg); the machine root in $ZK_REGISTRY_DIR/machine.reg, else in
// /var/lib/zk/machine.reg. Every change rewrites the root file whole: a sibling temporary file is
// written, flushed to disk and renamed over the old one, so a failed write leaves the old file as
// it was. Files are created with mode 0600. Writers of one root take an advisory lock on a sibling
// ".lock" file, so two processes never lose each other's changes. A root file that does not parse
// is never overwritten: every call on that root answers ERROR_BADDB until it is repaired by hand.
//
// The calls take the shape of the platform's registry functions (narrow texts, sizes in bytes,
// the same result codes), so that callers read as they were designed. Key paths are separated by
// backslashes; empty components (a leading, doubled or trailing backslash) are ignored, so
// "\LMX\Settings" names LMX\Settings under the root. Key and value names compare without regard
// to ASCII letter case and keep the case they were created with. Subkeys are enumerated in name
// order, values in the order they were first set.
//
// Value types: REG_SZ (a text without NUL bytes; reads give it back with one NUL ended), REG_DWORD
// (exactly 4 bytes, a 32-bit little-endian number) and REG_BINARY (any bytes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

using LSTATUS = std::int32_t;
using REGSAM = std::uint32_t;

struct REG_KEY_HANDLE;
using HKEY = REG_KEY_HANDLE*;

// The two roots. They are always open; closing them does nothing.
extern HKEY const HKEY_CURRENT_USER;
extern HKEY const HKEY_LOCAL_MACHINE;

inline constexpr std::uint32_t REG_NONE = 0;
inline constexpr std::uint32_t REG_SZ = 1;
inline constexpr std::uint32_t REG_BINARY = 3;
inline constexpr std::uint32_t REG_DWORD = 4;

inline constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
inline constexpr REGSAM KEY_SET_VALUE = 0x0002;
inline constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr REGSAM KEY_READ = 0x20019;
inline constexpr REGSAM KEY_WRITE = 0x20006;
inline constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;

inline constexpr std::uint32_t REG_OPTION_NON_VOLATILE = 0;
inline constexpr std::uint32_t REG_CREATED_NEW_KEY = 1;
inline constexpr std::uint32_t REG_OPENED_EXISTING_KEY = 2;

inline constexpr LSTATUS ERROR_SUCCESS = 0;
inline constexpr LSTATUS ERROR_FILE_NOT_FOUND = 2;
inline constexpr LSTATUS ERROR_ACCESS_DENIED = 5;
inline constexpr LSTATUS ERROR_INVALID_HANDLE = 6;
inline constexpr LSTATUS ERROR_OUTOFMEMORY = 14;
inline constexpr LSTATUS ERROR_WRITE_FAULT = 29;
inline constexpr LSTATUS ERROR_INVALID_PARAMETER = 87;
inline constexpr LSTATUS ERROR_MORE_DATA = 234;
inline constexpr LSTATUS ERROR_NO_MORE_ITEMS = 259;
inline constexpr LSTATUS ERROR_BADDB = 1009;
inline constexpr LSTATUS ERROR_KEY_DELETED = 1018;

// Opens an existing key below key (a null or empty subKey opens key itself again). Access rights
// that include a write right (KEY_SET_VALUE, KEY_CREATE_SUB_KEY) are refused with
// ERROR_ACCESS_DENIED on the machine root while it is read-only.
LSTATUS RegOpenKeyEx(HKEY key, const char* subKey, std::uint32_t options, REGSAM access, HKEY* result);
// Opens the key, creating it and any missing keys above it. disposition, when given, receives
// REG_CREATED_NEW_KEY or REG_OPENED_EXISTING_KEY.
LSTATUS RegCreateKeyEx(HKEY key, const char* subKey, std::uint32_t options, REGSAM access, HKEY* result,
                       std::uint32_t* disposition);
LSTATUS RegCloseKey(HKEY key);

// Reads a value (a null or empty name is the key's default value). With data null, *size receives
// the size needed. A buffer smaller than the value gives ERROR_MORE_DATA with *size set to the size
// needed and nothing copied.
LSTATUS RegQueryValueEx(HKEY key, const char* name, std::uint32_t* type, void* data, std::uint32_t* size);
// Stores a value of type REG_SZ, REG_DWORD or REG_BINARY. A REG_SZ text ends at its first NUL or
// after size bytes.
LSTATUS RegSetValueEx(HKEY key, const char* name, std::uint32_t type, const void* data, std::uint32_t size);
LSTATUS RegDeleteValue(HKEY key, const char* name);
// Deletes a key below key that has no subkeys (ERROR_ACCESS_DENIED when it has some).
LSTATUS RegDeleteKey(HKEY key, const char* subKey);

// The index-th subkey's name; *nameSize holds the buffer size in bytes and receives the name's
// length without the NUL. ERROR_NO_MORE_ITEMS past the last one.
LSTATUS RegEnumKeyEx(HKEY key, std::uint32_t index, char* name, std::uint32_t* nameSize);
// The index-th value: name as in RegEnumKeyEx; type, data and dataSize as in RegQueryValueEx
// (each may be null).
LSTATUS RegEnumValue(HKEY key, std::uint32_t index, char* name, std::uint32_t* nameSize, std::uint32_t* type,
                     void* data, std::uint32_t* dataSize);

// Makes the machine root read-only for this process (a program that only reads machine settings
// says so at start). Off by default.
void RegSetMachineRootReadOnly(bool readOnly);

// A registry key reached by path from one root, for callers that read and write a few values of
// one key at a time. Reads answer nullopt when the key is not open, the value is missing or of
// another type; writes answer false on any failure. LastError tells the code of the last call.
class REGISTRY {
 public:
  explicit REGISTRY(HKEY root = HKEY_CURRENT_USER, REGSAM access = KEY_ALL_ACCESS);
  ~REGISTRY();
  REGISTRY(const REGISTRY&) = delete;
  REGISTRY& operator=(const REGISTRY&) = delete;

  // Opens a key by its path from the root, closing the key open before; canCreate creates it.
  bool OpenKey(std::string_view path, bool canCreate);
  bool OpenKeyReadOnly(std::string_view path);
  void CloseKey();
  HKEY CurrentKey() const { return key_; }

  bool ValueExists(std::string_view name);
  std::optional<std::uint32_t> ReadInteger(std::string_view name);
  std::optional<std::string> ReadString(std::string_view name);
  std::optional<std::vector<std::uint8_t>> ReadBinary(std::string_view name);
  bool WriteInteger(std::string_view name, std::uint32_t value);
  bool WriteString(std::string_view name, std::string_view text);
  bool WriteBinary(std::string_view name, std::span<const std::uint8_t> bytes);
  bool DeleteValue(std::string_view name);

  LSTATUS LastError() const { return lastError_; }

 private:
  std::optional<std::string> ReadTyped(std::string_view name, std::uint32_t wantedType);
  bool Write(std::string_view name, std::uint32_t type, const void* data, std::size_t size);

  HKEY root_;
  REGSAM access_;
  HKEY key_ = nullptr;
  LSTATUS lastError_ = ERROR_SUCCESS;
};
