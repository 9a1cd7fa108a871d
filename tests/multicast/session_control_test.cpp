// The session without sockets: client packets handled one by one, and the transmitter's steps,
// with every packet the server sends caught by the test.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/endian.h"
#include "server/multicast/mc_session.h"
#include "tests/multicast/mc_fakes.h"

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kSourceA = 0x0B00000A;  // 10.0.0.11, network order
constexpr std::uint32_t kSourceB = 0x0C00000A;  // 10.0.0.12
constexpr std::uint64_t kPackets = 200;

struct Sent {
  std::vector<std::uint8_t> bytes;
  const MC_PACKET_HEADER* h() const { return reinterpret_cast<const MC_PACKET_HEADER*>(bytes.data()); }
  std::string text() const { return std::string(static_cast<const char*>(McPayload(h())), h()->length); }
};

class McSessionControl : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = (fs::temp_directory_path() / ("zk_session_" + std::to_string(::getpid()))).string();
    std::vector<char> bytes(kPackets * MC_DATA_PAYLOAD - 100);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i / 7);
    std::ofstream(path_, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    const char* paths[] = {path_.c_str(), nullptr};
    set_ = OpenSpanFileSet(paths);
    ASSERT_NE(set_, nullptr);
    session_ = server_.Session();
    ASSERT_NE(session_, nullptr);
    session_->BeginDetached(set_, &ui_, 4, [this](const void* p, std::size_t n) {
      const auto* b = static_cast<const std::uint8_t*>(p);
      sent_.push_back(Sent{std::vector<std::uint8_t>(b, b + n)});
    });
  }
  void TearDown() override {
    session_->EndDetached();
    CloseSpanFileSet(set_);
    fs::remove(path_);
    SetThrottlePair(0, 0);
  }

  void Control(std::uint16_t type, std::uint32_t slot, std::uint64_t value, const void* payload, std::size_t length,
               std::uint32_t source = kSourceA) {
    MC_QUEUED_PACKET q{};
    auto* h = reinterpret_cast<MC_PACKET_HEADER*>(q.datagram);
    if (length) std::memcpy(McPayload(h), payload, length);
    q.length = static_cast<std::uint32_t>(McFinishPacket(h, type, slot, value, static_cast<std::uint16_t>(length)));
    q.source = source;
    session_->HandleControlPacket(q);
  }
  std::uint32_t Join(std::uint32_t hostAddress, std::uint32_t source = kSourceA, std::uint64_t ttl = 1) {
    MC_ADDRESS a = MakeAddress(hostAddress);
    sent_.clear();
    Control(MC_PKT_JOIN, MC_SLOT_NONE, ttl, &a, sizeof a, source);
    EXPECT_EQ(sent_.size(), 1u);
    if (sent_.empty()) return MC_SLOT_NONE;
    EXPECT_EQ(sent_[0].h()->type, MC_PKT_JOIN_ACK);
    EXPECT_EQ(std::memcmp(McPayload(sent_[0].h()), &a, sizeof a), 0);
    return sent_[0].h()->slot;
  }
  void Request(std::uint32_t slot, std::vector<MC_EXTENT> extents, std::uint16_t type = MC_PKT_EXTENT_REQUEST) {
    Control(type, slot, 0, extents.data(), extents.size() * sizeof(MC_EXTENT));
  }
  Sent Ask(std::uint32_t slot, const char* name, std::uint64_t size) {
    sent_.clear();
    Control(MC_PKT_GET_VALUE, slot, size, name, std::strlen(name) + 1);
    EXPECT_GE(sent_.size(), 1u);
    return sent_.empty() ? Sent{} : sent_[0];
  }
  static MC_EXTENT Ext(std::uint64_t f, std::uint64_t l) {
    MC_EXTENT e;
    e.first = f;
    e.last = l;
    return e;
  }
  std::vector<std::pair<std::uint64_t, std::uint64_t>> Pending() {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
    std::uint64_t f, l;
    for (std::int32_t i = 0; session_->Pending().GetAt(i, &f, &l); ++i) out.emplace_back(f, l);
    return out;
  }

  std::string path_;
  SpanFileSet* set_ = nullptr;
  _MCSERVER server_;
  MC_SESSION* session_ = nullptr;
  RECORDING_UI ui_;
  std::vector<Sent> sent_;
};

}  // namespace

