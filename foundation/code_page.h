// Code pages: the engine's own conversion tables between the byte code pages that file systems
// and the windows use and UTF-16, loaded from the "CODEPAGE_INFO" blobs of the engine resource
// file so that the engine does not depend on what the running system has installed. Also the
// upper-casing used to compare names and the double-byte (DBCS) lead and trail byte tests.
//
// Every conversion names a code-page slot: 0 BIOS, 1 DOS, 2 Windows, 3 Unix, 4 Mac, 7 UTF-16.
// Byte slots hold char texts, slot 7 holds char16_t texts. Slots 5 and 6 never have a table.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string_view>

#include "foundation/memory.h"

enum : int {
  CP_SLOT_BIOS = 0,
  CP_SLOT_DOS = 1,
  CP_SLOT_WIN = 2,
  CP_SLOT_UNIX = 3,
  CP_SLOT_MAC = 4,
  CP_SLOT_UTF16 = 7,
};

// The CPINFO record of a code page as a table stores it (18 bytes on disk).
struct CPINFO_RECORD {
  std::uint32_t maxCharSize = 1;
  std::uint8_t defaultChar[2] = {'?', 0};
  std::uint8_t leadByte[12] = {};
};

// One parsed "CODEPAGE_INFO" table.
class cpInfo : public ENGINE_OBJECT {
 public:
  ~cpInfo();
  cpInfo(const cpInfo&) = delete;
  cpInfo& operator=(const cpInfo&) = delete;

  // Parses a blob; null when it is damaged or memory runs out. Without copy the table refers to
  // the blob's bytes, which must then outlive it.
  static cpInfo* Parse(std::span<const std::uint8_t> blob, bool copy);

  std::uint32_t codePage() const { return codePage_; }
  const CPINFO_RECORD& info() const { return info_; }
  std::uint32_t singleCount() const { return singleCount_; }
  std::uint32_t cellCount() const { return cellCount_; }
  std::uint32_t firstTrail() const { return firstTrail_; }
  std::uint32_t leadCount() const { return leadCount_; }
  bool HasCells() const { return cellCount_ != 0; }
  // Lead bytes of the table (from the CPINFO ranges), ascending.
  std::span<const std::uint8_t> leadBytes() const { return {leadList_, leadListCount_}; }
  bool IsLead(std::uint8_t b) const { return HasCells() && leadIndex_[b] != kNoLead; }

  // One character of byte text to UTF-16. *used is the number of bytes the character takes
  // (1 or 2); the text must not start at its terminating NUL.
  char16_t ToUnicode(const unsigned char* bytes, std::size_t* used) const;
  // The code of a UTF-16 character (a byte below 0x100, else lead << 8 | trail), or -1.
  int FromUnicode(char16_t u) const;

 private:
  cpInfo() = default;
  bool Build(std::span<const std::uint8_t> blob, bool copy);
  char16_t Cell(std::uint32_t leadPos, std::uint32_t trail) const;
  char16_t Single(std::uint8_t b) const;
  struct Pair;
  // The reverse table, filled and sorted on first use: most runs never turn text into bytes of
  // a double-byte code page, and sorting its thousands of cells is a visible part of a start.
  const Pair* Reverse() const;
  void FillReverse() const;

  static constexpr std::uint8_t kNoLead = 0xFF;
  struct Pair {
    std::uint16_t code;
    std::uint16_t unicode;
  };

