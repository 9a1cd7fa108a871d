// The checker's problem table: each problem the passes can find, the engine code and severity it
// is filed with, and whether the checker repairs it.
//
// Problem numbers: the pass in the high byte (1 inodes and blocks, 2 directory structure, 3
// connectivity, 4 reference counts, 5 group summaries), a running number below. Rows written
// 0x1000xx are pass-1 problems of the bad-block and allocation handling.
#pragma once

#include <cstdint>

#include "foundation/result_codes.h"

inline constexpr std::uint32_t EXT2_PROBLEM_FIX = 0x01;         // the checker repairs it
inline constexpr std::uint32_t EXT2_PROBLEM_IGNORE = 0x02;      // nothing filed, nothing repaired
inline constexpr std::uint32_t EXT2_PROBLEM_LIBRARY = 0x04;     // filed with the mapped library error
inline constexpr std::uint32_t EXT2_PROBLEM_INODE = 0x08;       // the inode number goes with it
inline constexpr std::uint32_t EXT2_PROBLEM_BLOCK = 0x10;       // the block number goes with it

inline constexpr std::uint32_t EXT2_SEVERITY_ERROR = 128;
inline constexpr std::uint32_t EXT2_SEVERITY_FIXED = 64;
inline constexpr std::uint32_t EXT2_SEVERITY_INFO = 32;

// The code for a corrupt file system, and for problems the table does not list.
inline constexpr ZKRESULT ERR_EXT2_CORRUPT = 1200;

struct EXT2_PROBLEM {
  std::uint32_t problem;
  ZKRESULT code;  // 0 with EXT2_PROBLEM_LIBRARY
  std::uint32_t severity;
  std::uint32_t flags;
};

// The row of a problem, or null when the table does not list it.
const EXT2_PROBLEM* ext2FindProblem(std::uint32_t problem);

// The problems the passes raise.
namespace ext2problem {
inline constexpr std::uint32_t kRootNotDirectory = 0x010001;
inline constexpr std::uint32_t kRootDeletionTime = 0x010002;
inline constexpr std::uint32_t kReservedBadMode = 0x010003;
inline constexpr std::uint32_t kUnusedNoDeletionTime = 0x010004;
inline constexpr std::uint32_t kUsedDeletionTime = 0x010005;
inline constexpr std::uint32_t kDirectoryNoBlocks = 0x010006;
inline constexpr std::uint32_t kBlockBitmapOutside = 0x010007;
inline constexpr std::uint32_t kInodeBitmapOutside = 0x010008;
inline constexpr std::uint32_t kInodeTableOutside = 0x010009;
inline constexpr std::uint32_t kBadBlockInMetadata = 0x01000A;
inline constexpr std::uint32_t kBadBlockInInodeTable = 0x01000B;
inline constexpr std::uint32_t kBadSize = 0x01000C;
inline constexpr std::uint32_t kBadBlockCount = 0x01000D;
inline constexpr std::uint32_t kIllegalBlock = 0x01000E;
inline constexpr std::uint32_t kMetadataOverlap = 0x01000F;
inline constexpr std::uint32_t kBadBlockListIllegal = 0x010012;
inline constexpr std::uint32_t kInodeScan = 0x100028;
inline constexpr std::uint32_t kBlockWalk = 0x100029;
inline constexpr std::uint32_t kDirectoryCorrupt = 0x020001;
inline constexpr std::uint32_t kEntryDeleted = 0x020003;
inline constexpr std::uint32_t kEntryZeroName = 0x020004;
inline constexpr std::uint32_t kMissingDot = 0x020009;
inline constexpr std::uint32_t kMissingDotDot = 0x02000A;
inline constexpr std::uint32_t kDotNotSelf = 0x02000B;
inline constexpr std::uint32_t kDotDotNotSecond = 0x02000C;
inline constexpr std::uint32_t kEntryBadInode = 0x02000D;
inline constexpr std::uint32_t kEntryReservedInode = 0x02000E;
inline constexpr std::uint32_t kEntryBadRecord = 0x020013;
inline constexpr std::uint32_t kEntryLinksDirectory = 0x02001B;
inline constexpr std::uint32_t kDirectoryRead = 0x020020;
inline constexpr std::uint32_t kDirectoryWrite = 0x020021;
inline constexpr std::uint32_t kDirectoryUnconnected = 0x030003;
inline constexpr std::uint32_t kDotDotWrong = 0x030005;
inline constexpr std::uint32_t kZeroLengthUnattached = 0x040001;
inline constexpr std::uint32_t kUnattached = 0x040002;
inline constexpr std::uint32_t kLinkCount = 0x040003;
inline constexpr std::uint32_t kBlockUnusedMarked = 0x050004;
inline constexpr std::uint32_t kBlockUsedUnmarked = 0x050005;
inline constexpr std::uint32_t kInodeUnusedMarked = 0x050008;
inline constexpr std::uint32_t kInodeUsedUnmarked = 0x050009;
inline constexpr std::uint32_t kGroupFreeInodes = 0x05000B;
inline constexpr std::uint32_t kGroupDirectories = 0x05000C;
inline constexpr std::uint32_t kFreeInodes = 0x05000D;
inline constexpr std::uint32_t kGroupFreeBlocks = 0x05000E;
inline constexpr std::uint32_t kFreeBlocks = 0x05000F;
}  // namespace ext2problem
