#include "engine/operations/registry_hive.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string_view>

#include "engine/operations/registry_hive_format.h"
#include "foundation/debug_log.h"
#include "foundation/file_object.h"

using zk::HIVE_NK;
using zk::HIVE_SUBKEY_ENTRY;
using zk::HIVE_SUBKEY_LIST;
using zk::HIVE_VK;
using zk::kCellHeader;
using zk::LoadLE16;
using zk::LoadLE32;
using zk::StoreLE32;

enum KEY_STATE : std::uint32_t { KEY_FREE = 0, KEY_OPENED = 1, KEY_ON_VALUE = 2 };

struct NTREG_KEY {
  // The key node's window and cell.
  std::uint8_t keyBuffer[kHiveWindow];
  std::uint32_t keyCellSize = 0;
  std::uint32_t keyCellOffset = 0;
  HIVE_NK keyNode{};
  std::uint32_t state = KEY_FREE;
  // The list being walked: the subkey list after the key is opened, its value list once the
  // handle is positioned on a value.
  std::uint8_t listBuffer[kHiveWindow];
  std::uint32_t listData = 0;  // bytes of the list cell's data inside the window
  std::uint32_t listCell = 0;
  std::uint32_t listCount = 0;
  std::uint32_t listIndex = 0;
  std::uint16_t listSignature = 0;  // 0 for a value list
  // The current value.
  std::uint8_t valueBuffer[kHiveWindow];
  std::uint32_t valueCell = 0;
  char pattern[kHivePatternMax + 1] = {};
  std::string_view valueName;
  std::uint32_t valueType = 0;
  std::uint32_t dataOffset = 0;  // relative to the hive bins
  std::uint32_t dataLength = 0;
};

namespace {

struct OPEN_HIVE {
  std::unique_ptr<HIVE_FILE> file;
  std::uint32_t rootCell = 0;
  // Bytes of hive bins that may be read: the recorded hive length, cut to what the file holds.
  std::uint32_t limit = 0;
  bool writable = false;
  std::unique_ptr<NTREG_KEY[]> keys;
  std::uint32_t keyCount = 0;
};

std::unique_ptr<OPEN_HIVE> g_hive;

// A hive file as an engine file object, read and written at offsets.
class FILE_OBJECT_HIVE_FILE : public HIVE_FILE {
 public:
  FILE_OBJECT_HIVE_FILE(FILE_BASE* file, std::uint64_t size) : file_(file), size_(size) {}
  ~FILE_OBJECT_HIVE_FILE() override { zkFileClose(file_, 0, nullptr); }

  ZKRESULT ReadAt(std::uint64_t offset, void* buffer, std::uint32_t size, std::uint32_t* got) override {
    *got = 0;
    if (ZKRESULT r = Seek(offset)) return r;
    const ZKRESULT r = zkFileRead(file_, buffer, size, got);
    return r == ERR_FILE_END ? ZK_OK : r;
  }
  ZKRESULT WriteAt(std::uint64_t offset, const void* buffer, std::uint32_t size) override {
    if (ZKRESULT r = Seek(offset)) return r;
    std::uint32_t written = 0;
    if (ZKRESULT r = zkFileWrite(file_, buffer, size, &written)) return r;
    return written == size ? ZK_OK : ERR_FILE_IO;
  }
  std::uint64_t Size() override { return size_; }

 private:
  ZKRESULT Seek(std::uint64_t offset) {
    if (offset > UINT32_MAX) return ERR_FILE_IO;
    return zkFileSeek(file_, static_cast<std::uint32_t>(offset), 0, FILE_SEEK_START);
  }

  FILE_BASE* file_;
  std::uint64_t size_;
};

char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool EqualIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return Upper(x) == Upper(y);
         });
}

// '?' matches any one character and '*' the rest of the name; "." matches only the empty name.
bool PatternMatches(std::string_view pattern, std::string_view name) {
  if (pattern == ".") return name.empty();
  std::size_t i = 0;
  for (char p : pattern) {
    if (p == '*') return true;
    if (i >= name.size()) return false;
    if (p != '?' && Upper(p) != Upper(name[i])) return false;
    ++i;
  }
  return i == name.size();
}

