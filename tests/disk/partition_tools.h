// What the host's partitioning tools say about a disk image, for tests that judge our tables.
#pragma once

#include <cstdint>
#include <set>
#include <sstream>
#include <string>
#include <tuple>

#include "tests/support/run_command.h"

namespace zktest {

inline const std::string kSbinPath = "PATH=\"$PATH:/sbin:/usr/sbin\" ";

// Partitions as `sfdisk -d` dumps them: start, size, type.
inline std::set<std::tuple<std::uint32_t, std::uint32_t, unsigned>> SfdiskPartitions(const std::string& image) {
  std::set<std::tuple<std::uint32_t, std::uint32_t, unsigned>> s;
  const std::string dump = RunCommand(kSbinPath + "sfdisk -d " + image + " 2>/dev/null");
  std::istringstream in(dump);
  for (std::string line; std::getline(in, line);) {
    const auto start = line.find("start="), size = line.find("size="), type = line.find("type=");
    if (start == std::string::npos || size == std::string::npos || type == std::string::npos) continue;
    s.insert({static_cast<std::uint32_t>(std::stoul(line.substr(start + 6))),
              static_cast<std::uint32_t>(std::stoul(line.substr(size + 5))),
              static_cast<unsigned>(std::stoul(line.substr(type + 5), nullptr, 16))});
  }
  return s;
}

}  // namespace zktest
