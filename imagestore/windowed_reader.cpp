/*
 * Serves reads at any position of a frame whose payload is a compressed part of storedLength_
 * bytes followed by raw bytes up to capacity_. Read copies from the window of decoded bytes while
 * it covers the position, decodes onward when it does not, and takes raw bytes once the compressed
 * part is used up. Decoding only moves forward, so a position before the window starts the frame
 * over through Restart.
 */
#include <algorithm>

#include "imagestore/codec_object.h"

namespace zk::imagestore {

void WindowedReader::Begin(const std::uint8_t* payload, std::uint32_t capacity, std::uint32_t logicalLength,
                           std::uint32_t storedLength) {
  payload_ = payload;
  capacity_ = capacity;
  logicalLength_ = logicalLength;
  storedLength_ = storedLength;
  windowStart_ = kNoWindow;
}

std::uint32_t WindowedReader::Read(std::uint32_t position, void* destination, std::uint32_t length) {
  if (position >= logicalLength_) return 0;
  length = std::min(length, logicalLength_ - position);
  if (windowStart_ > position) {  // before the window (always so after Begin): start the frame over
    windowStart_ = 0;
    windowLength_ = 0;
    consumed_ = 0;
    drained_ = false;
    Restart();
  }
  auto* out = static_cast<std::uint8_t*>(destination);
  std::uint32_t delivered = 0;
  auto deliver = [&](const std::uint8_t* from, std::uint32_t n) {
    if (out) std::memcpy(out + delivered, from, n);
    delivered += n;
    position += n;
    length -= n;
  };

  while (length > 0) {
    // The first position not yet decoded. A read further on gets there by decoding windows and
    // dropping them.
    const std::uint64_t decodedEnd = windowStart_ + windowLength_;
    if (decodedEnd > position) {
      const std::uint32_t offset = static_cast<std::uint32_t>(position - windowStart_);
      deliver(window_.get() + offset, std::min(windowLength_ - offset, length));
      continue;
    }
    if (consumed_ == storedLength_) {
      // The compressed part is used up. Output the decoder still holds comes first: it belongs
      // before the raw tail, which starts where the decoded bytes end.
      if (!drained_ && window_) {
        const Step step = Drain(window_.get(), windowSize_);
        if (step.ok && step.produced > 0) {
          windowStart_ = decodedEnd;
          windowLength_ = step.produced;
          continue;
        }
        drained_ = true;
      }
      // If 100 stored bytes decode to 5000, position 5010 is raw byte 10, at payload offset 110.
      const std::uint64_t rawOffset = consumed_ + (position - decodedEnd);
      if (rawOffset >= capacity_) break;
      deliver(payload_ + rawOffset, std::min(static_cast<std::uint32_t>(capacity_ - rawOffset), length));
      continue;
    }
    windowStart_ = decodedEnd;
    windowLength_ = 0;
    if (out && directThreshold_ != 0 && position == windowStart_ && length >= directThreshold_) {
      // A large sequential read: decode straight into the caller's buffer.
      const Step step = Decode(out + delivered, length, false);
      if (!step.ok || (step.produced == 0 && step.consumed == 0)) break;
      consumed_ += step.consumed;
      // The window stays empty here, so a later read of these bytes starts the frame over.
      windowStart_ += step.produced;
      delivered += step.produced;
      position += step.produced;
      length -= step.produced;
      continue;
    }
    if (!window_) break;
    const Step step = Decode(window_.get(), windowSize_, true);
    // A step without progress would repeat forever; the caller gets the shorter count instead.
    if (!step.ok || (step.produced == 0 && step.consumed == 0)) break;
    consumed_ += step.consumed;
    windowLength_ = step.produced;
  }
  return delivered;
}

}  // namespace zk::imagestore