// The hint an "lf" list keeps for a name: its first four characters in upper case, zero-padded.
std::uint32_t LfHint(std::string_view name) {
  std::uint8_t bytes[4] = {};
  for (std::size_t i = 0; i < 4 && i < name.size(); ++i) bytes[i] = static_cast<std::uint8_t>(Upper(name[i]));
  return LoadLE32(bytes);
}

std::uint32_t UpperHint(std::uint32_t hint) {
  std::uint8_t bytes[4];
  StoreLE32(bytes, hint);
  for (std::uint8_t& b : bytes) b = static_cast<std::uint8_t>(Upper(static_cast<char>(b)));
  return LoadLE32(bytes);
}

// The hash an "lh" list keeps for a name.
std::uint32_t LhHash(std::string_view name) {
  std::uint32_t h = 0;
  for (char c : name) h = h * 37 + static_cast<std::uint8_t>(Upper(c));
  return h;
}

// Whether `end` bytes of a cell's data are there: 85 past the cell, 56 past the window.
ZKRESULT CheckExtent(std::uint64_t end, std::uint32_t cellSize, std::uint32_t windowData) {
  if (end > cellSize - kCellHeader) return ERR_HIVE_BAD_STRUCTURE;
  if (end > windowData) return ERR_HIVE_BEYOND_WINDOW;
  return ZK_OK;
}

// The window of an "nk" cell, with its record and name checked.
ZKRESULT ReadKeyNode(std::uint32_t cell, std::uint8_t* buffer, std::uint32_t* cellSize, HIVE_NK* node,
                     std::string_view* name, const char* complaint) {
  const std::uint8_t* data = nullptr;
  std::uint32_t windowData = 0;
  if (ZKRESULT r = ntregReadField(cell, buffer, cellSize, &data, &windowData)) return r;
  if (windowData < sizeof(HIVE_NK) || LoadLE16(data) != zk::kSigNk) {
    DbgPrint(complaint);
    return ERR_HIVE_BAD_STRUCTURE;
  }
  std::memcpy(node, data, sizeof(HIVE_NK));
  if (ZKRESULT r = CheckExtent(sizeof(HIVE_NK) + std::uint64_t{node->nameLength}, *cellSize, windowData)) {
    DbgPrint(complaint);
    return r;
  }
  *name = std::string_view(reinterpret_cast<const char*>(data) + sizeof(HIVE_NK), node->nameLength);
  return ZK_OK;
}

// The window of a "vk" cell, with its record and name checked.
ZKRESULT ReadValueNode(std::uint32_t cell, std::uint8_t* buffer, std::uint32_t* cellSize, HIVE_VK* value,
                       std::string_view* name, const char* complaint) {
  const std::uint8_t* data = nullptr;
  std::uint32_t windowData = 0;
  if (ZKRESULT r = ntregReadField(cell, buffer, cellSize, &data, &windowData)) return r;
  if (windowData < sizeof(HIVE_VK) || LoadLE16(data) != zk::kSigVk) {
    DbgPrint(complaint);
    return ERR_HIVE_BAD_STRUCTURE;
  }
  std::memcpy(value, data, sizeof(HIVE_VK));
  if (ZKRESULT r = CheckExtent(sizeof(HIVE_VK) + std::uint64_t{value->nameLength}, *cellSize, windowData)) {
    DbgPrint(complaint);
    return r;
  }
  *name = std::string_view(reinterpret_cast<const char*>(data) + sizeof(HIVE_VK), value->nameLength);
  return ZK_OK;
}

// The size of an allocated cell from its size field: at least a header and a word of data, and
// inside the hive data.
ZKRESULT CellSizeFromField(const std::uint8_t* field, std::uint32_t cell, std::uint32_t* size) {
  const auto raw = static_cast<std::int32_t>(LoadLE32(field));
  if (raw >= 0) return ERR_HIVE_BAD_STRUCTURE;  // a free cell
  const auto magnitude = static_cast<std::uint64_t>(-static_cast<std::int64_t>(raw));
  if (magnitude < 2 * kCellHeader || magnitude > g_hive->limit - cell) return ERR_HIVE_BAD_STRUCTURE;
  *size = static_cast<std::uint32_t>(magnitude);
  return ZK_OK;
}

