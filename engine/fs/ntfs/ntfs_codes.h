// Result codes of the NTFS layer. Codes below 4001 have their texts in the engine's error-text
// table; the internal ones (721 to 733, 951) have none and are never shown to a user.
#pragma once

#include "foundation/result_codes.h"

inline constexpr ZKRESULT ERR_NTFS_LOW_MEMORY = 9;  // InitBoot without memory
inline constexpr ZKRESULT ERR_NTFS_END_OF_FILE = 10;
inline constexpr ZKRESULT ERR_NTFS_NOT_FOUND = 19;  // past the end of an enumeration, pool full
inline constexpr ZKRESULT ERR_NTFS_BAD_HANDLE = 21;
inline constexpr ZKRESULT ERR_NTFS_SEEK = 46;
inline constexpr ZKRESULT ERR_NTFS_NO_DATA = 20;            // a file handle without its $DATA
inline constexpr ZKRESULT ERR_NTFS_SIZE_TOO_LARGE = 47;     // a size past what the handle can hold
inline constexpr ZKRESULT ERR_NTFS_READ_ONLY_HANDLE = 79;   // the handle refuses writes
inline constexpr ZKRESULT ERR_NTFS_NAME_NOT_FOUND = 504;    // a path component that no index holds
inline constexpr ZKRESULT ERR_NTFS_INVALID_PATH = 505;

inline constexpr ZKRESULT ERR_NTFS_EXTENSION_AS_BASE = 721;  // an extension record opened as a base record
inline constexpr ZKRESULT ERR_NTFS_IN_HOLE = 722;            // the offset lies in a hole
inline constexpr ZKRESULT ERR_NTFS_RUNS_LOADED = 723;        // the run list is already loaded
inline constexpr ZKRESULT ERR_NTFS_NOT_OPEN = 725;           // object not open or volume not loaded
inline constexpr ZKRESULT ERR_NTFS_NO_BITMAP = 726;          // a bitmap the operation needs is missing
inline constexpr ZKRESULT ERR_NTFS_NO_ATTRIBUTE_SLOT = 732;  // the file's 12 attribute slots are taken
inline constexpr ZKRESULT ERR_NTFS_REGISTRY_FULL = 733;      // 72 records are open on the volume
inline constexpr ZKRESULT ERR_NTFS_PATH_NO_SEPARATOR = 746;
inline constexpr ZKRESULT ERR_NTFS_PATH_EMPTY = 747;
inline constexpr ZKRESULT ERR_NTFS_BAD_MODE = 951;
inline constexpr ZKRESULT ERR_NTFS_COMPONENT_TOO_LONG = 3000;

inline constexpr ZKRESULT ERR_NTFS_BOOT_SIGNATURE = 1500;
inline constexpr ZKRESULT ERR_NTFS_CLUSTER_SIZE = 1503;
inline constexpr ZKRESULT ERR_NTFS_FRS_SIGNATURE = 1507;
inline constexpr ZKRESULT ERR_NTFS_INDX_SIGNATURE = 1508;
inline constexpr ZKRESULT ERR_NTFS_RSTR_SIGNATURE = 1510;
inline constexpr ZKRESULT ERR_NTFS_ATTRIBUTE_OFFSET = 1513;
inline constexpr ZKRESULT ERR_NTFS_NO_ATTRIBUTE = 1517;
inline constexpr ZKRESULT ERR_NTFS_ATTRIBUTE_MISMATCH = 1518;
inline constexpr ZKRESULT ERR_NTFS_ATTRIBUTE_DATA = 1519;
inline constexpr ZKRESULT ERR_NTFS_EXTENSION_HEADER = 1520;
inline constexpr ZKRESULT ERR_NTFS_NON_RESIDENT = 1521;
inline constexpr ZKRESULT ERR_NTFS_RESIDENT = 1522;
inline constexpr ZKRESULT ERR_NTFS_CLUSTER_PAST_END = 1523;
inline constexpr ZKRESULT ERR_NTFS_CLUSTER_TOO_LARGE = 1524;
inline constexpr ZKRESULT ERR_NTFS_INDEX_BLOCK_SIZE = 1525;  // the root's block size disagrees with its code
inline constexpr ZKRESULT ERR_NTFS_INDEX_NODE = 1526;        // a node without end entry, or a bad entry
inline constexpr ZKRESULT ERR_NTFS_UPDATE_SEQUENCE = 1527;
inline constexpr ZKRESULT ERR_NTFS_TOO_FEW_CLUSTERS = 1531;
inline constexpr ZKRESULT ERR_NTFS_RUN_LIST_TOO_LONG = 1533;
inline constexpr ZKRESULT ERR_NTFS_ATTRIBUTE_LIST_LENGTH = 1535;
inline constexpr ZKRESULT ERR_NTFS_FRS_SIZE = 1541;
inline constexpr ZKRESULT ERR_NTFS_LIST_IN_EXTENSION = 1544;
inline constexpr ZKRESULT ERR_NTFS_ATTRIBUTE_ORDER = 1545;
inline constexpr ZKRESULT ERR_NTFS_FORM_FLAG = 1546;
inline constexpr ZKRESULT ERR_NTFS_TOO_FEW_RECORDS = 1548;
inline constexpr ZKRESULT ERR_NTFS_TOO_MANY_RECORDS = 1549;
inline constexpr ZKRESULT ERR_NTFS_ATTRIBUTE_ID = 1550;
inline constexpr ZKRESULT ERR_NTFS_VOLUME_FULL = 1551;
inline constexpr ZKRESULT ERR_NTFS_NO_INDEX_ALLOCATION = 1617;  // a sub-node in an index without blocks
inline constexpr ZKRESULT ERR_NTFS_NO_SECURITY_IDS = 1619;  // no default security ids found
inline constexpr ZKRESULT ERR_NTFS_RECORD_FREE = 1552;
inline constexpr ZKRESULT ERR_NTFS_COMPRESSED = 1681;  // compressed data cannot be opened
