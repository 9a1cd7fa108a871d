// The bitmap reader against Qt's own bitmap reader on well-formed files, and against damaged and
// hostile files, which must be refused without reading past their end.
#include <QtGui/QImage>
#include <gtest/gtest.h>

#include "server/ui/bitmap_reader.h"
#include "ui_test_support.h"

using uitest::BitmapLayout;
using uitest::BuildBitmap;

namespace {

// A pseudo-random byte pattern, so that every pixel differs from its neighbours.
std::vector<std::uint8_t> Pattern(std::size_t n, std::uint32_t seed) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    // The bytes are taken from bits 16 to 23, because the low bits of such a generator repeat
    // after a few steps. The 32-bit overflow is part of the sequence, and a seed gives the same
    // bytes on every run.
    v[i] = static_cast<std::uint8_t>(seed >> 16);
  }
  return v;
}

// Builds a bitmap with a palette. A colors of 0 leaves the count in the header at 0, which means
// the full palette of 2^bits entries. For a short palette the pixel bytes are reduced modulo its
// size: with 11 colours at 4 bits the high half of a byte is 0 and the low half 0 to 10.
BitmapLayout Indexed(int width, int height, std::uint16_t bits, std::uint32_t colors) {
  BitmapLayout s;
  s.width = width;
  s.height = height;
  s.bitCount = bits;
  s.colorsUsed = colors;
  const std::uint32_t entries = colors ? colors : 1u << bits;
  s.palette = Pattern(entries * 4, bits);
  // The fourth byte of a palette entry is reserved and is set to 0.
  for (std::uint32_t i = 0; i < entries; ++i) s.palette[i * 4 + 3] = 0;
  // Rows are padded to a multiple of 4 bytes: 7 pixels of 8 bits give (56 + 31) / 32 * 4 = 8.
  const int stride = (width * bits + 31) / 32 * 4;
  s.pixels = Pattern(static_cast<std::size_t>(stride * std::abs(height)), 7 + bits);
  // Keep indices inside the palette.
  if (colors)
    for (auto& b : s.pixels) b = static_cast<std::uint8_t>(b % colors);
  return s;
}

// Builds a bitmap whose pixels hold their colours directly. A negative height stores the rows from
// the top down, so the size is taken from its absolute value.
BitmapLayout Direct(int width, int height, std::uint16_t bits) {
  BitmapLayout s;
  s.width = width;
  s.height = height;
  s.bitCount = bits;
  const int stride = (width * bits + 31) / 32 * 4;
  s.pixels = Pattern(static_cast<std::size_t>(stride * std::abs(height)), 99 + bits);
  return s;
}

// Qt scales channels narrower than 8 bits by shifting (31 -> 248); we scale to the full range
// (31 -> 255), so those differ by up to 7.
int Distance(std::uint32_t a, std::uint32_t b) {
  // The result is the largest difference in a single channel and not a sum, so a tolerance applies
  // to each channel on its own.
  int most = 0;
  for (int shift = 0; shift < 32; shift += 8)
    most = std::max(most, std::abs(static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF)));
  return most;
}

void ExpectSameAsQt(const std::vector<std::uint8_t>& file, bool compareAlpha, int tolerance) {
  std::string why;
  const std::optional<BITMAP_PICTURE> ours = ReadWindowsBitmap(file, &why);
  ASSERT_TRUE(ours.has_value()) << why;
  QImage theirs = QImage::fromData(file.data(), static_cast<int>(file.size()), "BMP");
  ASSERT_FALSE(theirs.isNull());
  // ARGB32 gives both sides the same layout, with alpha in the top byte and blue in the lowest.
  theirs = theirs.convertToFormat(QImage::Format_ARGB32);
  ASSERT_EQ(ours->width, static_cast<std::uint32_t>(theirs.width()));
  ASSERT_EQ(ours->height, static_cast<std::uint32_t>(theirs.height()));
  for (int y = 0; y < theirs.height(); ++y)
    for (int x = 0; x < theirs.width(); ++x) {
      const std::uint32_t mask = compareAlpha ? 0xFFFFFFFFu : 0x00FFFFFFu;
      // Our rows run from the top down without padding, whatever the order in the file, so y and x
      // index them directly.
      const std::uint32_t a = ours->pixels[static_cast<std::size_t>(y) * ours->width + x] & mask;
      ASSERT_LE(Distance(a, theirs.pixel(x, y) & mask), tolerance) << "pixel " << x << "," << y;
    }
}

}  // namespace

