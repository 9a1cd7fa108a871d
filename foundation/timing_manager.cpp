/*
 * Counts processor ticks per named timer and converts them to seconds. One shared _CTimingManager,
 * counted by its users, owns the timers. Its unlisted init_ timer starts with it, and Calibrate
 * compares that timer's ticks with the reference clock to find the seconds per tick. Timers read
 * ticks through g_timing, so a different source must be chosen before the first
 * AcquireTimingManager. The mutex covers acquiring, releasing and changing the source, not the
 * timer list.
 */
#include "foundation/timing_manager.h"

#include <time.h>

#include <mutex>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <x86intrin.h>
#endif

namespace {

class SYSTEM_TIMING_SOURCE final : public TIMING_SOURCE {
 public:
  bool HasTickCounter() override {
#if defined(__x86_64__) || defined(__i386__)
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    return __get_cpuid(1, &eax, &ebx, &ecx, &edx) && (edx & (1u << 4));
#else
    return true;  // the raw monotonic clock stands in for the time-stamp counter
#endif
  }
  std::uint64_t ReadTicks() override {
#if defined(__x86_64__) || defined(__i386__)
    return __rdtsc();
#else
    return Nanoseconds(CLOCK_MONOTONIC_RAW);
#endif
  }
  bool QueryCounterFrequency(double* countsPerSecond) override {
    timespec res{};
    if (clock_getres(CLOCK_MONOTONIC, &res) != 0) return false;
    *countsPerSecond = 1e9;
    return true;
  }
  std::uint64_t ReadCounter() override { return Nanoseconds(CLOCK_MONOTONIC); }
  void Sleep(double seconds) override {
    if (seconds <= 0) return;
    timespec ts{static_cast<time_t>(seconds), static_cast<long>((seconds - static_cast<double>(static_cast<time_t>(seconds))) * 1e9)};
    // A signal ends nanosleep early and leaves the remaining time in ts, so the loop sleeps just
    // for the rest.
    while (nanosleep(&ts, &ts) != 0) {
    }
  }

 private:
  static std::uint64_t Nanoseconds(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000u + static_cast<std::uint64_t>(ts.tv_nsec);
  }
};

SYSTEM_TIMING_SOURCE g_systemSource;

// Process-wide timing state.
struct TIMING_STATE {
  TIMING_SOURCE* source = &g_systemSource;
  bool enabled = false;
  bool counterStarted = false;
  bool counterFailed = false;
  double frequency = 1.0;
  std::uint64_t firstCounter = 0;
  CTimingManager* manager = nullptr;
  std::uint32_t users = 0;
};
TIMING_STATE g_timing;
std::mutex g_managerMutex;

// Seconds of the reference counter since its first reading; 0 while timing is disabled.
double PerformanceCounterSeconds() {
  // The first call fixes the zero point, which outlasts the manager. A later manager therefore
  // starts above 0 and needs its own startSeconds_.
  if (!g_timing.counterStarted) {
    g_timing.counterStarted = true;
    double frequency = 0;
    if (!g_timing.source->QueryCounterFrequency(&frequency) || !(frequency > 0)) {
      g_timing.counterFailed = true;
      frequency = 1.0;
    }
    g_timing.frequency = frequency;
    g_timing.firstCounter = g_timing.source->ReadCounter();
  }
  // Repeated on each call, because a new manager's constructor sets enabled again from the tick
  // counter alone.
  if (g_timing.counterFailed) g_timing.enabled = false;
  if (!g_timing.enabled) return 0;
  return static_cast<double>(g_timing.source->ReadCounter() - g_timing.firstCounter) / g_timing.frequency;
}

constexpr double kCalibrationSeconds = 2.0;

}  // namespace

// The one timing manager: a list of timers, newest first.
class _CTimingManager final : public CTimingManager {
 public:
  _CTimingManager() {
    // Must come first, as Start and PerformanceCounterSeconds both test enabled. The clock reading
    // and the start of init_ follow closely, so both measure nearly the same stretch.
    g_timing.enabled = g_timing.source->HasTickCounter();
    init_ = new CTimer("_Init", 0, this);
    startSeconds_ = PerformanceCounterSeconds();
    if (init_) init_->Start();
  }

  ~_CTimingManager() override {
    while (first_) {
      CTimer* next = first_->next_;
      delete first_;
      first_ = next;
    }
    delete init_;
    delete disabled_;
  }

  CTimer* CreateTimer(const char* name, std::uint32_t level) override {
    if (!g_timing.enabled) {
      if (!disabled_) disabled_ = new CTimer("Disabled Timer", level, this);
      return disabled_;
    }
    CTimer* timer = new CTimer(name, level, this);
    if (!timer) return nullptr;
    timer->Start();
    timer->next_ = first_;
    first_ = timer;
    return timer;
  }