  const std::uint8_t* blob_ = nullptr;
  std::uint8_t* ownedBlob_ = nullptr;
  std::uint32_t codePage_ = 0;
  CPINFO_RECORD info_;
  const std::uint8_t* singles_ = nullptr;  // n entries {u16 byte, u16 UTF-16}
  std::uint32_t singleCount_ = 0;
  const std::uint8_t* cells_ = nullptr;  // c x u16
  std::uint32_t cellCount_ = 0;
  std::uint32_t firstTrail_ = 0;
  std::uint32_t leadCount_ = 0;
  std::uint8_t leadList_[128] = {};
  std::uint32_t leadListCount_ = 0;
  std::uint8_t leadIndex_[256] = {};  // position in leadList_, or kNoLead
  std::uint16_t singleByByte_[256] = {};  // decoded single-byte entries, kNoSingle when absent
  std::uint8_t hasSingle_[256] = {};
  Pair* reverse_ = nullptr;  // n + c pairs sorted by UTF-16, the preferred code first (see Reverse)
  std::uint32_t reverseCount_ = 0;
  mutable std::atomic<bool> reverseReady_{false};
  mutable std::mutex reverseLock_;
};

// The parsed tables in load order; a table used by several slots is parsed once.
class cpInfoList : public ENGINE_OBJECT {
 public:
  ~cpInfoList();
  cpInfo* Find(std::uint32_t codePage) const;
  bool Add(cpInfo* table);  // takes ownership; false (and the table deleted) when out of memory

 private:
  cpInfo** tables_ = nullptr;
  std::uint32_t count_ = 0;
  std::uint32_t capacity_ = 0;
};

// Named tables of alternate forms of characters that a code page lacks (one per "ALT_FORMS" blob).
class altFormMapper : public ENGINE_OBJECT {
 public:
  ~altFormMapper();
  // Adds the blob's pairs {u16 character, u16 alternate} under the name; false when the name is
  // already present or memory runs out.
  bool AddTable(std::string_view name, std::span<const std::uint8_t> blob);
  // The alternate form of u from the first table, in load order, that has one.
  bool Lookup(char16_t u, char16_t* alternate) const;

 private:
  struct Table {
    char* name;
    std::uint32_t* pairs;  // character << 16 | alternate, sorted
    std::uint32_t count;
  };
  Table* tables_ = nullptr;
  std::uint32_t count_ = 0;
};

// One named blob of the resource file: "CODEPAGE_INFO CP_WIN", "ALT_FORMS name", ...
struct RESOURCE_BLOB {
  std::string_view name;
  std::span<const std::uint8_t> data;
};

// The loading step of the code pages over the blobs of a resource file that its reader has
// already validated: parses every "CODEPAGE_INFO" blob and adds every "ALT_FORMS" blob (other
// groups are skipped), fills the slots, and selects the user slot's table. The tables refer to the
// blob bytes unless copy is set. False when a table is damaged, a required slot is missing or the
// user slot has no table; the previous tables are then gone.
bool LoadCodePageBlobs(std::span<const RESOURCE_BLOB> blobs, int userSlot, bool copy = false);
// Loads the code pages from the blobs of a loaded resource file; the tables refer to its blob data.
class ResourceFile;
bool LoadCodePages(const ResourceFile& file, int userSlot);
// Deletes the table list and the alternate-form map (with the last resource-file object).
void FreeCodePages();

int GetUserCodePageSlot();
std::uint32_t GetActiveCodePage();
// The table of a slot, or null.
const cpInfo* GetCodePageTable(int slot);

// Converts a NUL-terminated text between slots. size counts the target bytes for characters; the
// target must have room for a terminating NUL beyond it (one byte, or two for UTF-16).
void* ConvertCodePageString(int targetSlot, void* target, int sourceSlot, const void* source, std::uint32_t size);

void CpStrUpr(int slot, void* text);
int CpStrNICmp(int slot, const void* a, const void* b, std::size_t count);
// Case mapping of a UTF-16 character; variant 2 is the upper case used to compare names.
char16_t CpConvertCase(char16_t u, int variant);
// Lower case of a UTF-16 character: the inverse of the upper-case ranges (variant 1).
char16_t CpLowerCase(char16_t u);

bool IsDbcsCodePage(std::uint32_t codePage);
bool IsDbcsLeadByte(std::uint8_t b, std::uint32_t codePage);
bool IsDbcsTrailByte(std::uint8_t b, std::uint32_t codePage);
