// Named performance timers. A timer counts processor time-stamp ticks between Start and Stop; the
// manager converts ticks to seconds by timing a stretch of at least two seconds against the
// system's monotonic clock. The engine times its phases with them and writes the totals to the
// debug log. Without a tick counter or a working clock, timers count nothing and report 0 seconds.
//
// Timers are used by one thread at a time (the engine's).
#pragma once

#include <cstdint>
#include <string>

#include "foundation/memory.h"

class CTimingManager;

class CTimer : public ENGINE_OBJECT {
 public:
  // Takes the current tick count as the start (when timing is enabled).
  void Start();
  // Adds the ticks since the start to the total (when timing is enabled) and counts one stop.
  void Stop();
  // The total ticks in seconds; 0 while the manager is not calibrated or timing is disabled.
  double GetSeconds();
  // Gives the timer back to its manager; a null timer is ignored.
  static void Delete(CTimer* timer);

  const std::string& GetName() const { return name_; }
  std::uint32_t GetLevel() const { return level_; }
  std::uint32_t GetStopCount() const { return stops_; }
  std::uint64_t GetTicks() const { return ticks_; }
  // The group bits a timer was made with (its level).
  std::uint32_t GetGroup() const { return level_; }
  CTimer* GetNext() const { return next_; }
  std::uint32_t GetRunningFlag() const { return running_; }
  void SetRunningFlag() { running_ = 1; }
  // Total ticks and stop count back to 0.
  void Reset();

 private:
  friend class _CTimingManager;
  CTimer(const char* name, std::uint32_t level, CTimingManager* manager);

  std::uint64_t ticks_ = 0;
  std::uint64_t startTicks_ = 0;
  std::string name_;
  CTimer* next_ = nullptr;
  CTimingManager* manager_;
  std::uint32_t stops_ = 0;
  std::uint32_t level_;
  std::uint32_t running_ = 0;
};

class CTimingManager : public ENGINE_OBJECT {
 public:
  virtual ~CTimingManager() = default;
  // A new timer at the head of the list, started now; while timing is disabled, the one shared
  // timer named "Disabled Timer". Null when memory runs out.
  virtual CTimer* CreateTimer(const char* name, std::uint32_t level) = 0;
  // Unlinks and deletes a listed timer (true). The disabled timer stays (true); null or a timer
  // that is not listed gives false.
  virtual bool DeleteTimer(CTimer* timer) = 0;
  virtual CTimer* FirstTimer() = 0;
  virtual CTimer* NextTimer(CTimer* timer) = 0;
  // Every timer's total, stop count and running flag back to 0.
  virtual void ResetAll() = 0;
  // Measures the seconds per tick over at least two seconds since the manager was made, sleeping
  // for the rest of them when needed.
  virtual void Calibrate() = 0;
  // Calibrates first when not yet done; 0 when calibration was not possible.
  virtual double GetSecondsPerTick() = 0;
};

// Makes the manager on the first call and counts its users; null when memory runs out.
CTimingManager* AcquireTimingManager();
// Drops one user and deletes the manager (with every timer) at the last; without users it does nothing.
void ReleaseTimingManager();
// One more use of the manager when one exists (the engine holds one while it runs); null otherwise,
// and then no manager is made.
CTimingManager* AcquireRunningTimingManager();

// Times the enclosing scope with the running manager's timer of this name, made with `level` on
// its first use. The scope holds a use of the manager, so the timer cannot be deleted under it;
// no pointer to the timer outlives the scope. Without a running manager nothing is timed.
class SCOPED_TIMER {
 public:
  SCOPED_TIMER(const char* name, std::uint32_t level);
  ~SCOPED_TIMER();
  SCOPED_TIMER(const SCOPED_TIMER&) = delete;
  SCOPED_TIMER& operator=(const SCOPED_TIMER&) = delete;

 private:
  CTimingManager* manager_ = nullptr;
  CTimer* timer_ = nullptr;
};

// Where ticks and reference time come from. The system's reads the processor's time-stamp counter
// (on processors without one, a monotonic nanosecond clock) and the monotonic clock.
class TIMING_SOURCE {
 public:
  virtual ~TIMING_SOURCE() = default;
  virtual bool HasTickCounter() = 0;
  virtual std::uint64_t ReadTicks() = 0;
  // The reference counter's counts per second; false when there is no such counter.
  virtual bool QueryCounterFrequency(double* countsPerSecond) = 0;
  virtual std::uint64_t ReadCounter() = 0;
  virtual void Sleep(double seconds) = 0;
};

// Replaces the source (null restores the system's) and forgets the process-wide timing state.
// Only while no timing manager exists; answers false otherwise.
bool SetTimingSource(TIMING_SOURCE* source);
