/*
 * Assembles a self-relative security descriptor in a caller's buffer from constant SIDs and access
 * masks. The ACEs go in first; where they end then fixes the ACL size, the owner and group offsets
 * and the returned length.
 */
#include "engine/fs/ntfs/ntfs_security_descriptor.h"

#include <cstring>

#include "foundation/endian.h"

namespace ntfs {

namespace {

// S-1-5-18, S-1-5-32-544, S-1-5-32-545.
constexpr std::uint8_t kLocalSystem[12] = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};
// Subauthorities are little-endian, so the last four bytes 0x20, 2, 0, 0 read 0x220, which is 544.
constexpr std::uint8_t kAdministrators[16] = {1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x20, 2, 0, 0};
constexpr std::uint8_t kUsers[16] = {1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x21, 2, 0, 0};

constexpr std::uint32_t kFullControl = 0x1F01FF;
// Read, write, execute and delete: what Windows calls "modify".
constexpr std::uint32_t kModify = 0x1301BF;
constexpr std::uint32_t kReadWriteExecute = 0x12019F;
constexpr std::uint32_t kRead = 0x120089;
// Object and container inherit.
constexpr std::uint8_t kInherited = 0x03;

}  // namespace

std::uint32_t BuildBuiltInSecurityDescriptor(std::uint32_t kind, std::uint8_t* d) {
  // Clears the full 128 bytes whatever the kind, so the buffer must be that large; the SACL offset
  // at 12 stays zero, meaning no SACL.
  std::memset(d, 0, kMaxBuiltInDescriptor);
  std::uint32_t at = 28;  // after the header and the ACL header
  std::uint32_t aces = 0;
  // Both SID lengths are multiples of 4, which keeps each ACE and the owner SID 4-byte aligned.
  auto ace = [&](std::uint8_t flags, std::uint32_t mask, const std::uint8_t* sid, std::uint32_t sidLength) {
    d[at] = 0;  // allow
    d[at + 1] = flags;
    zk::StoreLE16(d + at + 2, static_cast<std::uint16_t>(8 + sidLength));
    zk::StoreLE32(d + at + 4, mask);
    std::memcpy(d + at + 8, sid, sidLength);
    at += 8 + sidLength;
    ++aces;
  };
  if (kind == 1 || kind == 2) {
    const std::uint32_t mask = kind == 1 ? kRead : kReadWriteExecute;
    ace(0, mask, kLocalSystem, sizeof(kLocalSystem));
    ace(0, mask, kAdministrators, sizeof(kAdministrators));
  } else if (kind == 3) {
    // The largest kind: ACEs of 20, 24 and 24 bytes move the end from 28 to 96, and two 16-byte
    // SIDs fill the buffer to exactly 128. Another ACE here needs a larger kMaxBuiltInDescriptor.
    ace(kInherited, kFullControl, kLocalSystem, sizeof(kLocalSystem));
    ace(kInherited, kFullControl, kAdministrators, sizeof(kAdministrators));
    ace(kInherited, kModify, kUsers, sizeof(kUsers));
  } else {
    ace(0, kReadWriteExecute, kLocalSystem, sizeof(kLocalSystem));
  }
  d[0] = 1;
  zk::StoreLE16(d + 2, 0x8004);
  d[20] = 2;  // ACL revision
  // The ACL size counts its own 8-byte header, so kind 3 stores 96 - 20 = 76.
  zk::StoreLE16(d + 22, static_cast<std::uint16_t>(at - 20));
  zk::StoreLE16(d + 24, static_cast<std::uint16_t>(aces));
  zk::StoreLE32(d + 4, at);  // owner
  std::memcpy(d + at, kAdministrators, sizeof(kAdministrators));
  zk::StoreLE32(d + 8, at + 16);  // group
  std::memcpy(d + at + 16, kAdministrators, sizeof(kAdministrators));
  zk::StoreLE32(d + 16, 20);  // DACL
  return at + 32;
}

}  // namespace ntfs
