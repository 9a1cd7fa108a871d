// A session whose datagrams to the console are recorded instead of sent, and an owner that lends
// it the agent's services, for tests that drive a session without a network.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "agent/agent_session.h"

namespace zkagent_test {

template <class SESSION>
class RECORDING : public SESSION {
 public:
  using SESSION::SESSION;

  // Waits until a message that starts with `prefix` was sent (the from-th message or a later
  // one); it is answered, or "" on time-out.
  std::string WaitFor(const std::string& prefix, int timeoutMs = 10000, std::size_t from = 0) {
    std::unique_lock<std::mutex> hold(lock_);
    std::string found;
    changed_.wait_for(hold, std::chrono::milliseconds(timeoutMs), [&] {
      for (std::size_t i = from; i < sent_.size(); ++i) {
        if (sent_[i].rfind(prefix, 0) == 0) {
          found = sent_[i];
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::vector<std::string> Sent() {
    std::lock_guard<std::mutex> hold(lock_);
    return sent_;
  }

 protected:
  ZKRESULT Transmit(const char* data, std::uint32_t* length) override {
    std::lock_guard<std::mutex> hold(lock_);
    sent_.emplace_back(data, *length ? *length - 1 : 0);
    changed_.notify_all();
    return ZKSOCK_OK;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> sent_;
};

using RECORDING_SESSION = RECORDING<AgentSession>;

class TEST_OWNER : public SESSION_OWNER {
 public:
  void ArmResendTimer(int, AgentSession*) override {}
  void StopResendTimer(int) override {}
  std::uint32_t ReportingCount() override { return 0; }
  bool MacAddressText(std::string* text) override {
    *text = "02 00 00 00 00 01";
    return true;
  }
  LAST_MAC_RESULT LastMacAddress(const std::string& current, std::string* last) override {
    *last = current;
    return LAST_MAC_RESULT::STORED;
  }
  FILE_TRANSFER_SERVICE* Transfers() override { return transfers; }
  AGENT_ACTIONS* Actions() override { return actions; }
  FILE_TRANSFER_SERVICE* transfers = nullptr;
  AGENT_ACTIONS* actions = nullptr;
};

}  // namespace zkagent_test
