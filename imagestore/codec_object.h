// Shared pieces of the codec objects: reference counting and the reader that decodes a frame's
// payload through a window.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "imagestore/frame_codec.h"
#include "imagestore/ref.h"

namespace zk::imagestore {


inline std::unique_ptr<std::uint8_t[]> NewBuffer(std::size_t bytes) {
  return std::unique_ptr<std::uint8_t[]>(new (std::nothrow) std::uint8_t[bytes]);
}

// Copies bytes, or writes zeros for a null source.
inline void CopyOrZero(std::uint8_t* to, const std::uint8_t* from, std::size_t n) {
  if (from) std::memcpy(to, from, n);
  else std::memset(to, 0, n);
}

// The payload a compressor fills: compressed bytes from the start, then (from rawTail on) the
// rest of the input as it is.
struct Payload {
  std::uint8_t* output = nullptr;
  std::uint32_t capacity = 0;
  std::uint32_t used = 0;
  std::uint32_t rawTail = kNoRawTail;
  std::uint32_t total = 0;  // logical bytes accepted

  void Start(std::uint8_t* out, std::uint32_t room) {
    output = out;
    capacity = room;
    used = 0;
    rawTail = kNoRawTail;
    total = 0;
  }
  void StoreRaw(const std::uint8_t* from, std::uint32_t n) {
    if (rawTail == kNoRawTail) rawTail = used;
    CopyOrZero(output + used, from, n);
    used += n;
  }
  void ZeroFillRest() { std::memset(output + used, 0, capacity - used); }
};

// Reads a frame whose payload holds a compressed part of L bytes (the stored-length value)
// followed by a raw tail. The decoder fills a window that covers logical bytes
// [windowStart, windowStart + windowLength); a read before the window starts the frame over.
class WindowedReader : public RefCounted<FrameDecompressor> {
 public:
  void Begin(const std::uint8_t* payload, std::uint32_t capacity, std::uint32_t logicalLength,
             std::uint32_t storedLength) override;
  std::uint32_t Read(std::uint32_t position, void* destination, std::uint32_t length) override;

 protected:
  struct Step {
    bool ok = false;
    std::uint32_t produced = 0;
    std::uint32_t consumed = 0;
  };
  WindowedReader(std::uint32_t windowSize, std::uint32_t directThreshold)
      : windowSize_(windowSize), directThreshold_(directThreshold) {}
  bool AllocateWindow() {
    if (windowSize_ == 0) return true;
    window_ = NewBuffer(windowSize_);
    return window_ != nullptr;
  }
  // Starts decoding the payload from its first byte.
  virtual void Restart() = 0;
  // Decodes the next piece of the compressed part (from payload + consumed_) into out[0..room).
  virtual Step Decode(std::uint8_t* out, std::uint32_t room, bool intoWindow) = 0;
  // With the compressed part used up, a decoder may still hold output (zlib): answers a step
  // that delivers it, or produced 0 when nothing is left.
  virtual Step Drain(std::uint8_t* /*out*/, std::uint32_t /*room*/) { return {}; }

  const std::uint8_t* payload_ = nullptr;
  std::uint32_t capacity_ = 0;
  std::uint32_t logicalLength_ = 0;
  std::uint32_t storedLength_ = 0;
  std::uint32_t consumed_ = 0;

 private:
  std::uint32_t windowSize_;
  std::uint32_t directThreshold_;  // 0: never decode straight into the caller's buffer
  std::unique_ptr<std::uint8_t[]> window_;
  std::uint64_t windowStart_ = kNoWindow;
  std::uint32_t windowLength_ = 0;
  bool drained_ = false;
  static constexpr std::uint64_t kNoWindow = ~std::uint64_t{0};
};

}  // namespace zk::imagestore
