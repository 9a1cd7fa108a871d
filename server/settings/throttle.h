// The sender's throttle: a level from 0 (no throttle) to 999 (fastest with pauses), turned into
// the pair of values that the transmit thread obeys.
#pragma once

#include <cstdint>

// The highest throttle level.
inline constexpr std::int32_t THROTTLE_LEVEL_MAX = 999;
// The command-line level while no /LMTHR= was given.
inline constexpr std::uint32_t THROTTLE_LEVEL_NOT_GIVEN = 0xDEADFACE;
// The environment variable with the sender's default throttle level.
inline constexpr const char* THROTTLE_ENVIRONMENT = "ZK_LMTRA_THROTTLE";

struct THROTTLE_PAIR {
  std::uint32_t burst;
  std::uint32_t delay;
};

// Levels 1 to 4 pause 50 down to 20 ms after every packet; a level n above 4 pauses 10 ms after
// every n - 4 packets; 0 and negative levels mean no throttle.
THROTTLE_PAIR ThrottlePairForLevel(std::int32_t level);
// Sets the transmitter's throttle pair (data packets between pauses, pause in 10 ms units) for
// the level.
void SetThrottle(std::int32_t level);
// Both values of the pair as last set (each read atomically).
THROTTLE_PAIR GetThrottle();

// The decimal value of the text's leading digits after blanks and a sign, as the C library reads
// it; texts beyond 32 bits stop at the nearest limit.
std::int32_t AsciiToLong(const char* text);

// The sender's level: the command line's when given; else ZK_LMTRA_THROTTLE's; else the control
// file's LMXFeatures/LumetraThrottleDefault, where 1 means no throttle. Values from the
// environment and the file are kept within 1..999 (0 stays 0). Calls SetThrottle with the level
// and answers it.
std::int32_t ResolveThrottle(std::uint32_t commandLineLevel);
