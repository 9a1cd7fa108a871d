// The transmitter's pace from what the clients lost: scattered losses leave it alone, runs of
// losses slow it, once for the packets sent at one pace, quiet time speeds it up again, and the
// pauses it asks for hold the rate it set.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "server/multicast/send_pacer.h"

namespace {

// Lost packets first..last, sent in pass `sentIn`.
SEND_PACER::LOSS Lost(std::uint64_t first, std::uint64_t last, std::uint32_t sentIn = 1) {
  return SEND_PACER::LOSS{first, last, sentIn};
}

// `count` single lost packets from `first` on, one every `every` packets: what a link that
// carries only part of the stream drops, or scattered losses.
std::vector<SEND_PACER::LOSS> EveryNth(std::uint64_t first, std::uint64_t every, int count) {
  std::vector<SEND_PACER::LOSS> out;
  for (int i = 0; i < count; ++i) out.push_back(Lost(first + i * every, first + i * every));
  return out;
}

// Sends 100000 bytes every millisecond from `from` to `to`; answers the pauses asked for.
std::uint32_t SendSteadily(SEND_PACER& pacer, std::uint32_t from, std::uint32_t to) {
  std::uint32_t pauses = 0;
  for (std::uint32_t t = from; t < to; ++t) pauses += pacer.Sent(100000, t);
  return pauses;
}

}  // namespace

TEST(SendPacer, OnlyOverrunsSlowTheTransmitter) {
  struct Case {
    const char* what;
    std::vector<SEND_PACER::LOSS> nak;
    bool slows;
  };
  const Case cases[] = {
      {"single packets", {Lost(5, 5), Lost(90, 90), Lost(300, 301)}, false},
      {"a run one short", {Lost(100, 100 + SEND_PACER::kOverrunRun - 2)}, false},
      {"reversed entries", {Lost(500, 10)}, false},
      {"a run", {Lost(7, 7), Lost(100, 100 + SEND_PACER::kOverrunRun - 1)}, true},
      {"every other packet of a stretch", EveryNth(1000, 2, SEND_PACER::kOverrunRun), true},
      {"every third packet", EveryNth(1000, 3, 3 * SEND_PACER::kOverrunRun), false},
      {"one short, every other packet", EveryNth(1000, 2, SEND_PACER::kOverrunRun - 1), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SEND_PACER pacer;
    pacer.Reset(1000);
    EXPECT_EQ(SendSteadily(pacer, 1000, 1060), 0u);
    pacer.OnLoss(c.nak.data(), c.nak.size(), 2, 1060);
    if (c.slows) {
      // A quarter below the 100000 bytes per millisecond it was sending.
      EXPECT_DOUBLE_EQ(pacer.Rate(), 75000);
      EXPECT_EQ(pacer.Cuts(), 1u);
    } else {
      EXPECT_EQ(pacer.Rate(), 0);
      EXPECT_EQ(SendSteadily(pacer, 1060, 1100), 0u);
    }
  }
}

TEST(SendPacer, OneCutPerOverrunThenQuietTimeSpeedsUp) {
  SEND_PACER pacer;
  pacer.Reset(0);
  SendSteadily(pacer, 0, 60);
  // Lost from the pass before the one under way (10).
  const SEND_PACER::LOSS run = Lost(1000, 1999, 9);
  pacer.OnLoss(&run, 1, 10, 60);
  ASSERT_DOUBLE_EQ(pacer.Rate(), 75000);
  // Lost at the new pace, but sooner than the spacing after the cut: not yet.
  const SEND_PACER::LOSS later = Lost(5000, 5099, 11);
  pacer.OnLoss(&later, 1, 12, 60 + SEND_PACER::kCutSpacingMs - 1);
  EXPECT_DOUBLE_EQ(pacer.Rate(), 75000);
  // Once the spacing has passed: the same overrun reported by more announcements and clients, and
  // the packets of the pass under way at the cut, went out at the old pace (partly) and do not
  // cut again; those lost at the new pace do.
  const SEND_PACER::LOSS atCut = Lost(3000, 3099, 10);
  for (const SEND_PACER::LOSS& old : {run, atCut}) pacer.OnLoss(&old, 1, 12, 60 + SEND_PACER::kCutSpacingMs);
  EXPECT_DOUBLE_EQ(pacer.Rate(), 75000);
  EXPECT_EQ(pacer.Cuts(), 1u);
  pacer.OnLoss(&later, 1, 12, 60 + SEND_PACER::kCutSpacingMs);
  EXPECT_DOUBLE_EQ(pacer.Rate(), 56250);
  EXPECT_EQ(pacer.Cuts(), 2u);
  // No raise before the spacing has passed since the cut; one per kRaiseEveryMs after it.
  const std::uint32_t cut = 60 + SEND_PACER::kCutSpacingMs;
  pacer.Sent(1, cut + SEND_PACER::kCutSpacingMs - 1);
  EXPECT_DOUBLE_EQ(pacer.Rate(), 56250);
  pacer.Sent(1, cut + SEND_PACER::kCutSpacingMs);
  EXPECT_DOUBLE_EQ(pacer.Rate(), 56250 * 1.05);
  pacer.Sent(1, cut + SEND_PACER::kCutSpacingMs + 1);
  EXPECT_DOUBLE_EQ(pacer.Rate(), 56250 * 1.05);
}

TEST(SendPacer, PausesHoldThePace) {
  for (const std::uint64_t step : {1472ull * 64, 1472ull * 5, 1ull << 20}) {
    SCOPED_TRACE(step);
    SEND_PACER pacer;
    pacer.Reset(0);
    std::uint32_t now = 0;
    for (; now < 60; ++now) pacer.Sent(200000, now);
    const SEND_PACER::LOSS run = Lost(0, 99);
    pacer.OnLoss(&run, 1, 2, now);
    const double rate = pacer.Rate();  // 150000 bytes per millisecond
    // Sending as fast as allowed for a tenth of a second, before any raise.
    std::uint64_t bytes = 0;
    const std::uint32_t start = now;
    while (now - start < 100) {
      bytes += step;
      now += pacer.Sent(step, now);
    }
    const double achieved = static_cast<double>(bytes) / (now - start);
    EXPECT_GT(achieved, rate * 0.9);
    EXPECT_LT(achieved, rate * 1.15);
  }
}
