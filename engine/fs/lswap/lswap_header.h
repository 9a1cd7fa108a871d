// The Linux swap header page: the first 4096 bytes (sectors 0-7) of a swap partition.
//
// Two forms exist. The old one ("SWAP-SPACE") is a bitmap of usable pages over the whole page but
// its last 10 bytes. Version 1 ("SWAPSPACE2") holds, after 1024 unused bytes, the version, the
// number of the last usable page, the count of bad pages, a UUID and a label, and the list of bad
// page numbers from byte 1536, exactly as the Linux kernel and mkswap read and write it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "foundation/endian.h"

inline constexpr std::uint32_t kSwapPageBytes = 4096;
inline constexpr std::uint32_t kSwapPageSectors = 8;
inline constexpr std::uint32_t kSwapSignatureOffset = 4086;
inline constexpr std::uint32_t kSwapSignatureSize = 10;
inline constexpr char kSwapOldSignature[] = "SWAP-SPACE";
inline constexpr char kSwapV1Signature[] = "SWAPSPACE2";
// Pages that the old bitmap describes: its 4086 bytes of bits.
inline constexpr std::uint32_t kSwapOldMaxPages = 32688;
// Pages that a version-1 area offers at most.
inline constexpr std::uint32_t kSwapV1MaxPages = 524286;
// Room of the version-1 bad-page list: from byte 1536 to the signature.
inline constexpr std::uint32_t kSwapV1MaxBadPages = 637;

struct SWAP_HEADER_V1 {
  std::uint8_t bootBits[1024];
  zk::LeU32 version;
  zk::LeU32 lastPage;      // number of the last usable page: the page count - 1
  zk::LeU32 badPageCount;
  std::uint8_t uuid[16];
  char volumeName[16];
  zk::LeU32 padding[117];
  zk::LeU32 badPages[kSwapV1MaxBadPages];
  std::uint8_t unused[2];
  char signature[kSwapSignatureSize];
};
static_assert(sizeof(SWAP_HEADER_V1) == kSwapPageBytes);
static_assert(offsetof(SWAP_HEADER_V1, lastPage) == 1028 && offsetof(SWAP_HEADER_V1, badPageCount) == 1032);
static_assert(offsetof(SWAP_HEADER_V1, badPages) == 1536 && offsetof(SWAP_HEADER_V1, signature) == 4086);

// Pages of an area of that many sectors: old form at most 32688, version 1 at most 524286.
std::uint32_t lswapPageCount(std::uint32_t sectors, bool version1);

// The header page in memory, with named access to both forms.
class SWAP_HEADER_PAGE {
 public:
  SWAP_HEADER_PAGE() { Clear(); }
  void Clear() { std::memset(Bytes(), 0, sizeof(v1_)); }

  std::uint8_t* Bytes() { return reinterpret_cast<std::uint8_t*>(&v1_); }
  const std::uint8_t* Bytes() const { return reinterpret_cast<const std::uint8_t*>(&v1_); }
  SWAP_HEADER_V1& V1() { return v1_; }
  const SWAP_HEADER_V1& V1() const { return v1_; }

  // The form is told by the fifth signature byte: '-' is the old form.
  bool IsOldFormat() const { return v1_.signature[4] == '-'; }
  bool HasSignature(const char* signature) const {
    return std::memcmp(v1_.signature, signature, kSwapSignatureSize) == 0;
  }
  void SetSignature(const char* signature) { std::memcpy(v1_.signature, signature, kSwapSignatureSize); }

  // Old form: bit n (least significant first within each byte) says page n is usable.
  bool PageBit(std::uint32_t page) const { return page < kSwapOldMaxPages && (Bytes()[page / 8] >> (page % 8) & 1) != 0; }
  void SetPageBits(std::uint32_t first, std::uint32_t count, bool usable);

 private:
  SWAP_HEADER_V1 v1_;
};
