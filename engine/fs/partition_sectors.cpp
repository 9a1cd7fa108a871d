// Sector lists of a disk and of one of its partitions.
#include "engine/fs/partition_sectors.h"

ZKRESULT PartitionRelativeSectors(const PI* pi, const SECT_LIST& absolute, SECT_LIST* relative) {
  if (!pi || !relative) return ERR_INVALID_PARAMETER;
  for (std::uint32_t i = 0; i < absolute.GetCount(); ++i) {
    const std::uint32_t s = absolute.GetSector(i);
    if (s >= pi->startSector && s - pi->startSector < pi->sectorCount)
      if (ZKRESULT r = relative->Add(s - pi->startSector)) return r;
  }
  relative->Sort();
  return ZK_OK;
}
