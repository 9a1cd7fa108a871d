#include "foundation/progress.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

class FAKE_CLOCK : public PROGRESS_CLOCK {
 public:
  std::uint32_t MinuteSecond() override { return minuteSecond; }
  std::uint32_t UnixSeconds() override { return unixSeconds; }
  std::uint32_t minuteSecond = 600;  // 10 minutes past the hour
  std::uint32_t unixSeconds = 1'700'000'000;
};

struct CALL {
  std::uint32_t kind, cancel;
  std::uintptr_t a;
  std::uint32_t b, c;
  bool operator==(const CALL&) const = default;
};

// A user interface that records every call and answers as the test says.
class RECORDING_INFO : public PROGRESS_INFO {
 public:
  std::uint32_t Callback(std::uint32_t kind, std::uint32_t cancel, std::uintptr_t a, std::uint32_t b,
                         std::uint32_t c) override {
    calls.push_back({kind, cancel, a, b, c});
    if (kind == PROGRESS_KIND_POLL) return pollAnswer;
    if (kind == PROGRESS_KIND_CHANGED) return reportAnswer;
    if (kind == PROGRESS_KIND_DATA) return dataAnswer;
    return 0;
  }
  std::size_t Count(std::uint32_t kind) const {
    std::size_t n = 0;
    for (const CALL& c : calls) n += c.kind == kind;
    return n;
  }
  std::vector<CALL> calls;
  std::uint32_t pollAnswer = 0, reportAnswer = 0, dataAnswer = 0;
};

std::string TestTexts(std::uint32_t id) { return "text " + std::to_string(id); }

class Progress : public ::testing::Test {
 protected:
  void SetUp() override {
    SetProgressClock(&clock_);
    SetProgressTextLookup(&TestTexts);
    info_ = std::make_unique<RECORDING_INFO>();
    theProgressInfo = info_.get();  // as the engine's globals install the first record
    info_->levelsShown = 3;
    head_.reset(new PROGRESS);
  }
  void TearDown() override {
    head_.reset();
    info_.reset();
    theProgressInfo = nullptr;
    SetProgressClock(nullptr);
    SetProgressTextLookup(nullptr);
  }
  // Moves the clock by whole seconds within the hour.
  void Tick(std::uint32_t seconds) {
    clock_.minuteSecond = (clock_.minuteSecond + seconds) % 3600;
    clock_.unixSeconds += seconds;
  }

  FAKE_CLOCK clock_;
  std::unique_ptr<RECORDING_INFO> info_;
  std::unique_ptr<PROGRESS> head_;
};

TEST_F(Progress, ChildFillsItsParentsRangeOneParentStepAtATime) {
  head_->SetRange(0, 50);
  PROGRESS child;  // parent step 100 / 50 = 2
  const std::uint32_t expected[] = {0, 1, 1, 2, 2, 3};  // the head after the child's 1 .. 6 percent
  for (std::uint32_t p = 1; p <= 6; ++p) {
    child.SetPercent(p);
    EXPECT_EQ(expected[p - 1], head_->GetPercent()) << p;
  }
  child.SetPercent(100);
  EXPECT_EQ(50u, head_->GetPercent());
  EXPECT_EQ(100u, child.GetPercent());
}

TEST_F(Progress, EmptyParentRangeMovesOnlyWhenTheChildIsDone) {
  head_->SetRange(10, 10);  // step 100
  PROGRESS child;
  child.SetPercent(99);
  EXPECT_EQ(0u, head_->GetPercent());
  child.Done();
  EXPECT_EQ(10u, head_->GetPercent());
}

TEST_F(Progress, PercentNeverFallsAndRangesAreClamped) {
  struct Case {
    std::uint32_t low, high;
    std::uint32_t percent;
    std::uint32_t expected;
  };
  const Case cases[] = {
      {0, 100, 60, 60},
      {20, 40, 50, 30},
      {120, 20, 0, 100},  // low and high both become 100
      {0, 150, 50, 50},   // high becomes 100
      {70, 30, 0, 70},    // high below low becomes the low
  };
  for (const Case& c : cases) {
    PROGRESS level;
    level.SetRange(c.low, c.high);
    level.SetPercent(c.percent);
    EXPECT_EQ(c.expected, level.GetPercent()) << c.low << ".." << c.high;
    level.SetPercent(c.percent / 2);
    EXPECT_EQ(c.expected, level.GetPercent()) << "fell";
  }
}

