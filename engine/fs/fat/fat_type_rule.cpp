/*
 * Maps a cluster count to a FAT type by two rules: a strict one for new layouts, which
 * FatClusterCountAllowed reuses, and one for existing volumes, which never answers FAT_TYPE_NONE.
 */
#include "engine/fs/fat/fat_type_rule.h"

std::uint8_t FatTypeForNewLayout(std::uint32_t clusters) {
  if (clusters == 0) return FAT_TYPE_NONE;
  if (clusters <= FAT12_MAX_CLUSTERS) return FAT_TYPE_12;
  if (clusters < FAT16_MIN_CLUSTERS) return FAT_TYPE_NONE;
  if (clusters <= FAT16_MAX_CLUSTERS) return FAT_TYPE_16;
  if (clusters <= FAT32_MAX_CLUSTERS) return FAT_TYPE_32;
  return FAT_TYPE_NONE;
}

bool FatClusterCountAllowed(std::uint8_t type, std::uint32_t clusters) {
  return type != FAT_TYPE_NONE && FatTypeForNewLayout(clusters) == type;
}

std::uint8_t FatTypeOfExistingVolume(std::uint32_t clusters, std::uint32_t fatSectors) {
  if (clusters < FAT12_READ_LIMIT) return FAT_TYPE_12;
  if (clusters == FAT12_READ_LIMIT) {
    // 16-bit entries for clusters 0 to 4,086 need 8,174 bytes: 16 sectors.
    const std::uint64_t fat16Bytes = (std::uint64_t{clusters} + 2) * 2;
    // At 4,085 clusters a FAT of 16 sectors holds 8,192 bytes and makes FAT16; 15 sectors hold
    // 7,680, so FAT12.
    return std::uint64_t{fatSectors} * 512 >= fat16Bytes ? FAT_TYPE_16 : FAT_TYPE_12;
  }
  return FAT_TYPE_16;
}
