// The multicast session's wire formats: the 24-byte session packet header with its payloads,
// the 43-byte discovery packet and the 12-byte address record, all little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "foundation/endian.h"

inline constexpr std::uint16_t MC_DISCOVERY_PORT = 2001;
inline constexpr std::uint16_t MC_DATA_PORT = 2222;
inline constexpr std::uint32_t MC_DISCOVERY_MAGIC = 0x696955AA;
inline constexpr char MC_MAGIC[4] = {'Z', 'K', 'M', 'C'};

inline constexpr std::size_t MC_HEADER_SIZE = 24;
inline constexpr std::size_t MC_DATA_PAYLOAD = 1448;      // stream bytes per data packet
inline constexpr std::size_t MC_PACKET_BUFFER = 1600;     // one datagram buffer
inline constexpr std::size_t MC_RECEIVE_MAX = 1500;       // bytes read per datagram
inline constexpr std::uint32_t MC_BLOCK_PACKETS = 64;     // data packets per block
inline constexpr std::uint32_t MC_MAX_EXTENTS = 64;       // extents per packet
inline constexpr std::size_t MC_VALUE_NAME_MAX = 80;      // a value name and its NUL
inline constexpr std::uint32_t MC_SLOT_NONE = 0xFFFFFFFF;  // slot of a join; refused join
inline constexpr std::uint64_t MC_EXTENT_EMPTY = 0xFFFFFFFFFFFFFFFFull;
inline constexpr std::size_t MC_SESSION_NAME_MAX = 20;
inline constexpr std::uint64_t MC_MAX_TTL = 255;           // the largest TTL an IPv4 header holds

// Packet types.
inline constexpr std::uint16_t MC_PKT_JOIN = 1;
inline constexpr std::uint16_t MC_PKT_JOIN_ACK = 2;
inline constexpr std::uint16_t MC_PKT_DATA = 3;
inline constexpr std::uint16_t MC_PKT_EXTENT_LIST = 4;
inline constexpr std::uint16_t MC_PKT_GET_VALUE = 5;
inline constexpr std::uint16_t MC_PKT_EXTENT_REQUEST = 6;
inline constexpr std::uint16_t MC_PKT_RETRANSMIT = 7;
inline constexpr std::uint16_t MC_PKT_LEAVE = 8;
inline constexpr std::uint16_t MC_PKT_CLIENT_BUSY = 9;
inline constexpr std::uint16_t MC_PKT_CLIENT_IDLE = 10;
inline constexpr std::uint16_t MC_PKT_VALUE = 11;
inline constexpr std::uint16_t MC_PKT_START_INSTANCE = 12;
inline constexpr std::uint16_t MC_PKT_CLIENT_DONE = 13;
inline constexpr std::uint16_t MC_PKT_CLIENT_WAITING = 14;
// Sent by the server when its session ends (slot 0, value = the session id, no payload), so that
// clients still waiting for the start or for data stop at once instead of at their own time limit.
inline constexpr std::uint16_t MC_PKT_SESSION_END = 15;
inline constexpr std::uint16_t MC_PKT_ACK = 99;

// Discovery packet types.
inline constexpr std::uint16_t MC_DISCOVERY_QUERY = 1;
inline constexpr std::uint16_t MC_DISCOVERY_ANSWER = 2;

#pragma pack(push, 1)

// A client's address: IPv4 as a 32-bit number in host order, then 8 bytes written as zero.
struct MC_ADDRESS {
  zk::LeU32 address;
  std::uint8_t reserved[8];
};
static_assert(sizeof(MC_ADDRESS) == 12);

struct MC_PACKET_HEADER {
  char magic[4];          // MC_MAGIC
  zk::LeU32 checksum;     // McChecksum; the upper half is zero
  zk::LeU32 slot;         // client slot, announcement sequence or start-instance value
  zk::LeU64 value;        // per type
  zk::LeU16 length;       // payload bytes after the header
  zk::LeU16 type;         // MC_PKT_
};
static_assert(sizeof(MC_PACKET_HEADER) == MC_HEADER_SIZE);

// A range of packet numbers, both ends inclusive; first == MC_EXTENT_EMPTY marks an empty entry.
struct MC_EXTENT {
  zk::LeU64 first;
  zk::LeU64 last;
};
static_assert(sizeof(MC_EXTENT) == 16);

