// The engine's trace call. DbgPrint formats only when the debug log will take the line, so that
// tracing costs one test while logging is off.
#pragma once

#include <cstdint>
#include <string_view>

#include "foundation/format.h"

// True when the debug manager writes messages of this level.
bool DbgWanted(std::uint32_t level);
// Writes an already formatted message of this level to the debug log.
void DbgWrite(std::uint32_t level, std::string_view text);

template <class... A>
void DbgPrint(std::string_view format, const A&... args) {
  if (DbgWanted(4)) DbgWrite(4, zk::Format(format, args...));
}
