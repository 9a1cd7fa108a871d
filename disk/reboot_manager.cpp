/*
 * Keeps a linked list of partition changes that the running system has not picked up, from which
 * the reason for a restart is told. A notification looks for records at the same disk and start
 * sector and then cancels them, adds a kind bit to one, or appends a new one. A record follows its
 * partition when that moves, so later notifications must give the new start sector. Changes on
 * remote disks are dropped before any lookup.
 */
#include "disk/reboot_manager.h"

#include <cstring>
#include <string>

#include "disk/disk_switches.h"
#include "disk/drive_info.h"
#include "disk/engine_texts.h"
#include "disk/os_glue.h"
#include "disk/partition_handles.h"
#include "foundation/debug_log.h"
#include "foundation/msg_table.h"

namespace {

// Null until the first GetRebootManager call and again after DeleteRebootManager, so the next call
// starts with an empty list.
REBOOT_MANAGER* g_manager = nullptr;

bool Ignored(std::uint32_t disk) { return IsDiskRemote(disk); }

void LogCall(const char* name, std::uint32_t disk, std::uint32_t start) {
  DbgPrint("REBOOT_MANAGER::%s (Disk = %d StartSector = %d)\n", name, static_cast<std::int32_t>(disk),
           static_cast<std::int32_t>(start));
}

void LogRedundant(const char* name) { DbgPrint("REBOOT_MANAGER::%s - Redundant call ignored\n", name); }

}  // namespace

REBOOT_MANAGER* GetRebootManager() {
  if (!g_manager) g_manager = new REBOOT_MANAGER;
  return g_manager;
}

void DeleteRebootManager() {
  delete g_manager;
  g_manager = nullptr;
}

REBOOT_MANAGER::~REBOOT_MANAGER() {
  while (head_) {
    CHANGE* c = head_;
    head_ = c->next;
    delete c;
  }
}

bool REBOOT_MANAGER::Append(std::uint32_t kind, std::uint32_t disk, std::uint32_t start, std::uint32_t oldStart,
                            std::uint32_t key, std::uint32_t value) {
  CHANGE* c = new CHANGE;
  if (!c) return false;
  c->kind = kind;
  c->disk = disk;
  c->start = start;
  c->oldStart = oldStart;
  c->key = key;
  c->value = value;
  // Walks the links rather than the nodes, so an empty list needs no special case. Adding at the
  // tail keeps the reason text in the order of the notifications.
  CHANGE** at = &head_;
  while (*at) at = &(*at)->next;
  *at = c;
  return true;
}

void REBOOT_MANAGER::Remove(CHANGE* c) {
  for (CHANGE** at = &head_; *at; at = &(*at)->next) {
    if (*at != c) continue;
    *at = c->next;
    delete c;
    return;
  }
}

// Returns the first record with at least one of the given bits; other bits in its kind do not
// matter.
REBOOT_MANAGER::CHANGE* REBOOT_MANAGER::FindMatch(std::uint32_t disk, std::uint32_t start, std::uint32_t bits) const {
  for (CHANGE* c = head_; c; c = c->next)
    if (c->disk == disk && c->start == start && (c->kind & bits)) return c;
  return nullptr;
}

// Compares the whole kind, unlike FindMatch: a record of kind 0x14 (moved and hidden) is not found
// when 0x4 is asked for. With keyMatters false the drive letter is not compared.
REBOOT_MANAGER::CHANGE* REBOOT_MANAGER::FindExact(std::uint32_t kind, std::uint32_t disk, std::uint32_t start,
                                                  std::uint32_t key, bool keyMatters) const {
  for (CHANGE* c = head_; c; c = c->next)
    if (c->kind == kind && c->disk == disk && c->start == start && (!keyMatters || c->key == key)) return c;
  return nullptr;
}

void REBOOT_MANAGER::PartitionCreated(std::uint32_t disk, std::uint32_t start, std::uint32_t value) {
  if (Ignored(disk)) return;
  LogCall("PartitionCreated", disk, start);
  if (FindExact(REBOOT_CHANGE_CREATED, disk, start, 0, false)) return LogRedundant("PartitionCreated");
  Append(REBOOT_CHANGE_CREATED, disk, start, start, 0, value);
}

