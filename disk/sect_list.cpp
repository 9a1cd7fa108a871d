#include "disk/sect_list.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr std::uint64_t kGrowBytes = 2048;  // 512 entries

}  // namespace

SECT_LIST::~SECT_LIST() {
  if (items_) zkFreeMemory(items_);
}

ZKRESULT SECT_LIST::Reserve(std::uint64_t entries) {
  const std::uint64_t need = entries * sizeof(std::uint32_t);
  if (need <= capacityBytes_) return ZK_OK;
  // Grows in steps of 512 entries, and by half the list at least, so that filling a list of
  // millions of sectors copies it only a few times.
  std::uint64_t bytes = std::max<std::uint64_t>(capacityBytes_ + kGrowBytes, capacityBytes_ + capacityBytes_ / 2);
  bytes = std::max(bytes, need);
  bytes = (bytes + kGrowBytes - 1) / kGrowBytes * kGrowBytes;
  if (bytes > 0xFFFFFFFFu) {
    if (need > 0xFFFFFFFFu) return ERR_OUT_OF_MEMORY;
    bytes = need;
  }
  void* block = nullptr;
  if (zkGetMemory(static_cast<std::size_t>(bytes), &block) != ZK_OK) return ERR_OUT_OF_MEMORY;
  if (items_) {
    std::memcpy(block, items_, std::size_t{count_} * sizeof(std::uint32_t));
    zkFreeMemory(items_);
  }
  items_ = static_cast<std::uint32_t*>(block);
  capacityBytes_ = static_cast<std::uint32_t>(bytes);
  return ZK_OK;
}

ZKRESULT SECT_LIST::Add(std::uint32_t sector) {
  if (ZKRESULT r = Reserve(std::uint64_t{count_} + 1)) return r;
  items_[count_++] = sector;
  return ZK_OK;
}

ZKRESULT SECT_LIST::AddRange(std::uint32_t first, std::uint32_t count) {
  if (Reserve(std::uint64_t{count_} + count) != ZK_OK) {
    // Not all fit: add as many as will, one by one.
    for (std::uint32_t i = 0; i < count; ++i)
      if (ZKRESULT r = Add(first + i)) return r;
    return ZK_OK;
  }
  for (std::uint32_t i = 0; i < count; ++i) items_[count_++] = first + i;
  return ZK_OK;
}

bool SECT_LIST::IsListed(std::uint32_t sector) const {
  return items_ && std::find(items_, items_ + count_, sector) != items_ + count_;
}

void SECT_LIST::Sort() {
  if (count_ > 1) std::sort(items_, items_ + count_);
}

ZKRESULT SECT_LIST::Merge(const SECT_LIST* other) {
  if (!other) return ERR_INVALID_PARAMETER;
  if (other->count_ == 0) return ZK_OK;
  if (other == this) {
    // Every entry is listed already.
    Sort();
    return ZK_OK;
  }
  if (ZKRESULT r = Reserve(std::uint64_t{count_} + other->count_)) return r;
  // The same result as adding each unlisted entry one by one, without a search per entry: the
  // new sectors are the distinct ones of the other list that this list lacks.
  Sort();
  void* block = nullptr;
  if (zkGetMemory(std::size_t{other->count_} * sizeof(std::uint32_t), &block) != ZK_OK) return ERR_OUT_OF_MEMORY;
  auto* incoming = static_cast<std::uint32_t*>(block);
  std::memcpy(incoming, other->items_, std::size_t{other->count_} * sizeof(std::uint32_t));
  std::sort(incoming, incoming + other->count_);
  std::uint32_t* end = std::unique(incoming, incoming + other->count_);
  const std::uint32_t old = count_;
  for (const std::uint32_t* s = incoming; s != end; ++s)
    if (!std::binary_search(items_, items_ + old, *s)) items_[count_++] = *s;
  zkFreeMemory(incoming);
  std::inplace_merge(items_, items_ + old, items_ + count_);
  return ZK_OK;
}
