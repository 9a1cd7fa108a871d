// The io_manager of the ext2 library over the engine's partition handles.
#include "engine/fs/ext2/ext2_io_manager.h"

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "disk/unordered_writes.h"

namespace {

// The partition sector that holds the primary superblock (byte 1024).
constexpr std::uint64_t kPrimarySuperSector = 2;
// Relocated blocks that must read as zeros are written with zeros in pieces of this many bytes.
constexpr std::size_t kZeroPieceBytes = 1024 * 1024;
// Gathered writes go out in runs of at most this many bytes, and at the latest once this many
// are held.
constexpr std::size_t kGatherRunBytes = 1024 * 1024;
constexpr std::size_t kGatherHeldBytes = 32 * 1024 * 1024;

// One held block: its number and where its bytes lie in the held store.
struct HELD_BLOCK {
  unsigned long block = 0;
  std::size_t offset = 0;
};

struct ZK_IO_PRIVATE {
  errcode_t magic = ZK_IO_PRIVATE_MAGIC;
  zkhandle handle = 0xFFFFFFFF;
  std::uint8_t* buffer = nullptr;  // one block of the channel's block size
  long long cachedBlock = -1;      // the block the buffer holds, -1 for none
  bool gathering = false;          // whole-block writes are held until the next flush (ext2GatherWrites)
  // Held writes in the order they came, a block written again held again: the flush sorts them
  // and writes the last copy of each. Their bytes lie one after another in one store of
  // kGatherHeldBytes, allocated at the first held write (only the pages used are ever touched).
  std::vector<HELD_BLOCK> held;
  std::unique_ptr<std::uint8_t[]> heldStore;
  std::size_t heldBytes = 0;
  // The last few writes whose bytes went into the store: a write equal to one of them is held
  // as another name of the same bytes. A close writes the same descriptors for every group and
  // mostly equal bitmaps, which then cost no memory.
  struct STORED_WRITE {
    std::size_t offset = 0;
    std::size_t bytes = 0;
  };
  std::array<STORED_WRITE, 8> recent{};
  std::size_t recentNext = 0;
  std::vector<std::uint8_t> run;  // a run of consecutive held blocks whose bytes lie apart
};

// The one binding of the engine and the relocation map of the resize in progress.
struct EXT2_IO_STATE {
  const void* volume = nullptr;
  zkhandle handle = 0xFFFFFFFF;
  char name[kExt2DeviceNameSize] = {};
  bool relocating = false;
  const EXT2_BLOCK_RANGE* source = nullptr;
  const EXT2_BLOCK_RANGE* target = nullptr;
  EXT2_IO_COUNTERS counters;
};
EXT2_IO_STATE ioState;

void MakeName(const void* volume, char (&name)[kExt2DeviceNameSize]) {
  std::snprintf(name, sizeof(name), "%016" PRIXPTR, reinterpret_cast<std::uintptr_t>(volume));
}

errcode_t CheckChannel(io_channel channel, ZK_IO_PRIVATE** data) {
  if (channel->magic != EXT2_ET_MAGIC_IO_CHANNEL) return EXT2_ET_MAGIC_IO_CHANNEL;
  auto* p = static_cast<ZK_IO_PRIVATE*>(channel->private_data);
  if (!p || p->magic != ZK_IO_PRIVATE_MAGIC) return ZK_IO_PRIVATE_MAGIC;
  *data = p;
  return 0;
}

std::uint32_t SectorsPerBlock(io_channel channel) { return static_cast<std::uint32_t>(channel->block_size) / 512; }

// Reads or writes count blocks from block on, as one disk transfer, or, while relocation covers
// any of them, as runs whose relocated numbers are consecutive.
errcode_t Transfer(io_channel channel, ZK_IO_PRIVATE* p, unsigned long block, std::uint32_t count, void* data,
                   bool write) {
  const std::uint32_t spb = SectorsPerBlock(channel);
  if (block > 0xFFFFFFFFul || spb == 0) return EXT2_ET_BAD_BLOCK_NUM;
  const auto first = static_cast<std::uint32_t>(block);
  auto io = [&](std::uint32_t at, std::uint32_t blocks, std::uint8_t* buffer) -> errcode_t {
    const std::uint64_t sector = std::uint64_t{at} * spb, sectors = std::uint64_t{blocks} * spb;
    if (sector > 0xFFFFFFFFu || sectors > 0xFFFFFFFFu) return ERR_SECTOR_OUT_OF_RANGE;
    if (write) {
      // The primary superblock is the library's last write of a flush and what makes the rest
      // count: writes of an open unordered group reach the disk before it.
      if (sector <= kPrimarySuperSector && sector + sectors > kPrimarySuperSector)
        if (ZKRESULT r = UNORDERED_WRITES::Sync()) return r;
      ++ioState.counters.writes;
      return zkLogWrite(p->handle, static_cast<std::uint32_t>(sector), buffer, static_cast<std::uint32_t>(sectors));
    }
    ++ioState.counters.reads;
    return zkLogRead(p->handle, static_cast<std::uint32_t>(sector), buffer, static_cast<std::uint32_t>(sectors));
  };
  auto* bytes = static_cast<std::uint8_t*>(data);
  if (!ioState.relocating || !ext2RangeRelocated(first, count)) return io(first, count, bytes);
  const std::size_t blockBytes = static_cast<std::size_t>(channel->block_size);
  for (std::uint32_t i = 0; i < count;) {
    const std::uint32_t start = ext2RelocateBlock(first + i);
    std::uint32_t run = 1;
    while (i + run < count && ext2RelocateBlock(first + i + run) == start + run) ++run;
    if (errcode_t r = io(start, run, bytes + std::size_t{i} * blockBytes)) return r;
    i += run;
  }
  return 0;
}

// Writes the held blocks, runs of consecutive blocks as one transfer each, in block order; of a
// block held more than once the last copy. What was held is gone afterwards, written or not.
errcode_t EmitGathered(io_channel channel, ZK_IO_PRIVATE* p) {
  if (p->held.empty()) return 0;
  std::vector<HELD_BLOCK> held = std::move(p->held);
  p->held.clear();
  p->heldBytes = 0;
  p->recent = {};
  // Stable: copies of one block keep the order they came in, the last one last.
  std::stable_sort(held.begin(), held.end(), [](const HELD_BLOCK& a, const HELD_BLOCK& b) { return a.block < b.block; });
  const auto blockSize = static_cast<std::size_t>(channel->block_size);
  const std::size_t runBlocks = std::max<std::size_t>(1, kGatherRunBytes / blockSize);
  const std::uint8_t* store = p->heldStore.get();
  std::vector<const HELD_BLOCK*> run;
  run.reserve(std::min(runBlocks, held.size()));
  for (std::size_t i = 0; i < held.size();) {
    run.clear();
    const unsigned long first = held[i].block;
    while (i < held.size() && held[i].block == first + run.size() && run.size() < runBlocks) {
      std::size_t last = i;
      while (last + 1 < held.size() && held[last + 1].block == held[i].block) ++last;
      run.push_back(&held[last]);
      i = last + 1;
    }
    // A run whose blocks came in order lies in the store as it goes to the disk.
    bool inPlace = true;
    for (std::size_t k = 1; k < run.size() && inPlace; ++k) inPlace = run[k]->offset == run[0]->offset + k * blockSize;
    const std::uint8_t* bytes = store + run[0]->offset;
    if (!inPlace) {
      p->run.resize(run.size() * blockSize);
      for (std::size_t k = 0; k < run.size(); ++k) std::memcpy(p->run.data() + k * blockSize, store + run[k]->offset, blockSize);
      bytes = p->run.data();
    }
    const auto count = static_cast<std::uint32_t>(run.size());
    auto* data = const_cast<std::uint8_t*>(bytes);
    if (errcode_t r = Transfer(channel, p, first, count, data, true)) {
      if (channel->write_error) return channel->write_error(channel, first, static_cast<int>(count), data, count * blockSize, 0, r);
      return r;
    }
  }
  return 0;
}

errcode_t zk_open(const char* name, int /*flags*/, io_channel* channel) {
  if (!name || !ioState.volume || std::strcmp(name, ioState.name) != 0) return EXT2_ET_BAD_DEVICE_NAME;
  io_channel io = nullptr;
  ZK_IO_PRIVATE* data = nullptr;
  errcode_t r = ext2fs_get_memzero(sizeof(*io), &io);
  if (!r) r = ext2fs_get_mem(sizeof(*data), &data);
  if (!r) {
    new (data) ZK_IO_PRIVATE;
    data->handle = ioState.handle;
    r = ext2fs_get_mem(1024, &data->buffer);
  }
  if (!r) r = ext2fs_get_mem(std::strlen(name) + 1, &io->name);
  if (r) {
    if (data) ext2fs_free_mem(&data->buffer);
    ext2fs_free_mem(&data);
    ext2fs_free_mem(&io);
    return r;
  }
  std::strcpy(io->name, name);
  io->magic = EXT2_ET_MAGIC_IO_CHANNEL;
  io->manager = zk_io_manager;
  io->block_size = 1024;
  io->refcount = 1;
  io->private_data = data;
  *channel = io;
  return 0;
}

errcode_t zk_close(io_channel channel) {
  ZK_IO_PRIVATE* p = nullptr;
  if (errcode_t r = CheckChannel(channel, &p)) return r;
  if (--channel->refcount > 0) return 0;
  const errcode_t r = EmitGathered(channel, p);
  ext2fs_free_mem(&p->buffer);
  p->~ZK_IO_PRIVATE();
  ext2fs_free_mem(&p);
  ext2fs_free_mem(&channel->name);
  ext2fs_free_mem(&channel);
  return r;
}

errcode_t zk_set_blksize(io_channel channel, int size) {
  ZK_IO_PRIVATE* p = nullptr;
  if (errcode_t r = CheckChannel(channel, &p)) return r;
  if (size == channel->block_size) return 0;
  if (size < 512 || size % 512 != 0) return EXT2_ET_INVALID_ARGUMENT;
  if (errcode_t r = EmitGathered(channel, p)) return r;
  p->cachedBlock = -1;
  if (errcode_t r = ext2fs_resize_mem(static_cast<unsigned long>(channel->block_size),
                                      static_cast<unsigned long>(size), &p->buffer))
    return r;
  channel->block_size = size;
  return 0;
}

errcode_t ReadFailed(io_channel channel, unsigned long block, int count, void* data, std::size_t size, errcode_t r) {
  std::memset(data, 0, size);
  if (channel->read_error) return channel->read_error(channel, block, count, data, size, 0, r);
  return r;
}

errcode_t zk_read_blk(io_channel channel, unsigned long block, int count, void* data) {
  if (count == 0 || !channel || !data) return 0;
  ZK_IO_PRIVATE* p = nullptr;
  if (errcode_t r = CheckChannel(channel, &p)) return r;
  const auto blockSize = static_cast<std::size_t>(channel->block_size);
  if (!ioState.relocating && count == 1 && p->cachedBlock == static_cast<long long>(block)) {
    std::memcpy(data, p->buffer, blockSize);
    return 0;
  }
  // A read sees every write before it: held ones go out first.
  if (errcode_t r = EmitGathered(channel, p)) return r;
  if (count < 0) {
    const auto size = static_cast<std::size_t>(-static_cast<long long>(count));
    if (size > blockSize) return EXT2_ET_INVALID_ARGUMENT;
    if (errcode_t r = Transfer(channel, p, block, 1, p->buffer, false)) {
      p->cachedBlock = -1;
      return ReadFailed(channel, block, count, data, size, r);
    }
    p->cachedBlock = static_cast<long long>(block);
    std::memcpy(data, p->buffer, size);
    return 0;
  }
  const std::size_t size = static_cast<std::size_t>(count) * blockSize;
  if (errcode_t r = Transfer(channel, p, block, static_cast<std::uint32_t>(count), data, false))
    return ReadFailed(channel, block, count, data, size, r);
  if (count == 1) {
    std::memcpy(p->buffer, data, blockSize);
    p->cachedBlock = static_cast<long long>(block);
  }
  return 0;
}

// Holds whole blocks of a write until the next flush; the channel's buffer keeps matching them.
// A full store is written out first.
errcode_t Gather(io_channel channel, ZK_IO_PRIVATE* p, unsigned long block, int count, const void* data) {
  const auto blockSize = static_cast<std::size_t>(channel->block_size);
  const std::size_t bytes = static_cast<std::size_t>(count) * blockSize;
  if (p->heldBytes + bytes > kGatherHeldBytes || p->held.size() + static_cast<std::size_t>(count) > kGatherHeldBytes / blockSize)
    if (errcode_t r = EmitGathered(channel, p)) return r;
  if (!p->heldStore) {
    p->heldStore.reset(new (std::nothrow) std::uint8_t[kGatherHeldBytes]);
    if (!p->heldStore) return EXT2_ET_NO_MEMORY;
  }
  std::size_t offset = kGatherHeldBytes;
  for (const auto& w : p->recent)
    if (w.bytes == bytes && std::memcmp(p->heldStore.get() + w.offset, data, bytes) == 0) {
      offset = w.offset;
      break;
    }
  if (offset == kGatherHeldBytes) {
    offset = p->heldBytes;
    std::memcpy(p->heldStore.get() + offset, data, bytes);
    p->heldBytes += bytes;
    p->recent[p->recentNext++ % p->recent.size()] = {offset, bytes};
  }
  for (int i = 0; i < count; ++i) {
    p->held.push_back({block + static_cast<unsigned long>(i), offset + std::size_t(i) * blockSize});
    if (p->cachedBlock == static_cast<long long>(block) + i)
      std::memcpy(p->buffer, static_cast<const std::uint8_t*>(data) + std::size_t(i) * blockSize, blockSize);
  }
  return 0;
}

errcode_t zk_write_blk(io_channel channel, unsigned long block, int count, const void* data) {
  if (count == 0 || !channel || !data) return 0;
  ZK_IO_PRIVATE* p = nullptr;
  if (errcode_t r = CheckChannel(channel, &p)) return r;
  const auto blockSize = static_cast<std::size_t>(channel->block_size);
  if (p->gathering) {
    const bool whole = count > 0 || static_cast<std::size_t>(-static_cast<long long>(count)) == blockSize;
    // A write larger than the store goes out at once, after what is held.
    const bool fits = count < 0 || static_cast<std::size_t>(count) <= kGatherHeldBytes / blockSize;
    if (whole && fits && !ioState.relocating) return Gather(channel, p, block, count > 0 ? count : 1, data);
    if (errcode_t r = EmitGathered(channel, p)) return r;
  }
  if (count != 1) p->cachedBlock = -1;
  errcode_t r = 0;
  std::size_t size = 0;
  if (count < 0) {
    size = static_cast<std::size_t>(-static_cast<long long>(count));
    if (size > blockSize) return EXT2_ET_INVALID_ARGUMENT;
    // The rest of the block is read first, unless nothing of it is left.
    r = size == blockSize ? 0 : Transfer(channel, p, block, 1, p->buffer, false);
    if (!r) {
      std::memcpy(p->buffer, data, size);
      r = Transfer(channel, p, block, 1, p->buffer, true);
    }
    p->cachedBlock = r ? -1 : static_cast<long long>(block);
  } else {
    size = static_cast<std::size_t>(count) * blockSize;
    r = Transfer(channel, p, block, static_cast<std::uint32_t>(count), const_cast<void*>(data), true);
    if (count == 1 && p->cachedBlock == static_cast<long long>(block)) {
      if (r)
        p->cachedBlock = -1;
      else
        std::memcpy(p->buffer, data, blockSize);
    }
  }
  if (r && channel->write_error) return channel->write_error(channel, block, count, data, size, 0, r);
  return r;
}

// The library flushes where the order of its writes matters (before the primary superblock,
// at the end of a close); the engine's writers call it at the end of each step. Inside a group of
// unordered writes that is where the group's writes are synced; outside one every write is synced
// already and this costs nothing.
errcode_t zk_flush(io_channel channel) {
  ZK_IO_PRIVATE* p = nullptr;
  if (errcode_t r = CheckChannel(channel, &p)) return r;
  if (errcode_t r = EmitGathered(channel, p)) return r;
  return UNORDERED_WRITES::Sync();  // an engine code: passes the error map unchanged
}

// Makes count blocks read as zeros: held writes go out first (the zeros come after them), the
// channel's buffer forgets a block of the range, and the disk zeroes the range in one request.
// Relocated blocks are written with zeros through the relocation, in pieces of a MiB.
errcode_t ZeroOut(io_channel channel, unsigned long long block, unsigned long long count) {
  ZK_IO_PRIVATE* p = nullptr;
  if (errcode_t r = CheckChannel(channel, &p)) return r;
  if (count == 0) return 0;
  const std::uint64_t spb = SectorsPerBlock(channel);
  if (spb == 0 || block > 0xFFFFFFFFull || count > 0xFFFFFFFFull - block) return EXT2_ET_BAD_BLOCK_NUM;
  if (errcode_t r = EmitGathered(channel, p)) return r;
  if (p->cachedBlock >= 0 && static_cast<unsigned long long>(p->cachedBlock) - block < count) p->cachedBlock = -1;
  const auto first = static_cast<std::uint32_t>(block);
  if (ioState.relocating && ext2RangeRelocated(first, static_cast<std::uint32_t>(count))) {
    const auto blockSize = static_cast<std::size_t>(channel->block_size);
    const std::size_t pieceBlocks = std::max<std::size_t>(1, kZeroPieceBytes / blockSize);
    const std::vector<std::uint8_t> zeros(std::min<std::size_t>(pieceBlocks, count) * blockSize, 0);
    for (unsigned long long done = 0; done < count;) {
      const auto n = static_cast<std::uint32_t>(std::min<unsigned long long>(count - done, pieceBlocks));
      if (errcode_t r = Transfer(channel, p, block + done, n, const_cast<std::uint8_t*>(zeros.data()), true)) return r;
      done += n;
    }
    return 0;
  }
  const std::uint64_t sector = block * spb, sectors = count * spb;
  if (sector + sectors > 0xFFFFFFFFu) return ERR_SECTOR_OUT_OF_RANGE;
  // The primary superblock makes the rest count: the group's writes reach the disk before it.
  if (sector <= kPrimarySuperSector && sector + sectors > kPrimarySuperSector)
    if (ZKRESULT r = UNORDERED_WRITES::Sync()) return r;
  ++ioState.counters.zeroings;
  return zkLogZeroRange(p->handle, static_cast<std::uint32_t>(sector), static_cast<std::uint32_t>(sectors));
}

errcode_t zk_zeroout(io_channel channel, unsigned long long block, unsigned long long count) {
  return ZeroOut(channel, block, count);
}

struct_io_manager zkIoManagerRecord = {
    EXT2_ET_MAGIC_IO_MANAGER,
    "Zk I/O Manager",
    zk_open,
    zk_close,
    zk_set_blksize,
    zk_read_blk,
    zk_write_blk,
    zk_flush,
    nullptr,  // write_byte
    nullptr,  // set_option
    nullptr,  // get_stats
    nullptr,  // read_blk64
    nullptr,  // write_blk64
    nullptr,  // discard
    nullptr,  // cache_readahead
    zk_zeroout,
    {},
};

}  // namespace