TEST_F(McSessionControl, JoinFromKnownAddressKeepsSlotAndTtlFollowsTheJoins) {
  EXPECT_EQ(Join(0x0A00000B, kSourceA, 3), 0u);
  EXPECT_EQ(session_->SessionTtl(), 3u);
  EXPECT_EQ(Join(0x0A00000B, kSourceA, 2), 0u);
  EXPECT_EQ(session_->SessionTtl(), 3u);  // a smaller need leaves it
  EXPECT_EQ(session_->JoinedCount(), 1);
  EXPECT_EQ(Join(0x0A00000C, kSourceB, 0), 1u);
  EXPECT_EQ(session_->SessionTtl(), 4u);  // 0 asks for the base TTL
  EXPECT_EQ(session_->JoinedCount(), 2);
  // A joined client has no row until it says it waits.
  EXPECT_TRUE(ui_.rows.empty());
}

TEST_F(McSessionControl, ControlPacketsActOnlyOnTheirSlotAndFromItsSender) {
  const std::uint32_t a = Join(0x0A00000B, kSourceA);
  struct Case {
    std::uint32_t slot;
    std::uint32_t source;
    bool answered;
  };
  const Case cases[] = {
      {a, kSourceB, false},     // someone else speaking for the slot
      {a + 1, kSourceA, false},  // a slot nobody joined
      {1000, kSourceA, false},  // outside the table
      {MC_SLOT_NONE, kSourceA, false},
      {a, kSourceA, true},
  };
  for (const auto& c : cases) {
    sent_.clear();
    Control(MC_PKT_CLIENT_WAITING, c.slot, 0, nullptr, 0, c.source);
    ASSERT_EQ(sent_.size(), c.answered ? 1u : 0u) << c.slot << " from " << c.source;
    if (c.answered) {
      EXPECT_EQ(sent_[0].h()->type, MC_PKT_ACK);
      EXPECT_EQ(sent_[0].h()->value, MC_PKT_CLIENT_WAITING);
    }
  }
  EXPECT_EQ(ui_.rows.size(), 1u);
  // A leave from the wrong sender does not end someone else's session.
  Control(MC_PKT_LEAVE, a, 0, nullptr, 0, kSourceB);
  EXPECT_EQ(session_->JoinedCount(), 1);
}

TEST_F(McSessionControl, NamedValuesAreAnsweredWithinTheClientsBufferAndTheDatagram) {
  const std::uint32_t a = Join(0x0A00000B);
  std::vector<char> profile(412, 'p'), huge(1600, 'h');
  ASSERT_EQ(server_.SetBinary("ImageRestoreProfileBin", profile.data(), 412), 1);
  ASSERT_EQ(server_.SetBinary("Huge", huge.data(), 1600), 1);
  ASSERT_EQ(server_.SetValue("StartInstance", 3), 1);

  struct Case {
    const char* name;
    std::uint64_t size;
    std::uint64_t value;
    std::size_t length;
    std::string text;
  };
  const Case cases[] = {
      {"PACKETSIZE", 512, 512, 3, std::string("64\0", 3)},
      {"filename", 512, 512, 1, std::string("\0", 1)},
      {"filesize", 512, 512, 0, std::to_string(kPackets * MC_DATA_PAYLOAD - 100) + '\0'},
      {"mcastip", 512, 512, 0, "224.47.0.2" + std::string("\0", 1)},
      {"ImageRestoreProfileBin", 512, 1, 412, std::string(412, 'p')},
      {"ImageRestoreProfileBin", 411, 0, 0, ""},  // longer than the client's buffer
      {"Huge", 65535, 0, 0, ""},                  // longer than any datagram the client reads
      {"NoSuchName", 512, 1, 0, ""},
  };
  for (const auto& c : cases) {
    Sent r = Ask(a, c.name, c.size);
    EXPECT_EQ(r.h()->type, MC_PKT_VALUE) << c.name;
    EXPECT_EQ(r.h()->value, c.value) << c.name;
    EXPECT_EQ(r.text(), c.text) << c.name;
    EXPECT_LE(r.bytes.size(), MC_RECEIVE_MAX);
  }
  // The start counter is answered, then broadcast once more.
  Ask(a, "startinstance", 512);
  ASSERT_EQ(sent_.size(), 2u);
  EXPECT_EQ(zk::LoadLE32(McPayload(sent_[0].h())), 3u);
  EXPECT_EQ(sent_[1].h()->type, MC_PKT_START_INSTANCE);
  EXPECT_EQ(sent_[1].h()->slot, 3u);
}

