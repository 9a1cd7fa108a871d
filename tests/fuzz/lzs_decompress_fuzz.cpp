// Arbitrary bytes through the LZS decompressor, fed in slices of a size the input chooses, into a
// destination of exactly the size the input chooses.
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/lzs/lzs.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::uint32_t slice = 1 + data[0] * 16;
  const std::uint32_t room = 1 + (static_cast<std::uint32_t>(data[1]) << 8 | data[2]);
  data += 3;
  size -= 3;
  std::vector<std::uint8_t> history(zk::lzs::DecompressionHistorySize());
  zk::lzs::PrepareDecompressionHistory(history.data());
  std::size_t at = 0;
  while (at < size) {
    const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::size_t>(slice, size - at));
    std::vector<std::uint8_t> in(data + at, data + at + n);  // exactly sized: reads past it are caught
    std::vector<std::uint8_t> out(room);
    std::uint32_t consumed = n, produced = room;
    const std::uint32_t result = zk::lzs::Decompress(in.data(), out.data(), &consumed, &produced, history.data(), 0);
    if (consumed > n || produced > room) __builtin_trap();
    if (result & zk::lzs::kFailureMask) break;
    if (consumed == 0) break;
    at += consumed;
  }
  return 0;
}
