// The console frame of zkengine: which answer a question gets, which exit status a result code
// gives, what a failure says, and the progress line.
#include <gtest/gtest.h>

#include "disk/disk_codes.h"
#include "foundation/error_mgr.h"
#include "tools/zkengine/console_frame.h"

namespace {

using zkengine::ANSWERS;
using zkengine::CONSOLE_BRIDGE;

TEST(ZkengineFrame, QuestionsTakeTheGivenAnswerElseTheDefaultButton) {
  constexpr std::uint32_t kYesNoDefaultYes = 0x4000400C, kYesNoDefaultNo = 0x2000800C, kYesNo = 0x400C & ~0x4000u;
  constexpr std::uint32_t kOkCancel = 0x40001003, kOk = 0x10001001;
  struct Case {
    std::uint32_t flags;
    ANSWERS answers;
    std::uint32_t answer;
  } cases[] = {
      {kYesNoDefaultYes, ANSWERS::Default, MB_ANSWER_YES}, {kYesNoDefaultNo, ANSWERS::Default, MB_ANSWER_NO},
      {kYesNoDefaultYes, ANSWERS::No, MB_ANSWER_NO},       {kYesNoDefaultNo, ANSWERS::Yes, MB_ANSWER_YES},
      {kYesNo, ANSWERS::Default, MB_ANSWER_YES},           {kOkCancel, ANSWERS::Default, MB_ANSWER_OK},
      {kOkCancel, ANSWERS::No, MB_ANSWER_CANCEL},          {kOkCancel, ANSWERS::Yes, MB_ANSWER_OK},
      {kOk, ANSWERS::No, MB_ANSWER_OK},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.answer, CONSOLE_BRIDGE::AnswerFor(c.flags, c.answers)) << std::hex << c.flags;
}

TEST(ZkengineFrame, ResultCodesMapToDocumentedStatuses) {
  struct Case {
    ZKRESULT code;
    int status;
  } cases[] = {{ZK_OK, 0}, {ERR_ENGINE_NO_DISKS, 3}, {ERR_USER_CANCELLED, 4}, {ERR_USER_SKIP, 4},
               {ERR_REBOOT_NEEDED, 5}, {ERR_OUT_OF_MEMORY, 1}, {2008, 1}, {zkengine::RESULT_PROBLEMS_LEFT, 6},
               {zkengine::RESULT_PARTS_LEFT_OUT, 7}};
  for (const Case& c : cases) EXPECT_EQ(c.status, zkengine::ExitStatusFor(c.code)) << c.code;
}

// A failure names its code and says what went wrong: the engine's text, else zkengine's own for
// a code the engine's texts leave empty (a shrink that the volume's contents do not fit).
TEST(ZkengineFrame, AFailureSaysWhatWentWrong) {
  struct Case {
    ZKRESULT code;
    const char* expect;
  } cases[] = {
      {714, "zkengine: resize: error 714: the HPFS volume does not fit in the new size: what it holds at or beyond "
            "the new end finds no room below it; nothing was changed\n"
            "zkengine: give a larger size; zkengine limits DISK:N shows the least the partition may become\n"},
      {ERR_INVALID_PARAMETER, "zkengine: resize: error 4: パラメータが無効です\n"},
      {3999, "zkengine: resize: error 3999\n"},  // no text anywhere: the code alone
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStderr();
    zkengine::ReportFailure("resize", c.code);
    EXPECT_EQ(c.expect, ::testing::internal::GetCapturedStderr()) << c.code;
  }
}

// The codes the layers return that the engine's text table leaves empty each say something.
TEST(ZkengineFrame, CodesWithoutAnEngineTextSaySomething) {
  const ZKRESULT codes[] = {25,  315, 316, 702, 704, 705, 706, 707, 708, 709,  712,  713,  714,  715,  716,  717, 721,
                            722, 723, 725, 726, 727, 730, 732, 733, 746, 1422, 1806, 1815, 1880, 1881, 1882, 3000,
                            3001, 3002, 3003};
  for (ZKRESULT code : codes) {
    ::testing::internal::CaptureStderr();
    zkengine::ReportFailure("work", code);
    const std::string said = ::testing::internal::GetCapturedStderr();
    const std::string head = "zkengine: work: error " + std::to_string(code) + ": ";
    EXPECT_EQ(0u, said.rfind(head, 0)) << said;
    EXPECT_GT(said.size(), head.size() + 10) << said;
  }
}

// A code whose text has places for numbers never shows a bare conversion: the numbers come from
// the last finding of that code the engine filed (a check that ended at it), else "<?>" stands
// where a number belongs.
TEST(ZkengineFrame, AFailureTextIsFilledBeforeItIsShown) {
  class QUIET : public UIBRIDGE {
   public:
    ZKRESULT HandleError(ZKERROR_HANDLE) override { return ZK_OK; }
  } quiet;
  ZKERRORMGR mgr;
  ZKERRORMGR* previous = theErrorMgr;
  theErrorMgr = &mgr;
  SetUIBridge(&quiet);
  ASSERT_EQ(ZK_OK, LogEngineError2(&mgr, 1638, 96, 5, 144, nullptr));
  ASSERT_EQ(ZK_OK, LogEngineError1(&mgr, 1486, 64, 7, nullptr));
  ASSERT_EQ(ZK_OK, LogEngineError1(&mgr, 1486, 64, 9, nullptr));
  struct Case {
    ZKRESULT code;
    const char* expect;
  } cases[] = {
      {1638, "zkengine: check: error 1638: ディレクトリバッファ情報のサイズ不良です。 ファイル5(144)\n"},
      {1486, "zkengine: check: error 1486: リダイレクションテーブル数(9)が、リダイレクション領域のサイズに対して正しくありません\n"},
      {1604, "zkengine: check: error 1604: ファイルの親にファイルがありません。 ファイル<?>(<?>)\n"},
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStderr();
    zkengine::ReportFailure("check", c.code);
    EXPECT_EQ(c.expect, ::testing::internal::GetCapturedStderr()) << c.code;
  }
  SetUIBridge(nullptr);
  theErrorMgr = previous;
}

TEST(ZkengineFrame, ProgressLineShowsRateAndTimeLeft) {
  EXPECT_EQ("  0%  0.0 MB/s", zkengine::CONSOLE_PROGRESS::FormatLine(0, 0, 0));
  // 25 % after 30 s: 90 s left; 600 MB in 30 s is 20 MB/s.
  EXPECT_EQ(" 25%  20.0 MB/s  1:30 left", zkengine::CONSOLE_PROGRESS::FormatLine(25, 600, 30));
  EXPECT_EQ("100%  10.0 MB/s", zkengine::CONSOLE_PROGRESS::FormatLine(100, 100, 10));
}

// The final line never says nothing was written when sectors were: amounts under a tenth of a MiB
// are given in KiB.
TEST(ZkengineFrame, FinalLineCountsEveryWrittenSector) {
  struct Case {
    std::uint64_t sectors;
    const char* shown;
  } cases[] = {{0, "0.0 MiB"}, {1, "0.5 KiB"}, {98, "49.0 KiB"}, {204, "102.0 KiB"}, {205, "0.1 MiB"}, {2048, "1.0 MiB"}};
  for (const Case& c : cases) {
    const std::string line = zkengine::CONSOLE_PROGRESS::FormatSummary("format", true, 1.5, 2048, c.sectors);
    EXPECT_EQ(std::string("zkengine: format: done in 1.5 s; 1.0 MiB read and ") + c.shown + " written on the disks",
              line);
  }
}

}  // namespace
