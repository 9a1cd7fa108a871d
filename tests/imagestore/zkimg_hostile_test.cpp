// The image tool on images whose records and streams disagree, or that were changed after they
// were written: it fails with 1802 and leaves no output, never writes wrong data and exits 0.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "imagestore/part_store.h"
#include "tests/imagestore/temp_folder.h"
#include "tests/imagestore/test_data.h"

namespace zk::imagestore {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::TempFolder;

int Tool(const std::string& args, std::string* output = nullptr) {
  const std::string command = std::string(ZK_TEST_BIN) + "/zkimg " + args + " 2>&1";
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return -1;
  std::string text;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof(buffer), p)) text.append(buffer, n);
  const int status = ::pclose(p);
  if (output) *output = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// What one stored partition says of itself and holds: blocks of 8 sectors, the bitmap's used
// blocks given as runs, the data the used blocks in order.
struct STORED {
  std::uint32_t sectors = 0, blocks = 0, used = 0, sectorsPerBlock = 8;
  Bytes bitmap, data;
};

STORED Sparse(std::uint32_t sectors, const std::vector<std::pair<std::uint32_t, std::uint32_t>>& runs) {
  STORED s;
  s.sectors = sectors;
  s.blocks = (sectors + 7) / 8;
  s.bitmap.assign((s.blocks + 7) / 8, 0);
  for (const auto& [first, end] : runs)
    for (std::uint32_t b = first; b < end; ++b) {
      s.bitmap[b / 8] |= static_cast<std::uint8_t>(1u << (b % 8));
      ++s.used;
    }
  s.data = test::MixedBytes(std::size_t{s.used} * 4096, 7);
  return s;
}

void Write(const std::string& path, const STORED& s) {
  int error = 0;
  PartStore* store = PartStoreCreateNew(path.c_str(), nullptr, 0, 0, 0, nullptr, &error);
  ASSERT_NE(nullptr, store) << error;
  int index = 0;
  ASSERT_EQ(0u, store->AddPartition(&index));
  store->SetPartitionType(0x83);
  store->SetFileSystemType(1);
  store->SetSectorSize(512);
  store->SetSectorsPerBlock(s.sectorsPerBlock);
  store->SetTotalSectors(s.sectors);
  store->SetBlockCount(s.blocks);
  store->SetUsedBlockCount(s.used);
  ASSERT_EQ(0u, store->CreateUbmapStream());
  if (!s.bitmap.empty()) {
    ASSERT_EQ(0u, store->WriteDataStream(s.bitmap.data(), static_cast<std::uint32_t>(s.bitmap.size())));
  }
  ASSERT_EQ(0u, store->CreateUdataStream());
  if (!s.data.empty()) {
    ASSERT_EQ(0u, store->WriteDataStream(s.data.data(), static_cast<std::uint32_t>(s.data.size())));
  }
  ASSERT_EQ(0u, store->ClosePartition());
  ASSERT_EQ(0u, store->Close());
  store->Release();
}

TEST(ImageToolExtract, StreamsThatDisagreeWithTheRecordAreRefused) {
  TempFolder folder;
  const STORED good = Sparse(1000, {{0, 125}});  // every block used, the last one cut by the end
  const struct {
    const char* what;
    std::function<void(STORED&)> change;
  } cases[] = {
      {"the record says 1 sector", [](STORED& s) { s.sectors = 1; }},
      {"the data stream one byte short", [](STORED& s) { s.data.pop_back(); }},
      {"the data stream one block long", [](STORED& s) { s.data.resize(s.data.size() + 4096, 1); }},
      {"the used count above the bitmap's", [](STORED& s) { s.used += 1; s.data.resize(s.data.size() + 4096); }},
      {"the bitmap stream short", [](STORED& s) { s.bitmap.resize(s.bitmap.size() / 2); }},
      {"no bitmap at all", [](STORED& s) { s.bitmap.clear(); }},
      {"blocks past the sectors", [](STORED& s) { s.blocks = 200; }},
      {"no blocks", [](STORED& s) { s.blocks = 0; }},
      {"sectors per block 0", [](STORED& s) { s.sectorsPerBlock = 0; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    STORED s = good;
    c.change(s);
    const std::string image = folder / "bad.zki", out = folder / "out.raw";
    fs::remove(image);
    Write(image, s);
    std::string output;
    EXPECT_EQ(1, Tool("extract " + image + " 0 " + out, &output)) << output;
    EXPECT_NE(std::string::npos, output.find("1802")) << output;
    EXPECT_FALSE(fs::exists(out));
  }
  // Nothing but the output's temporary files would be left behind.
  for (const auto& entry : fs::directory_iterator(folder.Path()))
    EXPECT_EQ(std::string::npos, entry.path().filename().string().find(".zkimg-")) << entry.path();
}

}  // namespace
}  // namespace zk::imagestore
