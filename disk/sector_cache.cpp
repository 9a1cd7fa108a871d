/*
 * Keeps copies of disk sectors in three parallel arrays: slot i owns one sector of data_, an age
 * in m_acAging and a sector number in tags_. The remainder of the sector number by the set count
 * picks the set, and lookups stay inside it. The filled slots of a set carry the ages 1 to k
 * without gaps or repeats, which Insert, Touch and Invalidate preserve. An invalid cache has no
 * arrays, so Read, Insert and Invalidate test valid_ before they look up a slot.
 */
#include "disk/sector_cache.h"

#include <algorithm>
#include <cstring>

#include "foundation/debug_log.h"

namespace {

constexpr std::size_t kSector = 512;

}  // namespace

// Slots that do not fill a whole set are dropped. For 1,000 slots and 20 ways, 1,000 / 64 lowers
// the ways to 15, which gives 66 sets and 990 slots.
SECTOR_CACHE::SECTOR_CACHE(std::uint32_t slots, std::uint32_t ways) {
  slots = std::min(slots, kMaxSlots);
  if (ways < 2) ways = 2;
  else if (ways > slots / 64) ways = slots / 64;
  // Ages are signed bytes counting up to the way count.
  if (ways > kMaxWays) ways = kMaxWays;
  if (ways == 0 || slots / ways == 0) {
    DbgPrint("SECTOR_CACHE: %lu slots give no set; no cache\n", slots);
    slots_ = 0;
    return;
  }
  sets_ = slots / ways;
  m_iCacheSlots = ways;
  slots_ = sets_ * ways;
  void* data = nullptr;
  void* ages = nullptr;
  void* tags = nullptr;
  // The members are set after the last allocation succeeds, so on failure the destructor finds
  // null pointers and frees nothing twice.
  if (zkGetMemory(std::size_t{slots_} * kSector, &data) == ZK_OK && zkGetMemory(slots_, &ages) == ZK_OK &&
      zkGetMemory(std::size_t{slots_} * sizeof(std::uint32_t), &tags) == ZK_OK) {
    data_ = static_cast<std::uint8_t*>(data);
    m_acAging = static_cast<std::int8_t*>(ages);
    tags_ = static_cast<std::uint32_t*>(tags);
    // Age 0 marks a slot empty. The tags need no clearing, because a tag is compared only where
    // the age is above 0.
    std::memset(m_acAging, 0, slots_);
    valid_ = 1;
  } else {
    if (data) zkFreeMemory(data);
    if (ages) zkFreeMemory(ages);
    if (tags) zkFreeMemory(tags);
  }
}

SECTOR_CACHE::~SECTOR_CACHE() {
  if (data_) zkFreeMemory(data_);
  if (m_acAging) zkFreeMemory(m_acAging);
  if (tags_) zkFreeMemory(tags_);
}

std::int64_t SECTOR_CACHE::Find(std::uint32_t sector) const {
  const std::uint32_t base = SetBase(sector);
  for (std::uint32_t i = base; i < base + m_iCacheSlots; ++i)
    if (m_acAging[i] > 0 && tags_[i] == sector) return i;
  return -1;
}

// Gives the slot the top age and closes the gap it leaves: with ages 1, 2, 3 a touch of the first
// gives 3, 1, 2.
void SECTOR_CACHE::Touch(std::uint32_t slot) {
  const std::uint32_t base = slot - slot % m_iCacheSlots;
  std::int8_t youngest = 0;
  for (std::uint32_t i = base; i < base + m_iCacheSlots; ++i) youngest = std::max(youngest, m_acAging[i]);
  const std::int8_t age = m_acAging[slot];
  if (age >= youngest) return;
  for (std::uint32_t i = base; i < base + m_iCacheSlots; ++i)
    if (m_acAging[i] > age) --m_acAging[i];
  m_acAging[slot] = youngest;
}

