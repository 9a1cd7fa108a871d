// Manual-reset events of the multicast session, and a wait for any of several of them.
#pragma once

#include <atomic>
#include <cstdint>

class McEvent {
 public:
  void Set();
  void Reset();
  bool IsSet() const { return m_state.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> m_state{false};
};

// Waits until one of the events is set or the time-out (milliseconds; negative waits without one)
// runs out. Answers the index of the first event that is set, or -1 on time-out. The poll
// intervals of the session loop and the transmitter are real time; every time-out that the
// protocol depends on goes through the session clock instead.
int McWaitAny(McEvent* const* events, int count, int timeoutMs);
