// The boot sector of new HPFS volumes, assembled from data/hpfs_boot.asm at build time: the BPB
// bytes are zero, the program from offset 62 says the volume cannot start a system.
#pragma once

#include <cstddef>
#include <cstdint>

extern const std::uint8_t kHpfsBoot[512];
extern const std::size_t kHpfsBootSize;
