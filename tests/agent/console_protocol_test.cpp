// The console protocol of a session, served without a network: datagrams go in through the
// session's serving path, what the session sends is recorded, and the resend timer runs on a
// clock that the test moves.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "agent/agent_app.h"
#include "agent/agent_session.h"
#include "agent/agent_timers.h"
#include "agent_fixture.h"

namespace {

using zkagent_test::AgentTest;

constexpr const char* kConsole = "10.77.0.1";
constexpr const char* kMac = "02 00 5e 10 20 30";

// Replaces just the sending end of the session. Parsing, id checks, answers and resending run in
// the real AgentSession, and what would go out to the network collects in sent.
class RECORDING_SESSION : public AgentSession {
 public:
  using AgentSession::AgentSession;
  std::vector<std::string> sent;
  bool allEndWithNul = true;

 protected:
  ZKRESULT Transmit(const char* data, std::uint32_t* length) override {
    std::string bytes(data, *length);
    // The reported length takes in the closing NUL. A message without it sets a flag that stays
    // set, and the byte is then removed so that the expected texts can be written without it.
    if (bytes.empty() || bytes.back() != '\0') allEndWithNul = false;
    if (!bytes.empty()) bytes.pop_back();
    sent.push_back(bytes);
    // The session is told that the send succeeded, so these tests take the path of a working
    // network.
    return ZKSOCK_OK;
  }
};

// Stands in for the owner and joins the session to timers that the test drives. Both timer calls
// ignore the client type they are given and use the deploy timer, which suits the deploy sessions
// created here. It holds a reference to the timers, so they must be created before it and outlive
// it.
class FAKE_OWNER : public SESSION_OWNER {
 public:
  explicit FAKE_OWNER(AGENT_TIMERS& timers) : timers_(timers) {}
  void ArmResendTimer(int, AgentSession* s) override {
    // The callback holds a bare pointer to the session, so the timers must not be polled once the
    // session is gone.
    timers_.Arm(RESEND_TIMER_DEPLOY, RESEND_PERIOD_MS, [s] { s->ResendStored(); });
  }
  void StopResendTimer(int) override { timers_.Stop(RESEND_TIMER_DEPLOY); }
  std::uint32_t ReportingCount() override { return 0; }
  bool MacAddressText(std::string* text) override {
    // Without an address the session cannot build its hello and answers the reset's
    // acknowledgement with <100|21|1>.
    if (!haveMac) return false;
    *text = kMac;
    return true;
  }
  // Handing back the current address as the last one is why the expected hello shows the same
  // address twice.
  LAST_MAC_RESULT LastMacAddress(const std::string& current, std::string* last) override {
    *last = current;
    return LAST_MAC_RESULT::STORED;
  }
  bool haveMac = true;

