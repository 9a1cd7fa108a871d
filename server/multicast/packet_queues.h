// Three fixed rings into which the session socket's notification thread drops received session
// packets for the session loop: data, announcements and control packets.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "server/multicast/mc_event.h"
#include "server/multicast/mc_packet.h"

inline constexpr std::uint32_t MC_DATA_RING = 655;
inline constexpr std::uint32_t MC_ANNOUNCE_RING = 25;
// Room for two reports from every slot of the client table: at a start every client asks for
// the stream at once, and at the end they all report in a burst; a report dropped here costs its
// client a second of waiting for each retry.
inline constexpr std::uint32_t MC_CONTROL_RING = 2 * 1000 + 1;

// One received datagram with the address it came from (IPv4, network order).
struct MC_QUEUED_PACKET {
  std::uint32_t length;
  std::uint32_t source;
  std::uint8_t datagram[MC_PACKET_BUFFER - 8];
};
static_assert(sizeof(MC_QUEUED_PACKET) == MC_PACKET_BUFFER);

class MC_PACKET_QUEUES {
 public:
  enum RING { DATA = 0, ANNOUNCE = 1, CONTROL = 2 };

  MC_PACKET_QUEUES();
  ~MC_PACKET_QUEUES();
  MC_PACKET_QUEUES(const MC_PACKET_QUEUES&) = delete;
  MC_PACKET_QUEUES& operator=(const MC_PACKET_QUEUES&) = delete;
  bool IsAllocated() const { return m_entries != nullptr; }

  // The session socket's receive handler: files a session packet in the ring of its type once it
  // passed every check of McCheckPacket; control packets only of the kinds a client sends.
  // With `signal` false the ring's event is left for Signal: a receiver that hands on several
  // datagrams at once wakes the session loop once for all of them.
  void RoutePacket(const void* datagram, std::uint32_t length, std::uint32_t source, bool signal = true);
  // Sets the event of every ring that took packets unsignalled.
  void Signal();
  // Copies the oldest entry of a ring out; false when the ring is empty.
  bool Take(RING ring, MC_QUEUED_PACKET* out);
  McEvent& Event(RING ring) { return m_rings[ring].event; }
  void Clear();
  // Packets dropped for a wrong checksum since the last call; the session loop logs them.
  std::uint64_t TakeBadChecksumCount();

 private:
  struct Ring {
    MC_QUEUED_PACKET* entries;
    std::uint32_t size;
    std::uint32_t read = 0, write = 0;
    McEvent event;
  };
  std::mutex m_lock;
  MC_QUEUED_PACKET* m_entries = nullptr;
  Ring m_rings[3];
  std::atomic<std::uint64_t> m_badChecksums{0};
  unsigned m_unsignalled = 0;  // rings (bit per ring) filed without their event set; under m_lock
};
