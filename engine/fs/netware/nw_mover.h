// Moves of runs of sectors inside one NetWare partition, in batches: requests are queued with a
// buffer each; a pass reads every queued source into its buffer in ascending sector order, the
// next writes every queued destination in ascending order, requests whose sectors follow each
// other in one transfer. The transfers go through the caller's
// reader and writer (a volume's, which follows the partition's hot-fix area).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "foundation/result_codes.h"

class NWMover {
 public:
  using Transfer = std::function<ZKRESULT(std::uint32_t sector, std::uint32_t count, std::uint8_t* bytes, bool write)>;
  struct Request {
    std::uint32_t source = 0;       // 0: nothing to read
    std::uint32_t destination = 0;  // 0: nothing to write
    std::uint32_t count = 0;
    std::uint8_t* buffer = nullptr;
  };

  explicit NWMover(Transfer transfer) : transfer_(std::move(transfer)) {}

  // Buffers of bytesPerBlock each, cut from memory blocks of memBlockSize, as many as half the
  // memory budget less `reserve` holds; ERR_OUT_OF_MEMORY when not even one memory block fits.
  // With `mostBlocks`, no more buffers than that many blocks fill (whole memory blocks).
  ZKRESULT allocateBuffers(std::uint32_t memBlockSize, std::uint32_t reserve, std::uint32_t bytesPerBlock,
                           std::uint64_t mostBlocks = UINT64_MAX);
  // A request with a buffer, or null when every one is queued.
  Request* takeFreeRequest();
  void enqueue(Request* r) { queue_.push_back(r); }
  std::vector<Request*>& queued() { return queue_; }
  // Takes one request off the queue and makes it free again.
  void release(Request* r);
  // Every queued request becomes free again.
  void recycle();
  ZKRESULT readAll();
  ZKRESULT writeAll();

 private:
  ZKRESULT transferRuns(bool write);
  Transfer transfer_;
  std::vector<std::uint8_t> scratch_;
  std::vector<std::unique_ptr<std::uint8_t[]>> memory_;
  std::vector<Request> requests_;
  std::vector<Request*> free_, queue_;
};
