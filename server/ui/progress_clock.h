// The clock and timers of the session progress window, behind a replaceable source so that tests
// run the auto-start countdown and the full-speed delay on a clock of their own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

// A timer of a form: while enabled, the handler runs every interval on the window thread.
class WINDOW_TIMER {
 public:
  virtual ~WINDOW_TIMER() = default;
  virtual void SetInterval(int milliseconds) = 0;
  virtual int Interval() const = 0;
  // Enabling (again) starts the interval afresh.
  virtual void SetEnabled(bool enabled) = 0;
  virtual bool Enabled() const = 0;
  virtual void SetOnTimer(std::function<void()> handler) = 0;
};

class WINDOW_CLOCK {
 public:
  virtual ~WINDOW_CLOCK() = default;
  // Seconds of the C library's clock (since 1970); never 0 for a real time.
  virtual std::int64_t NowSeconds() = 0;
  virtual std::unique_ptr<WINDOW_TIMER> MakeTimer() = 0;
};

// The system's clock with the window layer's timers.
WINDOW_CLOCK& SystemWindowClock();
// Replaces the clock for windows made from now on; null restores the system clock.
void SetWindowClock(WINDOW_CLOCK* clock);
WINDOW_CLOCK& GetWindowClock();
