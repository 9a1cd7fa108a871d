// What the engine's life cycle and entry points call of the file systems: the used and free counts
// of a partition by its file-system code, and the volume label readers. The FAT, ext2 and Linux swap
// readers are those layers' own (the engine links the file systems); the HPFS reader is still a
// stand-in in fs_services.cpp, which answers
// ERR_LAYER_NOT_AVAILABLE and says so in the debug log, so that a label stays as the partition
// model read it from the boot sector.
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

// Volume labels: the label of the root directory of a FAT volume, the 11-byte label at offset 43
// of the first sector (HPFS), and the ext2 and Linux swap labels, into buffers of `length` bytes.
ZKRESULT FatReadVolumeLabel(PI* pi, char* buffer, std::uint32_t length);
ZKRESULT GetBootSectorLabel(PI* pi, char* buffer, std::uint32_t length);
ZKRESULT ext2GetLabel(PI* pi, char* buffer, std::uint32_t length);
ZKRESULT lswapGetLabel(PI* pi, char* buffer, std::uint32_t length);
