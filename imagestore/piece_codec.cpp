/*
 * Compresses one piece of a frame with the codec its nibble selects. CompressPiece is the entry:
 * it may drop the dictionary, then hands the piece to a deflate, LZS or Huffman routine, each
 * bounded by PieceOutputRoom and answering 0 on failure. The deflate streams and the LZS history
 * are kept per thread and reset for each piece, so calls on different threads share no working
 * state. Deflate pieces carry no zlib header, so FramePrefix has to supply it once, ahead of a
 * frame's first piece.
 */
#include "imagestore/piece_codec.h"

#include <zlib.h>

#include <cstring>
#include <memory>

#include "imagestore/frame_codec.h"
#include "imagestore/huff_block.h"
#include "platform/lzs/lzs.h"

namespace zk::imagestore {
namespace {

constexpr int kWindowBits = 15;
constexpr int kMemoryLevel = 8;

// One raw deflate stream per thread and level, reset for every piece.
class PieceDeflater {
 public:
  explicit PieceDeflater(int level) {
    // Negative window bits select raw deflate, without the zlib header and checksum that would
    // otherwise surround every piece and break their concatenation.
    ready_ = deflateInit2(&stream_, level, Z_DEFLATED, -kWindowBits, kMemoryLevel, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~PieceDeflater() {
    if (ready_) deflateEnd(&stream_);
  }
  std::uint32_t Compress(const std::uint8_t* dictionary, std::uint32_t dictionaryLength, const std::uint8_t* source,
                         std::uint32_t length, std::uint8_t* out, std::uint32_t room) {
    // The reset drops the previous piece's history but keeps the allocated memory and the level.
    // It has to come before the dictionary is loaded.
    if (!ready_ || deflateReset(&stream_) != Z_OK) return 0;
    if (dictionaryLength && deflateSetDictionary(&stream_, dictionary, dictionaryLength) != Z_OK) return 0;
    stream_.next_in = const_cast<Bytef*>(source);
    stream_.avail_in = length;
    stream_.next_out = out;
    stream_.avail_out = room;
    // The sync flush ends the output on a byte boundary without marking the last block, so another
    // piece can follow. A completely filled output may mean that deflate still holds pending
    // bytes, so it counts as failure.
    if (deflate(&stream_, Z_SYNC_FLUSH) != Z_OK || stream_.avail_in != 0 || stream_.avail_out == 0) return 0;
    return room - stream_.avail_out;
  }

 private:
  z_stream stream_{};
  bool ready_ = false;
};

std::uint32_t DeflatePiece(int level, const std::uint8_t* dictionary, std::uint32_t dictionaryLength,
                           const std::uint8_t* source, std::uint32_t length, std::uint8_t* out) {
  thread_local std::unique_ptr<PieceDeflater> fast, normal;
  // Any level other than 1 shares the second stream, which keeps the level of the first call that
  // made it. That holds while 1 and 5 are the only levels passed; a third would need its own
  // stream.
  auto& d = level == 1 ? fast : normal;
  if (!d) d = std::make_unique<PieceDeflater>(level);
  return d->Compress(dictionary, dictionaryLength, source, length, out, PieceOutputRoom(length));
}

std::uint32_t LzsPiece(const std::uint8_t* source, std::uint32_t length, std::uint8_t* out) {
  thread_local std::unique_ptr<std::uint8_t[]> history;
  if (!history) history = std::make_unique<std::uint8_t[]>(lzs::CompressionHistorySize());
  lzs::PrepareCompressionHistory(history.get());
  std::uint32_t sourceCount = length;
  std::uint32_t destinationCount = PieceOutputRoom(length);
  const std::uint32_t result = lzs::Compress(source, out, &sourceCount, &destinationCount, history.get(), 0);
  // A result counts only when the whole source was consumed, since a partly compressed piece would
  // lose data.
  return (result & lzs::kFailureMask) || sourceCount != length ? 0 : destinationCount;
}

}  // namespace

// For 8192 bytes this is 8192 + 1024 + 64 = 9280, plus kHuffWorkRoom. The codecs are told this
// same size as their limit, so a caller's buffer must be at least as large.
std::uint32_t PieceOutputRoom(std::uint32_t length) { return length + length / 8 + 64 + kHuffWorkRoom; }

std::uint32_t FramePrefix(std::uint32_t nibble, std::uint8_t* out) {
  if (nibble != CAN_COMPRESS_ZLIB_FAST && nibble != CAN_COMPRESS_ZLIB) return 0;
  // The header zlib writes for deflate with a 32 KB window: the level class 0 for level 1, 1 for
  // level 5, and the check bits that make the pair a multiple of 31.
  const unsigned levelClass = nibble == CAN_COMPRESS_ZLIB_FAST ? 0 : 1;
  // Level 1 starts at 0x7800, which leaves 30 modulo 31, so 1 is added: 0x7801. Level 5 starts at
  // 0x7840, which leaves 1, so 30 is added: 0x785E.
  unsigned header = 0x7800 | levelClass << 6;
  header += 31 - header % 31;
  out[0] = static_cast<std::uint8_t>(header >> 8);
  out[1] = static_cast<std::uint8_t>(header);
  return 2;
}

bool AllZero(const std::uint8_t* bytes, std::uint32_t n) {
  std::uint64_t any = 0;
  std::uint32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes + i, 8);
    any |= word;
    // Looks at the gathered bits only once every 4096 bytes, the first time after the first word,
    // so ordinary data leaves early and long runs of zeros pay for few branches.
    if ((i & 4095) == 0 && any) return false;
  }
  for (; i < n; ++i) any |= bytes[i];
  return any == 0;
}

std::uint32_t CompressPiece(std::uint32_t nibble, const std::uint8_t* dictionary, std::uint32_t dictionaryLength,
                            const std::uint8_t* source, std::uint32_t length, std::uint8_t* out) {
  if (length == 0) return 0;
  // Zeros gain nothing from a primer, and loading one costs more than compressing them.
  if (dictionaryLength && AllZero(source, length)) dictionaryLength = 0;
  switch (nibble) {
    case CAN_COMPRESS_ZLIB_FAST: return DeflatePiece(1, dictionary, dictionaryLength, source, length, out);
    case CAN_COMPRESS_ZLIB: return DeflatePiece(5, dictionary, dictionaryLength, source, length, out);
    case CAN_COMPRESS_LZS: return LzsPiece(source, length, out);
    case CAN_COMPRESS_HUFFMAN:
      // A longer piece does not fit one Huffman block and is refused with 0 instead of being
      // split.
      if (length > kHuffBlockMaxInput) return 0;
      return HuffBlockEncode(source, length, out, PieceOutputRoom(length), kHuffBlockTuning);
    default: return 0;
  }
}

}  // namespace zk::imagestore
