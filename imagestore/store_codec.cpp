// Frames stored without compression.
#include <algorithm>

#include "imagestore/codec_object.h"

namespace zk::imagestore {
namespace {

// Begin has to run before Write or Finish, and it also resets used_, so one object can serve one
// frame after another. The output buffer stays the caller's.
class StoreCompressor final : public RefCounted<FrameCompressor> {
 public:
  void Begin(std::uint8_t* output, std::uint32_t capacity) override {
    output_ = output;
    capacity_ = capacity;
    used_ = 0;
  }
  std::uint32_t Write(const void* source, std::uint32_t length) override {
    // Clamped to the room left: with a capacity of 4096 and 4000 used, a Write of 200 takes 96 and
    // returns 96.
    const std::uint32_t n = std::min(length, capacity_ - used_);
    CopyOrZero(output_ + used_, static_cast<const std::uint8_t*>(source), n);
    used_ += n;
    return n;
  }
  std::uint32_t GetTotalIn() override { return used_; }
  std::uint32_t Finish() override {
    // Bytes past the data are cleared, so the output is defined up to its full capacity.
    std::memset(output_ + used_, 0, capacity_ - used_);
    return 0;
  }

 private:
  std::uint8_t* output_ = nullptr;
  std::uint32_t capacity_ = 0;
  std::uint32_t used_ = 0;
};

class StoreReader final : public RefCounted<FrameDecompressor> {
 public:
  void Begin(const std::uint8_t* payload, std::uint32_t /*capacity*/, std::uint32_t logicalLength,
             std::uint32_t /*storedLength*/) override {
    payload_ = payload;
    logicalLength_ = logicalLength;
  }
  std::uint32_t Read(std::uint32_t position, void* destination, std::uint32_t length) override {
    // Tested before the subtraction below, which would wrap around for a position past the end.
    if (position >= logicalLength_) return 0;
    length = std::min(length, logicalLength_ - position);
    // A null destination copies nothing but still gets the count.
    if (destination) std::memcpy(destination, payload_ + position, length);
    return length;
  }

 private:
  const std::uint8_t* payload_ = nullptr;
  std::uint32_t logicalLength_ = 0;
};

}  // namespace

FrameCompressor* NewStoreCompressor() { return new (std::nothrow) StoreCompressor; }
FrameDecompressor* NewStoreReader() { return new (std::nothrow) StoreReader; }

}  // namespace zk::imagestore
