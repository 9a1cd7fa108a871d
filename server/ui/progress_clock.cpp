#include "server/ui/progress_clock.h"

#include <ctime>

#include "server/ui/window_kit.h"

namespace {

// A form timer of the window layer.
class FORM_PROGRESS_TIMER : public PROGRESS_TIMER {
 public:
  void SetInterval(int milliseconds) override { timer_.SetInterval(milliseconds); }
  int Interval() const override { return timer_.Interval(); }
  void SetEnabled(bool enabled) override { timer_.SetEnabled(enabled); }
  bool Enabled() const override { return timer_.Enabled(); }
  void SetOnTimer(std::function<void()> handler) override { timer_.SetOnTimer(std::move(handler)); }

 private:
  winkit::FORM_TIMER timer_;
};

class SYSTEM_PROGRESS_CLOCK : public PROGRESS_CLOCK {
 public:
  std::int64_t NowSeconds() override { return static_cast<std::int64_t>(std::time(nullptr)); }
  std::unique_ptr<PROGRESS_TIMER> MakeTimer() override { return std::make_unique<FORM_PROGRESS_TIMER>(); }
};

PROGRESS_CLOCK* g_clock = nullptr;

}  // namespace

PROGRESS_CLOCK& SystemProgressClock() {
  static SYSTEM_PROGRESS_CLOCK clock;
  return clock;
}

void SetProgressClock(PROGRESS_CLOCK* clock) { g_clock = clock; }

PROGRESS_CLOCK& GetProgressClock() { return g_clock != nullptr ? *g_clock : SystemProgressClock(); }
