/*
 * Checks received packets and builds outgoing ones in the caller's buffers. McCheckPacket runs its
 * tests from the cheapest to the type-specific, each making the next one's reads valid, and the
 * payload readers depend on it having passed. The session builders put their payload in place
 * first and then end in McFinishPacket, which fills the header and computes the checksum last.
 * Discovery packets have a layout of their own, without a checksum, and are recognised by exact
 * size, magic and type.
 */
#include "server/multicast/mc_packet.h"

#include <bit>
#include <cstring>

std::uint32_t McChecksum(const MC_PACKET_HEADER* packet) {
  // Skips the magic and the checksum field itself; the 16 other header bytes and the payload are
  // summed.
  const auto* p = reinterpret_cast<const std::uint8_t*>(packet) + 8;
  const std::size_t bytes = 16 + packet->length;
  const std::size_t words = bytes / 2;
  // The sum stays below 2^32 for any length field (32775 words of at most 0xFFFF), so no partial
  // sum below overflows. On a little-endian machine the first loop takes sixteen bytes at a time
  // and adds the two words of each 32-bit lane into that lane (each lane below 2^32: at most 4097
  // loads of two words each). The second adds the words of each 8-byte load pairwise into the two
  // 32-bit halves of one 64-bit sum (each half below 2^31: 8194 loads of two words each).
  std::uint64_t sum = 0;
  // Counts 16-bit words across all three loops, each taking over where the last stopped. With a
  // length of 5 there are 21 bytes, so 10 words: eight go through the vector loop, two through the
  // last loop, and byte 20 is added alone.
  std::size_t i = 0;
  if constexpr (std::endian::native == std::endian::little) {
    using Lanes = std::uint32_t __attribute__((vector_size(16)));
    Lanes lanes = {0, 0, 0, 0};
    for (; i + 8 <= words; i += 8) {
      Lanes x;
      std::memcpy(&x, p + 2 * i, sizeof x);
      lanes += (x & 0xFFFF) + (x >> 16);
    }
    sum = std::uint64_t{lanes[0]} + lanes[1] + lanes[2] + lanes[3];
  }
  std::uint64_t pairs = 0;
  constexpr std::uint64_t kLowWords = 0x0000FFFF0000FFFFull;
  for (; i + 4 <= words; i += 4) {
    const std::uint64_t w = zk::LoadLE64(p + 2 * i);
    pairs += (w & kLowWords) + ((w >> 16) & kLowWords);
  }
  sum += (pairs & 0xFFFFFFFF) + (pairs >> 32);
  for (; i < words; ++i) sum += zk::LoadLE16(p + 2 * i);
  if (bytes & 1) sum += p[bytes - 1];
  auto s = static_cast<std::uint32_t>(sum);
  // One fold can still leave a carry: 0x1FFFF becomes 0x10000, and the second fold makes it 1.
  s = (s & 0xFFFF) + (s >> 16);
  s = (s & 0xFFFF) + (s >> 16);
  return s;
}

bool McIsSessionPacket(const void* packet, std::size_t received) {
  // The size test must come first, so that the comparison reads only bytes that arrived.
  return received >= MC_HEADER_SIZE && std::memcmp(packet, MC_MAGIC, sizeof MC_MAGIC) == 0;
}

bool McIsClientControlType(std::uint16_t type) {
  switch (type) {
    case MC_PKT_JOIN:
    case MC_PKT_GET_VALUE:
    case MC_PKT_EXTENT_REQUEST:
    case MC_PKT_RETRANSMIT:
    case MC_PKT_LEAVE:
    case MC_PKT_CLIENT_BUSY:
    case MC_PKT_CLIENT_IDLE:
    case MC_PKT_CLIENT_DONE:
    case MC_PKT_CLIENT_WAITING:
      return true;
    default:
      return false;
  }
}

bool McIsDiscoveryQuery(const void* datagram, std::size_t received) {
  if (received != sizeof(MC_DISCOVERY_PACKET)) return false;
  const auto* d = static_cast<const MC_DISCOVERY_PACKET*>(datagram);
  return d->magic == MC_DISCOVERY_MAGIC && d->type == MC_DISCOVERY_QUERY;
}

namespace {

// Tests just what the readers of each type rely on; types without a case accept any length that
// passed the earlier checks.
bool PayloadFits(const MC_PACKET_HEADER* h) {
  const std::size_t length = h->length;
  switch (static_cast<std::uint16_t>(h->type)) {
    case MC_PKT_JOIN:
    case MC_PKT_JOIN_ACK:
      return length >= sizeof(zk::LeU32);  // the address is read from the payload
    case MC_PKT_DATA:
      return length <= MC_DATA_PAYLOAD;
    case MC_PKT_EXTENT_LIST:
    case MC_PKT_EXTENT_REQUEST:
    case MC_PKT_RETRANSMIT:
      return length % sizeof(MC_EXTENT) == 0 && length <= MC_MAX_EXTENTS * sizeof(MC_EXTENT);
    case MC_PKT_GET_VALUE: {
      // Bounded by the payload as well as by the name limit, so the search stays inside the
      // packet. An empty payload scans nothing and is refused.
      const std::size_t scan = length < MC_VALUE_NAME_MAX ? length : MC_VALUE_NAME_MAX;
      return std::memchr(McPayload(h), 0, scan) != nullptr;
    }
    default:
      return true;
  }
}

}  // namespace

