// Arbitrary bytes through the Huffman block decoder into a destination of exactly the size the
// input chooses.
#include <cstdint>
#include <vector>

#include "imagestore/huff_block.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint32_t room = static_cast<std::uint32_t>(data[0]) << 9 | static_cast<std::uint32_t>(data[1]) << 1;
  std::vector<std::uint8_t> in(data + 2, data + size);
  std::vector<std::uint8_t> out(room);
  std::uint32_t consumed = 0;
  const std::uint32_t produced = zk::imagestore::HuffBlockDecode(in.data(), static_cast<std::uint32_t>(in.size()),
                                                                out.data(), room, &consumed);
  if (produced != 0 && (produced + zk::imagestore::kHuffBlockDecodeMargin >= room || consumed > in.size()))
    __builtin_trap();
  return 0;
}
