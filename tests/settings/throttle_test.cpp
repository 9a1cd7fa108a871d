/*
 * Checks how a throttle level becomes a pair of burst and delay, and where the level comes from.
 * ResolveThrottle takes it from its argument, the environment or the open control file, in that
 * order, and sets the pair that GetThrottle then returns. The pair outlasts the call that set it.
 */
#include "server/settings/throttle.h"

#include <gtest/gtest.h>

#include "engine/operations/run_time_control.h"
#include "settings_fixture.h"

namespace {

using namespace settings_test;

// Levels 1 to 5 keep the burst at 1 and give a delay of 6 - level; from 6 on the delay stays 1 and
// the burst is level - 4, so 999 gives 995. Zero and below give 0 for both.
TEST(Throttle, LevelsGiveTheirPair) {
  const struct {
    std::int32_t level;
    std::uint32_t burst, delay;
  } cases[] = {{0, 0, 0}, {-3, 0, 0}, {1, 1, 5}, {2, 1, 4}, {3, 1, 3}, {4, 1, 2}, {5, 1, 1}, {6, 2, 1}, {999, 995, 1}};
  for (const auto& c : cases) {
    SetThrottle(c.level);
    const THROTTLE_PAIR p = GetThrottle();
    EXPECT_EQ(c.burst, p.burst) << c.level;
    EXPECT_EQ(c.delay, p.delay) << c.level;
    EXPECT_EQ(c.burst, GetThrottle().burst);
    EXPECT_EQ(c.delay, GetThrottle().delay);
  }
}

class ResolveThrottleTest : public SettingsTest {
 protected:
  void ControlFileWithDefault(const char* value) {
    const fs::path file = dir_ / "ZKSTGWLL.rtc";
    WriteAll(file, std::string("[LMXFeatures]\r\nLumetraThrottleDefault=") + value + "\r\n");
    ASSERT_EQ(RTC_OPENED, OpenRunTimeControl(file.c_str(), nullptr, nullptr));
  }
};

TEST_F(ResolveThrottleTest, CommandLineBeforeEnvironmentBeforeControlFile) {
  ControlFileWithDefault("2");
  setenv(THROTTLE_ENVIRONMENT, "9", 1);
  EXPECT_EQ(7, ResolveThrottle(7));
  EXPECT_EQ(3u, GetThrottle().burst);
  // An explicit 0 counts as given, so the 9 in the environment is not used.
  EXPECT_EQ(0, ResolveThrottle(0));
  EXPECT_EQ(0u, GetThrottle().burst);
  EXPECT_EQ(9, ResolveThrottle(THROTTLE_LEVEL_NOT_GIVEN));
  unsetenv(THROTTLE_ENVIRONMENT);
  EXPECT_EQ(2, ResolveThrottle(THROTTLE_LEVEL_NOT_GIVEN));
  EXPECT_EQ(1u, GetThrottle().burst);
  EXPECT_EQ(4u, GetThrottle().delay);
}

TEST_F(ResolveThrottleTest, EnvironmentValues) {
  const struct {
    const char* text;
    std::int32_t level;
  } cases[] = {{"-5", 1}, {"5000", 999}, {"0", 0}, {"1", 1}, {"abc", 0}, {" 12xyz", 12}, {"99999999999", 999}};
  for (const auto& c : cases) {
    setenv(THROTTLE_ENVIRONMENT, c.text, 1);
    EXPECT_EQ(c.level, ResolveThrottle(THROTTLE_LEVEL_NOT_GIVEN)) << c.text;
  }
}

TEST_F(ResolveThrottleTest, ControlFileValues) {
  EXPECT_EQ(0, ResolveThrottle(THROTTLE_LEVEL_NOT_GIVEN));  // no control file
  const struct {
    const char* text;
    std::int32_t level;
  } cases[] = {{"1", 0}, {"2", 2}, {"0", 0}, {"-3", 1}, {"1500", 999}};
  // A stored 1 gives level 0, though the same 1 in the environment gives level 1.
  for (const auto& c : cases) {
    ControlFileWithDefault(c.text);
    EXPECT_EQ(c.level, ResolveThrottle(THROTTLE_LEVEL_NOT_GIVEN)) << c.text;
  }
}

}  // namespace
