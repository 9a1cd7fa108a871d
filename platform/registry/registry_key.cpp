// REGISTRY: one open key at a time over the registry calls.
#include <cstring>

#include "platform/registry/registry.h"

// Stores the root and the access rights for a later OpenKey; no registry call is made here.
REGISTRY::REGISTRY(HKEY root, REGSAM access) : root_(root), access_(access) {}

REGISTRY::~REGISTRY() { CloseKey(); }

// The previous key is closed first, so even a failed open ends it. access_ applies whether the key
// is created or just opened.
bool REGISTRY::OpenKey(std::string_view path, bool canCreate) {
  CloseKey();
  // A string_view need not end in a NUL, which the registry call expects; the copy supplies one.
  // The other methods copy names for the same reason.
  std::string p(path);
  lastError_ = canCreate ? RegCreateKeyEx(root_, p.c_str(), REG_OPTION_NON_VOLATILE, access_, &key_, nullptr)
                         : RegOpenKeyEx(root_, p.c_str(), 0, access_, &key_);
  return lastError_ == ERROR_SUCCESS;
}

// Asks for KEY_READ whatever access_ holds, and does not create a missing key.
bool REGISTRY::OpenKeyReadOnly(std::string_view path) {
  CloseKey();
  std::string p(path);
  lastError_ = RegOpenKeyEx(root_, p.c_str(), 0, KEY_READ, &key_);
  return lastError_ == ERROR_SUCCESS;
}

void REGISTRY::CloseKey() {
  if (key_) RegCloseKey(key_);
  // Clearing key_ lets CloseKey run again, as the open methods and the destructor do, without
  // closing a handle twice.
  key_ = nullptr;
}

bool REGISTRY::ValueExists(std::string_view name) {
  if (!key_) return false;
  std::string n(name);
  lastError_ = RegQueryValueEx(key_, n.c_str(), nullptr, nullptr, nullptr);
  return lastError_ == ERROR_SUCCESS;
}

// Shared by the three typed readers. It asks for type and size first, then reads into a buffer of
// that size. A value of another type is not converted but reported as ERROR_INVALID_PARAMETER.
std::optional<std::string> REGISTRY::ReadTyped(std::string_view name, std::uint32_t wantedType) {
  if (!key_) {
    lastError_ = ERROR_INVALID_HANDLE;
    return std::nullopt;
  }
  std::string n(name);
  // The value may change between asking its size and reading it; ask again when it grew.
  for (;;) {
    std::uint32_t type = 0, size = 0;
    lastError_ = RegQueryValueEx(key_, n.c_str(), &type, nullptr, &size);
    if (lastError_ != ERROR_SUCCESS) return std::nullopt;
    if (type != wantedType) {
      lastError_ = ERROR_INVALID_PARAMETER;
      return std::nullopt;
    }
    std::string data(size, '\0');
    lastError_ = RegQueryValueEx(key_, n.c_str(), &type, data.data(), &size);
    if (lastError_ == ERROR_MORE_DATA) continue;
    if (lastError_ != ERROR_SUCCESS) return std::nullopt;
    // The type is tested again because the value may have been replaced since the first query.
    if (type != wantedType) {
      lastError_ = ERROR_INVALID_PARAMETER;
      return std::nullopt;
    }
    // The value may also have shrunk: with 10 bytes set aside and 6 read, the last 4 are cut off.
    data.resize(size);
    // "abc" arrives as 4 bytes and leaves as 3. The empty test matters because pop_back on an
    // empty string is undefined.
    if (type == REG_SZ && !data.empty()) data.pop_back();  // the NUL
    return data;
  }
}

std::optional<std::uint32_t> REGISTRY::ReadInteger(std::string_view name) {
  auto data = ReadTyped(name, REG_DWORD);
  if (!data || data->size() != 4) return std::nullopt;
  std::uint32_t v = 0;
  // Builds the number from the highest byte down: 2A 01 00 00 gives 0, 0, 1 and then 1 * 256 + 42
  // = 298. The cast to unsigned char stops a byte of 0x80 or more from being sign-extended over
  // the higher bits.
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>((*data)[static_cast<std::size_t>(i)]);
  return v;
}

std::optional<std::string> REGISTRY::ReadString(std::string_view name) { return ReadTyped(name, REG_SZ); }

std::optional<std::vector<std::uint8_t>> REGISTRY::ReadBinary(std::string_view name) {
  auto data = ReadTyped(name, REG_BINARY);
  if (!data) return std::nullopt;
  return std::vector<std::uint8_t>(data->begin(), data->end());
}

bool REGISTRY::Write(std::string_view name, std::uint32_t type, const void* data, std::size_t size) {
  if (!key_) {
    lastError_ = ERROR_INVALID_HANDLE;
    return false;
  }
  // The registry call takes a 32-bit size; without this test the cast below would turn 2^32 bytes
  // into 0.
  if (size > 0xFFFFFFFFu) {
    lastError_ = ERROR_INVALID_PARAMETER;
    return false;
  }
  std::string n(name);
  lastError_ = RegSetValueEx(key_, n.c_str(), type, data, static_cast<std::uint32_t>(size));
  return lastError_ == ERROR_SUCCESS;
}

bool REGISTRY::WriteInteger(std::string_view name, std::uint32_t value) {
  unsigned char le[4];
  // Lowest byte first whatever the machine's own byte order, so 298 becomes 2A 01 00 00, the order
  // ReadInteger expects.
  for (int i = 0; i < 4; ++i) le[i] = static_cast<unsigned char>(value >> (8 * i));
  return Write(name, REG_DWORD, le, sizeof le);
}

bool REGISTRY::WriteString(std::string_view name, std::string_view text) {
  if (text.find('\0') != std::string_view::npos) {  // a text cannot hold a NUL; refuse rather than cut it
    lastError_ = ERROR_INVALID_PARAMETER;
    return false;
  }
  return Write(name, REG_SZ, text.data(), text.size());
}

bool REGISTRY::WriteBinary(std::string_view name, std::span<const std::uint8_t> bytes) {
  return Write(name, REG_BINARY, bytes.data(), bytes.size());
}

bool REGISTRY::DeleteValue(std::string_view name) {
  if (!key_) {
    lastError_ = ERROR_INVALID_HANDLE;
    return false;
  }
  std::string n(name);
  lastError_ = RegDeleteValue(key_, n.c_str());
  return lastError_ == ERROR_SUCCESS;
}
