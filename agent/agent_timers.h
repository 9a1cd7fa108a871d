// Periodic timers of the agent's main loop, by number (the resend timers 4 and 5 of the console
// sessions). Any thread may arm or stop a timer; the loop fires the due ones from Poll with the
// time it reads, so tests drive the timers with a time of their own.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

class AGENT_TIMERS {
 public:
  using CLOCK = std::function<std::int64_t()>;  // milliseconds of a monotonic clock
  using WAKE = std::function<void()>;           // tells the loop that a deadline changed

  explicit AGENT_TIMERS(CLOCK clock, WAKE wake = {});

  // (Re)arms a timer: it fires every periodMs from now until stopped. Arming a running timer
  // starts its period again, as the window system's timers do.
  void Arm(int id, std::int64_t periodMs, std::function<void()> tick);
  void Stop(int id);
  bool IsArmed(int id);
  // Fires every timer due at now (each at most once) and answers the milliseconds until the next
  // deadline, or -1 when no timer runs. Ticks run on the caller's thread, outside the timers' lock.
  std::int64_t Poll(std::int64_t now);
  std::int64_t Now() const { return m_clock(); }

 private:
  struct TIMER {
    std::int64_t period;
    std::int64_t due;
    std::uint64_t generation;
    std::function<void()> tick;
  };
  CLOCK m_clock;
  WAKE m_wake;
  std::mutex m_lock;
  std::map<int, TIMER> m_timers;
  std::uint64_t m_generation = 0;
};

// Milliseconds of the system's monotonic clock.
std::int64_t MonotonicMs();
