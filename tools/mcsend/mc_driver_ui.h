// The session reports of the test driver: prints what the session tells its window, starts the
// transfer once enough clients wait, and stops the session when every expected client is done or
// lost (fell silent or left before it finished; named in Lost()) or a time limit runs out. Times come from the session clock, so tests can drive it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "server/multicast/mc_clock.h"
#include "server/multicast/mc_server.h"

class MC_DRIVER_UI : public MCSERVERUI {
 public:
  struct Settings {
    int autoStartClients = 1;       // start once this many clients wait
    int stopAfterDone = 0;          // stop once this many clients are done (0: never)
    std::uint32_t lingerMs = 500;  // after the last done client, time for its leave to be answered
    std::uint32_t timeLimitMs = 0;  // 0: none
    std::uint32_t minWaitMs = 0;    // never start before this time from the session's begin
    // Start with the clients that wait once this time has passed since the first one waited,
    // though fewer than autoStartClients have come (0: never); the session then stops once those
    // are done.
    std::uint32_t maxWaitMs = 0;
    std::FILE* progress = nullptr;  // percent, rate and time left go here when set
  };

  MC_DRIVER_UI(MCSERVER* server, Settings settings, MC_CLOCK& clock, std::FILE* out)
      : server_(server), settings_(settings), clock_(clock), out_(out) {}

  MCSERVERUI* AddRef() override { return this; }
  void Release() override {}

  void OnTick() override {
    const std::uint32_t now = clock_.Now();
    if (!ticking_) {
      ticking_ = true;
      begun_ = now;
    }
    const int waiting = WaitingRows();
    if (waiting > 0 && !anyWaited_) {
      anyWaited_ = true;
      firstWaited_ = now;
    }
    const bool minWaitOver = now - begun_ >= settings_.minWaitMs;
    const bool enough = settings_.autoStartClients > 0 && waiting >= settings_.autoStartClients;
    const bool waitedLongEnough = settings_.maxWaitMs > 0 && anyWaited_ && waiting > 0 &&
                                  now - firstWaited_ >= settings_.maxWaitMs;
    if (!started_ && minWaitOver && (enough || waitedLongEnough)) {
      if (!enough && settings_.stopAfterDone > waiting) settings_.stopAfterDone = waiting;
      started_ = true;
      startedAt_ = now;
      std::int32_t value = 0;
      server_->GetValue("StartInstance", &value);
      server_->SetValue("StartInstance", value + 1);
      Print("START %d clients waiting", WaitingRows());
    }
    if (!stopped_ && settings_.stopAfterDone > 0 &&
        static_cast<int>(done_.size() + lostRows_.size()) >= settings_.stopAfterDone && rows_.empty()) {
      if (!lingering_) {
        lingering_ = true;
        doneAt_ = now;
      } else if (now - doneAt_ >= settings_.lingerMs) {
        Stop(lost_.empty() ? "all clients done" : "every client done or lost");
      }
    }
    if (!stopped_ && settings_.timeLimitMs && now - begun_ >= settings_.timeLimitMs) {
      timedOut_ = true;
      Stop("time limit");
    }
  }
  void SetElapsedSeconds(std::uint32_t seconds) override {
    if (seconds != elapsed_) Print("ELAPSED %u", seconds);
    elapsed_ = seconds;
  }
  // Printed when it changes: with no client there the session reports 0 on every pass.
  void SetBytesSent(std::uint64_t bytes) override {
    if (bytes != sent_) Print("SENT %llu", static_cast<unsigned long long>(bytes));
    sent_ = bytes;
    ShowProgress();
  }
  void SetTotalBytes(std::uint64_t bytes) override {
    total_ = bytes;
    Print("TOTAL %llu", static_cast<unsigned long long>(bytes));
  }
  void SetGroupAddress(const char* dotted) override {
    group_ = dotted;
    Print("GROUP %s", dotted);
  }
  std::int32_t AddClient(const char* dotted) override {
    const std::int32_t key = nextKey_++;
    rows_[key] = 0;
    Print("CLIENT %s row %d", dotted, key);
    return key;
  }
  void SetClientState(std::int32_t key, int state) override {
    rows_[key] = state;
    if (state == CLIENT_ROW_DONE && started_) done_.insert(key);
    Print("STATE row %d %s", key,
          state == CLIENT_ROW_WAITING ? "waiting" : state == CLIENT_ROW_DONE ? "done" : "processing");
  }
  // A client that reports done loses its row; after the start that is what done looks like.
  void RemoveClient(std::int32_t key) override {
    rows_.erase(key);
    if (started_ && !lostRows_.count(key)) done_.insert(key);
    Print("REMOVE row %d", key);
  }
  // Its row goes next; it counts as lost, not done.
  void ClientLost(std::int32_t key, const char* dotted) override {
    if (key >= 0) lostRows_.insert(key);
    lost_.push_back(dotted);
    Print("LOST %s row %d", dotted, key);
  }

  bool Started() const { return started_; }
  bool Stopped() const { return stopped_; }
  bool TimedOut() const { return timedOut_; }
  // The clients that took part and went before they finished, in the order they went.
  const std::vector<std::string>& Lost() const { return lost_; }
  const std::string& Group() const { return group_; }
  int WaitingRows() const {
    int n = 0;
    for (auto& [key, state] : rows_) n += state == CLIENT_ROW_WAITING;
    return n;
  }

 private:
  template <class... A>
  void Print(const char* format, A... args) {
    if (!out_) return;
    std::fprintf(out_, "[%6.1f] ", (clock_.Now() - begun_) / 1000.0);
    std::fprintf(out_, format, args...);
    std::fputc('\n', out_);
    std::fflush(out_);
  }
  // "\rsent  42%  88.1 MB/s  0:12 left", at most twice a second, once the transfer runs.
  void ShowProgress() {
    if (!settings_.progress || !started_ || total_ == 0) return;
    const std::uint32_t now = clock_.Now();
    if (shown_ && now - shownAt_ < 500 && sent_ < total_) return;
    shown_ = true;
    shownAt_ = now;
    const double seconds = (now - startedAt_) / 1000.0;
    const double rate = seconds > 0 ? sent_ / seconds : 0;
    const unsigned percent = static_cast<unsigned>(std::min<std::uint64_t>(sent_, total_) * 100 / total_);
    std::fprintf(settings_.progress, "\rsent %3u%%  %.1f MB/s  ", percent, rate / 1e6);
    if (rate > 0 && sent_ < total_) {
      const auto left = static_cast<unsigned long long>((total_ - sent_) / rate);
      std::fprintf(settings_.progress, "%llu:%02llu left   ", left / 60, left % 60);
    }
    std::fflush(settings_.progress);
  }
  void Stop(const char* why) {
    if (shown_ && settings_.progress) std::fputc('\n', settings_.progress);
    stopped_ = true;
    Print("STOP %s", why);
    server_->StopSession();
  }

  MCSERVER* server_;
  Settings settings_;
  MC_CLOCK& clock_;
  std::FILE* out_;
  bool ticking_ = false, started_ = false, stopped_ = false, timedOut_ = false, lingering_ = false;
  bool anyWaited_ = false, shown_ = false;
  std::uint32_t begun_ = 0, doneAt_ = 0, elapsed_ = 0xFFFFFFFF, firstWaited_ = 0, startedAt_ = 0, shownAt_ = 0;
  std::uint64_t sent_ = 0, total_ = 0;
  std::int32_t nextKey_ = 0;
  std::map<std::int32_t, int> rows_;
  std::set<std::int32_t> done_, lostRows_;
  std::vector<std::string> lost_;
  std::string group_;
};
