// NetWare partition ids (a DOS-packed UTC date and time, kept apart from every id present), the
// join of a partition to a mirror set, and the sectors an NSS partition carries about its own
// growth.
#include <cstring>
#include <vector>

#include "disk/drive_info.h"
#include "disk/phy_io.h"
#include "disk/pi.h"
#include "engine/fs/netware/nw_headers.h"
#include "foundation/debug_log.h"

namespace {

// The last id handed out from the clock in this process.
std::uint32_t g_lastClockId = 0;

inline constexpr std::uint32_t kIdGap = 10;
inline constexpr std::uint32_t kTableOffset = 446;  // partition table in a table sector
inline constexpr std::uint32_t kTableBytes = 64;
inline constexpr std::uint32_t kTableCopyOffset = 80;  // where the NSS table copy keeps it

ZKRESULT ReadMirror(PI* pi, NW_MIRROR_HEADER* out) {
  zkhandle handle = 0;
  if (ZKRESULT r = zkLogOpen(pi, &handle)) return r;
  bool found = false;
  const ZKRESULT r = nwReadMirrorHeaderBest(handle, reinterpret_cast<std::uint8_t*>(out), &found);
  zkLogClose(handle);
  if (r != ZK_OK) return r;
  return found ? ZK_OK : ERR_NW_BAD_MIRROR_INFO;
}

ZKRESULT WriteMirror(PI* pi, NW_MIRROR_HEADER* header) {
  zkhandle handle = 0;
  if (ZKRESULT r = zkLogOpen(pi, &handle)) return r;
  const ZKRESULT r = nwWriteMirrorHeader(handle, header);
  zkLogClose(handle);
  return r;
}

bool HasNssEntry(const std::uint8_t* sector) {
  for (std::uint32_t i = 0; i < 4; ++i)
    if (sector[kTableOffset + 16 * i + 4] == kNwNssType) return true;
  return false;
}

}  // namespace

PI* nwFindPartitionById(std::uint32_t id) {
  DRIVE_INFO* disk = nullptr;
  if (id == 0 || zkGetDiskList(&disk) != ZK_OK) return nullptr;
  for (; disk; disk = disk->next)
    for (PI* p = disk->firstPi; p; p = p->next)
      if (p->fsCode == FS_NETWARE && p->serial == id) return p;
  return nullptr;
}

void nwDosDateTime(std::time_t t, std::uint16_t* date, std::uint16_t* time) {
  std::tm utc{};
  gmtime_r(&t, &utc);
  const int year = utc.tm_year + 1900 < 1980 ? 0 : utc.tm_year + 1900 - 1980;
  const int second = utc.tm_sec > 58 ? 58 : utc.tm_sec;
  *date = static_cast<std::uint16_t>((year << 9) | ((utc.tm_mon + 1) << 5) | utc.tm_mday);
  *time = static_cast<std::uint16_t>((utc.tm_hour << 11) | (utc.tm_min << 5) | (second / 2));
}

ZKRESULT nwLargestPartitionId(std::uint32_t* out) {
  *out = 0;
  DRIVE_INFO* disk = nullptr;
  if (ZKRESULT r = zkGetDiskList(&disk)) return r;
  for (; disk; disk = disk->next)
    for (const PI* p = disk->firstPi; p; p = p->next)
      if (p->fsCode == FS_NETWARE && p->serial > *out) *out = p->serial;
  return ZK_OK;
}

std::uint32_t nwNewPartitionId(std::time_t t) {
  const bool fromClock = t == 0;
  if (fromClock) t = std::time(nullptr);
  std::uint16_t date = 0, time = 0;
  nwDosDateTime(t, &date, &time);
  std::uint32_t id = (std::uint32_t{date} << 16) | time;
  if (!fromClock) return id;
  std::uint32_t largest = 0;
  if (nwLargestPartitionId(&largest) != ZK_OK) largest = 0;
  if (g_lastClockId > largest) largest = g_lastClockId;
  // An id at the top of the range cannot be raised further: the clock's id stays.
  if (largest != 0 && largest <= 0xFFFFFFFFu - kIdGap && std::uint64_t{largest} + kIdGap - 1 >= id)
    id = largest + kIdGap;
  g_lastClockId = id;
  return id;
}

ZKRESULT nwJoinMirrorSet(PI* source, PI* target) {
  if (!source || !target) return ERR_INVALID_PARAMETER;
  NW_MIRROR_HEADER list{}, own{};
  if (ZKRESULT r = ReadMirror(source, &list)) return r;
  if (ZKRESULT r = ReadMirror(target, &own)) return r;
  const std::uint32_t id = own.partitionId;
  std::uint32_t k = kNwMaxMirrorMembers;
  for (std::uint32_t i = 0; i < kNwMaxMirrorMembers && k == kNwMaxMirrorMembers; ++i)
    if (list.members[i] == id) k = i;
  for (std::uint32_t i = 0; i < kNwMaxMirrorMembers && k == kNwMaxMirrorMembers; ++i)
    if (list.members[i] == 0) k = i;
  // A full list has no room for the partition: it does not join, and says so.
  if (k == kNwMaxMirrorMembers) return ERR_NW_BAD_MIRROR_INFO;
  list.members[k] = id;

  // Every member up to k is found and read first, so that a set is never left half joined.
  struct MEMBER {
    PI* pi;
    NW_MIRROR_HEADER header;
  };
  std::vector<MEMBER> members;
  for (std::uint32_t i = 0; i <= k; ++i) {
    PI* pi = i == k ? target : nwFindPartitionById(list.members[i]);
    if (!pi) return ERR_NW_BAD_MIRROR_INFO;
    MEMBER m{pi, {}};
    if (ZKRESULT r = ReadMirror(pi, &m.header)) return r;
    members.push_back(m);
  }
  for (std::uint32_t i = 0; i <= k; ++i) {
    MEMBER& m = members[i];
    std::memcpy(m.header.members, list.members, sizeof(list.members));
    if (ZKRESULT r = WriteMirror(m.pi, &m.header)) return r;
    m.pi->flags2 &= ~(PI_FLAG2_NW_MIRRORED | PI_FLAG2_NW_MIRROR_COPY);
    const bool primary = i == 0 && list.members[0] == m.header.partitionId;
    m.pi->flags2 |= primary ? PI_FLAG2_NW_MIRRORED : PI_FLAG2_NW_MIRROR_COPY;
  }
  return ZK_OK;
}

