// Files on partitions that have no drive letter, reached by path.
//
// Two path forms name a partition (letters without regard to case):
// - "\\.\disk" N ".part" M, then the end or a backslash and the path inside: partition M of disk
//   N, both from 1, numbered as the host's partitioning tools number them (1-4 the entries of the
//   master boot record, 5 and up the logical partitions in chain order);
// - K ":" and the path inside: the K-th partition record (from 1) over all disks in order,
//   counting free space and the extended container but not EPBR entries.
// An empty path inside means the root. Every lookup walks the partition model as it is now, so a
// partition deleted or renumbered since the last lookup is never handed out.
//
// The extender HIDPART_FILESYSEXTENDER serves these paths for the path functions of file access
// (FileSysOpen and its companions) once linked into the chain of extenders: it reaches FAT
// partitions through a private volume object of its own for each call or open file, and NTFS
// partitions through the engine's shared NTFS volume.
#pragma once

#include <cstddef>
#include <cstdint>

struct PI;
class FILESYSEXTENDER;

// The disk form: 1 with the offset of the rest and 0-based disk and partition indexes, else 0.
int HidPartParsePath(const char* path, std::size_t* rest, std::uint32_t* disk, std::uint32_t* partition);
// The number form: 1 with the offset just after the ':' and the number, else 0.
int HidPartParseNumber(const char* path, std::size_t* rest, std::uint32_t* number);
// The partition a path names (null for none), and where the path inside it starts.
PI* HidPartFindPi(const char* path, std::size_t* rest = nullptr);
PI* HidPartGetPi(const char* path);
// Kept for the callers of the lookup tables: lookups hold no tables, so nothing is freed.
void HidPartFreeTables();

// The one process-wide extender.
FILESYSEXTENDER* GetHiddenPartitionExtender();
// Links the extender into the chain behind the default extender (or takes it out again).
void LinkHiddenPartitionExtender();
void UnlinkHiddenPartitionExtender();
