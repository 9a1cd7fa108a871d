// Result codes of the ext2 volumes: the engine codes that library errors map to, and the codes the
// ext2 code returns itself. Their texts are in the engine's error-text table.
#pragma once

#include "foundation/result_codes.h"

inline constexpr ZKRESULT ERR_EXT2_UNSUPPORTED = 510;      // file-system revision or feature not supported
inline constexpr ZKRESULT ERR_EXT2_FILE_NOT_FOUND = 504;
inline constexpr ZKRESULT ERR_EXT2_NOT_OPEN = 725;         // the volume is not open
inline constexpr ZKRESULT ERR_EXT2_LIBRARY = 1100;         // any other library error
inline constexpr ZKRESULT ERR_EXT2_NOT_IMPLEMENTED = 1101;
inline constexpr ZKRESULT ERR_EXT2_BAD_STRUCTURE_MAGIC = 1102;
inline constexpr ZKRESULT ERR_EXT2_BAD_SUPER_MAGIC = 1103;
inline constexpr ZKRESULT ERR_EXT2_READ_ONLY = 1104;
inline constexpr ZKRESULT ERR_EXT2_READ = 1105;
inline constexpr ZKRESULT ERR_EXT2_WRITE = 1106;
inline constexpr ZKRESULT ERR_EXT2_BAD_DESCRIPTOR = 1107;
inline constexpr ZKRESULT ERR_EXT2_BLOCK_SIZE = 1108;
inline constexpr ZKRESULT ERR_EXT2_BAD_DIRECTORY = 1109;
inline constexpr ZKRESULT ERR_EXT2_DIRECTORY_FULL = 1110;
inline constexpr ZKRESULT ERR_EXT2_BAD_INODE_NUMBER = 1111;
inline constexpr ZKRESULT ERR_EXT2_BAD_BLOCK_NUMBER = 1112;
inline constexpr ZKRESULT ERR_EXT2_TOO_SMALL = 1113;
inline constexpr ZKRESULT ERR_EXT2_BAD_INDIRECT = 1114;
inline constexpr ZKRESULT ERR_EXT2_NO_INODE_TABLE = 1115;
inline constexpr ZKRESULT ERR_EXT2_CORRUPT_SUPER = 1116;
inline constexpr ZKRESULT ERR_EXT2_SYMLINK_LOOP = 1117;
inline constexpr ZKRESULT ERR_EXT2_BLOCK_ALLOC = 1120;
inline constexpr ZKRESULT ERR_EXT2_INODE_ALLOC = 1121;
inline constexpr ZKRESULT ERR_EXT2_NOT_DIRECTORY = 1122;
inline constexpr ZKRESULT ERR_EXT2_FILE_READ_ONLY = 1124;
inline constexpr ZKRESULT ERR_EXT2_DIR_BLOCK_NOT_FOUND = 1125;
inline constexpr ZKRESULT ERR_EXT2_DIR_EXISTS = 1126;
inline constexpr ZKRESULT ERR_EXT2_ENTRY_TOO_LONG = 1851;  // a directory entry's name passes its record
inline constexpr ZKRESULT ERR_EXT2_WRITE_SHORT = 49;       // fewer bytes written than asked
inline constexpr ZKRESULT ERR_EXT2_NO_ROOM = ERR_NO_DISK_SPACE;  // a resize finds no room for what must move
