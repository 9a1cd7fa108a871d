// The storage monitor's session and reporting cycle, with the test as the console and a clock of
// its own: a whole cycle, the period the console sets, the restart of a stalled cycle, the counter
// that wraps into a reset, and messages served one at a time.
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/agent_timers.h"
#include "agent/monitor_session.h"
#include "agent/reporting_cycle.h"
#include "agent_fixture.h"
#include "recording_session.h"

namespace {

using zkagent_test::AgentTest;
using MONITOR = zkagent_test::RECORDING<MonitorSession>;

constexpr const char* kConsole = "10.77.0.1";
const std::string kMac = "02 00 00 00 00 01";

std::string Hello(std::uint32_t count) { return "<99|31|" + std::to_string(count) + "|" + kMac + "|" + kMac + ">"; }

// Lends the session the agent's timers and the cycle's counter; the MAC address can be held back
// to keep a worker busy.
class MONITOR_OWNER : public zkagent_test::TEST_OWNER {
 public:
  MONITOR_OWNER(AGENT_TIMERS& timers, REPORTING_CYCLE& cycle) : timers_(timers), cycle_(cycle) {}
  void ArmResendTimer(int, AgentSession* session) override {
    timers_.Arm(RESEND_TIMER_OF_MONITOR, 5000, [session] { session->ResendStored(); });
  }
  void StopResendTimer(int) override { timers_.Stop(RESEND_TIMER_OF_MONITOR); }
  std::uint32_t ReportingCount() override { return cycle_.Count(); }
  bool MacAddressText(std::string* text) override {
    std::unique_lock<std::mutex> hold(lock_);
    released_.wait(hold, [this] { return !holdMac; });
    return TEST_OWNER::MacAddressText(text);
  }
  void Release() {
    std::lock_guard<std::mutex> hold(lock_);
    holdMac = false;
    released_.notify_all();
  }
  bool holdMac = false;

 private:
  AGENT_TIMERS& timers_;
  REPORTING_CYCLE& cycle_;
  std::mutex lock_;
  std::condition_variable released_;
};

class Monitor : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    Make(0);
  }
  void TearDown() override {
    session.reset();
    AgentTest::TearDown();
  }
  void Make(std::uint32_t firstCount, int commandWaitMs = COMMAND_WAIT_MS) {
    session.reset();
    cycle = std::make_unique<REPORTING_CYCLE>(timers, log, firstCount);
    owner = std::make_unique<MONITOR_OWNER>(timers, *cycle);
    session = std::make_unique<MONITOR>(*owner, log, *cycle, kConsole, "", commandWaitMs);
    cycle->Attach(session.get());
  }
  // The console's message, served by the session's worker; what the session sent for it.
  std::vector<std::string> Console(const std::string& text) {
    const std::size_t before = session->Sent().size();
    session->HandOff(text.c_str(), text.size() + 1, kConsole);
    EXPECT_TRUE(session->WaitIdle(5000)) << text;
    return Since(before);
  }
  // Lets the fake clock run; what the session sent meanwhile.
  std::vector<std::string> Advance(std::int64_t ms) {
    const std::size_t before = session->Sent().size();
    for (std::int64_t step = 0; step < ms; step += 1000) {
      now += 1000;
      timers.Poll(now);
    }
    return Since(before);
  }
  std::vector<std::string> Since(std::size_t before) {
    auto sent = session->Sent();
    return std::vector<std::string>(sent.begin() + static_cast<long>(before), sent.end());
  }
  // The session starts: its reset, acknowledged by the console, brings the first hello reply.
  void Begin() {
    session->SendReset();
    EXPECT_EQ(std::vector<std::string>{"<100|30>"}, session->Sent());
    const std::string hello = Hello(cycle->Count() + 1);
    EXPECT_EQ(std::vector<std::string>{hello}, Console("<100|1>"));
    EXPECT_EQ(CYCLE_HELLO_SENT, cycle->State());
    EXPECT_TRUE(Console("<99|1>").empty());
  }
  using V = std::vector<std::string>;

  std::int64_t now = 0;
  AGENT_TIMERS timers{[this] { return now; }};
  std::unique_ptr<REPORTING_CYCLE> cycle;
  std::unique_ptr<MONITOR_OWNER> owner;
  std::unique_ptr<MONITOR> session;
};

