// Stand-ins for the session progress window's tests: an image operation that only counts its
// references and names an image file, a multicast server that records what the window asks of
// it (tests/support/fake_mc_server.h), and a clock whose time and timers move only when the test says so.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "server/multicast/mc_server.h"
#include "engine/operations/op_interfaces.h"
#include "server/ui/progress_clock.h"
#include "tests/support/fake_mc_server.h"
#include "tests/support/null_image_operation.h"

namespace uitest {

using zktest::FAKE_MCSERVER;

class FAKE_IMAGE_OPERATION : public zktest::NULL_IMAGE_OPERATION {
 public:
  ZKRESULT SetImageFile(const char* path) override {
    image = path != nullptr ? path : "";
    return ZK_OK;
  }
  const char* GetImageFile() override { return image.c_str(); }

  std::string image;
};

// Time stands still until Advance, which fires every timer that comes due on the way, in order.
class FAKE_PROGRESS_CLOCK : public WINDOW_CLOCK {
 public:
  FAKE_PROGRESS_CLOCK() { SetWindowClock(this); }
  ~FAKE_PROGRESS_CLOCK() override { SetWindowClock(nullptr); }

  std::int64_t NowSeconds() override { return nowMs_ / 1000; }
  std::unique_ptr<WINDOW_TIMER> MakeTimer() override { return std::make_unique<TIMER>(*this); }

  void Advance(std::int64_t milliseconds) {
    const std::int64_t end = nowMs_ + milliseconds;
    for (;;) {
      TIMER* next = nullptr;
      for (TIMER* t : timers_)
        if (t->enabled && t->due <= end && (next == nullptr || t->due < next->due)) next = t;
      if (next == nullptr) break;
      nowMs_ = next->due;
      next->due += std::max(next->interval, 1);
      if (next->handler) next->handler();
    }
    nowMs_ = end;
  }
  void AdvanceSeconds(std::int64_t seconds) { Advance(seconds * 1000); }

 private:
  struct TIMER : WINDOW_TIMER {
    explicit TIMER(FAKE_PROGRESS_CLOCK& c) : clock(c) { clock.timers_.push_back(this); }
    ~TIMER() override { std::erase(clock.timers_, this); }
    void SetInterval(int milliseconds) override {
      interval = milliseconds;
      if (enabled) due = clock.nowMs_ + interval;
    }
    int Interval() const override { return interval; }
    void SetEnabled(bool on) override {
      enabled = on;
      if (on) due = clock.nowMs_ + std::max(interval, 1);
    }
    bool Enabled() const override { return enabled; }
    void SetOnTimer(std::function<void()> h) override { handler = std::move(h); }

    FAKE_PROGRESS_CLOCK& clock;
    int interval = 1000;
    bool enabled = false;
    std::int64_t due = 0;
    std::function<void()> handler;
  };

  // A day after the epoch: a start time is never 0.
  std::int64_t nowMs_ = 86400000;
  std::vector<TIMER*> timers_;
};

}  // namespace uitest
