/*
 * Turns the disk and partition numbers of the command line into the engine's records, and records
 * back into the numbers shown. A DISK:N text is checked for form, its disk is looked up in the
 * engine's list, and that disk's records are walked from the first until one has the wanted host
 * number. Logical numbers come from a running count along that walk, so a walk must start at the
 * first record with the count at 0.
 */
#include "partition_argument.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "disk/drive_info.h"
#include "disk/pi.h"
#include "engine/operations/engine.h"
#include "engine/operations/partition_lookup.h"

namespace zkengine {

namespace {

bool ParseUnsigned(const std::string& text, unsigned* out) {
  // At most nine digits keeps the value at 999999999 or less, so it fits 32 bits. The digit test
  // refuses the signs and leading blanks that strtoul would accept.
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  if (out) *out = static_cast<unsigned>(std::strtoul(text.c_str(), nullptr, 10));
  return true;
}

}  // namespace

// The engine counts its disks from 0; people and the host's tools count them from 1.
unsigned UserDiskNumber(const DRIVE_INFO* disk) { return static_cast<unsigned>(disk->diskNumber) + 1; }

DRIVE_INFO* FindUserDisk(unsigned number) {
  DRIVE_INFO* disk = nullptr;
  if (number == 0 || enGetDiskList(&disk) != ZK_OK) return nullptr;
  for (; disk; disk = GetNextDisk(disk))
    if (UserDiskNumber(disk) == number) return disk;
  return nullptr;
}

bool ParsePartitionArgument(const std::string& text, unsigned* disk, unsigned* number) {
  const auto colon = text.find(':');
  if (colon == std::string::npos) return false;
  unsigned d = 0, n = 0;
  // The split is at the first colon, so "1:2:3" leaves "2:3", which fails the digit test.
  if (!ParseUnsigned(text.substr(0, colon), &d) || !ParseUnsigned(text.substr(colon + 1), &n) || d == 0 || n == 0)
    return false;
  if (disk) *disk = d;
  if (number) *number = n;
  return true;
}

std::string BadPartitionArgument(const std::string& text) {
  return "a partition is DISK:N, the disk and the partition counted from 1 as `zkengine list` shows them "
         "(1:1 is the first partition of the first disk), not " + text;
}

std::string HostPartitionNumber(const PI* pi, unsigned* logicals) {
  const std::int32_t kind = GetPiKind(pi);
  // The first logical partition gets 5 and leaves the count at 1, the next gets 6.
  if (kind == PI_KIND_LOGICAL) return std::to_string(5 + (*logicals)++);
  if ((kind == PI_KIND_PRIMARY || kind == PI_KIND_EXTENDED) && pi->slot < 4) return std::to_string(pi->slot + 1);
  return "-";
}

ZKRESULT FindPartitionArgument(const std::string& text, PI** out) {
  *out = nullptr;
  unsigned diskNumber = 0, number = 0;
  if (!ParsePartitionArgument(text, &diskNumber, &number)) {
    std::fprintf(stderr, "zkengine: %s\n", BadPartitionArgument(text).c_str());
    return ERR_INVALID_PARAMETER;
  }
  DRIVE_INFO* disk = FindUserDisk(diskNumber);
  if (!disk) {
    std::fprintf(stderr, "zkengine: there is no disk %u (disks count from 1; zkengine list shows them)\n", diskNumber);
    return ERR_INVALID_PARAMETER;
  }
  unsigned logicals = 0;
  const std::string wanted = std::to_string(number);
  for (PI* pi = disk->firstPi; pi; pi = pi->next) {
    // Called for each record up to the match, since the call itself advances the logical count.
    if (HostPartitionNumber(pi, &logicals) == wanted) {
      *out = pi;
      return ZK_OK;
    }
  }
  std::fprintf(stderr, "zkengine: disk %u has no partition %u (zkengine list shows the partitions)\n", diskNumber,
               number);
  return ERR_INVALID_PARAMETER;
}

DRIVE_INFO* FindDiskArgument(long number, std::uint32_t* place) {
  DRIVE_INFO* d = nullptr;
  enGetDiskList(&d);
  // The place is the position in the list, counted apart from the disk number that is compared.
  for (std::uint32_t n = 1; d; d = GetNextDisk(d), ++n)
    if (static_cast<long>(UserDiskNumber(d)) == number) {
      *place = n;
      return d;
    }
  std::fprintf(stderr, "zkengine: there is no disk %ld (disks count from 1; zkengine list shows them)\n", number);
  return nullptr;
}

std::uint32_t GlobalPartitionNumber(const PI* wanted) {
  const std::uint32_t count = 4096;
  for (std::uint32_t n = 1; n < count; ++n) {
    PI* pi = nullptr;
    if (FindPartitionByIndex(n, &pi) != ZK_OK || !pi) return 0;
    // Compared by address, so the record must be the engine's own, not a copy.
    if (pi == wanted) return n;
  }
  return 0;
}

}  // namespace zkengine
