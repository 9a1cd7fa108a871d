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
// FAT volume (disk/fat_volume_hooks.h); GetFsResizeBounds is still a stand-in. When either fails,
// the size checks that need it are left out.
ZKRESULT CountFatUsedSectors(PI* pi, std::uint32_t* usedSectors, std::uint32_t* totalSectors, bool* dataAligned);
ZKRESULT GetFsResizeBounds(PI* pi, std::uint32_t* minimum, std::uint32_t* maximum);
