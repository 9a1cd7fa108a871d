// The receive rings: capacity, stale announcements, and the sender's address kept with each packet.
#include <gtest/gtest.h>

#include <vector>

#include "server/multicast/packet_queues.h"

namespace {

std::vector<std::uint8_t> Packet(std::uint16_t type, std::uint32_t slot) {
  // A join carries the address record it is read for.
  const std::uint16_t payload = type == MC_PKT_JOIN ? sizeof(MC_ADDRESS) : 0;
  std::vector<std::uint8_t> p(MC_HEADER_SIZE + payload);
  McFinishPacket(reinterpret_cast<MC_PACKET_HEADER*>(p.data()), type, slot, 0, payload);
  return p;
}

}  // namespace

TEST(McPacketQueues, ARingHoldsOneEntryFewerThanItsSizeAndDataMakesAnnouncementsStale) {
  MC_PACKET_QUEUES q;
  ASSERT_TRUE(q.IsAllocated());
  for (std::uint32_t i = 0; i < 25; ++i) {
    auto p = Packet(MC_PKT_EXTENT_LIST, i);
    q.RoutePacket(p.data(), static_cast<std::uint32_t>(p.size()), 0);
  }
  EXPECT_TRUE(q.Event(MC_PACKET_QUEUES::ANNOUNCE).IsSet());
  MC_QUEUED_PACKET e;
  std::uint32_t held = 0;
  while (q.Take(MC_PACKET_QUEUES::ANNOUNCE, &e)) {
    EXPECT_EQ(reinterpret_cast<MC_PACKET_HEADER*>(e.datagram)->slot, held);  // the newest was dropped
    ++held;
  }
  EXPECT_EQ(held, 24u);

  for (std::uint32_t i = 0; i < 3; ++i) {
    auto p = Packet(MC_PKT_EXTENT_LIST, i);
    q.RoutePacket(p.data(), static_cast<std::uint32_t>(p.size()), 0);
  }
  auto d = Packet(MC_PKT_DATA, 0);
  q.RoutePacket(d.data(), static_cast<std::uint32_t>(d.size()), 0);
  EXPECT_FALSE(q.Take(MC_PACKET_QUEUES::ANNOUNCE, &e));
  EXPECT_TRUE(q.Take(MC_PACKET_QUEUES::DATA, &e));
}

TEST(McPacketQueues, ControlPacketsKeepTheirSenderAndForeignDatagramsAreDropped) {
  MC_PACKET_QUEUES q;
  auto join = Packet(MC_PKT_JOIN, MC_SLOT_NONE);
  q.RoutePacket(join.data(), static_cast<std::uint32_t>(join.size()), 0x0B00000A);
  std::vector<std::uint8_t> foreign(40, 0x55);
  q.RoutePacket(foreign.data(), static_cast<std::uint32_t>(foreign.size()), 0x0C00000A);
  MC_QUEUED_PACKET e;
  ASSERT_TRUE(q.Take(MC_PACKET_QUEUES::CONTROL, &e));
  EXPECT_EQ(e.source, 0x0B00000Au);
  EXPECT_EQ(e.length, join.size());
  EXPECT_FALSE(q.Take(MC_PACKET_QUEUES::CONTROL, &e));
}

