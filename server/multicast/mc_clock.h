// The millisecond clock of the multicast session and its pauses, behind a replaceable source so
// that tests can run the session's time-outs on a clock of their own.
#pragma once

#include <cstdint>

class MC_CLOCK {
 public:
  virtual ~MC_CLOCK() = default;
  // Milliseconds as 32 bits; time-outs compare differences of it as unsigned 32-bit numbers.
  virtual std::uint32_t Now() = 0;
  // Pauses the calling thread; 0 only yields the processor.
  virtual void Sleep(std::uint32_t ms) = 0;
};

// The system clock (monotonic) and real pauses.
MC_CLOCK& SystemMcClock();
// Replaces the clock of the process; null restores the system clock.
void SetMcClock(MC_CLOCK* clock);
MC_CLOCK& GetMcClock();

std::uint32_t GetMillisecondClock();
void McSleep(std::uint32_t ms);