void REBOOT_MANAGER::PartitionDeleted(std::uint32_t disk, std::uint32_t start, std::uint32_t key, std::uint32_t value) {
  if (Ignored(disk)) return;
  LogCall("PartitionDeleted", disk, start);
  // An unhide followed by a create leaves two records for one place, so the search starts again
  // from the head until none is left.
  while (CHANGE* c = FindMatch(disk, start, REBOOT_CHANGE_CREATED | REBOOT_CHANGE_UNHIDDEN)) {
    DbgPrint("REBOOT_MANAGER::PartitionDeleted - cancelled out previous create or unhide\n");
    Remove(c);
  }
  // The system still knows the state before the move or hide, so the record stays and the delete
  // becomes one more bit of it.
  if (CHANGE* c = FindMatch(disk, start, REBOOT_CHANGE_MOVED | REBOOT_CHANGE_HIDDEN)) {
    c->kind |= REBOOT_CHANGE_DELETED;
    return;
  }
  if (key == 0) return;
  if (FindExact(REBOOT_CHANGE_DELETED, disk, start, key, true)) return LogRedundant("PartitionDeleted");
  Append(REBOOT_CHANGE_DELETED, disk, start, start, key, value);
}

void REBOOT_MANAGER::PartitionHidden(std::uint32_t disk, std::uint32_t start, std::uint32_t key, std::uint32_t value) {
  if (Ignored(disk)) return;
  LogCall("PartitionHidden", disk, start);
  // After an unhide, the hide restores what the system already sees; a partition created since
  // then was never seen. Either way nothing remains to report.
  if (CHANGE* c = FindMatch(disk, start, REBOOT_CHANGE_CREATED | REBOOT_CHANGE_UNHIDDEN)) {
    DbgPrint("REBOOT_MANAGER::PartitionHidden - cancelled out previous create or unhide\n");
    Remove(c);
    return;
  }
  if (CHANGE* c = FindMatch(disk, start, REBOOT_CHANGE_MOVED)) {
    if (c->kind & REBOOT_CHANGE_UNHIDDEN) c->kind &= ~REBOOT_CHANGE_UNHIDDEN;
    else c->kind |= REBOOT_CHANGE_HIDDEN;
    return;
  }
  if (FindExact(REBOOT_CHANGE_HIDDEN, disk, start, key, true)) return LogRedundant("PartitionHidden");
  Append(REBOOT_CHANGE_HIDDEN, disk, start, start, key, value);
}

void REBOOT_MANAGER::PartitionUnhidden(std::uint32_t disk, std::uint32_t start, std::uint32_t value) {
  if (Ignored(disk)) return;
  LogCall("PartitionUnhidden", disk, start);
  if (CHANGE* c = FindExact(REBOOT_CHANGE_HIDDEN, disk, start, 0, false)) {
    DbgPrint("REBOOT_MANAGER::PartitionUnhidden - cancelled out previous hide\n");
    Remove(c);
    return;
  }
  // For a moved partition only the bit changes: kind 0x14 becomes 0x10 here, and the move remains
  // to be reported.
  if (CHANGE* c = FindMatch(disk, start, REBOOT_CHANGE_MOVED)) {
    if (c->kind & REBOOT_CHANGE_HIDDEN) c->kind &= ~REBOOT_CHANGE_HIDDEN;
    else c->kind |= REBOOT_CHANGE_UNHIDDEN;
    return;
  }
  if (FindExact(REBOOT_CHANGE_UNHIDDEN, disk, start, 0, false)) return LogRedundant("PartitionUnhidden");
  // The pending create already covers a partition that the system has not seen, so no unhide is
  // added.
  if (FindExact(REBOOT_CHANGE_CREATED, disk, start, 0, false)) return;
  Append(REBOOT_CHANGE_UNHIDDEN, disk, start, start, 0, value);
}

void REBOOT_MANAGER::PartitionMoved(std::uint32_t disk, std::uint32_t oldStart, std::uint32_t newStart,
                                    std::uint32_t key, std::uint32_t value) {
  if (Ignored(disk)) return;
  LogCall("PartitionMoved", disk, oldStart);
  // Looks for a move back to the origin: after 100 to 200, a move from 200 to 100 finds start 200
  // and oldStart 100. A pure move then vanishes, while other bits keep the record at its old
  // place.
  for (CHANGE* c = head_; c; c = c->next) {
    if (c->disk != disk || c->start != oldStart || c->oldStart != newStart) continue;
    DbgPrint("REBOOT_MANAGER::PartitionMoved - Moved back to original position\n");
    if (c->kind == REBOOT_CHANGE_MOVED) {
      Remove(c);
    } else {
      c->start = newStart;
      c->kind &= ~REBOOT_CHANGE_MOVED;
    }
    return;
  }
  // Otherwise the record follows the partition and keeps its oldStart, so 100 to 200 to 300 ends
  // as one move from 100 to 300. This must run second, since it would also match a move back and
  // leave a move from 100 to 100.
  for (CHANGE* c = head_; c; c = c->next) {
    if (c->disk != disk || c->start != oldStart) continue;
    c->start = newStart;
    c->kind |= REBOOT_CHANGE_MOVED;
    return;
  }
  if (key == 0 || (GetOsVersionMask() & 0xFF) == 0) return;
  for (CHANGE* c = head_; c; c = c->next)
    if (c->kind == REBOOT_CHANGE_MOVED && c->disk == disk && c->start == newStart && c->oldStart == oldStart)
      return LogRedundant("PartitionMoved");
  Append(REBOOT_CHANGE_MOVED, disk, newStart, oldStart, 0, value);
  DbgPrint("REBOOT_MANAGER::PartitionMoved (Disk = %d OldStartSector = %d, NewStartSector = %d)\n",
           static_cast<std::int32_t>(disk), static_cast<std::int32_t>(oldStart), static_cast<std::int32_t>(newStart));
}

