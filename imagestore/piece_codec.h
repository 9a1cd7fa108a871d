// The compressors of frame pieces: a compressed frame's payload is a run of pieces, each compressed
// by one call that ends on a byte boundary, so that any worker can compress any piece and the
// frame is their concatenation.
//
// zlib: the frame begins with a zlib header; each piece is raw deflate ending with a sync flush,
// optionally primed with the bytes before it in the same frame (the decoder holds them in its
// window). LZS: each piece is one compress call with a fresh history, ending with an end marker.
// Huffman: each piece is one block (at most kHuffBlockMaxInput bytes). Every piece decodes with
// the readers of the compression nibble.
#pragma once

#include <cstdint>

namespace zk::imagestore {

// The room a piece's compressed form may need: its length and the codecs' worst-case growth plus
// the Huffman encoder's working room.
std::uint32_t PieceOutputRoom(std::uint32_t length);

// Bytes that begin every compressed frame of the nibble (the zlib header), written to out; 0 for
// the others. out has room for 2 bytes.
std::uint32_t FramePrefix(std::uint32_t nibble, std::uint8_t* out);

// Compresses source[0..length) into out (PieceOutputRoom(length) bytes of room); dictionary
// [0..dictionaryLength) is the data just before the piece in the same frame (zlib only; others
// ignore it). Answers the compressed bytes, or 0 when the codec failed. Safe on any thread.
std::uint32_t CompressPiece(std::uint32_t nibble, const std::uint8_t* dictionary, std::uint32_t dictionaryLength,
                            const std::uint8_t* source, std::uint32_t length, std::uint8_t* out);

}  // namespace zk::imagestore
