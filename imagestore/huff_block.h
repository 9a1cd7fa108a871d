// The Huffman block: an LZ77 parse whose literals, match lengths and distances are coded with a
// canonical Huffman code carried by each block, the code lengths themselves Huffman-coded with
// run-length symbols. Every block decodes on its own.
//
// After a little-endian signature word 0x0081 the block is a stream of bits packed into 16-bit
// little-endian words, taken from the most significant bit down; it ends at the next word
// boundary after its end symbol.
#pragma once

#include <cstdint>

namespace zk::imagestore {

inline constexpr std::uint16_t kHuffBlockSignature = 0x0081;
// The most input the codec objects put into one block.
inline constexpr std::uint32_t kHuffBlockMaxInput = 55296;
// The decoder stops this many bytes short of the destination's end: a destination must be at
// least kHuffBlockDecodeMargin + 1 bytes longer than the block's output.
inline constexpr std::uint32_t kHuffBlockDecodeMargin = 28;
// The tuning byte the library always uses: chain limit 16, insertion limit 8.
inline constexpr std::uint8_t kHuffBlockTuning = 236;

// Encodes source[0..length) as one block into destination[0..room). The destination also serves
// as working room for the parse's token list. Answers the bytes written (signature to padding),
// or 0 when the room is too small. Tuning bits 2-4 (v) set the chain limit 2 << v, bits 5-7 (w)
// the insertion limit (w + 1) mod 16.
std::uint32_t HuffBlockEncode(const std::uint8_t* source, std::uint32_t length, std::uint8_t* destination,
                              std::uint32_t room, std::uint8_t tuning);

// Decodes the block at source[0..sourceLength) into destination. Answers the bytes produced, 0 on
// any format violation (including output that reaches destinationLength - 28). *consumed (when
// given) receives the source bytes from the signature to the end of the block's last word.
std::uint32_t HuffBlockDecode(const std::uint8_t* source, std::uint32_t sourceLength, std::uint8_t* destination,
                              std::uint32_t destinationLength, std::uint32_t* consumed);

}  // namespace zk::imagestore
