// A set-associative cache of 512-byte sectors, least recently used replaced within each set.
// A disk record may own one; phyRead serves leading and trailing runs of cached sectors from it.
#pragma once

#include <cstdint>

#include "foundation/memory.h"

class SECTOR_CACHE : public ENGINE_OBJECT {
 public:
  static constexpr std::uint32_t kMaxSlots = 0x7FFFFF;
  static constexpr std::uint32_t kMaxWays = 127;

  // slots capped at kMaxSlots; ways below 2 become 2, otherwise at most slots / 64 (and
  // at most kMaxWays). A request
  // that leaves no set (fewer than 64 slots with two or more ways, or 0 slots) makes an invalid
  // cache, which serves and stores nothing.
  SECTOR_CACHE(std::uint32_t slots, std::uint32_t ways);
  ~SECTOR_CACHE();
  SECTOR_CACHE(const SECTOR_CACHE&) = delete;
  SECTOR_CACHE& operator=(const SECTOR_CACHE&) = delete;

  bool IsValid() const { return valid_ != 0; }
  std::uint32_t Slots() const { return slots_; }
  std::uint32_t Sets() const { return sets_; }
  std::uint32_t Ways() const { return m_iCacheSlots; }
  std::uint32_t Used() const { return used_; }

  // Copies the leading and the trailing run of cached sectors of [first, first + count) into the
  // buffer. False when nothing was served (or count is 0).
  bool Read(void* buffer, std::uint32_t first, std::uint32_t count, std::uint32_t* leading, std::uint32_t* trailing);
  // Puts the sectors into the cache, replacing cached copies. The mode (read or write) is kept
  // for the statistics of callers; the cache treats both alike.
  void Insert(bool writeMode, const void* buffer, std::uint32_t first, std::uint32_t count);
  // Drops every cached copy of the sectors (used when a write failed: the disk may hold
  // neither the old nor the new data).
  void Invalidate(std::uint32_t first, std::uint32_t count);

  void ResetStats();
  void GetStats(std::uint32_t* sectorsHit, std::uint32_t* sectorsMissed, std::uint32_t* fullHits,
                std::uint32_t* partialHits, std::uint32_t* misses) const;

 private:
  // The slot of sector s in its set, or -1.
  std::int64_t Find(std::uint32_t sector) const;
  // Makes a filled slot the youngest of its set.
  void Touch(std::uint32_t slot);
  std::uint32_t SetBase(std::uint32_t sector) const { return (sector % sets_) * m_iCacheSlots; }

  std::uint8_t valid_ = 0;
  std::uint8_t reserved_ = 0;
  std::uint32_t slots_ = 0;
  std::uint32_t used_ = 0;
  std::uint32_t sets_ = 0;
  std::uint32_t m_iCacheSlots = 0;  // ways: slots per set
  std::uint8_t* data_ = nullptr;
  std::uint32_t sectorsHit_ = 0;
  std::uint32_t sectorsMissed_ = 0;
  std::uint32_t fullHits_ = 0;
  std::uint32_t partialHits_ = 0;
  std::uint32_t misses_ = 0;
  std::int8_t* m_acAging = nullptr;  // 0 empty, 1 oldest ... ways youngest
  std::uint32_t* tags_ = nullptr;
};
