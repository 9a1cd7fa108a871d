// The image's span files as one byte stream of numbered packets, and the 16-block read cache
// from which the transmitter takes each packet's payload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "server/multicast/mc_packet.h"
#include "server/multicast/span_file_io.h"

inline constexpr std::uint32_t MC_BLOCK_BYTES = MC_BLOCK_PACKETS * MC_DATA_PAYLOAD;  // 92672
inline constexpr std::uint32_t MC_CACHE_BLOCKS = 16;
// Every span file but the last counts with its length rounded down to whole frames of the image;
// this is the frame size of an ordinary image, used when span 0 carries no frame header.
inline constexpr std::uint32_t MC_SPAN_ROUNDING = 131072;

struct SpanFileEntry {
  char extension[4] = {};  // up to 3 characters and NUL
  std::uint64_t length = 0;
  std::uint64_t start = 0;  // offset of the file's first byte in the stream
  std::string path;
};

struct SpanFileSet {
  std::vector<SpanFileEntry> entries;
  std::int32_t openIndex = -1;
  SPAN_FILE* openFile = nullptr;
  std::string templatePath;  // the first path
  std::uint64_t total = 0;
  std::uint32_t rounding = MC_SPAN_ROUNDING;
};

// Describes the files of a NULL-terminated path list. Null when the list is empty or a file
// cannot be measured; `error` then says which.
SpanFileSet* OpenSpanFileSet(const char* const* paths, std::string* error = nullptr);
// Releases the open file and the set.
void CloseSpanFileSet(SpanFileSet* set);
// Reads `count` stream bytes at `offset`; answers the bytes read (fewer at the end of the stream
// or when a file cannot be read).
std::uint32_t ReadSpanFileSet(SpanFileSet* set, std::uint64_t offset, void* buffer, std::uint32_t count);
// The frame size that span 0's first bytes declare, or MC_SPAN_ROUNDING when they hold no frame
// header.
std::uint32_t SpanRoundingFromHeader(const std::uint8_t* header, std::size_t length);

// Packets of a stream of `total` bytes, and the payload length of packet n.
std::uint64_t StreamPacketCount(std::uint64_t total);
std::uint32_t StreamPayloadLength(std::uint64_t total, std::uint64_t packet);

struct STREAM_POSITION {
  std::uint64_t block;
  std::uint32_t packet;  // in the block
  std::uint32_t byte;    // in the packet
};
STREAM_POSITION SplitStreamOffset(std::uint64_t offset);

class READ_CACHE {
 public:
  READ_CACHE();
  ~READ_CACHE();
  READ_CACHE(const READ_CACHE&) = delete;
  READ_CACHE& operator=(const READ_CACHE&) = delete;
  bool IsAllocated() const { return m_slots != nullptr; }

  // The payload of packet n into `buffer` (MC_DATA_PAYLOAD bytes of room). A block that arrives
  // shorter than the stream says is read once more; false when it is still short, so that no
  // short packet ever goes out in the middle of the stream. A packet from before the cached
  // blocks (one sent again) is read with the few after it into a buffer of its own: the cached
  // blocks and their read-ahead stay for the stream's front, and a lost packet costs no block.
  bool ReadPacketPayload(SpanFileSet* set, std::uint64_t packet, void* buffer, std::uint32_t* length);
  // Reads the block after the last one asked for, when that was the last cached block.
  void ReadAheadBlock(SpanFileSet* set);
  void Empty();

  // For tests: the cached range (-1 when empty) and the block reads made so far.
  std::int64_t FirstBlock() const { return m_firstBlock; }
  std::int64_t LastBlock() const { return m_lastBlock; }
  std::uint64_t BlockReads() const { return m_reads; }

 private:
  void EmptyLocked();
  // Gives block b the next slot of the ring (advancing the first when the ring is full).
  std::int32_t AppendBlock(std::uint64_t block);
  void LoadSlot(SpanFileSet* set, std::int32_t slot, std::uint64_t block);
  std::uint8_t* Slot(std::int32_t slot) { return m_slots + static_cast<std::size_t>(slot) * MC_BLOCK_BYTES; }
  bool ReadOlderPacket(SpanFileSet* set, std::uint64_t packet, void* buffer, std::uint32_t* length);
  // Packets read at once from before the ring, into the room after it.
  static constexpr std::uint32_t kOlderPackets = 8;

  std::mutex m_lock;
  std::uint8_t* m_slots = nullptr;
  std::uint32_t m_valid[MC_CACHE_BLOCKS] = {};
  std::uint64_t m_olderFirst = 0, m_olderEnd = 0;  // packets in the room after the ring
  std::int64_t m_firstBlock = -1, m_lastBlock = -1;
  std::int32_t m_lastSlot = -1, m_firstSlot = -1;
  std::int64_t m_lastAsked = -1;
  std::uint64_t m_reads = 0;
};