 private:
  AGENT_TIMERS& timers_;
};

// One step: a datagram from the console (or from `sender`), or "+N" to move the clock N ms; and
// every message the session sends in answer, in order.
struct STEP {
  std::string in;
  std::vector<std::string> out;
  std::string sender = kConsole;
};

struct SCENARIO {
  const char* name;
  // When false, the steps begin while the reset is still waiting for its acknowledgement.
  bool ackReset;  // the console acknowledges the reset before the steps
  std::vector<STEP> steps;
  bool haveMac = true;
};

const std::string kHello = std::string("<99|31|0|") + kMac + "|" + kMac + ">";

class ConsoleProtocol : public AgentTest {
 protected:
  void Run(const SCENARIO& sc) {
    SCOPED_TRACE(sc.name);
    std::int64_t now = 1000000;
    // The clock reads now by reference, so adding to now in a step moves the time for the timers
    // too.
    AGENT_TIMERS timers([&now] { return now; });
    FAKE_OWNER owner(timers);
    owner.haveMac = sc.haveMac;
    RECORDING_SESSION session(owner, log, CLIENT_TYPE_DEPLOY, kConsole, "");
    session.SendReset();
    // The reset has to go out first: its acknowledgement is what brings the hello and opens the
    // session for other messages. Both are cleared from the record so that the steps see just
    // their own answers.
    ASSERT_THAT(session.sent, ::testing::ElementsAre("<100|30>"));
    session.sent.clear();
    if (sc.ackReset) {
      Serve(session, "<100|1>", kConsole);
      ASSERT_THAT(session.sent, ::testing::ElementsAre(kHello));
      session.sent.clear();
    }
    for (const auto& step : sc.steps) {
      // An empty step is allowed: index 0 of an empty string gives a NUL, so the step goes on as a
      // datagram holding nothing but its terminator.
      if (step.in[0] == '+') {
        // The time moves before the poll, so a timer that falls due exactly at the new time fires
        // within this step.
        now += std::stoll(step.in.substr(1));
        timers.Poll(now);
      } else {
        Serve(session, step.in, step.sender);
      }
      // The whole list is compared, so a surplus, missing or reordered message fails the step.
      // Clearing it afterwards keeps one step's answers out of the next.
      EXPECT_EQ(session.sent, step.out) << "after " << step.in.substr(0, 40);
      session.sent.clear();
    }
    EXPECT_TRUE(session.allEndWithNul);
  }
  static void Serve(RECORDING_SESSION& s, const std::string& text, const std::string& sender) {
    // Console messages arrive with their closing NUL, and size() counts it, as the length of a
    // received datagram would.
    std::string datagram = text + '\0';
    s.ServeDatagram(datagram.data(), datagram.size(), sender.c_str());
  }
};

TEST_F(ConsoleProtocol, IdsRepeatsAndStoredAnswersFollowTheRules) {
  // The frame <5|8|> takes 6 bytes and the NUL one, so 2040 letters make 2047 bytes, and one
  // letter more fills the 2048 byte buffer.
  const std::string longest = "<5|8|" + std::string(2047 - 6 - 1, 'x') + ">";  // 2047 bytes with its NUL
  const std::string tooLong = "<5|8|" + std::string(2048 - 6 - 1, 'x') + ">";  // 2048 bytes
  // A served message is first acknowledged as <id|1>, then answered. An id not above the last one
  // gets a third field naming that last id: after 7, <3|8> brings <3|1|7> and is not carried out.
  // A hello reply forgets the last id, which is why 2 is served after 9. One message at a time is
  // stored for resending: the answer to 5 replaces the hello, comes again at 5000 ms, not at 4999,
  // and ends with <5|1>, while <4|1> leaves it waiting.
  const SCENARIO scenarios[] = {
      {"a hello after the reset, and again on request", true, {{"<5|2>", {"<5|1>", kHello}}}},
      {"ids not newer than the last one get a repeat notice",
       true,
       {{"<7|8>", {"<7|1>", "<7|34|1>"}},
        {"<7|8>", {"<7|1|7>"}},
        {"<3|8>", {"<3|1|7>"}},
        {"<8|8>", {"<8|1>", "<8|34|1>"}}}},
      {"after a hello reply any id is new",
       true,
       {{"<7|8>", {"<7|1>", "<7|34|1>"}}, {"<9|2>", {"<9|1>", kHello}}, {"<2|8>", {"<2|1>", "<2|34|1>"}}}},
      {"while the reset is unacknowledged nothing is served", false, {{"<5|8>", {}}, {"<100|1>", {kHello}}}},
      {"ids out of range, a single field and a missing bracket get no answer",
       true,
       {{"<0|8>", {}}, {"<101|8>", {}}, {"<5>", {}}, {"5|8", {}}, {"<5|8", {}}, {"", {}}}},
      {"two bars in a row count as one", true, {{"<5||8>", {"<5|1>", "<5|34|1>"}}}},
      {"a repeated id 99 is served once",
       true,
       {{"<99|8>", {"<99|1>", "<99|34|1>"}}, {"<99|8>", {"<99|1|99>"}}}},
      {"a served id 100 does not silence the session; its acknowledgement brings a hello",
       true,
       {{"<100|8>", {"<100|1>", "<100|34|1>"}},
        {"<3|8>", {"<3|1|100>"}},
        {"<100|1>", {kHello}},
        {"<3|8>", {"<3|1>", "<3|34|1>"}}}},
      {"unknown types and the other kind's types are only acknowledged",
       true,
       {{"<5|77>", {"<5|1>"}}, {"<6|6>", {"<6|1>"}}, {"<7|7|10>", {"<7|1>"}}}},
      {"transfer status: received properly or not",
       true,
       {{"<5|41|3|0>", {"<5|1>", "<5|20|0>"}}, {"<6|41|3|1>", {"<6|1>", "<6|21|1>"}}}},
      {"commands this agent cannot carry out answer failure",
       true,
       {{"<5|4|ls>", {"<5|1>", "<5|21|1>"}},
        {"<6|5|1| | |x|y|z>", {"<6|1>", "<6|21|1>"}},
        {"<7|3>", {"<7|1>", "<7|32|0>"}},
        {"<8|40|/tmp/f|10>", {"<8|1>", "<8|41|3|2>"}}}},
      {"only the console's address is served", true, {{"<5|8>", {}, "10.77.0.9"}, {"<5|8>", {"<5|1>", "<5|34|1>"}}}},
      {"a datagram that fills the buffer is dropped, one byte less is served",
       true,
       {{tooLong, {}}, {longest, {"<5|1>", "<5|34|1>"}}}},
      {"a stored answer is sent again every 5 seconds until acknowledged",
       true,
       {{"<5|8>", {"<5|1>", "<5|34|1>"}},
        {"+4999", {}},
        {"+1", {"<5|34|1>"}},
        {"+5000", {"<5|34|1>"}},
        {"<4|1>", {}},
        {"+5000", {"<5|34|1>"}},
        {"<5|1>", {}},
        {"+20000", {}}}},
      {"the unacknowledged reset is repeated; its acknowledgement's hello replaces it",
       false,
       {{"+5000", {"<100|30>"}}, {"<100|1>", {kHello}}, {"+5000", {kHello}}, {"<99|1>", {}}, {"+5000", {}}}},
      {"a computer without a MAC address answers the hello with failure",
       false,
       {{"<100|1>", {"<100|21|1>"}}},
       false},
  };
  // Each scenario gets a new session, owner and set of timers inside Run, so ids and stored
  // answers do not carry over and the order of the rows does not matter.
  for (const auto& sc : scenarios) Run(sc);
}

TEST_F(ConsoleProtocol, LogNamesErrorsAndNeverShowsAPassword) {
  std::int64_t now = 0;
  AGENT_TIMERS timers([&now] { return now; });
  FAKE_OWNER owner(timers);
  RECORDING_SESSION session(owner, log, CLIENT_TYPE_DEPLOY, kConsole, "");
  session.SendReset();
  // After the acknowledgement come one datagram for each error the log must name, in the order
  // checked below, and a command whose fifth field plays the password.
  for (const char* text : {"<100|1>", "<0|8>", "<5>", "5|8", "<6|5|4|admin|0a1b2c3d4e|x| |  >"}) {
    std::string d = std::string(text) + '\0';
    session.ServeDatagram(d.data(), d.size(), kConsole);
  }
  const std::string text = LogText();
  EXPECT_NE(text.find("Invalid message id"), std::string::npos);
  EXPECT_NE(text.find("Wrong number of parameters"), std::string::npos);
  EXPECT_NE(text.find("Opening and closing tag not found"), std::string::npos);
  // The masked line keeps the other fields, so the log still shows which command came and for
  // which user, while the last check makes sure that the secret appears nowhere in the file.
  EXPECT_NE(text.find("Command received :<6|5|4|admin|****|x| |  > for 1"), std::string::npos) << text;
  EXPECT_NE(text.find("Last command sent :<100|30> for 1"), std::string::npos);
  EXPECT_EQ(text.find("0a1b2c3d4e"), std::string::npos);
}

TEST_F(ConsoleProtocol, ACommandWithLineBreaksIsLoggedAsOneLine) {
  std::int64_t now = 0;
  AGENT_TIMERS timers([&now] { return now; });
  FAKE_OWNER owner(timers);
  RECORDING_SESSION session(owner, log, CLIENT_TYPE_DEPLOY, kConsole, "");
  session.SendReset();
  Serve(session, "<100|1>", kConsole);
  // This text looks like a log entry with its own stamp. Placed after a CR LF in the command, it
  // would pass for a real line if the log wrote the console's bytes as they came.
  const std::string forged = "12/14/26 22:19:46 Stop asked by user 0";
  Serve(session, "<5|4|echo hi\r\n" + forged + "\r\n\x1b[2J|0>", kConsole);
  const std::string text = LogText();
  // Every line of the file begins with its own time stamp; the console's text stays inside one.
  std::size_t lines = 0;
  // Walks from one CR LF to the next and expects a digit, the start of a stamp, at the head of
  // each line.
  for (std::size_t at = 0; at < text.size(); ++lines) {
    EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(text[at]))) << text.substr(at, 40);
    at = text.find("\r\n", at) + 2;
  }
  // If there were more LF bytes than lines, a bare LF would have slipped into a message without
  // its CR.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), static_cast<long>(lines));
  // The command is logged in full, with the line breaks and the escape byte spelled out, so
  // nothing the console sent is lost.
  EXPECT_NE(std::string::npos, text.find("Command received :<5|4|echo hi\\r\\n" + forged + "\\r\\n\\x1B[2J|0> for 1"))
      << text;
  EXPECT_EQ(std::string::npos, text.find("\n" + forged));
}

