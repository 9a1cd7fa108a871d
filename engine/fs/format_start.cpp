#include "engine/fs/format_start.h"

#include <algorithm>

#include "disk/partition_tables.h"
#include "disk/phy_io.h"
#include "foundation/debug_log.h"

ZKRESULT GiveUpFormatSector(PI* pi, std::uint32_t offset) {
  if (!pi || !pi->disk) return ERR_INVALID_PARAMETER;
  const std::uint32_t sector = pi->startSector + offset;
  // A sector that holds one byte over and over (a new disk's zeros, or the wipe of a format cut
  // short) names no volume: overwriting it would cost an ordered write and its sync for nothing.
  std::uint8_t bytes[512];
  if (phyRead(pi->disk, sector, bytes, 1) == ZK_OK &&
      (bytes[0] == 0 || bytes[0] == kWipedSectorByte) &&
      std::all_of(bytes, bytes + sizeof(bytes), [&](std::uint8_t b) { return b == bytes[0]; }))
    return ZK_OK;
  const ZKRESULT r = WipeSector(pi->disk, sector);
  if (r) DbgPrint("\nFormat: sector %lu of the partition could not be overwritten (zkRet == %lu)", offset, r);
  return r;
}

ZKRESULT BeginFormatWrites(PI* pi) { return GiveUpFormatSector(pi, 0); }