MC_PACKET_STATUS McCheckPacket(const void* packet, std::size_t received) {
  if (!McIsSessionPacket(packet, received)) return MC_PACKET_NOT_SESSION;
  const auto* h = static_cast<const MC_PACKET_HEADER*>(packet);
  // Must precede the checksum, which reads as many bytes as the length field says. Extra bytes
  // after the payload are accepted and ignored.
  if (MC_HEADER_SIZE + h->length > received) return MC_PACKET_BAD_LENGTH;
  if (McChecksum(h) != h->checksum) return MC_PACKET_BAD_CHECKSUM;
  if (!PayloadFits(h)) return MC_PACKET_BAD_PAYLOAD;
  return MC_PACKET_OK;
}

std::string_view McValueName(const MC_PACKET_HEADER* packet) {
  const char* name = static_cast<const char*>(McPayload(packet));
  const std::size_t length = packet->length;
  const std::size_t scan = length < MC_VALUE_NAME_MAX ? length : MC_VALUE_NAME_MAX;
  const void* nul = std::memchr(name, 0, scan);
  // The view points into the packet, so it lasts no longer than the buffer's contents. Without a
  // NUL in range the name comes back empty.
  return nul ? std::string_view(name, static_cast<const char*>(nul) - name) : std::string_view();
}

std::size_t McFinishPacket(MC_PACKET_HEADER* packet, std::uint16_t type, std::uint32_t slot, std::uint64_t value,
                           std::uint16_t length) {
  std::memcpy(packet->magic, MC_MAGIC, sizeof MC_MAGIC);
  packet->slot = slot;
  packet->value = value;
  packet->length = length;
  packet->type = type;
  // Has to come last, since it covers the four fields set above and the payload.
  packet->checksum = McChecksum(packet);
  return MC_HEADER_SIZE + length;
}

std::size_t McBuildData(void* buffer, std::uint64_t number, const void* payload, std::size_t length) {
  auto* h = static_cast<MC_PACKET_HEADER*>(buffer);
  if (length > MC_DATA_PAYLOAD) length = MC_DATA_PAYLOAD;
  // A caller may have written the stream bytes straight into the buffer; the copy is then skipped,
  // as memcpy must not be given overlapping ranges.
  if (payload != McPayload(h)) std::memcpy(McPayload(h), payload, length);
  return McFinishPacket(h, MC_PKT_DATA, 0, number, static_cast<std::uint16_t>(length));
}

std::size_t McBuildExtentList(void* buffer, std::uint32_t sequence, std::uint64_t repeat, const MC_EXTENT* extents,
                              std::size_t count) {
  auto* h = static_cast<MC_PACKET_HEADER*>(buffer);
  // The cut keeps the payload at 1024 bytes or less, which also fits the 16-bit length field.
  if (count > MC_MAX_EXTENTS) count = MC_MAX_EXTENTS;
  std::memcpy(McPayload(h), extents, count * sizeof(MC_EXTENT));
  return McFinishPacket(h, MC_PKT_EXTENT_LIST, sequence, repeat,
                        static_cast<std::uint16_t>(count * sizeof(MC_EXTENT)));
}

std::size_t McBuildStartInstance(void* buffer, std::uint32_t value) {
  return McFinishPacket(static_cast<MC_PACKET_HEADER*>(buffer), MC_PKT_START_INSTANCE, value, 0, 0);
}

std::size_t McBuildSessionEnd(void* buffer, std::uint32_t sessionId) {
  return McFinishPacket(static_cast<MC_PACKET_HEADER*>(buffer), MC_PKT_SESSION_END, 0, sessionId, 0);
}

std::size_t McMakeReply(MC_PACKET_HEADER* packet, std::uint16_t type, std::uint32_t slot, std::uint64_t value,
                        std::uint16_t length) {
  return McFinishPacket(packet, type, slot, value, length);
}

std::size_t McMakeAck(MC_PACKET_HEADER* packet) {
  // The old slot and type are read as arguments before McFinishPacket overwrites the header, so a
  // report can be acknowledged in its own buffer.
  return McFinishPacket(packet, MC_PKT_ACK, packet->slot, packet->type, 0);
}

std::size_t McBuildDiscoveryQuery(void* buffer, const MC_ADDRESS& localAddress) {
  std::memset(buffer, 0, sizeof(MC_DISCOVERY_PACKET));
  auto* d = static_cast<MC_DISCOVERY_PACKET*>(buffer);
  d->magic = MC_DISCOVERY_MAGIC;
  d->type = MC_DISCOVERY_QUERY;
  d->address = localAddress;
  return sizeof(MC_DISCOVERY_PACKET);
}

namespace {

// First bytes of two-byte characters. The gap from 0xA0 to 0xDF holds the single-byte katakana,
// which count as one byte.
bool IsLeadByte932(unsigned char c) { return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC); }

}  // namespace

std::size_t McBuildDiscoveryAnswer(void* buffer, const MC_ADDRESS& group, std::string_view name,
                                   std::uint32_t sessionId) {
  // Zeroing leaves the magic at 0, as an answer needs, and supplies the NUL after the name, which
  // fills at most 20 of its 21 bytes.
  std::memset(buffer, 0, sizeof(MC_DISCOVERY_PACKET));
  auto* d = static_cast<MC_DISCOVERY_PACKET*>(buffer);
  d->type = MC_DISCOVERY_ANSWER;
  d->address = group;
  std::size_t n = 0;
  while (n < name.size() && name[n] != '\0') {
    std::size_t step = IsLeadByte932(static_cast<unsigned char>(name[n])) ? 2 : 1;
    // Stops before a character that would not fit whole: after 19 single bytes a double-byte one
    // would reach 21, so the name ends at 19. A lead byte that ends the name without its partner
    // is dropped as well.
    if (n + step > MC_SESSION_NAME_MAX || n + step > name.size()) break;
    n += step;
  }
  std::memcpy(d->name, name.data(), n);
  d->sessionId = sessionId;
  return sizeof(MC_DISCOVERY_PACKET);
}
