// Which upper-case tables the NTFS check takes as sound: the engine's own case mappings, and the
// tables formatters build from the Unicode character database of their day.
#pragma once

#include <cstdint>

namespace ntfs_check {

// The engine's case mapping (0..2) that a table of 65,536 little-endian entries equals, or -1.
int UpcaseBuiltInVariant(const std::uint8_t* table);

// Whether such a table is one derived from the Unicode simple upper-case mappings: every entry is
// either the character itself or its simple upper case, and every mapping that all of the engine's
// case mappings share is there. A formatter built on any Unicode version writes such a table (the
// versions only add mappings), while a changed entry leaves it, unless the change drops a mapping
// that older versions lack too.
bool IsUnicodeUpcaseTable(const std::uint8_t* table);

}  // namespace ntfs_check
