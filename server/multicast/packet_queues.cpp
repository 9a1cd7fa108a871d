/*
 * Sorts received session packets into three rings and gives them out again, oldest first within
 * each ring. RoutePacket checks and files a packet, then sets the ring's event or leaves that to a
 * later Signal; Take copies an entry out. One lock guards the positions of all rings, whose
 * entries share a single allocation. If that allocation fails, packets are dropped and Take
 * returns false.
 */
#include "server/multicast/packet_queues.h"

#include <cstring>

#include "foundation/memory.h"

MC_PACKET_QUEUES::MC_PACKET_QUEUES() {
  // The order must match the RING values, which index m_rings.
  const std::uint32_t sizes[3] = {MC_DATA_RING, MC_ANNOUNCE_RING, MC_CONTROL_RING};
  void* p = nullptr;
  if (zkGetMemory(sizeof(MC_QUEUED_PACKET) * (MC_DATA_RING + MC_ANNOUNCE_RING + MC_CONTROL_RING), &p) != ZK_OK)
    return;
  m_entries = static_cast<MC_QUEUED_PACKET*>(p);
  MC_QUEUED_PACKET* at = m_entries;
  // Data gets entries 0 to 654, announcements 655 to 679 and control packets 680 to 2680.
  for (int i = 0; i < 3; ++i) {
    m_rings[i].entries = at;
    m_rings[i].size = sizes[i];
    at += sizes[i];
  }
}

MC_PACKET_QUEUES::~MC_PACKET_QUEUES() {
  if (m_entries) zkFreeMemory(m_entries);
}

void MC_PACKET_QUEUES::RoutePacket(const void* datagram, std::uint32_t length, std::uint32_t source, bool signal) {
  if (!m_entries || length > sizeof(MC_QUEUED_PACKET::datagram)) return;
  // Every check is made here, before a ring slot is taken: junk must not crowd real packets out
  // of the small control ring.
  switch (McCheckPacket(datagram, length)) {
    case MC_PACKET_OK:
      break;
    case MC_PACKET_BAD_CHECKSUM:
      m_badChecksums.fetch_add(1, std::memory_order_relaxed);
      return;
    default:
      return;
  }
  const std::uint16_t type = static_cast<const MC_PACKET_HEADER*>(datagram)->type;
  const RING which = type == MC_PKT_DATA ? DATA : type == MC_PKT_EXTENT_LIST ? ANNOUNCE : CONTROL;
  // Answers and broadcasts of servers (this one's own among them) are never acted on.
  if (which == CONTROL && !McIsClientControlType(type)) return;
  Ring& r = m_rings[which];
  {
    std::lock_guard lock(m_lock);
    // One slot always stays free, so that equal positions mean empty: the 25 announcement slots
    // hold 24 packets. When the ring is full the new packet is dropped and the older ones stay.
    const std::uint32_t next = (r.write + 1) % r.size;
    if (next != r.read) {
      MC_QUEUED_PACKET& e = r.entries[r.write];
      e.length = length;
      e.source = source;
      std::memcpy(e.datagram, datagram, length);
      r.write = next;
      // An announcement not yet read is stale once data follows it.
      if (which == DATA) m_rings[ANNOUNCE].write = m_rings[ANNOUNCE].read;
    }
    if (!signal) {
      m_unsignalled |= 1u << which;
      return;
    }
  }
  // Set after the lock is released, so the woken thread does not run straight into it.
  r.event.Set();
}

void MC_PACKET_QUEUES::Signal() {
  unsigned rings = 0;
  {
    std::lock_guard lock(m_lock);
    // Read and cleared under one lock, so a packet filed afterwards marks its ring for the next
    // call. A value of 5 wakes data and control.
    rings = m_unsignalled;
    m_unsignalled = 0;
  }
  for (int i = 0; i < 3; ++i)
    if (rings & (1u << i)) m_rings[i].event.Set();
}

bool MC_PACKET_QUEUES::Take(RING ring, MC_QUEUED_PACKET* out) {
  Ring& r = m_rings[ring];
  std::lock_guard lock(m_lock);
  // The allocation is tested first because ring sizes are not set without it.
  if (!m_entries || r.read == r.write) return false;
  const MC_QUEUED_PACKET& e = r.entries[r.read];
  out->length = e.length;
  out->source = e.source;
  std::memcpy(out->datagram, e.datagram, e.length);
  r.read = (r.read + 1) % r.size;
  return true;
}

std::uint64_t MC_PACKET_QUEUES::TakeBadChecksumCount() {
  // Reading and zeroing in one step loses no count added meanwhile.
  return m_badChecksums.exchange(0, std::memory_order_relaxed);
}

void MC_PACKET_QUEUES::Clear() {
  std::lock_guard lock(m_lock);
  m_unsignalled = 0;
  for (auto& r : m_rings) {
    r.read = r.write = 0;
    r.event.Reset();
  }
}