TEST_F(Progress, NextRangeStartsAtTheOldHighAndNeverRunsBackwards) {
  PROGRESS level;
  level.SetRange(0, 30);
  level.SetNextRange(60);
  level.SetPercent(50);
  EXPECT_EQ(45u, level.GetPercent());
  level.SetNextRange(20);  // below the new low of 60: taken as 60, not as a range wrapping round
  EXPECT_EQ(60u, level.GetHighRange());
  level.SetPercent(50);
  EXPECT_EQ(60u, level.GetPercent());
  level.SetNextRange(130);
  EXPECT_EQ(100u, level.GetHighRange());
}

TEST_F(Progress, PositionIsAShareOfTheTotal) {
  struct Case {
    std::uint64_t done, total;
    std::uint32_t expected;
  };
  const Case cases[] = {{1, 3, 33}, {5, 4, 100}, {1ull << 40, 1ull << 41, 50}, {~0ull - 1, ~0ull, 99}};
  for (const Case& c : cases) {
    PROGRESS level;
    level.SetPosition(c.done, c.total);
    EXPECT_EQ(c.expected, level.GetPercent()) << c.done << "/" << c.total;
    level.SetPosition(7, 0);  // no total: nothing moves
    EXPECT_EQ(c.expected, level.GetPercent());
  }
}

TEST_F(Progress, UserInterfaceIsPolledAtMostEveryTwoSeconds) {
  PROGRESS level;
  struct Step {
    std::uint32_t advance;  // seconds before the check
    bool polls;
  };
  const Step steps[] = {{0, true}, {0, false}, {1, false}, {1, true}, {5, true}, {1, false}};
  for (const Step& s : steps) {
    Tick(s.advance);
    std::size_t before = info_->Count(PROGRESS_KIND_POLL);
    EXPECT_EQ(ZK_OK, level.CheckForUserInput());
    EXPECT_EQ(s.polls, info_->Count(PROGRESS_KIND_POLL) == before + 1) << clock_.minuteSecond;
  }
}

TEST_F(Progress, TurnOfTheHourResetsThePollMark) {
  PROGRESS level;
  clock_.minuteSecond = 3599;
  level.CheckForUserInput();
  ASSERT_EQ(1u, info_->Count(PROGRESS_KIND_POLL));
  clock_.minuteSecond = 0;
  level.CheckForUserInput();
  clock_.minuteSecond = 1;
  level.CheckForUserInput();
  EXPECT_EQ(1u, info_->Count(PROGRESS_KIND_POLL));
  clock_.minuteSecond = 2;  // two seconds after the reset mark, not an hour
  level.CheckForUserInput();
  EXPECT_EQ(2u, info_->Count(PROGRESS_KIND_POLL));
}

TEST_F(Progress, CancelAndSkipAnswersStickToTheLevel) {
  struct Case {
    const char* what;
    std::uint32_t answer;
    bool disallowCancel, allowSkip;
    ZKRESULT expected;
  };
  const Case cases[] = {
      {"cancel", PROGRESS_ANSWER_CANCEL, false, false, ERR_USER_CANCELLED},
      {"cancel not allowed", PROGRESS_ANSWER_CANCEL, true, false, ZK_OK},
      {"skip not offered", PROGRESS_ANSWER_SKIP, false, false, ZK_OK},
      {"skip", PROGRESS_ANSWER_SKIP, false, true, ERR_USER_SKIP},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PROGRESS level;
    if (c.disallowCancel) level.DisallowCancel();
    if (c.allowSkip) level.AllowSkip();
    Tick(2);
    info_->pollAnswer = c.answer;
    EXPECT_EQ(c.expected, level.SetPercent(10));
    info_->pollAnswer = PROGRESS_ANSWER_CONTINUE;
    std::size_t polls = info_->Count(PROGRESS_KIND_POLL);
    Tick(10);
    EXPECT_EQ(c.expected, level.CheckForUserInput());
    // Once answered, the level answers without asking again.
    EXPECT_EQ(polls + (c.expected == ZK_OK ? 1 : 0), info_->Count(PROGRESS_KIND_POLL));
  }
}

