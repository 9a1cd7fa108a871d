// Checks of an ext2 volume's superblock and group descriptors against the volume's size and the
// superblock's own counts, made on the raw bytes before the library is given the volume.
//
// The library trusts what it reads: a block bitmap, inode bitmap or inode table placed outside its
// group, a first data block that does not match the block size, or counts that do not agree make
// it read past its buffers. Only a volume that passes these checks is opened through it.
#pragma once

#include <ext2fs/ext2fs.h>

#include <cstddef>
#include <cstdint>

#include "foundation/result_codes.h"

static_assert(sizeof(ext2_super_block) == 1024, "the superblock is one 1 KiB record");
static_assert(sizeof(ext2_group_desc) == 32, "a group descriptor without the 64-bit feature is 32 bytes");

// Features this engine carries: directory preallocation, extended-attribute blocks, the resize
// inode's reserved descriptor blocks and hashed directory indexes; file types in directory
// entries; sparse superblock copies and large files. A volume with any other is refused (510).
// Attribute blocks, reserved descriptor blocks and index blocks are used blocks like any other:
// they are stored and restored in place; a resize moves attribute blocks with their inodes.
inline constexpr std::uint32_t kExt2CompatCarried = EXT2_FEATURE_COMPAT_DIR_PREALLOC | EXT2_FEATURE_COMPAT_EXT_ATTR |
                                                    EXT2_FEATURE_COMPAT_RESIZE_INODE | EXT2_FEATURE_COMPAT_DIR_INDEX;
inline constexpr std::uint32_t kExt2IncompatCarried = EXT2_FEATURE_INCOMPAT_FILETYPE;
inline constexpr std::uint32_t kExt2RoCompatCarried =
    EXT2_FEATURE_RO_COMPAT_SPARSE_SUPER | EXT2_FEATURE_RO_COMPAT_LARGE_FILE;
bool ext2HasOnlyCarriedFeatures(const ext2_super_block& super);

// The layout the superblock describes.
struct EXT2_LAYOUT {
  std::uint32_t blockSize = 0;
  std::uint32_t groupCount = 0;
  std::uint32_t descriptorBlocks = 0;     // blocks of the descriptor table after each superblock copy
  std::uint32_t inodeTableBlocks = 0;     // per group
  std::uint32_t descriptorTableBlock = 0; // first block of the primary descriptor table
};

// Checks the primary superblock (the 1024 bytes at byte 1024 of the volume) of a volume of
// `volumeSectors` 512-byte sectors. Answers 1103 when it is no ext2 superblock, 510 for a revision
// or feature this engine does not carry, 1116 when its values do not fit together or the volume;
// on success fills `layout`.
ZKRESULT ext2CheckSuperblock(const ext2_super_block& super, std::uint64_t volumeSectors, EXT2_LAYOUT* layout);

// Checks the primary descriptor table (`bytes` bytes, at least layout.descriptorBlocks blocks) of a
// superblock that passed ext2CheckSuperblock: every group's bitmaps and inode table lie inside the
// group, clear of its superblock copy and descriptor table and of each other, and its counts are
// within the group's. Answers 1107 otherwise.
ZKRESULT ext2CheckDescriptors(const ext2_super_block& super, const EXT2_LAYOUT& layout, const std::uint8_t* table,
                              std::size_t bytes);

// True when group `group` holds a copy of the superblock and descriptor table.
bool ext2GroupHasSuperCopy(std::uint32_t group, bool sparse);