// The size of the allocated cell at this offset, read from its size field alone.
ZKRESULT ReadCellSize(std::uint32_t cell, std::uint32_t* size) {
  if (cell >= g_hive->limit || g_hive->limit - cell < 2 * kCellHeader) return ERR_HIVE_BAD_STRUCTURE;
  std::uint8_t field[kCellHeader];
  std::uint32_t got = 0;
  if (ZKRESULT r = g_hive->file->ReadAt(std::uint64_t{kHiveBinsStart} + cell, field, kCellHeader, &got)) return r;
  if (got != kCellHeader) return ERR_HIVE_BAD_STRUCTURE;
  return CellSizeFromField(field, cell, size);
}

bool IsOurKey(const NTREG_KEY* key) {
  if (!g_hive || !key) return false;
  for (std::uint32_t i = 0; i < g_hive->keyCount; ++i)
    if (&g_hive->keys[i] == key) return true;
  return false;
}

void FreeKey(NTREG_KEY* key) {
  key->state = KEY_FREE;
  key->valueName = {};
  key->pattern[0] = 0;
}

// Makes the value in the handle's value buffer the current one, once its data is found to lie in
// its own data cell or, for up to four bytes, in the value cell's data-cell field.
ZKRESULT PositionOnValue(NTREG_KEY* key, std::uint32_t cell, const HIVE_VK& value, std::string_view name) {
  const std::uint32_t length = value.dataLength & ~zk::kVkInlineData;
  std::uint32_t offset = 0;
  if (value.dataLength & zk::kVkInlineData) {
    if (length > zk::kVkInlineMax) return ERR_HIVE_BAD_STRUCTURE;
    offset = cell + kCellHeader + zk::kVkDataCellOffset;
  } else if (length) {
    std::uint32_t dataCellSize = 0;
    if (ZKRESULT r = ReadCellSize(value.dataCell, &dataCellSize)) {
      DbgPrint("ntregOpenK: bad value data cell\n");
      return r;
    }
    if (length > dataCellSize - kCellHeader) {
      DbgPrint("ntregOpenK: value data longer than its cell\n");
      return ERR_HIVE_BAD_STRUCTURE;
    }
    offset = value.dataCell + kCellHeader;
  }
  key->valueCell = cell;
  key->valueName = name;
  key->valueType = value.type;
  key->dataOffset = offset;
  key->dataLength = length;
  key->state = KEY_ON_VALUE;
  return ZK_OK;
}

// The cell offset of value list entry i, or 56 when the entry lies beyond the list's window.
ZKRESULT ValueListEntry(const NTREG_KEY* key, std::uint32_t i, std::uint32_t* cell) {
  if ((std::uint64_t{i} + 1) * 4 > key->listData) return ERR_HIVE_BEYOND_WINDOW;
  *cell = LoadLE32(key->listBuffer + kCellHeader + std::uint64_t{i} * 4);
  return ZK_OK;
}

ZKRESULT ReadSubkeyList(std::uint32_t cell, std::uint32_t subkeyCount, std::uint8_t* buffer,
                        std::uint32_t* windowData, HIVE_SUBKEY_LIST* header, const char* complaint) {
  std::uint32_t cellSize = 0;
  const std::uint8_t* data = nullptr;
  if (ZKRESULT r = ntregReadField(cell, buffer, &cellSize, &data, windowData)) return r;
  if (*windowData < sizeof(HIVE_SUBKEY_LIST)) {
    DbgPrint(complaint);
    return ERR_HIVE_BAD_STRUCTURE;
  }
  std::memcpy(header, data, sizeof(HIVE_SUBKEY_LIST));
  const bool known = header->signature == zk::kSigLf || header->signature == zk::kSigLh;
  const std::uint64_t needed = sizeof(HIVE_SUBKEY_LIST) + std::uint64_t{header->count} * sizeof(HIVE_SUBKEY_ENTRY);
  if (!known || header->count != subkeyCount || needed > cellSize - kCellHeader) {
    DbgPrint(complaint);
    return ERR_HIVE_BAD_STRUCTURE;
  }
  return ZK_OK;
}

