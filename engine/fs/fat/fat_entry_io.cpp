// Directory-entry services of the FAT volume that the file layer builds on: cluster I/O, runs of
// entries by their number in a directory, free entries (growing a directory), entry numbers,
// extent lists and DOS time stamps.
#include <ctime>
#include <cstring>
#include <vector>

#include "engine/fs/fat/fat_dir_blocks.h"
#include "engine/fs/fat/fat_file.h"
#include "engine/fs/fat/fat_filesystem.h"
#include "engine/fs/fat/fat_type_rule.h"
#include "foundation/debug_log.h"

namespace {

// Reads and writes FAT directory data by cluster and by entry number, and turns cluster chains
// into runs of sectors. Directory 0 means the root: a fixed region of sectors on FAT12/16, an
// ordinary chain from the root cluster on FAT32, so the entry services branch on that first. Chain
// walks count their steps against the number of clusters, which ends a looped chain. Cluster work
// goes through the one buffer that GetClusterBuffer hands out, so its contents hold only until the
// next such step.
constexpr std::uint32_t kSector = 512;

bool IsFat32(const FAT_FILESYSTEM& v) { return v.GetFatType() == FAT_TYPE_32; }

// Whether a link leads on to another cluster of the volume.
bool IsLink(const FAT_FILESYSTEM& v, std::uint32_t c) { return c >= 2 && c <= v.GetLastCluster(); }

}  // namespace

void FreeExtentList(FILE_EXTENT* list) {
  while (list) {
    FILE_EXTENT* next = list->next;
    delete list;
    list = next;
  }
}

// Merges clusters that are neighbours on disk into one run: with 8 sectors per cluster, the chain
// 5, 6, 9 gives runs of 16 and 8 sectors. The caller owns the list and frees it with
// FreeExtentList. A broken chain gives null and an error, not a partial list.
FILE_EXTENT* FAT_FILESYSTEM::BuildExtentList(std::uint32_t cluster, ZKRESULT* code) {
  FILE_EXTENT* head = nullptr;
  FILE_EXTENT* tail = nullptr;
  ZKRESULT r = ZK_OK;
  const std::uint32_t spc = GetSectorsPerCluster();
  // A chain cannot hold more clusters than the volume has; a longer walk is a loop.
  for (std::uint32_t steps = 0; cluster < FAT_BAD; ++steps) {
    if (!IsLink(*this, cluster) || steps > GetClusterCount()) {
      r = ERR_FAT_BROKEN_CHAIN;
      break;
    }
    const std::uint32_t s = ClusterToSector(cluster);
    if (tail && tail->startSector + tail->sectorCount == s) {
      tail->sectorCount += spc;
    } else {
      auto* e = new FILE_EXTENT;
      if (!e) {
        r = ERR_OUT_OF_MEMORY;
        break;
      }
      e->startSector = s;
      e->sectorCount = spc;
      e->previous = tail;
      (tail ? tail->next : head) = e;
      tail = e;
    }
    const std::uint32_t next = GetNextCluster(cluster);
    // A free or bad link inside a chain means damage; an end mark passes here and ends the loop at
    // its condition.
    if (next < 2 || next == FAT_BAD) {
      DbgPrint("\r\nError getting next cluster %lu for %lu", next, cluster);
      r = ERR_FAT_BROKEN_CHAIN;
      break;
    }
    cluster = next;
  }
  if (r != ZK_OK) {
    FreeExtentList(head);
    head = nullptr;
  }
  if (code) *code = r;
  return head;
}

// Refuses 0, 1 and end marks, which would otherwise be turned into the number of some unrelated
// sector.
ZKRESULT FAT_FILESYSTEM::ReadCluster(std::uint32_t cluster, void* buffer) {
  if (!IsLink(*this, cluster)) return ERR_CLUSTER_IO;
  return ReadDirSectors(buffer, ClusterToSector(cluster), GetSectorsPerCluster());
}

