// The texts of the switch table: its messages, the value placeholders of the usage text and the help
// text of each switch, all resource strings by number.
#pragma once

#include <cstdint>
#include <string>

// Resource string numbers of the switch messages.
inline constexpr std::uint32_t MSG_SWITCH_EXCLUSIVE = 495;     // %1 and %2 together
inline constexpr std::uint32_t MSG_SWITCH_FILE_PLACEHOLDER = 496;
inline constexpr std::uint32_t MSG_SWITCH_NUMBER_PLACEHOLDER = 497;
inline constexpr std::uint32_t MSG_SWITCH_TEXT_PLACEHOLDER = 498;
inline constexpr std::uint32_t MSG_SWITCH_TOO_SHORT = 505;     // %1 needs %2 characters or more
inline constexpr std::uint32_t MSG_SWITCH_TOO_LONG = 506;      // %1 takes %2 characters or fewer
inline constexpr std::uint32_t MSG_SWITCH_TAKES_NO_VALUE = 512;
inline constexpr std::uint32_t MSG_SWITCH_NEEDS_FILE = 532;
inline constexpr std::uint32_t MSG_SWITCH_BELOW_MINIMUM = 533;
inline constexpr std::uint32_t MSG_SWITCH_ABOVE_MAXIMUM = 545;
inline constexpr std::uint32_t MSG_SWITCH_NEEDS_NUMBER = 567;
inline constexpr std::uint32_t MSG_SWITCH_NEEDS_TEXT = 585;
inline constexpr std::uint32_t MSG_SWITCH_UNKNOWN = 589;
inline constexpr std::uint32_t MSG_SWITCH_REPEATED = 590;
inline constexpr std::uint32_t MSG_SWITCH_NEEDS_VALUE = 593;

// Where the texts come from: by default the engine's message table (theMsgTable; every text reads
// "String Not Found" while it does not exist).
using SwitchTextSource = std::string (*)(std::uint32_t id);
// Null restores the default source.
void SetSwitchTextSource(SwitchTextSource source);

// The resource string of a number.
std::string SwitchText(std::uint32_t id);
// The string with "%1" and "%2" filled in by the message table.
std::string SwitchMessage(std::uint32_t id, const char* s1, const char* s2 = nullptr);