TEST_F(Progress, CancelStateIsInheritedAndBoundedByTheParent) {
  head_->DisallowCancel();
  PROGRESS child;
  EXPECT_FALSE(child.IsCancelAllowed());
  child.AllowCancel();
  EXPECT_FALSE(child.IsCancelAllowed());  // the parent forbids it
  head_->AllowCancel();
  child.AllowCancel();
  EXPECT_TRUE(child.IsCancelAllowed());
}

TEST_F(Progress, CancelAnswerToAReportOrToDataEndsTheNextCall) {
  {
    PROGRESS level;
    info_->reportAnswer = PROGRESS_ANSWER_CANCEL;
    level.SetText("Copying");
    info_->reportAnswer = PROGRESS_ANSWER_CONTINUE;
    EXPECT_EQ(ERR_USER_CANCELLED, level.CheckForUserInput());
  }
  PROGRESS level;
  info_->dataAnswer = PROGRESS_ANSWER_CANCEL;
  level.NotifyData(1811);
  EXPECT_EQ((CALL{PROGRESS_KIND_DATA, 1, 1811, 0, 0}), info_->calls.back());
  EXPECT_EQ(ERR_USER_CANCELLED, level.CheckForUserInput());
}

TEST_F(Progress, ReportsCarryTheLevelsWithTextAndWhatChanged) {
  // The head has no text; its direct child gets message 441's.
  auto child = std::make_unique<PROGRESS>();
  EXPECT_EQ("text 441", child->GetText());
  auto grandchild = std::make_unique<PROGRESS>();
  grandchild->SetText("Copying");
  grandchild->SetPercent(50);  // moves the child too
  child->SetPercent(50);       // no change: not reported
  grandchild->DisallowCancel();
  info_->quiet = 1;
  grandchild->SetPercent(60);  // quiet: only cancel-state changes are reported
  grandchild->AllowCancel();
  const std::vector<CALL> expected = {
      {1, 1, 1, 1, 1},  // the child appears with its text
      {1, 1, 2, 2, 2},  // the grandchild appears
      {1, 1, 2, 0, 3},  // both percents moved
      {1, 0, 2, 0, 0},  // the cancel state changed
      {1, 1, 2, 0, 0},
  };
  std::vector<CALL> reports;
  for (const CALL& c : info_->calls)
    if (c.kind == PROGRESS_KIND_CHANGED) reports.push_back(c);
  EXPECT_EQ(expected, reports);
}

TEST_F(Progress, DeeperLevelsThanShownAreNotReported) {
  info_->levelsShown = 1;
  PROGRESS child;   // reported: the number of levels changed
  PROGRESS grandchild;
  grandchild.SetText("Inner");
  std::size_t before = info_->Count(PROGRESS_KIND_CHANGED);
  grandchild.SetText("Inner 2");  // a change of the second level only
  EXPECT_EQ(before, info_->Count(PROGRESS_KIND_CHANGED));
  child.SetText("Outer");
  EXPECT_EQ(before + 1, info_->Count(PROGRESS_KIND_CHANGED));
  info_->levelsShown = 0;
  child.SetText("Silent");
  EXPECT_EQ(before + 1, info_->Count(PROGRESS_KIND_CHANGED));
}

TEST_F(Progress, DestroyedLevelCompletesIntoItsParentAndLeavesTheChain) {
  head_->SetRange(0, 40);
  {
    PROGRESS child;
    child.SetPercent(50);
    EXPECT_EQ(20u, head_->GetPercent());
  }
  // The child completed (head at 40) and the head, as main progress, went back to 0.
  EXPECT_EQ(0u, head_->GetPercent());
  EXPECT_EQ(head_.get(), GetMainProgress());
  PROGRESS middle;
  middle.SetRange(50, 100);
  {
    PROGRESS inner;
    inner.SetPercent(40);
  }
  EXPECT_EQ(100u, middle.GetPercent());
  EXPECT_EQ(40u, head_->GetPercent());  // middle passed its 100 on into the head's 0..40
}

TEST_F(Progress, ParentDestroyedBeforeItsChildLeavesBothSafe) {
  auto parent = std::make_unique<PROGRESS>();
  auto child = std::make_unique<PROGRESS>();
  auto grandchild = std::make_unique<PROGRESS>();
  parent.reset();  // out of turn
  EXPECT_EQ(100u, child->GetPercent());
  EXPECT_EQ(ZK_OK, grandchild->SetPercent(10));
  grandchild.reset();  // their owner still destroys them
  child.reset();
  // The chain goes on under the head.
  head_->SetRange(0, 10);
  PROGRESS next;
  next.Done();
  EXPECT_EQ(10u, head_->GetPercent());
}

