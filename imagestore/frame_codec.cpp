// The objects that a container's compression nibble selects.
#include "imagestore/frame_codec.h"

namespace zk::imagestore {

// Only the LZS compressor needs the payload capacity. A nibble without a compressor gives null,
// which the caller must test for.
FrameCompressor* NewNibbleCompressor(std::uint32_t nibble, std::uint32_t payloadCapacity) {
  switch (nibble) {
    case CAN_COMPRESS_LZS: return NewLzsCompressor(payloadCapacity);
    case CAN_COMPRESS_HUFFMAN: return NewHuffCompressor();
    case CAN_COMPRESS_ZLIB_FAST: return NewDeflateCompressor(1);
    case CAN_COMPRESS_ZLIB: return NewDeflateCompressor(5);
    default: return nullptr;
  }
}

// Both zlib nibbles share one reader, because a deflate stream decodes the same way whatever
// effort went into compressing it. Unknown nibbles give null, as above.
FrameDecompressor* NewNibbleReader(std::uint32_t nibble, std::uint32_t payloadCapacity) {
  switch (nibble) {
    case CAN_COMPRESS_LZS: return NewPackedReader(PackedKind::Lzs, payloadCapacity);
    case CAN_COMPRESS_HUFFMAN: return NewPackedReader(PackedKind::HuffBlock, payloadCapacity);
    case CAN_COMPRESS_ZLIB_FAST:
    case CAN_COMPRESS_ZLIB: return NewInflateReader(payloadCapacity);
    default: return nullptr;
  }
}

}  // namespace zk::imagestore
