// Session packet and discovery packet formats: checksum, acceptance and construction.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <random>
#include <vector>

#include "server/multicast/mc_address.h"
#include "server/multicast/mc_packet.h"

namespace {

// The checksum as the protocol states it, word by word, to hold the fast form against.
std::uint32_t ReferenceChecksum(const std::uint8_t* packet) {
  // The length comes from bytes 20 and 21, low byte first, so this reference doesn't depend on the
  // header struct it helps to verify.
  const std::size_t length = packet[20] | (packet[21] << 8);
  std::uint32_t sum = 0;
  // The sum starts at byte 8, leaving out the magic and the checksum field, and takes the
  // remaining 16 header bytes plus the payload. For length 3 that is (3 + 16) / 2 = 9 words, bytes
  // 8 to 25; payload byte 2, at byte 26, is left for the next line.
  for (std::size_t i = 0; i < (length + 16) / 2; ++i) sum += packet[8 + 2 * i] | (packet[9 + 2 * i] << 8);
  if (length & 1) sum += packet[24 + length - 1];
  // One fold can itself carry: 0x1FFFF becomes 0xFFFF + 1 = 0x10000, and only the second fold
  // brings it down to 1, within 16 bits.
  sum = (sum & 0xFFFF) + (sum >> 16);
  sum = (sum & 0xFFFF) + (sum >> 16);
  return sum;
}

// A zeroed buffer that owns its bytes. The header and payload pointers are worked out on each
// call, so a copied Packet refers to its own bytes and can be changed without touching the
// original.
struct Packet {
  std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(MC_PACKET_BUFFER, 0);
  MC_PACKET_HEADER* header() { return reinterpret_cast<MC_PACKET_HEADER*>(bytes.data()); }
  std::uint8_t* payload() { return bytes.data() + MC_HEADER_SIZE; }
};

// Builds a finished packet with slot 7 and a fixed value. The payload is filled first because
// McFinishPacket computes the checksum over it; a later edit to a covered byte leaves the checksum
// stale, which some cases below rely on.
Packet Make(std::uint16_t type, std::uint16_t length, std::uint8_t fill = 0x41) {
  Packet p;
  std::memset(p.payload(), fill, length);
  McFinishPacket(p.header(), type, 7, 0x1122334455667788ull, length);
  return p;
}

}  // namespace

TEST(McPacket, RecordsHaveTheirWireLayout) {
  EXPECT_EQ(offsetof(MC_PACKET_HEADER, checksum), 4u);
  EXPECT_EQ(offsetof(MC_PACKET_HEADER, slot), 8u);
  EXPECT_EQ(offsetof(MC_PACKET_HEADER, value), 12u);
  EXPECT_EQ(offsetof(MC_PACKET_HEADER, length), 20u);
  EXPECT_EQ(offsetof(MC_PACKET_HEADER, type), 22u);
  EXPECT_EQ(offsetof(MC_DISCOVERY_PACKET, type), 4u);
  EXPECT_EQ(offsetof(MC_DISCOVERY_PACKET, address), 6u);
  EXPECT_EQ(offsetof(MC_DISCOVERY_PACKET, name), 18u);
  // From 18 to 39 there are 21 bytes, room for 20 characters and a NUL. The id sits at an odd
  // offset, so the record must stay packed, and its four bytes end at 43, the length the query
  // builder returns.
  EXPECT_EQ(offsetof(MC_DISCOVERY_PACKET, sessionId), 39u);
  // The payload of the largest data packet fills an Ethernet frame exactly.
  EXPECT_EQ(14 + 28 + MC_HEADER_SIZE + MC_DATA_PAYLOAD, 1514u);
}

TEST(McPacket, ChecksumExamples) {
  // Every field zero but type 12: the sum is 12.
  Packet p;
  p.header()->type = MC_PKT_START_INSTANCE;
  EXPECT_EQ(McChecksum(p.header()), 12u);
  // The builder also writes the magic and the checksum into the same buffer. The sum stays 12
  // because neither of those fields is part of it.
  EXPECT_EQ(McBuildStartInstance(p.bytes.data(), 0), MC_HEADER_SIZE);
  EXPECT_EQ(p.header()->checksum, 12u);
  EXPECT_EQ(std::memcmp(p.bytes.data(), "ZKMC", 4), 0);

  // Odd length: the last byte counts alone, as the low byte of a word.
  Packet odd;
  odd.header()->length = 3;
  odd.payload()[0] = 0x01;
  odd.payload()[1] = 0x02;
  odd.payload()[2] = 0xFF;
  odd.payload()[3] = 0x77;  // beyond the payload: not counted
  // The length field is itself summed: 3 + 513 + 255 = 771.
  EXPECT_EQ(McChecksum(odd.header()), 3u + 0x0201u + 0xFFu);

}

