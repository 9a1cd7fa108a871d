/*
 * Turns the bytes of a bitmap into 0xAARRGGBB pixels. ReadWindowsBitmapFile bounds the file's
 * size, loads it whole and hands it to ReadWindowsBitmap, which does the parsing. That runs in a
 * fixed order: file header, info header, channel masks, palette, then one check of the whole pixel
 * area, after which the pixel loop reads with no further tests. paletteAt and pixelsFrom carry the
 * end of what has been used so far, so a new table in the file must advance them too. Refusals go
 * through Fail, and no partial picture is returned.
 */
#include "server/ui/bitmap_reader.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <fstream>

#include "foundation/endian.h"

using zk::LeI32;
using zk::LeU16;
using zk::LeU32;
using zk::LoadLE16;
using zk::LoadLE32;

namespace {

#pragma pack(push, 1)
// Packed so that memcpy can lay the struct over the file's bytes: bitsOffset belongs at byte 10,
// where natural alignment could move it to 12.
struct BITMAP_FILE_HEADER {
  LeU16 type;  // "BM"
  LeU32 size;
  LeU16 reserved1;
  LeU16 reserved2;
  LeU32 bitsOffset;
};
struct BITMAP_CORE_HEADER {
  LeU32 size;  // 12
  LeU16 width;
  LeU16 height;
  LeU16 planes;
  LeU16 bitCount;
};
// Holds the first 56 bytes only: longer headers are cut to this when copied, and shorter ones
// leave the mask fields at zero.
struct BITMAP_INFO_HEADER {
  LeU32 size;  // 40, 52, 56, 108 or 124
  LeI32 width;
  LeI32 height;  // negative: rows top-down
  LeU16 planes;
  LeU16 bitCount;
  LeU32 compression;
  LeU32 imageSize;
  LeI32 xPelsPerMeter;
  LeI32 yPelsPerMeter;
  LeU32 colorsUsed;
  LeU32 colorsImportant;
  // From 52 bytes on: red, green, blue masks; from 56 on: alpha mask.
  LeU32 redMask;
  LeU32 greenMask;
  LeU32 blueMask;
  LeU32 alphaMask;
};
#pragma pack(pop)
static_assert(sizeof(BITMAP_FILE_HEADER) == 14);
static_assert(sizeof(BITMAP_CORE_HEADER) == 12);
static_assert(sizeof(BITMAP_INFO_HEADER) == 56);

constexpr std::uint32_t kRgb = 0;
constexpr std::uint32_t kBitFields = 3;
constexpr std::uint32_t kAlphaBitFields = 6;

// One colour channel given by a mask: shift to its lowest bit, then scale its range to 0..255.
struct Channel {
  std::uint32_t mask = 0;
  int shift = 0;
  std::uint32_t max = 0;
  explicit Channel(std::uint32_t m) : mask(m) {
    // A zero mask has no lowest bit: countr_zero would give 32, and shifting a 32-bit value by
    // that is undefined. max stays 0 and marks the channel as absent.
    if (m == 0) return;
    shift = std::countr_zero(m);
    max = m >> shift;
  }
  // Rounds to the nearest value: mask 0x7C00 gives shift 10 and max 31, so a raw 16 becomes (16 *
  // 255 + 15) / 31 = 132. The product is 64 bits wide because a wide mask times 255 would overflow
  // 32.
  std::uint32_t Get(std::uint32_t v, std::uint32_t absent) const {
    if (max == 0) return absent;
    return static_cast<std::uint32_t>((static_cast<std::uint64_t>((v & mask) >> shift) * 255 + max / 2) / max);
  }
  // Masks must be one run of set bits.
  bool Contiguous() const { return max == 0 || (max & (max + 1)) == 0; }
};

std::optional<BITMAP_PICTURE> Fail(std::string* why, const char* text) {
  if (why) *why = text;
  return std::nullopt;
}

}  // namespace

