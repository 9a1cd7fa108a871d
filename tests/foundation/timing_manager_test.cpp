/*
 * Checks timers and their manager against a clock that the tests move by hand. The fake source
 * keeps a tick count and a nanosecond count, and Advance moves both in step, so the length of a
 * tick is known beforehand. The fixture installs the source before a manager is made and counts
 * the uses a test holds, because the source cannot be changed while a manager exists.
 * TickCounterMoves runs on the system source instead, and the last test covers the feature bits of
 * the globals manager.
 */
#include "foundation/timing_manager.h"

#include <gtest/gtest.h>

#include <vector>

#include "foundation/globals_manager.h"

namespace {

// A processor of 3 GHz and a nanosecond reference clock that move only when the test says so.
class FAKE_TIMING_SOURCE : public TIMING_SOURCE {
 public:
  static constexpr double kTicksPerSecond = 3e9;

  bool HasTickCounter() override { return hasTicks; }
  std::uint64_t ReadTicks() override { return ticks; }
  bool QueryCounterFrequency(double* f) override {
    *f = 1e9;
    return counterWorks;
  }
  std::uint64_t ReadCounter() override { return nanoseconds; }
  // Notes the request and moves the clocks instead of waiting, so calibration takes no real time
  // and a test can see how long it would have slept.
  void Sleep(double seconds) override {
    sleeps.push_back(seconds);
    if (sleepAdvances) Advance(seconds);
  }
  void Advance(double seconds) {
    // Half a second adds 500,000,000 nanoseconds and 1,500,000,000 ticks, three ticks to the
    // nanosecond.
    nanoseconds += static_cast<std::uint64_t>(seconds * 1e9);
    ticks += static_cast<std::uint64_t>(seconds * kTicksPerSecond);
  }

  bool hasTicks = true;
  bool counterWorks = true;
  bool sleepAdvances = true;
  std::uint64_t ticks = 1000;
  std::uint64_t nanoseconds = 5'000'000'000;
  std::vector<double> sleeps;
};

class TimingManager : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(SetTimingSource(&source_)); }
  // source_ ends with the fixture, so the manager has to go first and the source must then be
  // taken out; with a use still open, SetTimingSource would refuse.
  void TearDown() override {
    for (; uses_ > 0; --uses_) ReleaseTimingManager();  // drop every use the test still holds
    EXPECT_TRUE(SetTimingSource(nullptr));
  }
  // Counts the use, so that TearDown can drop it even when a failed assertion leaves the test
  // early.
  CTimingManager* Acquire() {
    ++uses_;
    return AcquireTimingManager();
  }
  void Release() {
    --uses_;
    ReleaseTimingManager();
  }

  FAKE_TIMING_SOURCE source_;
  int uses_ = 0;
};

TEST_F(TimingManager, TimersAreListedNewestFirstAndDeletedThroughTheManager) {
  CTimingManager* m = Acquire();
  ASSERT_NE(nullptr, m);
  CTimer* a = m->CreateTimer("Program Total", 1);
  CTimer* b = m->CreateTimer(nullptr, 2);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(b, m->FirstTimer());
  EXPECT_EQ(a, m->NextTimer(b));
  EXPECT_EQ(nullptr, m->NextTimer(a));
  EXPECT_EQ("", b->GetName());
  EXPECT_FALSE(m->DeleteTimer(nullptr));
  // Deleting through the timer class also takes the timer off the manager's list, and null is
  // accepted.
  CTimer::Delete(b);
  EXPECT_EQ(a, m->FirstTimer());
  CTimer::Delete(nullptr);
  EXPECT_TRUE(m->DeleteTimer(a));
  EXPECT_EQ(nullptr, m->FirstTimer());
}

TEST_F(TimingManager, CalibrationSleepsOutTwoSecondsAndConvertsTicks) {
  CTimingManager* m = Acquire();
  CTimer* t = m->CreateTimer("Section Total", 1);
  // The timer runs from its creation, without a Start. This 0.5 s and the 0.25 s after the restart
  // make 0.75 s, or 2,250,000,000 ticks.
  source_.Advance(0.5);
  t->Stop();
  source_.Advance(0.25);  // not counted: the timer is stopped
  t->Start();
  source_.Advance(0.25);
  t->Stop();
  EXPECT_EQ(2u, t->GetStopCount());
  EXPECT_EQ(static_cast<std::uint64_t>(0.75 * FAKE_TIMING_SOURCE::kTicksPerSecond), t->GetTicks());

  // One second has passed since the manager was made: it sleeps the other, once.
  EXPECT_DOUBLE_EQ(1.0 / FAKE_TIMING_SOURCE::kTicksPerSecond, m->GetSecondsPerTick());
  EXPECT_EQ((std::vector<double>{1.0}), source_.sleeps);
  EXPECT_DOUBLE_EQ(0.75, t->GetSeconds());
  m->GetSecondsPerTick();
  EXPECT_EQ(1u, source_.sleeps.size());  // calibrated once

  m->ResetAll();
  EXPECT_EQ(0u, t->GetTicks());
  EXPECT_EQ(0u, t->GetStopCount());
}