TEST_F(McSessionControl, RequestedExtentsAreCutToTheStream) {
  const std::uint32_t a = Join(0x0A00000B);
  Request(a, {Ext(0, UINT64_MAX - 1)});
  EXPECT_EQ(Pending(), (decltype(Pending()){{0, kPackets - 1}}));
  EXPECT_TRUE(session_->Slot(static_cast<int>(a)).fullRequest);
  session_->Pending().Clear();
  // An empty first entry clears the full-request mark; reversed ranges and ranges past the end go.
  Request(a, {Ext(MC_EXTENT_EMPTY, 5), Ext(30, 20), Ext(kPackets, kPackets + 10), Ext(kPackets - 2, UINT64_MAX),
              Ext(7, 9)});
  EXPECT_EQ(Pending(), (decltype(Pending()){{7, 9}, {kPackets - 2, kPackets - 1}}));
  EXPECT_FALSE(session_->Slot(static_cast<int>(a)).fullRequest);
  Request(a, {Ext(500, 600), Ext(3, 2)}, MC_PKT_RETRANSMIT);
  EXPECT_EQ(session_->Retransmit().Count(), 0);
}

TEST_F(McSessionControl, RowsAndCountsFollowTheClientsReports) {
  const std::uint32_t a = Join(0x0A00000B, kSourceA);
  const std::uint32_t b = Join(0x0A00000C, kSourceB);
  Control(MC_PKT_CLIENT_WAITING, a, 0, nullptr, 0, kSourceA);
  Control(MC_PKT_CLIENT_WAITING, b, 0, nullptr, 0, kSourceB);
  ASSERT_EQ(ui_.rows.size(), 2u);
  Request(a, {Ext(0, kPackets - 1)});
  Control(MC_PKT_EXTENT_REQUEST, b, 0, std::vector<MC_EXTENT>{Ext(0, kPackets - 1)}.data(), sizeof(MC_EXTENT),
          kSourceB);
  EXPECT_EQ(session_->ProcessingCount(), 2);
  EXPECT_EQ(ui_.rows.begin()->second.second, CLIENT_ROW_PROCESSING);

  // Done: acknowledged with 13, the row goes, the client no longer counts as processing.
  sent_.clear();
  Control(MC_PKT_CLIENT_DONE, a, 0, nullptr, 0, kSourceA);
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].h()->value, MC_PKT_CLIENT_DONE);
  EXPECT_EQ(session_->ProcessingCount(), 1);
  EXPECT_EQ(ui_.rows.size(), 1u);

  // A client that leaves in the middle of its transfer stops counting as processing, too.
  Control(MC_PKT_LEAVE, b, 0, nullptr, 0, kSourceB);
  EXPECT_EQ(session_->ProcessingCount(), 0);
  EXPECT_EQ(session_->JoinedCount(), 1);
  EXPECT_TRUE(ui_.rows.empty());
  EXPECT_EQ(session_->Slot(static_cast<int>(b)).state, CLIENT_SLOT_FREE);
}