ZKRESULT FAT_FILESYSTEM::WriteCluster(std::uint32_t cluster, const void* buffer) {
  if (!IsLink(*this, cluster)) return ERR_CLUSTER_IO;
  return WriteDirSectors(buffer, ClusterToSector(cluster), GetSectorsPerCluster());
}

std::uint32_t FAT_FILESYSTEM::GetNextFreeCluster(std::uint32_t from) { return FatInfoFindFreeCluster(GetFatInfo(), from); }

namespace {

// Reads or changes entries first .. first + count - 1 of a directory, one cluster (or the whole
// FAT12/16 root) at a time.
template <bool Write>
ZKRESULT EntryRun(FAT_FILESYSTEM& v, std::uint32_t dir, std::uint32_t first, std::uint32_t count, std::uint8_t* data) {
  if (!data) return ERR_INVALID_PARAMETER;
  if (dir == 0 && !IsFat32(v)) {
    const std::uint32_t sectors = v.GetRootDirSectors();
    // Summed in 64 bits, so a large first cannot wrap round and pass the check.
    if (std::uint64_t{first} + count > std::uint64_t{sectors} * (kSector / kDirEntryBytes)) return ERR_FAT_ENTRY_RANGE;
    std::vector<std::uint8_t> root(std::size_t{sectors} * kSector);
    if (ZKRESULT r = v.ReadDirSectors(root.data(), v.GetFirstRootSector(), sectors)) return r;
    std::uint8_t* at = root.data() + std::size_t{first} * kDirEntryBytes;
    if (!Write) {
      std::memcpy(data, at, std::size_t{count} * kDirEntryBytes);
      return ZK_OK;
    }
    std::memcpy(at, data, std::size_t{count} * kDirEntryBytes);
    // Only the sectors that changed go back.
    const std::uint32_t s0 = first * kDirEntryBytes / kSector;
    // Rounded up to take in a partly filled sector: with 32-byte entries, first 15 and count 3
    // cover bytes 480 to 575, so s0 is 0 and s1 is 2.
    const std::uint32_t s1 = ((first + count) * kDirEntryBytes + kSector - 1) / kSector;
    return v.WriteDirSectors(root.data() + std::size_t{s0} * kSector, v.GetFirstRootSector() + s0, s1 - s0);
  }
  if (dir == 0) dir = v.GetRootCluster();
  const std::uint32_t perCluster = v.GetEntriesPerCluster();
  const ZKRESULT broken = Write ? ERR_FAT_ENTRY_RANGE : ERR_FAT_NO_EXTENTS;
  std::uint32_t steps = 0;
  // Skips whole clusters: with 64 entries per cluster, entry 70 becomes entry 6 of the second
  // cluster.
  while (first >= perCluster) {
    dir = v.GetNextCluster(dir);
    if (!IsLink(v, dir) || ++steps > v.GetClusterCount()) return broken;
    first -= perCluster;
  }
  std::uint8_t* buffer = v.GetClusterBuffer();
  while (count > 0) {
    // Read before a write too, so the entries around the run keep their contents. The caller's
    // data must not lie in the cluster buffer, which this overwrites.
    if (ZKRESULT r = v.ReadCluster(dir, buffer)) return r;
    const std::uint32_t k = std::min(count, perCluster - first);
    if (Write) {
      std::memcpy(buffer + std::size_t{first} * kDirEntryBytes, data, std::size_t{k} * kDirEntryBytes);
      if (ZKRESULT r = v.WriteCluster(dir, buffer)) return r;
    } else {
      std::memcpy(data, buffer + std::size_t{first} * kDirEntryBytes, std::size_t{k} * kDirEntryBytes);
    }
    data += std::size_t{k} * kDirEntryBytes;
    count -= k;
    first = (first + k) % perCluster;
    // Moves on only while entries remain, so a run that ends exactly with the last cluster does
    // not ask for another.
    if (count > 0 && first == 0) {
      dir = v.GetNextCluster(dir);
      if (!IsLink(v, dir) || ++steps > v.GetClusterCount()) return broken;
    }
  }
  return ZK_OK;
}

}  // namespace