TEST_F(ConsoleProtocol, AFloodOfDroppedDatagramsWritesAFewLinesAndKeepsTheLog) {
  std::int64_t now = 1000000;
  // The log measures its quiet time on its own clock, so it has to run on the same now as the
  // timers.
  log.SetClock([&now] { return now; });
  AGENT_TIMERS timers([&now] { return now; });
  FAKE_OWNER owner(timers);
  RECORDING_SESSION session(owner, log, CLIENT_TYPE_DEPLOY, kConsole, "");
  log.AgentLog("history before the flood", LOG_ERROR);
  // One datagram is well formed but will come from a foreign address; the other comes from the
  // console but fills the buffer. They are dropped for different reasons, and the log counts each
  // reason separately.
  const std::string foreign = "<1|8>" + std::string(1, '\0');
  const std::string huge(CONSOLE_DATAGRAM_MAX, 'x');
  auto dropped = [this] {
    const std::string text = LogText();
    long count = 0;
    for (std::size_t at = 0; (at = text.find("dropped", at)) != std::string::npos; ++at) ++count;
    return count;
  };
  for (int i = 0; i < 30000; ++i) {
    const std::string sender = "10.77.0." + std::to_string(2 + i % 200);
    session.ServeDatagram(foreign.data(), foreign.size(), sender.c_str());
    session.ServeDatagram(huge.data(), huge.size(), kConsole);
    if (i == 15000) now += 30 * 1000;  // within the quiet time
  }
  // Out of 60000 dropped datagrams two lines remain, the first of each kind. Had all of them been
  // written, the earlier entry would be pushed out once the file reached its cap.
  EXPECT_EQ(2, dropped());
  EXPECT_NE(std::string::npos, LogText().find("history before the flood"));
  EXPECT_TRUE(session.sent.empty());
  // Once the quiet time is over, the next line tells how many were left out.
  now += AGENT_LOG::kQuietMs;
  session.ServeDatagram(foreign.data(), foreign.size(), "10.77.0.9");
  const std::string text = LogText();
  EXPECT_NE(std::string::npos, text.find("29999 more like this left out: Message from 10.77.0.2 dropped")) << text;
  EXPECT_NE(std::string::npos, text.find("29999 more like this left out: Message of 2048 bytes or more dropped"));
  EXPECT_EQ(2 + 2 + 1, dropped());
}

