// The self-relative security descriptors that version 1.x volumes keep in their own records: the
// built-in kinds that system records and new files take.
#pragma once

#include <cstdint>

namespace ntfs {

inline constexpr std::uint32_t kMaxBuiltInDescriptor = 128;

// Builds the descriptor of the kind into `out` (kMaxBuiltInDescriptor bytes) and answers its
// length. Every kind: revision 1, control 0x8004 (self-relative, DACL present), the DACL at 20,
// owner and group the administrators (S-1-5-32-544) after it.
//   1, 2  SYSTEM and the administrators with read (1) or read, write and execute (2) rights
//   3     directories: SYSTEM and the administrators full control, the users (S-1-5-32-545)
//         modify, each inherited by files and subdirectories
//   other SYSTEM with read, write and execute rights
std::uint32_t BuildBuiltInSecurityDescriptor(std::uint32_t kind, std::uint8_t* out);

}  // namespace ntfs
