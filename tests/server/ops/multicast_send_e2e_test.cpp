// The send of an image made by the image tool, run by the image operation, reaches a test client
// byte for byte; a send whose session cannot start answers an error.
#include <gtest/gtest.h>

#include "server/ops/image_operation.h"
#include "server/ops/image_span_list.h"
#include "server/ops/multicast_send.h"
#include "tests/server/ops/loopback_send.h"

namespace {

namespace fs = std::filesystem;

// A fixture that gives each test an empty scratch directory for the image, its span files and the
// client's copy.
class MulticastSendLoopback : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time apart. An id can come round
    // again, so what an earlier process left under the same name is removed before the directory
    // is made.
    dir_ = fs::temp_directory_path() / ("zk_send_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // A failed test leaves its files in place, so the span files and the copy can still be
    // compared. A skipped test has no failure and is cleaned up like a passed one.
    if (!HasFailure()) fs::remove_all(dir_);
  }
  fs::path dir_;
};

}  // namespace

TEST_F(MulticastSendLoopback, ImageOperationSendReachesAClientByteForByte) {
  if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  const std::vector<std::string> spans = zktest::MakeSpannedImage(dir_, 1400000);
  ASSERT_GE(spans.size(), 3u) << "the image tool made too few span files";

  const auto result = zktest::RunOnLoopback(dir_, "room7", [&](MCSERVER* server, MCSERVERUI* ui) {
    CFSImageOperation* op = CreateImageOperation();
    if (!op) return ERR_OUT_OF_MEMORY;
    op->SetDefaults();
    op->SetMulticast(true);
    // Only the first span is named here, yet the comparison below covers all of them, so the
    // operation has to reach the other files from this name.
    ZKRESULT r = op->SetImageFile(spans[0].c_str());
    if (r == ZK_OK) {
      op->SelectPartition(1);
      op->SetSessionPath("room7");
      op->SetInterfaceAddressText("127.0.0.1");
      op->SetServer(server);
      op->SetServerUI(ui);
      r = op->Run(nullptr);
    }
    op->Release();
    return r;
  });
  // This comes before the assertion on childExit, which would otherwise report a refused namespace
  // as a failure.
  if (result.childExit == zktest::kNoNamespace) GTEST_SKIP() << "the kernel refuses a network namespace";
  ASSERT_EQ(result.childExit, 0);
  EXPECT_EQ(result.sent, 0u) << result.serverLog;
  EXPECT_EQ(result.clientExit, 0) << result.clientLog;
  EXPECT_EQ(result.timedOut, 0) << result.serverLog;
  std::string all;
  for (const auto& s : spans) all += " " + s;
  int status = 0;
  // The shell gives the status of the last command in the pipe, cmp, which is 0 only when the
  // joined spans and the copy match in content and length.
  zktest::RunCommand("cat" + all + " | cmp - " + (dir_ / "copy").string() + " 2>&1", &status);
  EXPECT_EQ(status, 0) << "the client's copy differs from the span files";
}

TEST_F(MulticastSendLoopback, AMissingSpanFileMakesTheSendFail) {
  const std::string image = (dir_ / "b.zki").string();
  std::ofstream(image) << "frame";
  IMAGE_SPAN_LIST list;
  ASSERT_EQ(list.Build(image, 3), 0u);  // b.002 and b.003 do not exist
  MCSERVER* server = nullptr;
  if (GetMcServer(&server) != ZK_OK) GTEST_SKIP() << "the multicast layer cannot start here";
  MULTICAST_SEND send;
  send.server = server;
  send.spanFiles = list.Names();
  send.sessionPath = "room8";
  EXPECT_EQ(SendImageToSession(send), ERR_MCAST_DRIVER);
  // Pairs with the GetMcServer that succeeded above; the skip leaves before this point with
  // nothing to give back.
  ReleaseMcServer();
}
