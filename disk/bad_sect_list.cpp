#include <memory>

#include "disk/drive_info.h"
#include "disk/phy_io.h"
#include "disk/remote_disk.h"
#include "disk/sect_list.h"
#include "foundation/debug_log.h"
#include "foundation/progress.h"

namespace {

bool InsidePartition(const SECTOR_TEST_RANGE& p, std::uint32_t sector, std::uint32_t count) {
  const std::uint64_t end = std::uint64_t{sector} + count;
  return end <= p.sectorCount && p.startSector + end <= 0x100000000ull;
}

// A partition-relative read, refused when the range leaves the partition.
ZKRESULT ReadPartition(const SECTOR_TEST_RANGE& p, std::uint32_t sector, void* buffer, std::uint32_t count) {
  if (!InsidePartition(p, sector, count)) {
    DbgPrint("zkLogRead - Sector out of range: Sector=%lu, NumSects=%lu, PartNumSects=%lu.\n", sector, count,
             p.sectorCount);
    return ERR_SECTOR_OUT_OF_PARTITION;
  }
  return phyRead(p.disk, p.startSector + sector, buffer, count);
}

// Results of a chunk read that end the test at once: no point reading sector by sector.
bool EndsTest(ZKRESULT r) {
  switch (r) {
    case ERR_BAD_POINTER:
    case 40:  // request not supported
    case 41:  // write protected
    case 44:  // drive not ready
    case 53:  // lock violation
    case ERR_SECTOR_OUT_OF_PARTITION: return true;
    default: return false;
  }
}

struct BUFFER_DELETER {
  void operator()(void* p) const { zkFreeMemory(p); }
};

}  // namespace

ZKRESULT BAD_SECT_LIST::TestSects(const SECTOR_TEST_RANGE& partition, std::uint32_t first, std::uint32_t count,
                                  std::uint32_t textId, std::uint32_t limit) {
  DbgPrint("Testing %lu sectors starting at sector %lu\n", count, first);
  if (count == 0) return ZK_OK;
  if (!partition.disk) return ERR_INVALID_PARAMETER;

  std::unique_ptr<PROGRESS> progress;
  if (count > kTestProgressThreshold) {
    progress.reset(new PROGRESS);
    if (!progress) return ERR_OUT_OF_MEMORY;
    progress->SetTextId(textId);
  }
  if (partition.disk->flags & DRIVE_FLAG_REMOTE)
    return RemoteDiskTest(partition.disk, this, first, count, limit, progress.get());

  void* block = nullptr;
  if (zkGetMemory(std::size_t{kTestChunkSectors} * kSectorSize, &block) != ZK_OK) return ERR_OUT_OF_MEMORY;
  std::unique_ptr<void, BUFFER_DELETER> buffer(block);

  for (std::uint32_t done = 0; done < count;) {
    const std::uint32_t chunk = std::min(count - done, kTestChunkSectors);
    const std::uint32_t at = first + done;
    ZKRESULT r = ZK_OK;
    // A stretch that the disk keeps as a hole (of an image file) reads as zeros and cannot fail: it
    // is not read, which saves a large test over a mostly empty image the copying of its zeros.
    if (!(InsidePartition(partition, at, chunk) && phyReadsAsZeros(partition.disk, partition.startSector + at, chunk)))
      r = ReadPartition(partition, at, block, chunk);
    if (r == ERR_SECTOR_OUT_OF_PARTITION)
      DbgPrint("BAD_SECT_LIST::TestSects sector out of range of partition boundary: Start=%lu, Sectors=%lu.\n", at,
               chunk);
    if (EndsTest(r)) return r;
    if (r != ZK_OK) {
      for (std::uint32_t i = 0; i < chunk; ++i) {
        if (ReadPartition(partition, at + i, block, 1) == ZK_OK) continue;
        if (ZKRESULT a = Add(at + i)) return a;
        if (limit) --limit;
        if (limit == 0) return ERR_TOO_MANY_BAD_SECTORS;
      }
    }
    done += chunk;
    if (progress) {
      if (ZKRESULT p = progress->SetPosition(done, count)) return p;
    }
  }
  return progress ? progress->Done() : ZK_OK;
}
