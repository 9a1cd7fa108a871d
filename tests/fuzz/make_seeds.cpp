// Writes starting inputs for the fuzz targets: valid streams made by our own encoders, so that
// the fuzzers begin past the signature and code checks. make_seeds CORPUS_ROOT
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "imagestore/frame_codec.h"
#include "imagestore/huff_block.h"
#include "platform/lzs/lzs.h"
#include "tests/engine/operations/hive_builder.h"
#include "tests/fuzz/older_image_seeds.h"

using Bytes = std::vector<std::uint8_t>;

namespace {

// Runs of 64 bytes alternate, one pseudo-random and two of repeating text, so the encoders meet
// data that packs badly and data that packs well. The same seed gives the same bytes.
Bytes Sample(std::size_t n, unsigned seed) {
  Bytes b(n);
  std::uint32_t x = seed;
  for (std::size_t i = 0; i < n; ++i) {
    x = x * 1103515245 + 12345;
    b[i] = (i / 64) % 3 == 0 ? static_cast<std::uint8_t>(x >> 24) : static_cast<std::uint8_t>("seed text "[i % 10]);
  }
  return b;
}

// The prefix holds the steering bytes that a target strips before its payload. std::ofstream
// creates no directories, so the target's folder must exist beforehand.
void Save(const std::string& path, const Bytes& prefix, const std::uint8_t* data, std::size_t n) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(prefix.data()), static_cast<std::streamsize>(prefix.size()));
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(n));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string root = argv[1];
  for (unsigned s = 0; s < 4; ++s) {
    const Bytes in = Sample(300 + s * 3000, s);
    Bytes history(zk::lzs::CompressionHistorySize());
    zk::lzs::PrepareCompressionHistory(history.data());
    Bytes out(in.size() * 2 + 16);
    // Both are passed by address: room goes in as the space available and comes back as the number
    // of bytes produced, which is the length saved.
    std::uint32_t n = static_cast<std::uint32_t>(in.size()), room = static_cast<std::uint32_t>(out.size());
    zk::lzs::Compress(in.data(), out.data(), &n, &room, history.data(), 0);
    // The target reads these bytes as slices of 1 + 7 * 16 = 113 and a destination of 1 + 0x4000 =
    // 16385 bytes, more than the largest sample of 9300.
    Save(root + "/fuzz_lzs_decompress/seed" + std::to_string(s), {7, 0x40, 0}, out.data(), room);

    Bytes block(in.size() * 2 + 4096);
    const std::uint32_t size = zk::imagestore::HuffBlockEncode(in.data(), static_cast<std::uint32_t>(in.size()),
                                                               block.data(), static_cast<std::uint32_t>(block.size()), 236);
    // These two bytes give the decoder a destination of 0x40 << 9 = 32768 bytes, which leaves room
    // beyond the longest sample.
    Save(root + "/fuzz_huff_block_decode/seed" + std::to_string(s), {0x40, 0}, block.data(), size);

    const std::uint32_t nibble = 2 + s % 4;
    const std::uint32_t capacity = 20000;
    zk::imagestore::CompressorRef c(zk::imagestore::NewNibbleCompressor(nibble, capacity));
    Bytes payload(capacity + zk::imagestore::kFrameBufferSlack);
    c->Begin(payload.data(), capacity);
    const Bytes big = Sample(60000, s);
    std::size_t at = 0;
    // A write that takes nothing means the frame is full, so the logical length may be less than
    // the 60000 bytes offered.
    while (at < big.size()) {
      const std::uint32_t k = c->Write(big.data() + at, static_cast<std::uint32_t>(big.size() - at));
      if (k == 0) break;
      at += k;
    }
    const std::uint32_t logical = c->GetTotalIn(), stored = c->Finish();
    // The layout must match what the frame reader target takes apart: it adds 2 to byte 0 and
    // copies the lengths as 32-bit values, here low byte first. Bytes 9 and 10 give pieces of 1 +
    // 0x40 * 4 = 257 bytes, and the low bit of byte 11 makes seeds 1 and 3 read backwards.
    Bytes prefix(12, 0);
    prefix[0] = static_cast<std::uint8_t>(nibble - 2);
    for (int i = 0; i < 4; ++i) prefix[1 + i] = static_cast<std::uint8_t>(logical >> (8 * i));
    for (int i = 0; i < 4; ++i) prefix[5 + i] = static_cast<std::uint8_t>(stored >> (8 * i));
    prefix[10] = 0x40;
    prefix[11] = static_cast<std::uint8_t>(s);
    // The whole capacity is saved, not just the stored bytes, because the target takes the
    // payload's size as the frame's capacity.
    Save(root + "/fuzz_frame_reader/seed" + std::to_string(s), prefix, payload.data(), capacity);
  }
  const auto older = zk::imagestore::fuzz::OlderSeedInputs(root + "/fuzz_older_image");
  for (std::size_t s = 0; s < older.size(); ++s)
    Save(root + "/fuzz_older_image/seed" + std::to_string(s), {}, older[s].data(), older[s].size());
  // Hives with the keys the fix-ups look up, in both subkey-list forms.
  zktest::HIVE_KEY hiveRoot;
  hiveRoot.subkeys = {
      {"MountedDevices", {}, {{"\\DosDevices\\C:", 3, Bytes(12, 0x11)}, {"\\DosDevices\\D:", 3, Bytes(12, 0x22)}}},
      {"Select", {}, {{"Current", 4, {1, 0, 0, 0}}}},
      {"ControlSet001", {{"Control", {{"ProductOptions", {}, {{"ProductType", 1, Bytes(18, 'L')}}}}, {}}}, {}},
      {"Policy", {{"PolSrvRo", {}, {{"", 0, {3, 0, 0, 0}}}}}, {}},
  };
  for (int lf = 0; lf < 2; ++lf) {
    const std::string hive = zktest::HIVE_BUILDER(lf != 0).Build(hiveRoot);
    Save(root + "/fuzz_registry_hive/seed" + std::to_string(lf), {},
         reinterpret_cast<const std::uint8_t*>(hive.data()), hive.size());
  }
  return 0;
}
