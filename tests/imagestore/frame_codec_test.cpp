/*
 * Packs test data into frames with each codec and reads it back, checking bytes, lengths and
 * behaviour on damaged input. FillFrame drives a compressor through Begin, Write, GetTotalIn and
 * Finish; ReadFrame hands the resulting buffer and both lengths to a reader's Begin and then calls
 * Read until the frame is used up. RoundTrip chains the two over as many frames as the input
 * needs. The other tests look at a single frame's layout, at reads out of order, at writes past
 * the payload, and at what zlib and Python make of the same compressed bytes.
 */
#include "imagestore/frame_codec.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <unistd.h>
#include <string>

#include "imagestore/huff_block.h"
#include "tests/imagestore/test_data.h"

namespace zk::imagestore {
namespace {

using test::Bytes;

// A filled frame with the two lengths a reader needs. logicalLength counts the input bytes it
// stands for. storedLength is what Finish returned: the payload offset where the uncompressed tail
// starts, 0 when the whole frame is raw, or kNoRawTail when there is no such tail.
struct Frame {
  Bytes buffer;  // payload, then the slack every frame buffer has
  std::uint32_t logicalLength = 0;
  std::uint32_t storedLength = 0;
};

// Fills one frame as the container does: Write until the input is used up or the frame is full.
Frame FillFrame(FrameCompressor* c, const std::uint8_t* data, std::size_t n, std::uint32_t capacity,
                std::size_t writeSize, std::size_t* taken) {
  Frame f;
  // The 0xCC fill is a marker: the slack test later looks for bytes that no longer hold it to find
  // writes beyond the permitted area.
  f.buffer.assign(capacity + kFrameBufferSlack, 0xCC);
  c->Begin(f.buffer.data(), capacity);
  std::size_t pos = 0;
  while (pos < n) {
    const std::uint32_t ask = static_cast<std::uint32_t>(std::min(writeSize, n - pos));
    // A write may be accepted in part, so the position moves by the accepted count and the
    // remainder is offered again. A null source is passed on as null, without adding an offset to
    // it.
    const std::uint32_t accepted = c->Write(data ? data + pos : nullptr, ask);
    // Since pos < n keeps the request above zero, an answer of 0 here can only mean that the frame
    // takes no more.
    if (accepted == 0) break;
    pos += accepted;
  }
  f.logicalLength = c->GetTotalIn();
  f.storedLength = c->Finish();
  // The compressor's own total must agree with the sum of the accepted counts, because readers are
  // later told this number as the logical length.
  EXPECT_EQ(f.logicalLength, pos);
  *taken = pos;
  return f;
}

// Reads the frame front to back in pieces of at most readSize. A reader that cannot go on answers
// 0, which ends the loop, and the result is cut to the bytes delivered; callers therefore
// recognise a damaged frame by a result shorter than logicalLength.
Bytes ReadFrame(FrameDecompressor* r, const Frame& f, std::uint32_t capacity, std::uint32_t readSize) {
  r->Begin(f.buffer.data(), capacity, f.logicalLength, f.storedLength);
  Bytes out(f.logicalLength);
  std::uint32_t pos = 0;
  while (pos < f.logicalLength) {
    const std::uint32_t got = r->Read(pos, out.data() + pos, std::min(readSize, f.logicalLength - pos));
    if (got == 0) break;
    pos += got;
  }
  out.resize(pos);
  return out;
}

struct Codec {
  const char* name;
  std::uint32_t nibble;  // 0: the store objects
};
const Codec kCodecs[] = {{"stored", 0}, {"lzs", CAN_COMPRESS_LZS}, {"huffman", CAN_COMPRESS_HUFFMAN},
                         {"zlib level 1", CAN_COMPRESS_ZLIB_FAST}, {"zlib level 5", CAN_COMPRESS_ZLIB}};

// Nibble 0 selects the store objects here and never reaches NewNibbleCompressor, so the codec
// table can treat uncompressed frames like the others.
CompressorRef MakeCompressor(std::uint32_t nibble, std::uint32_t capacity) {
  return CompressorRef(nibble == 0 ? NewStoreCompressor() : NewNibbleCompressor(nibble, capacity));
}
DecompressorRef MakeReader(std::uint32_t nibble, std::uint32_t capacity) {
  return DecompressorRef(nibble == 0 ? NewStoreReader() : NewNibbleReader(nibble, capacity));
}

// The whole input through as many frames as it needs, then back.
void RoundTrip(const Codec& codec, const Bytes& input, std::uint32_t capacity, std::size_t writeSize,
               std::uint32_t readSize, const std::string& what) {
  // One compressor and one reader serve all the frames of the input, so anything left over from
  // one frame that Begin fails to reset would spoil the next.
  CompressorRef c = MakeCompressor(codec.nibble, capacity);
  DecompressorRef r = MakeReader(codec.nibble, capacity);
  ASSERT_TRUE(c && r);
  Bytes back;
  std::size_t pos = 0;
  int frames = 0;
  // The body runs at least once, so that an empty input also passes through one frame with a
  // logical length of 0.
  do {
    std::size_t taken = 0;
    const Frame f = FillFrame(c.get(), input.data() + pos, input.size() - pos, capacity, writeSize, &taken);
    // A frame that takes nothing from a non-empty input would leave pos unchanged and the loop
    // would never end.
    ASSERT_TRUE(taken > 0 || input.empty()) << what;
    const Bytes out = ReadFrame(r.get(), f, capacity, readSize);
    ASSERT_EQ(out.size(), taken) << what << " frame " << frames;
    back.insert(back.end(), out.begin(), out.end());
    pos += taken;
    ++frames;
  } while (pos < input.size());
  EXPECT_TRUE(back == input) << what;
}

TEST(FrameCodec, EveryCodecRoundTripsTheInputTable) {
  for (const auto& codec : kCodecs) {
    for (const auto& input : test::RoundTripInputs()) {
      for (std::uint32_t capacity : {kPayloadCapacity, kRepairPayloadCapacity}) {
        RoundTrip(codec, input.data, capacity, 1 << 20, 1 << 20,
                  std::string(codec.name) + ", " + input.name + ", capacity " + std::to_string(capacity));
      }
    }
  }
}

TEST(FrameCodec, SmallWritesAndReadsGiveTheSameBytes) {
  const Bytes data = test::MixedBytes(400000, 21);
  for (const auto& codec : kCodecs) {
    // Write and read sizes are combined freely, so chunk borders inside a codec fall at different
    // places in the caller's pieces: 400000 bytes written 1000 at a time are, for example, read
    // back 777 at a time.
    for (std::size_t writeSize : {1000u, 4097u, 65536u}) {
      for (std::uint32_t readSize : {777u, 15384u, 60000u}) {
        RoundTrip(codec, data, kPayloadCapacity, writeSize, readSize,
                  std::string(codec.name) + " writes " + std::to_string(writeSize) + " reads " +
                      std::to_string(readSize));
      }
    }
  }
}

TEST(FrameCodec, SizesAtTheFrameLimits) {
  for (const auto& codec : kCodecs) {
    for (std::uint32_t capacity : {kPayloadCapacity, kRepairPayloadCapacity}) {
      // Random data does not shrink, so these sizes sit right at the edge of a raw frame: one byte
      // short of full, exactly full, and one byte too many, which has to spill into another frame.
      for (std::int64_t delta : {-1, 0, 1}) {
        const Bytes random = test::RandomBytes(static_cast<std::size_t>(capacity + delta), 30);
        RoundTrip(codec, random, capacity, 1 << 20, 1 << 20,
                  std::string(codec.name) + " incompressible capacity" + std::to_string(delta));
      }
    }
  }
}

TEST(FrameCodec, BackwardAndRepeatedReadsRestartTheFrame) {
  const Bytes data = test::MixedBytes(kPayloadCapacity * 3, 5);
  for (const auto& codec : kCodecs) {
    CompressorRef c = MakeCompressor(codec.nibble, kPayloadCapacity);
    DecompressorRef r = MakeReader(codec.nibble, kPayloadCapacity);
    std::size_t taken = 0;
    const Frame f = FillFrame(c.get(), data.data(), data.size(), kPayloadCapacity, 1 << 20, &taken);
    r->Begin(f.buffer.data(), kPayloadCapacity, f.logicalLength, f.storedLength);
    std::mt19937 rng(9);
    for (int i = 0; i < 60; ++i) {
      // Positions jump backward as well as forward within the frame, so the reader must be able to
      // start decoding again from the beginning and skip to the requested byte.
      const std::uint32_t pos = static_cast<std::uint32_t>(rng() % f.logicalLength);
      const std::uint32_t len = static_cast<std::uint32_t>(rng() % 70000);
      Bytes out(len);
      // Every fifth read passes a null destination: the bytes are only counted, and the returned
      // length must be the same as for a real buffer. The reads that follow show that skipping did
      // not upset the reader's position.
      const std::uint32_t got = r->Read(pos, i % 5 == 0 ? nullptr : out.data(), len);
      // A read may be short only where the frame ends. With a logical length of 100000, asking for
      // 30000 bytes at 90000 gives 10000.
      ASSERT_EQ(got, std::min(len, f.logicalLength - pos)) << codec.name;
      if (i % 5 != 0) {
        ASSERT_TRUE(std::equal(out.begin(), out.begin() + got, data.begin() + pos)) << codec.name << " at " << pos;
      }
    }
    EXPECT_EQ(r->Read(f.logicalLength, nullptr, 10), 0u) << codec.name << ": past the logical length";
    EXPECT_EQ(r->Read(f.logicalLength + 100, nullptr, 10), 0u) << codec.name;
  }
}

TEST(FrameCodec, StoredLengthValueMarksTheRawTail) {
  // A frame whose first chunk does not compress is all raw: value 0.
  const Bytes random = test::RandomBytes(kPayloadCapacity, 40);
  for (std::uint32_t nibble : {CAN_COMPRESS_LZS, CAN_COMPRESS_HUFFMAN}) {
    CompressorRef c(NewNibbleCompressor(nibble, kPayloadCapacity));
    std::size_t taken = 0;
    const Frame f = FillFrame(c.get(), random.data(), random.size(), kPayloadCapacity, 1 << 20, &taken);
    EXPECT_EQ(f.storedLength, 0u) << nibble;
    EXPECT_TRUE(std::equal(random.begin(), random.end(), f.buffer.begin())) << "raw at payload offset 0";
  }
  // Huffman: every chunk compressed gives kNoRawTail; a short last chunk is stored raw.
  const Bytes text = test::MixedBytes(kHuffBlockMaxInput * 2, 41);
  CompressorRef h(NewHuffCompressor());
  std::size_t taken = 0;
  Frame f = FillFrame(h.get(), text.data(), text.size(), kPayloadCapacity, 1 << 20, &taken);
  EXPECT_EQ(f.storedLength, kNoRawTail);
  // One full block followed by a 1000-byte chunk, so the tail that stays raw has a known length
  // and can be compared at storedLength.
  const Bytes withShortEnd = test::MixedBytes(kHuffBlockMaxInput + 1000, 41);
  f = FillFrame(h.get(), withShortEnd.data(), withShortEnd.size(), kPayloadCapacity, 1 << 20, &taken);
  ASSERT_NE(f.storedLength, kNoRawTail);
  EXPECT_TRUE(std::equal(withShortEnd.end() - 1000, withShortEnd.end(), f.buffer.begin() + f.storedLength));
  // zlib: always an offset; with less than 1024 bytes of room the rest goes in raw.
  for (std::uint32_t nibble : {CAN_COMPRESS_ZLIB_FAST, CAN_COMPRESS_ZLIB}) {
    CompressorRef z(NewNibbleCompressor(nibble, kPayloadCapacity));
    const Frame g = FillFrame(z.get(), random.data(), random.size(), kPayloadCapacity, 1 << 20, &taken);
    // This bound also gives the next check its meaning: the subtraction there is unsigned and
    // would wrap to a large number if storedLength exceeded the capacity.
    EXPECT_LE(g.storedLength, kPayloadCapacity);
    EXPECT_GE(kPayloadCapacity - g.storedLength, 1u);
    EXPECT_EQ(g.logicalLength, taken);
    DecompressorRef r(NewNibbleReader(nibble, kPayloadCapacity));
    EXPECT_TRUE(ReadFrame(r.get(), g, kPayloadCapacity, 1 << 20) ==
                Bytes(random.begin(), random.begin() + static_cast<std::ptrdiff_t>(taken)));
  }
}

TEST(FrameCodec, ZeroLengthWritesAndNullSources) {
  for (const auto& codec : kCodecs) {
    CompressorRef c = MakeCompressor(codec.nibble, kPayloadCapacity);
    Bytes buffer(kPayloadCapacity + kFrameBufferSlack);
    c->Begin(buffer.data(), kPayloadCapacity);
    // The 0 returned for an empty write is the same value that signals a full frame, so callers
    // must not ask for zero bytes when they want to know whether there is room.
    EXPECT_EQ(c->Write("x", 0), 0u) << codec.name;
    EXPECT_EQ(c->GetTotalIn(), 0u);
    // A null source stands for zero bytes.
    std::size_t taken = 0;
    // FillFrame calls Begin on another buffer although the frame started above was never finished;
    // the compressor has to drop that one and start from a total of 0.
    const Frame f = FillFrame(c.get(), nullptr, 200000, kPayloadCapacity, 50000, &taken);
    DecompressorRef r = MakeReader(codec.nibble, kPayloadCapacity);
    const Bytes out = ReadFrame(r.get(), f, kPayloadCapacity, 1 << 20);
    ASSERT_EQ(out.size(), taken) << codec.name;
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](std::uint8_t b) { return b == 0; })) << codec.name;
  }
  // Values that name no codec give a null pointer, which callers have to test before use.
  EXPECT_EQ(NewNibbleCompressor(1, kPayloadCapacity), nullptr);
  EXPECT_EQ(NewNibbleReader(6, kPayloadCapacity), nullptr);
}