// Finds the subkey of this name below the key in the handle and puts its node into the handle.
ZKRESULT OpenSubkey(NTREG_KEY* key, std::string_view component) {
  if (key->keyNode.subkeyCount == 0) return ERR_HIVE_NOT_FOUND;
  HIVE_SUBKEY_LIST header{};
  std::uint32_t windowData = 0;
  if (ZKRESULT r = ReadSubkeyList(key->keyNode.subkeyList, key->keyNode.subkeyCount, key->listBuffer, &windowData,
                                  &header, "ntregOpenNode: bad lf/lh header\n"))
    return r;
  const bool lf = header.signature == zk::kSigLf;
  const std::uint32_t hint = lf ? LfHint(component) : LhHash(component);
  for (std::uint32_t i = 0; i < header.count; ++i) {
    const std::uint64_t at = sizeof(HIVE_SUBKEY_LIST) + std::uint64_t{i} * sizeof(HIVE_SUBKEY_ENTRY);
    if (at + sizeof(HIVE_SUBKEY_ENTRY) > windowData) return ERR_HIVE_BEYOND_WINDOW;
    HIVE_SUBKEY_ENTRY entry;
    std::memcpy(&entry, key->listBuffer + kCellHeader + at, sizeof entry);
    if ((lf ? UpperHint(entry.hint) : std::uint32_t{entry.hint}) != hint) continue;
    std::uint32_t cellSize = 0;
    HIVE_NK node{};
    std::string_view name;
    if (ZKRESULT r = ReadKeyNode(entry.keyCell, key->valueBuffer, &cellSize, &node, &name,
                                 "ntregOpenNode: bad nk header\n"))
      return r;
    if (!EqualIgnoringCase(name, component)) continue;
    std::memcpy(key->keyBuffer, key->valueBuffer, kHiveWindow);
    key->keyCellOffset = entry.keyCell;
    key->keyCellSize = cellSize;
    key->keyNode = node;
    return ZK_OK;
  }
  return ERR_HIVE_NOT_FOUND;
}

// Makes the key's subkey list the handle's list.
ZKRESULT ntregUpdateIndexInfo(NTREG_KEY* key) {
  key->listIndex = 0;
  key->listCount = 0;
  key->listData = 0;
  key->listSignature = 0;
  key->listCell = key->keyNode.subkeyList;
  if (key->keyNode.subkeyCount == 0) return ZK_OK;
  HIVE_SUBKEY_LIST header{};
  if (ZKRESULT r = ReadSubkeyList(key->listCell, key->keyNode.subkeyCount, key->listBuffer, &key->listData, &header,
                                  "ntregUpdateIndexInfo: bad lf/lh header\n"))
    return r;
  key->listCount = header.count;
  key->listSignature = header.signature;
  return ZK_OK;
}

ZKRESULT OpenNodeInto(NTREG_KEY* key, std::string_view path) {
  std::string_view rootName;
  if (ZKRESULT r = ReadKeyNode(g_hive->rootCell, key->keyBuffer, &key->keyCellSize, &key->keyNode, &rootName,
                               "ntregOpenNode: bad node header information\n"))
    return r;
  key->keyCellOffset = g_hive->rootCell;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view component = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (component.empty()) continue;
    if (ZKRESULT r = OpenSubkey(key, component)) return r;
  }
  return ntregUpdateIndexInfo(key);
}

}  // namespace

ZKRESULT OpenHiveFile(PI* pi, const char* path, bool writable, std::unique_ptr<HIVE_FILE>* out) {
  out->reset();
  FILE_BASE* file = nullptr;
  if (ZKRESULT r = zkFileOpen(&file, path, writable ? FILE_READ_WRITE : FILE_READ, pi, 0, 0)) return r;
  std::uint64_t size = 0;
  if (ZKRESULT r = zkFileGetSize(file, &size)) {
    zkFileClose(file, 0, nullptr);
    return r;
  }
  out->reset(new (std::nothrow) FILE_OBJECT_HIVE_FILE(file, size));
  if (!*out) {
    zkFileClose(file, 0, nullptr);
    return ERR_OUT_OF_MEMORY;
  }
  return ZK_OK;
}