TEST_F(Progress, CurrentRecordFollowsConstructionAndSurvivesOutOfTurnDestruction) {
  auto second = std::make_unique<PROGRESS_INFO>();
  EXPECT_EQ(second.get(), theProgressInfo);
  auto third = std::make_unique<PROGRESS_INFO>();
  EXPECT_EQ(third.get(), theProgressInfo);
  second.reset();
  EXPECT_EQ(third.get(), theProgressInfo);
  third.reset();
  EXPECT_EQ(info_.get(), theProgressInfo);  // not the destroyed second one

  theProgressInfo = nullptr;
  PROGRESS_INFO lone;  // made while none is current: stays aside
  EXPECT_EQ(nullptr, theProgressInfo);
  theProgressInfo = info_.get();
}

TEST_F(Progress, StatusTextIsCopiedAndNotified) {
  info_->SetStatusText(nullptr);
  EXPECT_TRUE(info_->calls.empty() || info_->calls.back().kind != PROGRESS_KIND_STATUS_TEXT);
  std::string text = "Restoring C:";
  info_->SetStatusText(text.c_str());
  text[0] = 'X';
  EXPECT_EQ("Restoring C:", info_->statusText);
  EXPECT_EQ(1, info_->statusTextChanged);
  EXPECT_EQ((CALL{PROGRESS_KIND_STATUS_TEXT, 1, 0, 0, 0}), info_->calls.back());
}

TEST_F(Progress, RateLeavesPausesOutAndKeepsItsValueUntilTimePasses) {
  constexpr double kMiB = 1048576.0;
  info_->AddBytes(kMiB);  // rate clock not started: not counted
  EXPECT_EQ(0.0, info_->megabytesTotal);
  info_->ResumeRateClock();  // no pause to end
  info_->StartRateClock();
  info_->AddBytes(10 * kMiB);  // no time has passed: no rate yet
  EXPECT_EQ(0u, info_->rate);
  Tick(60);
  info_->AddBytes(50 * kMiB);
  EXPECT_EQ(60u, info_->rate);  // 60 MB in a minute
  info_->PauseRateClock();
  Tick(60);
  info_->AddBytes(kMiB);  // paused: not counted
  info_->ResumeRateClock();
  EXPECT_EQ(60.0, info_->ratePauseSecondsSinceReset);
  info_->AddBytes(60 * kMiB);
  EXPECT_EQ(120u, info_->rate);  // 120 MB in the minute that was not paused
  EXPECT_EQ(120.0, info_->megabytesTotal);

  info_->StartRateClock();  // once only: no second reset
  EXPECT_EQ(120.0, info_->megabytesSinceReset);
  info_->ResetRate();
  EXPECT_EQ(0.0, info_->megabytesSinceReset);
  EXPECT_EQ(0.0, info_->ratePauseSecondsSinceReset);
  EXPECT_EQ(60.0, info_->ratePauseSeconds);
  Tick(30);
  info_->AddBytes(15 * kMiB);
  EXPECT_EQ(30u, info_->rate);
  EXPECT_EQ(1, info_->rateChanged);
}

TEST_F(Progress, OperationClockCountsOnlyRealPauses) {
  info_->PauseOperationClock();  // not started: nothing
  info_->ResumeOperationClock();
  EXPECT_EQ(0.0, info_->operationPauseSeconds);
  info_->StartOperationClock();
  const std::uint32_t start = info_->operationStart;
  Tick(5);
  info_->StartOperationClock();
  EXPECT_EQ(start, info_->operationStart);
  info_->PauseOperationClock();
  Tick(7);
  info_->PauseOperationClock();  // a second pause keeps the first one's start
  Tick(3);
  info_->ResumeOperationClock();
  info_->ResumeOperationClock();
  EXPECT_EQ(10.0, info_->operationPauseSeconds);
}

TEST(ProgressWithoutInterface, LevelsWorkWithNoRecordInstalled) {
  ASSERT_EQ(nullptr, theProgressInfo);
  PROGRESS head;
  PROGRESS child;
  EXPECT_EQ("String Not Found", child.GetText());  // no message table wired in
  EXPECT_EQ(ZK_OK, child.SetPercent(50));
  EXPECT_EQ(ZK_OK, child.Done());
}

}  // namespace
