// The restore profile: what a multicast send tells its clients to restore. The server stores it
// as the named binary value "ImageRestoreProfileBin"; a client reads it back, selects the image
// partitions it names, clears the option bits of the mask and sets the sender's option bits.
#pragma once

#include <cstdint>
#include <functional>

#include "foundation/endian.h"

inline constexpr char RESTORE_PROFILE_VALUE_NAME[] = "ImageRestoreProfileBin";
// The option bits a client clears before it sets the sender's: check file system (2), check
// bad sectors (4), removable image (0x200) and hide after restore (0x2000).
inline constexpr std::uint32_t RESTORE_PROFILE_MASK = 0x2206;
// Image partitions 1 to this number have a word of their own.
inline constexpr std::uint32_t RESTORE_PROFILE_PARTITIONS = 99;

// 103 little-endian 32-bit words.
struct RESTORE_PROFILE {
  zk::LeU32 reserved;                                // word 0: always 0
  zk::LeU32 selected[RESTORE_PROFILE_PARTITIONS];    // word n: 1 when image partition n is selected
  zk::LeU32 customClientMode;                        // word 100: clients keep their own target choice
  zk::LeU32 options;                                 // word 101: the sender's option word
  zk::LeU32 clearMask;                               // word 102: RESTORE_PROFILE_MASK
};
static_assert(sizeof(RESTORE_PROFILE) == 412);

// The profile of a send of image partitions first to last (numbers outside 1 to 99 have no word
// and are left out), with `isSelected` answering for each of them.
RESTORE_PROFILE MakeRestoreProfile(std::uint32_t first, std::uint32_t last,
                                   const std::function<bool(std::uint32_t)>& isSelected, bool customClientMode,
                                   std::uint32_t options);