ZKRESULT FAT_FILESYSTEM::ReadDirEntries(std::uint32_t dir, std::uint32_t first, std::uint32_t count, void* out) {
  return EntryRun<false>(*this, dir, first, count, static_cast<std::uint8_t*>(out));
}

ZKRESULT FAT_FILESYSTEM::WriteDirEntries(std::uint32_t dir, std::uint32_t first, std::uint32_t count,
                                         const void* entries) {
  return EntryRun<true>(*this, dir, first, count, static_cast<std::uint8_t*>(const_cast<void*>(entries)));
}

// Looks for count neighbouring entries that are unused or deleted, and lets a run cross cluster
// borders. The outputs give the run's start, with outEntry counted within outCluster; they may
// change even when the call fails. The fixed root cannot grow and reports ERR_FAT_ROOT_FULL, while
// a chained directory is extended.
ZKRESULT FAT_FILESYSTEM::FindContiguousFreeEntries(std::uint32_t dir, std::uint32_t count, std::uint32_t* outCluster,
                                                   std::uint32_t* outEntry, std::uint32_t searchFrom) {
  if (!outCluster || !outEntry || count == 0) return ERR_INVALID_PARAMETER;
  auto isFree = [](const std::uint8_t* e) { return e[0] == DIR_FREE || e[0] == DIR_DELETED; };
  std::uint32_t run = 0;
  if (dir == 0 && !IsFat32(*this)) {
    const std::uint32_t sectors = GetRootDirSectors();
    std::vector<std::uint8_t> root(std::size_t{sectors} * kSector);
    if (ZKRESULT r = ReadDirSectors(root.data(), GetFirstRootSector(), sectors)) return r;
    const std::uint32_t entries = sectors * (kSector / kDirEntryBytes);
    for (std::uint32_t i = 0; i < entries; ++i) {
      run = isFree(root.data() + std::size_t{i} * kDirEntryBytes) ? run + 1 : 0;
      if (run == count) {
        *outCluster = 0;
        *outEntry = i + 1 - count;
        return ZK_OK;
      }
    }
    return ERR_FAT_ROOT_FULL;
  }
  if (dir == 0) dir = GetRootCluster();
  const std::uint32_t perCluster = GetEntriesPerCluster();
  std::uint8_t* buffer = GetClusterBuffer();
  std::uint32_t c = dir;
  std::uint32_t last = dir;
  for (std::uint32_t steps = 0; IsLink(*this, c); ++steps) {
    if (steps > GetClusterCount()) return ERR_FAT_BROKEN_CHAIN;
    if (ZKRESULT r = ReadCluster(c, buffer)) return r;
    for (std::uint32_t i = 0; i < perCluster; ++i) {
      if (!isFree(buffer + std::size_t{i} * kDirEntryBytes)) {
        run = 0;
        continue;
      }
      if (run++ == 0) {
        *outCluster = c;
        *outEntry = i;
      }
      if (run == count) return ZK_OK;
    }
    last = c;
    c = GetNextCluster(c);
    if (c < FAT_EOC && !IsLink(*this, c)) return ERR_FAT_BROKEN_CHAIN;
  }
  // The directory grows by zeroed clusters, each written before the FAT links it in.
  const std::uint32_t needed = (count - run + perCluster - 1) / perCluster;
  // Free entries at the old end count towards the run: 21 wanted, 2 free there and 16 per cluster
  // need (19 + 15) / 16 = 2 new clusters.
  std::memset(buffer, 0, GetClusterBytes());
  for (std::uint32_t k = 0; k < needed; ++k) {
    const std::uint32_t f = GetNextFreeCluster(searchFrom ? searchFrom : 2);
    if (!IsLink(*this, f)) {
      DbgPrint("FAT_FILESYSTEM::FindContiguousFreeEntries: Unexpected ERR_NO_DISK_SPACE\r\n");
      return ERR_FAT_DISK_FULL;
    }
    if (GetDirTree()) {
      if (ZKRESULT r = GetDirTree()->AddDirectoryCluster(f, buffer)) return r;
    } else if (ZKRESULT r = WriteCluster(f, buffer)) {
      return r;
    }
    // The new cluster takes over the end mark before the last cluster is pointed at it; in the
    // other order the mark would be lost.
    SetNextCluster(f, GetNextCluster(last), 0);
    SetNextCluster(last, f, 0);
    if (ZKRESULT r = FlushFat()) return r;
    if (run == 0 && k == 0) {
      *outCluster = f;
      *outEntry = 0;
    }
    last = f;
  }
  return ZK_OK;
}