TEST(McPacket, FastChecksumAgreesWithTheWordByWordSum) {
  // The fixed seed gives the same bytes on every run, so a failing length can be reproduced.
  std::mt19937 random(1234);
  Packet p;
  for (std::size_t length = 0; length <= MC_DATA_PAYLOAD + 128; ++length) {
    for (std::size_t i = 0; i < MC_HEADER_SIZE + length; ++i) p.bytes[i] = static_cast<std::uint8_t>(random());
    // The random fill has overwritten the length field too, so it must be set afterwards; both
    // sums read it to know where to stop.
    p.header()->length = static_cast<std::uint16_t>(length);
    ASSERT_EQ(McChecksum(p.header()), ReferenceChecksum(p.bytes.data())) << length;
    ASSERT_EQ(McChecksum(p.header()) >> 16, 0u);
  }
  // All ones: the largest sums, carried through both folds.
  for (std::size_t length : {MC_DATA_PAYLOAD, MC_PACKET_BUFFER - MC_HEADER_SIZE, MC_PACKET_BUFFER - MC_HEADER_SIZE - 1}) {
    std::fill(p.bytes.begin(), p.bytes.end(), 0xFF);
    p.header()->length = static_cast<std::uint16_t>(length);
    ASSERT_EQ(McChecksum(p.header()), ReferenceChecksum(p.bytes.data())) << length;
  }
}

TEST(McPacket, AcceptsOnlyWellFormedPackets) {
  struct Case {
    const char* what;
    Packet packet;
    // The size of the datagram as it arrived, given apart from the packet's own length field so
    // that the two can disagree.
    std::size_t received;
    MC_PACKET_STATUS expected;
  };
  std::vector<Case> cases;
  cases.push_back({"join", Make(MC_PKT_JOIN, 12), 36, MC_PACKET_OK});
  cases.push_back({"bytes after the payload", Make(MC_PKT_JOIN, 12), 40, MC_PACKET_OK});
  cases.push_back({"header only", Make(MC_PKT_LEAVE, 0), 24, MC_PACKET_OK});
  cases.push_back({"shorter than a header", Make(MC_PKT_LEAVE, 0), 23, MC_PACKET_NOT_SESSION});
  cases.push_back({"empty", Make(MC_PKT_LEAVE, 0), 0, MC_PACKET_NOT_SESSION});
  {
    Packet p = Make(MC_PKT_JOIN, 12);
    p.bytes[3] = 'X';
    cases.push_back({"bad magic", p, 36, MC_PACKET_NOT_SESSION});
  }
  // The header promises 100 payload bytes, but only 99 arrived.
  cases.push_back({"length field past the datagram", Make(MC_PKT_DATA, 100), 24 + 99, MC_PACKET_BAD_LENGTH});
  {
    Packet p = Make(MC_PKT_DATA, 100);
    p.header()->length = 0xFFFF;  // also wrong checksum; the length is judged first
    cases.push_back({"length field 65535", p, 124, MC_PACKET_BAD_LENGTH});
  }
  cases.push_back({"odd length", Make(MC_PKT_DATA, 1447), 24 + 1447, MC_PACKET_OK});
  cases.push_back({"full data payload", Make(MC_PKT_DATA, 1448), 24 + 1448, MC_PACKET_OK});
  // Length field and checksum are both right here, so only the limit for data packets can refuse
  // it.
  cases.push_back({"data payload too long", Make(MC_PKT_DATA, 1449), 24 + 1449, MC_PACKET_BAD_PAYLOAD});
  {
    Packet p = Make(MC_PKT_DATA, 10);
    p.payload()[9] ^= 1;
    cases.push_back({"payload changed", p, 34, MC_PACKET_BAD_CHECKSUM});
  }
  {
    Packet p = Make(MC_PKT_CLIENT_DONE, 0);
    p.header()->slot = 8;
    cases.push_back({"slot changed", p, 24, MC_PACKET_BAD_CHECKSUM});
  }
  // An extent takes 16 bytes: 64 of them make 1024, 65 make 1040, and 24 bytes are one and a half.
  // The limit and the whole-extent rule are tried on different packet types.
  cases.push_back({"64 extents", Make(MC_PKT_EXTENT_REQUEST, 1024), 24 + 1024, MC_PACKET_OK});
  cases.push_back({"65 extents", Make(MC_PKT_RETRANSMIT, 1040), 24 + 1040, MC_PACKET_BAD_PAYLOAD});
  cases.push_back({"part of an extent", Make(MC_PKT_EXTENT_LIST, 24), 48, MC_PACKET_BAD_PAYLOAD});
  // A join carries a 12-byte address; two bytes can't hold one.
  cases.push_back({"join without an address", Make(MC_PKT_JOIN, 2), 26, MC_PACKET_BAD_PAYLOAD});
  {
    Packet p;
    // Nine bytes are the eight characters and their NUL, which counts towards the stated length.
    std::memcpy(p.payload(), "filesize", 9);
    McFinishPacket(p.header(), MC_PKT_GET_VALUE, 3, 256, 9);
    cases.push_back({"value name", p, 33, MC_PACKET_OK});
  }
  {
    Packet p;
    std::memset(p.payload(), 'n', 79);  // 79 characters and the NUL at byte 80
    McFinishPacket(p.header(), MC_PKT_GET_VALUE, 3, 256, 80);
    cases.push_back({"longest value name", p, 104, MC_PACKET_OK});
  }
  {
    Packet p;
    std::memset(p.payload(), 'n', 80);  // NUL at byte 81
    McFinishPacket(p.header(), MC_PKT_GET_VALUE, 3, 256, 81);
    cases.push_back({"value name too long", p, 105, MC_PACKET_BAD_PAYLOAD});
  }
  {
    Packet p;
    std::memset(p.payload(), 'n', 20);
    p.payload()[20] = 0;  // the NUL lies past the stated length
    McFinishPacket(p.header(), MC_PKT_GET_VALUE, 3, 256, 20);
    cases.push_back({"value name without its NUL", p, 44, MC_PACKET_BAD_PAYLOAD});
  }
  for (Case& c : cases) EXPECT_EQ(McCheckPacket(c.packet.bytes.data(), c.received), c.expected) << c.what;
}