void REBOOT_MANAGER::PartitionUnsafe(std::uint32_t disk, std::uint32_t start, std::uint32_t value) {
  if (Ignored(disk)) return;
  LogCall("PartitionUnsafe", disk, start);
  // Every record has at least one bit set, so the full mask finds any record at this place.
  if (CHANGE* c = FindMatch(disk, start, 0xFFFFFFFFu)) {
    c->kind |= REBOOT_CHANGE_UNSAFE;
    return;
  }
  Append(REBOOT_CHANGE_UNSAFE, disk, start, start, 0, value);
}

void REBOOT_MANAGER::VolSetChanged(std::uint32_t disk, std::uint32_t start, std::uint32_t value) {
  if (Ignored(disk)) return;
  DbgPrint("REBOOT_MANAGER::VolSetChanged (Disk = %d StartSector = %d)\n", static_cast<std::int32_t>(disk),
           static_cast<std::int32_t>(start));
  if (FindMatch(disk, start, REBOOT_CHANGE_VOLSET)) {
    DbgPrint("REBOOT_MANAGER::VolSetChanged - Redundant call ignored\n");
    return;
  }
  if (CHANGE* c = FindMatch(disk, start, 0xFFFFFFFFu)) {
    c->kind |= REBOOT_CHANGE_VOLSET;
    return;
  }
  Append(REBOOT_CHANGE_VOLSET, disk, start, start, 0, value);
}

bool REBOOT_MANAGER::IsPartitionChanged(std::uint32_t disk, std::uint32_t start) const {
  return FindMatch(disk, start, REBOOT_CHANGE_CREATED | REBOOT_CHANGE_UNHIDDEN) != nullptr;
}

char* REBOOT_MANAGER::GetReasonText() const {
  void* block = nullptr;
  if (zkGetMemory(kRebootReasonTextSize, &block) != ZK_OK || !block) return nullptr;
  char* text = static_cast<char*>(block);
  text[0] = 0;
  std::size_t used = 0;
  MSG_TABLE* table = DiskMessageTable();
  auto append = [&](const char* line) {
    if (!line) return;
    const std::size_t n = std::strlen(line);
    if (used + n > kRebootReasonTextSize - 1) return;  // a line that does not fit is left off
    // The terminator is copied too but not counted, so the next line overwrites it. With 2040
    // bytes used, a line of 7 characters still fits and one of 8 does not.
    std::memcpy(text + used, line, n + 1);
    used += n;
  };
  for (const CHANGE* c = head_; c; c = c->next) {
    // Twelve bytes hold the ten digits of the largest 32-bit number and the terminator. Disks
    // count from 0 inside and from 1 in the text.
    char disk[12], start[12], old[12];
    FormatUlong(disk, c->disk + 1);
    FormatUlong(start, c->start);
    FormatUlong(old, c->oldStart);
    const char letter[2] = {static_cast<char>(c->key), 0};
    const bool keyed = c->key != 0;
    // The bits are tested one by one because a record can carry several changes, each with its own
    // line.
    if (c->kind & REBOOT_CHANGE_UNSAFE)
      append(keyed ? table->FormatMessage(601, letter, disk, start) : table->FormatMessage(602, disk, start));
    if (c->kind & REBOOT_CHANGE_CREATED) append(table->FormatMessage(305, disk, old));
    if (c->kind & REBOOT_CHANGE_MOVED)
      append(keyed ? table->FormatMessage(341, letter, disk, old, start) : table->FormatMessage(342, disk, old, start));
    if (c->kind & REBOOT_CHANGE_HIDDEN)
      append(keyed ? table->FormatMessage(331, letter, disk, start) : table->FormatMessage(332, disk, start));
    if (c->kind & REBOOT_CHANGE_UNHIDDEN) append(table->FormatMessage(600, disk, start));
    if (c->kind & REBOOT_CHANGE_DELETED)
      append(keyed ? table->FormatMessage(307, letter, disk, start) : table->FormatMessage(308, disk, start));
    if (c->kind & REBOOT_CHANGE_VOLSET) append(table->FormatMessage(603, disk, start));
  }
  return text;
}

void REBOOT_MANAGER::Reboot() {
  if (DiskSwitchIsSet(SW_NRB)) return;
  rebooting_ = 1;
  zkReboot(DiskMessageTable()->GetString(481));
}
