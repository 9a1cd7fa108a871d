/*
 * Supplies the progress window with wall-clock seconds and form timers, or with whatever
 * replacement clock is installed. GetWindowClock looks at the replacement on every call, but
 * timers already made stay with the clock that made them.
 */
#include "server/ui/progress_clock.h"

#include <ctime>

#include "server/ui/window_kit.h"

namespace {

// A form timer of the window layer.
class FORM_PROGRESS_TIMER : public WINDOW_TIMER {
 public:
  void SetInterval(int milliseconds) override { timer_.SetInterval(milliseconds); }
  int Interval() const override { return timer_.Interval(); }
  void SetEnabled(bool enabled) override { timer_.SetEnabled(enabled); }
  bool Enabled() const override { return timer_.Enabled(); }
  void SetOnTimer(std::function<void()> handler) override { timer_.SetOnTimer(std::move(handler)); }

 private:
  winkit::FORM_TIMER timer_;
};

class SYSTEM_PROGRESS_CLOCK : public WINDOW_CLOCK {
 public:
  std::int64_t NowSeconds() override { return static_cast<std::int64_t>(std::time(nullptr)); }
  std::unique_ptr<WINDOW_TIMER> MakeTimer() override { return std::make_unique<FORM_PROGRESS_TIMER>(); }
};

// Not owned: whoever installs a clock must keep it alive until it is replaced or reset with null.
WINDOW_CLOCK* g_clock = nullptr;

}  // namespace

WINDOW_CLOCK& SystemWindowClock() {
  // Built on first use and shared by later calls.
  static SYSTEM_PROGRESS_CLOCK clock;
  return clock;
}

void SetWindowClock(WINDOW_CLOCK* clock) { g_clock = clock; }

WINDOW_CLOCK& GetWindowClock() { return g_clock != nullptr ? *g_clock : SystemWindowClock(); }
