// One input of the older-image fuzz target and of its corpus test: the bytes of up to four span
// files, each given as a chunk (span number mod 4, 32-bit little-endian length, bytes), written to a
// folder and opened and read through ImageStore with a bounded amount of output.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "imagestore/older_image.h"

namespace zk::imagestore::fuzz {

// Encodes span files as one input: spans[n] is span n (empty: absent).
inline std::vector<std::uint8_t> EncodeOlderInput(const std::vector<std::vector<std::uint8_t>>& spans) {
  std::vector<std::uint8_t> out;
  for (std::size_t n = 0; n < spans.size() && n < 4; ++n) {
    if (spans[n].empty()) continue;
    out.push_back(static_cast<std::uint8_t>(n));
    const auto length = static_cast<std::uint32_t>(spans[n].size());
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
    out.insert(out.end(), spans[n].begin(), spans[n].end());
  }
  return out;
}

// Writes the input's span files into folder as "f.zki", "f.002", "f.003" and "f.ZKU", opens them
// and reads every partition. Answers the number of partitions that read to their end.
inline std::uint32_t RunOlderInput(const std::uint8_t* data, std::size_t size, const std::string& folder) {
  std::vector<std::uint8_t> spans[4];
  for (std::size_t at = 0; size - at >= 5;) {
    const std::uint32_t span = data[at] % 4;
    std::uint32_t length = static_cast<std::uint32_t>(data[at + 1]) | static_cast<std::uint32_t>(data[at + 2]) << 8 |
                           static_cast<std::uint32_t>(data[at + 3]) << 16 | static_cast<std::uint32_t>(data[at + 4]) << 24;
    at += 5;
    if (length > size - at) length = static_cast<std::uint32_t>(size - at);
    spans[span].insert(spans[span].end(), data + at, data + at + length);
    at += length;
  }
  const std::string path = folder + "/f.zki";
  for (std::uint32_t n = 0; n < 4; ++n) {
    const std::string name = OlderSpanName(path, n);
    std::remove(name.c_str());
    if (spans[n].empty()) continue;
    if (FILE* f = std::fopen(name.c_str(), "wb")) {
      std::fwrite(spans[n].data(), 1, spans[n].size(), f);
      std::fclose(f);
    }
  }
  QuietMediaCallback callback;  // cancels every prompt
  int code = 0;
  // With a callback every partition is opened at open time; without, only when asked for.
  ImageStore* store = ImageStoreOpenReadOnly(path.c_str(), size % 2 ? &callback : nullptr, &code);
  if (store == nullptr) return 0;
  std::uint32_t whole = 0;
  std::vector<std::uint8_t> buffer(1 << 16);
  char text[512];
  store->GetDescription(text, 100);
  store->GetDescription2(text, 400);
  for (std::uint32_t n = 1; n <= std::min<std::uint32_t>(store->GetPartitionCount(), 6); ++n) {
    if (store->OpenPartition(n, 0) != 0) continue;
    std::uint32_t spb = 0, bytes = 0;
    store->ReadBitmap(buffer.data(), static_cast<std::uint32_t>(buffer.size()), &spb, &bytes);
    store->GetPartLabel(text, 100);
    store->GetPartComment(text, 256);
    // The decoded size, as a reader of the used blocks asks for it; at most 4 MB is read.
    const std::uint64_t size = std::uint64_t{store->GetUsedBlockCount()} * store->GetSectorsPerBlock() *
                               store->GetSectorSize();
    std::uint64_t left = std::min<std::uint64_t>(size, 4u << 20);
    while (left > 0) {
      std::uint32_t done = 0;
      const auto want = static_cast<std::uint32_t>(std::min<std::uint64_t>(buffer.size(), left));
      if (store->ReadData(buffer.data(), want, &done) != 0 || done == 0) break;
      left -= std::min<std::uint64_t>(done, left);
    }
    if (left == 0) ++whole;
    store->SeekData(1000, 0);
    std::uint32_t done = 0;
    store->ReadData(buffer.data(), 4096, &done);
    store->BuildSpanTable();
  }
  for (std::uint32_t i = 0; i < 4; ++i) {
    std::uint64_t spanSize = 0;
    store->GetSpanName(i, text, sizeof text, &spanSize);
  }
  store->Release();
  return whole;
}

}  // namespace zk::imagestore::fuzz
