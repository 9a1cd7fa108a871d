// Decoding state of an older image's current partition (private to the ImageStore sources).
#pragma once

#include <zlib.h>

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "imagestore/older_image.h"

namespace zk::imagestore {

// A byte buffer that is never zero-filled: decoding writes before it reads.
class RawBuffer {
 public:
  void resize(std::size_t size) {  // keeps the first min(old, new) bytes
    std::unique_ptr<std::uint8_t[]> bigger(new std::uint8_t[size]);
    if (bytes_) std::memcpy(bigger.get(), bytes_.get(), std::min(size, size_));
    bytes_ = std::move(bigger);
    size_ = size;
  }
  std::uint8_t* data() { return bytes_.get(); }
  std::size_t size() const { return size_; }

 private:
  std::unique_ptr<std::uint8_t[]> bytes_;
  std::size_t size_ = 0;
};

struct ImageStore::DecodeState {
  DecodeState() = default;
  DecodeState(const DecodeState&) = delete;
  DecodeState& operator=(const DecodeState&) = delete;
  ~DecodeState() {
    if (zlibReady) inflateEnd(&zlib);
  }

  z_stream zlib{};
  bool zlibReady = false;
  bool finished = false;  // the zlib stream ended
  std::vector<std::uint8_t> history;      // LZS history
  std::vector<std::uint8_t> historyCopy;  // the history before the last call
  RawBuffer input;                        // stored bytes [inputStart, inputEnd) not yet decoded
  std::uint32_t inputStart = 0;
  std::uint32_t inputEnd = 0;
  RawBuffer output;                       // decoded bytes [outputStart, outputEnd) not yet delivered
  std::uint32_t outputStart = 0;
  std::uint32_t outputEnd = 0;
};

// Inflates one whole zlib stream into destination; false unless the stream ends within it.
bool InflateWhole(const std::uint8_t* source, std::uint32_t length, std::uint8_t* destination, std::uint32_t capacity,
                  std::uint32_t* produced);

}  // namespace zk::imagestore
