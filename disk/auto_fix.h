// Repair of a disk's partition tables while the disk is opened (AutoFix is declared with the
// other calls of the partition model in disk_upcalls.h).
#pragma once

#include <cstdint>

#include "foundation/result_codes.h"

class DRIVE_INFO;

// A table error that the repair does not mend: the load-time checks judge the tables.
inline constexpr ZKRESULT ERR_TABLE_NOT_REPAIRED = 100;

// Whether the sector holds what an entry of this kind points at: for an extended container (kind 2)
// or a link (kind 0) a table signature; for a primary (1) or logical (4) partition a boot sector
// with its signature and a jump of at least 0x3C bytes. An unreadable sector is not valid.
bool afIsValidBootSector(DRIVE_INFO* disk, std::uint32_t sector, std::uint8_t kind);
