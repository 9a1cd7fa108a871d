// The protocol's address record and the process-wide interface address.
#pragma once

#include <cstdint>
#include <string>

#include "server/multicast/mc_packet.h"
#include "net/net_address.h"

// Dotted text -> host-order address record (a bad text gives 255.255.255.255).
MC_ADDRESS TextToAddress(const char* text);
// Host-order address record -> dotted text.
std::string AddressToText(const MC_ADDRESS& address);
bool IsZeroAddress(const MC_ADDRESS& address);
// Only the address takes part in the comparison.
bool SameAddress(const MC_ADDRESS& a, const MC_ADDRESS& b);
// The port as the 32-bit word that the address helpers pass around.
std::uint32_t SetPort(std::uint16_t port);
// The next group address (host order): +1, then past a last byte of 255 and of 0; the carry runs
// into the higher bytes.
MC_ADDRESS NextGroupAddress(const MC_ADDRESS& address);
// 224.47.0.1 advanced once: 224.47.0.2.
MC_ADDRESS FirstSessionGroup();
// The discovery group 224.47.0.1.
MC_ADDRESS DiscoveryGroup();
MC_ADDRESS MakeAddress(std::uint32_t hostOrder);

// The network interface the multicast sockets use, in host order; 0 means any.
void SetInterfaceAddress(std::uint32_t hostOrder);
std::uint32_t GetInterfaceAddress();
// The address record of the interface ("IP Address= %s\n").
MC_ADDRESS GetLocalAddressRecord();
// The address record of the n-th usable adapter, 0 when there is none ("IP Address= %s\n").
MC_ADDRESS GetAdapterAddressRecord(int n);
