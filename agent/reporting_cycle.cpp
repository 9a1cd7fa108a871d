/*
 * Holds the reporting cycle's state, counter and period, and decides at each tick whether a hello,
 * a reset or nothing is due. The decision is made under m_lock and carried out as a SEND value,
 * which Send acts on after the lock is released. That order matters because m_lock is not
 * recursive: a session calling State, Count or SetState while sending would otherwise block on it.
 */
#include "agent/reporting_cycle.h"

#include "agent/agent_log.h"
#include "agent/agent_session.h"
#include "agent/agent_timers.h"

REPORTING_CYCLE::REPORTING_CYCLE(AGENT_TIMERS& timers, AGENT_LOG& log, std::uint32_t firstCount)
    : m_timers(timers), m_log(log), m_count(firstCount) {}

void REPORTING_CYCLE::Attach(AgentSession* monitor) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_monitor = monitor;
}

bool REPORTING_CYCLE::StartPeriodTimer(bool tickNow) {
  std::int64_t period;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    if (m_periodMs == 0) m_periodMs = DEFAULT_PERIOD_MS;
    // Copied out so that the lock is free when OnPeriodTick, which takes it, runs below.
    period = m_periodMs;
  }
  m_timers.Stop(PERIOD_TIMER);
  if (period <= 0) return false;
  m_timers.Arm(PERIOD_TIMER, period, [this] { OnPeriodTick(); });
  if (tickNow) OnPeriodTick();
  return true;
}

void REPORTING_CYCLE::StopPeriodTimer() { m_timers.Stop(PERIOD_TIMER); }

bool REPORTING_CYCLE::PeriodTimerRunning() { return m_timers.IsArmed(PERIOD_TIMER); }

bool REPORTING_CYCLE::SetPeriodMinutes(long minutes) {
  StopPeriodTimer();
  // A period the timers cannot count (negative, or longer than a year) leaves the timer stopped.
  if (minutes < 0 || minutes > 366L * 24 * 60) return false;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    // 15 minutes become 900000 ms. The cast comes before the multiplication because the longest
    // accepted period, 527040 minutes, is 31622400000 ms and would overflow a 32-bit long. The
    // stored value is never 0, which StartPeriodTimer would replace with the default.
    m_periodMs = minutes == 0 ? ZERO_MINUTES_PERIOD_MS : static_cast<std::int64_t>(minutes) * 60000;
  }
  return StartPeriodTimer(false);
}

std::int64_t REPORTING_CYCLE::PeriodMs() {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_periodMs;
}

void REPORTING_CYCLE::SetState(int state) {
  std::lock_guard<std::mutex> hold(m_lock);
  if (m_state == CYCLE_IDLE && state != CYCLE_IDLE) ++m_count;
  m_state = state;
}

int REPORTING_CYCLE::State() {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_state;
}

std::uint32_t REPORTING_CYCLE::Count() {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_count;
}

// The caller must hold m_lock. On a wrap from 4294967295 to 0 the state stays idle, which is what
// MonitorSession::OnAcknowledged checks before it answers the reset with a hello.
REPORTING_CYCLE::SEND REPORTING_CYCLE::RestartLocked() {
  m_timers.Stop(RESEND_TIMER_OF_MONITOR);
  m_timers.Stop(PERIOD_TIMER);
  m_state = CYCLE_IDLE;
  if (++m_count == 0) return SEND::RESET;
  m_state = CYCLE_HELLO_SENT;
  return SEND::HELLO;
}

void REPORTING_CYCLE::Send(SEND what) {
  AgentSession* monitor;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    monitor = m_monitor;
  }
  if (monitor == nullptr) return;
  if (what == SEND::HELLO) monitor->SendHello();
  if (what == SEND::RESET) monitor->SendReset();
}

void REPORTING_CYCLE::RestartCycle() {
  SEND what;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    if (m_monitor == nullptr) return;
    what = RestartLocked();
  }
  Send(what);
}

void REPORTING_CYCLE::OnPeriodTick() {
  m_log.AgentLog("Response timer called", LOG_INFORMATION);
  SEND what = SEND::NOTHING;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    if (m_monitor == nullptr) return;
    const bool idle = m_state == CYCLE_IDLE;
    if (idle) {
      m_stallTicks = 0;
    } else if (m_state == m_lastTickState && m_count == m_lastTickCount) {
      // No progress during a whole period: the cycle starts again.
      if (++m_stallTicks >= 1) what = RestartLocked();
    }
    // Recorded before an idle cycle is started below, so a new cycle gets a full period. Tick 1
    // records idle/4 and starts hello/5; tick 2 sees a change and records hello/5; tick 3 finds
    // hello/5 again and restarts.
    m_lastTickState = m_state;
    m_lastTickCount = m_count;
    if (idle) {
      ++m_count;
      m_state = CYCLE_HELLO_SENT;
      if (m_count == 0) {
        // The counter wrapped: the session starts over with a reset.
        m_timers.Stop(PERIOD_TIMER);
        m_state = CYCLE_IDLE;
        what = SEND::RESET;
      } else {
        what = SEND::HELLO;
      }
    }
  }
  Send(what);
}
