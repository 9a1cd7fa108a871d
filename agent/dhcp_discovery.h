// Finding the console by DHCP: the network's DHCP server holds the console's IPv4 address in a
// site option (128 by default), and the agent asks for it with a DHCPINFORM request broadcast
// from its own address, port 68.
//
// An answer counts only when it is a reply (op 2) from port 67 to our transaction id (random
// per request) and our MAC address, carries the magic cookie and option 53 = ACK, and holds the
// wanted option with at least four bytes, all within the bytes received. The answer is still
// only as trustworthy as the local network.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "agent/mac_address.h"

class AGENT_LOG;

inline constexpr std::size_t DHCP_REQUEST_SIZE = 436;
inline constexpr std::uint16_t DHCP_SERVER_PORT = 67;
inline constexpr std::uint16_t DHCP_CLIENT_PORT = 68;

using DHCP_PACKET = std::array<std::uint8_t, DHCP_REQUEST_SIZE>;

// The request: xid and ciaddr in network order as given.
DHCP_PACKET BuildInformRequest(std::uint32_t xid, std::uint32_t ownAddress, const MAC_ADDRESS& mac, int option);

// Reads an answer of `length` bytes: true with the wanted option's address as dotted text when it
// passes every check above. Option codes outside the known ones are logged.
bool ReadInformAnswer(const std::uint8_t* data, std::size_t length, std::uint32_t xid, const MAC_ADDRESS& mac,
                      int option, AGENT_LOG& log, std::string* address);

struct DHCP_TIMING {
  int tries = 3;
  int waitMs = 60000;
  int cancelFd = -1;  // readable: the discovery ends at once with -1
};

// Asks the network for the console's address: 0 with the dotted text in *address, or -1.
int FindConsoleByDhcp(int option, std::string* address, AGENT_LOG& log, DHCP_TIMING timing = {});