TEST(McPacket, ValueNameStopsAtItsNul) {
  Packet p;
  // 13 characters, the NUL and 4 more bytes make 18. The packet is accepted although the NUL isn't
  // its last byte, so the reader must stop at the NUL, not at the length.
  std::memcpy(p.payload(), "StartInstance\0junk", 18);
  McFinishPacket(p.header(), MC_PKT_GET_VALUE, 3, 256, 18);
  ASSERT_EQ(McCheckPacket(p.bytes.data(), 42), MC_PACKET_OK);
  EXPECT_EQ(McValueName(p.header()), "StartInstance");
}

TEST(McPacket, BuildsAnnouncementsDataAndReplies) {
  // Six more than a packet holds: the builder sends the first 64 and drops the rest, so the last
  // one sent is index 63, from 630 to 635.
  std::vector<MC_EXTENT> extents(70);
  for (std::size_t i = 0; i < extents.size(); ++i) {
    extents[i].first = i * 10;
    extents[i].last = i * 10 + 5;
  }
  Packet p;
  EXPECT_EQ(McBuildExtentList(p.bytes.data(), 9, 2, extents.data(), extents.size()), 24u + 1024u);
  ASSERT_EQ(McCheckPacket(p.bytes.data(), 24 + 1024), MC_PACKET_OK);
  EXPECT_EQ(p.header()->slot, 9u);
  EXPECT_EQ(p.header()->value, 2u);
  std::size_t count = 0;
  const MC_EXTENT* got = McExtents(p.header(), &count);
  ASSERT_EQ(count, 64u);
  EXPECT_EQ(got[63].first, 630u);
  EXPECT_EQ(got[63].last, 635u);

  std::vector<std::uint8_t> stream(2000, 0x5A);
  Packet d;
  // The position needs more than 32 bits, so a truncated value would show. Of the 2000 bytes
  // offered, 1448 are taken, and 1448 is 0x05A8, seen below as A8 05.
  EXPECT_EQ(McBuildData(d.bytes.data(), 0x100000001ull, stream.data(), stream.size()), 24u + 1448u);
  EXPECT_EQ(McCheckPacket(d.bytes.data(), 24 + 1448), MC_PACKET_OK);
  EXPECT_EQ(d.header()->value, 0x100000001ull);
  EXPECT_EQ(d.header()->slot, 0u);
  // Little-endian on the wire.
  EXPECT_EQ(d.bytes[12], 0x01);
  EXPECT_EQ(d.bytes[16], 0x01);
  EXPECT_EQ(d.bytes[20], 0xA8);
  EXPECT_EQ(d.bytes[21], 0x05);

  Packet waiting = Make(MC_PKT_CLIENT_WAITING, 0);
  waiting.header()->slot = 17;
  McFinishPacket(waiting.header(), MC_PKT_CLIENT_WAITING, 17, 0, 0);
  // The acknowledgement is made in place: the slot stays, the value becomes the type being
  // acknowledged, and the checksum is computed afresh.
  EXPECT_EQ(McMakeAck(waiting.header()), 24u);
  EXPECT_EQ(McCheckPacket(waiting.bytes.data(), 24), MC_PACKET_OK);
  EXPECT_EQ(waiting.header()->type, MC_PKT_ACK);
  EXPECT_EQ(waiting.header()->value, 14u);
  EXPECT_EQ(waiting.header()->slot, 17u);

  Packet join = Make(MC_PKT_JOIN, 12, 0);
  // This edit makes the join's checksum stale; the reply passes the check below only because
  // McMakeReply computes it again.
  join.header()->slot = MC_SLOT_NONE;
  EXPECT_EQ(McMakeReply(join.header(), MC_PKT_JOIN_ACK, 5, join.header()->value, 12), 36u);
  EXPECT_EQ(McCheckPacket(join.bytes.data(), 36), MC_PACKET_OK);
}

