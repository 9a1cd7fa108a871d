// Decoding the compressed data of an older image's partition: stored bytes come in through an
// input buffer in slices, decoded bytes go to an output buffer, and what a read does not take
// stays there for the next one.
#include <algorithm>
#include <cstring>
#include <new>

#include "imagestore/huff_block.h"
#include "imagestore/older_image_decode.h"
#include "platform/lzs/lzs.h"

namespace zk::imagestore {

namespace {

constexpr std::uint32_t kInputBufferSize = 196608;
constexpr std::uint32_t kInputSlice = 98304;
constexpr std::uint32_t kZlibSlice = 65536;
constexpr std::uint32_t kOutputStep = 256 * 1024;
// One LZS call that needs more room than this is taken as damage rather than grown for.
constexpr std::uint32_t kOutputLimit = 32 * kOutputStep;

}  // namespace

bool InflateWhole(const std::uint8_t* source, std::uint32_t length, std::uint8_t* destination, std::uint32_t capacity,
                  std::uint32_t* produced) {
  *produced = 0;
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return false;
  z.next_in = const_cast<Bytef*>(source);
  z.avail_in = length;
  z.next_out = destination;
  z.avail_out = destination ? capacity : 0;
  const int result = inflate(&z, Z_FINISH);
  *produced = static_cast<std::uint32_t>(z.total_out);
  inflateEnd(&z);
  return result == Z_STREAM_END;
}

std::uint32_t ImageStore::BeginDecoding() {
  try {
    decode_ = std::make_unique<DecodeState>();
    DecodeState& d = *decode_;
    d.input.resize(kInputBufferSize);
    d.output.resize(2 * kOutputStep);
    if (method_ == Method::Lzs || method_ == Method::LzsSegments) {
      d.history.resize(lzs::DecompressionHistorySize());
      d.historyCopy.resize(d.history.size());
      lzs::PrepareDecompressionHistory(d.history.data());
    }
  } catch (const std::bad_alloc&) {
    decode_.reset();
    return ERR_IMG_MEMORY;
  }
  if (method_ == Method::Zlib) {
    if (inflateInit(&decode_->zlib) != Z_OK) {
      decode_.reset();
      return ERR_IMG_MEMORY;
    }
    decode_->zlibReady = true;
  }
  return IMG_OK;
}

void ImageStore::EndDecoding() { decode_.reset(); }

// Frees the decoding buffers; the partition's data start over at the next read.
std::uint32_t ImageStore::FreeBuffers() {
  if (!HasCurrent()) {
    EndDecoding();
    return IMG_OK;
  }
  return RewindStored();
}

std::uint32_t ImageStore::GetBufferedBytes() const {
  return decode_ ? decode_->outputEnd - decode_->outputStart : 0;
}

std::uint32_t ImageStore::GetLzsHistorySize() const {
  if (!HasCurrent()) return ERR_IMAGE_PARTITION_OPEN;
  const std::uint32_t code = record_.compression;
  return (record_.flags & older::PART_DATA_COMPRESSED) && code >= 101 && code <= 105 ? lzs::DecompressionHistorySize()
                                                                                     : 0;
}

std::uint32_t ImageStore::SaveLzsHistory(void* buffer) const {
  if (!decode_ || decode_->history.empty() || buffer == nullptr) return ERR_IMG_STATE;
  std::memcpy(buffer, decode_->history.data(), decode_->history.size());
  return IMG_OK;
}

std::uint32_t ImageStore::RestoreLzsHistory(const void* buffer) {
  if (!decode_ || decode_->history.empty() || buffer == nullptr) return ERR_IMG_STATE;
  std::memcpy(decode_->history.data(), buffer, decode_->history.size());
  return IMG_OK;
}

std::uint32_t ImageStore::ReadDecoded(std::uint8_t* buffer, std::uint32_t length, std::uint32_t* done) {
  *done = 0;
  if (!decode_) {
    const std::uint32_t code = BeginDecoding();
    if (code != IMG_OK) return code;
  }
  while (*done < length) {
    DecodeState& d = *decode_;
    if (d.outputStart < d.outputEnd) {
      const std::uint32_t n = std::min(length - *done, d.outputEnd - d.outputStart);
      std::memcpy(buffer + *done, d.output.data() + d.outputStart, n);
      d.outputStart += n;
      *done += n;
      decodedPosition_ += n;
      continue;
    }
    if (d.finished) break;
    bool progress = false;
    const std::uint32_t code = DecodeMore(&progress);
    if (code != IMG_OK) return code;
    if (!progress) {
      // A zlib stream may end short of the request; the other codes must fill it.
      if (method_ == Method::Zlib) break;
      return ERR_IMAGE_COMPRESSION;
    }
  }
  return IMG_OK;
}

std::uint32_t ImageStore::DecodeMore(bool* progress) {
  const std::uint32_t code = MakeOutputRoom();
  if (code != IMG_OK) return code;
  switch (method_) {
    case Method::Zlib: return DecodeZlib(progress);
    case Method::Lzs:
    case Method::LzsSegments: return DecodeLzs(progress);
    case Method::Huffman: return DecodeHuffman(progress);
    case Method::Stored: break;
  }
  return ERR_IMAGE_COMPRESSION;
}

// Keeps at least one step of free room behind the buffered output.
std::uint32_t ImageStore::MakeOutputRoom() {
  DecodeState& d = *decode_;
  if (d.outputStart == d.outputEnd) d.outputStart = d.outputEnd = 0;
  if (d.output.size() - d.outputEnd >= kOutputStep) return IMG_OK;
  if (d.outputStart > 0) {
    std::memmove(d.output.data(), d.output.data() + d.outputStart, d.outputEnd - d.outputStart);
    d.outputEnd -= d.outputStart;
    d.outputStart = 0;
  }
  if (d.output.size() - d.outputEnd >= kOutputStep) return IMG_OK;
  try {
    d.output.resize(d.output.size() + kOutputStep);
  } catch (const std::bad_alloc&) {
    return ERR_IMG_MEMORY;
  }
  return IMG_OK;
}

// Moves the undecoded input to the front and appends up to slice more stored bytes.
std::uint32_t ImageStore::RefillInput(std::uint32_t slice) {
  DecodeState& d = *decode_;
  if (d.inputStart > 0) {
    std::memmove(d.input.data(), d.input.data() + d.inputStart, d.inputEnd - d.inputStart);
    d.inputEnd -= d.inputStart;
    d.inputStart = 0;
  }
  const std::uint32_t room = std::min<std::uint32_t>(slice, static_cast<std::uint32_t>(d.input.size()) - d.inputEnd);
  std::uint32_t got = 0;
  const std::uint32_t code = ReadStored(d.input.data() + d.inputEnd, room, &got);
  d.inputEnd += got;
  return code;
}

std::uint32_t ImageStore::DecodeZlib(bool* progress) {
  DecodeState& d = *decode_;
  z_stream& z = d.zlib;
  if (z.avail_in == 0) {
    d.inputStart = d.inputEnd = 0;
    const std::uint32_t code = RefillInput(kZlibSlice);
    if (code != IMG_OK) return code;
    z.next_in = d.input.data();
    z.avail_in = d.inputEnd;
  }
  const std::uint32_t room = static_cast<std::uint32_t>(d.output.size()) - d.outputEnd;
  const std::uint32_t before = z.avail_in;
  z.next_out = d.output.data() + d.outputEnd;
  z.avail_out = room;
  const int result = inflate(&z, Z_NO_FLUSH);
  const std::uint32_t produced = room - z.avail_out;
  d.outputEnd += produced;
  if (result == Z_STREAM_END) {
    d.finished = true;
    *progress = true;
    return IMG_OK;
  }
  if (result == Z_BUF_ERROR || result == Z_OK) {
    *progress = produced > 0 || z.avail_in != before;
    return IMG_OK;
  }
  return ERR_IMAGE_COMPRESSION;
}

// One LZS call over the buffered input. Codes 100-105 carry the history through the partition, so
// a call may stop anywhere and the next one goes on; codes 300-305 decode each segment with a
// freshly prepared history, so a call that may have been cut short by the end of the buffered
// input is undone and made again with more input.
std::uint32_t ImageStore::DecodeLzs(bool* progress) {
  DecodeState& d = *decode_;
  const bool segments = method_ == Method::LzsSegments;
  if (d.inputEnd - d.inputStart < kInputSlice) {
    const std::uint32_t code = RefillInput(kInputSlice);
    if (code != IMG_OK) return code;
  }
  if (segments) lzs::PrepareDecompressionHistory(d.history.data());
  std::memcpy(d.historyCopy.data(), d.history.data(), d.history.size());
  for (;;) {
    const std::uint32_t available = d.inputEnd - d.inputStart;
    if (available == 0) {
      *progress = false;
      return IMG_OK;
    }
    std::uint32_t consumed = available;
    std::uint32_t produced = static_cast<std::uint32_t>(d.output.size()) - d.outputEnd;
    const std::uint32_t result = lzs::Decompress(d.input.data() + d.inputStart, d.output.data() + d.outputEnd, &consumed,
                                                 &produced, d.history.data(), 0);
    if (result & lzs::kDestinationFull) {
      std::memcpy(d.history.data(), d.historyCopy.data(), d.history.size());
      if (d.output.size() >= kOutputLimit) return ERR_IMAGE_COMPRESSION;
      try {
        d.output.resize(d.output.size() + kOutputStep);
      } catch (const std::bad_alloc&) {
        return ERR_IMG_MEMORY;
      }
      continue;
    }
    if (result != lzs::kSuccess) return ERR_IMAGE_COMPRESSION;
    const bool moreStored = storedPosition_ < StoredLength();
    if (segments && consumed == available && moreStored) {
      std::memcpy(d.history.data(), d.historyCopy.data(), d.history.size());
      if (d.inputStart == 0 && d.inputEnd == d.input.size()) return ERR_IMAGE_COMPRESSION;  // a segment too large
      const std::uint32_t code = RefillInput(kInputSlice);
      if (code != IMG_OK) return code;
      continue;
    }
    d.inputStart += consumed;
    d.outputEnd += produced;
    *progress = consumed > 0 || produced > 0;
    if (!*progress) return ERR_IMAGE_COMPRESSION;
    return IMG_OK;
  }
}

// One Huffman block: the destination is the free part of the output buffer.
std::uint32_t ImageStore::DecodeHuffman(bool* progress) {
  DecodeState& d = *decode_;
  if (d.inputEnd - d.inputStart < kInputSlice) {
    const std::uint32_t code = RefillInput(kInputSlice);
    if (code != IMG_OK) return code;
  }
  const std::uint32_t available = d.inputEnd - d.inputStart;
  if (available == 0) {
    *progress = false;
    return IMG_OK;
  }
  std::uint32_t consumed = 0;
  const std::uint32_t produced =
      HuffBlockDecode(d.input.data() + d.inputStart, available, d.output.data() + d.outputEnd,
                      static_cast<std::uint32_t>(d.output.size()) - d.outputEnd, &consumed);
  if (produced == 0 || consumed == 0 || consumed > available) return ERR_IMAGE_COMPRESSION;
  d.inputStart += consumed;
  d.outputEnd += produced;
  *progress = true;
  return IMG_OK;
}

}  // namespace zk::imagestore
