/*
 * Checks the LZS compressor and decompressor against each other and against streams assembled bit
 * by bit. The token helpers spell literals, back references and the end marker as strings of 0 and
 * 1, so decoding can be tested without relying on the compressor. Compressor and Decompressor each
 * own one history record, prepared once and then handed to each call; that record is what links
 * the successive pieces or slices of a stream. Pieces have to be decoded in the order they were
 * packed, starting from a freshly prepared history.
 */
#include "platform/lzs/lzs.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tests/imagestore/bit_string.h"
#include "tests/imagestore/test_data.h"

namespace zk::lzs {
namespace {

using zk::imagestore::test::Binary;
using zk::imagestore::test::BitsToBytes;
using Bytes = std::vector<std::uint8_t>;

// One object stands for one stream: the history is prepared in the constructor and not again, so a
// later Piece can refer to bytes of an earlier one. Unrelated data needs a new object.
struct Compressor {
  Bytes history = Bytes(CompressionHistorySize());
  Compressor() { PrepareCompressionHistory(history.data()); }
  Bytes Piece(const Bytes& in, std::uint32_t* result = nullptr) {
    // The worst case is all literals at 9 bits a byte, which is the input size plus an eighth; the
    // 16 spare bytes cover rounding and the end marker. An input of 1500 bytes gets 1703.
    Bytes out(in.size() + in.size() / 8 + 16);
    std::uint32_t n = static_cast<std::uint32_t>(in.size());
    std::uint32_t room = static_cast<std::uint32_t>(out.size());
    // n and room go in as the available sizes and come back as bytes read and bytes written, hence
    // the check of n and the cut of out to room.
    const std::uint32_t r = Compress(in.data(), out.data(), &n, &room, history.data(), 0);
    if (result) *result = r;
    EXPECT_EQ(r, kSuccess);
    EXPECT_EQ(n, in.size());
    out.resize(room);
    return out;
  }
};

// The buffer only grows, and each call overwrites it from its start, so references to earlier
// output have to be resolved from the history and not from the buffer.
struct Decompressor {
  Bytes history = Bytes(DecompressionHistorySize());
  Bytes buffer;
  Decompressor() { PrepareDecompressionHistory(history.data()); }
  // One call; returns the result, the bytes consumed and the output.
  std::uint32_t Call(const std::uint8_t* in, std::uint32_t inLength, Bytes& out, std::uint32_t room,
                     std::uint32_t* consumed) {
    if (buffer.size() < room) buffer.resize(room);
    std::uint32_t n = inLength, produced = room;
    const std::uint32_t r = Decompress(in, buffer.data(), &n, &produced, history.data(), 0);
    *consumed = n;
    // Output is appended after a failed call too, so a test that still needs its good output
    // passes another vector when it expects a failure.
    out.insert(out.end(), buffer.begin(), buffer.begin() + produced);
    return r;
  }
};


std::string Literal(char c) { return "0" + Binary(static_cast<std::uint8_t>(c), 8); }
// Seven offset bits reach 127 bytes back. Offset 0 is not usable here: 11 followed by seven zeros
// is the end marker.
std::string ShortString(int offset, const std::string& length) { return "11" + Binary(offset, 7) + length; }
// Eleven offset bits reach 2047 bytes back. Small offsets can be written this way as well, so the
// decoder has to take either form.
std::string LongString(int offset, const std::string& length) { return "10" + Binary(offset, 11) + length; }
const std::string kEnd = "110000000";

// Lengths from 8 up are 1111 and then groups of four bits: 1111 for each full 15, closed by a
// group below 15. Length 22 leaves 14 and gives 1111 1110; length 23 leaves 15 and needs a closing
// zero group, 1111 1111 0000. The length must be at least 2.
std::string LengthCode(int length) {
  switch (length) {
    case 2: return "00";
    case 3: return "01";
    case 4: return "10";
    case 5: return "1100";
    case 6: return "1101";
    case 7: return "1110";
    default: break;
  }
  std::string s = "1111";
  int rest = length - 8;
  for (; rest >= 15; rest -= 15) s += "1111";
  return s + Binary(static_cast<std::uint32_t>(rest), 4);
}

TEST(Lzs, DecodesHandBuiltTokenStrings) {
  std::string far = "";
  for (int i = 0; i < 200; ++i) far += Literal(static_cast<char>('a' + i % 26));
  std::string farExpected;
  for (int i = 0; i < 200; ++i) farExpected += static_cast<char>('a' + i % 26);
  struct Case {
    const char* what;
    std::string bits;
    std::string expected;
  };
  // A string may be longer than its offset and then reads bytes it has just written: after AB,
  // offset 2 with length 3 copies A, B and the new A, giving ABABA.
  std::vector<Case> cases = {
      {"literals", Literal('H') + Literal('i') + kEnd, "Hi"},
      {"overlapping string, short offset", Literal('A') + Literal('B') + ShortString(2, "01") + kEnd, "ABABA"},
      {"run of one byte", Literal('z') + ShortString(1, LengthCode(8)) + kEnd, std::string(9, 'z')},
      {"long offset form", far + LongString(200, "10") + kEnd, farExpected + farExpected.substr(0, 4)},
      {"long offset below 128", Literal('q') + Literal('r') + LongString(2, "00") + kEnd, "qrqr"},
      {"end marker alone", kEnd, ""},
  };
  // The pairs 7 and 8, 22 and 23, 37 and 38 lie on both sides of a point where the code gains a
  // group.
  for (int length : {2, 3, 4, 5, 6, 7, 8, 22, 23, 37, 38, 300}) {
    cases.push_back({"length code", Literal('x') + ShortString(1, LengthCode(length)) + kEnd,
                     std::string(static_cast<std::size_t>(length) + 1, 'x')});
  }
  for (const auto& c : cases) {
    Bytes in = BitsToBytes(c.bits);
    in.push_back(0xEE);  // a byte behind the piece is not consumed
    Decompressor d;
    Bytes out;
    std::uint32_t consumed = 0;
    EXPECT_EQ(d.Call(in.data(), static_cast<std::uint32_t>(in.size()), out, 4096, &consumed), kSuccess) << c.what;
    EXPECT_EQ(std::string(out.begin(), out.end()), c.expected) << c.what;
    // The end marker rarely ends on a byte boundary: "Hi" takes 27 bits, so its partly used fourth
    // byte has to count as consumed.
    EXPECT_EQ(consumed, in.size() - 1) << c.what;
  }
}

TEST(Lzs, RefusesMalformedStreams) {
  struct Case {
    const char* what;
    std::string bits;
    std::uint32_t room;
    std::uint32_t result;
  };
  // Offset 0 ends the stream in the short form only; in the long form it is an error.
  const Case cases[] = {
      {"string before any output", ShortString(1, "00") + kEnd, 100, kInvalidData},
      {"offset beyond the output", Literal('a') + ShortString(2, "00") + kEnd, 100, kInvalidData},
      {"long offset 0", Literal('a') + LongString(0, "00") + kEnd, 100, kInvalidData},
      {"literal past the destination", Literal('a') + Literal('b') + kEnd, 1, kDestinationFull},
      {"string past the destination", Literal('a') + ShortString(1, LengthCode(40)) + kEnd, 20, kDestinationFull},
  };
  for (const auto& c : cases) {
    const Bytes in = BitsToBytes(c.bits);
    Decompressor d;
    Bytes out;
    std::uint32_t consumed = 0;
    const std::uint32_t r = d.Call(in.data(), static_cast<std::uint32_t>(in.size()), out, c.room, &consumed);
    EXPECT_EQ(r, c.result) << c.what;
    EXPECT_NE(r & kFailureMask, 0u) << c.what;
  }
}

TEST(Lzs, RoundTripsTheInputTable) {
  for (const auto& input : zk::imagestore::test::RoundTripInputs()) {
    Compressor c;
    const Bytes packed = c.Piece(input.data);
    Decompressor d;
    Bytes out;
    std::uint32_t consumed = 0;
    // One byte of room beyond the expected size lets a surplus byte reach the comparison below
    // instead of ending the call early.
    ASSERT_EQ(d.Call(packed.data(), static_cast<std::uint32_t>(packed.size()), out,
                     static_cast<std::uint32_t>(input.data.size() + 1), &consumed),
              kSuccess)
        << input.name;
    EXPECT_EQ(consumed, packed.size()) << input.name;
    EXPECT_TRUE(out == input.data) << input.name;
  }
}

TEST(Lzs, HistoryCarriesAcrossPiecesOfOneStream) {
  const Bytes a = zk::imagestore::test::RandomBytes(1500, 3);
  Compressor c;
  const Bytes first = c.Piece(a);
  const Bytes second = c.Piece(a);  // refers back into the first piece
  // One string suffices: 13 bits for marker and offset 1500, 404 bits for length 1500 and 9 for
  // the end marker make 426 bits, or 54 bytes.
  EXPECT_LT(second.size(), 64u);

  // Both pieces back to back, then raw bytes: one call per piece, each stops at its end marker.
  Bytes stream = first;
  stream.insert(stream.end(), second.begin(), second.end());
  stream.push_back(0x55);
  Decompressor d;
  Bytes out;
  std::uint32_t consumed = 0;
  ASSERT_EQ(d.Call(stream.data(), static_cast<std::uint32_t>(stream.size()), out, 4096, &consumed), kSuccess);
  EXPECT_EQ(consumed, first.size());
  ASSERT_EQ(d.Call(stream.data() + consumed, static_cast<std::uint32_t>(stream.size() - consumed), out, 4096, &consumed),
            kSuccess);
  EXPECT_EQ(consumed, second.size());
  Bytes twice = a;
  twice.insert(twice.end(), a.begin(), a.end());
  EXPECT_EQ(out, twice);

  // A fresh history cannot resolve the second piece's references.
  Decompressor fresh;
  Bytes lost;
  EXPECT_EQ(fresh.Call(second.data(), static_cast<std::uint32_t>(second.size()), lost, 4096, &consumed), kInvalidData);
}

TEST(Lzs, AShortPieceFoundWhollyInTheHistory) {
  // The second piece's bytes all lie in the first piece: its matches end inside the history.
  const Bytes a = zk::imagestore::test::RandomBytes(100, 8);
  // At the start of the second piece these bytes lie 80 back. A short offset (9 bits), length 10
  // (8 bits) and the end marker (9 bits) make 26 bits, which fit in 4 bytes.
  const Bytes b(a.begin() + 20, a.begin() + 30);
  Compressor c;
  const Bytes first = c.Piece(a);
  const Bytes second = c.Piece(b);
  EXPECT_LE(second.size(), 4u) << "one string and the end marker";
  Decompressor d;
  Bytes out;
  std::uint32_t consumed = 0;
  ASSERT_EQ(d.Call(first.data(), static_cast<std::uint32_t>(first.size()), out, 200, &consumed), kSuccess);
  ASSERT_EQ(d.Call(second.data(), static_cast<std::uint32_t>(second.size()), out, 200, &consumed), kSuccess);
  Bytes both = a;
  both.insert(both.end(), b.begin(), b.end());
  EXPECT_EQ(out, both);
}

TEST(Lzs, DecompressionResumesAcrossSplitInput) {
  const Bytes data = zk::imagestore::test::MixedBytes(100000, 9);
  Compressor c;
  const Bytes packed = c.Piece(data);
  std::mt19937 rng(5);
  // Slices cut through tokens, so the history must also keep unfinished bits between calls. The
  // entry -1 selects random slices of 1 to 5000 bytes, repeatable through the fixed seed.
  for (int slice : {1, 2, 3, 7, 1000, -1}) {
    Decompressor d;
    Bytes out;
    std::size_t at = 0;
    while (at < packed.size()) {
      const std::size_t n = slice > 0 ? std::min<std::size_t>(slice, packed.size() - at)
                                      : std::min<std::size_t>(1 + rng() % 5000, packed.size() - at);
      std::uint32_t consumed = 0;
      ASSERT_EQ(d.Call(packed.data() + at, static_cast<std::uint32_t>(n), out, 200000, &consumed), kSuccess);
      // Without progress in each call this loop would not end.
      ASSERT_GT(consumed, 0u);
      at += consumed;
    }
    EXPECT_TRUE(out == data) << "slices of " << slice;
  }
}

TEST(Lzs, HistoryIsAPlainCopyableRecord) {
  // The older image reader keeps a copy of the history before each call and may go back to it.
  const Bytes data = zk::imagestore::test::MixedBytes(20000, 4);
  Compressor c;
  const Bytes packed = c.Piece(data);
  Decompressor d;
  Bytes out;
  std::uint32_t consumed = 0;
  ASSERT_EQ(d.Call(packed.data(), 5000, out, 100000, &consumed), kSuccess);
  const Bytes saved = d.history;
  const Bytes outSaved = out;
  Bytes tooSmall;
  EXPECT_EQ(d.Call(packed.data() + 5000, static_cast<std::uint32_t>(packed.size() - 5000), tooSmall, 10, &consumed),
            kDestinationFull);
  // The failed call has already advanced the history, so the same input can be decoded again only
  // after the saved copy is put back.
  d.history = saved;
  ASSERT_EQ(d.Call(packed.data() + 5000, static_cast<std::uint32_t>(packed.size() - 5000), out, 100000, &consumed),
            kSuccess);
  EXPECT_TRUE(out == data);
}

TEST(Lzs, CompressionFailsWhenTheDestinationIsTooSmall) {
  const Bytes data = zk::imagestore::test::RandomBytes(5000, 2);
  Bytes history(CompressionHistorySize());
  PrepareCompressionHistory(history.data());
  Bytes out(4000);
  std::uint32_t n = 5000, room = 4000;
  // Random bytes do not shrink, so 5000 of them cannot fit into 4000.
  EXPECT_EQ(Compress(data.data(), out.data(), &n, &room, history.data(), 0), kDestinationFull);
  EXPECT_LE(room, 4000u);
  EXPECT_EQ(CompressionHistorySize(), 12512u);
  EXPECT_EQ(DecompressionHistorySize(), 4704u);
}

}  // namespace
}  // namespace zk::lzs