TEST(FrameCodec, DamagedPayloadsGiveShortReads) {
  // A payload that is not a stream of the codec at all delivers nothing.
  const Bytes garbage(kPayloadCapacity + kFrameBufferSlack, 0xFF);
  for (const auto& codec : kCodecs) {
    // Stored frames are left out because any byte sequence is a valid payload for them.
    if (codec.nibble == 0) continue;
    DecompressorRef r = MakeReader(codec.nibble, kPayloadCapacity);
    // kNoRawTail declares the whole payload compressed; with a raw tail the reader could rightly
    // deliver some of the garbage as plain bytes.
    r->Begin(garbage.data(), kPayloadCapacity, 100000, kNoRawTail);
    Bytes out(100000);
    EXPECT_EQ(r->Read(0, out.data(), 100000), 0u) << codec.name;
  }
  // A Huffman-block frame whose second block is damaged delivers the first block only.
  const Bytes data = test::MixedBytes(kPayloadCapacity * 2, 61);
  CompressorRef c(NewHuffCompressor());
  std::size_t taken = 0;
  Frame f = FillFrame(c.get(), data.data(), data.size(), kPayloadCapacity, 1 << 20, &taken);
  // More than two full blocks of input guarantee that the block about to be damaged exists and has
  // a complete one before it.
  ASSERT_GT(taken, 2u * kHuffBlockMaxInput);
  Bytes scratch(kHuffBlockMaxInput + 64);
  std::uint32_t first = 0;
  // Decoding the first block on its own yields, through the last argument, the number of payload
  // bytes it occupies, which is also the offset of the second block.
  ASSERT_EQ(HuffBlockDecode(f.buffer.data(), kPayloadCapacity, scratch.data(), static_cast<std::uint32_t>(scratch.size()),
                            &first),
            kHuffBlockMaxInput);
  f.buffer[first] ^= 0x01;  // the second block's signature
  DecompressorRef r(NewPackedReader(PackedKind::HuffBlock, kPayloadCapacity));
  for (std::uint32_t piece : {1000u, 60000u}) {  // through the window, and decoded in place
    const Bytes out = ReadFrame(r.get(), f, kPayloadCapacity, piece);
    EXPECT_EQ(out.size(), kHuffBlockMaxInput) << piece;
    EXPECT_TRUE(std::equal(out.begin(), out.end(), data.begin())) << piece;
  }
}