TEST_F(McSessionControl, PassesOfSixtyFourPacketsAreFollowedByThreeAnnouncements) {
  const std::uint32_t a = Join(0x0A00000B);
  Request(a, {Ext(0, 99)});
  session_->SetBurst(5);
  sent_.clear();
  // A step takes a burst from the pending list; the pass's packets are held until it is full.
  session_->TransmitStep();
  EXPECT_TRUE(sent_.empty());
  EXPECT_EQ(Pending(), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{5, 99}}));

  // A NAK that arrives during the pass for packets still pending asks for nothing more: they go
  // out once, in their turn.
  Request(a, {Ext(10, 12)}, MC_PKT_RETRANSMIT);
  EXPECT_EQ(session_->Retransmit().Count(), 0);
  std::vector<Sent> announcements;
  std::vector<std::uint64_t> data;
  int stepsWithData = 0;
  std::vector<std::uint16_t> firstCall;  // the packet types handed over with the pass
  for (int step = 0; step < 200 && announcements.size() < 3; ++step) {
    sent_.clear();
    session_->TransmitStep();
    bool any = false;
    for (auto& s : sent_) {
      if (s.h()->type == MC_PKT_DATA) {
        data.push_back(s.h()->value);
        any = true;
        EXPECT_EQ(s.h()->length, MC_DATA_PAYLOAD);
      } else if (s.h()->type == MC_PKT_EXTENT_LIST) {
        announcements.push_back(s);
      }
    }
    if (any)
      for (auto& s : sent_) firstCall.push_back(s.h()->type);
    stepsWithData += any;
  }
  // The whole pass goes out at once, in order, followed by its first announcement.
  ASSERT_EQ(data.size(), 64u);
  for (std::uint64_t i = 0; i < 64; ++i) EXPECT_EQ(data[i], i);
  EXPECT_EQ(stepsWithData, 1);
  ASSERT_EQ(firstCall.size(), 65u);
  EXPECT_EQ(firstCall.back(), MC_PKT_EXTENT_LIST);
  ASSERT_EQ(announcements.size(), 3u);
  for (std::uint64_t r = 0; r < 3; ++r) {
    EXPECT_EQ(announcements[r].h()->slot, 1u);
    EXPECT_EQ(announcements[r].h()->value, r);
    std::size_t n = 0;
    const MC_EXTENT* e = McExtents(announcements[r].h(), &n);
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(e[0].first, 64u);
    EXPECT_EQ(e[0].last, 99u);
  }
  // The second pass, after the last read-ahead, sends the rest, and the pass ends with the list.
  sent_.clear();
  session_->TransmitStep();
  EXPECT_TRUE(sent_.empty());
  for (int step = 0; step < 20 && session_->Pending().Count() > 0; ++step) session_->TransmitStep();
  ASSERT_EQ(sent_.size(), 36u);
  for (std::uint64_t i = 0; i < 36; ++i) EXPECT_EQ(sent_[i].h()->value, 64 + i);

  // Nothing pending and no busy client: nothing at all goes out.
  session_->Pending().Clear();
  for (int step = 0; step < 10; ++step) {
    sent_.clear();
    session_->TransmitStep();
    ASSERT_TRUE(sent_.empty());
  }
}

TEST_F(McSessionControl, RunFiguresCountResentPacketsAndBytes) {
  const std::uint32_t a = Join(0x0A00000B);
  const std::uint32_t b = Join(0x0A00000C, kSourceB);
  Request(a, {Ext(0, 9)});
  session_->SetBurst(64);
  session_->TransmitStep();
  // The NAKs answer the announcement after the pass.
  const std::vector<MC_EXTENT> lost = {Ext(2, 3), Ext(9, 9)};
  Control(MC_PKT_RETRANSMIT, a, 1, lost.data(), lost.size() * sizeof(MC_EXTENT));
  // A NAK reaching past the stream counts only the packets of the stream.
  const MC_EXTENT beyond = Ext(kPackets - 2, kPackets + 50);
  Control(MC_PKT_RETRANSMIT, b, 1, &beyond, sizeof beyond, kSourceB);
  session_->Pending().Clear();
  session_->Retransmit().MoveInto(session_->Pending());
  for (int step = 0; step < 5 && session_->Pending().Count() > 0; ++step) session_->TransmitStep();
  Control(MC_PKT_LEAVE, b, 0, nullptr, 0, kSourceB);
  Control(MC_PKT_LEAVE, a, 0, nullptr, 0);
  const MC_SESSION_STATS stats = session_->Stats();
  EXPECT_EQ(stats.dataPackets, 15u);
  EXPECT_EQ(stats.resentPackets, 3u);
  EXPECT_EQ(stats.dataBytes, 15u * MC_DATA_PAYLOAD - 100);  // the stream's last packet is short
  const std::string line = FormatSessionStats(stats);
  EXPECT_NE(line.find("20.00 % resent, 2 NAKs"), std::string::npos) << line;
  // Per client, in the order they left.
  ASSERT_EQ(stats.clients.size(), 2u);
  EXPECT_EQ(FormatClientStats(stats.clients[0]), "Client 10.0.0.12: 0 requests, 1 NAKs asking again for 2 packets");
  EXPECT_EQ(FormatClientStats(stats.clients[1]),
            "Client 10.0.0.11: 1 requests, 1 NAKs asking again for 3 packets, left before it finished");
}