struct MC_DISCOVERY_PACKET {
  zk::LeU32 magic;        // MC_DISCOVERY_MAGIC in a query, 0 in an answer
  zk::LeU16 type;         // MC_DISCOVERY_QUERY or MC_DISCOVERY_ANSWER
  MC_ADDRESS address;     // query: the asking server's interface; answer: the session group
  char name[21];          // answer: session name, NUL-terminated
  zk::LeU32 sessionId;    // answer: session id
};
static_assert(sizeof(MC_DISCOVERY_PACKET) == 43);

#pragma pack(pop)

// The checksum of a packet whose header and payload lie in memory: the little-endian 16-bit
// words from offset 8 to the end of the payload summed, an odd last byte added on its own, the
// sum folded twice to 16 bits. The caller vouches that 24 + length bytes are there.
std::uint32_t McChecksum(const MC_PACKET_HEADER* packet);

enum MC_PACKET_STATUS {
  MC_PACKET_OK,
  MC_PACKET_NOT_SESSION,   // shorter than a header, or not MC_MAGIC: dropped without a word
  MC_PACKET_BAD_LENGTH,    // the length field reaches past the bytes received
  MC_PACKET_BAD_CHECKSUM,  // "Checksum error!\n"
  MC_PACKET_BAD_PAYLOAD,   // a payload that its type does not allow
};

// Whether a session packet of `received` bytes may be acted on: a header with MC_MAGIC, a length
// that fits in what arrived, the right checksum, and a payload of the shape its type needs
// (extent payloads whole extents and at most 64 of them, a value name with its NUL within 80
// bytes, an address record where one is read).
MC_PACKET_STATUS McCheckPacket(const void* packet, std::size_t received);
// The first test only: a header's worth of bytes beginning with MC_MAGIC.
bool McIsSessionPacket(const void* packet, std::size_t received);
// The kinds a client sends to the server; every other kind is the server's own.
bool McIsClientControlType(std::uint16_t type);
// Whether a datagram on the discovery group is a query worth answering: exactly one discovery
// packet long, with MC_DISCOVERY_MAGIC and type MC_DISCOVERY_QUERY. Anything shorter would make
// the 43-byte answer an amplifier.
bool McIsDiscoveryQuery(const void* datagram, std::size_t received);

// The extents of an extent-list, extent-request or retransmit packet that passed McCheckPacket.
inline const MC_EXTENT* McExtents(const MC_PACKET_HEADER* packet, std::size_t* count) {
  *count = packet->length / sizeof(MC_EXTENT);
  return reinterpret_cast<const MC_EXTENT*>(packet + 1);
}
inline const void* McPayload(const MC_PACKET_HEADER* packet) { return packet + 1; }
inline void* McPayload(MC_PACKET_HEADER* packet) { return packet + 1; }
// The value name of a MC_PKT_GET_VALUE that passed McCheckPacket.
std::string_view McValueName(const MC_PACKET_HEADER* packet);

// Construction into a packet buffer of MC_PACKET_BUFFER bytes. Each answers the bytes to send.
//
// Completes a packet whose payload is already in place: magic, fields and checksum.
std::size_t McFinishPacket(MC_PACKET_HEADER* packet, std::uint16_t type, std::uint32_t slot, std::uint64_t value,
                           std::uint16_t length);
// A data packet: `length` (at most MC_DATA_PAYLOAD) stream bytes of packet `number`.
std::size_t McBuildData(void* buffer, std::uint64_t number, const void* payload, std::size_t length);
// An announcement: sequence, repeat index 0..2 and up to 64 extents (more are cut off).
std::size_t McBuildExtentList(void* buffer, std::uint32_t sequence, std::uint64_t repeat, const MC_EXTENT* extents,
                              std::size_t count);
// The "StartInstance" broadcast.
std::size_t McBuildStartInstance(void* buffer, std::uint32_t value);
// The end of the session with the given id.
std::size_t McBuildSessionEnd(void* buffer, std::uint32_t sessionId);
// A reply made in place from a received packet: type, slot, value and length change, the
// payload stays, the checksum is computed again.
std::size_t McMakeReply(MC_PACKET_HEADER* packet, std::uint16_t type, std::uint32_t slot, std::uint64_t value,
                        std::uint16_t length);
// The acknowledgement of a client state report: type 99, no payload, value = the type acknowledged.
std::size_t McMakeAck(MC_PACKET_HEADER* packet);

// Discovery packets (43 bytes).
std::size_t McBuildDiscoveryQuery(void* buffer, const MC_ADDRESS& localAddress);
// The name is cut to 20 bytes without splitting a double-byte character of code page 932.
std::size_t McBuildDiscoveryAnswer(void* buffer, const MC_ADDRESS& group, std::string_view name,
                                   std::uint32_t sessionId);
