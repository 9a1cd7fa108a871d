// The partitions of a restore's target disk that must survive a whole-disk restore by a
// multicast client (switch PPR): a comma-separated list of tokens, each compared without regard
// to case: FIRST, LAST, ALL, DIAGNOSTIC, UNKNOWN, a partition number counted from 1, or a drive
// letter C to Z. Every other partition is deleted before the restore, and the extended container
// too when none of its logical partitions is kept.
#pragma once

#include <cstdint>
#include <vector>

#include "foundation/result_codes.h"

struct PI;

inline constexpr ZKRESULT ERR_PPR_VALUE = 1879;

// The PC makers' utility and diagnostic partition types (0xDE and 0x12).
bool IsUtilityPartitionType(std::uint8_t typeByte);
// False for the file-system codes this system recognises (1 to 15 and 17).
bool IsUnrecognisedFsCode(std::uint8_t fsCode);

// One mark per record of the chain from `first` (free space and EPBR placeholders included),
// nonzero for a record the text keeps. ERR_PPR_VALUE at the first token that is none of the above.
ZKRESULT MarkProtectedPartitions(PI* first, const char* text, std::vector<std::uint8_t>* marks);

// Deletes a partition record; the engine's is enDelete.
using PARTITION_DELETER = ZKRESULT (*)(PI* pi, std::uint32_t wipe);

// Deletes every unmarked partition of the chain, then the extended container `extended` when no
// marked logical partition is left in it. The first failed deletion ends the walk and is the
// answer.
ZKRESULT DeleteUnprotectedPartitions(PI* first, const std::vector<std::uint8_t>& marks, PI* extended,
                                     PARTITION_DELETER deleter);

// The record of the largest free space of the chain (the first of equal sizes) and its number
// counted from 1 over the records that are not EPBR placeholders; null when there is none.
PI* FindLargestFreeSpace(PI* first, std::uint32_t* number);
