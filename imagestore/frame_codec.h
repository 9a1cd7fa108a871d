// Codec objects of container frames.
//
// A frame's data area holds its payload: its logical bytes stored as they are, or compressed by
// one of four methods chosen by the compression nibble of the container's mode word. The
// container never compresses itself: it begins a FrameCompressor on each frame it fills and a
// FrameDecompressor on each frame it reads, and keeps two of the compressor's results in the
// frame header: the logical length (GetTotalIn) and the stored-length value (Finish), the payload
// offset where an uncompressed tail begins (kNoRawTail when there is none).
#pragma once

#include <cstdint>
#include <memory>

#include "imagestore/ref.h"

namespace zk::imagestore {

// Compression nibble, bits 16 to 19 of the container mode word.
inline constexpr std::uint32_t CAN_COMPRESS_NONE = 0;
inline constexpr std::uint32_t CAN_COMPRESS_LZS = 2;
inline constexpr std::uint32_t CAN_COMPRESS_HUFFMAN = 3;
inline constexpr std::uint32_t CAN_COMPRESS_ZLIB_FAST = 4;  // zlib level 1
inline constexpr std::uint32_t CAN_COMPRESS_ZLIB = 5;       // zlib level 5

inline constexpr std::uint32_t kNoRawTail = 0xFFFFFFFF;
// Every frame buffer has this much room past the frame: the Huffman block encoder may use up to
// kHuffWorkRoom bytes past the payload capacity as working room.
inline constexpr std::uint32_t kFrameBufferSlack = 61312;
inline constexpr std::uint32_t kHuffWorkRoom = 10112;
// Payload capacities: the frame data size less the 96-byte header.
inline constexpr std::uint32_t kPayloadCapacity = 131072 - 96;
inline constexpr std::uint32_t kRepairPayloadCapacity = 262144 - 96;

// Reference-counted; Release at zero destroys the object.
class FrameCompressor {
 public:
  virtual std::uint32_t AddRef() = 0;
  virtual std::uint32_t Release() = 0;
  // Starts a frame: the payload region and its capacity. The region must be followed by
  // kHuffWorkRoom spare bytes (frame buffers have kFrameBufferSlack).
  virtual void Begin(std::uint8_t* output, std::uint32_t capacity) = 0;
  // Takes bytes (zero bytes when source is null); answers the bytes accepted, 0 = frame full.
  virtual std::uint32_t Write(const void* source, std::uint32_t length) = 0;
  // The logical bytes accepted since Begin.
  virtual std::uint32_t GetTotalIn() = 0;
  // Completes the payload (the rest zero-filled) and answers the stored-length value.
  virtual std::uint32_t Finish() = 0;

 protected:
  virtual ~FrameCompressor() = default;
};

class FrameDecompressor {
 public:
  virtual std::uint32_t AddRef() = 0;
  virtual std::uint32_t Release() = 0;
  virtual void Begin(const std::uint8_t* payload, std::uint32_t capacity, std::uint32_t logicalLength,
                     std::uint32_t storedLength) = 0;
  // Delivers logical bytes from a position within the frame (null destination: counts only).
  // Answers the bytes delivered; fewer than asked when the frame ends or its payload is damaged.
  virtual std::uint32_t Read(std::uint32_t position, void* destination, std::uint32_t length) = 0;

 protected:
  virtual ~FrameDecompressor() = default;
};

// Factories: a new object with one reference, or null when memory or zlib initialisation fails.
FrameCompressor* NewStoreCompressor();
FrameDecompressor* NewStoreReader();
FrameCompressor* NewDeflateCompressor(int level);
FrameDecompressor* NewInflateReader(std::uint32_t windowSize);
FrameCompressor* NewLzsCompressor(std::uint32_t payloadCapacity);
FrameCompressor* NewHuffCompressor();
enum class PackedKind : std::uint8_t { Lzs = 0, HuffBlock = 1 };
FrameDecompressor* NewPackedReader(PackedKind kind, std::uint32_t windowSize);

// The objects of a compression nibble (2 to 5) for frames with that payload capacity; null for
// any other nibble or when the factory fails.
FrameCompressor* NewNibbleCompressor(std::uint32_t nibble, std::uint32_t payloadCapacity);
FrameDecompressor* NewNibbleReader(std::uint32_t nibble, std::uint32_t payloadCapacity);

using CompressorRef = Ref<FrameCompressor>;
using DecompressorRef = Ref<FrameDecompressor>;

}  // namespace zk::imagestore
