// The boot sector image of new NTFS volumes, assembled from data/ntfs_boot.asm at build time: the
// formatter takes its bytes from offset 84 on (the program that says the volume is not bootable,
// and the 55 AA signature).
#pragma once

#include <cstddef>
#include <cstdint>

extern const std::uint8_t kNtfsBoot[512];
extern const std::size_t kNtfsBootSize;
