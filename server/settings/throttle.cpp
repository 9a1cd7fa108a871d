/*
 * Turns a throttle level into the burst and delay pair held by the multicast server code, and
 * picks that level from the command line, the environment or the control file.
 */
#include "server/settings/throttle.h"

#include <cstdlib>

#include "foundation/debug_log.h"
#include "server/multicast/mc_server.h"
#include "engine/operations/run_time_control.h"

namespace {

// 1500 becomes 999 and -5 becomes 1, the slowest level; 0 passes through as no throttle.
std::int32_t ClampLevel(std::int32_t level) {
  if (level > THROTTLE_LEVEL_MAX) return THROTTLE_LEVEL_MAX;
  if (level < 0) return 1;
  return level;
}

}  // namespace

// Level 3 gives {1, 3}, 30 ms after each packet; level 5 gives {1, 1}; level 10 gives {6, 1}.
THROTTLE_PAIR ThrottlePairForLevel(std::int32_t level) {
  if (level <= 0) return {0, 0};
  if (level <= 4) return {1, static_cast<std::uint32_t>(6 - level)};
  return {static_cast<std::uint32_t>(level - 4), 1};
}

void SetThrottle(std::int32_t level) {
  const THROTTLE_PAIR pair = ThrottlePairForLevel(level);
  SetThrottlePair(pair.burst, pair.delay);
}

THROTTLE_PAIR GetThrottle() {
  THROTTLE_PAIR pair{};
  GetThrottlePair(&pair.burst, &pair.delay);
  return pair;
}

std::int32_t AsciiToLong(const char* text) {
  if (!text) return 0;
  // Parsed in 64 bits so that the limits below can be applied: "99999999999" ends as 2147483647.
  long long v = std::strtoll(text, nullptr, 10);
  if (v > INT32_MAX) v = INT32_MAX;
  if (v < INT32_MIN) v = INT32_MIN;
  return static_cast<std::int32_t>(v);
}

std::int32_t ResolveThrottle(std::uint32_t commandLineLevel) {
  std::int32_t level;
  if (commandLineLevel != THROTTLE_LEVEL_NOT_GIVEN) {
    level = static_cast<std::int32_t>(commandLineLevel);
  } else if (const char* env = std::getenv(THROTTLE_ENVIRONMENT)) {
    // A variable that is set but holds no number gives 0, and the control file is not consulted.
    level = ClampLevel(AsciiToLong(env));
  } else {
    level = GetFeatureInt("LMXFeatures", "LumetraThrottleDefault", 0);
    level = level == 1 ? 0 : ClampLevel(level);
  }
  DbgPrint("ResolveThrottle() level %ld\r\n", level);
  SetThrottle(level);
  return level;
}
