// Arbitrary payloads, logical lengths and stored-length values through the readers of every
// compression nibble, read forwards, backwards and in pieces.
#include <cstdint>
#include <cstring>
#include <vector>

#include "imagestore/frame_codec.h"

using namespace zk::imagestore;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first 12 bytes steer the run: nibble, logical length, stored length, piece size and
  // direction. The rest is the payload, whose size also serves as the capacity.
  if (size < 12) return 0;
  const std::uint32_t nibble = 2 + data[0] % 4;
  std::uint32_t logical, stored;
  std::memcpy(&logical, data + 1, 4);
  std::memcpy(&stored, data + 5, 4);
  const std::uint32_t piece = 1 + (static_cast<std::uint32_t>(data[9]) << 8 | data[10]) * 4;
  const bool backwards = data[11] & 1;
  logical %= 1u << 20;
  std::vector<std::uint8_t> payload(data + 12, data + size);
  const std::uint32_t capacity = static_cast<std::uint32_t>(payload.size());
  DecompressorRef reader(NewNibbleReader(nibble, capacity));
  if (!reader) return 0;
  reader->Begin(payload.data(), capacity, logical, stored);
  std::vector<std::uint8_t> out(piece);
  // The limit of 64 reads is needed because stepping back could otherwise go on without end.
  for (std::uint32_t i = 0, pos = 0; i < 64 && pos < logical; ++i) {
    const std::uint32_t got = reader->Read(pos, out.data(), piece);
    if (got > piece) __builtin_trap();
    if (got == 0) break;
    // When reading backwards, every third read returns to half its own position, so a read at 300
    // is followed by one at 150.
    pos = backwards && i % 3 == 2 ? pos / 2 : pos + got;
  }
  return 0;
}
