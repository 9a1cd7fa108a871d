// Debug-log lines of the disk layer at a given level (the dumps write at level 2).
#pragma once

#include <cstdint>
#include <string_view>

#include "foundation/debug_log.h"

template <class... A>
void DbgPrintLevel(std::uint32_t level, std::string_view format, const A&... args) {
  if (DbgWanted(level)) DbgWrite(level, zk::Format(format, args...));
}
