// New NTFS volumes (version 1.2) and the used and free space of existing ones.
#pragma once

#include <cstdint>

#include "foundation/result_codes.h"

struct PI;

// The partition holds fewer than kNtfsMinSectors sectors.
inline constexpr ZKRESULT ERR_NTFS_FORMAT_TOO_SMALL = 1048;
// Bad sectors lie where the volume's fixed structures must go, or $Bad would need 100 runs or more.
inline constexpr ZKRESULT ERR_NTFS_FORMAT_TOO_MANY_BAD = 1035;

namespace ntfs {

inline constexpr std::uint32_t kNtfsMinSectors = 4096;
// Cluster sizes a format makes: 1 to 8 sectors (512 bytes to 4 KiB).
inline constexpr std::uint32_t kNtfsMaxFormatSectorsPerCluster = 8;

// Where a format of a partition of `sectors` sectors puts things (all in 512-byte sectors unless
// named clusters).
struct NTFS_FORMAT_GEOMETRY {
  std::uint32_t sectors = 0;
  std::uint32_t sectorsPerCluster = 0;
  std::uint32_t clusterCount = 0;     // (sectors - 1) / spc: the last sector holds the boot copy
  std::uint64_t bootSectorCount = 0;  // the boot sector's count: the whole clusters' sectors
  std::uint32_t mftSector = 0;        // 32, up to a multiple of spc
  std::uint32_t mirrorSector = 0;     // sectors / 2 + 1, up to a multiple of spc
  std::uint64_t logFileBytes = 0;
};

// The geometry for the partition size and cluster size (0: the default for the size). Fails with
// ERR_NTFS_FORMAT_TOO_SMALL below kNtfsMinSectors and ERR_INVALID_PARAMETER for a cluster size
// other than 1, 2, 4 or 8 sectors.
ZKRESULT NtfsFormatGeometry(std::uint32_t sectors, std::uint32_t sectorsPerCluster, NTFS_FORMAT_GEOMETRY* g);

// The 65,536 upper-case characters of $UpCase (little-endian UTF-16) into `out` (131,072 bytes).
void BuildUpCaseTable(std::uint8_t* out);

}  // namespace ntfs

// Makes an empty NTFS volume of version 1.2 on the partition, which the caller has locked. label:
// UTF-16 (null or empty: no label). flags bit 0 read-tests every sector first; without it the
// sectors where $MFT and its mirror go (and the area after the mirror) are tested. A cluster size
// of 0 takes the default for the partition's size. The partition's fs code is FS_UNFORMATTED while
// the format runs and stays so on failure; its serial word receives the new serial number. The
// boot sectors are written last: a format cut short never leaves a volume that looks whole. On
// success *freeSectors (when given) gets the new volume's free sectors, and the partition's
// log-file sectors and records in use are set, so that the caller need not read the volume back.
ZKRESULT ntfsFormat(PI* pi, const char16_t* label, std::uint32_t flags, std::uint32_t sectorsPerCluster = 0,
                    std::uint32_t* freeSectors = nullptr);

// The free sectors (the clear bits of the volume bitmap times the cluster size) and the sectors of
// $LogFile's data; the partition's file count receives the records in use. A $LogFile that cannot
// be opened leaves *logFileSectors as it was and still answers 0.
ZKRESULT ntfsEstimateFilesAndFreeSects(PI* pi, std::uint32_t* freeSectors, std::uint32_t* logFileSectors);
