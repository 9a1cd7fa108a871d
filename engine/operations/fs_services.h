// What the engine's life cycle and entry points call of the file systems: the used and free counts
// of a partition by its file-system code, the volume label readers and the formats of the file
// systems. The FAT, HPFS, ext2, NTFS and Linux swap readers and the HPFS and NTFS formats are those
// layers' own (the engine links the file systems).
#pragma once

#include <cstdint>

#include "foundation/result_codes.h"

struct PI;

// Fills the partition's used and free sector counts (the partition must be accessible). FAT and
// FAT32 are counted from the first FAT copy (a known free count other than 0 is taken as it is);
// an unformatted partition is all free; a file system whose layer is not there yet keeps the
// counts the partition model gave it (every sector used). Any other code answers 101. A result of
// 500 or more marks the partition unreadable, with every sector used.
ZKRESULT UpdateUsedFreeSects(PI* pi, std::uint32_t knownFree);
// The used and free counts of the partition from a free count already known (a format's own).
void StoreUsedFreeSects(PI* pi, std::uint32_t free);

// Volume labels: the label of the root directory of a FAT volume, the 11-byte label at offset 43
// of the first sector (HPFS), and the ext2 and Linux swap labels, into buffers of `length` bytes.
// The ext2 and swap readers are those of engine/fs/ext2 and engine/fs/lswap.
ZKRESULT FatReadVolumeLabel(PI* pi, char* buffer, std::uint32_t length);
ZKRESULT GetBootSectorLabel(PI* pi, char* buffer, std::uint32_t length);
ZKRESULT ext2GetLabel(PI* pi, char* buffer, std::uint32_t length);
ZKRESULT lswapGetLabel(PI* pi, char* buffer, std::uint32_t length);
// The Linux swap layer's format (engine/fs/lswap).
ZKRESULT lswapFormat(PI* pi, const void* unused, std::uint32_t test);

// The HPFS format (engine/fs/hpfs); label in the DOS code page, or null.
ZKRESULT hpfsFormat(PI* pi, const char* label, std::uint32_t scan);
// The NTFS format (engine/fs/ntfs); label UTF-16, or null; a cluster size of 0 sectors takes the
// default for the partition's size. On success *freeSectors (when given) gets the new volume's
// free sectors, and the partition's log-file size and record count are set.
ZKRESULT ntfsFormat(PI* pi, const char16_t* label, std::uint32_t flags, std::uint32_t sectorsPerCluster,
                    std::uint32_t* freeSectors);
// Whether the engine can make a volume of the file-system code: 0, or ERR_UNKNOWN_FS_CODE for a
// code that names no file system a format makes. A format asks before its first write.
ZKRESULT FormatAvailable(std::uint8_t fsCode);
// Whether a partition of `sectors` is large enough for the format of the file-system code (HPFS
// needs 400 sectors, NTFS 4,096, a swap area 80): 0, or the code the format itself would answer.
// A format asks before its first write.
ZKRESULT FormatFits(std::uint8_t fsCode, std::uint32_t sectors);
