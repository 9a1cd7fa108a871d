// Loads the generated code-page tables for tests: 437 as the BIOS slot, 932 as the DOS and
// Windows slots, as the engine resource file holds them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/code_page.h"

namespace zktest {

// The bytes of a generated table ("cp437.bin", ...); empty when it cannot be read.
std::vector<std::uint8_t> ReadCodePageBlob(int codePage);

// Loads 437 (CP_BIOS) and 932 (CP_DOS, CP_WIN) with user slot 2; false when a blob is missing.
bool LoadStandardCodePages();

}  // namespace zktest
