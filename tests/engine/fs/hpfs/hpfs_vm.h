// The kernel's hpfs driver as the tests' independent reader of HPFS volumes: runs a shell job in
// the machine of tests/tools/hpfs_vm.py. A machine that cannot run it makes the test skip.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/run_command.h"

namespace hpfstest {

inline constexpr int kVmUnavailable = 77;

// The job's output (between the harness's markers) and its exit status; kVmUnavailable when the
// machine cannot run here.
inline int RunVm(const std::vector<std::string>& disks, const std::string& job, bool rw, std::string* out) {
  std::string command = "python3 '" ZK_HPFS_VM "'";
  for (const auto& d : disks) command += " --disk '" + d + "'";
  if (rw) command += " --rw";
  std::string quoted;
  for (char c : job) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  command += " '" + quoted + "' 2>&1";
  int status = 0;
  *out = zktest::RunCommand(command, &status);
  return status;
}

// The md5 lines of every file below the mount point, sorted by path, and the listing, from a
// read-only strict mount of the first partition of the disk.
inline const char* kHashJob =
    "mount -t hpfs -o ro,check=strict ${DISK1}1 /mnt || exit 9; cd /mnt; "
    "find . -type f | sort | while read f; do md5sum \"$f\"; done; echo @@TREE; find . | sort; cd /; umount /mnt";

// The part of the harness's output between two markers.
inline std::string Between(const std::string& text, const std::string& from, const std::string& to) {
  const auto a = text.find(from);
  if (a == std::string::npos) return "";
  const auto b = text.find(to, a + from.size());
  return text.substr(a + from.size(), b == std::string::npos ? std::string::npos : b - a - from.size());
}

// Kernel log lines that speak of the hpfs driver (its complaints under check=strict).
inline std::string HpfsKernelLines(const std::string& out) {
  std::string log = Between(out, "@@ZK-KLOG@@", "@@ZK-END@@"), lines;
  std::size_t at = 0;
  while (at < log.size()) {
    const auto end = log.find('\n', at);
    const std::string line = log.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (line.find("hpfs") != std::string::npos || line.find("HPFS") != std::string::npos) lines += line + "\n";
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return lines;
}

}  // namespace hpfstest
