// Security descriptors of new files: the descriptor a file or directory inherits from its parent
// directory's, the hash under which $Secure indexes a descriptor, and the records of $Secure's
// "$SDS" stream and its "$SII" (by security id) and "$SDH" (by hash) indexes.
#pragma once

#include <cstdint>
#include <vector>

#include "foundation/endian.h"
#include "foundation/result_codes.h"

namespace ntfs {

// The header before each descriptor in "$SDS", and the data of every "$SII" and "$SDH" entry.
struct SDS_ENTRY_HEADER {
  zk::LeU32 hash;
  zk::LeU32 securityId;
  zk::LeU64 offset;  // of this header in "$SDS"
  zk::LeU32 length;  // header and descriptor
};
static_assert(sizeof(SDS_ENTRY_HEADER) == 20);

// "$SDS" keeps every descriptor twice: a copy of each 256 KiB block follows it. No entry crosses
// a block; entries start on 16-byte boundaries.
inline constexpr std::uint64_t kSdsBlock = 0x40000;
inline constexpr std::uint32_t kSdsAlign = 16;
// The first security id that describes a file (lower ones are reserved).
inline constexpr std::uint32_t kFirstSecurityId = 0x100;
// A self-relative descriptor is at most this long.
inline constexpr std::uint32_t kMaxSecurityDescriptor = 0x10000;

// Control bits and ACE flags a descriptor carries.
inline constexpr std::uint16_t SE_DACL_PRESENT = 0x0004;
inline constexpr std::uint16_t SE_SACL_PRESENT = 0x0010;
inline constexpr std::uint16_t SE_DACL_AUTO_INHERITED = 0x0400;
inline constexpr std::uint16_t SE_SACL_AUTO_INHERITED = 0x0800;
inline constexpr std::uint16_t SE_SELF_RELATIVE = 0x8000;
inline constexpr std::uint8_t ACE_OBJECT_INHERIT = 0x01;
inline constexpr std::uint8_t ACE_CONTAINER_INHERIT = 0x02;
inline constexpr std::uint8_t ACE_NO_PROPAGATE_INHERIT = 0x04;
inline constexpr std::uint8_t ACE_INHERIT_ONLY = 0x08;
inline constexpr std::uint8_t ACE_INHERITED = 0x10;
inline constexpr std::uint8_t ACE_AUDIT_FLAGS = 0xC0;

// The hash of a descriptor as "$SDH" keys it: over its little-endian 32-bit words, each step the
// hash rotated left by 3 plus the word (a tail shorter than a word is left out).
std::uint32_t SecurityDescriptorHash(const std::uint8_t* descriptor, std::uint32_t length);

// Checks a self-relative descriptor: header, owner and group SIDs, and both ACLs with every ACE
// inside their bounds. ERR_NTFS_ATTRIBUTE_DATA when anything lies outside the buffer.
ZKRESULT CheckSecurityDescriptor(const std::uint8_t* descriptor, std::uint32_t length);

// The descriptor a new file (or directory) gets in a directory with the given descriptor: the
// directory's owner and group, and the ACEs its DACL and SACL pass on to that kind of child —
// creator owner and creator group replaced by the owner and group, generic rights mapped to file
// rights in the ACEs that apply to the child, inheritable copies kept for a directory's own
// children. *inherited is false (and *child empty) when the directory passes no DACL entry on.
ZKRESULT InheritSecurityDescriptor(const std::uint8_t* parent, std::uint32_t length, bool directory,
                                   std::vector<std::uint8_t>* child, bool* inherited);

}  // namespace ntfs
