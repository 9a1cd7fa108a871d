// The session's events: a set wakes exactly the threads that wait for it, at once, and a set made
// while nobody waits is seen by the next wait.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "server/multicast/mc_event.h"

namespace {

// Long enough that a wait ending by its time-out cannot pass for one ended by a set.
constexpr int kLongWaitMs = 20000;

TEST(McEventTest, ASetMadeBeforeTheWaitIsSeenAtOnceAndStaysUntilReset) {
  McEvent a, b;
  McEvent* events[2] = {&a, &b};
  EXPECT_EQ(McWaitAny(events, 2, 0), -1);
  b.Set();
  b.Set();
  EXPECT_EQ(McWaitAny(events, 2, kLongWaitMs), 1);
  EXPECT_EQ(McWaitAny(events, 2, -1), 1);
  a.Set();
  EXPECT_EQ(McWaitAny(events, 2, 0), 0);  // the first set event answers
  a.Reset();
  b.Reset();
  EXPECT_EQ(McWaitAny(events, 2, 0), -1);
}

TEST(McEventTest, ASetWakesEveryThreadWaitingForItAndNoOther) {
  McEvent control, throttle, stop;
  std::atomic<int> throttleWakes{0};
  // One thread waits for the control event, another for the throttle; a third waiter shares the
  // control event with the first.
  auto controlWaiter = std::async(std::launch::async, [&] {
    McEvent* events[2] = {&stop, &control};
    return McWaitAny(events, 2, kLongWaitMs);
  });
  auto secondControlWaiter = std::async(std::launch::async, [&] {
    McEvent* events[1] = {&control};
    return McWaitAny(events, 1, -1);
  });
  auto throttleWaiter = std::async(std::launch::async, [&] {
    McEvent* events[2] = {&stop, &throttle};
    int which;
    while ((which = McWaitAny(events, 2, kLongWaitMs)) == 1) {
      throttleWakes.fetch_add(1);
      throttle.Reset();
    }
    return which;
  });
  // The waiters may not be asleep yet: the set must reach them either way.
  control.Set();
  EXPECT_EQ(controlWaiter.get(), 1);
  EXPECT_EQ(secondControlWaiter.get(), 0);
  EXPECT_EQ(throttleWakes.load(), 0);
  throttle.Set();
  while (throttleWakes.load() == 0) std::this_thread::yield();
  stop.Set();
  EXPECT_EQ(throttleWaiter.get(), 0);
  EXPECT_EQ(throttleWakes.load(), 1);
}

TEST(McEventTest, AWaitWithATimeOutEndsWithoutASet) {
  McEvent a;
  McEvent* events[1] = {&a};
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(McWaitAny(events, 1, 20), -1);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
}

}  // namespace
