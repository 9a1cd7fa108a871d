// NetWare volumes in images: a volume, which may span several NetWare partitions, is stored as one
// partition record of its volume blocks.
#pragma once

#include <cstdint>

#include "foundation/result_codes.h"

class PartStore;

// Store flags: every block the volume FAT marks allocated (else only the blocks of the FAT's,
// the directory's and the live files' chains), and progress in pieces of about 1 %.
inline constexpr std::uint32_t kNwStoreAllocated = 0x100000;

// Checks the named volume of this machine's disks and stores it as a new partition record.
ZKRESULT StoreNetWareVolume(PartStore* store, const char* name, std::uint32_t flags);
