// Arbitrary bytes through the Huffman block decoder into a destination of exactly the size the
// input chooses; and the same bytes encoded as a block and decoded again, which must give them back.
#include <cstdint>
#include <cstring>
#include <vector>

#include "imagestore/huff_block.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint32_t room = static_cast<std::uint32_t>(data[0]) << 9 | static_cast<std::uint32_t>(data[1]) << 1;
  std::vector<std::uint8_t> block(size * 2 + 4096), back(size + 64);
  const std::uint32_t encoded = zk::imagestore::HuffBlockEncode(data, static_cast<std::uint32_t>(size), block.data(),
                                                                static_cast<std::uint32_t>(block.size()), data[0]);
  std::uint32_t used = 0;
  if (encoded == 0 || zk::imagestore::HuffBlockDecode(block.data(), encoded, back.data(),
                                                      static_cast<std::uint32_t>(back.size()), &used) != size ||
      used != encoded || std::memcmp(back.data(), data, size) != 0)
    __builtin_trap();
  std::vector<std::uint8_t> in(data + 2, data + size);
  std::vector<std::uint8_t> out(room);
  std::uint32_t consumed = 0;
  const std::uint32_t produced = zk::imagestore::HuffBlockDecode(in.data(), static_cast<std::uint32_t>(in.size()),
                                                                out.data(), room, &consumed);
  if (produced != 0 && (produced + zk::imagestore::kHuffBlockDecodeMargin >= room || consumed > in.size()))
    __builtin_trap();
  return 0;
}