ZKRESULT ntregOpenKey(PI* pi, const char* hivePath, std::uint32_t keyHandles, bool writable, char* hiveName) {
  if (g_hive) return ERR_HIVE_ALREADY_OPEN;
  if (!hivePath) return ERR_INVALID_PARAMETER;
  std::unique_ptr<HIVE_FILE> file;
  if (ZKRESULT r = OpenHiveFile(pi, hivePath, writable, &file)) {
    DbgPrint("ntregOpenKey: error %lu opening %s\n", r, hivePath);
    return r;
  }
  return ntregOpenHive(std::move(file), keyHandles, writable, hiveName);
}

ZKRESULT ntregOpenHive(std::unique_ptr<HIVE_FILE> file, std::uint32_t keyHandles, bool writable, char* hiveName) {
  if (g_hive) return ERR_HIVE_ALREADY_OPEN;
  if (!file) return ERR_INVALID_PARAMETER;
  std::uint8_t base[zk::kRegfHeaderRead];
  std::uint32_t got = 0;
  if (ZKRESULT r = file->ReadAt(0, base, sizeof base, &got)) return r;
  zk::REGF_HEADER header;
  std::memcpy(&header, base, sizeof header);
  const std::uint64_t fileSize = file->Size();
  if (got != sizeof base || std::memcmp(header.signature, "regf", 4) != 0 || fileSize <= kHiveBinsStart ||
      header.hiveLength == 0) {
    DbgPrint("ntregOpenKey: bad regf header\n");
    return ERR_HIVE_BAD_STRUCTURE;
  }
  auto hive = std::make_unique<OPEN_HIVE>();
  hive->limit = static_cast<std::uint32_t>(std::min<std::uint64_t>(header.hiveLength, fileSize - kHiveBinsStart));
  hive->rootCell = header.rootCell;
  hive->writable = writable;
  hive->keys.reset(new (std::nothrow) NTREG_KEY[keyHandles]);
  if (!hive->keys) return ERR_OUT_OF_MEMORY;
  hive->keyCount = keyHandles;
  hive->file = std::move(file);
  if (hiveName) {
    // The low byte of each UTF-16 character of the name, as far as the base block read holds it.
    std::uint32_t n = 0;
    for (std::uint32_t at = zk::kRegfNameOffset; at + 2 <= sizeof base && n < kHiveNameBuffer - 1; at += 2, ++n) {
      if (LoadLE16(base + at) == 0) break;
      hiveName[n] = static_cast<char>(base[at]);
    }
    hiveName[n] = 0;
  }
  g_hive = std::move(hive);
  return ZK_OK;
}

ZKRESULT ntregCloseHive() {
  g_hive.reset();
  return ZK_OK;
}

ZKRESULT ntregReadField(std::uint32_t cellOffset, std::uint8_t* buffer, std::uint32_t* cellSize,
                        const std::uint8_t** data, std::uint32_t* windowData) {
  if (!g_hive) return ERR_HIVE_NOT_OPEN;
  if (cellOffset >= g_hive->limit || g_hive->limit - cellOffset < 2 * kCellHeader) return ERR_HIVE_BAD_STRUCTURE;
  const std::uint32_t want = std::min(kHiveWindow, g_hive->limit - cellOffset);
  std::uint32_t got = 0;
  if (ZKRESULT r = g_hive->file->ReadAt(std::uint64_t{kHiveBinsStart} + cellOffset, buffer, want, &got)) return r;
  if (got != want) return ERR_HIVE_BAD_STRUCTURE;
  std::uint32_t size = 0;
  if (ZKRESULT r = CellSizeFromField(buffer, cellOffset, &size)) return r;
  *cellSize = size;
  *data = buffer + kCellHeader;
  *windowData = std::min(size, want) - kCellHeader;
  return ZK_OK;
}