// Turns a place into the entry's number from the start of the directory, as ReadDirEntries takes
// it. With 64 entries per cluster, entry 3 of sector 1 in the third cluster is 2 * 64 + 16 + 3 =
// 147. In the fixed root the cluster is ignored. kNoEntry means that the cluster was not found in
// the chain.
std::uint32_t FAT_FILESYSTEM::GetDirEntryIndex(std::uint32_t dir, std::uint32_t cluster, std::uint32_t sector,
                                               std::uint32_t entry) {
  const std::uint32_t perSector = kSector / kDirEntryBytes;
  if (dir == 0 && !IsFat32(*this)) return sector * perSector + entry;
  if (dir == 0) dir = GetRootCluster();
  if (!IsLink(*this, dir) || GetNextCluster(dir) == 0) return kNoEntry;
  std::uint32_t c = dir;
  for (std::uint32_t k = 0; k <= GetClusterCount(); ++k) {
    if (c == cluster) return k * GetEntriesPerCluster() + sector * perSector + entry;
    c = GetNextCluster(c);
    if (!IsLink(*this, c)) return kNoEntry;
  }
  return kNoEntry;
}

// Day, month and years since 1980 take 5, 4 and 7 bits: 15 March 2024 is 15 + 3 * 32 + 44 * 512 =
// 22639. A clock before 1980 gives year 0.
std::uint16_t DosDateToday() {
  const std::time_t now = std::time(nullptr);
  std::tm t{};
  localtime_r(&now, &t);
  const int year = t.tm_year + 1900 < 1980 ? 0 : t.tm_year + 1900 - 1980;
  return static_cast<std::uint16_t>(t.tm_mday + (t.tm_mon + 1) * 32 + year * 512);
}

// Seconds are stored halved: 13:45:30 is 13 * 2048 + 45 * 32 + 15 = 28079.
std::uint16_t DosTimeNow() {
  const std::time_t now = std::time(nullptr);
  std::tm t{};
  localtime_r(&now, &t);
  return static_cast<std::uint16_t>(t.tm_hour * 2048 + t.tm_min * 32 + t.tm_sec / 2);
}

void StampWriteTime(FAT_DIR_ENTRY& e) {
  zk::StoreLE16(e.writeDate, DosDateToday());
  zk::StoreLE16(e.writeTime, DosTimeNow());
}

// Takes the access date from the write date, so a new entry needs StampWriteTime first.
void StampCreationTime(FAT_DIR_ENTRY& e) {
  e.createTenths = 0;
  zk::StoreLE16(e.createDate, DosDateToday());
  zk::StoreLE16(e.createTime, DosTimeNow());
  std::memcpy(e.accessDate, e.writeDate, 2);
}

void StampWriteAccessTime(FAT_DIR_ENTRY& e) {
  StampWriteTime(e);
  std::memcpy(e.accessDate, e.writeDate, 2);
}

void ClearExtendedEntryFields(FAT_DIR_ENTRY& e) {
  // In a long-name entry these bytes hold name characters and a checksum, so clearing them would
  // destroy the name.
  if (e.attributes == ATTR_LONG_NAME) return;
  e.reserved = 0;
  e.createTenths = 0;
  std::memset(e.createTime, 0, 2);
  std::memset(e.createDate, 0, 2);
  std::memset(e.accessDate, 0, 2);
  std::memset(e.clusterHigh, 0, 2);
}