TEST(FrameCodec, CompressorsStayWithinTheFrameBufferSlack) {
  const Bytes data = test::MixedBytes(kRepairPayloadCapacity * 3, 62);
  for (const auto& codec : kCodecs) {
    CompressorRef c = MakeCompressor(codec.nibble, kRepairPayloadCapacity);
    std::size_t taken = 0;
    const Frame f = FillFrame(c.get(), data.data(), data.size(), kRepairPayloadCapacity, 70000, &taken);
    // Huffman compression may use kHuffWorkRoom bytes past the capacity as working space; the
    // other codecs must leave everything from the capacity onward untouched.
    const std::size_t limit = kRepairPayloadCapacity + (codec.nibble == CAN_COMPRESS_HUFFMAN ? kHuffWorkRoom : 0);
    EXPECT_TRUE(std::all_of(f.buffer.begin() + static_cast<std::ptrdiff_t>(limit), f.buffer.end(),
                            [](std::uint8_t b) { return b == 0xCC; }))
        << codec.name;
  }
}

// Whatever the data and the sizes of the writes, a zlib frame's payload holds all its input: no
// compressed output may stay inside zlib when the frame's room runs out.
TEST(FrameCodec, DeflateFramesNeverLoseOutputAtTheEndOfTheRoom) {
  std::mt19937 rng(77);
  for (int round = 0; round < 40; ++round) {
    Bytes data;
    while (data.size() < 500000) {
      // Runs of 1 to 30000 bytes, either random or mixed, make the compression ratio change within
      // a frame, so the room runs out at many different states of the compressor. The fixed seed
      // makes a failing round repeatable.
      const std::size_t n = 1 + rng() % 30000;
      const Bytes part = rng() % 2 ? test::RandomBytes(n, rng()) : test::MixedBytes(n, rng());
      data.insert(data.end(), part.begin(), part.end());
    }
    const std::uint32_t nibble = round % 2 ? CAN_COMPRESS_ZLIB : CAN_COMPRESS_ZLIB_FAST;
    const std::size_t writeSize = 1 + rng() % 100000;
    RoundTrip(Codec{"zlib", nibble}, data, kPayloadCapacity, writeSize, 1 << 20, "round " + std::to_string(round));
  }
}

