// The span files as one stream: lengths and rounding, reading across files, the 16-block cache,
// and the refusal to send short packets when a file cannot be read.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/drive_map.h"
#include "foundation/endian.h"
#include "server/multicast/span_file_set.h"

namespace fs = std::filesystem;

namespace {

class SpanFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("zk_span_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A file of `size` bytes whose content depends on `seed` and the position.
  std::string Make(const std::string& name, std::size_t size, std::uint8_t seed) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>((i * 131 + seed * 7) >> 3);
    return Write(name, bytes);
  }
  std::string Write(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                 static_cast<std::streamsize>(bytes.size()));
    return path;
  }
  static std::vector<std::uint8_t> Read(const std::string& path, std::size_t from, std::size_t count) {
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(from));
    std::vector<std::uint8_t> out(count);
    in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(count));
    out.resize(static_cast<std::size_t>(in.gcount()));
    return out;
  }

  fs::path dir_;
};

}  // namespace

TEST_F(SpanFiles, EveryFileButTheLastCountsInWholeFrames) {
  std::string a = Make("img.zki", 300000, 1), b = Make("img.002", 300000, 2), c = Make("img.003", 1000, 3);
  const char* paths[] = {a.c_str(), b.c_str(), c.c_str(), nullptr};
  SpanFileSet* set = OpenSpanFileSet(paths);
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(set->total, 262144u + 262144u + 1000u);
  EXPECT_STREQ(set->entries[1].extension, "002");
  EXPECT_EQ(set->entries[2].start, 524288u);

  // A read across the first boundary takes the first file's counted bytes, then the second's.
  std::vector<std::uint8_t> got(MC_BLOCK_BYTES);
  const std::uint64_t at = 262144 - 5000;
  ASSERT_EQ(ReadSpanFileSet(set, at, got.data(), MC_BLOCK_BYTES), MC_BLOCK_BYTES);
  auto expected = Read(a, at, 5000);
  auto second = Read(b, 0, MC_BLOCK_BYTES - 5000);
  expected.insert(expected.end(), second.begin(), second.end());
  EXPECT_EQ(got, expected);
  // At the end of the stream a read is short.
  EXPECT_EQ(ReadSpanFileSet(set, set->total - 10, got.data(), 100), 10u);
  CloseSpanFileSet(set);
}

TEST_F(SpanFiles, FramesLargerThanTheUsualFollowTheImagesOwnFrameSize) {
  // Span 0 begins with a frame header that declares frames of 286720 bytes (the repair code).
  std::vector<std::uint8_t> first(2 * 286720 + 5000, 0x11);
  zk::StoreLE32(first.data(), 0x4E414324);
  zk::StoreLE32(first.data() + 4, 96);
  zk::StoreLE32(first.data() + 8, 96);
  zk::StoreLE32(first.data() + 28, 286720);
  zk::StoreLE32(first.data() + 32, 262144);
  EXPECT_EQ(SpanRoundingFromHeader(first.data(), 96), 286720u);
  std::string a = Write("rs.zki", first), b = Make("rs.002", 4000, 4);
  const char* paths[] = {a.c_str(), b.c_str(), nullptr};
  SpanFileSet* set = OpenSpanFileSet(paths);
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(set->total, 2u * 286720u + 4000u);
  CloseSpanFileSet(set);

  // Ordinary data, and a header that does not hold together, keep the usual rounding.
  std::vector<std::uint8_t> plain(96, 0);
  EXPECT_EQ(SpanRoundingFromHeader(plain.data(), plain.size()), MC_SPAN_ROUNDING);
  zk::StoreLE32(first.data() + 28, 1000);  // smaller than its data end
  EXPECT_EQ(SpanRoundingFromHeader(first.data(), 96), MC_SPAN_ROUNDING);
}

TEST_F(SpanFiles, AMissingFileStopsTheDescriptionAndNamesTheFile) {
  std::string a = Make("m.zki", 1000, 1);
  std::string missing = (dir_ / "m.002").string();
  const char* paths[] = {a.c_str(), missing.c_str(), nullptr};
  std::string error;
  EXPECT_EQ(OpenSpanFileSet(paths, &error), nullptr);
  EXPECT_NE(error.find("m.002"), std::string::npos) << error;
  const char* none[] = {nullptr};
  EXPECT_EQ(OpenSpanFileSet(none, &error), nullptr);
}

