// The directory-entry list that every volume's lister fills (FAT, NTFS, ext2) and that the pattern
// searches fill and read: one entry per directory entry, with its name (and 8.3 name where the
// lister gives both), attributes in the FAT bit layout, size, dates and times.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/memory.h"
#include "foundation/result_codes.h"

inline constexpr ZKRESULT ERR_DIRLIST_INDEX = 2;  // an index past the list, or an entry without 8.3 name
inline constexpr std::uint32_t kDirListNoExtra = 0xFFFFFFFF;
// The list grows by this many entries at a time.
inline constexpr std::uint32_t kDirListGrowth = 2048;

struct DIR_TIME {
  std::uint8_t hour = 0;
  std::uint8_t minute = 0;
  std::uint8_t second = 0;
  std::uint8_t hundredths = 0;
};

// Local date as the file system keeps it; a date not given is 1 January 1980.
struct DIR_DATE {
  std::uint8_t day = 1;
  std::uint8_t month = 1;
  std::uint16_t year = 0;  // years since 1980
  std::uint8_t spare = 0;
};

struct DIRLIST_ENTRY {
  std::string name;
  std::string shortName;
  bool hasShortName = false;
  std::uint32_t attributes = 0;
  DIR_TIME modifiedTime;
  DIR_DATE modifiedDate;
  DIR_TIME createdTime;
  DIR_DATE createdDate;
  DIR_TIME accessedTime;
  DIR_DATE accessedDate;
  std::uint32_t sizeLow = 0;
  std::uint32_t sizeHigh = 0;
  std::uint32_t extra = kDirListNoExtra;
};

class DIRLIST : public ENGINE_OBJECT {
 public:
  DIRLIST() = default;
  DIRLIST(const DIRLIST&) = delete;
  DIRLIST& operator=(const DIRLIST&) = delete;

  // 1: the lister fills dates, times and sizes.
  void SetWantDetails(std::uint32_t flag) { details_ = flag; }
  std::uint32_t WantDetails() const { return details_; }

  // Appends an entry with one name (4 for a null name); dates and times not given take their
  // defaults. 3 when memory runs out (the list keeps what it had).
  ZKRESULT AddEntry(const char* name, std::uint32_t attributes, std::uint32_t sizeLow, std::uint32_t sizeHigh,
                    const DIR_DATE* modifiedDate, const DIR_TIME* modifiedTime, std::uint32_t extra,
                    const DIR_DATE* createdDate = nullptr, const DIR_TIME* createdTime = nullptr,
                    const DIR_DATE* accessedDate = nullptr, const DIR_TIME* accessedTime = nullptr);
  // Appends an entry with a long and an 8.3 name; a null name is stored as an empty text.
  ZKRESULT AddEntryLfn(const char* longName, const char* shortName, std::uint32_t attributes, std::uint32_t sizeLow,
                       std::uint32_t sizeHigh, const DIR_DATE* modifiedDate, const DIR_TIME* modifiedTime,
                       std::uint32_t extra, const DIR_DATE* createdDate = nullptr,
                       const DIR_TIME* createdTime = nullptr, const DIR_DATE* accessedDate = nullptr,
                       const DIR_TIME* accessedTime = nullptr);

  // The name cut to the buffer (at most length - 1 characters and a zero) and the fields whose
  // outs are given. 2 for an index past the list, 4 for a null name buffer or attributes out.
  ZKRESULT GetEntry(std::uint32_t index, char* name, std::uint32_t length, std::uint32_t* attributes,
                    std::uint32_t* sizeLow = nullptr, std::uint32_t* sizeHigh = nullptr,
                    DIR_DATE* modifiedDate = nullptr, DIR_TIME* modifiedTime = nullptr,
                    std::uint32_t* extra = nullptr, DIR_DATE* createdDate = nullptr, DIR_TIME* createdTime = nullptr,
                    DIR_DATE* accessedDate = nullptr, DIR_TIME* accessedTime = nullptr) const;
  // Both names: 4 when a buffer is null, 2 for an index past the list or an entry without 8.3 name.
  ZKRESULT GetEntryLfn(std::uint32_t index, char* longName, std::uint32_t longLength, char* shortName,
                       std::uint32_t shortLength, std::uint32_t* attributes, std::uint32_t* sizeLow = nullptr,
                       std::uint32_t* sizeHigh = nullptr, DIR_DATE* modifiedDate = nullptr,
                       DIR_TIME* modifiedTime = nullptr, std::uint32_t* extra = nullptr,
                       DIR_DATE* createdDate = nullptr, DIR_TIME* createdTime = nullptr,
                       DIR_DATE* accessedDate = nullptr, DIR_TIME* accessedTime = nullptr) const;

  std::uint32_t GetCount() const { return static_cast<std::uint32_t>(entries_.size()); }
  std::uint32_t GetCapacity() const { return static_cast<std::uint32_t>(entries_.capacity()); }
  // The entry itself, whole names included; null past the list.
  const DIRLIST_ENTRY* Entry(std::uint32_t index) const { return index < entries_.size() ? &entries_[index] : nullptr; }

 private:
  ZKRESULT Append(DIRLIST_ENTRY&& e);

  std::vector<DIRLIST_ENTRY> entries_;
  std::uint32_t details_ = 0;
};

// Matches a name against a pattern of '?' (any one character) and '*' (any run): 1 on a match;
// otherwise 2 (the name ended first or no place fits a '*'), 4 (the pattern ended first) or 5 (a
// character differs). Mode 1 compares characters exactly, mode 0 after upper-casing both.
ZKRESULT WildcardMatch(const char* pattern, const char* name, std::uint32_t mode);
inline constexpr ZKRESULT WILDCARD_MATCH = 1;
