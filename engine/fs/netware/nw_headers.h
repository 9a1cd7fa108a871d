// Reading and writing the copies of a NetWare partition's headers and volume definition table
// through an open partition handle, and the readers over a partition record that the disk layer
// and the imaging code call (they open and close a handle of their own).
#pragma once

#include <cstdint>
#include <ctime>

#include "disk/partition_handles.h"
#include "engine/fs/netware/nw_structures.h"

struct PI;

// A MIRROR00 header is missing where a mirror set is joined, or the set cannot take the partition.
inline constexpr ZKRESULT ERR_NW_BAD_MIRROR_INFO = 1439;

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

// ---- Partition ids and mirror sets ----
// The UTC date and time of t, DOS-packed: date = (year - 1980) << 9 | month << 5 | day, time =
// hour << 11 | minute << 5 | second / 2 (the second capped at 58).
void nwDosDateTime(std::time_t t, std::uint16_t* date, std::uint16_t* time);
// A partition id: the packed date (high half) and time of t. With t = 0 the current time, raised to
// at least 10 above every id the NetWare partition records of the open disks carry and every id
// this process handed out before (two ids asked for within one second differ by 10 or more).
std::uint32_t nwNewPartitionId(std::time_t t = 0);
// The NetWare partition record of the open disks that carries the id (null for 0 or none).
PI* nwFindPartitionById(std::uint32_t id);
// The largest id among the NetWare partition records of the open disks (0 when none).
ZKRESULT nwLargestPartitionId(std::uint32_t* out);
// `target` joins the mirror set of `source`: its id goes into the first free slot of the source's
// member list (or keeps its slot), and every member up to that slot gets the list in its MIRROR00
// copies and its mirror bit in its record (primary: the member in slot 0 that is the header's own
// partition). ERR_NW_BAD_MIRROR_INFO when a header is missing, a member is not found or the list
// is full; every member is found and read before the first write.
ZKRESULT nwJoinMirrorSet(PI* source, PI* target);
// `pi` leaves its mirror set: every other member found on the open disks loses its id from its
// MIRROR00 member list (the later ids move up). Each member is found and read before the first
// write. The members left take their mirror bits from the list: the one in slot 0 is the primary,
// the others copies, and none is a member any more when one is left alone; `pi` loses both bits.
// A partition outside a set (no MIRROR00 header) is left alone.
ZKRESULT nwLeaveMirrorSet(PI* pi);
// After a type-0x69 partition was restored from a partition of oldSize sectors: partition sector 1
// takes the disk's first sector, the table copy at oldSize - 8 the disk's partition table, and a
// partition that grew gets the expansion record in its last sector. Other types, and sectors that
// do not hold the table copies they should, are left alone (0); I/O errors are answered.
ZKRESULT nwUpdateNssMediaExpand(PI* pi, std::uint32_t oldSize);

// ---- Making and clearing the headers ----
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
