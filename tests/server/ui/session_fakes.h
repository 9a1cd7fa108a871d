// Stand-ins for the session progress window's tests: an image operation that only counts its
// references and names an image file, a multicast server that records what the window asks of
// it (tests/support/fake_mc_server.h), and a clock whose time and timers move only when the test says so.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "server/multicast/mc_server.h"
#include "server/ops/op_interfaces.h"
#include "server/ui/progress_clock.h"
#include "tests/support/fake_mc_server.h"

namespace uitest {

using zktest::FAKE_MCSERVER;

class FAKE_IMAGE_OPERATION : public CFSImageOperation {
 public:
  CFSDiskOperation* AddRef() override {
    ++refs;
    return this;
  }
  void Release() override { --refs; }
  ZKRESULT SetImageFile(const char* path) override {
    image = path != nullptr ? path : "";
    return ZK_OK;
  }
  const char* GetImageFile() override { return image.c_str(); }
  std::uint32_t Reserved2() override { return 0; }
  std::uint32_t Reserved3() override { return 0; }
  ZKRESULT SetKind(std::uint32_t) override { return ZK_OK; }
  std::uint32_t GetKind() override { return 0; }
  void SetOption(std::uint32_t) override {}
  void ClearOption(std::uint32_t) override {}
  bool IsOptionSet(std::uint32_t) override { return false; }
  std::uint32_t GetOptions() override { return 0; }
  void SetDefaults() override {}
  ZKRESULT Run(JobStatus**) override { return ZK_OK; }
  ZKRESULT SetSourceDisk(std::int32_t) override { return ZK_OK; }
  ZKRESULT CheckSourceDisk() override { return ZK_OK; }
  std::uint32_t GetSourceDisk() override { return 0; }
  ZKRESULT SelectByRule(std::uint32_t, std::uint8_t) override { return ZK_OK; }
  ZKRESULT SelectPartition(std::uint32_t) override { return ZK_OK; }
  std::uint32_t GetSelectedCount() override { return 0; }
  std::uint32_t GetSelectedPartition() override { return 0; }
  CFSInfo* GetSourceInfo() override { return nullptr; }
  CPartitionSelect* GetPartitionSelect() override { return nullptr; }
  bool IsPartitionSelected(std::uint32_t) override { return false; }
  ZKRESULT ClearSelection(std::uint32_t, std::uint8_t) override { return ZK_OK; }
  void UnselectPartition(std::uint32_t) override {}
  void SetSelectedSize(std::uint32_t, double) override {}
  double GetSelectedSize(std::uint32_t) override { return 0.0; }
  ZKRESULT SetTargetDisk(std::int32_t) override { return ZK_OK; }
  std::uint32_t GetTargetDisk() override { return 0; }
  ZKRESULT SelectTargetByRule(std::uint32_t, std::uint8_t) override { return ZK_OK; }
  ZKRESULT SelectTarget(std::uint32_t) override { return ZK_OK; }
  std::uint32_t GetTargetPartition() override { return 0; }
  ZKRESULT CheckTarget(bool) override { return ZK_OK; }
  CFSInfo* GetTargetInfo() override { return nullptr; }
  CPartitionSelect* GetTargetSelect() override { return nullptr; }
  void SetMulticast(bool) override {}
  bool IsMulticast() override { return false; }
  void SetMulticastClient(bool) override {}
  bool IsMulticastClient() override { return false; }
  void SetCustomClientMode(bool) override {}
  bool IsCustomClientMode() override { return false; }
  void SetFlagE(bool) override {}
  bool GetFlagE() override { return false; }
  void SetNoActivePrompt(bool) override {}
  bool IsNoActivePrompt() override { return false; }
  ZKRESULT SetTimeToLive(std::int32_t) override { return ZK_OK; }
  std::int32_t GetTimeToLive() override { return 0; }
  ZKRESULT SetSessionPath(const char*) override { return ZK_OK; }
  const char* GetSessionPath() override { return nullptr; }
  ZKRESULT CheckSessionPath() override { return ZK_OK; }
  void SetAddressTextA(const char*) override {}
  const char* GetAddressTextA() override { return nullptr; }
  void SetInterfaceAddressText(const char*) override {}
  const char* GetInterfaceAddressText() override { return nullptr; }
  void SetSecondAddressText(const char*) override {}
  const char* GetSecondAddressText() override { return nullptr; }
  void SetServer(MCSERVER*) override {}
  MCSERVER* GetServer() override { return nullptr; }
  void SetServerUI(MCSERVERUI*) override {}
  MCSERVERUI* GetServerUI() override { return nullptr; }
  ZKRESULT ReadRestoreProfile() override { return ZK_OK; }
  bool IsAnySizeChanged() override { return false; }
  void SetUserValue(std::uint32_t) override {}
  std::uint32_t GetUserValue() override { return 0; }
  void SetCompressionLevel(std::uint32_t) override {}
  std::uint32_t GetCompressionLevel() override { return 0; }
  void SetPasswordEnabled(bool) override {}
  bool IsPasswordEnabled() override { return false; }
  void SetSplitEnabled(bool) override {}
  bool IsSplitEnabled() override { return false; }
  void SetSplitSize(std::uint32_t) override {}
  std::uint32_t GetSplitSize() override { return 0; }
  ZKRESULT LoadImageInfo() override { return ZK_OK; }
  void SetDescription(const char*) override {}
  const char* GetDescription() override { return nullptr; }
  void SetPassword(const char*) override {}
  const char* GetPassword() override { return nullptr; }
  ZKRESULT EstimateImageSize() override { return ZK_OK; }
  double GetEstimateMB() override { return 0.0; }
  double GetEstimateMB60() override { return 0.0; }
  double GetEstimateMB50() override { return 0.0; }
  std::uint32_t GetVolumeCount() override { return 0; }
  std::uint32_t GetVolumeCount60() override { return 0; }
  std::uint32_t GetVolumeCount50() override { return 0; }