TEST_F(McSessionControl, NaksSentBeforeTheResentPacketArrivedAskNothing) {
  const std::uint32_t a = Join(0x0A00000B);
  Control(MC_PKT_CLIENT_BUSY, a, 0, nullptr, 0);
  session_->SetBurst(64);
  // Steps until the next announcement; answers its sequence.
  auto nextAnnouncement = [&] {
    for (int step = 0; step < 50; ++step) {
      sent_.clear();
      session_->TransmitStep();
      for (auto& s : sent_)
        if (s.h()->type == MC_PKT_EXTENT_LIST) return static_cast<std::uint32_t>(s.h()->slot);
    }
    ADD_FAILURE() << "no announcement";
    return 0u;
  };
  auto retransmitList = [&] {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
    std::uint64_t first = 0, last = 0;
    for (std::int32_t i = 0; session_->Retransmit().GetAt(i, &first, &last); ++i) out.emplace_back(first, last);
    session_->Retransmit().Clear();
    return out;
  };
  using List = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
  Request(a, {Ext(0, 9)});
  const std::uint32_t first = nextAnnouncement();  // after packets 0..9
  const MC_EXTENT twoThree = Ext(2, 3);
  Control(MC_PKT_RETRANSMIT, a, first, &twoThree, sizeof twoThree);
  ASSERT_EQ(retransmitList(), (List{{2, 3}}));
  // 2 and 3 go out again in the pass before announcement `again`.
  session_->Pending().Add(2, 3);
  while (session_->TransmitState() != XMIT) session_->TransmitStep();
  const std::uint32_t again = nextAnnouncement();
  ASSERT_GT(again, first);
  struct Case {
    std::uint32_t answered;
    std::vector<MC_EXTENT> nak;
    List asked;
  };
  const Case cases[] = {
      {first, {Ext(2, 3)}, {}},                  // answers an announcement older than the resend
      {again - 1, {Ext(2, 3)}, {}},
      {first, {Ext(1, 5)}, {{1, 1}, {4, 5}}},    // only what was not sent again
      {first, {Ext(3, 3), Ext(7, 8)}, {{7, 8}}},
      {again, {Ext(2, 3)}, {{2, 3}}},            // the resent copies were lost too
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answered);
    Control(MC_PKT_RETRANSMIT, a, c.answered, c.nak.data(), c.nak.size() * sizeof(MC_EXTENT));
    EXPECT_EQ(retransmitList(), c.asked);
  }
}

TEST_F(McSessionControl, ThrottlePausesAfterEveryNthPacket) {
  FAKE_MC_CLOCK clock;
  CLOCK_SCOPE scope(&clock);
  const std::uint32_t a = Join(0x0A00000B);
  struct Case {
    std::uint32_t burst, delay;
    std::vector<std::uint32_t> pauses;  // for 12 packets
  };
  const Case cases[] = {
      {1, 5, std::vector<std::uint32_t>(12, 50)},
      {6, 1, {10, 10}},
      {0, 9, {}},
  };
  // Every packet before a pause is on the wire when the pause begins.
  std::vector<std::size_t> sentAtPause;
  clock.onSleep = [&](std::uint32_t ms) {
    if (ms) sentAtPause.push_back(sent_.size());
  };
  for (const auto& c : cases) {
    SetThrottlePair(c.burst, c.delay);
    session_->Pending().Clear();
    Request(a, {Ext(0, 11)});
    session_->SetBurst(12);
    clock.sleeps.clear();
    sentAtPause.clear();
    sent_.clear();
    session_->TransmitStep();
    std::vector<std::uint32_t> pauses;
    for (auto s : clock.sleeps)
      if (s) pauses.push_back(s);
    EXPECT_EQ(pauses, c.pauses) << c.burst << "/" << c.delay;
    std::vector<std::size_t> expected;
    for (std::size_t i = 1; i <= pauses.size(); ++i) expected.push_back(i * c.burst);
    EXPECT_EQ(sentAtPause, expected) << c.burst << "/" << c.delay;
    EXPECT_EQ(sent_.size(), 12u) << c.burst << "/" << c.delay;
  }
}

TEST_F(McSessionControl, AnUnreadableSpanFileStopsTheRunWithoutShortPackets) {
  const std::uint32_t a = Join(0x0A00000B);
  fs::resize_file(path_, 100 * MC_DATA_PAYLOAD + 10);
  Request(a, {Ext(60, 70)});
  session_->SetBurst(64);
  sent_.clear();
  session_->TransmitStep();
  // Block 0 lies within the shortened file, block 1 does not.
  ASSERT_EQ(sent_.size(), 4u);
  for (auto& s : sent_) EXPECT_EQ(s.h()->length, MC_DATA_PAYLOAD);
  EXPECT_NE(session_->LastError().find("could not be read"), std::string::npos);
}