std::optional<BITMAP_PICTURE> ReadWindowsBitmap(std::span<const std::uint8_t> bytes, std::string* why) {
  // The 4 extra bytes are the info header's own size field, which is read before the kind of
  // header is known.
  if (bytes.size() < sizeof(BITMAP_FILE_HEADER) + 4) return Fail(why, "file too short for a bitmap header");
  BITMAP_FILE_HEADER fh;
  std::memcpy(&fh, bytes.data(), sizeof fh);
  if (fh.type != 0x4D42) return Fail(why, "not a Windows bitmap (no \"BM\" signature)");
  const std::size_t infoAt = sizeof fh;
  const std::uint32_t infoSize = LoadLE32(bytes.data() + infoAt);
  // From here on infoAt + infoSize is at most bytes.size(), so the later subtractions of paletteAt
  // cannot wrap.
  if (infoSize > bytes.size() - infoAt) return Fail(why, "bitmap header runs past the end of the file");

  std::int64_t width = 0, height = 0;
  std::uint32_t bitCount = 0, compression = kRgb, colorsUsed = 0;
  std::uint32_t masks[4] = {0, 0, 0, 0};
  bool core = false;
  if (infoSize == sizeof(BITMAP_CORE_HEADER)) {
    BITMAP_CORE_HEADER ch;
    std::memcpy(&ch, bytes.data() + infoAt, sizeof ch);
    width = ch.width;
    height = ch.height;
    bitCount = ch.bitCount;
    core = true;
    if (ch.planes != 1) return Fail(why, "bitmap with more than one plane");
  } else if (infoSize == 40 || infoSize == 52 || infoSize == 56 || infoSize == 108 || infoSize == 124) {
    BITMAP_INFO_HEADER ih{};
    std::memcpy(&ih, bytes.data() + infoAt, std::min<std::size_t>(infoSize, sizeof ih));
    width = ih.width;
    height = ih.height;
    bitCount = ih.bitCount;
    compression = ih.compression;
    colorsUsed = ih.colorsUsed;
    if (ih.planes != 1) return Fail(why, "bitmap with more than one plane");
    if (infoSize >= 52) {
      masks[0] = ih.redMask;
      masks[1] = ih.greenMask;
      masks[2] = ih.blueMask;
    }
    if (infoSize >= 56) masks[3] = ih.alphaMask;
  } else {
    return Fail(why, "unknown bitmap header size");
  }

  // height is 64 bits wide, so even the lowest 32-bit value can be negated without overflow.
  const bool topDown = height < 0;
  if (topDown) height = -height;
  if (width <= 0 || height <= 0) return Fail(why, "bitmap without pixels");
  if (width > kBitmapMaxSide || height > kBitmapMaxSide) return Fail(why, "bitmap larger than 16384 pixels a side");

  std::size_t paletteAt = infoAt + infoSize;
  const bool masked = compression == kBitFields || compression == kAlphaBitFields;
  if (compression != kRgb && !masked) return Fail(why, "compressed bitmaps are not supported");
  if (masked) {
    if (bitCount != 16 && bitCount != 32) return Fail(why, "bit-field masks on a bitmap that is not 16 or 32 bits");
    // Headers of 52 bytes and more brought their masks along above; only the 40-byte one has them
    // behind it, and the palette offset moves past them.
    if (infoSize == 40) {
      // The masks follow the header: three, or four with an alpha mask.
      const std::size_t count = compression == kAlphaBitFields ? 4 : 3;
      if (bytes.size() - paletteAt < count * 4) return Fail(why, "bitmap masks run past the end of the file");
      for (std::size_t i = 0; i < count; ++i) masks[i] = LoadLE32(bytes.data() + paletteAt + i * 4);
      paletteAt += count * 4;
    }
  } else if (bitCount == 16) {
    // Uncompressed pixels have fixed layouts, which replace masks read from a longer header. The
    // zero alpha mask makes the picture opaque.
    masks[0] = 0x7C00, masks[1] = 0x03E0, masks[2] = 0x001F, masks[3] = 0;
  } else if (bitCount == 32) {
    masks[0] = 0x00FF0000, masks[1] = 0x0000FF00, masks[2] = 0x000000FF, masks[3] = 0;
  }

  // The palette of the indexed bitmaps.
  std::vector<std::uint32_t> palette;
  std::size_t pixelsFrom = paletteAt;  // the pixels start after the headers, masks and palette
  if (bitCount == 1 || bitCount == 4 || bitCount == 8) {
    const std::uint32_t most = 1u << bitCount;
    // The core header has no colour count, and a count of 0 means the full table: 16 entries at 4
    // bits.
    const std::uint32_t count = (core || colorsUsed == 0) ? most : colorsUsed;
    if (count > most) return Fail(why, "bitmap palette larger than its bit depth allows");
    const std::size_t entry = core ? 3 : 4;
    // Dividing the remaining bytes by the entry size keeps the test free of overflow.
    if (paletteAt > bytes.size() || (bytes.size() - paletteAt) / entry < count)
      return Fail(why, "bitmap palette runs past the end of the file");
    // Sized for the full bit depth, not for count, so that the pixel loop can index it with any
    // value without a check.
    palette.resize(most, 0xFF000000u);  // indices past the palette show black
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::uint8_t* p = bytes.data() + paletteAt + i * entry;
      palette[i] = 0xFF000000u | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
    }
    pixelsFrom = paletteAt + count * entry;
  } else if (bitCount != 16 && bitCount != 24 && bitCount != 32) {
    return Fail(why, "unsupported bits per pixel");
  }

  const Channel channels[4] = {Channel(masks[0]), Channel(masks[1]), Channel(masks[2]), Channel(masks[3])};
  // A run of bits shifted down is one less than a power of two, so max & (max + 1) is 0. Mask
  // 0x0A00 shifts down to 5, and 5 & 6 = 4 refuses it.
  for (const Channel& c : channels)
    if (!c.Contiguous()) return Fail(why, "bitmap mask with gaps");

  // Rows are padded to whole 32-bit units: 3 pixels of 24 bits are 72 bits, (72 + 31) / 32 = 3
  // units, 12 bytes.
  const std::uint64_t stride = (static_cast<std::uint64_t>(width) * bitCount + 31) / 32 * 4;
  const std::uint64_t need = stride * static_cast<std::uint64_t>(height);
  // The offset is compared with the size before it is subtracted, as the difference would
  // otherwise wrap. The pixel loop relies on this test alone.
  if (fh.bitsOffset < pixelsFrom || fh.bitsOffset > bytes.size() || need > bytes.size() - fh.bitsOffset)
    return Fail(why, "bitmap pixels run past the end of the file");

  BITMAP_PICTURE picture;
  picture.width = static_cast<std::uint32_t>(width);
  picture.height = static_cast<std::uint32_t>(height);
  picture.pixels.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
  const std::uint8_t* bits = bytes.data() + fh.bitsOffset;
  for (std::int64_t y = 0; y < height; ++y) {
    // Bottom-up files store the last row first, so output row 0 comes from stored row height - 1.
    const std::uint8_t* row = bits + stride * static_cast<std::uint64_t>(topDown ? y : height - 1 - y);
    std::uint32_t* out = picture.pixels.data() + static_cast<std::size_t>(y * width);
    for (std::int64_t x = 0; x < width; ++x) {
      std::uint32_t argb = 0;
      switch (bitCount) {
        // The leftmost pixel is in the highest bit: x = 0 shifts by 7, x = 7 by 0. At 4 bits the
        // even x takes the high half of the byte.
        case 1: argb = palette[(row[x >> 3] >> (7 - (x & 7))) & 1]; break;
        case 4: argb = palette[(row[x >> 1] >> ((x & 1) ? 0 : 4)) & 0x0F]; break;
        case 8: argb = palette[row[x]]; break;
        case 24: {
          const std::uint8_t* p = row + x * 3;
          argb = 0xFF000000u | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
          break;
        }
        // Only 16 and 32 bits arrive here. A missing alpha mask reads as 255, opaque, and a
        // missing colour as 0.
        default: {
          const std::uint32_t v = bitCount == 16 ? LoadLE16(row + x * 2) : LoadLE32(row + x * 4);
          argb = (channels[3].Get(v, 255) << 24) | (channels[0].Get(v, 0) << 16) | (channels[1].Get(v, 0) << 8) |
                 channels[2].Get(v, 0);
        }
      }
      out[x] = argb;
    }
  }
  return picture;
}

std::optional<BITMAP_PICTURE> ReadWindowsBitmapFile(const std::string& path, std::string* why) {
  // Opened at the end so that tellg gives the size; a failed tellg gives -1, which the range test
  // below refuses.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return Fail(why, "cannot open the file");
  const std::streamoff size = in.tellg();
  // Headers, a full palette and the largest 32-bit picture.
  constexpr std::streamoff kMostBytes = 14 + 124 + 1024 + std::streamoff{kBitmapMaxSide} * kBitmapMaxSide * 4;
  // Tested before the buffer is allocated, so an oversized file costs no memory.
  if (size < 0 || size > kMostBytes) return Fail(why, "file too large for a bitmap");
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  in.seekg(0);
  if (!in.read(reinterpret_cast<char*>(bytes.data()), size)) return Fail(why, "cannot read the file");
  return ReadWindowsBitmap(bytes, why);
}
