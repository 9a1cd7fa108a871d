// The HPFS check: verifies a volume without changing it. The boot sector, super and spare blocks
// and every system structure are read and their sectors must be marked in use; the walk over the
// directory tree verifies every directory, dirblk, fnode, allocation tree and extended-attribute or
// ACL area and counts their sectors. At the end the sectors the check accounts for must add up
// exactly to the volume's size: a used sector that nothing claims is 1027, one claimed twice can
// make the count pass the size (1028).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "disk/partition_handles.h"

#include "foundation/result_codes.h"

struct PI;

// What a check found, in the order the engine's statistics record keeps it. The byte counts are 0
// when the sector count they come from is above 0x800000.
struct HPFS_CHECK_STATS {
  std::uint64_t fileBytes;
  std::uint64_t slackBytes;
  std::uint64_t dirblkBytes;
  std::uint64_t fnodeBytes;
  std::uint64_t overheadBytes;
  std::uint64_t usedBytes;
  std::uint64_t freeBytes;
  std::uint64_t badBytes;
  std::uint64_t totalBytes;
  std::uint32_t dataSectors;
  std::uint32_t dirblkSectors;
  std::uint32_t fnodes;
  std::uint32_t overheadSectors;
  std::uint32_t usedSectors;
  std::uint32_t freeSectors;
  std::uint32_t badSectors;
  std::uint32_t totalSectors;
  std::uint32_t files;
  std::uint32_t directories;
  std::uint32_t eaBytes;
  std::uint32_t fnodes2;
  std::uint32_t eaSectors;
};

inline constexpr ZKRESULT ERR_HPFS_PARENT_PTR = 1004;
inline constexpr ZKRESULT ERR_HPFS_NOT_A_DIRECTORY = 1005;
inline constexpr ZKRESULT ERR_HPFS_DIR_NOT_LEAF = 1006;
inline constexpr ZKRESULT ERR_HPFS_DIRBLK = 1007;
inline constexpr ZKRESULT ERR_HPFS_RUN_ORDER = 1009;
inline constexpr ZKRESULT ERR_HPFS_SIZE_MISMATCH = 1010;
inline constexpr ZKRESULT ERR_HPFS_ALSEC = 1011;
inline constexpr ZKRESULT ERR_HPFS_SUPER = 1012;
inline constexpr ZKRESULT ERR_HPFS_SPARE = 1013;
inline constexpr ZKRESULT ERR_HPFS_SYSTEM_NOT_USED = 1015;
inline constexpr ZKRESULT ERR_HPFS_DIR_READ = 1016;
inline constexpr ZKRESULT ERR_HPFS_SYSTEM_READ = 1017;
inline constexpr ZKRESULT ERR_HPFS_ROOT_PTR = 1018;
inline constexpr ZKRESULT ERR_HPFS_HOTFIXED = 1021;
inline constexpr ZKRESULT ERR_HPFS_DIRTY_SHUTDOWN = 1022;
inline constexpr ZKRESULT ERR_HPFS_TOO_MANY_HOTFIX = 1023;
inline constexpr ZKRESULT ERR_HPFS_HOTFIX_NOT_USED = 1024;
inline constexpr ZKRESULT ERR_HPFS_SPARE_DIRBLK = 1025;
inline constexpr ZKRESULT ERR_HPFS_CODE_PAGES = 1026;
inline constexpr ZKRESULT ERR_HPFS_UNIDENTIFIED = 1027;
inline constexpr ZKRESULT ERR_HPFS_OVERCOUNTED = 1028;
inline constexpr ZKRESULT ERR_HPFS_ALSEC_PARENT = 1030;
inline constexpr ZKRESULT ERR_HPFS_BAD_LIST = 1034;
inline constexpr ZKRESULT ERR_HPFS_ALLOC_COUNT = 1036;
inline constexpr ZKRESULT ERR_HPFS_DIRENT = 1037;
inline constexpr ZKRESULT ERR_HPFS_DIRBLK_CACHE = 1039;
inline constexpr ZKRESULT ERR_HPFS_HOTFIX_COUNT = 1042;
inline constexpr ZKRESULT ERR_HPFS_VERSION = 1047;

// One thing the check found: its code, the structure it names ("fnode", "dirblk", "sector", ...)
// and that structure's LSN, what is wrong in words, and what a repair would do where the engine
// makes one (empty where it does not).
struct HPFS_CHECK_FINDING {
  ZKRESULT code = 0;
  std::string object;
  std::uint32_t lsn = 0;
  std::string detail;
  std::string repair;
};

// Checks the partition's HPFS volume; fills the record (when given) whatever the result. Loads the
// engine's volume map, which the caller frees (hpfsFreeWorkBuffers).
ZKRESULT hpfsCheckDisk(PI* pi, void* stats);
// The sectors the last check counted: the volume's size and what it accounted for.
void hpfsLastCheckCounts(std::uint32_t* total, std::uint32_t* identified);
// What the last check found, in the order it found it: the problem it stopped at, and those it
// notes and goes on (block checksums, spare block counts). Empty for a volume without problems.
const std::vector<HPFS_CHECK_FINDING>& hpfsLastCheckFindings();

// The sectors the structures of the loaded volume name, found by the check's walk without its use
// tests: one bit per sector, set when claimed; and every dirblk the walk met. Fails as the check
// does on a structure it cannot follow.
ZKRESULT hpfsClaimedSectors(PI* pi, zkhandle handle, std::vector<std::uint8_t>* claimed,
                            std::vector<std::uint32_t>* dirblks);