TEST_F(McSessionControl, NoClientTakesTheTtlPastTheOperatorsMaximum) {
  // The fixture's operator TTL is 4. Each case comes from a host of its own.
  struct Case {
    std::uint64_t asked;
    std::uint32_t slot;  // MC_SLOT_NONE: refused
    std::uint32_t ttl;   // the session's TTL afterwards
  };
  const Case cases[] = {
      {0x100000000ull, MC_SLOT_NONE, 1},  // would be 0 if cut to 32 bits
      {256, MC_SLOT_NONE, 1},
      {UINT64_MAX, MC_SLOT_NONE, 1},
      {255, 0, 4},  // allowed, but only up to the operator's maximum
      {2, 1, 4},
      {0, 2, 4},
  };
  std::uint32_t host = 0x0A000020;
  for (const auto& c : cases) {
    ++host;
    EXPECT_EQ(Join(host, __builtin_bswap32(host), c.asked), c.slot) << c.asked;
    EXPECT_EQ(session_->SessionTtl(), c.ttl) << c.asked;
  }
  EXPECT_EQ(session_->JoinedCount(), 3);
}

TEST_F(McSessionControl, AHostJoinsOnlyForItselfAndCannotFillTheTable) {
  const std::uint32_t victim = 0x0A00000C;  // kSourceB's address
  auto joinFor = [&](std::uint32_t address, std::uint32_t source) {
    MC_ADDRESS a = MakeAddress(address);
    sent_.clear();
    Control(MC_PKT_JOIN, MC_SLOT_NONE, 1, &a, sizeof a, source);
  };
  // Joins in another computer's name get no slot and no answer that could reach that computer.
  joinFor(victim, kSourceA);
  EXPECT_TRUE(sent_.empty());
  for (std::uint32_t i = 0; i < 1000; ++i) joinFor(0x0A010000 + i, kSourceA);
  EXPECT_TRUE(sent_.empty());
  EXPECT_EQ(session_->JoinedCount(), 0);
  // The victim and the host itself still get a slot each, and the host only one however often
  // it asks.
  EXPECT_EQ(Join(victim, kSourceB), 0u);
  EXPECT_EQ(Join(0x0A00000B, kSourceA), 1u);
  EXPECT_EQ(Join(0x0A00000B, kSourceA), 1u);
  EXPECT_EQ(session_->JoinedCount(), 2);
}

namespace {

// The session on a clock of the test's own, installed before the run begins.
class McSessionSilence : public McSessionControl {
 protected:
  FAKE_MC_CLOCK clock_;
  CLOCK_SCOPE scope_{&clock_};

  std::uint32_t JoinAndWait(std::uint32_t host) {
    const std::uint32_t slot = Join(host, __builtin_bswap32(host));
    Control(MC_PKT_CLIENT_WAITING, slot, 0, nullptr, 0, __builtin_bswap32(host));
    return slot;
  }
  // Time passes in steps of the session loop's tick, with the loop's look at the clients after
  // each step.
  void Pass(std::uint32_t ms) {
    for (std::uint32_t t = 0; t < ms; t += 500) {
      clock_.Advance(500);
      session_->ExpireSilentClients();
    }
  }
};

}  // namespace

