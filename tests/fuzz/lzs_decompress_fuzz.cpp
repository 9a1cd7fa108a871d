// Arbitrary bytes through the LZS decompressor, fed in slices of a size the input chooses, into a
// destination of exactly the size the input chooses; and the same bytes compressed in two pieces
// of one history and decompressed again, which must give them back.
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/lzs/lzs.h"

namespace {

void RoundTrip(const std::uint8_t* data, std::size_t size, std::size_t split) {
  std::vector<std::uint8_t> ch(zk::lzs::CompressionHistorySize()), dh(zk::lzs::DecompressionHistorySize());
  zk::lzs::PrepareCompressionHistory(ch.data());
  zk::lzs::PrepareDecompressionHistory(dh.data());
  std::vector<std::uint8_t> packed(size * 9 / 8 + 16), back(size + 1);
  std::uint32_t produced = 0;
  for (const auto& [from, n] : {std::pair{std::size_t{0}, split}, std::pair{split, size - split}}) {
    std::uint32_t in = static_cast<std::uint32_t>(n), room = static_cast<std::uint32_t>(packed.size());
    if (zk::lzs::Compress(data + from, packed.data(), &in, &room, ch.data(), 0) != zk::lzs::kSuccess) __builtin_trap();
    std::uint32_t used = room, out = static_cast<std::uint32_t>(back.size() - produced);
    if (zk::lzs::Decompress(packed.data(), back.data() + produced, &used, &out, dh.data(), 0) != zk::lzs::kSuccess ||
        used != room || out != n || std::memcmp(back.data() + produced, data + from, n) != 0)
      __builtin_trap();
    produced += out;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  RoundTrip(data, size, size / 3);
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
