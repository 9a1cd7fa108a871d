// Disks and partitions on zkengine's command line, numbered as the host's partitioning tools number
// them: disks from 1 in the disk map's order, partitions 1-4 primary and extended, 5 and up logical;
// a partition is DISK:N (1:1 is the first partition of the first disk), as `zkengine list` shows.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/result_codes.h"

class DRIVE_INFO;
struct PI;

namespace zkengine {

// The number a user gives and reads for a disk (from 1), and the disk of such a number; null when
// there is none.
unsigned UserDiskNumber(const DRIVE_INFO* disk);
DRIVE_INFO* FindUserDisk(unsigned number);

// Whether the text has the form DISK:N, both from 1; the numbers when asked.
bool ParsePartitionArgument(const std::string& text, unsigned* disk, unsigned* number);
// What is wrong with a text that is no DISK:N, for usage errors.
std::string BadPartitionArgument(const std::string& text);
// The partition record the engine holds for the text; a message on stderr and ERR_INVALID_PARAMETER
// when that disk or partition does not exist.
ZKRESULT FindPartitionArgument(const std::string& text, PI** out);
// The partition's number for the host, "-" for records that have none; `logicals` counts the
// logical partitions met so far on the disk.
std::string HostPartitionNumber(const PI* pi, unsigned* logicals);

// The disk that zkengine list numbers `number` (from 1), and its 1-based place in the engine's list (the
// numbering of the operation objects); a message on stderr and null when there is none.
DRIVE_INFO* FindDiskArgument(long number, std::uint32_t* place);
// The number over all disks of a partition record (the numbering of the selections); 0 for none.
std::uint32_t GlobalPartitionNumber(const PI* wanted);

}  // namespace zkengine
