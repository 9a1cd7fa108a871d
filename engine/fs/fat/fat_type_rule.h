// The one rule that ties a FAT volume's cluster count to its FAT type, used by every part of the
// FAT support that lays out, reads, resizes or converts a volume.
//
// Readers of FAT volumes decide the type by the cluster count: fewer than 4,085 clusters is FAT12,
// fewer than 65,525 FAT16, else FAT32. A volume of exactly 4,085 or 4,086 clusters is read
// differently by different systems, so a new layout never has one: FAT12 ends at 4,084 clusters
// and FAT16 begins at 4,087. An existing volume of 4,085 clusters is read by its FAT size: a FAT
// with room for 16-bit entries is FAT16 (as other systems read it), a smaller one FAT12.
#pragma once

#include <cstdint>

inline constexpr std::uint8_t FAT_TYPE_NONE = 0;
inline constexpr std::uint8_t FAT_TYPE_12 = 1;
inline constexpr std::uint8_t FAT_TYPE_16 = 2;
inline constexpr std::uint8_t FAT_TYPE_32 = 3;

// Cluster counts (data clusters, numbered from 2).
inline constexpr std::uint32_t FAT12_MAX_CLUSTERS = 4084;       // largest FAT12 of a new layout
inline constexpr std::uint32_t FAT12_READ_LIMIT = 4085;         // readers: below this is FAT12
inline constexpr std::uint32_t FAT16_MIN_CLUSTERS = 4087;       // smallest FAT16 of a new layout
inline constexpr std::uint32_t FAT16_MAX_CLUSTERS = 65524;
inline constexpr std::uint32_t FAT32_MIN_CLUSTERS = 65525;
inline constexpr std::uint32_t FAT32_MAX_CLUSTERS = 0x0FFFFFF5;  // links 2..0x0FFFFFF6

// The type a new layout of this many clusters takes; FAT_TYPE_NONE for 0, for 4,085 and 4,086,
// and beyond the FAT32 limit.
std::uint8_t FatTypeForNewLayout(std::uint32_t clusters);
// Whether a new layout of this type may have this many clusters.
bool FatClusterCountAllowed(std::uint8_t type, std::uint32_t clusters);
// The type of an existing FAT12/16 volume (a FAT32 volume is known by its boot sector): by the
// cluster count, and for 4,085 clusters by the size of one FAT copy in 512-byte sectors.
std::uint8_t FatTypeOfExistingVolume(std::uint32_t clusters, std::uint32_t fatSectors);