  int refs = 1;
  std::string image;
};

// Time stands still until Advance, which fires every timer that comes due on the way, in order.
class FAKE_PROGRESS_CLOCK : public WINDOW_CLOCK {
 public:
  FAKE_PROGRESS_CLOCK() { SetWindowClock(this); }
  ~FAKE_PROGRESS_CLOCK() override { SetWindowClock(nullptr); }

  std::int64_t NowSeconds() override { return nowMs_ / 1000; }
  std::unique_ptr<WINDOW_TIMER> MakeTimer() override { return std::make_unique<TIMER>(*this); }

  void Advance(std::int64_t milliseconds) {
    const std::int64_t end = nowMs_ + milliseconds;
    for (;;) {
      TIMER* next = nullptr;
      for (TIMER* t : timers_)
        if (t->enabled && t->due <= end && (next == nullptr || t->due < next->due)) next = t;
      if (next == nullptr) break;
      nowMs_ = next->due;
      next->due += std::max(next->interval, 1);
      if (next->handler) next->handler();
    }
    nowMs_ = end;
  }
  void AdvanceSeconds(std::int64_t seconds) { Advance(seconds * 1000); }

 private:
  struct TIMER : WINDOW_TIMER {
    explicit TIMER(FAKE_PROGRESS_CLOCK& c) : clock(c) { clock.timers_.push_back(this); }
    ~TIMER() override { std::erase(clock.timers_, this); }
    void SetInterval(int milliseconds) override {
      interval = milliseconds;
      if (enabled) due = clock.nowMs_ + interval;
    }
    int Interval() const override { return interval; }
    void SetEnabled(bool on) override {
      enabled = on;
      if (on) due = clock.nowMs_ + std::max(interval, 1);
    }
    bool Enabled() const override { return enabled; }
    void SetOnTimer(std::function<void()> h) override { handler = std::move(h); }

    FAKE_PROGRESS_CLOCK& clock;
    int interval = 1000;
    bool enabled = false;
    std::int64_t due = 0;
    std::function<void()> handler;
  };

  // A day after the epoch: a start time is never 0.
  std::int64_t nowMs_ = 86400000;
  std::vector<TIMER*> timers_;
};

}  // namespace uitest
