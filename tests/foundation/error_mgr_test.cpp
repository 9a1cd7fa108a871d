/*
 * Drives the error manager with a scripted user interface bridge and checks what it lists, counts,
 * shows, asks and returns. A test queues the user's answers in the bridge, logs an error and then
 * reads back the messages and questions the bridge recorded. LogError takes the error object over:
 * it clears the caller's pointer, keeps or deletes the object, and can give out a handle. The
 * later tests follow those handles, which must resolve while their error is listed and fail
 * cleanly once it is gone.
 */
#include "foundation/error_mgr.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/foundation/scripted_bridge.h"

namespace {

using zktest::BridgeInstall;
using zktest::FixAnswer;
using zktest::ScriptedBridge;
using zktest::ShownMessage;

// Members are destroyed in reverse order, so the manager goes first, then the installation, then
// the bridge. Keep this order: the manager must not outlive the bridge it talks to, nor the
// installation the bridge it points to.
struct ErrorMgrTest : ::testing::Test {
  ScriptedBridge bridge;
  BridgeInstall install{&bridge};
  ZKERRORMGR mgr;
};

// An error that counts how many of its kind are alive, to see that the manager deletes what it
// refuses and what it clears.
struct TrackedError : ZKLOGERROR {
  // One counter is shared by all objects of the type, so a test that uses it must end with every
  // such error deleted or the next one starts from a wrong number.
  static inline int live = 0;
  explicit TrackedError(std::uint32_t code, std::uint32_t severity = 0) : ZKLOGERROR(code, severity) { ++live; }
  ~TrackedError() override { --live; }
};

// An error that the user may fix and whose repair reports its outcome as scripted; it keeps the
// fix record it was given.
struct RepairError : ZKERROR {
  RepairError(std::uint32_t code, ZKRESULT result, std::uint32_t flagAfter)
      : ZKERROR(code, 0, 0, 1, 0, ZKLIST_UNLIMITED), result_(result), flagAfter_(flagAfter) {}
  // The answer and the values are copied out, so the test can read them from the error after the
  // call without touching the fix record.
  ZKRESULT ApplyFix(ZKFIXINFO* fix) override {
    answer = fix->answer;
    for (std::uint32_t i = 0; i < fix->values.GetCount(); ++i)
      values.push_back(static_cast<ZKLISTULONG*>(fix->values.GetItem(i))->GetValue());
    *FixedFlag() = flagAfter_;
    // The result and the flag are scripted separately, so a test can make them contradict each
    // other.
    return result_;
  }
  std::uint32_t answer = 0;
  std::vector<std::uint32_t> values;

