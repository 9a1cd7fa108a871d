// The identity of the running system as the engine asks for it: the version record and, under
// plain DOS, the DOS version. This host is none of the systems the engine knows by version: it
// answers platform 1 (the disk services are present) with version 0.0, so the engine finds no
// system of its own to inform about partition changes and reports that a restart is needed.
// Tests set another identity to walk the engine's branches for each system.
#pragma once

#include <cstdint>

struct OS_VERSION_RECORD {
  std::uint32_t platformId = 0;  // 0 DOS-based, 1 the 9x family, 2 the NT family
  std::uint32_t majorVersion = 0;
  std::uint32_t minorVersion = 0;
  std::uint32_t buildNumber = 0;
  char serviceText[128] = {};  // e.g. " B" for the second release of the first 9x system
};

// False when no version can be given.
bool GetHostOsVersion(OS_VERSION_RECORD* record);
// The DOS version (major, minor) that the run time reports under plain DOS.
void GetHostDosVersion(std::uint8_t* major, std::uint8_t* minor);

// For tests: the identity to answer; null returns to this host's own. `available` false makes
// GetHostOsVersion fail.
void SetHostOsVersion(const OS_VERSION_RECORD* record, bool available = true);
void SetHostDosVersion(std::uint8_t major, std::uint8_t minor);
