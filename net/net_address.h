// Byte-order helpers and dotted IPv4 text, shared by the socket layer and the multicast sockets.
#pragma once

#include <cstdint>
#include <string>

// Room for the longest dotted address and its NUL: "255.255.255.255".
inline constexpr std::size_t DOTTED_TEXT_SIZE = 16;

std::uint16_t HostToNetShort(std::uint16_t value);
std::uint16_t NetToHostShort(std::uint16_t value);
std::uint32_t HostToNetLong(std::uint32_t value);
std::uint32_t NetToHostLong(std::uint32_t value);

// "a.b.c.d" -> IPv4 in network order (a in the lowest byte). Each of the four parts is read as a
// decimal number (text that is no number reads as 0) and must lie in 0..255; text after the
// fourth part is ignored. Fewer than four parts or a part out of range give 0xFFFFFFFF.
std::uint32_t DottedToAddress(const char* text);

// IPv4 in network order -> dotted text, lowest byte first. Each call has its own result, so that
// threads logging addresses never share a buffer.
std::string AddressToDotted(std::uint32_t networkAddress);
// The same into a caller's buffer of DOTTED_TEXT_SIZE bytes.
void AddressToDotted(std::uint32_t networkAddress, char (&text)[DOTTED_TEXT_SIZE]);