io_manager zk_io_manager = &zkIoManagerRecord;

errcode_t ext2BindVolume(const void* volume, zkhandle handle, char (&name)[kExt2DeviceNameSize]) {
  MakeName(volume, name);
  ioState.volume = volume;
  ioState.handle = handle;
  std::memcpy(ioState.name, name, sizeof(name));
  return 0;
}

void ext2UnbindVolume(const void* volume) {
  if (ioState.volume != volume) return;
  ioState.volume = nullptr;
  ioState.handle = 0xFFFFFFFF;
  ioState.name[0] = 0;
}

void ext2SetBlockRelocation(bool active, const EXT2_BLOCK_RANGE* source, const EXT2_BLOCK_RANGE* target) {
  ioState.relocating = active;
  ioState.source = source;
  ioState.target = target;
}

std::uint32_t ext2RelocateBlock(std::uint32_t block) {
  if (!ioState.source || !ioState.target) return block;
  std::uint64_t position = 0;
  const EXT2_BLOCK_RANGE* r = ioState.source;
  for (; r; r = r->next) {
    if (block >= r->first && block - r->first < r->count) break;
    position += r->count;
  }
  if (!r) return block;
  position += block - r->first;
  std::uint64_t total = 0;
  for (const EXT2_BLOCK_RANGE* t = ioState.target; t; t = t->next) {
    if (position >= total && position < total + t->count) return t->first + static_cast<std::uint32_t>(position - total);
    total += t->count;
  }
  return block;
}

