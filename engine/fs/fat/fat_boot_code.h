// The boot code of FAT volumes: our own images (fat_boot_images.h), one set per loader the code
// starts (IO.SYS for DOS and Windows 9x, NTLDR for Windows NT), and the tests that tell which
// loader a boot sector starts.
#pragma once

#include <cstdint>

#include "foundation/result_codes.h"

class FAT_FILESYSTEM;

inline constexpr std::uint32_t OS_BOOT_DOS = 1;  // DOS and Windows 9x: IO.SYS
inline constexpr std::uint32_t OS_BOOT_NT = 3;   // Windows NT: NTLDR
// The sector of a FAT32 volume where the NT boot code keeps its further code sector.
inline constexpr std::uint32_t kNtFat32CodeSector = 12;
inline constexpr std::uint32_t kFat32BootSectors = 3;

// Copies the boot code for the loader into the buffer: three sectors on a FAT32 volume, one
// otherwise. ERR_INVALID_PARAMETER for a null buffer or an unknown boot type.
ZKRESULT GetBootCode(const FAT_FILESYSTEM* volume, std::uint8_t* buffer, std::uint32_t osBootType);
// Whether one boot sector (512 bytes) carries the loader name "IO      SYS" / "NTLDR      ".
bool IsDosBootCode(const FAT_FILESYSTEM* volume, const std::uint8_t* sector);
bool IsNtBootCode(const FAT_FILESYSTEM* volume, const std::uint8_t* sector);
// The further code sector of the NT FAT32 boot code (512 bytes).
const std::uint8_t* NtFat32CodeSector();
