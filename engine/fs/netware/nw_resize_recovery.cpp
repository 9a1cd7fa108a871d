#include "engine/fs/netware/nw_resize_recovery.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "disk/disk_upcalls.h"
#include "disk/netware_resize_marker.h"
#include "disk/move_marker.h"
#include "disk/partition_handles.h"
#include "disk/partition_tables.h"
#include "disk/pi.h"
#include "engine/fs/netware/nw_headers.h"
#include "engine/fs/netware/nw_redir.h"
#include "engine/fs/netware/nw_spread_switch.h"
#include "foundation/debug_log.h"
#include "foundation/endian.h"

std::uint32_t nwHomesCrc(const RedirectTable& table, std::int32_t shift) {
  std::vector<std::uint32_t> homes;
  for (std::uint32_t i = 0; i < table.getEntries(); ++i) {
    const std::uint32_t v = table.getEntry(i);
    if (RedirectTable::IsRedirected(v)) homes.push_back(static_cast<std::uint32_t>(std::int64_t{v} + shift));
  }
  std::sort(homes.begin(), homes.end());
  std::vector<std::uint8_t> bytes(homes.size() * 4);
  for (std::size_t i = 0; i < homes.size(); ++i) zk::StoreLE32(bytes.data() + 4 * i, homes[i]);
  return MoveMarkerCrc(bytes.data(), bytes.size());
}

namespace {
std::string g_refusal;
}  // namespace

const char* nwRecoveryRefusal() { return g_refusal.c_str(); }
void nwSetRecoveryRefusal(const char* text) { g_refusal = text ? text : ""; }

ZKRESULT nwRecoverInterruptedResize(PI* pi, bool* recovered) {
  *recovered = false;
  g_refusal.clear();
  NW_RESIZE_RECORD record;
  if (pi->startSector > 0xFFFFFFFFu || !FindNwResizeRecord(pi->disk, static_cast<std::uint32_t>(pi->startSector),
                                                           pi->sectorCount, &record))
    return ZK_OK;
  // A type that would hide the partition or take it for something else (empty, the work-under-way
  // type itself, an extended partition) is not given back: the partition stays marked.
  switch (record.oldType) {
    case 0x00: case 0x3C: case 0x05: case 0x0F: case 0x85:
      DbgPrint("nwRecoverInterruptedResize: recorded type %02X is not a partition's own; left marked\n",
               static_cast<std::uint32_t>(record.oldType));
      return ZK_OK;
    default:
      break;
  }
  if (record.kind == kNwResizeKindEndKept) return nwRecoverEndKeptResize(pi, record, recovered);
  if (record.kind == kNwResizeKindSwitch) return nwRecoverSpreadSwitch(pi, record, recovered);
  if (record.kind == kNwResizeKindSwitchMember) return nwRecoverSwitchMember(pi, record, recovered);
  RedirectionArea area(pi, 0);
  if (area.loadHeader() != ZK_OK) return ZK_OK;
  const std::uint32_t size = area.getRedirectionAreaSize();
  const bool finish = size == record.newAreaSize;
  if (!finish && size != record.oldAreaSize) {
    DbgPrint("nwRecoverInterruptedResize: hot-fix area of %lu sectors is neither %lu nor %lu; left marked\n", size,
             record.oldAreaSize, record.newAreaSize);
    return ZK_OK;
  }
  // The definition table goes to the first sector of the data area the chosen area leaves, which
  // holds its copies inside the partition: a record that names another place is not followed (its
  // table would land on the headers, past the partition or wherever a wrapped sum points).
  const std::uint32_t dataStart = finish ? record.newDataStart : record.oldDataStart;
  if (std::uint64_t{dataStart} != std::uint64_t{area.getStartSector()} + size ||
      std::uint64_t{dataStart} + kNwVdtSectors[kNwHeaderCopies - 1] >= pi->sectorCount) {
    DbgPrint("nwRecoverInterruptedResize: data area start %lu does not follow the hot-fix area; left marked\n",
             dataStart);
    return ZK_OK;
  }
  if (finish && record.homeShift != 0) {
    // The homes moved with the header unless the cut came first; a table that matches neither
    // side is not guessed at.
    RedirectTable* table = nullptr;
    if (area.getRedirectTable(&table) != ZK_OK || !table) return ZK_OK;
    const std::uint32_t homes = nwHomesCrc(*table, 0);
    if (homes == record.homesBefore && homes != record.homesAfter) {
      // The shift is the distance between the two data starts, and the homes it gives are the
      // ones recorded: a record that says otherwise would move the homes anywhere.
      if (record.homeShift != std::int64_t{record.oldDataStart} - record.newDataStart ||
          nwHomesCrc(*table, record.homeShift) != record.homesAfter) {
        DbgPrint("nwRecoverInterruptedResize: the recorded shift does not give the recorded homes; left marked\n");
        return ZK_OK;
      }
      if (ZKRESULT r = area.shiftFrom(0, record.homeShift)) return r;
    } else if (homes != record.homesAfter) {
      DbgPrint("nwRecoverInterruptedResize: redirected homes match neither side; left marked\n");
      return ZK_OK;
    }
  }
  zkhandle handle = 0;
  if (ZKRESULT r = zkLogOpen(pi, &handle)) return r;
  ZKRESULT r = nwWriteVdt(handle, dataStart, finish ? record.newTable : record.oldTable);
  // Every header copy says what the chosen one says, and so does every table copy (a cut inside
  // their writes leaves them apart).
  if (r == ZK_OK) r = area.writeHeader();
  if (r == ZK_OK) r = area.rewriteTables();
  if (r == ZK_OK) {
    std::uint8_t zero[kNwResizeRecordSectors * 512] = {};
    r = zkLogWrite(handle, kNwResizeRecordSector, zero, kNwResizeRecordSectors);
  }
  zkLogClose(handle);
  if (r != ZK_OK) return r;
  if (ZKRESULT t = SetPartitionType(pi, record.oldType, FS_NETWARE)) return t;
  FreeNetWareSegmentInfo(pi);
  if (ZKRESULT t = CompleteNetWarePi(pi)) return t;
  DbgPrint("nwRecoverInterruptedResize: partition at %lu %s\n", pi->startSector,
           finish ? "finished with its new hot-fix area" : "put back to its old hot-fix area");
  *recovered = true;
  return ZK_OK;
}