bool ext2IsRelocated(std::uint32_t block) { return ext2RangeRelocated(block, 1); }

bool ext2RangeRelocated(std::uint32_t block, std::uint32_t count) {
  if (count == 0) return false;
  const std::uint64_t end = std::uint64_t{block} + count;
  for (const EXT2_BLOCK_RANGE* r = ioState.source; r; r = r->next)
    if (r->first < end && std::uint64_t{r->first} + r->count > block) return true;
  return false;
}

EXT2_IO_COUNTERS ext2IoCounters() { return ioState.counters; }

errcode_t ext2GatherWrites(io_channel io, bool on) {
  ZK_IO_PRIVATE* p = nullptr;
  if (!io || io->manager != zk_io_manager) return EXT2_ET_INVALID_ARGUMENT;
  if (errcode_t r = CheckChannel(io, &p)) return r;
  p->gathering = on;
  return on ? 0 : EmitGathered(io, p);
}

bool ext2ReadsAsZeros(io_channel channel, blk64_t block, blk64_t count) {
  ZK_IO_PRIVATE* p = nullptr;
  if (channel->manager != zk_io_manager || CheckChannel(channel, &p) != 0) return false;
  const std::uint64_t spb = SectorsPerBlock(channel);
  if (spb == 0 || block > 0xFFFFFFFFu || count > 0xFFFFFFFFu - block) return false;
  const std::uint64_t sector = block * spb, sectors = count * spb;
  if (sector + sectors > 0xFFFFFFFFu) return false;
  if (ioState.relocating && ext2RangeRelocated(static_cast<std::uint32_t>(block), static_cast<std::uint32_t>(count)))
    return false;
  // Held writes are not on the disk yet.
  if (!p->held.empty()) return false;
  return zkLogReadsAsZeros(p->handle, static_cast<std::uint32_t>(sector), static_cast<std::uint32_t>(sectors));
}

errcode_t ext2ZeroStaleBlocks(io_channel io, blk64_t block, blk64_t count) {
  if (!io || io->manager != zk_io_manager) return EXT2_ET_INVALID_ARGUMENT;
  if (count == 0 || ext2ReadsAsZeros(io, block, count)) return 0;
  return ZeroOut(io, block, count);
}
