#include "imagestore/huff_block.h"

#include <gtest/gtest.h>

#include "tests/imagestore/bit_string.h"
#include "tests/imagestore/test_data.h"

namespace zk::imagestore {
namespace {

using test::Binary;
using test::BitsToWords;
using test::Bytes;

Bytes Encode(const Bytes& in) {
  Bytes out(in.size() * 2 + 4096);
  const std::uint32_t n = HuffBlockEncode(in.data(), static_cast<std::uint32_t>(in.size()), out.data(),
                                          static_cast<std::uint32_t>(out.size()), kHuffBlockTuning);
  out.resize(n);
  return out;
}

Bytes Decode(const Bytes& block, std::size_t expected, std::uint32_t* consumed = nullptr) {
  Bytes out(expected + kHuffBlockDecodeMargin + 1);
  const std::uint32_t n = HuffBlockDecode(block.data(), static_cast<std::uint32_t>(block.size()), out.data(),
                                          static_cast<std::uint32_t>(out.size()), consumed);
  out.resize(n);
  return out;
}

TEST(HuffBlock, RoundTripsBlocksUpToTheLibraryLimit) {
  for (const auto& input : test::RoundTripInputs()) {
    if (input.data.empty()) continue;  // an empty block decodes to 0 bytes, which reads as failure
    for (std::size_t start = 0; start < input.data.size(); start += kHuffBlockMaxInput) {
      const std::size_t n = std::min<std::size_t>(kHuffBlockMaxInput, input.data.size() - start);
      const Bytes chunk(input.data.begin() + static_cast<std::ptrdiff_t>(start),
                        input.data.begin() + static_cast<std::ptrdiff_t>(start + n));
      const Bytes block = Encode(chunk);
      ASSERT_GT(block.size(), 2u) << input.name;
      EXPECT_EQ(block.size() % 2, 0u);
      std::uint32_t consumed = 0;
      ASSERT_EQ(Decode(block, chunk.size(), &consumed), chunk) << input.name << " at " << start;
      EXPECT_EQ(consumed, block.size());
    }
  }
}

TEST(HuffBlock, EveryTuningByteGivesADecodableBlock) {
  const Bytes data = test::MixedBytes(kHuffBlockMaxInput, 3);
  for (int tuning = 0; tuning < 256; tuning += 4) {
    Bytes out(data.size() * 2);
    const std::uint32_t n = HuffBlockEncode(data.data(), static_cast<std::uint32_t>(data.size()), out.data(),
                                            static_cast<std::uint32_t>(out.size()), static_cast<std::uint8_t>(tuning));
    ASSERT_GT(n, 0u) << tuning;
    out.resize(n);
    EXPECT_EQ(Decode(out, data.size()), data) << tuning;
  }
}

// Two inputs whose blocks can be written out by hand. Both use three main symbols once each, so
// the end symbol gets the 1-bit code 0 and the other two the codes 10 and 11; both write their
// main lengths with symbols 18, 2 and 1, so the code-length code gives 18 the code 0 and 1 and 2
// the codes 10 and 11 (F = 0, L = 2).
//  - 4096 equal bytes: one literal and one match of distance 1 and length 4095 (symbol 334,
//    class 0, length extension fields 15, 255 and 3804).
//  - "am": two literals; the 11 zero lengths between them are symbol 18 with the 3-bit field 7
//    and the 7-bit field 0.
TEST(HuffBlock, EncodesHandCheckedBitStrings) {
  const std::string header = "000" "00010"              // F = 0, L = 2
                             "0000" "0010" "0010"       // lengths of symbols 0, 1, 2
                             "0000" "0000" "0001" "0000" "0000" "0000";  // lengths of symbols 16 to 21
  // A run of 4 + 7 + (the 7-bit fields) zero lengths: symbol 18 (code 0), 3-bit field 7, then the fields.
  auto zeros = [](std::vector<std::uint32_t> more) {
    std::string bits = "0" + Binary(7, 3);
    for (auto f : more) bits += Binary(f, 7);
    return bits;
  };
  struct Case {
    const char* what;
    Bytes input;
    std::string body;
  };
  const Case cases[] = {
      {"4096 equal bytes", Bytes(4096, 'a'),
       zeros({86}) + "11" + zeros({127, 98}) + "11" "10"  // 97 zeros, 2, 236 zeros, 2, 1
           + "10"                                                  // literal 'a'
           + "11" "00" "00000"                                     // symbol 334, class 0, distance 1
           + Binary(15, 4) + Binary(255, 8) + Binary(3804, 12)     // length 21 + 4074
           + "0"},                                                 // end
      {"a run of 11 zero lengths", Bytes{'a', 'm'},
       zeros({86}) + "11" + zeros({0}) + "11" + zeros({127, 87}) + "10"  // ..., 2, 11 zeros, 2, ...
           + "10" "11" "0"},                                                          // 'a', 'm', end
  };
  for (const auto& c : cases) {
    Bytes expected = {0x81, 0x00};
    const Bytes body = BitsToWords(header + c.body);
    expected.insert(expected.end(), body.begin(), body.end());
    EXPECT_EQ(Encode(c.input), expected) << c.what;
    EXPECT_EQ(Decode(expected, c.input.size()), c.input) << c.what;
  }
}

// A block made by hand: F = 7 and L = 8, so the code-length code has only symbols 8 (first list)
// and 18 (second list), each with a 1-bit code. Literals 0 to 254 and the end symbol get length 8,
// the 80 symbols between them length 0 (one symbol 18 with fields 7 and 69). Data: 'A', end.
std::string HandBlockBits(int f, int l) {
  std::string bits = Binary(static_cast<std::uint32_t>(f), 3) + Binary(static_cast<std::uint32_t>(l), 5);
  bits += "0000" "0001";                              // symbol 0: 0; symbol 8: 1
  bits += "0000" "0000" "0001" "0000" "0000" "0000";  // symbol 18: 1
  for (int i = 0; i < 255; ++i) bits += "0";          // 255 lengths of 8
  bits += "1" + Binary(7, 3) + Binary(69, 7);         // 80 zeros
  bits += "0";                                        // the end symbol: 8
  bits += Binary('A', 8) + Binary(255, 8);            // literal 'A', end (the last code of length 8)
  return bits;
}

Bytes HandBlock(int f, int l) {
  Bytes block = {0x81, 0x00};
  const Bytes body = BitsToWords(HandBlockBits(f, l));
  block.insert(block.end(), body.begin(), body.end());
  return block;
}

TEST(HuffBlock, DecoderAcceptsAndRejectsHandMadeBlocks) {
  const Bytes good = HandBlock(7, 8);
  Bytes out(64);
  std::uint32_t consumed = 0;
  ASSERT_EQ(HuffBlockDecode(good.data(), static_cast<std::uint32_t>(good.size()), out.data(), 30, &consumed), 1u);
  EXPECT_EQ(out[0], 'A');
  EXPECT_EQ(consumed, good.size());

  struct Case {
    const char* what;
    Bytes block;
    std::uint32_t destination;
  };
  Bytes badSignature = good;
  badSignature[0] = 0x80;
  Bytes truncated = good;
  truncated.resize(truncated.size() - 2);
  Bytes incomplete = HandBlock(7, 8);
  incomplete[2] ^= 0x10;  // symbol 0 gets a 1-bit code-length code too: an over-full code
  const Case cases[] = {
      {"F = 7 and L = 7", HandBlock(7, 7), 64},
      {"output 28 bytes short of the end", good, 29},
      {"wrong signature", badSignature, 64},
      {"bits past the source", truncated, 64},
      {"over-full code-length code", incomplete, 64},
      {"two bytes only", Bytes{0x81, 0x00}, 64},
  };
  for (const auto& c : cases) {
    Bytes dst(64);
    EXPECT_EQ(HuffBlockDecode(c.block.data(), static_cast<std::uint32_t>(c.block.size()), dst.data(), c.destination,
                              &consumed),
              0u)
        << c.what;
  }
}

TEST(HuffBlock, TwoBlocksInARowDecodeOneAfterTheOther) {
  const Bytes a = test::MixedBytes(30000, 11);
  const Bytes b = test::RandomBytes(5000, 12);
  Bytes stream = Encode(a);
  const std::size_t first = stream.size();
  const Bytes second = Encode(b);
  stream.insert(stream.end(), second.begin(), second.end());

  Bytes out(40000);
  std::uint32_t consumed = 0;
  ASSERT_EQ(HuffBlockDecode(stream.data(), static_cast<std::uint32_t>(stream.size()), out.data(),
                            static_cast<std::uint32_t>(out.size()), &consumed),
            a.size());
  EXPECT_EQ(consumed, first);
  EXPECT_TRUE(std::equal(a.begin(), a.end(), out.begin()));
  ASSERT_EQ(HuffBlockDecode(stream.data() + consumed, static_cast<std::uint32_t>(stream.size() - consumed), out.data(),
                            static_cast<std::uint32_t>(out.size()), &consumed),
            b.size());
  EXPECT_TRUE(std::equal(b.begin(), b.end(), out.begin()));
}

TEST(HuffBlock, SingleLiteralAndEmptyInputsGetCompleteCodes) {
  // One byte: the literal and the end symbol. Empty: the end symbol alone, paired with symbol 0.
  for (const Bytes& in : {Bytes{'A'}, Bytes{}}) {
    const Bytes block = Encode(in);
    ASSERT_GE(block.size(), 4u);
    Bytes out(64);
    std::uint32_t consumed = 0;
    EXPECT_EQ(HuffBlockDecode(block.data(), static_cast<std::uint32_t>(block.size()), out.data(), 64, &consumed),
              in.size());
    if (!in.empty()) {
      EXPECT_EQ(out[0], 'A');
    }
  }
}

TEST(HuffBlock, EncoderGivesUpWhenTheRoomIsTooSmall) {
  const Bytes data = test::RandomBytes(8192, 5);
  Bytes out(data.size());
  for (std::uint32_t room : {0u, 62u, 1000u, 8192u}) {
    EXPECT_EQ(HuffBlockEncode(data.data(), static_cast<std::uint32_t>(data.size()), out.data(), room, kHuffBlockTuning),
              0u)
        << room;
  }
}

}  // namespace
}  // namespace zk::imagestore