ZKRESULT ntregOpenNode(const char* keyPath, NTREG_KEY** out) {
  if (!out || !keyPath) return ERR_INVALID_PARAMETER;
  *out = nullptr;
  if (!g_hive) return ERR_HIVE_NOT_OPEN;
  NTREG_KEY* key = nullptr;
  for (std::uint32_t i = 0; i < g_hive->keyCount && !key; ++i)
    if (g_hive->keys[i].state == KEY_FREE) key = &g_hive->keys[i];
  if (!key) return ERR_HIVE_NO_FREE_KEY;
  key->state = KEY_OPENED;  // taken while the path is walked
  if (ZKRESULT r = OpenNodeInto(key, keyPath)) {
    FreeKey(key);
    return r;
  }
  *out = key;
  return ZK_OK;
}

ZKRESULT ntRegOpenK(const char* path, bool pattern, bool reportNotFound, NTREG_KEY** out) {
  if (!out || !path) return ERR_INVALID_PARAMETER;
  *out = nullptr;
  if (!g_hive) return ERR_HIVE_NOT_OPEN;
  const std::string_view whole(path);
  const std::size_t slash = whole.rfind('/');
  const std::string_view keyPath = slash == std::string_view::npos ? std::string_view() : whole.substr(0, slash);
  const std::string_view valueName = slash == std::string_view::npos ? whole : whole.substr(slash + 1);
  if (keyPath.size() > kHiveKeyPathMax) return ERR_INVALID_PARAMETER;
  if (pattern && valueName.size() > kHivePatternMax) {
    DbgPrint("ntregOpenK: group pattern too long\n");
    return ERR_HIVE_PATTERN_TOO_LONG;
  }
  const std::string keyText(keyPath);
  NTREG_KEY* key = nullptr;
  if (ZKRESULT r = ntregOpenNode(keyText.c_str(), &key)) return r;

  auto fail = [&](ZKRESULT r) {
    FreeKey(key);
    return r;
  };
  auto notFound = [&]() {
    if (reportNotFound) return fail(ERR_HIVE_NOT_FOUND);
    *out = key;  // the key stays open without a value
    return ERR_HIVE_NOT_FOUND;
  };
  if (key->keyNode.valueCount == 0 || key->keyNode.valueList < 0) return notFound();

  std::uint32_t cellSize = 0;
  const std::uint8_t* data = nullptr;
  const auto listCell = static_cast<std::uint32_t>(std::int32_t{key->keyNode.valueList});
  if (ZKRESULT r = ntregReadField(listCell, key->listBuffer, &cellSize, &data, &key->listData)) {
    DbgPrint("ntRegOpenK: (1) Error %lu reading registry field in key %s.\n", r, keyText);
    return fail(r);
  }
  if (std::uint64_t{key->keyNode.valueCount} * 4 > cellSize - kCellHeader) {
    DbgPrint("ntregOpenK: bad key table\n");
    return fail(ERR_HIVE_BAD_STRUCTURE);
  }
  key->listCell = listCell;
  key->listCount = key->keyNode.valueCount;
  key->listIndex = 0;
  key->listSignature = 0;

  if (pattern) {
    std::memcpy(key->pattern, valueName.data(), valueName.size());
    key->pattern[valueName.size()] = 0;
    key->state = KEY_ON_VALUE;
    key->dataLength = 0;
    const ZKRESULT r = ntregOpenNextKey(key);
    if (r == ZK_OK) *out = key;
    return r;
  }

  for (std::uint32_t i = 0; i < key->listCount; ++i) {
    std::uint32_t cell = 0;
    if (ZKRESULT r = ValueListEntry(key, i, &cell)) return fail(r);
    HIVE_VK value{};
    std::string_view name;
    std::uint32_t valueCellSize = 0;
    if (ZKRESULT r = ReadValueNode(cell, key->valueBuffer, &valueCellSize, &value, &name, "ntregOpenK: bad vk header\n")) {
      if (r != ERR_HIVE_BAD_STRUCTURE && r != ERR_HIVE_BEYOND_WINDOW)
        DbgPrint("ntRegOpenK: (2) Error %lu reading registry field in key %s.\n", r, keyText);
      return fail(r);
    }
    const bool match = valueName == "." ? name.empty() : EqualIgnoringCase(name, valueName);
    if (!match) continue;
    key->pattern[0] = 0;
    if (ZKRESULT r = PositionOnValue(key, cell, value, name)) return fail(r);
    key->listIndex = i + 1;
    *out = key;
    return ZK_OK;
  }
  return notFound();
}

