/*
 * Checks how messages and errors reach the user interface bridge. DisplayOnlyBridge records each
 * call of the one operation it overrides, so its other operations run the defaults of UIBRIDGE.
 * Tests that go through the error manager install it first, and the earlier bridge is back once
 * the BridgeInstall scope ends. The last test covers the fallback, which answers when nothing is
 * installed.
 */
#include "foundation/ui_bridge.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/error_mgr.h"
#include "tests/foundation/scripted_bridge.h"

namespace {

using zktest::BridgeInstall;
using zktest::ShownMessage;

// A bridge that overrides nothing but the one display operation.
struct DisplayOnlyBridge : UIBRIDGE {
  ZKRESULT ShowMessageParams(std::uint32_t code, std::uint32_t type, std::uint32_t count, MSG_PARAM p1,
                             MSG_PARAM p2) override {
    shown.push_back({code, type, count, p1, p2});
    return ZK_OK;
  }
  std::vector<ShownMessage> shown;
};

TEST(UiBridge, EveryShowMessageFormArrivesAtShowMessageParams) {
  DisplayOnlyBridge bridge;
  static const char kLine[] = "COPY A: B:";
  bridge.ShowMessage(10, 1);
  bridge.ShowMessage1(11, 2, 5u);
  bridge.ShowMessage2(12, 3, kLine, 0xFFFFFFFFu);
  // The third value is the number of parameters given; those left out arrive as the number 0.
  const std::vector<ShownMessage> expected = {
      {10, 1, 0, 0u, 0u}, {11, 2, 1, 5u, 0u}, {12, 3, 2, kLine, 0xFFFFFFFFu}};
  EXPECT_EQ(expected, bridge.shown);
}

TEST(UiBridge, TextParametersKeepTheirFullPointer) {
  static const char kText[] = "x";
  const MSG_PARAM p(kText);
  EXPECT_TRUE(p.IsText());
  EXPECT_EQ(kText, p.Text());
  EXPECT_EQ(0u, p.Number());
  // A number is kept as 32 unsigned bits, so -1 reads back as 0xFFFFFFFF. Asking a parameter for
  // the other kind gives 0 or null.
  const MSG_PARAM n(-1);
  EXPECT_TRUE(n.IsNumber());
  EXPECT_EQ(0xFFFFFFFFu, n.Number());
  EXPECT_EQ(nullptr, n.Text());
}

TEST(UiBridge, DefaultAskFixShowsTheErrorAndDeclines) {
  DisplayOnlyBridge bridge;
  BridgeInstall install(&bridge);
  ZKERRORMGR mgr;
  ZKERROR_HANDLE h = 0;
  struct Case {
    std::uint32_t severity;
    ZKRESULT expected;
  };
  // Both errors are shown and left unfixed, but only the fatal one makes LogError return a cancel.
  for (const Case& c : {Case{127, ZK_OK}, Case{ZKERROR_FATAL, ERR_USER_CANCELLED}}) {
    SCOPED_TRACE(c.severity);
    bridge.shown.clear();
    ZKERROR* e = new ENGINE_FIX_ERROR(1, 1104, c.severity, 9);
    EXPECT_EQ(c.expected, mgr.LogError(&e, &h));
    // The error's code and severity become the message's code and type, with the 9 as its single
    // parameter.
    EXPECT_EQ((std::vector<ShownMessage>{{1104, c.severity, 1, 9u, 0u}}), bridge.shown);
    ZKERRORHANDLER handler(h);
    ASSERT_NE(nullptr, handler.FixedFlag());
    EXPECT_EQ(0u, *handler.FixedFlag());
  }
}

TEST(UiBridge, TheEngineAlwaysFindsABridge) {
  UIBRIDGE* fallback = GetUIBridge();
  ASSERT_NE(nullptr, fallback);
  {
    DisplayOnlyBridge bridge;
    BridgeInstall install(&bridge);
    EXPECT_EQ(&bridge, GetUIBridge());
  }
  EXPECT_EQ(fallback, GetUIBridge());

  // With nothing installed, errors are logged and messages shown without a display.
  ZKERRORMGR mgr;
  EXPECT_EQ(ZK_OK, LogEngineError1(&mgr, 990, 96, 3, nullptr));
  EXPECT_EQ(ERR_USER_CANCELLED, LogFixableError(&mgr, 1, ZKERROR_KIND_ENGINE_FIX, 1105, 64, nullptr));
  EXPECT_EQ(ZK_OK, fallback->ShowMessage2(1, 2, "a", 3u));
  // The fallback picks neither of the buttons offered, so a caller must be ready for an answer
  // that is not yes or no.
  EXPECT_EQ(MB_ANSWER_OTHER, fallback->MessageBox("text", MB_ICON_QUESTION | MB_BUTTON_YES | MB_BUTTON_NO));
  fallback->CloseStatusBox();
  EXPECT_EQ(std::string("1.0"), fallback->GetVersionNumber());
  EXPECT_EQ(std::string("BRISKELD.EXE"), fallback->GetHelperProgramName());
  EXPECT_EQ(std::string("ZK_BATCH.ZKB"), fallback->GetBatchFileName());
  EXPECT_NE(nullptr, fallback->GetProductName());
  EXPECT_EQ(0u, fallback->Reserved15());
}

}  // namespace
