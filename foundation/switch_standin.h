// STAND-IN until the switch table joins the foundation: the switch test that the error box reads.
// Delete this file and switch_standin.cpp and include foundation/switch_table.h instead.
#pragma once

#include <cstdint>

inline constexpr std::uint32_t SW_NMD = 0x30000001;

// Always false until the switch table is here.
bool SwitchIsSet(std::uint32_t id);