TEST(McPacketQueues, JunkNeverTakesARingSlot) {
  MC_PACKET_QUEUES q;
  auto route = [&](const std::vector<std::uint8_t>& p) {
    q.RoutePacket(p.data(), static_cast<std::uint32_t>(p.size()), 0x0B00000A);
  };
  // Far more junk than the control ring holds: wrong checksums, lengths past the datagram,
  // shapes a type does not allow, and the server's own kinds from someone else.
  for (int i = 0; i < 10000; ++i) {
    auto bad = Packet(MC_PKT_GET_VALUE, static_cast<std::uint32_t>(i));
    reinterpret_cast<MC_PACKET_HEADER*>(bad.data())->checksum = 0xFFFF0000u;
    route(bad);
  }
  auto longer = Packet(MC_PKT_CLIENT_DONE, 0);
  reinterpret_cast<MC_PACKET_HEADER*>(longer.data())->length = 100;
  route(longer);
  auto shortJoin = Packet(MC_PKT_CLIENT_DONE, 0);
  McFinishPacket(reinterpret_cast<MC_PACKET_HEADER*>(shortJoin.data()), MC_PKT_JOIN, MC_SLOT_NONE, 0, 0);
  route(shortJoin);
  for (std::uint16_t type : {MC_PKT_JOIN_ACK, MC_PKT_VALUE, MC_PKT_START_INSTANCE, MC_PKT_ACK, std::uint16_t{77}})
    route(Packet(type, 0));
  EXPECT_EQ(q.TakeBadChecksumCount(), 10000u);
  EXPECT_FALSE(q.Event(MC_PACKET_QUEUES::CONTROL).IsSet());

  // A real client's packets all get through afterwards.
  for (std::uint32_t i = 0; i < 24; ++i) route(Packet(MC_PKT_CLIENT_WAITING, i));
  MC_QUEUED_PACKET e;
  std::uint32_t taken = 0;
  while (q.Take(MC_PACKET_QUEUES::CONTROL, &e)) EXPECT_EQ(reinterpret_cast<MC_PACKET_HEADER*>(e.datagram)->slot, taken++);
  EXPECT_EQ(taken, 24u);
}

TEST(McPacketQueues, PacketsFiledTogetherSetTheirRingsEventsOnlyWhenSignalled) {
  MC_PACKET_QUEUES q;
  auto nak = Packet(MC_PKT_RETRANSMIT, 0);
  auto data = Packet(MC_PKT_DATA, 0);
  for (int i = 0; i < 3; ++i) q.RoutePacket(nak.data(), static_cast<std::uint32_t>(nak.size()), 0x0B00000A, false);
  q.RoutePacket(data.data(), static_cast<std::uint32_t>(data.size()), 0x0B00000A, false);
  EXPECT_FALSE(q.Event(MC_PACKET_QUEUES::CONTROL).IsSet());
  EXPECT_FALSE(q.Event(MC_PACKET_QUEUES::DATA).IsSet());
  q.Signal();
  EXPECT_TRUE(q.Event(MC_PACKET_QUEUES::CONTROL).IsSet());
  EXPECT_TRUE(q.Event(MC_PACKET_QUEUES::DATA).IsSet());
  EXPECT_FALSE(q.Event(MC_PACKET_QUEUES::ANNOUNCE).IsSet());
  MC_QUEUED_PACKET e;
  int taken = 0;
  while (q.Take(MC_PACKET_QUEUES::CONTROL, &e)) ++taken;
  EXPECT_EQ(taken, 3);
  // A ring's event, once reset by its reader, is not set again by a later signal with nothing new.
  q.Event(MC_PACKET_QUEUES::CONTROL).Reset();
  q.Signal();
  EXPECT_FALSE(q.Event(MC_PACKET_QUEUES::CONTROL).IsSet());
}

TEST(McPacketQueues, TheReportsOfAWholeClientTableAtOnceAreAllKept) {
  // At a start every client asks for the stream (busy and a request), at the end every client
  // reports idle and done: two reports from each slot of the table before the loop drains them.
  MC_PACKET_QUEUES q;
  constexpr std::uint32_t kReports = 2 * 1000;
  for (std::uint32_t i = 0; i < kReports; ++i) {
    auto p = Packet(i % 2 ? MC_PKT_CLIENT_IDLE : MC_PKT_CLIENT_BUSY, i / 2);
    q.RoutePacket(p.data(), static_cast<std::uint32_t>(p.size()), 0x0B00000A, false);
  }
  q.Signal();
  MC_QUEUED_PACKET e;
  std::uint32_t taken = 0;
  while (q.Take(MC_PACKET_QUEUES::CONTROL, &e)) EXPECT_EQ(reinterpret_cast<MC_PACKET_HEADER*>(e.datagram)->slot, taken++ / 2);
  EXPECT_EQ(taken, kReports);
}
