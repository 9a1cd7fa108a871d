// Frames compressed with zlib: a zlib header and sync-flushed deflate blocks, without a final
// block or trailer, optionally followed by a raw tail.
#include <zlib.h>

#include <algorithm>

#include "imagestore/codec_object.h"

namespace zk::imagestore {
namespace {

constexpr int kWindowBits = 15;
constexpr int kMemoryLevel = 8;
constexpr std::uint32_t kRawTailRoom = 1024;        // below this much room the rest goes in raw
constexpr std::uint32_t kInflateDirectThreshold = 15384;
constexpr std::uint32_t kDefaultInflateWindow = 65536;
// A sync flush ends with an empty stored block (up to 3 bits of a pending byte, the block
// header and 4 length bytes) on top of what deflateBound allows for the data.
constexpr std::uint32_t kSyncFlushOverhead = 8;
constexpr std::uint32_t kZeroChunk = 65536;

const std::uint8_t* Zeros() {
  static const std::uint8_t zeros[kZeroChunk] = {};
  return zeros;
}

class DeflateCompressor final : public RefCounted<FrameCompressor> {
 public:
  bool Init(int level) {
    ready_ = deflateInit2(&stream_, level, Z_DEFLATED, kWindowBits, kMemoryLevel, Z_DEFAULT_STRATEGY) == Z_OK;
    return ready_;
  }
  ~DeflateCompressor() override {
    if (ready_) deflateEnd(&stream_);
  }

  void Begin(std::uint8_t* output, std::uint32_t capacity) override {
    p_.Start(output, capacity);
    deflateReset(&stream_);
  }

  std::uint32_t Write(const void* source, std::uint32_t length) override {
    const auto* in = static_cast<const std::uint8_t*>(source);
    std::uint32_t accepted = 0;
    while (accepted < length && p_.used < p_.capacity) {
      const std::uint32_t room = p_.capacity - p_.used;
      const std::uint32_t remaining = length - accepted;
      if (room < kRawTailRoom || p_.rawTail != kNoRawTail) {
        const std::uint32_t n = std::min(remaining, room);
        p_.StoreRaw(in ? in + accepted : nullptr, n);
        accepted += n;
        break;
      }
      const std::uint32_t piece = PieceFor(remaining, room, in == nullptr);
      stream_.next_in = const_cast<Bytef*>(in ? in + accepted : Zeros());
      stream_.avail_in = piece;
      stream_.next_out = p_.output + p_.used;
      stream_.avail_out = room;
      const int result = deflate(&stream_, Z_SYNC_FLUSH);
      if (result != Z_OK) break;
      const std::uint32_t taken = piece - stream_.avail_in;
      unsigned pending = 0;
      int pendingBits = 0;
      deflatePending(&stream_, &pending, &pendingBits);
      if (stream_.avail_out == 0 || pending != 0 || pendingBits != 0 || stream_.avail_in != 0) {
        // The compressed form did not fit whole: what zlib still holds would be lost at the next
        // frame's reset. Give up on deflate for this frame and keep the piece raw instead, where
        // the complete deflate data ends.
        p_.StoreRaw(in ? in + accepted : nullptr, taken);
        accepted += taken;
        continue;
      }
      p_.used += room - stream_.avail_out;
      accepted += taken;
    }
    p_.total += accepted;
    return accepted;
  }

  std::uint32_t GetTotalIn() override { return p_.total; }

  std::uint32_t Finish() override {
    p_.ZeroFillRest();
    if (p_.rawTail == kNoRawTail) p_.rawTail = p_.used;
    return p_.rawTail;
  }

 private:
  // The input offered to one deflate call: all of it, unless its compressed form might not fit,
  // then 15/16 of the room, and never more than deflateBound says surely fits.
  std::uint32_t PieceFor(std::uint32_t remaining, std::uint32_t room, bool zeros) {
    std::uint32_t piece = remaining;
    if (static_cast<std::uint64_t>(remaining) + remaining / 100 + 12 > room) piece = room / 16 * 15;
    piece = std::min(piece, remaining);
    if (zeros) piece = std::min(piece, kZeroChunk);
    for (;;) {
      const std::uint64_t bound = deflateBound(&stream_, piece) + kSyncFlushOverhead;
      if (bound <= room || piece <= 1) return piece;
      piece -= static_cast<std::uint32_t>(std::min<std::uint64_t>(bound - room, piece - 1));
    }
  }

  z_stream stream_{};
  bool ready_ = false;
  Payload p_;
};

class InflateReader final : public WindowedReader {
 public:
  explicit InflateReader(std::uint32_t windowSize)
      : WindowedReader(windowSize ? windowSize : kDefaultInflateWindow, kInflateDirectThreshold) {}
  bool Init() {
    ready_ = inflateInit(&stream_) == Z_OK;
    return ready_ && AllocateWindow();
  }
  ~InflateReader() override {
    if (ready_) inflateEnd(&stream_);
  }

 private:
  void Restart() override {
    const std::uint32_t stored = std::min(storedLength_, capacity_);
    // A well-formed header is checked here and the rest inflated raw: the stream has no trailer,
    // so zlib's running Adler-32 of the output (a third of the decoding time) would never be used.
    // Anything else goes to zlib whole, which reports it as it always did.
    int raw = stored >= 2 ? RawWindowBits(payload_[0], payload_[1]) : 0;
    if (raw != windowBits_) {
      if (inflateReset2(&stream_, raw ? raw : kWindowBits) != Z_OK) {
        inflateReset2(&stream_, kWindowBits);
        raw = 0;
      }
      windowBits_ = raw;
    } else {
      inflateReset(&stream_);
    }
    const std::uint32_t skip = raw ? 2 : 0;
    consumed_ = skip;  // the header counts as used
    stream_.next_in = const_cast<Bytef*>(payload_ + skip);
    stream_.avail_in = stored - skip;
  }
  // The raw window bits (negative) of a zlib header that zlib would accept without a preset
  // dictionary; 0 for any other.
  static int RawWindowBits(std::uint8_t cmf, std::uint8_t flg) {
    if ((cmf & 0x0F) != Z_DEFLATED || (cmf >> 4) > 7 || (cmf * 256u + flg) % 31 != 0 || (flg & 0x20)) return 0;
    return -static_cast<int>((cmf >> 4) + 8);
  }
  Step Decode(std::uint8_t* out, std::uint32_t room, bool /*intoWindow*/) override {
    const std::uint32_t before = stream_.avail_in;
    stream_.next_out = out;
    stream_.avail_out = room;
    const int result = inflate(&stream_, Z_SYNC_FLUSH);
    Step step;
    step.ok = result == Z_OK || result == Z_STREAM_END;
    step.produced = room - stream_.avail_out;
    step.consumed = before - stream_.avail_in;
    return step;
  }
  Step Drain(std::uint8_t* out, std::uint32_t room) override { return Decode(out, room, true); }

  z_stream stream_{};
  bool ready_ = false;
  int windowBits_ = 0;  // what the stream was last reset to: raw bits, or 0 for a zlib stream
};

}  // namespace

FrameCompressor* NewDeflateCompressor(int level) {
  auto* c = new (std::nothrow) DeflateCompressor;
  if (c && !c->Init(level)) {
    c->Release();
    return nullptr;
  }
  return c;
}

FrameDecompressor* NewInflateReader(std::uint32_t windowSize) {
  auto* r = new (std::nothrow) InflateReader(windowSize);
  if (r && !r->Init()) {
    r->Release();
    return nullptr;
  }
  return r;
}

}  // namespace zk::imagestore