 private:
  ZKRESULT result_;
  std::uint32_t flagAfter_;
};

// Each case starts from a fresh Reset and runs its steps on the same list, so the listed and
// counted totals carry over from step to step.
TEST_F(ErrorMgrTest, LimitsCountingAndFatalErrors) {
  struct Step {
    std::uint32_t severity;
    bool fixable;
    std::uint32_t answer;  // the user's answer when asked
    ZKRESULT expected;
    std::uint32_t listed;   // errors in the list afterwards
    std::uint32_t counted;  // counted errors afterwards
  };
  struct Case {
    const char* name;
    std::uint32_t maxList, maxCounted, threshold;
    std::vector<Step> steps;
  };
  // An error counts when it stays unfixed and its severity reaches the threshold. With threshold
  // 96, severity 96 counts and 10 does not. Once the counted maximum is reached, further errors at
  // or above the threshold are refused, while lower ones are still listed but also return
  // ERR_TOO_MANY_ERRORS. Severity 128 and above cancels if left unfixed, and this result wins over
  // a full list.
  const Case cases[] = {
      {"below the threshold: listed, never counted", 100, 1, 128,
       {{127, false, 0, ZK_OK, 1, 0}, {127, true, 0, ZK_OK, 2, 0}}},
      {"the first counted unfixed error stops the check", 100, 1, 96,
       {{96, false, 0, ERR_TOO_MANY_ERRORS, 1, 1},
        {0, false, 0, ERR_TOO_MANY_ERRORS, 2, 1},    // listed, but the maximum stays reached
        {96, false, 0, ERR_TOO_MANY_ERRORS, 2, 1}}},  // refused: not listed
      {"a fixed error is not counted", 100, 1, 96,
       {{96, true, 1, ZK_OK, 1, 0}, {96, true, 0, ERR_TOO_MANY_ERRORS, 2, 1}}},
      {"the list bound", 3, 30, 96,
       {{0, false, 0, ZK_OK, 1, 0},
        {0, false, 0, ZK_OK, 2, 0},
        {0, false, 0, ERR_TOO_MANY_ERRORS, 3, 0},
        {0, false, 0, ERR_TOO_MANY_ERRORS, 3, 0}}},
      {"the counted maximum", 100, 2, 96,
       {{96, false, 0, ZK_OK, 1, 1},
        {96, false, 0, ERR_TOO_MANY_ERRORS, 2, 2},
        {200, false, 0, ERR_TOO_MANY_ERRORS, 2, 2},
        {10, false, 0, ERR_TOO_MANY_ERRORS, 3, 2}}},
      {"a fatal error left unfixed cancels", 100, 30, 96,
       {{128, true, 0, ERR_USER_CANCELLED, 1, 1},
        {127, true, 0, ZK_OK, 2, 2},
        {128, true, 1, ZK_OK, 3, 2},
        {128, false, 0, ERR_USER_CANCELLED, 4, 3}}},
      {"an unfixed fatal error cancels even when it fills the list", 1, 30, 96,
       {{128, false, 0, ERR_USER_CANCELLED, 1, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The manager is shared by all cases, so Reset also has to drop the errors of the case before.
    ASSERT_EQ(ZK_OK, mgr.Reset(c.maxList, c.maxCounted, c.threshold));
    std::uint32_t code = 1000;
    for (const Step& s : c.steps) {
      SCOPED_TRACE(code);
      bridge.answers.push_back({s.answer, 0});
      ZKERROR* e = new ENGINE_FIX_ERROR(s.fixable ? 1 : 0, code++, s.severity);
      ZKERROR_HANDLE h = 0x12345;
      EXPECT_EQ(s.expected, mgr.LogError(&e, &h));
      // The caller's pointer is cleared whether the error was listed or refused, so it cannot be
      // used or deleted a second time.
      EXPECT_EQ(nullptr, e);
      EXPECT_EQ(s.listed, mgr.GetErrorCount());
      EXPECT_EQ(s.counted, mgr.GetCountedErrors());
      // A step with an unfixable error asks nothing and leaves its answer unused; without this the
      // leftover could answer a later step's question.
      bridge.answers.clear();
    }
  }
}

TEST_F(ErrorMgrTest, RefusedErrorsAreDeletedAndGetNoHandle) {
  ASSERT_EQ(ZK_OK, mgr.Reset(1, 30, 96));
  ZKERROR* first = new TrackedError(1);
  // The error that fills the list is itself kept, although the result already says that there are
  // too many.
  ASSERT_EQ(ERR_TOO_MANY_ERRORS, mgr.LogError(&first, nullptr));  // fills the list
  ZKERROR* refused = new TrackedError(2);
  // Preset to a value that is not the "no handle" mark, so the check below proves that the refusal
  // wrote to it.
  ZKERROR_HANDLE h = 77;
  EXPECT_EQ(ERR_TOO_MANY_ERRORS, mgr.LogError(&refused, &h));
  EXPECT_EQ(nullptr, refused);
  EXPECT_EQ(ZKERROR_NO_HANDLE, h);
  // One object is left: the refused error was deleted at once, and the first still belongs to the
  // manager.
  EXPECT_EQ(1, TrackedError::live);
  EXPECT_EQ(1u, bridge.shown.size());  // only the listed error was shown
  mgr.Clear();
  EXPECT_EQ(0, TrackedError::live);
}

// A null error and a null pointer to the error are refused alike, and neither leaves a trace in
// the list or on the screen.
TEST_F(ErrorMgrTest, NoErrorObjectIsRefused) {
  ZKERROR* none = nullptr;
  EXPECT_EQ(ERR_INVALID_PARAMETER, mgr.LogError(&none, nullptr));
  EXPECT_EQ(ERR_INVALID_PARAMETER, mgr.LogError(nullptr, nullptr));
  EXPECT_EQ(0u, mgr.GetErrorCount());
  EXPECT_TRUE(bridge.shown.empty());
}

TEST_F(ErrorMgrTest, ResetRefusesWhileErrorsStayListedAndOtherwiseStartsAfresh) {
  ASSERT_EQ(ZK_OK, mgr.Reset(100, 1, 96));
  EXPECT_EQ(ERR_TOO_MANY_ERRORS, LogEngineError(&mgr, 1, 96, nullptr));
  // The error logged above is still listed at this point; Reset removes it and sets the count back
  // to zero.
  ASSERT_EQ(ZK_OK, mgr.Reset(100, 1, 96));
  EXPECT_EQ(0u, mgr.GetErrorCount());
  EXPECT_EQ(0u, mgr.GetCountedErrors());
  // Severity 10 is below the threshold, yet it would return ERR_TOO_MANY_ERRORS if the reached
  // maximum had survived the Reset.
  EXPECT_EQ(ZK_OK, LogEngineError(&mgr, 1, 10, nullptr));
}

TEST_F(ErrorMgrTest, LoggingFunctionsPassTheirParametersInOrder) {
  ZKERROR_HANDLE h = 0;
  EXPECT_EQ(ZK_OK, LogEngineError(&mgr, 900, 10, &h));
  EXPECT_EQ(ZK_OK, LogEngineError1(&mgr, 990, 20, 7, nullptr));
  EXPECT_EQ(ZK_OK, LogEngineError2(&mgr, 902, 30, 1, 2, nullptr));
  // The fields are code, severity, number of parameters and the two parameters. A parameter that
  // was not given is recorded as 0, so only the number tells it from a real zero.
  const std::vector<ShownMessage> expected = {
      {900, 10, 0, 0u, 0u}, {990, 20, 1, 7u, 0u}, {902, 30, 2, 1u, 2u}};
  EXPECT_EQ(expected, bridge.shown);
  ZKERROR* e = nullptr;
  ASSERT_EQ(ZK_OK, ZKERRORMGR::ResolveHandle(h, &e));
  EXPECT_EQ(900u, *e->Code());
  EXPECT_EQ(&mgr, e->Owner());
  EXPECT_EQ(ERR_INVALID_PARAMETER, LogEngineError(nullptr, 1, 0, nullptr));
}

// The error carries three parameters, 11, 22 and 33, but the message reports a count of 2 and
// leaves the third out.
TEST_F(ErrorMgrTest, NonFixableErrorShowsItsFirstTwoParameters) {
  ZKERROR* e = new ZKLOGERROR(1500, 64, 11, 22);
  e->AddParameter(33);
  ASSERT_EQ(ZK_OK, mgr.LogError(&e, nullptr));
  ASSERT_EQ(1u, bridge.shown.size());
  EXPECT_EQ((ShownMessage{1500, 64, 2, 11u, 22u}), bridge.shown[0]);
  EXPECT_TRUE(bridge.asked.empty());
}

// The user is asked only if fixable is 1 and the kind is ZKERROR_KIND_ENGINE_FIX; the other cases
// just show the message. Without a fix these functions return ERR_USER_CANCELLED even at severity
// 64, where a plain LogError would go on.
TEST_F(ErrorMgrTest, FixableErrorsAnswerByTheUsersChoice) {
  struct Case {
    const char* name;
    std::uint32_t fixable;
    std::uint32_t kind;
    std::uint32_t answer;
    ZKRESULT expected;
    std::uint32_t fixedFlag;
    bool asked;
  };
  const Case cases[] = {
      {"agreed fix", 1, ZKERROR_KIND_ENGINE_FIX, 1, ZK_OK, 1, true},
      {"declined fix", 1, ZKERROR_KIND_ENGINE_FIX, 0, ERR_USER_CANCELLED, 0, true},
      {"not fixable: shown, not asked", 2, ZKERROR_KIND_ENGINE_FIX, 1, ERR_USER_CANCELLED, 0, false},
      {"other kinds are only recorded", 1, 3, 1, ERR_USER_CANCELLED, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bridge.shown.clear();
    bridge.asked.clear();
    bridge.answers = {{c.answer, 0}};
    ZKERROR_HANDLE h = 0;
    EXPECT_EQ(c.expected, LogFixableError1(&mgr, c.fixable, c.kind, 1102, 64, 5, &h));
    ZKERRORHANDLER handler(h);
    // The accessors return null for a handle that does not resolve, so this must be a fatal check
    // before the flag is read.
    ASSERT_NE(nullptr, handler.FixedFlag());
    EXPECT_EQ(c.fixedFlag, *handler.FixedFlag());
    ASSERT_EQ(c.asked ? 1u : 0u, bridge.asked.size());
    if (c.asked) {
      EXPECT_EQ(1u, bridge.asked[0].count);
      EXPECT_EQ(zktest::SeenParam(5u), bridge.asked[0].p1);
    } else {
      EXPECT_EQ((std::vector<ShownMessage>{{1102, 64, 1, 5u, 0u}}), bridge.shown);
    }
  }
  // Without a handle of the caller's the outcome is the same.
  bridge.answers = {{0, 0}};
  EXPECT_EQ(ERR_USER_CANCELLED, LogFixableError(&mgr, 1, ZKERROR_KIND_ENGINE_FIX, 1103, 64, nullptr));
}

// A repair counts as done only if ApplyFix returns ZK_OK and the fixed flag is set as well. If
// either is missing, one further message names the code of the error, here 1200. LogError itself
// returns ZK_OK in all four cases.
TEST_F(ErrorMgrTest, FailedRepairIsReportedWithTheFixFailedMessage) {
  struct Case {
    const char* name;
    ZKRESULT applyResult;
    std::uint32_t flagAfter;
    bool failed;
  };
  const Case cases[] = {
      {"repaired", ZK_OK, 1, false},
      {"repair failed", 1, 0, true},
      {"repair claims success but leaves the flag", ZK_OK, 0, true},
      {"repair sets the flag but reports failure", 1, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bridge.shown.clear();
    bridge.answers = {{1, 0}};
    ZKERROR* e = new RepairError(1200, c.applyResult, c.flagAfter);
    EXPECT_EQ(ZK_OK, mgr.LogError(&e, nullptr));
    if (c.failed)
      EXPECT_EQ((std::vector<ShownMessage>{{ERR_FIX_FAILED, MSG_TYPE_ERROR, 1, 1200u, 0u}}), bridge.shown);
    else
      EXPECT_TRUE(bridge.shown.empty());
  }
}

TEST_F(ErrorMgrTest, ChoiceErrorOffersItsValuesAndHandsOnTheChosenOne) {
  struct Case {
    std::uint32_t answer;
    std::vector<std::uint32_t> handedOn;
  };
  // The script holds the value 20 both times, but it reaches the repair only with the choice
  // answer. With answer 1 the list of values stays empty.
  for (const Case& c : {Case{ZKERROR_ANSWER_CHOICE, {20}}, Case{1, {}}}) {
    SCOPED_TRACE(c.answer);
    bridge.asked.clear();
    auto* e = new RepairError(ZKERROR_CODE_CHOICE, ZK_OK, 1);
    for (std::uint32_t v : {10u, 20u, 30u}) {
      auto* item = new ZKLISTSTRZULONG;
      ASSERT_EQ(ZK_OK, item->Set(u"name", v));
      ASSERT_EQ(ZK_OK, e->Parameters()->Add(item));
    }
    bridge.answers = {{c.answer, 20}};
    ZKERROR_HANDLE h = 0;
    // LogError clears the pointer it is given, so a second one is passed and e can still be used
    // to look at the listed error.
    ZKERROR* logged = e;
    ASSERT_EQ(ZK_OK, mgr.LogError(&logged, &h));
    ASSERT_EQ(1u, bridge.asked.size());
    // The offered values are not message parameters, so the question reports a count of zero.
    EXPECT_EQ(0u, bridge.asked[0].count);
    EXPECT_EQ((std::vector<std::uint32_t>{10, 20, 30}), bridge.asked[0].values);
    EXPECT_EQ(c.answer, e->answer);  // e is still listed
    EXPECT_EQ(c.handedOn, e->values);
  }
}

TEST(ErrorObjects, RecordedErrorsRefuseEveryFix) {
  ZKLOGERROR e(5, 0);
  *e.FixedFlag() = 1;
  ZKFIXINFO fix;
  // The flag and the answer both start out nonzero, so the zeros checked below must come from the
  // refusal.
  fix.answer = 3;
  EXPECT_NE(ZK_OK, e.ApplyFix(&fix));
  EXPECT_EQ(0u, *e.FixedFlag());
  EXPECT_EQ(0u, fix.answer);
}

TEST_F(ErrorMgrTest, HandlesResolveOnlyWhileTheirErrorLives) {
  ZKERROR_HANDLE first = 0, second = 0;
  ASSERT_EQ(ZK_OK, LogEngineError2(&mgr, 1600, 64, 3, 4, &first));
  ASSERT_EQ(ZK_OK, LogEngineError(&mgr, 1601, 64, &second));
  ASSERT_NE(first, second);

  // The handler is built from the handle alone and reaches the error without the manager object.
  ZKERRORHANDLER handler(first);
  ASSERT_NE(nullptr, handler.Code());
  EXPECT_EQ(1600u, *handler.Code());
  EXPECT_EQ(64u, *handler.Severity());
  EXPECT_EQ(2u, handler.Parameters()->GetCount());
  *handler.FixedFlag() = 1;  // written through the handle, seen by the error
  ZKERROR* e = nullptr;
  ASSERT_EQ(ZK_OK, ZKERRORMGR::ResolveHandle(first, &e));
  EXPECT_EQ(1u, *e->FixedFlag());

  // Removal: the cursor is on the second error; deleting it leaves the first resolvable.
  ASSERT_EQ(ZK_OK, mgr.DeleteCurrent());
  EXPECT_EQ(ERR_INVALID_PARAMETER, ZKERRORMGR::ResolveHandle(second, &e));
  EXPECT_EQ(nullptr, e);
  // The bridge must turn the dead handle away too, since it takes handles by number just as
  // ResolveHandle does.
  EXPECT_EQ(ERR_INVALID_PARAMETER, GetUIBridge()->HandleError(second));
  ASSERT_EQ(ZK_OK, ZKERRORMGR::ResolveHandle(first, &e));

  // The freed slot serves the next error under a new handle; the old one stays stale.
  ZKERROR_HANDLE third = 0;
  ASSERT_EQ(ZK_OK, LogEngineError(&mgr, 1602, 64, &third));
  EXPECT_NE(second, third);
  EXPECT_EQ(ERR_INVALID_PARAMETER, ZKERRORMGR::ResolveHandle(second, nullptr));
  ASSERT_EQ(ZK_OK, ZKERRORMGR::ResolveHandle(third, &e));
  EXPECT_EQ(1602u, *e->Code());

  mgr.Clear();
  for (ZKERROR_HANDLE h : {first, third}) EXPECT_EQ(ERR_INVALID_PARAMETER, ZKERRORMGR::ResolveHandle(h, nullptr));
  // A handler on a dead handle can still be built; its accessors then return null instead of a
  // pointer into the deleted error.
  ZKERRORHANDLER stale(first);
  EXPECT_EQ(nullptr, stale.Code());
  EXPECT_EQ(nullptr, stale.FixedFlag());
  EXPECT_EQ(nullptr, stale.Parameters());
}

TEST_F(ErrorMgrTest, ForgedHandlesResolveToNothing) {
  ZKERROR_HANDLE h = 0;
  ASSERT_EQ(ZK_OK, LogEngineError(&mgr, 1700, 64, &h));
  // The upper 12 bits of a handle hold the generation and the lower 20 the slot index, so each
  // value here spoils one part or both. Flipping 0x00100000 changes the generation but keeps the
  // slot.
  const ZKERROR_HANDLE forged[] = {
      0, 0xFFFFFFFFu, h ^ 0x00100000u /* other generation */, h + 1 /* unused slot */, h & 0xFFF00000u /* index 0 */,
      0x000FFFFFu};
  for (ZKERROR_HANDLE f : forged) {
    SCOPED_TRACE(f);
    // Starts as a non-null dummy that is never dereferenced, so the null check proves that a
    // failed lookup clears the output.
    ZKERROR* e = reinterpret_cast<ZKERROR*>(1);
    EXPECT_EQ(ERR_INVALID_PARAMETER, ZKERRORMGR::ResolveHandle(f, &e));
    EXPECT_EQ(nullptr, e);
    EXPECT_EQ(ERR_INVALID_PARAMETER, GetUIBridge()->HandleError(f));
  }
  // The real handle still resolves after all the failed lookups. The output pointer may be null
  // when only validity matters.
  EXPECT_EQ(ZK_OK, ZKERRORMGR::ResolveHandle(h, nullptr));
}

TEST_F(ErrorMgrTest, HandlesOfManyErrorsStayDistinctAcrossTableGrowth) {
  std::vector<ZKERROR_HANDLE> handles;
  for (std::uint32_t i = 0; i < 300; ++i) {
    ZKERROR_HANDLE h = 0;
    // Severity 0 keeps the 300 errors uncounted, so the counted maximum cannot end the loop early.
    ASSERT_EQ(ZK_OK, LogEngineError1(&mgr, 100, 0, i, &h));
    handles.push_back(h);
  }
  for (std::uint32_t i = 0; i < handles.size(); ++i) {
    ZKERROR* e = nullptr;
    ASSERT_EQ(ZK_OK, ZKERRORMGR::ResolveHandle(handles[i], &e));
    // Each error carries its own number as its parameter. Two equal handles, or one that points to
    // the wrong slot after the table grew, would give a wrong number here.
    EXPECT_EQ(i, static_cast<ZKLISTULONG*>(e->Parameters()->GetItem(0))->GetValue());
  }
}

}  // namespace
