// The checker's problem table.
#include "engine/fs/ext2/ext2_problems.h"

#include <algorithm>
#include <array>

#include "engine/fs/ext2/ext2_codes.h"

namespace {

// Maps a problem number to the code, severity and flags it is filed with. The rows are constants
// fixed at compile time and ordered by number, so a lookup is a binary search that needs no setup
// and changes nothing. A row's severity and flags go together: rows with the fixed severity also
// carry the repair flag, and ignored rows have code 0 and the info severity. A new row has to keep
// both the order and these pairings.
constexpr std::uint32_t kError = EXT2_SEVERITY_ERROR, kFixed = EXT2_SEVERITY_FIXED, kInfo = EXT2_SEVERITY_INFO;
// Flags are combined bit by bit: row 0x010004 has kFix | kInode, which is 0x01 | 0x08 = 0x09. Rows
// with kLibrary hold code 0, because the code filed comes from the library error instead.
constexpr std::uint32_t kFix = EXT2_PROBLEM_FIX, kIgnore = EXT2_PROBLEM_IGNORE, kLibrary = EXT2_PROBLEM_LIBRARY;
// The two are independent: 0x01000E carries both numbers, 0x050004 only the block and 0x010004
// only the inode.
constexpr std::uint32_t kInode = EXT2_PROBLEM_INODE, kBlock = EXT2_PROBLEM_BLOCK;

// Sorted by problem number.
constexpr EXT2_PROBLEM kTable[] = {
    {0x000001, 1201, kError, 0}, {0x000002, 1201, kError, 0}, {0x000003, 1201, kError, 0},
    {0x000004, 1201, kError, 0}, {0x000005, 1201, kError, 0}, {0x000006, 1201, kError, 0},
    {0x000007, 1201, kError, 0}, {0x000008, 1201, kError, 0}, {0x000009, 1202, kInfo, 0},
    {0x00000B, 1201, kError, 0},
    {0x010000, 0, kInfo, kIgnore},
    {0x010001, 1203, kError, 0}, {0x010002, 1204, kFixed, kFix}, {0x010003, 1205, kFixed, kFix},
    {0x010004, 1206, kFixed, kFix | kInode}, {0x010005, 1207, kFixed, kFix | kInode},
    {0x010006, 1208, kFixed, kFix | kInode}, {0x010007, 1213, kError, 0}, {0x010008, 1213, kError, 0},
    {0x010009, 1213, kError, 0}, {0x01000A, 1209, kError, 0}, {0x01000B, 1209, kError, 0},
    {0x01000C, 1210, kFixed, kFix | kInode}, {0x01000D, 1211, kFixed, kFix | kInode},
    {0x01000E, 1212, kError, kInode | kBlock}, {0x01000F, 1213, kError, 0},
    {0x010012, 1212, kError, kInode | kBlock}, {0x010014, 1233, kError, 0},
    {0x010015, 1212, kError, kInode | kBlock},
    // Set when large files are found and the feature is missing: no filing code of its own.
    {0x01002E, 0, kFixed, kFix | kInode},
    {0x020000, 0, kInfo, kIgnore},
    {0x020001, 1216, kError, kInode}, {0x020002, ERR_EXT2_BAD_DIRECTORY, kError, kInode},
    {0x020003, 1217, kFixed, kFix | kInode},
    {0x020004, ERR_EXT2_BAD_DIRECTORY, kError, kInode}, {0x020005, ERR_EXT2_BAD_DIRECTORY, kError, kInode},
    {0x020006, ERR_EXT2_BAD_DIRECTORY, kError, kInode}, {0x020007, ERR_EXT2_BAD_DIRECTORY, kError, kInode},
    {0x020008, ERR_EXT2_BAD_DIRECTORY, kError, kInode}, {0x020009, ERR_EXT2_BAD_DIRECTORY, kError, kInode},
    {0x02000A, ERR_EXT2_BAD_DIRECTORY, kError, kInode}, {0x02000B, ERR_EXT2_BAD_DIRECTORY, kError, kInode},
    {0x02000C, ERR_EXT2_BAD_DIRECTORY, kError, kInode},
    {0x02000D, 1218, kError, kInode}, {0x02000E, 1218, kError, kInode}, {0x02000F, 1218, kError, kInode},
    {0x020010, 1218, kError, kInode}, {0x020011, 1218, kError, kInode}, {0x020012, 1218, kError, kInode},
    {0x020013, ERR_EXT2_BAD_DIRECTORY, kError, kInode}, {0x020014, ERR_EXT2_BAD_DIRECTORY, kError, kInode},
    {0x020015, ERR_EXT2_BAD_DIRECTORY, kError, kInode}, {0x020016, ERR_EXT2_BAD_DIRECTORY, kError, kInode},
    {0x020017, ERR_EXT2_BAD_DIRECTORY, kError, kInode}, {0x020018, 1218, kError, kInode},
    {0x020019, 1218, kError, kInode}, {0x02001A, ERR_EXT2_BAD_DIRECTORY, kError, kInode},
    {0x02001B, ERR_EXT2_BAD_DIRECTORY, kError, kInode}, {0x02001D, ERR_EXT2_BAD_DIRECTORY, kError, kInode},
    {0x02001E, ERR_OUT_OF_MEMORY, kError, 0}, {0x02001F, 0, kError, kLibrary}, {0x020020, 0, kError, kLibrary},
    {0x020021, 0, kError, kLibrary},
    {0x030000, 0, kInfo, kIgnore},
    {0x030001, 1203, kError, 0}, {0x030003, 1219, kError, kInode},
    {0x030005, ERR_EXT2_BAD_DIRECTORY, kError, kInode}, {0x030011, 0, kError, kLibrary},
    {0x030014, 1203, kError, 0}, {0x030015, 1203, kError, 0},
    {0x040000, 0, kInfo, kIgnore},
    {0x040001, 1220, kFixed, kFix}, {0x040002, 1221, kError, kInode}, {0x040003, 1222, kFixed, kFix | kInode},
    {0x050000, 0, kInfo, kIgnore},
    {0x050001, 1223, kFixed, kFix}, {0x050002, 1223, kFixed, kFix},
    {0x050004, 1224, kFixed, kFix | kBlock}, {0x050005, 1225, kFixed, kFix | kBlock},
    {0x050008, 1226, kFixed, kFix | kInode}, {0x050009, 1227, kFixed, kFix | kInode},
    {0x05000B, 1228, kFixed, kFix}, {0x05000C, 1229, kFixed, kFix}, {0x05000D, 1230, kFixed, kFix},
    {0x05000E, 1231, kFixed, kFix}, {0x05000F, 1232, kFixed, kFix},
    {0x100019, 1213, kError, 0}, {0x10001A, 1213, kError, 0}, {0x10001B, 0, kInfo, kIgnore},
    {0x10001C, 0, kInfo, kIgnore},
    {0x100024, ERR_OUT_OF_MEMORY, kError, 0}, {0x100025, ERR_OUT_OF_MEMORY, kError, 0},
    {0x100026, ERR_OUT_OF_MEMORY, kError, 0}, {0x100027, ERR_OUT_OF_MEMORY, kError, 0},
    {0x100028, 0, kError, kLibrary}, {0x100029, 0, kError, kLibrary}, {0x10002A, 0, kError, kLibrary},
    {0x10002B, 0, kError, kLibrary}, {0x10002C, 0, kError, kLibrary}, {0x10002D, 0, kInfo, kIgnore},
};

// The binary search below gives wrong answers on an unsorted table, so a row put in the wrong
// place stops the build. Equal neighbours pass this test; the search would then return the first
// of them.
static_assert(std::is_sorted(std::begin(kTable), std::end(kTable),
                             [](const EXT2_PROBLEM& a, const EXT2_PROBLEM& b) { return a.problem < b.problem; }));

}  // namespace

// The pointer leads into the constant table, so it stays valid for the whole run and the caller
// must not free it. A null answer is an ordinary result that callers have to handle.
const EXT2_PROBLEM* ext2FindProblem(std::uint32_t problem) {
  // Finds the first row whose number is not below the one asked for, which may be a different
  // problem.
  const auto* it = std::lower_bound(std::begin(kTable), std::end(kTable), problem,
                                    [](const EXT2_PROBLEM& row, std::uint32_t p) { return row.problem < p; });
  // The numbers have gaps: 0x00000A lands on the row of 0x00000B and gives null. A number above
  // the last row lands on the end, which must be tested before the row is read.
  return it != std::end(kTable) && it->problem == problem ? it : nullptr;
}