TEST(AgentTimers, FireOnTheirPeriodAndStopWhenToldEvenFromATick) {
  std::int64_t now = 0;
  AGENT_TIMERS timers([&now] { return now; });
  int a = 0, b = 0;
  timers.Arm(4, 5000, [&] { ++a; });
  timers.Arm(5, 3000, [&] {
    ++b;
    timers.Stop(4);
  });
  // Poll returns the milliseconds until the next timer is due: 3000 less 2999 leaves 1.
  EXPECT_EQ(timers.Poll(2999), 1);
  EXPECT_EQ(b, 0);
  // Timer 4 would be due at 5000, giving 2000. The answer 3000 shows that stopping it from inside
  // the other timer's tick took effect within the same poll.
  EXPECT_EQ(timers.Poll(3000), 3000);  // 5 fired and stopped 4 before its turn
  EXPECT_EQ(a, 0);
  EXPECT_EQ(b, 1);
  // A loop that wakes late fires a timer once, not once per missed period.
  EXPECT_EQ(timers.Poll(20000), 1000);
  EXPECT_EQ(b, 2);
  timers.Stop(5);
  // With no timer left there is nothing to wait for, and Poll says so with -1.
  EXPECT_EQ(timers.Poll(100000), -1);
}

}  // namespace

namespace {

using SessionStart = zkagent_test::AgentTest;

TEST_F(SessionStart, NoSessionRunsTowardAConsoleItCannotTrust) {
  struct CASE {
    int clientType;
    bool useDhcp;
    const char* consoleIp;
    bool allowLoopback;
    const char* logged;
  };
  const CASE cases[] = {
      {0, false, "10.1.2.3", false, "No product of the console is installed"},
      {CLIENT_TYPE_DEPLOY, true, "10.1.2.3", false, "the sessions start once it is found"},
      {CLIENT_TYPE_DEPLOY, false, "10.1.2", false, "\"10.1.2\" is no dotted IPv4 address"},
      {CLIENT_TYPE_DEPLOY, false, "10.1.2.300", false, "\"10.1.2.300\" is no dotted IPv4 address"},
      {CLIENT_TYPE_DEPLOY, false, "", false, "\"\" is no dotted IPv4 address"},
      {CLIENT_TYPE_DEPLOY | CLIENT_TYPE_MONITOR, false, "127.0.0.1", false, "127.0.0.1 is a loopback address"},
      {CLIENT_TYPE_MONITOR, false, "127.3.4.5", false, "127.3.4.5 is a loopback address"},
  };
  for (const auto& c : cases) {
    AGENT_SETTINGS s;
    s.clientType = c.clientType;
    s.useDhcp = c.useDhcp;
    s.consoleIp = c.consoleIp;
    s.allowLoopbackConsole = c.allowLoopback;
    AGENT_TIMERS timers([] { return std::int64_t{0}; });
    AGENT_OWNER owner(log, timers);
    EXPECT_EQ(owner.StartSessions(s), 0) << c.logged;
    // The log is not emptied between rows, so this search works because each row expects a phrase
    // that no earlier row has written.
    EXPECT_NE(LogText().find(c.logged), std::string::npos) << c.logged << "\n" << LogText();
  }
}

}  // namespace
