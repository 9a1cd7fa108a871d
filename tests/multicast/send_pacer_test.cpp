// The transmitter's pace from the clients' NAKs: scattered losses leave it alone, runs of losses
// slow it, quiet time speeds it up again, and the pauses it asks for hold the rate it set.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "server/multicast/mc_packet.h"
#include "server/multicast/send_pacer.h"

namespace {

MC_EXTENT Ext(std::uint64_t first, std::uint64_t last) {
  MC_EXTENT e;
  e.first = first;
  e.last = last;
  return e;
}

// Sends 100000 bytes every millisecond from `from` to `to`; answers the pauses asked for.
std::uint32_t SendSteadily(SEND_PACER& pacer, std::uint32_t from, std::uint32_t to) {
  std::uint32_t pauses = 0;
  for (std::uint32_t t = from; t < to; ++t) pauses += pacer.Sent(100000, t);
  return pauses;
}

}  // namespace

TEST(SendPacer, OnlyRunsOfLossesSlowTheTransmitter) {
  struct Case {
    const char* what;
    std::vector<MC_EXTENT> nak;
    bool slows;
  };
  const Case cases[] = {
      {"single packets", {Ext(5, 5), Ext(90, 90), Ext(300, 301)}, false},
      {"a run one short", {Ext(100, 100 + SEND_PACER::kOverrunRun - 2)}, false},
      {"empty and reversed entries", {Ext(MC_EXTENT_EMPTY, MC_EXTENT_EMPTY), Ext(500, 10)}, false},
      {"a run", {Ext(7, 7), Ext(100, 100 + SEND_PACER::kOverrunRun - 1)}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SEND_PACER pacer;
    pacer.Reset(1000);
    EXPECT_EQ(SendSteadily(pacer, 1000, 1060), 0u);
    pacer.OnNak(c.nak.data(), c.nak.size(), 1060);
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
  const MC_EXTENT run = Ext(1000, 1999);
  pacer.OnNak(&run, 1, 60);
  ASSERT_DOUBLE_EQ(pacer.Rate(), 75000);
  // The same overrun reported by more announcements and clients.
  pacer.OnNak(&run, 1, 60 + SEND_PACER::kCutSpacingMs - 1);
  EXPECT_DOUBLE_EQ(pacer.Rate(), 75000);
  // A later one cuts again.
  pacer.OnNak(&run, 1, 60 + SEND_PACER::kCutSpacingMs);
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
    const MC_EXTENT run = Ext(0, 99);
    pacer.OnNak(&run, 1, now);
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
