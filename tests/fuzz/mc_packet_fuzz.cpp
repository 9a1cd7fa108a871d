// The checks a received session or discovery datagram passes before anything acts on it, and the
// readers of the payloads they let through.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "server/multicast/mc_packet.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The receive buffer holds one datagram; bytes behind it are never looked at.
  if (size > MC_PACKET_BUFFER) return 0;
  std::vector<std::uint8_t> datagram(data, data + size);
  McIsDiscoveryQuery(datagram.data(), datagram.size());
  if (McCheckPacket(datagram.data(), datagram.size()) != MC_PACKET_OK) return 0;
  auto* h = reinterpret_cast<MC_PACKET_HEADER*>(datagram.data());
  volatile std::uint64_t sink = 0;
  switch (static_cast<std::uint16_t>(h->type)) {
    case MC_PKT_GET_VALUE:
      sink = sink + McValueName(h).size();
      break;
    case MC_PKT_EXTENT_LIST:
    case MC_PKT_EXTENT_REQUEST:
    case MC_PKT_RETRANSMIT: {
      std::size_t count = 0;
      const MC_EXTENT* e = McExtents(h, &count);
      for (std::size_t i = 0; i < count; ++i) sink = sink + e[i].first + e[i].last;
      break;
    }
    case MC_PKT_JOIN:
      sink = sink + zk::LoadLE32(McPayload(h));
      break;
    default:
      break;
  }
  // Replies are made in place in the same buffer.
  if (McIsClientControlType(h->type)) McMakeAck(h);
  return 0;
}
