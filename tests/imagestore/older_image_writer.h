// A writer of older-format images, for tests only: fixtures covering every data code, data split
// over span files, updated records, records kept in span 0, early 512-byte headers and protected
// partitions. Fields are placed by their byte offsets, independently of the reader's record types.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "imagestore/huff_block.h"
#include "imagestore/older_password.h"
#include "platform/lzs/lzs.h"

namespace zk::imagestore::test {

struct OlderPartSpec {
  std::vector<std::uint8_t> bitmap;  // one bit per block
  std::vector<std::uint8_t> data;    // the used blocks, decoded
  std::uint32_t code = 0;            // compression code; 0 stores the data as they are
  bool compressBitmap = false;
  std::uint32_t password = 0;        // check value; 0 = none
  std::uint32_t recordMagic = 0x14378314;
  std::uint32_t partitionType = 6;
  std::uint32_t fileSystem = 1;
  std::uint32_t sectorsPerBlock = 8;
  std::uint32_t bytesPerSector = 512;
  std::uint32_t blockCount = 0;
  std::uint32_t usedBlocks = 0;
  std::uint32_t extraFlags = 0;      // 0x004 logical, 0x100 active, 0x200 hidden, 0x800
  std::uint16_t year = 2001;
  std::uint8_t month = 7;
  std::uint8_t day = 14;
  std::uint32_t startSector = 63;
  std::uint32_t diskSignature = 0xC0FFEE11;
  std::string label = "DATA";
  std::string comment = "stored by a test";
};

struct OlderUpdate {
  std::uint32_t partition;  // from 1
  std::string label;
};

struct OlderImageSpec {
  std::vector<OlderPartSpec> parts;
  std::uint32_t imageId = 0x5EED1234;
  std::uint32_t headerMagic = 0x12268977;
  bool earlyHeader = false;     // a 512-byte header of version 0: no record copies
  bool recordsInSpan0 = false;  // record copies (and updates) kept in span 0
  std::uint64_t spanLimit = 0;  // most bytes in one span file; 0 = no limit
  std::vector<OlderUpdate> updates;
  std::uint32_t readerVersion = 1;
  std::string description = "older test image";
  std::string description2 = "second description text";
};

namespace older_writer {

inline void Put32(std::uint8_t* at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void PutText(std::uint8_t* at, const std::string& text, std::size_t field) {
  std::memcpy(at, text.data(), std::min(text.size(), field - 1));
}

inline std::vector<std::uint8_t> Zlib(const std::vector<std::uint8_t>& in, int level) {
  uLongf n = compressBound(static_cast<uLong>(in.size()));
  std::vector<std::uint8_t> out(n);
  compress2(out.data(), &n, in.data(), static_cast<uLong>(in.size()), level);
  out.resize(n);
  return out;
}

// LZS pieces of 64 KB: one history through the data, or a fresh one per piece (segments).
inline std::vector<std::uint8_t> Lzs(const std::vector<std::uint8_t>& in, bool segments) {
  std::vector<std::uint8_t> history(lzs::CompressionHistorySize()), out;
  lzs::PrepareCompressionHistory(history.data());
  std::vector<std::uint8_t> piece(65536 * 2 + 64);
  for (std::size_t at = 0; at < in.size(); at += 65536) {
    if (segments) lzs::PrepareCompressionHistory(history.data());
    std::uint32_t n = static_cast<std::uint32_t>(std::min<std::size_t>(65536, in.size() - at));
    std::uint32_t room = static_cast<std::uint32_t>(piece.size());
    lzs::Compress(in.data() + at, piece.data(), &n, &room, history.data(), 0);
    out.insert(out.end(), piece.begin(), piece.begin() + room);
  }
  return out;
}

inline std::vector<std::uint8_t> Huffman(const std::vector<std::uint8_t>& in) {
  std::vector<std::uint8_t> out, block(2 * kHuffBlockMaxInput + 4096);
  for (std::size_t at = 0; at < in.size(); at += kHuffBlockMaxInput) {
    const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(kHuffBlockMaxInput, in.size() - at));
    const std::uint32_t size = HuffBlockEncode(in.data() + at, n, block.data(), static_cast<std::uint32_t>(block.size()),
                                               kHuffBlockTuning);
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(out.size()), block.begin(), block.begin() + size);
  }
  return out;
}

inline std::vector<std::uint8_t> StoredData(const OlderPartSpec& p) {
  std::vector<std::uint8_t> plain = p.data;
  ScrambleOlderData(p.password, 0, 0, plain.data(), plain.size());
  if (p.code == 0) return plain;
  if (p.code <= 8) return Zlib(plain, static_cast<int>(p.code));
  if (p.code >= 100 && p.code <= 105) return Lzs(plain, false);
  if (p.code >= 300 && p.code <= 305) return Lzs(plain, true);
  if (p.code >= 200 && p.code <= 209) return Huffman(plain);
  return plain;  // an unknown code: stored bytes as they are
}

}  // namespace older_writer