TEST_F(TimingManager, ClockThatDoesNotMoveLeavesItUncalibrated) {
  CTimingManager* m = Acquire();
  CTimer* t = m->CreateTimer("x", 0);
  // Moves the ticks alone: the timer has something to convert, but without reference time there is
  // no rate, and the result is 0 instead of a division by zero.
  source_.ticks += 100;
  t->Stop();
  EXPECT_EQ(0.0, m->GetSecondsPerTick());  // no time passed: nothing to measure against
  EXPECT_EQ(0.0, t->GetSeconds());
  EXPECT_TRUE(source_.sleeps.empty());
}

TEST_F(TimingManager, WithoutTickCounterEveryTimerIsTheDisabledOne) {
  struct Case {
    const char* what;
    bool hasTicks, counterWorks;
  };
  for (const Case& c : {Case{"no time-stamp counter", false, true}, Case{"no reference counter", true, false}}) {
    SCOPED_TRACE(c.what);
    source_.hasTicks = c.hasTicks;
    source_.counterWorks = c.counterWorks;
    // Accepted in the second round too, because the Release at the end of the first ended its
    // manager.
    ASSERT_TRUE(SetTimingSource(&source_));
    CTimingManager* m = Acquire();
    CTimer* a = m->CreateTimer("a", 1);
    CTimer* b = m->CreateTimer("b", 1);
    ASSERT_NE(nullptr, a);
    EXPECT_EQ(a, b);
    EXPECT_EQ("Disabled Timer", a->GetName());
    EXPECT_EQ(nullptr, m->FirstTimer());
    a->Start();
    source_.Advance(3);
    a->Stop();
    // The shared timer still counts its stops, but it measures no time.
    EXPECT_EQ(1u, a->GetStopCount());
    EXPECT_EQ(0.0, a->GetSeconds());
    // Deleting the shared timer reports success without removing it.
    EXPECT_TRUE(m->DeleteTimer(a));
    EXPECT_EQ(a, m->CreateTimer("c", 1));  // it stays
    Release();
  }
}

TEST_F(TimingManager, ManagerLivesWhileItHasUsers) {
  CTimingManager* m = Acquire();
  EXPECT_EQ(m, Acquire());
  m->CreateTimer("kept", 0);
  EXPECT_FALSE(SetTimingSource(&source_));  // not while a manager exists
  Release();
  EXPECT_NE(nullptr, m->FirstTimer());  // still alive for the other user
  Release();
  // Called directly and not through Release, which would take uses_ below 0.
  ReleaseTimingManager();  // without users: nothing
  CTimingManager* fresh = Acquire();
  // The timer named kept went with the old manager.
  EXPECT_EQ(nullptr, fresh->FirstTimer());
}

TEST(TimingSystemSource, TickCounterMoves) {
  ASSERT_TRUE(SetTimingSource(nullptr));
  CTimingManager* m = AcquireTimingManager();
  CTimer* t = m->CreateTimer("real", 0);
  // Being volatile, sink keeps the compiler from dropping the loop, so some ticks pass before
  // Stop.
  volatile std::uint64_t sink = 0;
  for (int i = 0; i < 100000; ++i) sink = sink + static_cast<std::uint64_t>(i);
  t->Stop();
  EXPECT_GT(t->GetTicks(), 0u);
  ReleaseTimingManager();
}

TEST(GlobalsManager, FeatureBitsAreOredAndTestedByAnyBit) {
  GLOBALS_MANAGER g(0);
  EXPECT_FALSE(g.IsFeatureSet(FEATURE_NETWARE));
  g.SetFeature(FEATURE_NETWARE);
  g.SetFeature(0);
  // One common bit is enough: the feature has bit 1, so the mask 3 matches although bit 2 is
  // missing. Setting 0 before this neither added nor cleared anything.
  EXPECT_TRUE(g.IsFeatureSet(3));
  EXPECT_FALSE(g.IsFeatureSet(2));
  GLOBALS_MANAGER h(6);
  EXPECT_TRUE(h.IsFeatureSet(2));
  EXPECT_FALSE(h.IsFeatureSet(1));
}

}  // namespace
