/*
 * Presents an ordered list of span files as one byte stream cut into fixed-size packets, and
 * caches it in blocks. OpenSpanFileSet measures the files and gives each its start offset;
 * ReadSpanFileSet maps a stream offset back to a file and keeps one file open between calls. On
 * top of it, ReadPacketPayload serves packets from a ring of consecutive blocks, and
 * ReadAheadBlock adds the next block beforehand. The set has no lock of its own, and the cache
 * remembers block numbers but not the set, so Empty must come before packets of a different set
 * are asked for.
 */
#include "server/multicast/span_file_set.h"

#include <cstring>

#include "foundation/debug_log.h"
#include "foundation/endian.h"
#include "foundation/memory.h"

namespace {

// The frame header fields that give a container's frame size.
constexpr std::uint32_t kFrameMagic = 0x4E414324;       // "$CAN"
constexpr std::uint32_t kGuardedFrameMagic = 0x12268978;
constexpr std::size_t kFrameHeaderSize = 96;
constexpr std::size_t kFieldHeaderSize = 8;
constexpr std::size_t kFieldFrameSize = 28;
constexpr std::size_t kFieldDataEnd = 32;

// The text after the last "." of the file name, when it has at most 3 characters.
void Extension(const std::string& path, char (&out)[4]) {
  std::memset(out, 0, sizeof out);
  auto slash = path.find_last_of("/\\");
  auto dot = path.rfind('.');
  // A dot in a folder name does not count: C:\a.b\span leaves the extension empty.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return;
  std::string ext = path.substr(dot + 1);
  if (ext.size() <= 3) std::memcpy(out, ext.data(), ext.size());
}

std::uint32_t ReadFrameRounding(const char* path) {
  SPAN_FILE* f = SpanFileOpenReadOnly(path);
  if (!f) return MC_SPAN_ROUNDING;
  std::uint8_t header[kFrameHeaderSize];
  std::uint32_t got = 0;
  bool ok = SpanFileReadAt(f, 0, header, sizeof header, &got);
  SpanFileRelease(f);
  return ok ? SpanRoundingFromHeader(header, got) : MC_SPAN_ROUNDING;
}

}  // namespace

std::uint32_t SpanRoundingFromHeader(const std::uint8_t* header, std::size_t length) {
  if (length < kFrameHeaderSize) return MC_SPAN_ROUNDING;
  const std::uint32_t magic = zk::LoadLE32(header);
  if (magic != kFrameMagic && magic != kGuardedFrameMagic) return MC_SPAN_ROUNDING;
  const std::uint32_t headerSize = zk::LoadLE32(header + kFieldHeaderSize);
  const std::uint32_t frameSize = zk::LoadLE32(header + kFieldFrameSize);
  const std::uint32_t dataEnd = zk::LoadLE32(header + kFieldDataEnd);
  // These checks also keep the result usable as a divisor: frameSize >= dataEnd > headerSize >=
  // 96, so it is never zero.
  if (headerSize < kFrameHeaderSize || dataEnd <= headerSize || frameSize < dataEnd) return MC_SPAN_ROUNDING;
  return frameSize;
}

SpanFileSet* OpenSpanFileSet(const char* const* paths, std::string* error) {
  if (!paths || !paths[0]) {
    if (error) *error = "no span file given";
    return nullptr;
  }
  auto* set = new SpanFileSet;
  set->templatePath = paths[0];
  set->rounding = ReadFrameRounding(paths[0]);
  std::size_t count = 0;
  while (paths[count]) ++count;
  for (std::size_t i = 0; i < count; ++i) {
    SpanFileEntry e;
    e.path = paths[i];
    Extension(e.path, e.extension);
    if (!SpanFileGetSize(paths[i], &e.length)) {
      // A stream without this file would look complete to the clients and be cut short.
      DbgPrint("Span file not readable: %s\n", e.path);
      if (error) *error = "span file not readable: " + e.path;
      delete set;
      return nullptr;
    }
    // With a rounding of 131072, a file of 300000 bytes counts as 262144 and its last 37856 bytes
    // stay out of the stream; the last file keeps its full length.
    if (i + 1 < count) e.length -= e.length % set->rounding;
    e.start = set->total;
    set->total += e.length;
    set->entries.push_back(std::move(e));
  }
  return set;
}

void CloseSpanFileSet(SpanFileSet* set) {
  if (!set) return;
  SpanFileRelease(set->openFile);
  delete set;
}

