/*
 * Keeps sectors written during a table repair in memory, by disk unit and sector number, until
 * they are written out or dropped. A TABLE_REPAIR_AT_OPEN object names the disk under repair;
 * while it lives, HoldTableRepairWrite takes that disk's writes, and OverlayTableRepairs patches
 * them into what is read. WriteHeldTableRepairs later sends them to the disk. One mutex guards the
 * shared state and must not be held across a disk write, which comes back into these functions.
 */
#include "disk/held_table_repairs.h"

#include <array>
#include <cstring>
#include <map>
#include <mutex>

#include "disk/drive_info.h"
#include "disk/phy_io.h"
#include "foundation/debug_log.h"

namespace {

using SECTOR = std::array<std::uint8_t, kSectorSize>;

struct STATE {
  std::mutex lock;
  bool hold = false;
  // Compared with the disk of a write, never dereferenced. There is one slot, so one disk at a
  // time can be under repair.
  const DRIVE_INFO* repairing = nullptr;
  // unit -> sector -> its bytes as the repair left them
  std::map<std::uint32_t, std::map<std::uint32_t, SECTOR>> held;
};

STATE& State() {
  static STATE state;
  return state;
}

}  // namespace

// Affects only repairs begun afterwards: one under way goes on holding, and sectors already held
// stay.
void HoldTableRepairsAtOpen(bool hold) {
  std::lock_guard<std::mutex> guard(State().lock);
  State().hold = hold;
}

TABLE_REPAIR_AT_OPEN::TABLE_REPAIR_AT_OPEN(DRIVE_INFO* disk) {
  STATE& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  // A disk the engine may not write keeps failing the repair's writes, as it always did; a remote
  // disk has no unit of its own to key the held sectors by.
  if (!s.hold || !disk || (disk->flags & DRIVE_FLAG_REMOTE) || !LocalDiskWritable(disk)) return;
  s.repairing = disk;
  holding_ = true;
}

TABLE_REPAIR_AT_OPEN::~TABLE_REPAIR_AT_OPEN() {
  // An object that held nothing must not clear the mark another one set. The held sectors outlive
  // this object.
  if (!holding_) return;
  std::lock_guard<std::mutex> guard(State().lock);
  State().repairing = nullptr;
}

bool HoldTableRepairWrite(const DRIVE_INFO* disk, std::uint32_t first, const void* buffer, std::uint32_t count) {
  STATE& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  // False tells the caller that nothing was kept and the write is still its own to do.
  if (!disk || disk != s.repairing) return false;
  // A sector repaired twice keeps only its latest bytes.
  auto& sectors = s.held[disk->unit];
  const auto* in = static_cast<const std::uint8_t*>(buffer);
  for (std::uint32_t i = 0; i < count; ++i)
    std::memcpy(sectors[first + i].data(), in + std::size_t{i} * kSectorSize, kSectorSize);
  DbgPrint("Table repair of %u sectors at %lu on disk %u held until the command's work\n", count, first,
           disk->diskNumber);
  return true;
}

void OverlayTableRepairs(const DRIVE_INFO* disk, std::uint32_t first, void* buffer, std::uint32_t count) {
  STATE& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  if (!disk || s.held.empty()) return;
  const auto found = s.held.find(disk->unit);
  if (found == s.held.end()) return;
  auto* out = static_cast<std::uint8_t*>(buffer);
  // In 64 bits, so a range that reaches the last 32-bit sector number does not wrap to a small
  // end.
  const std::uint64_t end = std::uint64_t{first} + count;
  // The map is sorted, so only held sectors inside the range are visited. For a read of 8 sectors
  // from 60, held sector 63 lands at byte 3 x 512 = 1536.
  for (auto it = found->second.lower_bound(first); it != found->second.end() && it->first < end; ++it)
    std::memcpy(out + std::size_t{it->first - first} * kSectorSize, it->second.data(), kSectorSize);
}

bool TableRepairHeldIn(const DRIVE_INFO* disk, std::uint32_t first, std::uint32_t count) {
  STATE& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  if (!disk || s.held.empty()) return false;
  const auto found = s.held.find(disk->unit);
  if (found == s.held.end()) return false;
  const auto it = found->second.lower_bound(first);
  return it != found->second.end() && it->first < std::uint64_t{first} + count;
}

ZKRESULT WriteHeldTableRepairs(DRIVE_INFO* disk) {
  std::map<std::uint32_t, SECTOR> sectors;
  {
    STATE& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    // During the repair itself the writes would only be held again, so nothing is flushed yet.
    if (!disk || s.held.empty() || disk == s.repairing) return ZK_OK;
    const auto found = s.held.find(disk->unit);
    if (found == s.held.end()) return ZK_OK;
    // Taken out first: the writes below go through the disk layer, which asks here again.
    sectors = std::move(found->second);
    s.held.erase(found);
  }
  DbgPrint("Writing the %u table sectors repaired at the open of disk %u\n",
           static_cast<std::uint32_t>(sectors.size()), disk->diskNumber);
  // Each sector is erased once written, so after a failure the map holds exactly the failed sector
  // and those after it.
  for (auto it = sectors.begin(); it != sectors.end(); it = sectors.erase(it)) {
    if (ZKRESULT r = phyWrite(disk, it->first, it->second.data(), 1)) {
      std::lock_guard<std::mutex> guard(State().lock);
      // merge keeps entries already present, so a newer repair held in the meantime wins over the
      // older bytes put back here.
      State().held[disk->unit].merge(sectors);
      return r;
    }
  }
  return ZK_OK;
}

ZKRESULT WriteAllHeldTableRepairs() {
  // One disk's failure does not stop the others; the first error is the one returned.
  ZKRESULT result = ZK_OK;
  for (DRIVE_INFO* disk = DiskListHead(); disk; disk = disk->next)
    if (ZKRESULT r = WriteHeldTableRepairs(disk); r && !result) result = r;
  // Repairs of a disk no longer in the list have nowhere to go.
  DropHeldTableRepairs();
  return result;
}

void DropHeldTableRepairs(std::uint32_t* dropped) {
  STATE& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  // Counts disk units, not sectors, and must be taken before the clear.
  if (dropped) *dropped = static_cast<std::uint32_t>(s.held.size());
  for (const auto& [unit, sectors] : s.held)
    DbgPrint("The %u table sectors repaired at the open of unit %u are not written\n",
             static_cast<std::uint32_t>(sectors.size()), unit);
  s.held.clear();
}