// The process id in the name keeps test runs that execute at the same time from overwriting each
// other's files.
std::string TempPath(const std::string& name) {
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir ? dir : "/tmp") + "/zk-codec-" + std::to_string(::getpid()) + "-" + name;
}

// Returns a command that has proved able to import zlib, or an empty string when neither candidate
// does; the caller then skips its test instead of failing.
std::string Python() {
  if (std::system("/usr/bin/python3 -c 'import zlib' >/dev/null 2>&1") == 0) return "/usr/bin/python3";
  if (std::system("python3 -c 'import zlib' >/dev/null 2>&1") == 0) return "python3";
  return "";
}

// zlib payloads read by another implementation: Python's zlib module inflates the compressed part
// of every frame (one process for all of them).
TEST(FrameCodec, PythonZlibReadsDeflatePayloads) {
  const std::string python = Python();
  if (python.empty()) GTEST_SKIP() << "python3 with its zlib module is not available";
  const Bytes data = test::MixedBytes(600000, 90);
  struct Written {
    Frame frame;
    std::size_t start, taken;
    std::string in, out;
  };
  std::vector<Written> frames;
  std::string args;
  for (std::uint32_t nibble : {CAN_COMPRESS_ZLIB_FAST, CAN_COMPRESS_ZLIB}) {
    CompressorRef c(NewNibbleCompressor(nibble, kRepairPayloadCapacity));
    for (std::size_t pos = 0; pos < data.size();) {
      Written w;
      // Each frame is packed as a zlib stream of its own, so Python can inflate every file without
      // the ones before it.
      w.frame = FillFrame(c.get(), data.data() + pos, data.size() - pos, kRepairPayloadCapacity, 70000, &w.taken);
      w.start = pos;
      w.in = TempPath(std::to_string(frames.size()) + ".z");
      w.out = TempPath(std::to_string(frames.size()) + ".raw");
      // Only the storedLength compressed bytes are written, without the raw tail. The temporary
      // stream is destroyed at the end of the statement, which closes the file before Python opens
      // it.
      std::ofstream(w.in, std::ios::binary)
          .write(reinterpret_cast<const char*>(w.frame.buffer.data()), w.frame.storedLength);
      args += " " + w.in + " " + w.out;
      pos += w.taken;
      frames.push_back(std::move(w));
    }
  }
  // The arguments come in pairs, input then output. A decompressobj is used because it returns
  // what it has even if the stream carries no end marker, whereas zlib.decompress raises an error
  // on an incomplete stream.
  const std::string cmd = python +
                          " -c \"import zlib,sys\n"
                          "a=sys.argv[1:]\n"
                          "for i in range(0,len(a),2): open(a[i+1],'wb').write(zlib.decompressobj().decompress(open(a[i],'rb').read()))\"" +
                          args;
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  for (const auto& w : frames) {
    std::ifstream result(w.out, std::ios::binary);
    Bytes inflated((std::istreambuf_iterator<char>(result)), std::istreambuf_iterator<char>());
    // Must hold before the tail is appended: the tail's length is taken minus the inflated size,
    // and that unsigned difference would wrap if Python had produced more.
    ASSERT_LE(inflated.size(), w.taken);
    // What Python inflates, then the raw tail, is the frame's input.
    const auto tail = w.frame.buffer.begin() + w.frame.storedLength;
    inflated.insert(inflated.end(), tail, tail + static_cast<std::ptrdiff_t>(w.taken - inflated.size()));
    EXPECT_TRUE(std::equal(inflated.begin(), inflated.end(), data.begin() + static_cast<std::ptrdiff_t>(w.start)))
        << "frame at " << w.start;
    std::remove(w.in.c_str());
    std::remove(w.out.c_str());
  }
}

