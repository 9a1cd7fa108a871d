// The computer's MAC address and its adapters' names, from the kernel's view of its network links
// (/sys/class/net).
//
// A usable adapter is an Ethernet-type link (this leaves out loopback, ppp, tunnels and other
// non-LAN links) that is neither a tap device, a bridge, a bond, a team nor a VLAN, with a 6-byte
// address that is not all zero and does not begin with the dial-up placeholder "DES". Hardware
// adapters come first, in interface order; a computer without one (a container, a namespace)
// takes the first virtual Ethernet link, such as its end of a veth pair.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

using MAC_ADDRESS = std::array<std::uint8_t, 6>;

inline constexpr const char* SYSFS_NET = "/sys/class/net";

// The address of the first usable adapter; false when there is none.
bool GetMacAddress(MAC_ADDRESS* address, const std::string& sysfsNet = SYSFS_NET);
// The text form "00 a0 c9 12 34 56"; answers what GetMacAddress answers.
bool GetMacAddressText(std::string* text, const std::string& sysfsNet = SYSFS_NET);
std::string MacAddressText(const MAC_ADDRESS& address);
// Whether an address is a placeholder that names no adapter.
bool IsRejectedMacAddress(const MAC_ADDRESS& address);
// The names of the usable adapters, in the order above.
std::vector<std::string> AdapterNames(const std::string& sysfsNet = SYSFS_NET);
// Appends "<nicname>NAME</nicname>\r\n" for every usable adapter, in the order above; the name is
// written with XML's escapes.
void AppendAdapterNames(std::string* document, const std::string& sysfsNet = SYSFS_NET);