void SECTOR_CACHE::Insert(bool, const void* buffer, std::uint32_t first, std::uint32_t count) {
  if (!valid_ || !buffer) return;
  const auto* src = static_cast<const std::uint8_t*>(buffer);
  for (std::uint32_t n = 0; n < count; ++n, src += kSector) {
    const std::uint32_t s = first + n;
    const std::uint32_t base = SetBase(s);
    std::int64_t hit = -1;
    std::uint32_t oldestSlot = base;
    std::int8_t oldest = m_acAging[base], youngest = 0;
    for (std::uint32_t i = base; i < base + m_iCacheSlots; ++i) {
      const std::int8_t age = m_acAging[i];
      if (age > 0 && tags_[i] == s) hit = i;
      if (age < oldest) {
        oldest = age;
        oldestSlot = i;
      }
      youngest = std::max(youngest, age);
    }
    std::uint32_t slot;
    if (hit >= 0) {
      slot = static_cast<std::uint32_t>(hit);
      Touch(slot);
    } else {
      slot = oldestSlot;
      tags_[slot] = s;
      // Ages have no gaps, so an oldest age of 0 means the set has an empty slot. With two slots
      // filled the new one gets age 3.
      if (oldest == 0) {
        m_acAging[slot] = static_cast<std::int8_t>(youngest + 1);
        ++used_;
      } else {
        // The set is full: the oldest slot is reused and everything else ages by one.
        for (std::uint32_t i = base; i < base + m_iCacheSlots; ++i) --m_acAging[i];
        // The reused slot had age 1 and has just dropped to 0, so the top age is free for it.
        m_acAging[slot] = static_cast<std::int8_t>(m_iCacheSlots);
      }
    }
    std::memcpy(data_ + std::size_t{slot} * kSector, src, kSector);
  }
}

void SECTOR_CACHE::Invalidate(std::uint32_t first, std::uint32_t count) {
  if (!valid_) return;
  // A range longer than the cache needs only one pass over the slots.
  if (count >= slots_) {
    // The subtraction wraps for tags below first, so one comparison tests both ends: with first
    // 100 and count 50, tag 120 gives 20 and is dropped, while tag 99 gives 4,294,967,295 and
    // stays.
    for (std::uint32_t base = 0; base < slots_; base += m_iCacheSlots)
      for (std::uint32_t i = base; i < base + m_iCacheSlots; ++i)
        if (m_acAging[i] > 0 && tags_[i] - first < count) {
          const std::int8_t age = m_acAging[i];
          for (std::uint32_t j = base; j < base + m_iCacheSlots; ++j)
            if (m_acAging[j] > age) --m_acAging[j];
          m_acAging[i] = 0;
          --used_;
        }
    return;
  }
  for (std::uint32_t n = 0; n < count; ++n) {
    const std::int64_t hit = Find(first + n);
    if (hit < 0) continue;
    const std::uint32_t base = SetBase(first + n);
    const std::int8_t age = m_acAging[hit];
    // Without closing the gap, ages 1 and 3 in a set of three ways would make the next Insert
    // assign 4, above the way count.
    for (std::uint32_t j = base; j < base + m_iCacheSlots; ++j)
      if (m_acAging[j] > age) --m_acAging[j];
    m_acAging[hit] = 0;
    --used_;
  }
}

// Stops at the first gap from either end and leaves the middle to the caller. If 0, 1, 4 and 7 of
// 8 sectors are cached, leading is 2, trailing is 1, and 2 to 6 count as missed, 4 included.
bool SECTOR_CACHE::Read(void* buffer, std::uint32_t first, std::uint32_t count, std::uint32_t* leading,
                        std::uint32_t* trailing) {
  std::uint32_t h1 = 0, h2 = 0;
  if (valid_ && buffer && count > 0) {
    auto* dst = static_cast<std::uint8_t*>(buffer);
    for (; h1 < count; ++h1) {
      const std::int64_t slot = Find(first + h1);
      if (slot < 0) break;
      std::memcpy(dst + std::size_t{h1} * kSector, data_ + std::size_t(slot) * kSector, kSector);
      Touch(static_cast<std::uint32_t>(slot));
    }
    for (; h1 + h2 < count; ++h2) {
      const std::uint32_t n = count - 1 - h2;
      const std::int64_t slot = Find(first + n);
      if (slot < 0) break;
      std::memcpy(dst + std::size_t{n} * kSector, data_ + std::size_t(slot) * kSector, kSector);
      Touch(static_cast<std::uint32_t>(slot));
    }
  }
  if (leading) *leading = h1;
  if (trailing) *trailing = h2;
  if (!valid_ || count == 0) return false;
  sectorsHit_ += h1 + h2;
  sectorsMissed_ += count - h1 - h2;
  if (h1 + h2 == 0) {
    ++misses_;
    return false;
  }
  if (h1 + h2 == count) ++fullHits_;
  else ++partialHits_;
  return true;
}

void SECTOR_CACHE::ResetStats() { sectorsHit_ = sectorsMissed_ = fullHits_ = partialHits_ = misses_ = 0; }

void SECTOR_CACHE::GetStats(std::uint32_t* sectorsHit, std::uint32_t* sectorsMissed, std::uint32_t* fullHits,
                            std::uint32_t* partialHits, std::uint32_t* misses) const {
  if (sectorsHit) *sectorsHit = sectorsHit_;
  if (sectorsMissed) *sectorsMissed = sectorsMissed_;
  if (fullHits) *fullHits = fullHits_;
  if (partialHits) *partialHits = partialHits_;
  if (misses) *misses = misses_;
}