TEST_F(Monitor, AWholeCycleEndsIdleAndTheNextPeriodStartsTheNext) {
  Begin();
  EXPECT_EQ(1u, cycle->Count());
  EXPECT_TRUE(cycle->PeriodTimerRunning()) << "the acknowledged reset starts the period";
  struct STEP {
    std::string message;
    V answers;
    int state;
  } steps[] = {
      {"<1|8>", {"<1|1>", "<1|34|2>"}, CYCLE_CLIENT_TYPE},
      // Without the transfer service the documents cannot go out: the console hears so.
      {"<2|3>", {"<2|1>", "<2|32|0>"}, CYCLE_SYSTEM_INFO},
      {"<3|6>", {"<3|1>", "<3|33|0>"}, CYCLE_VOLUME_INFO},
      {"<4|7|2>", {"<4|1>", "<4|20|0>"}, CYCLE_IDLE},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(s.answers, Console(s.message)) << s.message;
    EXPECT_EQ(s.state, cycle->State()) << s.message;
    Console("<" + s.message.substr(1, s.message.find('|') - 1) + "|1>");
  }
  EXPECT_EQ(120000, cycle->PeriodMs());
  EXPECT_EQ(1u, cycle->Count());
  // One tick later the next cycle begins with the next count.
  EXPECT_TRUE(Advance(119000).empty());
  EXPECT_EQ(V{Hello(2)}, Advance(1000));
  EXPECT_EQ(CYCLE_HELLO_SENT, cycle->State());
  EXPECT_NE(std::string::npos, LogText().find("Response timer called"));
}

TEST_F(Monitor, TheConsoleSetsThePeriodInMinutes) {
  Begin();
  struct CASE {
    std::string message;
    std::string answer;
    std::int64_t periodMs;
  } cases[] = {
      {"<1|7|0>", "<1|20|0>", 1800000},
      {"<2|7|2>", "<2|20|0>", 120000},
      {"<3|7|-5>", "<3|21|1>", 120000},
      {"<4|7>", "<4|21|1>", 120000},
  };
  for (const auto& c : cases) {
    const auto sent = Console(c.message);
    ASSERT_EQ(2u, sent.size()) << c.message;
    EXPECT_EQ(c.answer, sent[1]) << c.message;
    EXPECT_EQ(c.periodMs, cycle->PeriodMs()) << c.message;
    EXPECT_EQ(c.answer.find("|20|") != std::string::npos, cycle->PeriodTimerRunning()) << c.message;
  }
}

TEST_F(Monitor, ASilentConsoleGetsTheHelloAgainAndAStalledCycleRestarts) {
  Begin();
  ASSERT_EQ(V({"<1|1>", "<1|20|0>"}), Console("<1|7|1>"));
  Console("<1|1>");
  EXPECT_EQ(V{Hello(2)}, Advance(60000));
  // The console falls silent: the hello reply comes every 5 s; after a whole period without
  // progress the next tick restarts the cycle with the next count.
  auto sent = Advance(60000);
  EXPECT_EQ(12u, sent.size());
  for (const auto& s : sent) EXPECT_EQ(Hello(2), s);
  sent = Advance(60000);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(Hello(3), sent.back());
  EXPECT_FALSE(cycle->PeriodTimerRunning());
  // With no answer at all no new cycle begins: only the resends.
  sent = Advance(600000);
  EXPECT_EQ(120u, sent.size());
  for (const auto& s : sent) EXPECT_EQ(Hello(3), s);
  // The console's acknowledgement lets the period run again; an acknowledgement is no progress.
  Console("<99|1>");
  EXPECT_TRUE(cycle->PeriodTimerRunning());
  EXPECT_EQ(V{Hello(4)}, Advance(60000));
}

TEST_F(Monitor, ADocumentTheConsoleDidNotGetEndsTheCycle) {
  Begin();
  Console("<1|8>");
  Console("<1|1>");
  EXPECT_EQ(V({"<2|1>", "<2|21|1>"}), Console("<2|41|1|1>"));
  EXPECT_EQ(CYCLE_IDLE, cycle->State());
  Console("<2|1>");
  EXPECT_EQ(V{Hello(2)}, Advance(60000));
}

TEST_F(Monitor, TheCounterWrapsIntoAReset) {
  Make(0xFFFFFFFEu);
  Begin();
  EXPECT_EQ(0xFFFFFFFFu, cycle->Count());
  Console("<1|7|1>");
  Console("<1|1>");
  EXPECT_EQ(V{"<100|30>"}, Advance(60000));
  EXPECT_EQ(0u, cycle->Count());
  EXPECT_EQ(CYCLE_IDLE, cycle->State());
  EXPECT_FALSE(cycle->PeriodTimerRunning());
  // Until the console acknowledges the reset nothing but the reset is heard.
  EXPECT_TRUE(Console("<2|8>").empty());
  EXPECT_EQ(V{Hello(1)}, Console("<100|1>"));
}

TEST_F(Monitor, MessagesAreServedOneAtATimeAndOneThatWaitsTooLongIsLost) {
  Make(0, 200);
  Begin();
  owner->holdMac = true;
  const std::string hello = "<5|2>";
  session->HandOff(hello.c_str(), hello.size() + 1, kConsole);
  const std::string next = "<6|8>";
  session->HandOff(next.c_str(), next.size() + 1, kConsole);
  EXPECT_NE(std::string::npos, LogText().find("OnReceive: COMMAND LOST: <6|8>"));
  owner->Release();
  ASSERT_TRUE(session->WaitIdle(5000));
  EXPECT_EQ(Hello(1), session->Sent().back());
  EXPECT_EQ(V({"<7|1>", "<7|34|2>"}), Console("<7|8>"));
}

}  // namespace
