// Arbitrary data through the compressor of every nibble, in writes of a size the input chooses,
// into frames of a capacity the input chooses; every frame must read back to the bytes it took.
#include <cstdint>
#include <cstring>
#include <vector>

#include "imagestore/frame_codec.h"

using namespace zk::imagestore;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const std::uint32_t nibble = 2 + data[0] % 4;
  const std::uint32_t capacity = 1024 + (static_cast<std::uint32_t>(data[1]) << 8 | data[2]) % 64000;
  const std::uint32_t piece = 1 + data[3] * 97;
  data += 4;
  size -= 4;
  CompressorRef c(NewNibbleCompressor(nibble, capacity));
  DecompressorRef r(NewNibbleReader(nibble, capacity));
  if (!c || !r) return 0;
  std::vector<std::uint8_t> frame(capacity + kFrameBufferSlack), back;
  std::size_t pos = 0;
  do {
    c->Begin(frame.data(), capacity);
    const std::size_t start = pos;
    while (pos < size) {
      const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::size_t>(piece, size - pos));
      const std::uint32_t taken = c->Write(data + pos, n);
      if (taken == 0) break;
      pos += taken;
    }
    const std::uint32_t logical = c->GetTotalIn();
    const std::uint32_t stored = c->Finish();
    if (logical != pos - start || (logical == 0 && pos < size)) __builtin_trap();
    std::vector<std::uint8_t> payload(frame.begin(), frame.begin() + capacity);  // the stored frame
    back.assign(logical, 0);
    r->Begin(payload.data(), capacity, logical, stored);
    if (logical > 0 && (r->Read(0, back.data(), logical) != logical ||
                        std::memcmp(back.data(), data + start, logical) != 0))
      __builtin_trap();
  } while (pos < size);
  return 0;
}