std::uint32_t ReadSpanFileSet(SpanFileSet* set, std::uint64_t offset, void* buffer, std::uint32_t count) {
  auto* out = static_cast<std::uint8_t*>(buffer);
  std::uint32_t done = 0;
  while (count > 0) {
    const auto& entries = set->entries;
    std::int32_t index = -1;
    // A file rounded down to length 0 has its start equal to its end and is passed over; an offset
    // at or past the total matches nothing and ends the read.
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const std::uint64_t end = i + 1 < entries.size() ? entries[i + 1].start : set->total;
      if (entries[i].start <= offset && offset < end) {
        index = static_cast<std::int32_t>(i);
        break;
      }
    }
    if (index < 0) break;
    const SpanFileEntry& e = entries[index];
    if (index != set->openIndex) {
      SpanFileRelease(set->openFile);
      set->openFile = SpanFileOpenReadOnly(e.path.c_str());
      // After a failed open the index goes back to -1, so the next call tries the file again
      // instead of using a null handle.
      set->openIndex = set->openFile ? index : -1;
      if (!set->openFile) {
        DbgPrint("Span file not readable: %s\n", e.path);
        break;
      }
    }
    const std::uint64_t within = offset - e.start;
    // Limited by the counted length, not the size on disk, so bytes rounded off are never read; a
    // request that crosses into the next file takes another turn of the loop.
    const std::uint64_t left = e.length - within;
    const std::uint32_t ask = left < count ? static_cast<std::uint32_t>(left) : count;
    std::uint32_t got = 0;
    // Fewer bytes than asked inside the counted length is a failure too: going on would put later
    // bytes at the wrong place in the stream.
    if (!SpanFileReadAt(set->openFile, within, out + done, ask, &got) || got < ask) {
      DbgPrint("Span file read failed: %s\n", e.path);
      done += got;
      break;
    }
    done += got;
    offset += got;
    count -= ask;
  }
  return done;
}

std::uint64_t StreamPacketCount(std::uint64_t total) { return (total + MC_DATA_PAYLOAD - 1) / MC_DATA_PAYLOAD; }

std::uint32_t StreamPayloadLength(std::uint64_t total, std::uint64_t packet) {
  const std::uint64_t start = packet * MC_DATA_PAYLOAD;
  if (start >= total) return 0;
  const std::uint64_t left = total - start;
  return left < MC_DATA_PAYLOAD ? static_cast<std::uint32_t>(left) : MC_DATA_PAYLOAD;
}

STREAM_POSITION SplitStreamOffset(std::uint64_t offset) {
  STREAM_POSITION p;
  p.block = offset / MC_BLOCK_BYTES;
  const auto inBlock = static_cast<std::uint32_t>(offset % MC_BLOCK_BYTES);
  p.packet = inBlock / MC_DATA_PAYLOAD;
  p.byte = inBlock % MC_DATA_PAYLOAD;
  return p;
}

// One allocation holds the ring's 16 blocks and, right after them, room for 8 older packets. When
// it fails, m_slots stays null and ReadPacketPayload refuses every packet.
READ_CACHE::READ_CACHE() {
  void* p = nullptr;
  if (zkGetMemory(static_cast<std::size_t>(MC_CACHE_BLOCKS) * MC_BLOCK_BYTES + kOlderPackets * MC_DATA_PAYLOAD, &p) ==
      ZK_OK)
    m_slots = static_cast<std::uint8_t*>(p);
}

READ_CACHE::~READ_CACHE() {
  if (m_slots) zkFreeMemory(m_slots);
}

void READ_CACHE::EmptyLocked() {
  m_firstBlock = m_lastBlock = -1;
  m_firstSlot = m_lastSlot = -1;
  m_olderFirst = m_olderEnd = 0;
}

void READ_CACHE::Empty() {
  std::lock_guard lock(m_lock);
  EmptyLocked();
}

// The block must follow m_lastBlock unless the ring is empty, since lookups derive the slot from
// the distance to m_firstBlock. With blocks 0 to 15 in slots 0 to 15, block 16 takes slot 0 and
// the first becomes block 1 in slot 1.
std::int32_t READ_CACHE::AppendBlock(std::uint64_t block) {
  if (m_firstBlock < 0) {
    m_firstBlock = m_lastBlock = static_cast<std::int64_t>(block);
    m_firstSlot = m_lastSlot = 0;
    return 0;
  }
  const std::int32_t slot = (m_lastSlot + 1) % static_cast<std::int32_t>(MC_CACHE_BLOCKS);
  if (slot == m_firstSlot) {
    ++m_firstBlock;
    m_firstSlot = (m_firstSlot + 1) % static_cast<std::int32_t>(MC_CACHE_BLOCKS);
  }
  m_lastSlot = slot;
  m_lastBlock = static_cast<std::int64_t>(block);
  return slot;
}

void READ_CACHE::LoadSlot(SpanFileSet* set, std::int32_t slot, std::uint64_t block) {
  m_valid[slot] = ReadSpanFileSet(set, block * MC_BLOCK_BYTES, Slot(slot), MC_BLOCK_BYTES);
  ++m_reads;
}

