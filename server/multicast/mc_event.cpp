#include "server/multicast/mc_event.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace {

// A thread blocked in McWaitAny, with the events it waits for. A set wakes only the waiters of
// that event: a client's report must not wake the transmitter that sleeps on its throttle.
struct Waiter {
  McEvent* const* events;
  int count;
  std::condition_variable changed;
  Waiter* next = nullptr;
};

std::mutex g_hubLock;
Waiter* g_waiters = nullptr;  // guarded by g_hubLock

}  // namespace

// Sets that do not change the state wake nobody, so a stream of packets into a ring costs one
// atomic; a set that finds nobody waiting for the event costs a lock and no system call.
void McEvent::Set() {
  if (m_state.load(std::memory_order_acquire)) return;
  std::lock_guard lock(g_hubLock);
  m_state.store(true, std::memory_order_release);
  for (Waiter* w = g_waiters; w; w = w->next) {
    for (int i = 0; i < w->count; ++i) {
      if (w->events[i] == this) {
        w->changed.notify_one();
        break;
      }
    }
  }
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
  Waiter self{events, count, {}, g_waiters};
  g_waiters = &self;
  if (timeoutMs < 0) {
    self.changed.wait(lock, [&] { return (found = first()) >= 0; });
  } else {
    self.changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return (found = first()) >= 0; });
  }
  for (Waiter** link = &g_waiters; *link; link = &(*link)->next) {
    if (*link == &self) {
      *link = self.next;
      break;
    }
  }
  return found;
}
