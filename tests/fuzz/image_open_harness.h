// Hostile images for the open path: a small valid image of the current format is made once, then
// each input patches 32-bit values into its frames (headers, the guard area, the directory copy
// and directory entries in frame 0, the last frame's directory) and, unless told not to,
// re-seals the CRCs so that the values reach the parsers behind them. The image is then opened,
// listed, and every partition's streams read to the end.
#pragma once

#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/endian.h"
#include "imagestore/part_store.h"

namespace zk::imagestore::fuzz {

inline std::string FuzzFolder() {
  static const std::string folder = [] {
    std::string pattern = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/zk-image-fuzz-XXXXXX";
    return ::mkdtemp(pattern.data()) ? pattern : std::string("/tmp");
  }();
  return folder;
}

struct Seed {
  std::vector<std::uint8_t> bytes;
  std::uint32_t frameSize = 0;
};

inline Seed MakeSeed(std::uint32_t flags) {
  const std::string path = FuzzFolder() + "/seed.zki";
  int error = 0;
  PartStore* s = PartStoreCreateNew(path.c_str(), nullptr, 0, 0, flags, nullptr, &error);
  Seed seed;
  if (!s) return seed;
  for (int p = 0; p < 2; ++p) {
    int index = 0;
    s->AddPartition(&index);
    s->SetPartLabel(p ? "second" : "first");
    std::vector<std::uint8_t> data(70000 + 50000 * p);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + (i >> 9));
    // A record that describes its streams: every block of 8 sectors used.
    const auto blocks = static_cast<std::uint32_t>((data.size() + 4095) / 4096);
    s->SetSectorSize(512);
    s->SetSectorsPerBlock(8);
    s->SetBlockCount(blocks);
    s->SetUsedBlockCount(blocks);
    s->CreateUbmapStream();
    const std::vector<std::uint8_t> bitmap((blocks + 7) / 8, 0xFF);
    s->WriteDataStream(bitmap.data(), static_cast<std::uint32_t>(bitmap.size()));
    s->CreateUdataStream();
    s->WriteDataStream(data.data(), static_cast<std::uint32_t>(data.size()));
    s->ClosePartition();
  }
  s->Close();
  s->Release();
  std::ifstream f(path, std::ios::binary);
  seed.bytes.assign(std::istreambuf_iterator<char>(f), {});
  seed.frameSize = flags & PARTSTORE_REPAIR ? 0x46000 : 0x20000;
  ::unlink(path.c_str());
  return seed;
}

// Input: byte 0 picks the seed and whether CRCs are re-sealed; then records of 7 bytes:
// frame (u8), offset (u16), value (u32).
inline void RunImageOpen(const std::uint8_t* data, std::size_t size) {
  static const Seed seeds[2] = {MakeSeed(0), MakeSeed(PARTSTORE_COMPRESS_A | PARTSTORE_ZLIB | PARTSTORE_REPAIR)};
  if (size < 1) return;
  const Seed& seed = seeds[data[0] & 1];
  if (seed.bytes.empty()) return;
  const bool reseal = !(data[0] & 2);
  std::vector<std::uint8_t> image = seed.bytes;
  const std::uint32_t frames = static_cast<std::uint32_t>(image.size() / seed.frameSize);
  std::vector<bool> touched(frames, false);
  for (std::size_t at = 1; at + 7 <= size; at += 7) {
    const std::uint32_t frame = data[at] % frames;
    const std::uint32_t offset = LoadLE16(data + at + 1) % (seed.frameSize - 4);
    std::memcpy(image.data() + std::uint64_t{frame} * seed.frameSize + offset, data + at + 3, 4);
    touched[frame] = true;
  }
  if (reseal) {
    for (std::uint32_t f = 0; f < frames; ++f) {
      if (!touched[f]) continue;
      std::uint8_t* frame = image.data() + std::uint64_t{f} * seed.frameSize;
      const std::uint32_t dataEnd = seed.frameSize == 0x46000 ? 0x40000 : 0x20000;
      StoreLE32(frame + 92, static_cast<std::uint32_t>(::crc32(0, frame + 96, dataEnd - 96)));
      StoreLE32(frame + 88, static_cast<std::uint32_t>(::crc32(0, frame, 88)));
    }
  }
  const std::string path = FuzzFolder() + "/case.zki";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
  }
  int error = 0;
  PartStore* s = PartStoreOpenReadOnly(path.c_str(), nullptr, &error);
  if (s) {
    std::vector<std::uint8_t> buffer(1 << 16);
    char text[64];
    s->GetDescription(text, sizeof(text));
    for (std::uint32_t i = 0; i < s->GetPartitionCount() && i < 64; ++i) {
      if (s->OpenPartition(i) != 0) continue;
      s->GetPartLabel(text, sizeof(text));
      s->GetPartText2(text, sizeof(text));
      std::uint64_t length = 0;
      for (int which = 0; which < 2; ++which) {
        if ((which ? s->OpenUdataStream(&length) : s->OpenUbmapStream(&length)) != 0) continue;
        for (int step = 0; step < 64; ++step) {
          std::uint32_t got = 0;
          if (s->ReadDataStream(buffer.data(), static_cast<std::uint32_t>(buffer.size()), &got) != 0 || got == 0) break;
          if (got > buffer.size()) std::abort();
        }
      }
    }
    s->Release();
  }
  PartStoreVerify(path.c_str(), nullptr);
  ::unlink(path.c_str());
}

}  // namespace zk::imagestore::fuzz
