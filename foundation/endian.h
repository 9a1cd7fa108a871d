// Little-endian loads and stores for on-disk and on-wire records.
//
// Every record that a file system, an image file or a packet fixes is read and written through
// these helpers or through the LeU16/LeU32/LeU64 field types below, never by casting a byte
// pointer to a wider integer: the records are unaligned and little-endian whatever the host is.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace zk {

inline std::uint16_t ByteSwap(std::uint16_t v) { return __builtin_bswap16(v); }
inline std::uint32_t ByteSwap(std::uint32_t v) { return __builtin_bswap32(v); }
inline std::uint64_t ByteSwap(std::uint64_t v) { return __builtin_bswap64(v); }

inline std::uint16_t LoadLE16(const void* p) {
  std::uint16_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = ByteSwap(v);
  return v;
}

inline std::uint32_t LoadLE32(const void* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = ByteSwap(v);
  return v;
}

inline std::uint64_t LoadLE64(const void* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = ByteSwap(v);
  return v;
}

inline void StoreLE16(void* p, std::uint16_t v) {
  if constexpr (std::endian::native == std::endian::big) v = ByteSwap(v);
  std::memcpy(p, &v, sizeof v);
}

inline void StoreLE32(void* p, std::uint32_t v) {
  if constexpr (std::endian::native == std::endian::big) v = ByteSwap(v);
  std::memcpy(p, &v, sizeof v);
}

inline void StoreLE64(void* p, std::uint64_t v) {
  if constexpr (std::endian::native == std::endian::big) v = ByteSwap(v);
  std::memcpy(p, &v, sizeof v);
}

// Big-endian forms, for the few fields that networks and some formats keep in that order.
inline std::uint16_t LoadBE16(const void* p) { return ByteSwap(LoadLE16(p)); }
inline std::uint32_t LoadBE32(const void* p) { return ByteSwap(LoadLE32(p)); }
inline void StoreBE16(void* p, std::uint16_t v) { StoreLE16(p, ByteSwap(v)); }
inline void StoreBE32(void* p, std::uint32_t v) { StoreLE32(p, ByteSwap(v)); }

// A little-endian integer field of a packed record: byte-aligned, so that records declared with
// these fields have exactly the size the format gives (assert it with static_assert).
template <class T>
class LeField {
 public:
  constexpr LeField() = default;
  LeField(T v) { Set(v); }  // NOLINT: assignment from a plain value is the point
  operator T() const { return Get(); }  // NOLINT
  LeField& operator=(T v) {
    Set(v);
    return *this;
  }
  T Get() const {
    if constexpr (sizeof(T) == 2) return static_cast<T>(LoadLE16(bytes_));
    else if constexpr (sizeof(T) == 4) return static_cast<T>(LoadLE32(bytes_));
    else return static_cast<T>(LoadLE64(bytes_));
  }
  void Set(T v) {
    if constexpr (sizeof(T) == 2) StoreLE16(bytes_, static_cast<std::uint16_t>(v));
    else if constexpr (sizeof(T) == 4) StoreLE32(bytes_, static_cast<std::uint32_t>(v));
    else StoreLE64(bytes_, static_cast<std::uint64_t>(v));
  }

 private:
  static_assert(sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8);
  std::uint8_t bytes_[sizeof(T)] = {};
};

using LeU16 = LeField<std::uint16_t>;
using LeU32 = LeField<std::uint32_t>;
using LeU64 = LeField<std::uint64_t>;
using LeI16 = LeField<std::int16_t>;
using LeI32 = LeField<std::int32_t>;
using LeI64 = LeField<std::int64_t>;

static_assert(sizeof(LeU16) == 2 && alignof(LeU16) == 1);
static_assert(sizeof(LeU32) == 4 && alignof(LeU32) == 1);
static_assert(sizeof(LeU64) == 8 && alignof(LeU64) == 1);

}  // namespace zk
