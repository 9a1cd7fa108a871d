// Partitions on zkengine's command line: DISK:N, the disk number and the partition's number as
// `zkengine list` shows them (1-4 primary and extended, 5 and up logical).
#pragma once

#include <cstdint>
#include <string>

#include "foundation/result_codes.h"

class DRIVE_INFO;
struct PI;

namespace zkengine {

// Whether the text has the form DISK:N; the numbers when asked.
bool ParsePartitionArgument(const std::string& text, unsigned* disk, unsigned* number);
// The partition record the engine holds for the text; a message on stderr and ERR_INVALID_PARAMETER
// when that disk or partition does not exist.
ZKRESULT FindPartitionArgument(const std::string& text, PI** out);
// The partition's number for the host, "-" for records that have none; `logicals` counts the
// logical partitions met so far on the disk.
std::string HostPartitionNumber(const PI* pi, unsigned* logicals);

// The disk that zkengine list numbers `number`, and its 1-based place in the engine's list (the
// numbering of the operation objects); a message on stderr and null when there is none.
DRIVE_INFO* FindDiskArgument(long number, std::uint32_t* place);
// The number over all disks of a partition record (the numbering of the selections); 0 for none.
std::uint32_t GlobalPartitionNumber(const PI* wanted);

}  // namespace zkengine
