// The disk-to-disk copy behind the disk operation: the selected partitions of one disk copied into
// a free space, in place of a partition, or onto a whole disk that is emptied first; each copy then
// brought to its chosen size or its share of the room, an extended partition made for logical
// partitions where the target disk has none, and a copied boot manager's menu fixed for its new
// disk.
#pragma once

#include <cstdint>

#include "foundation/result_codes.h"

class CFSDiskOperation;
class JobStatus;
struct PI;
struct SELECTED_PARTITION;

// Job flags of the copy (the disk operation's option word) besides those of image_jobs.h.
inline constexpr std::uint32_t JOB_HIDE_SOURCES = 0x0008;
inline constexpr std::uint32_t JOB_WHOLE_DISK = 0x0080;

// Nothing selected, or a selection that cannot be listed.
inline constexpr ZKRESULT ERR_COPY_NO_SELECTION = 1822;

// The operation's selected partitions copied to its target (see CopyDiskToDisk). *status gets the
// job status that the copy reports through, or null.
ZKRESULT RunDiskToDiskCopy(CFSDiskOperation* operation, JobStatus** status);
// Copies the listed partitions into the target record: a free space, a partition to replace, or
// with JOB_WHOLE_DISK the target's whole disk. `observer` is unused (null from every caller).
ZKRESULT CopyDiskToDisk(SELECTED_PARTITION* list, PI* target, std::uint32_t jobFlags, void* observer);
