/*
 * Keeps pending writes in a doubly linked list, oldest at the head, and passes them to phyWrite in
 * that order. Where entries overlap, the one added later is therefore written last. Unlink takes
 * entries out for both Flush and Discard, and the destructor discards what is still unwritten.
 */
#include "disk/sector_write_queue.h"

#include <cstring>

#include "disk/phy_io.h"

namespace {

constexpr std::size_t kSector = 512;

}  // namespace

ZKRESULT SECTOR_WRITE_QUEUE::Create(SECTOR_WRITER* owner) {
  if (!owner) return ERR_INVALID_PARAMETER;
  auto* q = new SECTOR_WRITE_QUEUE(owner->disk);
  if (!q) return ERR_OUT_OF_MEMORY;
  owner->queue = q;
  return ZK_OK;
}

// The copy is made before the entry is linked, so a failed allocation leaves the list as it was. A
// count of 0 accepts null data and queues an entry without a block.
ZKRESULT SECTOR_WRITE_QUEUE::Add(std::uint32_t firstSector, const void* data, std::uint32_t count,
                                 std::uint32_t* index) {
  if (!data && count > 0) return ERR_BAD_POINTER;
  auto* entry = new SECTOR_WRITE;
  if (!entry) return ERR_OUT_OF_MEMORY;
  void* copy = nullptr;
  if (count > 0) {
    if (zkGetMemory(std::size_t{count} * kSector, &copy) != ZK_OK) {
      delete entry;
      return ERR_OUT_OF_MEMORY;
    }
    std::memcpy(copy, data, std::size_t{count} * kSector);
  }
  entry->firstSector = firstSector;
  entry->data = static_cast<std::uint8_t*>(copy);
  entry->count = count;
  entry->previous = tail_;
  if (tail_) tail_->next = entry;
  else head_ = entry;
  tail_ = entry;
  ++entries_;
  // Positions count from the entries still queued, so a flush that stops early shifts them.
  if (index) *index = entries_ - 1;
  return ZK_OK;
}

void SECTOR_WRITE_QUEUE::Unlink(SECTOR_WRITE* entry) {
  if (entry->previous) entry->previous->next = entry->next;
  else head_ = entry->next;
  if (entry->next) entry->next->previous = entry->previous;
  else tail_ = entry->previous;
  if (entry->data) zkFreeMemory(entry->data);
  delete entry;
  --entries_;
}

ZKRESULT SECTOR_WRITE_QUEUE::Flush() {
  while (head_) {
    SECTOR_WRITE* entry = head_;
    ZKRESULT r = phyWrite(disk_, entry->firstSector, entry->data, entry->count);
    Unlink(entry);
    if (r != ZK_OK) return r;
  }
  return ZK_OK;
}

void SECTOR_WRITE_QUEUE::Discard() {
  while (head_) Unlink(head_);
}

std::uint32_t SECTOR_WRITE_QUEUE::Count() const {
  std::uint32_t n = 0;
  for (SECTOR_WRITE* e = head_; e; e = e->next) ++n;
  return n;
}
