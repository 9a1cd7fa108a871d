// The engine switches that the disk layer reads, and a small stand-in for the switch table
// until it is built: every switch reads as not set unless the program sets it here.
#pragma once

#include <cstdint>
#include <string>

inline constexpr std::uint32_t SW_CEC = 0x20000001;  // probe one cylinder past the reported end
inline constexpr std::uint32_t SW_IEB = 0x00000080;  // ignore extended BIOS
inline constexpr std::uint32_t SW_IPE = 0x00000200;  // ignore partition-table errors
inline constexpr std::uint32_t SW_IRE = 0x00000400;  // read errors give zero-filled sectors
inline constexpr std::uint32_t SW_PAM = 0x00020000;  // memory to allocate beforehand
inline constexpr std::uint32_t SW_SCO = 0x00100000;  // skip the NetWare volume scan
inline constexpr std::uint32_t SW_UEB = 0x00400000;  // use extended BIOS
inline constexpr std::uint32_t SW_USG = 0x00800000;  // geometry given by the user
inline constexpr std::uint32_t SW_MUP = 0x00004000;  // move and copy partitions the engine does not know
inline constexpr std::uint32_t SW_NRB = 0x00010000;  // never ask for a restart
inline constexpr std::uint32_t SW_RDBG = 0x20000002; // full operations on remote disks
inline constexpr std::uint32_t SW_DPC = 0x30000008;  // the active partition of the first disk may be hidden

bool DiskSwitchIsSet(std::uint32_t id);
// The switch's value; empty when it has none.
std::string DiskSwitchValue(std::uint32_t id);
// Sets (value may be empty) or clears a switch for the disk layer.
void SetDiskSwitch(std::uint32_t id, bool on, const std::string& value = {});