// Where the writer put things, for tests that damage an image on purpose.
struct OlderLayout {
  std::vector<std::string> spans;  // file names by span number (span 0 empty when absent)
  struct Place {
    std::uint32_t span;
    std::uint64_t offset;
  };
  std::vector<Place> records;      // each partition's record
  std::vector<std::uint64_t> storedData;  // stored data bytes per partition
};

// The span file names: path itself, then path with its short extension replaced by .002, .003...
inline std::string OlderTestSpanName(const std::string& path, std::uint32_t span) {
  if (span == 1) return path;
  const std::size_t dot = path.find_last_of('.');
  const std::size_t slash = path.find_last_of('/');
  std::string base = path;
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash) && path.size() - dot - 1 <= 3)
    base = path.substr(0, dot);
  if (span == 0) return base + ".ZKU";
  char number[16];
  std::snprintf(number, sizeof number, ".%03u", span);
  return base + number;
}

inline OlderLayout WriteOlderImage(const std::string& path, const OlderImageSpec& spec) {
  using namespace older_writer;
  const std::uint32_t count = static_cast<std::uint32_t>(spec.parts.size());
  const std::uint32_t updates = static_cast<std::uint32_t>(spec.updates.size());
  const bool updatesInHeader = !spec.recordsInSpan0;
  const std::uint32_t headerSize =
      spec.earlyHeader ? 512 : 2048 + 512 * count + (updatesInHeader ? 512 * updates : 0);
  std::vector<std::vector<std::uint8_t>> spans(2);
  spans[1].assign(headerSize, 0);
  OlderLayout layout;
  std::vector<std::vector<std::uint8_t>> records(count);
  struct Patch {
    std::uint32_t span;
    std::uint64_t offset;
  };
  std::vector<std::vector<Patch>> recordPlaces(count);  // every copy of each record in the spans

  auto room = [&](std::size_t span) -> std::uint64_t {
    if (spec.spanLimit == 0) return ~std::uint64_t{0};
    return spec.spanLimit > spans[span].size() ? spec.spanLimit - spans[span].size() : 0;
  };
  for (std::uint32_t i = 0; i < count; ++i) {
    const OlderPartSpec& p = spec.parts[i];
    const std::vector<std::uint8_t> bitmap = p.compressBitmap ? Zlib(p.bitmap, 6) : p.bitmap;
    const std::vector<std::uint8_t> data = StoredData(p);
    layout.storedData.push_back(data.size());
    std::vector<std::uint8_t>& r = records[i];
    r.assign(512, 0);
    Put32(&r[0], p.recordMagic);
    Put32(&r[4], 512);
    Put32(&r[8], spec.earlyHeader ? 0 : spec.imageId);  // an early header has no identifier
    Put32(&r[16], p.partitionType);
    Put32(&r[20], p.fileSystem);
    Put32(&r[24], p.blockCount * p.sectorsPerBlock);
    Put32(&r[28], p.sectorsPerBlock);
    Put32(&r[32], p.blockCount);
    Put32(&r[36], p.bytesPerSector);
    r[40] = static_cast<std::uint8_t>(p.year);
    r[41] = static_cast<std::uint8_t>(p.year >> 8);
    r[42] = p.month;
    r[43] = p.day;
    Put32(&r[48], static_cast<std::uint32_t>(bitmap.size()));
    Put32(&r[52], static_cast<std::uint32_t>(data.size()));
    Put32(&r[56], (p.code ? 0x01u : 0u) | (p.compressBitmap ? 0x02u : 0u) | p.extraFlags);
    Put32(&r[60], p.code);
    r[64] = 'C';
    Put32(&r[68], p.usedBlocks * p.sectorsPerBlock);
    Put32(&r[72], p.usedBlocks);
    Put32(&r[76], 2);
    Put32(&r[88], 0x88);
    Put32(&r[92], MaskOlderPassword(p.password));
    Put32(&r[96], static_cast<std::uint32_t>(static_cast<std::uint64_t>(data.size()) >> 32));
    Put32(&r[100], 0x1111);
    Put32(&r[104], 0x2222);
    Put32(&r[108], 32);
    PutText(&r[112], p.label, 100);
    PutText(&r[212], p.comment, 256);
    Put32(&r[476], p.startSector);
    Put32(&r[508], p.diskSignature);

    // The record and bitmap stay together in one span; the data may run on.
    std::size_t span = spans.size() - 1;
    if (room(span) < 512 + bitmap.size() + 1) {
      spans.emplace_back();
      span = spans.size() - 1;
    }
    layout.records.push_back({static_cast<std::uint32_t>(span), spans[span].size()});
    recordPlaces[i].push_back({static_cast<std::uint32_t>(span), spans[span].size()});
    spans[span].insert(spans[span].end(), r.begin(), r.end());
    spans[span].insert(spans[span].end(), bitmap.begin(), bitmap.end());
    std::size_t at = 0;
    for (;;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(room(span), data.size() - at));
      spans[span].insert(spans[span].end(), data.begin() + static_cast<std::ptrdiff_t>(at),
                         data.begin() + static_cast<std::ptrdiff_t>(at + n));
      at += n;
      if (at == data.size()) break;
      spans.emplace_back();
      span = spans.size() - 1;
      recordPlaces[i].push_back({static_cast<std::uint32_t>(span), 0});
      spans[span].assign(512, 0);
    }
  }
  // Flags and continuation records, now that the layout is known.
  for (std::uint32_t i = 0; i < count; ++i) {
    const auto& places = recordPlaces[i];
    std::vector<std::uint8_t>& r = records[i];
    const bool split = places.size() > 1;
    std::uint32_t flags = r[56] | r[57] << 8;
    if (split) flags |= 0x08;
    Put32(&r[56], flags);
    for (std::size_t k = 0; k < places.size(); ++k) {
      std::vector<std::uint8_t> copy = r;
      if (k > 0) {
        Put32(&copy[48], 0);  // a continuation carries no bitmap
        if (k + 1 == places.size()) Put32(&copy[56], flags | 0x10);
      }
      std::memcpy(spans[places[k].span].data() + places[k].offset, copy.data(), 512);
    }
  }
  // The header of span 1 and its record copies.
  std::uint8_t* h = spans[1].data();
  Put32(h + 0, spec.headerMagic);
  Put32(h + 4, headerSize);
  Put32(h + 8, count);
  PutText(h + 12, spec.description, 100);
  PutText(h + 112, spec.description2, 400);
  const std::uint32_t spanCount = static_cast<std::uint32_t>(spans.size() - 1);
  std::vector<std::uint8_t> copies(512 * (count + updates), 0);
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint8_t* c = copies.data() + 512 * i;
    std::memcpy(c, records[i].data(), 512);
    Put32(c + 80, layout.records[i].span);
    Put32(c + 84, static_cast<std::uint32_t>(layout.records[i].offset));
  }
  for (std::uint32_t k = 0; k < updates; ++k) {
    const std::uint32_t i = spec.updates[k].partition - 1;
    std::uint8_t* u = copies.data() + 512 * (count + k);
    std::memcpy(u, records[i].data(), 512);
    std::memset(u + 112, 0, 100);
    PutText(u + 112, spec.updates[k].label, 100);
    Put32(u + 468, layout.records[i].span);
    Put32(u + 472, static_cast<std::uint32_t>(layout.records[i].offset));
  }
  if (!spec.earlyHeader) {
    Put32(h + 512, spec.imageId);
    Put32(h + 516, spanCount);
    Put32(h + 2020, 2);
    Put32(h + 2024, spec.readerVersion);
    h[2028] = spec.recordsInSpan0 ? 1 : 0;
    Put32(h + 2032, updates);
    if (spec.recordsInSpan0) {
      // Span 1 keeps stale copies; the ones in span 0 count.
      for (std::uint32_t i = 0; i < count; ++i) {
        std::memcpy(h + 2048 + 512 * i, copies.data() + 512 * i, 512);
        std::memset(h + 2048 + 512 * i + 112, 0, 100);
        PutText(h + 2048 + 512 * i + 112, "stale copy", 100);
      }
      spans[0].assign(2048, 0);
      Put32(spans[0].data(), 0x12268979);
      Put32(spans[0].data() + 4, static_cast<std::uint32_t>(2048 + copies.size()));
      Put32(spans[0].data() + 8, count);
      Put32(spans[0].data() + 512, spec.imageId);
      spans[0].insert(spans[0].end(), copies.begin(), copies.end());
    } else {
      std::memcpy(h + 2048, copies.data(), copies.size());
    }
  }
  layout.spans.resize(spans.size());
  for (std::uint32_t s = 0; s < spans.size(); ++s) {
    if (s == 0 && spans[0].empty()) continue;
    layout.spans[s] = OlderTestSpanName(path, s);
    std::ofstream(layout.spans[s], std::ios::binary)
        .write(reinterpret_cast<const char*>(spans[s].data()), static_cast<std::streamsize>(spans[s].size()));
  }
  return layout;
}

// A partition of used blocks with a bitmap that marks them, every third block free.
inline OlderPartSpec MakeOlderPart(std::uint32_t usedBlocks, std::uint32_t code, const std::vector<std::uint8_t>& data) {
  OlderPartSpec p;
  p.code = code;
  p.usedBlocks = usedBlocks;
  p.blockCount = usedBlocks + usedBlocks / 2 + 1;
  p.bitmap.assign((p.blockCount + 7) / 8, 0);
  std::uint32_t marked = 0;
  for (std::uint32_t b = 0; b < p.blockCount && marked < usedBlocks; ++b) {
    if (b % 3 == 2 && p.blockCount - b > usedBlocks - marked) continue;
    p.bitmap[b / 8] |= static_cast<std::uint8_t>(1u << (b % 8));
    ++marked;
  }
  p.data = data;
  return p;
}

}  // namespace zk::imagestore::test
