// Disk images of EngineDisks worked on with the host's tools from a shell.
#pragma once

#include <cstdint>
#include <string>

#include "engine_fixture.h"

namespace zktest {

class ShellDisks : public EngineDisks {
 protected:
  // Runs `command` with the system tools on the path; its exit status, its output in *out.
  int Sh(const std::string& command, std::string* out = nullptr) {
    int status = -1;
    const std::string text = RunCommand(kSbin + command + " 2>&1", &status);
    if (out) *out = text;
    return status;
  }
  // The start of the first partition sfdisk finds on the disk, 0 when none.
  std::uint64_t FirstStart(const std::string& disk) {
    std::string dump;
    Sh("sfdisk -d " + disk, &dump);
    const std::size_t at = dump.find("start=");
    return at == std::string::npos ? 0 : std::stoull(dump.substr(at + 6));
  }
};

}  // namespace zktest