TEST(BitmapReader, ReadsWhatQtReads) {
  uitest::EnsureApp();
  struct Case {
    const char* name;
    BitmapLayout layout;
    bool alpha;
    int tolerance;
  };
  BitmapLayout core = Indexed(7, 3, 8, 0);
  // The 12-byte core header is the oldest form; its palette has no reserved byte, so that byte is
  // dropped from each entry below.
  core.headerSize = 12;
  std::vector<std::uint8_t> corePalette;  // 3 bytes an entry in the core header
  for (std::size_t i = 0; i < core.palette.size(); i += 4)
    corePalette.insert(corePalette.end(), core.palette.begin() + i, core.palette.begin() + i + 3);
  core.palette = corePalette;
  BitmapLayout topDown = Direct(5, -4, 24);
  BitmapLayout fields16 = Direct(6, 3, 16);
  // Compression 3 means uncompressed pixels whose channels are given by masks, here 5, 6 and 5
  // bits.
  fields16.compression = 3;
  fields16.masks = {0xF800, 0x07E0, 0x001F};
  BitmapLayout fields32 = Direct(4, 4, 32);
  fields32.compression = 3;
  // A header of 124 bytes has room for the masks inside it, including a fourth one for alpha, so
  // alpha is compared as well.
  fields32.headerSize = 124;
  fields32.masks = {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000};
  const Case cases[] = {
      {"1 bit", Indexed(13, 5, 1, 0), true, 0},
      {"4 bits, short palette", Indexed(9, 4, 4, 11), true, 0},
      {"8 bits, padded rows", Indexed(7, 3, 8, 0), true, 0},
      {"8 bits, core header", core, true, 0},
      {"24 bits, padded rows", Direct(5, 3, 24), true, 0},
      {"24 bits, top-down", topDown, true, 0},
      {"32 bits, alpha byte ignored", Direct(3, 2, 32), false, 0},
      {"16 bits 5-6-5 masks", fields16, true, 7},
      {"32 bits masks in a large header", fields32, true, 0},
  };
  for (const Case& c : cases) {
    // The asserts sit in a helper, so without the trace a failure would not tell which case it
    // came from.
    SCOPED_TRACE(c.name);
    ExpectSameAsQt(BuildBitmap(c.layout), c.alpha, c.tolerance);
  }
  // 16 bits without masks are 5-5-5: full channels read 255.
  BitmapLayout white = Direct(1, 1, 16);
  // The bytes are 0x7FFF, low byte first: all 15 colour bits set and the unused top bit clear. The
  // two zeros pad the row to 4 bytes.
  white.pixels = {0xFF, 0x7F, 0, 0};
  const auto picture = ReadWindowsBitmap(BuildBitmap(white));
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->pixels[0], 0xFFFFFFFFu);
}

TEST(BitmapReader, EveryTruncationIsRefused) {
  const std::vector<std::uint8_t> file = BuildBitmap(Indexed(7, 3, 8, 0));
  // The whole file has to be accepted first, or the refusals below would prove nothing about the
  // cuts.
  ASSERT_TRUE(ReadWindowsBitmap(file));
  for (std::size_t n = 0; n < file.size(); ++n) {
    // Each prefix in a buffer of its own size, so that a read past it is caught by the sanitizer.
    std::vector<std::uint8_t> prefix(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_FALSE(ReadWindowsBitmap(prefix)) << n;
  }
}

TEST(BitmapReader, DamagedHeadersAreRefusedWithAReason) {
  const std::vector<std::uint8_t> good = BuildBitmap(Indexed(7, 3, 8, 0));
  // Overwrites bytes of a good file at a file offset and keeps its length, so each case has one
  // fault. Numbers are stored low byte first: A0 86 01 00 is 100000. At 8 bytes a row, a height of
  // 50 needs 400 bytes of pixels where the file has 24. A height of -2^31 has no positive
  // counterpart in 32 bits.
  auto with = [&](std::size_t at, std::vector<std::uint8_t> bytes) {
    std::vector<std::uint8_t> f = good;
    std::copy(bytes.begin(), bytes.end(), f.begin() + static_cast<std::ptrdiff_t>(at));
    return f;
  };
  const struct {
    const char* name;
    std::vector<std::uint8_t> file;
  } cases[] = {
      {"signature", with(0, {'P', 'K'})},
      {"header size 20", with(14, {20, 0, 0, 0})},
      {"header size past the end", with(14, {0, 0, 0, 1})},
      {"width 0", with(18, {0, 0, 0, 0})},
      {"negative width", with(18, {0xFF, 0xFF, 0xFF, 0xFF})},
      {"width 100000", with(18, {0xA0, 0x86, 0x01, 0})},
      {"height of -2^31", with(22, {0, 0, 0, 0x80})},
      {"two planes", with(26, {2, 0})},
      {"7 bits per pixel", with(28, {7, 0})},
      {"run-length compressed", with(30, {1, 0, 0, 0})},
      {"palette of 257 colours", with(46, {1, 1, 0, 0})},
      {"pixels offset past the end", with(10, {0xFF, 0xFF, 0, 0})},
      {"pixels offset inside the palette", with(10, {60, 0, 0, 0})},
      {"image taller than the file", with(22, {50, 0, 0, 0})},
  };
  for (const auto& c : cases) {
    std::string why;
    EXPECT_FALSE(ReadWindowsBitmap(c.file, &why)) << c.name;
    EXPECT_FALSE(why.empty()) << c.name;
  }
  BitmapLayout gaps = Direct(2, 2, 32);
  gaps.compression = 3;
  // The first mask covers bits 12 to 15 and 20 to 23 and leaves out the four between them; the
  // other two are unbroken.
  gaps.masks = {0x00F0F000, 0x0000000F, 0x000000F0};
  std::string why;
  EXPECT_FALSE(ReadWindowsBitmap(BuildBitmap(gaps), &why));
  EXPECT_EQ(why, "bitmap mask with gaps");
}

TEST(BitmapReader, FilesAreReadWholeAndMissingOnesGiveAReason) {
  uitest::TempFolder folder;
  uitest::WriteFile(folder.File("a.zkg"), uitest::SolidBitmap(3, 2, 0x336699));
  const auto picture = ReadWindowsBitmapFile(folder.File("a.zkg"));
  ASSERT_TRUE(picture);
  // The colour is given without alpha, and the reader fills it in as 0xFF for each of the 3 x 2
  // pixels.
  EXPECT_EQ(picture->pixels, std::vector<std::uint32_t>(6, 0xFF336699u));
  std::string why;
  EXPECT_FALSE(ReadWindowsBitmapFile(folder.File("missing.zkg"), &why));
  EXPECT_EQ(why, "cannot open the file");
}
