// Stand-ins for the session's surroundings in tests: a clock that moves only when told or when
// the code pauses, and a window that records what the session reports.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "server/multicast/mc_clock.h"
#include "server/multicast/mc_server.h"
#include "tests/support/null_mc_server.h"

class FAKE_MC_CLOCK : public MC_CLOCK {
 public:
  explicit FAKE_MC_CLOCK(std::uint32_t start = 100000) : now_(start) {}
  std::uint32_t Now() override { return now_.load(); }
  // A pause moves the clock on by its length at once; a hook may wait for something meanwhile.
  void Sleep(std::uint32_t ms) override {
    sleeps.push_back(ms);
    now_ += ms;
    if (onSleep) onSleep(ms);
  }
  void Advance(std::uint32_t ms) { now_ += ms; }
  std::vector<std::uint32_t> sleeps;
  std::function<void(std::uint32_t)> onSleep;

 private:
  std::atomic<std::uint32_t> now_;
};

// Installs a clock for the lifetime of the object.
class CLOCK_SCOPE {
 public:
  explicit CLOCK_SCOPE(MC_CLOCK* clock) { SetMcClock(clock); }
  ~CLOCK_SCOPE() { SetMcClock(nullptr); }
};

class RECORDING_UI : public zktest::NULL_MCSERVERUI {
 public:
  void OnTick() override { ++ticks; }
  void SetBytesSent(std::uint64_t bytes) override { sent.push_back(bytes); }
  void SetTotalBytes(std::uint64_t bytes) override { total = bytes; }
  void SetGroupAddress(const char* dotted) override { group = dotted; }
  std::int32_t AddClient(const char* dotted) override {
    rows[next] = {dotted, 0};
    return next++;
  }
  void SetClientState(std::int32_t key, int state) override { rows[key].second = state; }
  void RemoveClient(std::int32_t key) override { rows.erase(key); }
  void ClientLost(std::int32_t key, const char* dotted) override {
    lost.push_back(dotted);
    lostKeys.push_back(key);
  }

  int ticks = 0;
  std::uint64_t total = 0;
  std::vector<std::uint64_t> sent;
  std::string group;
  std::int32_t next = 0;
  std::map<std::int32_t, std::pair<std::string, int>> rows;
  std::vector<std::string> lost;
  std::vector<std::int32_t> lostKeys;
};
