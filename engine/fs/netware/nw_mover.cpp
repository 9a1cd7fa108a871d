/*
 * Cuts memory blocks into per-request buffers and moves sectors through them. A request goes from
 * the free list to the caller, who fills in its sectors and queues it, and comes back through
 * release or recycle. Both passes work on the same queue and leave its requests there, so what the
 * read pass put in the buffers is still in place for the write pass.
 */
#include "engine/fs/netware/nw_mover.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "foundation/memory.h"

ZKRESULT NWMover::allocateBuffers(std::uint32_t memBlockSize, std::uint32_t reserve, std::uint32_t bytesPerBlock,
                                  std::uint64_t mostBlocks) {
  if (bytesPerBlock == 0 || memBlockSize < bytesPerBlock || memBlockSize % bytesPerBlock != 0) return ERR_INVALID_PARAMETER;
  std::uint32_t budget = 0;
  QueryMemoryBudget(&budget);
  const std::uint64_t half = budget / 2;
  if (std::uint64_t{memBlockSize} + reserve > half) return ERR_OUT_OF_MEMORY;
  // With a budget of 1 MiB, no reserve, 64 KiB memory blocks and 4 KiB buffers, half the budget
  // holds 8 memory blocks of 16 buffers; mostBlocks = 20 lowers that to 20 / 16 + 1 = 2, giving 32
  // requests.
  const std::uint64_t perBlock = memBlockSize / bytesPerBlock;
  // A few blocks to move take a few buffers, not half the memory budget.
  const std::uint64_t blocks =
      std::max<std::uint64_t>(1, std::min<std::uint64_t>((half - reserve) / memBlockSize, mostBlocks / perBlock + 1));
  // Sized once, before any pointer into it is taken: growing it later would leave free_ and queue_
  // dangling. A new call likewise invalidates requests handed out earlier.
  requests_.assign(blocks * perBlock, Request{});
  free_.clear();
  queue_.clear();
  memory_.clear();
  std::size_t next = 0;
  for (std::uint64_t m = 0; m < blocks; ++m) {
    std::unique_ptr<std::uint8_t[]> memory(new (std::nothrow) std::uint8_t[memBlockSize]);
    if (!memory) continue;  // fewer buffers
    for (std::uint64_t k = 0; k < perBlock && next < requests_.size(); ++k) {
      requests_[next].buffer = memory.get() + k * bytesPerBlock;
      free_.push_back(&requests_[next++]);
    }
    memory_.push_back(std::move(memory));
  }
  return free_.empty() ? ERR_OUT_OF_MEMORY : ZK_OK;
}

NWMover::Request* NWMover::takeFreeRequest() {
  if (free_.empty()) return nullptr;
  Request* r = free_.back();
  free_.pop_back();
  return r;
}

void NWMover::release(Request* r) {
  queue_.erase(std::remove(queue_.begin(), queue_.end(), r), queue_.end());
  r->source = r->destination = r->count = 0;
  free_.push_back(r);
}

void NWMover::recycle() {
  for (Request* r : queue_) {
    r->source = r->destination = r->count = 0;
    free_.push_back(r);
  }
  queue_.clear();
}

// Requests whose sectors follow each other go out as one transfer through a scratch buffer.
ZKRESULT NWMover::transferRuns(bool write) {
  const auto sectorOf = [write](const Request* r) { return write ? r->destination : r->source; };
  // Requests with sector 0 sort to the front, where the loop skips them.
  std::stable_sort(queue_.begin(), queue_.end(),
                   [&](const Request* a, const Request* b) { return sectorOf(a) < sectorOf(b); });
  constexpr std::size_t kRunBytes = 0x100000;
  for (std::size_t i = 0; i < queue_.size();) {
    Request* first = queue_[i];
    if (sectorOf(first) == 0) {
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    std::uint64_t sectors = first->count;
    // Counts of 8 at sectors 100 and 108 join into 16 sectors from 100; a gap, an overlap or
    // passing 2048 sectors ends the run. A single larger request still goes out whole from its own
    // buffer.
    while (j < queue_.size() && sectorOf(queue_[j]) == sectorOf(first) + sectors &&
           (sectors + queue_[j]->count) * 512 <= kRunBytes) {
      sectors += queue_[j]->count;
      ++j;
    }
    if (j == i + 1) {
      if (ZKRESULT e = transfer_(sectorOf(first), first->count, first->buffer, write)) return e;
    } else {
      scratch_.resize(sectors * 512);
      std::size_t at = 0;
      if (write)
        for (std::size_t k = i; k < j; at += std::size_t{queue_[k]->count} * 512, ++k)
          std::memcpy(scratch_.data() + at, queue_[k]->buffer, std::size_t{queue_[k]->count} * 512);
      if (ZKRESULT e = transfer_(sectorOf(first), static_cast<std::uint32_t>(sectors), scratch_.data(), write)) return e;
      at = 0;
      if (!write)
        for (std::size_t k = i; k < j; at += std::size_t{queue_[k]->count} * 512, ++k)
          std::memcpy(queue_[k]->buffer, scratch_.data() + at, std::size_t{queue_[k]->count} * 512);
    }
    i = j;
  }
  return ZK_OK;
}

ZKRESULT NWMover::readAll() { return transferRuns(false); }
ZKRESULT NWMover::writeAll() { return transferRuns(true); }
