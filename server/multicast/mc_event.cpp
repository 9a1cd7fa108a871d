#include "server/multicast/mc_event.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace {

// All events share one hub: a set wakes every waiter, which then looks at its own events. Sets
// that do not change the state wake nobody, so a stream of packets into a ring costs one atomic.
std::mutex g_hubLock;
std::condition_variable g_hubChanged;

}  // namespace

void McEvent::Set() {
  if (m_state.load(std::memory_order_acquire)) return;
  {
    std::lock_guard lock(g_hubLock);
    m_state.store(true, std::memory_order_release);
  }
  g_hubChanged.notify_all();
}

void McEvent::Reset() { m_state.store(false, std::memory_order_release); }

int McWaitAny(McEvent* const* events, int count, int timeoutMs) {
  auto first = [&]() {
    for (int i = 0; i < count; ++i)
      if (events[i]->IsSet()) return i;
    return -1;
  };
  int found = first();
  if (found >= 0 || timeoutMs == 0) return found;
  std::unique_lock lock(g_hubLock);
  if (timeoutMs < 0) {
    g_hubChanged.wait(lock, [&] { return (found = first()) >= 0; });
  } else {
    g_hubChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return (found = first()) >= 0; });
  }
  return found;
}