TEST_F(SpanFiles, CacheKeepsSixteenBlocksAndRestartsOutsideThem) {
  EXPECT_EQ(SplitStreamOffset(64 * MC_DATA_PAYLOAD).block, 1u);
  EXPECT_EQ(SplitStreamOffset(64 * MC_DATA_PAYLOAD).packet, 0u);
  const std::size_t size = 40 * MC_BLOCK_BYTES + 777;
  std::string a = Make("c.bin", size, 9);
  const char* paths[] = {a.c_str(), nullptr};
  SpanFileSet* set = OpenSpanFileSet(paths);
  ASSERT_NE(set, nullptr);
  READ_CACHE cache;
  std::uint8_t payload[MC_DATA_PAYLOAD];
  std::uint32_t length = 0;

  ASSERT_TRUE(cache.ReadPacketPayload(set, 0, payload, &length));
  EXPECT_EQ(length, MC_DATA_PAYLOAD);
  EXPECT_EQ(std::vector<std::uint8_t>(payload, payload + length), Read(a, 0, MC_DATA_PAYLOAD));
  ASSERT_TRUE(cache.ReadPacketPayload(set, 1100, payload, &length));
  EXPECT_EQ(cache.FirstBlock(), 17);
  EXPECT_EQ(cache.LastBlock(), 17);
  EXPECT_EQ(std::vector<std::uint8_t>(payload, payload + length), Read(a, 1100 * MC_DATA_PAYLOAD, MC_DATA_PAYLOAD));

  // Reading ahead fills the ring in order; past 16 blocks the oldest goes.
  for (int i = 0; i < 20; ++i) {
    cache.ReadAheadBlock(set);
    std::uint64_t last = static_cast<std::uint64_t>(cache.LastBlock());
    ASSERT_TRUE(cache.ReadPacketPayload(set, last * MC_BLOCK_PACKETS + 3, payload, &length));
  }
  EXPECT_EQ(cache.LastBlock(), 37);
  EXPECT_EQ(cache.FirstBlock(), 22);
  const std::uint64_t reads = cache.BlockReads();
  ASSERT_TRUE(cache.ReadPacketPayload(set, 23 * MC_BLOCK_PACKETS + 10, payload, &length));
  EXPECT_EQ(cache.BlockReads(), reads);  // from the cache
  EXPECT_EQ(std::vector<std::uint8_t>(payload, payload + length),
            Read(a, (23 * MC_BLOCK_PACKETS + 10) * MC_DATA_PAYLOAD, MC_DATA_PAYLOAD));

  // Only the stream's last packet is short.
  const std::uint64_t lastPacket = StreamPacketCount(size) - 1;
  ASSERT_TRUE(cache.ReadPacketPayload(set, lastPacket, payload, &length));
  EXPECT_EQ(length, StreamPayloadLength(size, lastPacket));
  EXPECT_LT(length, MC_DATA_PAYLOAD);
  CloseSpanFileSet(set);
}

// Packets sent again from behind the ring are read a few at a time beside it: the ring and its
// place stay, so the stream's front reads nothing twice, and a lost packet costs no whole block.
TEST_F(SpanFiles, PacketsFromBeforeTheCachedBlocksLeaveThemInPlace) {
  const std::size_t size = 40 * MC_BLOCK_BYTES;
  std::string a = Make("r.bin", size, 4);
  const char* paths[] = {a.c_str(), nullptr};
  SpanFileSet* set = OpenSpanFileSet(paths);
  ASSERT_NE(set, nullptr);
  READ_CACHE cache;
  std::uint8_t payload[MC_DATA_PAYLOAD];
  std::uint32_t length = 0;
  for (std::uint64_t block = 0; block < 30; ++block)
    ASSERT_TRUE(cache.ReadPacketPayload(set, block * MC_BLOCK_PACKETS, payload, &length));
  ASSERT_EQ(cache.FirstBlock(), 14);
  ASSERT_EQ(cache.LastBlock(), 29);
  const std::uint64_t reads = cache.BlockReads();
  struct STEP {
    std::uint64_t packet;
    std::uint64_t reads;  // reads since the ring was full
  };
  // Packet 3·64+5 brings the seven after it; 3·64+13 and a packet of block 9 are read anew; the
  // ring's first and last blocks come from the ring.
  const std::uint64_t p = 3 * MC_BLOCK_PACKETS;
  for (const STEP& s : {STEP{p + 5, 1}, STEP{p + 6, 1}, STEP{p + 12, 1}, STEP{p + 13, 2}, STEP{p + 5, 3},
                        STEP{9 * MC_BLOCK_PACKETS + 63, 4}, STEP{14 * MC_BLOCK_PACKETS, 4},
                        STEP{29 * MC_BLOCK_PACKETS + 7, 4}}) {
    SCOPED_TRACE(s.packet);
    ASSERT_TRUE(cache.ReadPacketPayload(set, s.packet, payload, &length));
    EXPECT_EQ(length, MC_DATA_PAYLOAD);
    EXPECT_EQ(std::vector<std::uint8_t>(payload, payload + length), Read(a, s.packet * MC_DATA_PAYLOAD, MC_DATA_PAYLOAD));
    EXPECT_EQ(cache.BlockReads() - reads, s.reads);
    EXPECT_EQ(cache.FirstBlock(), 14);
    EXPECT_EQ(cache.LastBlock(), 29);
  }
  // The read-ahead still follows the front, the older packets between notwithstanding.
  cache.ReadAheadBlock(set);
  EXPECT_EQ(cache.LastBlock(), 30);
  CloseSpanFileSet(set);
}

