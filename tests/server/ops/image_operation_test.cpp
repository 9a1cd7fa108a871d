// The image operation as its factory makes it, over images the image tool made.
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "server/multicast/mc_server.h"
#include "server/ops/image_operation.h"
#include "tests/server/ops/loopback_send.h"
#include "tests/server/ops/recording_server.h"

namespace {

namespace fs = std::filesystem;

// Runs an image operation against a RECORDING_SERVER and checks what reaches the session, or which
// code comes back when a job cannot run. The fixture makes the operation and an empty directory,
// MakeSpannedImage fills that directory with span files, PrepareSend configures the operation, and
// Run does the job. The tests then take the stored profile apart as little-endian 32-bit words
// with Word.
std::uint32_t Word(const std::vector<std::uint8_t>& bytes, std::size_t n) {
  return bytes[4 * n] | bytes[4 * n + 1] << 8 | bytes[4 * n + 2] << 16 | static_cast<std::uint32_t>(bytes[4 * n + 3]) << 24;
}

class ImageOperation : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs that run side by side out of each other's directory.
    dir_ = fs::temp_directory_path() / ("zk_imgop_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    op_ = CreateImageOperation();
    ASSERT_NE(op_, nullptr);
  }
  void TearDown() override {
    if (op_) op_->Release();
    if (!HasFailure()) fs::remove_all(dir_);
  }
  // The window's steps before a send: defaults, multicast on, the image, the session.
  void PrepareSend(const std::string& image, MCSERVER* server) {
    op_->SetDefaults();
    op_->SetMulticast(true);
    ASSERT_EQ(op_->SetImageFile(image.c_str()), 0u);
    op_->SetSessionPath("Room1");
    op_->SetServer(server);
  }

  fs::path dir_;
  // The image information of a send or restore.
  CFSImageInfo* Image() { return static_cast<CFSImageInfo*>(op_->GetSourceInfo()); }

  CFSImageOperation* op_ = nullptr;
};

}  // namespace

TEST_F(ImageOperation, SendStoresTheProfileAndHandsTheSessionEverySpanFile) {
  const std::vector<std::string> spans = zktest::MakeSpannedImage(dir_, 500000, 3);
  // Three partitions of 500000 bytes, stored uncompressed at 150000 bytes a span, need at least
  // ten files; twelve are asked for because files[11] is read below.
  ASSERT_GE(spans.size(), 12u) << "the image tool made too few span files";
  RECORDING_SERVER server;
  bool imageClosed = false;
  // Sampled while the session runs, since the image's state after Run has returned would not show
  // whether the store was closed in time.
  server.onRun = [&] { imageClosed = Image()->GetPartStore() == nullptr; };
  PrepareSend(spans[0], &server);
  EXPECT_EQ(op_->GetKind(), OP_MULTICAST_SEND);
  ASSERT_EQ(op_->SelectPartition(1), 0u);
  ASSERT_EQ(op_->SelectPartition(3), 0u);
  op_->SetCustomClientMode(true);
  op_->SetOption(0x100);
  op_->SetInterfaceAddressText("10.1.2.3");
  op_->SetTimeToLive(5);

  EXPECT_EQ(op_->Run(nullptr), 0u);
  EXPECT_EQ(server.binaryName, "ImageRestoreProfileBin");
  // 100 partition words and three more make 103 words, or 412 bytes.
  ASSERT_EQ(server.binary.size(), 412u);
  std::set<std::size_t> ones;
  // Partition numbers index the words directly: selecting 1 and 3 sets words 1 and 3, and word 0
  // stays zero.
  for (std::size_t n = 0; n < 100; ++n)
    if (Word(server.binary, n)) ones.insert(n);
  EXPECT_EQ(ones, (std::set<std::size_t>{1, 3}));
  EXPECT_EQ(Word(server.binary, 100), 1u);
  EXPECT_EQ(Word(server.binary, 101), op_->GetOptions());
  EXPECT_EQ(Word(server.binary, 101) & 0x100, 0x100u);
  EXPECT_EQ(Word(server.binary, 102), 0x2206u);
  EXPECT_EQ(server.name, "Room1");
  EXPECT_EQ(server.files, spans);
  // The first span is a.zki and the second a.002, so index 11 holds a.012.
  EXPECT_EQ(server.files[11].substr(server.files[11].size() - 5), "a.012");
  EXPECT_EQ(server.iface, "10.1.2.3");
  EXPECT_EQ(server.ttl, 5);
  EXPECT_TRUE(imageClosed) << "the session must read span files the image store no longer holds open";
}

TEST_F(ImageOperation, ASendThatCannotRunAnswersAnError) {
  const std::vector<std::string> spans = zktest::MakeSpannedImage(dir_, 100000);
  ASSERT_FALSE(spans.empty());
  struct Case {
    const char* what;
    bool server, multicast, image;
    int sessionAnswer;
    ZKRESULT expected;
  } cases[] = {
      {"session could not start", true, true, true, 0, ERR_MCAST_DRIVER},
      {"no server", false, true, true, 1, ERR_MCAST_DRIVER},
      {"kind set without the multicast flag", true, false, true, 1, ERR_NOT_HANDLED},
      {"no image open", true, true, false, 1, ERR_NO_PARTITION_SELECTED},
  };
  for (const auto& c : cases) {
    RECORDING_SERVER server;
    server.answer = c.sessionAnswer;
    PrepareSend(spans[0], c.server ? &server : nullptr);
    if (!c.multicast) {
      // PrepareSend leaves the kind at OP_MULTICAST_SEND with the flag on; setting the kind again
      // once the flag is off makes the two disagree.
      op_->SetMulticast(false);
      op_->SetKind(OP_MULTICAST_SEND);
    }
    // Has to follow PrepareSend, which opens the image.
    if (!c.image) Image()->Reset();
    EXPECT_EQ(op_->Run(nullptr), c.expected) << c.what;
  }
}

TEST_F(ImageOperation, CreateAndRestoreWithoutTheImagingEngineAnswerItsCode) {
  // No disk is open in this program: neither job may report success.
  op_->SetDefaults();
  op_->SetKind(OP_CREATE_IMAGE);
  EXPECT_NE(op_->Run(nullptr), 0u);
  op_->SetKind(OP_RESTORE_IMAGE);
  EXPECT_EQ(op_->Run(nullptr), ERR_OP_NOT_AVAILABLE);
  // A multicast client has no session stream in this program.
  op_->SetMulticastClient(true);
  EXPECT_EQ(op_->ReadRestoreProfile(), ERR_MCAST_NO_RESPONSE);
}

// Only 2 and 1 select a level, 4 and 2; the other settings, null included, give 0. A leading blank
// does not matter, so " 2" still gives 4.
TEST(ImageOperationSettings, CompressionSettingMapsToTheImageLevel) {
  struct Case {
    const char* setting;
    std::uint32_t level;
  } cases[] = {{"2", 4}, {"1", 2}, {"0", 0}, {"3", 0}, {"fast", 0}, {"", 0}, {nullptr, 0}, {" 2", 4}};
  for (const auto& c : cases) EXPECT_EQ(CompressionLevelOf(c.setting), c.level) << (c.setting ? c.setting : "null");
}