TEST(McPacket, DiscoveryPacketsHaveTheirFields) {
  std::uint8_t buffer[64];
  // A non-zero fill shows both that the builder writes its zeros and that it leaves byte 43, just
  // past the packet, alone.
  std::memset(buffer, 0xEE, sizeof buffer);
  MC_ADDRESS local{};
  local.address = 0xC0A80005;  // 192.168.0.5
  EXPECT_EQ(McBuildDiscoveryQuery(buffer, local), 43u);
  const std::uint8_t query[] = {0xAA, 0x55, 0x69, 0x69, 0x01, 0x00, 0x05, 0x00, 0xA8, 0xC0};
  EXPECT_EQ(std::memcmp(buffer, query, sizeof query), 0);
  for (int i = 10; i < 43; ++i) EXPECT_EQ(buffer[i], 0) << i;
  EXPECT_EQ(buffer[43], 0xEE);

  MC_ADDRESS group{};
  group.address = 0xE02F0102;
  // 19 one-byte characters and a double-byte one: the pair would end past 20 bytes, so it goes.
  std::string name(19, 'a');
  // The pair would take the 20th and 21st places; cutting between them would leave half a
  // character.
  name += "\x82\xA0";
  McBuildDiscoveryAnswer(buffer, group, name, 0xDEADBEEF);
  auto* d = reinterpret_cast<MC_DISCOVERY_PACKET*>(buffer);
  EXPECT_EQ(d->magic, 0u);
  EXPECT_EQ(d->type, MC_DISCOVERY_ANSWER);
  EXPECT_EQ(d->address.address, 0xE02F0102u);
  EXPECT_EQ(std::string(d->name), std::string(19, 'a'));
  EXPECT_EQ(d->sessionId, 0xDEADBEEFu);
  // With single-byte characters all 20 places are used, and the NUL goes into the last byte of the
  // field.
  McBuildDiscoveryAnswer(buffer, group, std::string(30, 'b'), 1);
  EXPECT_EQ(std::string(d->name), std::string(20, 'b'));
  EXPECT_EQ(d->name[20], 0);
}

TEST(McPacket, OnlyAWholeDiscoveryQueryIsAnswered) {
  alignas(8) std::uint8_t query[64] = {};
  McBuildDiscoveryQuery(query, MakeAddress(0x0A000001));
  alignas(8) std::uint8_t answer[64] = {};
  McBuildDiscoveryAnswer(answer, MakeAddress(0xE02F0102), "s", 1);
  alignas(8) std::uint8_t noMagic[64] = {};
  std::memcpy(noMagic, query, sizeof(MC_DISCOVERY_PACKET));
  // One flipped bit in an otherwise whole query, so that the magic alone decides.
  noMagic[0] ^= 1;
  struct Case {
    const std::uint8_t* bytes;
    std::size_t received;
    bool answered;
  };
  // The size must be exactly 43, neither 42 nor 44. The answer has that size too and is still
  // refused, so an answer can't set off another.
  const Case cases[] = {
      {query, 43, true},
      {query, 6, false},  // type only: the answer would be seven times larger
      {query, 42, false},
      {query, 44, false},
      {noMagic, 43, false},
      {answer, 43, false},
  };
  for (const auto& c : cases) EXPECT_EQ(McIsDiscoveryQuery(c.bytes, c.received), c.answered) << c.received;
}
