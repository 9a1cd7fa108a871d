// The storage monitor's reporting cycle: the agent sends its hello reply, the console asks in
// turn for the client type, the system and the volume information and sets the next period. The
// period timer (timer 2) starts the next cycle, and restarts a cycle early when the console made
// no progress during a whole period. The cycle counter, sent in every hello reply, wraps to 0 by
// a reset of the session.
//
// State, count and what the last tick saw change only under the cycle's lock; nothing is sent
// while it is held.
#pragma once

#include <cstdint>
#include <mutex>

class AGENT_LOG;
class AGENT_TIMERS;
class AgentSession;

inline constexpr int PERIOD_TIMER = 2;
inline constexpr int RESEND_TIMER_OF_MONITOR = 5;
inline constexpr std::int64_t DEFAULT_PERIOD_MS = 60000;     // until the console sets one
inline constexpr std::int64_t ZERO_MINUTES_PERIOD_MS = 1800000;  // a set period of 0 minutes

// Cycle states.
enum CYCLE_STATE : int {
  CYCLE_IDLE = 0,
  CYCLE_HELLO_SENT = 1,
  CYCLE_CLIENT_TYPE = 2,
  CYCLE_SYSTEM_INFO = 3,
  CYCLE_VOLUME_INFO = 4,
  CYCLE_SETTING_PERIOD = 5,
};

class REPORTING_CYCLE {
 public:
  REPORTING_CYCLE(AGENT_TIMERS& timers, AGENT_LOG& log, std::uint32_t firstCount = 0);

  // The monitor session that the cycle speaks through; none: ticks only log.
  void Attach(AgentSession* monitor);

  // Stops the timer if it runs; a period of 0 becomes 60000 ms. With tickNow the tick runs at once.
  bool StartPeriodTimer(bool tickNow);
  void StopPeriodTimer();
  bool PeriodTimerRunning();
  // The console's period in minutes (0: 30 minutes); the timer restarts with it. False for a
  // period no timer can run.
  bool SetPeriodMinutes(long minutes);
  std::int64_t PeriodMs();

  // From idle to another state the counter grows by one.
  void SetState(int state);
  int State();
  std::uint32_t Count();

  // The period timer's tick.
  void OnPeriodTick();
  // Starts the cycle afresh: the timers stop, the counter grows, the hello reply goes out (the
  // reset instead when the counter wrapped).
  void RestartCycle();

 private:
  enum class SEND { NOTHING, HELLO, RESET };
  SEND RestartLocked();
  void Send(SEND what);

  AGENT_TIMERS& m_timers;
  AGENT_LOG& m_log;
  std::mutex m_lock;
  AgentSession* m_monitor = nullptr;
  std::int64_t m_periodMs = 0;
  int m_state = CYCLE_IDLE;
  std::uint32_t m_count;
  int m_lastTickState = CYCLE_IDLE;
  std::uint32_t m_lastTickCount = 0;
  int m_stallTicks = 0;
};
