#include "partition_argument.h"

#include <cstdio>
#include <cstdlib>

#include "disk/drive_info.h"
#include "disk/pi.h"
#include "engine/operations/engine.h"
#include "engine/operations/partition_lookup.h"

namespace zkengine {

namespace {

bool ParseUnsigned(const std::string& text, unsigned* out) {
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  if (out) *out = static_cast<unsigned>(std::strtoul(text.c_str(), nullptr, 10));
  return true;
}

}  // namespace

bool ParsePartitionArgument(const std::string& text, unsigned* disk, unsigned* number) {
  const auto colon = text.find(':');
  if (colon == std::string::npos) return false;
  return ParseUnsigned(text.substr(0, colon), disk) && ParseUnsigned(text.substr(colon + 1), number);
}

std::string HostPartitionNumber(const PI* pi, unsigned* logicals) {
  const std::int32_t kind = GetPiKind(pi);
  if (kind == PI_KIND_LOGICAL) return std::to_string(5 + (*logicals)++);
  if ((kind == PI_KIND_PRIMARY || kind == PI_KIND_EXTENDED) && pi->slot < 4) return std::to_string(pi->slot + 1);
  return "-";
}

ZKRESULT FindPartitionArgument(const std::string& text, PI** out) {
  *out = nullptr;
  unsigned diskNumber = 0, number = 0;
  if (!ParsePartitionArgument(text, &diskNumber, &number)) return ERR_INVALID_PARAMETER;
  DRIVE_INFO* disk = nullptr;
  if (ZKRESULT r = enGetDiskList(&disk)) return r;
  for (; disk && disk->diskNumber != diskNumber; disk = GetNextDisk(disk)) {
  }
  if (!disk) {
    std::fprintf(stderr, "zkengine: there is no disk %u (zkengine list shows the disks)\n", diskNumber);
    return ERR_INVALID_PARAMETER;
  }
  unsigned logicals = 0;
  const std::string wanted = std::to_string(number);
  for (PI* pi = disk->firstPi; pi; pi = pi->next) {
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
  for (std::uint32_t n = 1; d; d = GetNextDisk(d), ++n)
    if (d->diskNumber == number) {
      *place = n;
      return d;
    }
  std::fprintf(stderr, "zkengine: there is no disk %ld (zkengine list shows the disks)\n", number);
  return nullptr;
}

std::uint32_t GlobalPartitionNumber(const PI* wanted) {
  const std::uint32_t count = 4096;
  for (std::uint32_t n = 1; n < count; ++n) {
    PI* pi = nullptr;
    if (FindPartitionByIndex(n, &pi) != ZK_OK || !pi) return 0;
    if (pi == wanted) return n;
  }
  return 0;
}

}  // namespace zkengine
