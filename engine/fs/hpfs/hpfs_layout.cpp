// The HPFS checksum, the code pages a new volume carries and the boot-sector acceptance rule.
#include "engine/fs/hpfs/hpfs_layout.h"

#include <cstring>

namespace hpfs {

namespace {

// Upper-case maps of characters 128-255.
constexpr char kUpper850[] =
    "809A90B68EB78F80D2D3D4D8D7DE8E8F909292E299E3EAEB59999A9D9C9D9E9FB5D6E0E9A5A5A6A7A8A9AAABACADAEAF"
    "B0B1B2B3B4B5B6B7B8B9BABBBCBDBEBFC0C1C2C3C4C5C7C7C8C9CACBCCCDCECFD1D1D2D3D449D6D7D8D9DADBDCDDDEDF"
    "E0E1E2E3E5E5E6E8E8E9EAEBEDEDEEEFF0F1F2F3F4F5F6F7F8F9FAFBFCFDFEFF";
constexpr char kUpper437[] =
    "809A45418E418F804545454949498E8F9092924F994F555559999A9B9C9D9E9F41494F55A5A5A6A7A8A9AAABACADAEAF"
    "B0B1B2B3B4B5B6B7B8B9BABBBCBDBEBFC0C1C2C3C4C5C6C7C8C9CACBCCCDCECFD0D1D2D3D4D5D6D7D8D9DADBDCDDDEDF"
    "E0E1E2E3E4E5E6E7E8E9EAEBECEDEEEFF0F1F2F3F4F5F6F7F8F9FAFBFCFDFEFF";
// 128 characters of two hex digits each, plus the terminating zero.
static_assert(sizeof(kUpper850) == 257 && sizeof(kUpper437) == 257);

// Takes upper-case digits only: "9A" gives 9 * 16 + 10 = 154.
std::uint8_t HexByte(const char* p) {
  auto nibble = [](char c) { return static_cast<std::uint8_t>(c <= '9' ? c - '0' : c - 'A' + 10); };
  return static_cast<std::uint8_t>(nibble(p[0]) << 4 | nibble(p[1]));
}

}  // namespace

// Adds each byte and then rotates the sum left by 7 bits, so the order of the bytes counts: 01 02
// gives 1, 128, 130 and finally 16,640.
std::uint32_t Checksum(const void* data, std::size_t size) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < size; ++i) {
    sum += p[i];
    sum = sum << 7 | sum >> 25;
  }
  return sum;
}

// The order matters: the spare block's sum also covers the super block's sum stored in it, and is
// taken with its own field at zero. Any later change to either block needs a new call.
void StampChecksums(const SUPER_BLOCK& super, SPARE_BLOCK* spare) {
  spare->superChecksum = Checksum(&super, sizeof(super));
  spare->spareChecksum = 0;
  spare->spareChecksum = Checksum(spare, sizeof(*spare));
}

// Index 0 gives 850 and any other index 437.
void BuildCodePageEntry(std::uint32_t index, CODE_PAGE_ENTRY* entry) {
  *entry = {};
  entry->index = static_cast<std::uint16_t>(index);
  entry->codePage = index == 0 ? 850 : 437;
  const char* hex = index == 0 ? kUpper850 : kUpper437;
  // Entry i stands for character 128 + i.
  for (int i = 0; i < 128; ++i) entry->upperCase[i] = HexByte(hex + 2 * i);
}

bool IsAcceptedBootSector(const BOOT_SECTOR& boot) {
  if (boot.extendedSignature != 0x28 && boot.extendedSignature != 0x29) return false;
  // Either size field will do, but a sector with both at zero is refused.
  return boot.totalSectors != 0 || boot.smallSectors != 0;
}

}  // namespace hpfs