bool READ_CACHE::ReadPacketPayload(SpanFileSet* set, std::uint64_t packet, void* buffer, std::uint32_t* length) {
  *length = 0;
  std::lock_guard lock(m_lock);
  if (!m_slots || !set) return false;
  const STREAM_POSITION pos = SplitStreamOffset(packet * MC_DATA_PAYLOAD);
  const auto b = static_cast<std::int64_t>(pos.block);
  std::int32_t slot;
  if (m_firstBlock >= 0 && b >= m_firstBlock && b <= m_lastBlock) {
    m_lastAsked = b;
    // With block 5 first in slot 5, block 17 is in slot (17 - 5 + 5) % 16 = 1.
    slot = static_cast<std::int32_t>((b - m_firstBlock + m_firstSlot) % MC_CACHE_BLOCKS);
  } else if (m_firstBlock >= 0 && b < m_firstBlock) {
    // Sent again from behind the ring: reading its block into the ring would drop the blocks
    // ahead that the stream's front needs next, and read them all once more.
    return ReadOlderPacket(set, packet, buffer, length);
  } else {
    m_lastAsked = b;
    // A jump ahead by more than one block would leave a gap in the ring, so it starts over at the
    // new block.
    if (m_firstBlock >= 0 && b > m_lastBlock + 1) EmptyLocked();
    slot = AppendBlock(pos.block);
    LoadSlot(set, slot, pos.block);
  }
  // What this block must hold: all of it, or the stream's tail.
  const std::uint64_t blockStart = pos.block * MC_BLOCK_BYTES;
  // For a total of 100000 bytes, block 1 starts at 92672 and must hold 7328.
  const std::uint64_t wanted64 = set->total > blockStart ? set->total - blockStart : 0;
  const std::uint32_t wanted = wanted64 < MC_BLOCK_BYTES ? static_cast<std::uint32_t>(wanted64) : MC_BLOCK_BYTES;
  if (m_valid[slot] < wanted) LoadSlot(set, slot, pos.block);
  if (m_valid[slot] < wanted) return false;
  const std::uint32_t at = pos.packet * MC_DATA_PAYLOAD;
  std::uint32_t n = m_valid[slot] > at ? m_valid[slot] - at : 0;
  if (n > MC_DATA_PAYLOAD) n = MC_DATA_PAYLOAD;
  std::memcpy(buffer, Slot(slot) + at, n);
  *length = n;
  return true;
}

bool READ_CACHE::ReadOlderPacket(SpanFileSet* set, std::uint64_t packet, void* buffer, std::uint32_t* length) {
  std::uint8_t* room = m_slots + static_cast<std::size_t>(MC_CACHE_BLOCKS) * MC_BLOCK_BYTES;
  const std::uint32_t wanted = StreamPayloadLength(set->total, packet);
  if (wanted == 0) return false;
  // No read is made when the packet is already in the room: after a request for packet 100 the
  // room holds 100 to 107, so 103 costs no disk access.
  for (int attempt = 0; attempt < 2 && (packet < m_olderFirst || packet >= m_olderEnd); ++attempt) {
    // This packet and those after it, up to the stream's end; a short read keeps whole packets
    // only, and a packet cut short is read once more before it is refused.
    const std::uint64_t count = std::min<std::uint64_t>(kOlderPackets, StreamPacketCount(set->total) - packet);
    const std::uint64_t bytes = std::min<std::uint64_t>(count * MC_DATA_PAYLOAD, set->total - packet * MC_DATA_PAYLOAD);
    const std::uint32_t got =
        ReadSpanFileSet(set, packet * MC_DATA_PAYLOAD, room, static_cast<std::uint32_t>(bytes));
    ++m_reads;
    m_olderFirst = packet;
    // A full read may end in the stream's short last packet, which counts as whole; after a short
    // read the division drops the packet that was cut.
    m_olderEnd = got == bytes ? packet + count : packet + got / MC_DATA_PAYLOAD;
  }
  if (packet < m_olderFirst || packet >= m_olderEnd) return false;
  std::memcpy(buffer, room + (packet - m_olderFirst) * MC_DATA_PAYLOAD, wanted);
  *length = wanted;
  return true;
}

void READ_CACHE::ReadAheadBlock(SpanFileSet* set) {
  std::lock_guard lock(m_lock);
  // Once a block is added, m_lastBlock is ahead of m_lastAsked, and further calls do nothing until
  // a packet of the new block is asked for.
  if (!m_slots || !set || m_lastAsked < 0 || m_lastAsked != m_lastBlock) return;
  const auto next = static_cast<std::uint64_t>(m_lastBlock + 1);
  // Past the stream there is nothing to read.
  if (next * MC_BLOCK_BYTES >= set->total) return;
  std::int32_t slot = AppendBlock(next);
  LoadSlot(set, slot, next);
}
