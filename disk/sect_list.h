// Growable lists of 32-bit sector numbers: bad sectors, sectors to move, sectors in use.
#pragma once

#include <cstdint>

#include "foundation/memory.h"

class SECT_LIST : public ENGINE_OBJECT {
 public:
  SECT_LIST() = default;
  virtual ~SECT_LIST();
  SECT_LIST(const SECT_LIST&) = delete;
  SECT_LIST& operator=(const SECT_LIST&) = delete;

  // 0, or ERR_OUT_OF_MEMORY with the list unchanged.
  ZKRESULT Add(std::uint32_t sector);
  // first, first + 1, ... in order; stops at the first failure.
  ZKRESULT AddRange(std::uint32_t first, std::uint32_t count);
  bool IsListed(std::uint32_t sector) const;
  // Adds every sector of the other list that is not listed yet, then sorts. Entries already in
  // this list stay as they are (duplicates included).
  ZKRESULT Merge(const SECT_LIST* other);
  // Ascending by unsigned value.
  void Sort();

  std::uint32_t GetCount() const { return count_; }
  std::uint32_t GetSector(std::uint32_t i) const { return items_[i]; }
  const std::uint32_t* GetSectors() const { return items_; }

 private:
  // Room for at least `entries` entries.
  ZKRESULT Reserve(std::uint64_t entries);

  std::uint32_t* items_ = nullptr;  // null until the first addition
  std::uint32_t count_ = 0;
  std::uint32_t capacityBytes_ = 0;
};

class DRIVE_INFO;

// The partition whose sectors a read test reads: its disk and its sector range. Sector numbers of
// the test are relative to the partition's start.
struct SECTOR_TEST_RANGE {
  DRIVE_INFO* disk = nullptr;
  std::uint32_t startSector = 0;
  std::uint32_t sectorCount = 0;
};

inline constexpr ZKRESULT ERR_SECTOR_OUT_OF_PARTITION = 56;
inline constexpr ZKRESULT ERR_TOO_MANY_BAD_SECTORS = 1035;
inline constexpr std::uint32_t kTestChunkSectors = 630;
inline constexpr std::uint32_t kTestProgressThreshold = 1000;  // more sectors than this show progress

// A list of the sectors that a read test found unreadable.
class BAD_SECT_LIST : public SECT_LIST {
 public:
  // Read-tests count sectors from first on and adds every unreadable one to the list (a disk
  // reached over a socket runs the test itself). A nonzero limit is the number of bad sectors
  // after which the test stops with ERR_TOO_MANY_BAD_SECTORS; a limit of 0 stops at the first.
  // textId names the progress text of a test of more than kTestProgressThreshold sectors.
  ZKRESULT TestSects(const SECTOR_TEST_RANGE& partition, std::uint32_t first, std::uint32_t count,
                     std::uint32_t textId, std::uint32_t limit);
};
