// The named values that clients can ask the server for: entries stored back to back in a
// 10000-byte area, each a NUL-terminated name, a 16-bit little-endian length and the value bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

class PROFILETABLE {
 public:
  static constexpr std::size_t kArea = 10000;

  // Stores or replaces a value; false when the area would overflow (the table stays as it was).
  bool Set(std::string_view name, const void* value, std::size_t length);
  // The stored value's bytes; an unknown name and an empty value both give an empty view.
  std::string_view Find(std::string_view name) const;
  std::uint32_t BytesInUse() const { return m_used; }

 private:
  struct Match {
    std::size_t position = 0;  // of the entry
    std::size_t size = 0;      // name + NUL + length + value; 0 when nothing matched
    std::size_t valueAt = 0;
    std::size_t valueLength = 0;
  };
  Match Search(std::string_view name) const;

  std::uint32_t m_used = 0;
  std::uint8_t m_area[kArea] = {};
};
