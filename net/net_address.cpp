#include "net/net_address.h"

#include <cstdio>

#include "foundation/endian.h"

std::uint16_t HostToNetShort(std::uint16_t value) { return zk::ByteSwap(value); }
std::uint16_t NetToHostShort(std::uint16_t value) { return zk::ByteSwap(value); }
std::uint32_t HostToNetLong(std::uint32_t value) { return zk::ByteSwap(value); }
std::uint32_t NetToHostLong(std::uint32_t value) { return zk::ByteSwap(value); }

namespace {

// Reads one part the way atoi does (optional sign, then digits; no digits read as 0), stopping
// at the next "." or the end. Values too large to matter are held at 256 so they stay invalid.
long ReadPart(const char*& p) {
  while (*p == ' ' || *p == '\t') ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  long value = 0;
  while (*p >= '0' && *p <= '9') {
    if (value < 256) value = value * 10 + (*p - '0');
    ++p;
  }
  while (*p && *p != '.') ++p;
  return negative ? -value : value;
}

}  // namespace

std::uint32_t DottedToAddress(const char* text) {
  if (!text) return 0xFFFFFFFF;
  const char* p = text;
  std::uint32_t address = 0;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (*p != '.') return 0xFFFFFFFF;
      ++p;
    }
    long part = ReadPart(p);
    if (part < 0 || part > 255) return 0xFFFFFFFF;
    address |= static_cast<std::uint32_t>(part) << (8 * i);
  }
  return address;
}

void AddressToDotted(std::uint32_t networkAddress, char (&text)[DOTTED_TEXT_SIZE]) {
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", networkAddress & 0xFF, (networkAddress >> 8) & 0xFF,
                (networkAddress >> 16) & 0xFF, networkAddress >> 24);
}

std::string AddressToDotted(std::uint32_t networkAddress) {
  char text[DOTTED_TEXT_SIZE];
  AddressToDotted(networkAddress, text);
  return text;
}