ZKRESULT ntRegOpenPath(const char* path, bool pattern, NTREG_KEY** out) { return ntRegOpenK(path, pattern, true, out); }

ZKRESULT ntregOpenNextKey(NTREG_KEY* key) {
  if (!IsOurKey(key) || key->state != KEY_ON_VALUE) return ERR_HIVE_NOT_OPEN;
  const std::string_view pattern(key->pattern);
  while (key->listIndex < key->listCount) {
    std::uint32_t cell = 0;
    if (ZKRESULT r = ValueListEntry(key, key->listIndex, &cell)) {
      FreeKey(key);
      return r;
    }
    ++key->listIndex;
    HIVE_VK value{};
    std::string_view name;
    std::uint32_t cellSize = 0;
    const ZKRESULT r = ReadValueNode(cell, key->valueBuffer, &cellSize, &value, &name, "ntregOpenNextKey: bad vk header\n");
    if (r) {
      if (r != ERR_HIVE_BAD_STRUCTURE && r != ERR_HIVE_BEYOND_WINDOW)
        DbgPrint("ntregOpenNextKey: error %lu reading registry field.\n", r);
      FreeKey(key);
      return r;
    }
    if (!PatternMatches(pattern, name)) continue;
    if (ZKRESULT p = PositionOnValue(key, cell, value, name)) {
      FreeKey(key);
      return p;
    }
    return ZK_OK;
  }
  FreeKey(key);
  return ERR_HIVE_NOT_FOUND;
}

ZKRESULT ntregCloseKey(NTREG_KEY* key) {
  if (!g_hive) return ERR_HIVE_NOT_OPEN;
  if (!IsOurKey(key)) return ERR_INVALID_PARAMETER;
  FreeKey(key);
  return ZK_OK;
}

std::uint32_t ntregGetValueLength(const NTREG_KEY* key) {
  return IsOurKey(key) && key->state == KEY_ON_VALUE ? key->dataLength : 0;
}

std::uint32_t ntregGetValueType(const NTREG_KEY* key) {
  return IsOurKey(key) && key->state == KEY_ON_VALUE ? key->valueType : 0;
}

ZKRESULT ntregReadValue(NTREG_KEY* key, void* buffer, std::uint32_t bufferSize) {
  if (!IsOurKey(key) || key->state != KEY_ON_VALUE) return ERR_HIVE_NOT_OPEN;
  if (key->dataLength > bufferSize) return ERR_HIVE_BEYOND_WINDOW;
  if (key->dataLength == 0) return ZK_OK;
  if (!buffer) return ERR_INVALID_PARAMETER;
  std::uint32_t got = 0;
  if (ZKRESULT r = g_hive->file->ReadAt(std::uint64_t{kHiveBinsStart} + key->dataOffset, buffer, key->dataLength, &got))
    return r;
  return got == key->dataLength ? ZK_OK : ERR_HIVE_BAD_STRUCTURE;
}

ZKRESULT ntregWriteValue(NTREG_KEY* key, const void* data, std::uint32_t length) {
  if (!IsOurKey(key) || key->state != KEY_ON_VALUE) return ERR_HIVE_NOT_OPEN;
  if (length != key->dataLength) return ERR_HIVE_BEYOND_WINDOW;
  if (length == 0) return ZK_OK;
  if (!data || !g_hive->writable) return ERR_INVALID_PARAMETER;
  return g_hive->file->WriteAt(std::uint64_t{kHiveBinsStart} + key->dataOffset, data, length);
}