TEST_F(McSessionSilence, ClientsThatNeverAnswerTheStartAreDroppedAndALiveOneStays) {
  constexpr std::uint32_t kLive = 0x0A00000B;
  const std::uint32_t live = JoinAndWait(kLive);
  for (std::uint32_t fake = 0x0A000030; fake < 0x0A000033; ++fake) JoinAndWait(fake);
  ASSERT_EQ(ui_.rows.size(), 4u);

  // Waiting for the operator's start owes the server nothing, however long it takes.
  Pass(3600 * 1000);
  EXPECT_EQ(ui_.rows.size(), 4u);

  // The start: the live client asks for the stream; the fake ones say nothing.
  session_->BroadcastStartInstance(1, 4);
  Pass(2000);
  Request(live, {Ext(0, kPackets - 1)});
  // While the stream goes out nobody owes anything: the receiving client, and neither a silent
  // one, whose request may have been lost while it takes in the stream all the same.
  Pass(3600 * 1000);
  EXPECT_EQ(ui_.rows.size(), 4u);
  EXPECT_EQ(session_->Slot(static_cast<int>(live)).state, CLIENT_SLOT_ACTIVE);

  // Everything sent: the clients that never said a word after the start are gone once they are
  // silent for two rounds of resends.
  session_->Pending().Clear();
  Pass(8000);
  Control(MC_PKT_CLIENT_IDLE, live, 0, nullptr, 0);
  Pass(MC_CLIENT_SILENCE_MS - 7500);
  EXPECT_EQ(ui_.rows.size(), 1u);
  EXPECT_EQ(session_->JoinedCount(), 1);

  // A client that answers within its resend timing stays; one that falls silent for two rounds
  // of resends is gone, with its row, and the transfer can end.
  Request(live, {Ext(5, 5)});
  session_->Pending().Clear();
  Pass(MC_CLIENT_SILENCE_MS - 1000);
  EXPECT_EQ(session_->JoinedCount(), 1);
  Pass(2000);
  EXPECT_EQ(session_->JoinedCount(), 0);
  EXPECT_EQ(session_->ProcessingCount(), 0);
  EXPECT_TRUE(ui_.rows.empty());
  EXPECT_EQ(session_->Slot(static_cast<int>(live)).state, CLIENT_SLOT_FREE);
}

TEST_F(McSessionSilence, AClientThatJoinsAfterTheStartWaitsForTheNextOne) {
  session_->BroadcastStartInstance(1, 4);
  Pass(1000);
  const std::uint32_t late = JoinAndWait(0x0A00000B);
  Pass(3600 * 1000);
  EXPECT_EQ(session_->Slot(static_cast<int>(late)).state, CLIENT_SLOT_ACTIVE);
  // The same value again is no new start; a new value is.
  session_->BroadcastStartInstance(1, 4);
  Pass(MC_CLIENT_SILENCE_MS + 1000);
  EXPECT_EQ(session_->Slot(static_cast<int>(late)).state, CLIENT_SLOT_ACTIVE);
  session_->BroadcastStartInstance(2, 4);
  Pass(MC_CLIENT_SILENCE_MS + 1000);
  EXPECT_EQ(session_->Slot(static_cast<int>(late)).state, CLIENT_SLOT_FREE);
}

TEST_F(McSessionSilence, AClientGoneBeforeItFinishedIsReportedLostAndOnlyThen) {
  // Two clients receive; the second ends as the case says, the first finishes. Only a client that
  // took part and went before it reported done is lost: the window hears of it before its row
  // goes, and the run's figures name it.
  enum Ending { kSilentWhileReceiving, kLeavesEarly, kDoneThenSilentAtNextStart, kDoneAndLeaves, kLeavesBeforeAsking };
  struct Case {
    const char* name;
    Ending ending;
    MC_CLIENT_END end;
    bool lost;
  } cases[] = {
      {"silent while receiving", kSilentWhileReceiving, MC_CLIENT_END::LOST, true},
      {"leaves in the middle", kLeavesEarly, MC_CLIENT_END::LEFT_EARLY, true},
      {"done, silent at the next start", kDoneThenSilentAtNextStart, MC_CLIENT_END::FINISHED, false},
      {"done and leaves", kDoneAndLeaves, MC_CLIENT_END::FINISHED, false},
      {"leaves before the start", kLeavesBeforeAsking, MC_CLIENT_END::NO_TRANSFER, false},
  };
  std::uint32_t round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    session_->BeginDetached(set_, &ui_, 4, [this](const void* p, std::size_t n) {
      const auto* b = static_cast<const std::uint8_t*>(p);
      sent_.push_back(Sent{std::vector<std::uint8_t>(b, b + n)});
    });
    ui_.lost.clear();
    ui_.lostKeys.clear();
    constexpr std::uint32_t kGood = 0x0A00000B, kOther = 0x0A00000C;
    const std::uint32_t good = JoinAndWait(kGood), other = JoinAndWait(kOther);
    const std::int32_t otherRow = session_->Slot(static_cast<int>(other)).rowKey;
    auto from = [](std::uint32_t host) { return __builtin_bswap32(host); };
    auto report = [&](std::uint32_t slot, std::uint32_t host, std::uint16_t type) {
      Control(type, slot, 0, nullptr, 0, from(host));
    };
    if (c.ending == kLeavesBeforeAsking) report(other, kOther, MC_PKT_LEAVE);
    session_->BroadcastStartInstance(++round, 4);
    const MC_EXTENT all = Ext(0, kPackets - 1);
    Control(MC_PKT_EXTENT_REQUEST, good, 0, &all, sizeof all, from(kGood));
    if (c.ending != kLeavesBeforeAsking) Control(MC_PKT_EXTENT_REQUEST, other, 0, &all, sizeof all, from(kOther));
    Pass(2000);
    if (c.ending == kLeavesEarly) report(other, kOther, MC_PKT_LEAVE);
    session_->Pending().Clear();  // everything went out
    for (std::uint16_t type : {MC_PKT_CLIENT_IDLE, MC_PKT_CLIENT_DONE}) report(good, kGood, type);
    if (c.ending == kDoneAndLeaves || c.ending == kDoneThenSilentAtNextStart)
      for (std::uint16_t type : {MC_PKT_CLIENT_IDLE, MC_PKT_CLIENT_DONE}) report(other, kOther, type);
    if (c.ending == kDoneAndLeaves) report(other, kOther, MC_PKT_LEAVE);
    if (c.ending == kDoneThenSilentAtNextStart) {
      clock_.Advance(100);
      session_->BroadcastStartInstance(++round, 4);
    }
    report(good, kGood, MC_PKT_LEAVE);
    Pass(MC_CLIENT_SILENCE_MS + 1000);
    EXPECT_EQ(session_->JoinedCount(), 0);

    if (c.lost) {
      EXPECT_EQ(ui_.lost, std::vector<std::string>{"10.0.0.12"});
      EXPECT_EQ(ui_.lostKeys, std::vector<std::int32_t>{otherRow});
    } else {
      EXPECT_TRUE(ui_.lost.empty());
    }
    const MC_SESSION_STATS stats = session_->Stats();
    ASSERT_EQ(stats.clients.size(), 2u);
    for (const MC_CLIENT_STATS& client : stats.clients) {
      const bool isOther = client.address == "10.0.0.12";
      EXPECT_EQ(client.end, isOther ? c.end : MC_CLIENT_END::FINISHED) << client.address;
      EXPECT_EQ(ClientFailed(client), isOther && c.lost);
    }
    const std::string line = FormatSessionStats(stats);
    EXPECT_EQ(line.find("did not finish: 10.0.0.12") != std::string::npos, c.lost) << line;
    session_->EndDetached();
  }
}