ZKRESULT nwLeaveMirrorSet(PI* pi) {
  if (!pi) return ERR_INVALID_PARAMETER;
  NW_MIRROR_HEADER own{};
  const ZKRESULT read = ReadMirror(pi, &own);
  if (read == ERR_NW_BAD_MIRROR_INFO) return ZK_OK;  // no MIRROR00 header: no set to leave
  if (read != ZK_OK) return read;
  const std::uint32_t id = own.partitionId;
  struct MEMBER {
    PI* pi;
    NW_MIRROR_HEADER header;
  };
  std::vector<MEMBER> members;
  for (std::uint32_t i = 0; i < kNwMaxMirrorMembers && own.members[i] != 0; ++i) {
    if (own.members[i] == id) continue;
    // A member on a disk that is not open keeps its list: nothing can reach it.
    PI* member = nwFindPartitionById(own.members[i]);
    if (!member || member == pi) continue;
    MEMBER m{member, {}};
    if (ZKRESULT r = ReadMirror(member, &m.header)) return r;
    members.push_back(m);
  }
  for (MEMBER& m : members) {
    std::uint32_t kept[kNwMaxMirrorMembers] = {};
    std::uint32_t n = 0;
    bool listed = false;
    for (std::uint32_t i = 0; i < kNwMaxMirrorMembers; ++i) {
      if (m.header.members[i] == id) listed = true;
      else if (m.header.members[i] != 0) kept[n++] = m.header.members[i];
    }
    if (listed) {
      for (std::uint32_t i = 0; i < kNwMaxMirrorMembers; ++i) m.header.members[i] = kept[i];
      if (ZKRESULT r = WriteMirror(m.pi, &m.header)) return r;
    }
    m.pi->flags2 &= ~(PI_FLAG2_NW_MIRRORED | PI_FLAG2_NW_MIRROR_COPY);
    if (n >= 2) m.pi->flags2 |= kept[0] == m.header.partitionId ? PI_FLAG2_NW_MIRRORED : PI_FLAG2_NW_MIRROR_COPY;
  }
  pi->flags2 &= ~(PI_FLAG2_NW_MIRRORED | PI_FLAG2_NW_MIRROR_COPY);
  return ZK_OK;
}

ZKRESULT nwUpdateNssMediaExpand(PI* pi, std::uint32_t oldSize) {
  if (!pi || oldSize == 0) return ERR_INVALID_PARAMETER;
  if (pi->typeByte != kNwNssType) return ZK_OK;
  std::uint8_t mbr[kNwSectorSize];
  if (ZKRESULT r = phyRead(pi->disk, 0, mbr, 1)) return r;
  // The disk's table must name the partition's type, and partition sector 1, which keeps a copy of
  // it, must hold one: anything else is not the layout these sectors are known to have, and is
  // left as it is (said in the trace; the partition itself is whole without these copies).
  if (!HasNssEntry(mbr) || oldSize <= 8 || oldSize > pi->sectorCount) {
    DbgPrint("nwUpdateNssMediaExpand: no NSS table entry on the disk\n");
    return ZK_OK;
  }
  zkhandle handle = 0;
  if (ZKRESULT r = zkLogOpen(pi, &handle)) return r;
  std::uint8_t sector[kNwSectorSize];
  ZKRESULT r = zkLogRead(handle, 1, sector, 1);
  if (r == ZK_OK && !HasNssEntry(sector)) {
    DbgPrint("nwUpdateNssMediaExpand: partition sector 1 holds no table copy\n");
    zkLogClose(handle);
    return ZK_OK;
  }
  std::uint8_t copy[kNwSectorSize];
  if (r == ZK_OK) r = zkLogRead(handle, oldSize - 8, copy, 1);
  if (r == ZK_OK) r = zkLogWrite(handle, 1, mbr, 1);
  if (r == ZK_OK) {
    std::memcpy(copy + kTableCopyOffset, mbr + kTableOffset, kTableBytes);
    r = zkLogWrite(handle, oldSize - 8, copy, 1);
  }
  if (r == ZK_OK && pi->sectorCount > oldSize) {
    NW_NSS_EXPAND record{};
    std::memcpy(record.text, kNwNssExpandText, 16);
    std::memcpy(record.trailer, kNwNssExpandText, 16);
    const std::uint32_t added = pi->sectorCount - oldSize;
    record.bytesPerSector = kNwSectorSize;
    record.sectorsAdded = added;
    record.bytesAdded = added * kNwSectorSize;
    record.value512 = 512;
    r = zkLogWrite(handle, pi->sectorCount - 1, &record, 1);
  }
  zkLogClose(handle);
  if (r != ZK_OK) DbgPrint("nwUpdateNssMediaExpand: %lu\n", r);
  return r;
}
