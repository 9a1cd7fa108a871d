/*
 * Keeps named values in one flat byte area and finds them by walking it from the start. Each
 * entry's size follows from its name and length field, so the entries must lie without gaps; Set
 * closes the gap of a replaced entry before appending the new one. Views returned by Find point
 * into the area and hold only until the next Set.
 */
#include "server/multicast/profile_table.h"

#include <cstring>

#include "foundation/endian.h"

namespace {

bool SameNameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    // Only ASCII letters are folded; other bytes must match exactly.
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return false;
  }
  return true;
}

}  // namespace

PROFILETABLE::Match PROFILETABLE::Search(std::string_view name) const {
  std::size_t at = 0;
  while (at < m_used) {
    const char* entryName = reinterpret_cast<const char*>(m_area + at);
    const std::size_t nameLength = ::strnlen(entryName, m_used - at);
    if (at + nameLength + 3 > m_used) break;
    const std::size_t valueLength = zk::LoadLE16(m_area + at + nameLength + 1);
    // A three-letter name with a 5-byte value has its length at offset 4, its value at 6 and a
    // size of 11.
    const std::size_t size = nameLength + 3 + valueLength;
    if (at + size > m_used) break;
    // An entry with an empty value counts as absent, as the stored layout always had it.
    if (valueLength != 0 && SameNameIgnoringCase(std::string_view(entryName, nameLength), name))
      return Match{at, size, at + nameLength + 3, valueLength};
    at += size;
  }
  return Match{};
}

bool PROFILETABLE::Set(std::string_view name, const void* value, std::size_t length) {
  if (length > 0xFFFF) return false;
  const Match old = Search(name);
  const std::size_t size = name.size() + 3 + length;
  // Counts the old entry as already gone, before anything moves: 9990 bytes in use, 20 replaced by
  // 30, gives exactly 10000 and fits.
  if (m_used - old.size + size > kArea) return false;
  if (old.size) {
    // The ranges may overlap, hence memmove.
    std::memmove(m_area + old.position, m_area + old.position + old.size, m_used - old.position - old.size);
    m_used -= static_cast<std::uint32_t>(old.size);
  }
  std::uint8_t* at = m_area + m_used;
  std::memcpy(at, name.data(), name.size());
  at[name.size()] = 0;
  zk::StoreLE16(at + name.size() + 1, static_cast<std::uint16_t>(length));
  if (length) std::memcpy(at + name.size() + 3, value, length);
  m_used += static_cast<std::uint32_t>(size);
  return true;
}

std::string_view PROFILETABLE::Find(std::string_view name) const {
  const Match m = Search(name);
  // Size marks a miss, since position 0 is a valid entry.
  if (!m.size) return {};
  return std::string_view(reinterpret_cast<const char*>(m_area + m.valueAt), m.valueLength);
}
