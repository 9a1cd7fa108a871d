/*
 * Routes time readings and pauses through one atomic pointer, falling back to the steady system
 * clock while that pointer is null.
 */
#include "server/multicast/mc_clock.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace {

class SYSTEM_MC_CLOCK : public MC_CLOCK {
 public:
  std::uint32_t Now() override {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
    // The cut to 32 bits wraps after about 49.7 days; unsigned differences survive it, as 0x10 -
    // 0xFFFFFFF0 is still 32 ms.
    return static_cast<std::uint32_t>(ms.count());
  }
  void Sleep(std::uint32_t ms) override {
    if (ms == 0) std::this_thread::yield();
    else std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
};

// Not owned: a replacement clock must outlive its use here.
std::atomic<MC_CLOCK*> g_clock{nullptr};

}  // namespace

MC_CLOCK& SystemMcClock() {
  static SYSTEM_MC_CLOCK clock;
  return clock;
}

void SetMcClock(MC_CLOCK* clock) { g_clock.store(clock); }

MC_CLOCK& GetMcClock() {
  MC_CLOCK* c = g_clock.load();
  return c ? *c : SystemMcClock();
}

std::uint32_t GetMillisecondClock() { return GetMcClock().Now(); }

void McSleep(std::uint32_t ms) { GetMcClock().Sleep(ms); }
