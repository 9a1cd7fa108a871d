/*
 * Keeps numbered periodic timers for a loop that calls Poll and learns from it how long it may
 * sleep. Poll notes the due timers under the lock, then looks each up again and runs its tick
 * unlocked, so a tick may itself arm or stop timers.
 */
#include "agent/agent_timers.h"

#include <time.h>

#include <vector>

AGENT_TIMERS::AGENT_TIMERS(CLOCK clock, WAKE wake) : m_clock(std::move(clock)), m_wake(std::move(wake)) {}

void AGENT_TIMERS::Arm(int id, std::int64_t periodMs, std::function<void()> tick) {
  {
    std::lock_guard<std::mutex> hold(m_lock);
    // The new generation marks the timer as re-armed, so a Poll already under way skips the older
    // tick.
    m_timers[id] = TIMER{periodMs, m_clock() + periodMs, ++m_generation, std::move(tick)};
  }
  if (m_wake) m_wake();
}

void AGENT_TIMERS::Stop(int id) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_timers.erase(id);
}

bool AGENT_TIMERS::IsArmed(int id) {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_timers.count(id) != 0;
}

std::int64_t AGENT_TIMERS::Poll(std::int64_t now) {
  std::vector<std::pair<int, std::uint64_t>> due;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    for (auto& [id, t] : m_timers) {
      if (t.due > now) continue;
      // With due 1000, period 5000 and now 12000, due moves by 11000 / 5000 + 1 = 3 periods to
      // 16000. The period is a divisor here and must not be zero.
      due.emplace_back(id, t.generation);
      // A loop that fell behind does not fire the missed ticks one after another.
      t.due += t.period * ((now - t.due) / t.period + 1);
    }
  }
  for (auto [id, generation] : due) {
    std::function<void()> tick;
    {
      std::lock_guard<std::mutex> hold(m_lock);
      auto it = m_timers.find(id);
      // Stopped or re-armed by an earlier tick of this round: that one counts.
      if (it == m_timers.end() || it->second.generation != generation) continue;
      tick = it->second.tick;
    }
    tick();
  }
  std::lock_guard<std::mutex> hold(m_lock);
  std::int64_t next = -1;
  for (auto& [id, t] : m_timers) {
    std::int64_t wait = t.due > now ? t.due - now : 0;
    if (next < 0 || wait < next) next = wait;
  }
  return next;
}

std::int64_t MonotonicMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}
