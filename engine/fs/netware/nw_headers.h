// Reading and writing the copies of a NetWare partition's headers and volume definition table
// through an open partition handle, and the readers over a partition record that the disk layer
// and the imaging code call (they open and close a handle of their own).
#pragma once

#include <cstdint>

#include "disk/partition_handles.h"
#include "engine/fs/netware/nw_structures.h"

struct PI;

// The best HOTFIX00 copy at base + 32, 64, 96, 128 whole; *found false (sector zeroed) when no copy
// counts. A read error of any copy ends the search with that error.
ZKRESULT nwReadHotfixSector(zkhandle handle, std::uint8_t out[kNwSectorSize], bool* found, std::uint32_t base = 0);
// The best MIRROR00 copy at base + 33, 65, 97, 129, by the same rule.
ZKRESULT nwReadMirrorHeaderBest(zkhandle handle, std::uint8_t out[kNwSectorSize], bool* found,
                                std::uint32_t base = 0);
// Sector 0, and whether it carries the definition-sector marker.
ZKRESULT nwHasDefTable(zkhandle handle, std::uint8_t out[kNwSectorSize], bool* found);
// The merged volume definition table at data start + 32, 64, 96, 128 (ERR_NW_NO_VDT: none counts).
ZKRESULT nwReadVdt(zkhandle handle, std::uint32_t dataStart, std::uint8_t out[kNwSectorSize]);
// Writes the four table copies in order; the first failing write ends it.
ZKRESULT nwWriteVdt(zkhandle handle, std::uint32_t dataStart, const std::uint8_t table[kNwSectorSize]);
// Raises the update count and writes the four HOTFIX00 copies at base + 32, 64, 96, 128.
ZKRESULT nwWriteHotfixHeader(zkhandle handle, RedirectInfoTable* header, std::uint32_t base = 0);
// Raises both counters and writes the four MIRROR00 copies.
ZKRESULT nwWriteMirrorHeader(zkhandle handle, NW_MIRROR_HEADER* header);
// The data start of the partition behind the handle (the HOTFIX00 area size, else 32 when sector 0
// carries the marker and a size) and its merged volume definition table.
ZKRESULT nwReadVdtOfHandle(zkhandle handle, std::uint8_t out[kNwSectorSize]);

// ---- Making and clearing the headers ----
// A new partition id: the current UTC date and time, DOS-packed (date in the high half), raised
// to at least 10 above every id the partition records of the open disks carry.
std::uint32_t nwNewPartitionId();
// Makes a new hot-fix area of *areaSize sectors (0: the default size for the partition, handed
// back) with `sectorsPerBlock` sectors per block at `base`: the MIRROR00 copies, the redirection
// and error tables (both copies, system blocks marked) and the HOTFIX00 copies. The partition's
// id is kept (a new one when it has none). ERR_NW_SYSTEM_AREA_BAD when no copy of a header could
// be written, ERR_NW_NO_TABLE_ROOM when the area is too small for its tables.
ZKRESULT nwCreatePartitionHeaders(PI* pi, std::uint32_t sectorsPerBlock, std::uint32_t* areaSize, std::uint32_t base);
// Overwrites the four HOTFIX00 and the four MIRROR00 copies with sectors that carry only their
// counters, so that neither header is recognised any more.
ZKRESULT nwClearPartitionHeaders(PI* pi);

// ---- Over a partition record ----
// The first 44 bytes of the best HOTFIX00 copy (zeros when none); the rest of the buffer is zeroed.
ZKRESULT nwReadHotfixHeader(PI* pi, std::uint8_t* buffer);
// The first 96 bytes of the best MIRROR00 copy (zeros when none).
ZKRESULT nwReadMirrorHeader(PI* pi, std::uint8_t* buffer);
// The first 128 bytes of sector 0 when it carries the marker, else zeros.
ZKRESULT nwReadDefTableHeader(PI* pi, std::uint8_t* buffer);
// Hands the three readers above to the disk layer, which reads NetWare partitions through them.
void RegisterNetWareHeaderReaders();
// The sectors an NSS partition's expansion record says it grew by (0 without a valid record).
ZKRESULT nwReadNssMediaExpand(PI* pi, std::uint32_t* sectors);