TEST_F(McSessionSilence, AClientWhoseSlotWentIsAnsweredOnItsWayOutAndNothingChanges) {
  // Its goodbye was answered but the answer got lost, or its slot was given up while it was
  // silent: the closing reports it repeats are answered, so that it can go at once; anything else
  // from it, and anything from another host for that slot, is not.
  constexpr std::uint32_t kHost = 0x0A00000B;
  const std::uint32_t source = __builtin_bswap32(kHost);
  const std::uint32_t slot = JoinAndWait(kHost);
  Control(MC_PKT_LEAVE, slot, 0, nullptr, 0, source);
  ASSERT_EQ(session_->JoinedCount(), 0);
  struct Case {
    std::uint16_t type;
    std::uint32_t source;
    bool answered;
  } cases[] = {
      {MC_PKT_LEAVE, source, true},         {MC_PKT_CLIENT_DONE, source, true},
      {MC_PKT_CLIENT_IDLE, source, true},   {MC_PKT_CLIENT_WAITING, source, false},
      {MC_PKT_GET_VALUE, source, false},    {MC_PKT_LEAVE, kSourceB, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    sent_.clear();
    if (c.type == MC_PKT_GET_VALUE) {
      Control(c.type, slot, 64, "filesize", 9, c.source);
    } else {
      Control(c.type, slot, 0, nullptr, 0, c.source);
    }
    ASSERT_EQ(sent_.size(), c.answered ? 1u : 0u);
    if (c.answered) {
      EXPECT_EQ(sent_[0].h()->type, MC_PKT_ACK);
      EXPECT_EQ(sent_[0].h()->value, c.type);
    }
    EXPECT_EQ(session_->JoinedCount(), 0);
    EXPECT_TRUE(ui_.rows.empty());
  }
  // The slot given to a new client belongs to it alone.
  const std::uint32_t next = Join(0x0A00000C, kSourceB);
  ASSERT_EQ(next, slot);
  sent_.clear();
  Control(MC_PKT_LEAVE, slot, 0, nullptr, 0, source);
  EXPECT_TRUE(sent_.empty());
  EXPECT_EQ(session_->JoinedCount(), 1);
}
