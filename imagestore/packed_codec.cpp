// Frames compressed with the LZS kit or with Huffman blocks: the payload is a run of compressed
// chunks, each complete by itself, and once a chunk does not shrink the rest of the frame is
// stored raw behind them.
#include <algorithm>

#include "imagestore/codec_object.h"
#include "imagestore/huff_block.h"
#include "platform/lzs/lzs.h"

namespace zk::imagestore {
namespace {

constexpr std::uint32_t kMinCompressedChunk = 4096;  // smaller chunks are stored raw
constexpr std::uint32_t kLzsStagingSpare = 64;
constexpr std::uint32_t kHuffStagingSize = 65408;
constexpr std::uint32_t kHuffDirectThreshold = 55328;
constexpr std::uint32_t kPackedWindowSpare = 128;
constexpr std::uint32_t kPackedMinWindow = 65440;
constexpr std::uint32_t kLzsWindowReserve = 64;

// The part both chunk compressors share: the payload, the raw tail and the chunk step.
class ChunkCompressor : public RefCounted<FrameCompressor> {
 public:
  std::uint32_t GetTotalIn() override { return p_.total; }
  std::uint32_t Finish() override {
    if (staged_ != 0) {
      CompressChunk(staging_.get(), staged_);
      staged_ = 0;
    }
    p_.ZeroFillRest();
    return p_.rawTail;
  }

 protected:
  void Start(std::uint8_t* output, std::uint32_t capacity) {
    p_.Start(output, capacity);
    staged_ = 0;
  }
  // Compresses into p_.output + p_.used; answers the compressed size, or 0 when it failed.
  virtual std::uint32_t CompressInto(const std::uint8_t* bytes, std::uint32_t n) = 0;

  void CompressChunk(const std::uint8_t* bytes, std::uint32_t n) {
    if (n == 0) return;
    if (p_.rawTail == kNoRawTail && n >= kMinCompressedChunk) {
      const std::uint32_t written = CompressInto(bytes, n);
      if (written > 0 && written < n) {
        p_.used += written;
        return;
      }
    }
    p_.StoreRaw(bytes, n);
  }

  // Takes n bytes (zeros for a null source): straight to the chunk step when nothing is staged
  // and they fill the room (or the raw tail has begun), else through the staging buffer, which
  // goes to the chunk step once it holds `fill` bytes.
  void Take(const std::uint8_t* source, std::uint32_t n, std::uint32_t room, std::uint32_t fill) {
    if (staged_ == 0 && (p_.rawTail != kNoRawTail || n == room)) {
      if (source == nullptr) {
        std::memset(staging_.get(), 0, n);
        source = staging_.get();
      }
      CompressChunk(source, n);
      return;
    }
    CopyOrZero(staging_.get() + staged_, source, n);
    staged_ += n;
    if (staged_ == fill) {
      CompressChunk(staging_.get(), staged_);
      staged_ = 0;
    }
  }

  std::unique_ptr<std::uint8_t[]> staging_;
  Payload p_;
  std::uint32_t staged_ = 0;
};

class LzsCompressor final : public ChunkCompressor {
 public:
  bool Init(std::uint32_t stagingCapacity) {
    stagingCapacity_ = stagingCapacity;
    staging_ = NewBuffer(stagingCapacity + kLzsStagingSpare);
    history_ = NewBuffer(lzs::CompressionHistorySize());
    return staging_ && history_;
  }
  void Begin(std::uint8_t* output, std::uint32_t capacity) override {
    Start(output, std::min(capacity, stagingCapacity_));
    lzs::PrepareCompressionHistory(history_.get());
  }
  std::uint32_t Write(const void* source, std::uint32_t length) override {
    // The whole free room is staged before compressing, so each chunk is as large as the free
    // payload; chunks shrink when compressed, so a frame takes more input than its capacity.
    const std::uint32_t room = p_.capacity - p_.used - staged_;
    const std::uint32_t n = std::min(length, room);
    if (n == 0) return 0;
    Take(static_cast<const std::uint8_t*>(source), n, room, p_.capacity - p_.used);
    p_.total += n;
    return n;
  }

