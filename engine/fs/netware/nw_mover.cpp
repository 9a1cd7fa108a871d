#include "engine/fs/netware/nw_mover.h"

#include <algorithm>
#include <new>

#include "foundation/memory.h"

ZKRESULT NWMover::allocateBuffers(std::uint32_t memBlockSize, std::uint32_t reserve, std::uint32_t bytesPerBlock) {
  if (bytesPerBlock == 0 || memBlockSize < bytesPerBlock || memBlockSize % bytesPerBlock != 0) return ERR_INVALID_PARAMETER;
  std::uint32_t budget = 0;
  QueryMemoryBudget(&budget);
  const std::uint64_t half = budget / 2;
  if (std::uint64_t{memBlockSize} + reserve > half) return ERR_OUT_OF_MEMORY;
  const std::uint64_t blocks = (half - reserve) / memBlockSize;
  const std::uint64_t perBlock = memBlockSize / bytesPerBlock;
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

ZKRESULT NWMover::readAll() {
  std::stable_sort(queue_.begin(), queue_.end(), [](const Request* a, const Request* b) { return a->source < b->source; });
  for (Request* r : queue_)
    if (r->source)
      if (ZKRESULT e = transfer_(r->source, r->count, r->buffer, false)) return e;
  return ZK_OK;
}

ZKRESULT NWMover::writeAll() {
  std::stable_sort(queue_.begin(), queue_.end(),
                   [](const Request* a, const Request* b) { return a->destination < b->destination; });
  for (Request* r : queue_)
    if (r->destination)
      if (ZKRESULT e = transfer_(r->destination, r->count, r->buffer, true)) return e;
  return ZK_OK;
}
