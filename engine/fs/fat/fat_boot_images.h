// The boot code of FAT volumes, assembled from data/fat_boot.asm at build time: one sector for
// FAT12/16, three for FAT32 (boot sector, FSInfo, the rest of the code), each loading IO.SYS
// ("Dos") or NTLDR ("Nt"). The BPB bytes are zero.
#pragma once

#include <cstddef>
#include <cstdint>

extern const std::uint8_t kFatBootDos[512];
extern const std::uint8_t kFatBootNt[512];
extern const std::uint8_t kFat32BootDos[1536];
extern const std::uint8_t kFat32BootNt[1536];
extern const std::size_t kFatBootDosSize;
extern const std::size_t kFatBootNtSize;
extern const std::size_t kFat32BootDosSize;
extern const std::size_t kFat32BootNtSize;