 private:
  std::uint32_t CompressInto(const std::uint8_t* bytes, std::uint32_t n) override {
    std::uint32_t sourceCount = n;
    std::uint32_t destinationCount = p_.capacity - p_.used;
    const std::uint32_t result =
        lzs::Compress(bytes, p_.output + p_.used, &sourceCount, &destinationCount, history_.get(), 0);
    return (result & lzs::kFailureMask) ? 0 : destinationCount;
  }

  std::uint32_t stagingCapacity_ = 0;
  std::unique_ptr<std::uint8_t[]> history_;
};

class HuffCompressor final : public ChunkCompressor {
 public:
  bool Init() {
    staging_ = NewBuffer(kHuffStagingSize);
    return staging_ != nullptr;
  }
  void Begin(std::uint8_t* output, std::uint32_t capacity) override { Start(output, capacity); }
  std::uint32_t Write(const void* source, std::uint32_t length) override {
    const auto* in = static_cast<const std::uint8_t*>(source);
    std::uint32_t accepted = 0;
    for (;;) {
      // Each block covers at most kHuffBlockMaxInput bytes and never more than the free payload.
      const std::uint32_t limit = std::min(p_.capacity - p_.used, kHuffBlockMaxInput);
      const std::uint32_t room = limit - staged_;
      const std::uint32_t remaining = length - accepted;
      if (remaining == 0 || room == 0) break;
      const std::uint32_t n = std::min(remaining, room);
      Take(in ? in + accepted : nullptr, n, room, limit);
      accepted += n;
    }
    p_.total += accepted;
    return accepted;
  }

 private:
  std::uint32_t CompressInto(const std::uint8_t* bytes, std::uint32_t n) override {
    return HuffBlockEncode(bytes, n, p_.output + p_.used, p_.capacity - p_.used + kHuffWorkRoom, kHuffBlockTuning);
  }
};

class PackedReader final : public WindowedReader {
 public:
  PackedReader(PackedKind kind, std::uint32_t windowSize)
      : WindowedReader(WindowFor(windowSize), kind == PackedKind::HuffBlock ? kHuffDirectThreshold : 0),
        kind_(kind) {}
  bool Init() {
    if (kind_ == PackedKind::Lzs) {
      history_ = NewBuffer(lzs::DecompressionHistorySize());
      if (!history_) return false;
    }
    return AllocateWindow();
  }

 private:
  static std::uint32_t WindowFor(std::uint32_t size) {
    return size == 0 ? 0 : std::max(size + kPackedWindowSpare, kPackedMinWindow);
  }
  void Restart() override {
    if (kind_ == PackedKind::Lzs && storedLength_ != 0) lzs::PrepareDecompressionHistory(history_.get());
  }
  Step Decode(std::uint8_t* out, std::uint32_t room, bool intoWindow) override {
    Step step;
    const std::uint32_t left = capacity_ - std::min(consumed_, capacity_);
    if (kind_ == PackedKind::HuffBlock) {
      step.produced = HuffBlockDecode(payload_ + consumed_, left, out, room, &step.consumed);
      step.ok = step.produced != 0;
      return step;
    }
    std::uint32_t sourceCount = left;
    std::uint32_t destinationCount = intoWindow ? room - kLzsWindowReserve : room;
    const std::uint32_t result =
        lzs::Decompress(payload_ + consumed_, out, &sourceCount, &destinationCount, history_.get(), 0);
    step.ok = (result & lzs::kFailureMask) == 0 && destinationCount != 0;
    step.produced = destinationCount;
    step.consumed = sourceCount;
    return step;
  }

  PackedKind kind_;
  std::unique_ptr<std::uint8_t[]> history_;
};

template <class T, class... Args>
T* Made(T* object, Args&&... args) {
  if (object && !object->Init(std::forward<Args>(args)...)) {
    object->Release();
    return nullptr;
  }
  return object;
}

}  // namespace

FrameCompressor* NewLzsCompressor(std::uint32_t payloadCapacity) {
  return Made(new (std::nothrow) LzsCompressor, payloadCapacity);
}
FrameCompressor* NewHuffCompressor() { return Made(new (std::nothrow) HuffCompressor); }
FrameDecompressor* NewPackedReader(PackedKind kind, std::uint32_t windowSize) {
  return Made(new (std::nothrow) PackedReader(kind, windowSize));
}

}  // namespace zk::imagestore