  bool DeleteTimer(CTimer* timer) override {
    if (!timer) return false;
    if (timer == disabled_) return true;
    // link points at the pointer that leads to the current timer, so the head and later timers are
    // unlinked alike.
    for (CTimer** link = &first_; *link; link = &(*link)->next_) {
      if (*link == timer) {
        *link = timer->next_;
        delete timer;
        return true;
      }
    }
    return false;
  }

  CTimer* FirstTimer() override { return first_; }
  CTimer* NextTimer(CTimer* timer) override { return timer ? timer->next_ : nullptr; }

  void ResetAll() override {
    for (CTimer* t = first_; t; t = t->next_) t->Reset();
    if (disabled_) disabled_->Reset();
  }

  void Calibrate() override {
    if (!g_timing.enabled || !init_) return;
    for (;;) {
      // Reset keeps startTicks_, so Stop below counts from the manager's creation and not from
      // here, on every round.
      init_->Reset();
      init_->running_ = 1;
      double now = PerformanceCounterSeconds();
      init_->Stop();  // the ticks since the manager was made
      double elapsed = now - startSeconds_;
      // A clock that has not moved leaves the manager uncalibrated; the next GetSecondsPerTick
      // tries again.
      if (!(elapsed > 0)) return;
      // After 0.5 seconds it sleeps 1.5 and measures again. Later, 5000000000 ticks over 2.5
      // seconds give 0.0000000005 seconds per tick.
      if (elapsed < kCalibrationSeconds) {
        g_timing.source->Sleep(kCalibrationSeconds - elapsed);
        continue;
      }
      if (init_->ticks_ > 1) {
        secondsPerTick_ = elapsed / static_cast<double>(init_->ticks_);
        calibrated_ = true;
      }
      return;
    }
  }

  double GetSecondsPerTick() override {
    if (!calibrated_) Calibrate();
    return secondsPerTick_;
  }

 private:
  bool calibrated_ = false;
  double secondsPerTick_ = 0;
  double startSeconds_ = 0;
  CTimer* init_ = nullptr;
  CTimer* first_ = nullptr;
  CTimer* disabled_ = nullptr;
};

CTimer::CTimer(const char* name, std::uint32_t level, CTimingManager* manager)
    : name_(name ? name : ""), manager_(manager), level_(level) {}

void CTimer::Reset() {
  ticks_ = 0;
  stops_ = 0;
  running_ = 0;
}

void CTimer::Start() {
  if (g_timing.enabled) startTicks_ = g_timing.source->ReadTicks();
  running_ = 1;
}

void CTimer::Stop() {
  // Each Stop needs its own Start: startTicks_ stays as it is, so a second Stop would add the
  // earlier stretch again.
  if (g_timing.enabled) ticks_ += g_timing.source->ReadTicks() - startTicks_;
  running_ = 0;
  ++stops_;
}

// May sleep for up to about two seconds, as the first conversion calibrates the manager.
double CTimer::GetSeconds() { return static_cast<double>(ticks_) * manager_->GetSecondsPerTick(); }

void CTimer::Delete(CTimer* timer) {
  if (timer) timer->manager_->DeleteTimer(timer);
}

CTimingManager* AcquireTimingManager() {
  std::lock_guard<std::mutex> lock(g_managerMutex);
  // The constructor runs with the mutex held, and std::mutex is not recursive, so it must not call
  // the functions here that lock it.
  if (!g_timing.manager) {
    g_timing.manager = new _CTimingManager();
    if (!g_timing.manager) return nullptr;
  }
  ++g_timing.users;
  return g_timing.manager;
}

void ReleaseTimingManager() {
  std::lock_guard<std::mutex> lock(g_managerMutex);
  if (g_timing.users == 0) return;
  if (--g_timing.users == 0) {
    delete g_timing.manager;
    g_timing.manager = nullptr;
  }
}

CTimingManager* AcquireRunningTimingManager() {
  std::lock_guard<std::mutex> lock(g_managerMutex);
  if (!g_timing.manager) return nullptr;
  ++g_timing.users;
  return g_timing.manager;
}

SCOPED_TIMER::SCOPED_TIMER(const char* name, std::uint32_t level) : manager_(AcquireRunningTimingManager()) {
  if (!manager_) return;
  for (CTimer* t = manager_->FirstTimer(); t; t = manager_->NextTimer(t)) {
    if (name && t->GetName() == name) {
      timer_ = t;
      break;
    }
  }
  if (!timer_) timer_ = manager_->CreateTimer(name, level);
  if (timer_) timer_->Start();
}

SCOPED_TIMER::~SCOPED_TIMER() {
  // Stop must come first, because releasing the last use deletes the manager and its timers.
  if (timer_) timer_->Stop();
  if (manager_) ReleaseTimingManager();
}

bool SetTimingSource(TIMING_SOURCE* source) {
  std::lock_guard<std::mutex> lock(g_managerMutex);
  // One calibration cannot mix ticks from two sources, so a living manager blocks the change. The
  // new source is not owned here and must outlive its use.
  if (g_timing.manager) return false;
  g_timing = TIMING_STATE{};
  if (source) g_timing.source = source;
  return true;
}