// The zlib reader checks a frame's two header bytes itself and inflates the rest raw. Whatever the
// header, it must deliver exactly what zlib delivers reading the same payload whole.
TEST(FrameCodec, ZlibHeadersReadAsZlibReadsThem) {
  Bytes data = test::RandomBytes(4096, 71);
  data.insert(data.end(), data.begin(), data.end());  // the second half refers 4 KiB back
  z_stream z{};
  // Negative window bits make zlib write raw deflate data without a header, so each case below can
  // put its own two bytes in front of the same stream.
  ASSERT_EQ(deflateInit2(&z, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  Bytes deflated(16384);
  z.next_in = data.data();
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = deflated.data();
  z.avail_out = static_cast<uInt>(deflated.size());
  // A sync flush pushes out all pending output to a byte boundary but writes no final block, so
  // the stream can be read in full although it has no end.
  ASSERT_EQ(deflate(&z, Z_SYNC_FLUSH), Z_OK);
  deflated.resize(deflated.size() - z.avail_out);
  deflateEnd(&z);

  // Keeps the top three bits of flg and fills the low five so that cmf * 256 + flg is a multiple
  // of 31, as the zlib format demands. For 0x78 and 0xC0 the sum is 30912, which leaves 5, so 26
  // is added and flg becomes 0xDA. The outer remainder turns an addition of 31 into 0 when the sum
  // already divides evenly.
  auto withCheck = [](std::uint8_t cmf, std::uint8_t flg) {
    flg = static_cast<std::uint8_t>(flg & 0xE0);
    return std::pair<std::uint8_t, std::uint8_t>{cmf, static_cast<std::uint8_t>(flg + (31 - (cmf * 256u + flg) % 31) % 31)};
  };
  const struct {
    const char* what;
    std::pair<std::uint8_t, std::uint8_t> header;
    // Whether the complete data is expected. The 1 KiB window case is true although the stream
    // refers 4096 bytes back, further than its header declares.
    bool whole;
  } cases[] = {
      {"the header the writer makes", {0x78, 0x01}, true},
      {"any compression level", withCheck(0x78, 0xC0), true},
      {"a 1 KiB window", withCheck(0x28, 0x00), true},
      {"check bits wrong", {0x78, 0x02}, false},
      {"not deflate", withCheck(0x77, 0x00), false},
      {"a window beyond 32 KiB", withCheck(0x88, 0x00), false},
      {"a preset dictionary", withCheck(0x78, 0x20), false},
  };
  DecompressorRef reader = MakeReader(CAN_COMPRESS_ZLIB_FAST, kPayloadCapacity);
  for (const auto& c : cases) {
    Frame f;
    f.buffer.assign(kPayloadCapacity + kFrameBufferSlack, 0);
    f.buffer[0] = c.header.first;
    f.buffer[1] = c.header.second;
    std::copy(deflated.begin(), deflated.end(), f.buffer.begin() + 2);
    f.logicalLength = static_cast<std::uint32_t>(data.size());
    // The compressed part, header included, ends here, so a reader must not take the zero bytes
    // behind it for deflate data.
    f.storedLength = static_cast<std::uint32_t>(deflated.size() + 2);

    // What zlib itself makes of the payload.
    z_stream in{};
    // Plain inflateInit expects a zlib header and judges it itself, which makes the library the
    // reference for the accepted and the rejected cases alike.
    ASSERT_EQ(inflateInit(&in), Z_OK);
    Bytes expected(data.size());
    in.next_in = f.buffer.data();
    in.avail_in = f.storedLength;
    in.next_out = expected.data();
    in.avail_out = static_cast<uInt>(expected.size());
    // The result code is not examined; what counts is the number of bytes produced, taken from
    // avail_out, which stays at the full size when the header is refused.
    inflate(&in, Z_SYNC_FLUSH);
    expected.resize(expected.size() - in.avail_out);
    inflateEnd(&in);

    const Bytes got = ReadFrame(reader.get(), f, kPayloadCapacity, 65536);
    // The table fixes the outcome for each header, and the comparison after it also requires the
    // same bytes as zlib when a stream is delivered only in part or not at all.
    EXPECT_EQ(got == data, c.whole) << c.what;
    EXPECT_TRUE(got == expected) << c.what << ": " << got.size() << " bytes, zlib gives " << expected.size();
  }
}

}  // namespace
}  // namespace zk::imagestore