// An older packet that the file no longer holds whole is refused, never sent short; the stream's
// last packet, short by nature, goes out as it is.
TEST_F(SpanFiles, OlderPacketsAreWholeOrRefused) {
  const std::size_t size = 20 * MC_BLOCK_BYTES + 100;
  std::string a = Make("o.bin", size, 6);
  const char* paths[] = {a.c_str(), nullptr};
  SpanFileSet* set = OpenSpanFileSet(paths);
  ASSERT_NE(set, nullptr);
  READ_CACHE cache;
  std::uint8_t payload[MC_DATA_PAYLOAD];
  std::uint32_t length = 0;
  for (std::uint64_t block = 0; block <= 20; ++block)
    ASSERT_TRUE(cache.ReadPacketPayload(set, block * MC_BLOCK_PACKETS, payload, &length));
  ASSERT_EQ(cache.FirstBlock(), 5);
  const std::uint64_t last = StreamPacketCount(size) - 1;
  ASSERT_TRUE(cache.ReadPacketPayload(set, last, payload, &length));
  EXPECT_EQ(length, 100u);
  // Cut inside packet 2·64+3: the packets before it still come whole, it does not.
  fs::resize_file(a, (2 * MC_BLOCK_PACKETS + 3) * MC_DATA_PAYLOAD + 10);
  ASSERT_TRUE(cache.ReadPacketPayload(set, 2 * MC_BLOCK_PACKETS, payload, &length));
  EXPECT_EQ(length, MC_DATA_PAYLOAD);
  EXPECT_EQ(std::vector<std::uint8_t>(payload, payload + length), Read(a, 2 * MC_BLOCK_PACKETS * MC_DATA_PAYLOAD, MC_DATA_PAYLOAD));
  ASSERT_TRUE(cache.ReadPacketPayload(set, 2 * MC_BLOCK_PACKETS + 2, payload, &length));
  length = 7;
  EXPECT_FALSE(cache.ReadPacketPayload(set, 2 * MC_BLOCK_PACKETS + 3, payload, &length));
  EXPECT_EQ(length, 0u);
  CloseSpanFileSet(set);
}

TEST_F(SpanFiles, AFileThatShrinksAfterTheStartGivesNoShortPacket) {
  std::string a = Make("s.bin", 4 * MC_BLOCK_BYTES, 5);
  const char* paths[] = {a.c_str(), nullptr};
  SpanFileSet* set = OpenSpanFileSet(paths);
  ASSERT_NE(set, nullptr);
  fs::resize_file(a, MC_BLOCK_BYTES + 100);
  READ_CACHE cache;
  std::uint8_t payload[MC_DATA_PAYLOAD];
  std::uint32_t length = 0;
  EXPECT_TRUE(cache.ReadPacketPayload(set, 0, payload, &length));
  EXPECT_FALSE(cache.ReadPacketPayload(set, MC_BLOCK_PACKETS, payload, &length));
  EXPECT_EQ(length, 0u);
  CloseSpanFileSet(set);
}

TEST_F(SpanFiles, DriveLetterPathsReachTheirMappedFolder) {
  std::string a = Make("img.zki", 200000, 1), b = Make("img.002", 3000, 2);
  zk::SetDriveMap("Q=" + dir_.string());
  const char* paths[] = {"Q:\\IMG.ZKI", "Q:\\img.002", nullptr};
  SpanFileSet* set = OpenSpanFileSet(paths);
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(set->total, 131072u + 3000u);
  std::vector<std::uint8_t> got(3000);
  EXPECT_EQ(ReadSpanFileSet(set, 131072, got.data(), 3000), 3000u);
  EXPECT_EQ(got, Read(b, 0, 3000));
  CloseSpanFileSet(set);
  zk::SetDriveMap("");
}
