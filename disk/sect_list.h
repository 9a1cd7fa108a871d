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

// A list of the sectors that a read test found unreadable.
class BAD_SECT_LIST : public SECT_LIST {};
