// The operations that may be applied to a partition record, in the upper half of its flags
// (SetLegalOps and SetDiskLegalOps are declared with the other calls of the partition model in
// disk_upcalls.h), and the pairing of records for a partition copy.
#pragma once

#include <cstdint>

#include "foundation/result_codes.h"

class DRIVE_INFO;
struct PI;

inline constexpr std::uint32_t PI_LEGAL_BIT16 = 0x00010000;
inline constexpr std::uint32_t PI_LEGAL_COPY = 0x00020000;
inline constexpr std::uint32_t PI_LEGAL_HIDE = 0x00040000;
inline constexpr std::uint32_t PI_LEGAL_UNHIDE = 0x00080000;
inline constexpr std::uint32_t PI_LEGAL_BIT20 = 0x00100000;
inline constexpr std::uint32_t PI_LEGAL_SET_ACTIVE = 0x00200000;
inline constexpr std::uint32_t PI_LEGAL_BIT22 = 0x00400000;
inline constexpr std::uint32_t PI_LEGAL_BIT23 = 0x00800000;
inline constexpr std::uint32_t PI_LEGAL_BIT24 = 0x01000000;
inline constexpr std::uint32_t PI_LEGAL_DELETE = 0x02000000;
inline constexpr std::uint32_t PI_LEGAL_CREATE = 0x04000000;
inline constexpr std::uint32_t PI_LEGAL_RESIZE = 0x08000000;
inline constexpr std::uint32_t PI_LEGAL_BIT28 = 0x10000000;
inline constexpr std::uint32_t PI_LEGAL_MOVE = 0x20000000;
inline constexpr std::uint32_t PI_LEGAL_CHECK = 0x40000000;
inline constexpr std::uint32_t PI_LEGAL_BIT31 = 0x80000000;

// SetDiskLegalOps for the first disk and every disk after it.
ZKRESULT ResetLegalOps();
// Marks (PI_FLAG_COPY_TARGET) and counts the records that pair with the given one for a copy.
ZKRESULT CountCopyTargets(PI* pi, std::uint32_t* count);
bool FitsForCopy(const PI* source, const PI* freeSpace);

// The file-system layer's answers that the allowed operations need. CountFatUsedSectors goes to the
// FAT volume (disk/fat_volume_hooks.h). When it fails, the size checks that need it are left out.
ZKRESULT CountFatUsedSectors(PI* pi, std::uint32_t* usedSectors, std::uint32_t* totalSectors, bool* dataAligned);
// The smallest and largest size in sectors that a resize may give the partition, its start kept
// (resize_bounds.cpp). The maximum is the room to grow, kept below the disk's usable end; the
// minimum is what the file system holds plus a working reserve, rounded up so that the partition
// ends on a boundary of its alignment unit. FAT and FAT32 answer from the FAT volume's geometry
// limits. ERR_UNKNOWN_FS_FOR_BOUNDS (with the maximum set) for a file system it has no rule for.
inline constexpr ZKRESULT ERR_UNKNOWN_FS_FOR_BOUNDS = 1;
ZKRESULT GetFsResizeBounds(PI* pi, std::uint32_t* minimum, std::uint32_t* maximum);
