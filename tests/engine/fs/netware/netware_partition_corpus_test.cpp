// Hostile NetWare partitions through the recovery of a cut resize, the checks and the limits (the
// body of the NetWare partition fuzz target): the builder's classic and spares disks with resize
// records whose fields are out of every range, header and definition-table fields set to the
// edges of their types, and random words over the partition's first sectors. Each run must end;
// the sanitizer build judges that it stays inside its buffers.
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "tests/engine/fs/netware/netware_test_support.h"
#include "tests/fuzz/netware_partition_harness.h"
#include "tests/support/image_file.h"

namespace {

// An input of the harness: the record flags and fields, then patches.
struct INPUT {
  std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(1 + nwfuzz::kRecordFields, 0);
  INPUT& Flags(std::uint8_t f) {
    bytes[0] = f;
    return *this;
  }
  INPUT& Field(std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[1 + at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    return *this;
  }
  // Record fields by their place: type 0, areas 1 and 5, data starts 9 and 13, shift 17, homes 21 and 25.
  INPUT& Type(std::uint8_t t) {
    bytes[1] = t;
    return *this;
  }
  INPUT& Areas(std::uint32_t o, std::uint32_t n) { return Field(1, o).Field(5, n); }
  INPUT& Starts(std::uint32_t o, std::uint32_t n) { return Field(9, o).Field(13, n); }
  INPUT& Shift(std::int32_t s) { return Field(17, static_cast<std::uint32_t>(s)); }
  // A 32-bit value at a byte of a partition sector, as two 16-bit patches in the first region.
  INPUT& Put32(std::uint32_t sector, std::uint32_t offset, std::uint32_t v) {
    Put16(sector, offset, static_cast<std::uint16_t>(v));
    return Put16(sector, offset + 2, static_cast<std::uint16_t>(v >> 16));
  }
  INPUT& Put16(std::uint32_t sector, std::uint32_t offset, std::uint16_t v) {
    const std::uint32_t at = sector * 512 + offset;
    const std::uint8_t patch[nwfuzz::kPatchSize] = {0,
                                                    static_cast<std::uint8_t>(at), static_cast<std::uint8_t>(at >> 8),
                                                    static_cast<std::uint8_t>(at >> 16), 0,
                                                    static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)};
    bytes.insert(bytes.end(), patch, patch + sizeof patch);
    return *this;
  }
};

class NetWarePartitionCorpus : public NetWareDiskFixture {
 protected:
  nwfuzz::RECOVERY Run(const std::string& disk, const INPUT& in) {
    const std::string image = dir_ / "case.img";
    std::filesystem::copy_file(ImagePath(disk), image, std::filesystem::copy_options::overwrite_existing);
    return nwfuzz::RunNetWareImage(image, in.bytes.data(), in.bytes.size());
  }
  // The hot-fix area's size in the built disk's first header copy.
  std::uint32_t AreaSize(const std::string& disk) {
    const auto bytes = zktest::ReadFileRange(ImagePath(disk), (std::uint64_t{Num(disk + ".start")} + 32) * 512 + 24, 4);
    return bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
  }
};

// The record's flags: written, old area the header's, new area the header's, homes before and
// after the present table's, data starts after the areas, homes after the present ones shifted.
constexpr std::uint8_t kRec = 1, kOld = 2, kNew = 4, kBefore = 8, kAfter = 0x10, kStarts = 0x20, kShifted = 0x40;

TEST_F(NetWarePartitionCorpus, RecordsOutOfRangeEndSafely) {
  using nwfuzz::RECOVERY;
  constexpr std::uint32_t kMax = 0xFFFFFFFFu;
  constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
  for (const char* disk : {"classic", "spares"}) {
    Build(disk);
    const std::uint32_t a = AreaSize(disk);
    ASSERT_GT(a, 160u);
    // A value in every header copy.
    const auto all = [](INPUT in, std::uint32_t offset, std::uint32_t v, bool wide) {
      for (std::uint32_t sector : {32u, 64u, 96u, 128u}) wide ? in.Put32(sector, offset, v) : in.Put16(sector, offset, v);
      return in;
    };
    struct Case {
      const char* what;
      INPUT input;
      int expect;  // a RECOVERY, or -1: either way
    };
    const auto in = [] { return INPUT().Type(0x65); };
    const int marked = static_cast<int>(RECOVERY::LeftMarked), recovered = static_cast<int>(RECOVERY::Recovered);
    const Case cases[] = {
        // What the engine writes: put back to the old area, finished with the homes shifted.
        {"put back as recorded", in().Flags(kRec | kOld | kStarts).Areas(0, a - 8), recovered},
        {"finished as recorded", in().Flags(kRec | kNew | kStarts | kBefore | kShifted).Areas(a + 8, 0).Shift(8),
         recovered},
        // Types, places and shifts the record has no business naming.
        {"put back to no type", in().Type(0).Flags(kRec | kOld | kStarts).Areas(0, a - 8), marked},
        {"put back to an extended partition", in().Type(0x05).Flags(kRec | kOld | kStarts).Areas(0, a - 8), marked},
        {"put back to the work-under-way type", in().Type(0x3C).Flags(kRec | kOld | kStarts).Areas(0, a - 8), marked},
        {"put back to a table past the partition", in().Flags(kRec | kOld).Areas(0, 7).Starts(kMax, 0), marked},
        {"finished to a table past the partition", in().Flags(kRec | kNew).Areas(7, 0).Starts(0, kMax - 1), marked},
        {"put back to a table on the headers", in().Flags(kRec | kOld).Areas(0, 7).Starts(0, 0), marked},
        {"homes shifted by the least shift",
         in().Flags(kRec | kNew | kStarts | kBefore | kShifted).Areas(a + 8, 0).Shift(kMin), marked},
        {"homes shifted by the largest shift",
         in().Flags(kRec | kNew | kStarts | kBefore | kShifted).Areas(a + 8, 0).Shift(0x7FFFFFFF), marked},
        {"homes shifted further than the data start moved",
         in().Flags(kRec | kNew | kStarts | kBefore | kShifted).Areas(a + 8, 0).Shift(16), marked},
        {"homes shifted to other homes than recorded",
         in().Flags(kRec | kNew | kStarts | kBefore).Areas(a + 8, 0).Shift(8).Field(25, 1), marked},
        {"homes already shifted", in().Flags(kRec | kNew | kStarts | kAfter).Areas(a + 8, 0).Shift(8), recovered},
        // Headers out of range under a record.
        {"header of no area", all(in().Flags(kRec | kOld | kStarts | kBefore), 24, 0, true), -1},
        {"header of the largest area", all(in().Flags(kRec | kOld | kStarts | kBefore), 24, kMax, true), marked},
        {"header of an area past the partition",
         all(in().Flags(kRec | kNew | kStarts | kBefore).Areas(a, 0), 24, 1u << 24, true), marked},
        {"header of blocks of 255 sectors", all(in().Flags(kRec | kNew | kBefore | kStarts).Shift(8), 16, 0xFF, false), -1},
        {"header whose data area is the largest", all(in().Flags(kRec | kOld | kStarts), 20, kMax, true), -1},
        {"header whose first table is past the area", all(in().Flags(kRec | kOld | kStarts), 28, kMax - 3, true), -1},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(disk) + ": " + c.what);
      const RECOVERY got = Run(disk, c.input);
      if (c.expect >= 0) {
        EXPECT_EQ(c.expect, static_cast<int>(got));
      }
    }
  }
}

// Random words over the partition's first sectors (headers, tables, the record's place) and the
// first MiB (the definition table, the volumes' FATs and directories), with and without a record.
TEST_F(NetWarePartitionCorpus, RandomWordsEndSafely) {
  std::mt19937 random(20261216);
  for (const char* disk : {"classic", "spares"}) {
    Build(disk);
    for (int k = 0; k < 40; ++k) {
      INPUT in;
      for (std::uint8_t& b : in.bytes) b = static_cast<std::uint8_t>(random());
      const int patches = 1 + static_cast<int>(random() % 24);
      for (int p = 0; p < patches; ++p)
        for (std::size_t i = 0; i < nwfuzz::kPatchSize; ++i)
          in.bytes.push_back(static_cast<std::uint8_t>(i == 0 ? random() % 2 : random()));
      SCOPED_TRACE(::testing::Message() << disk << " case " << k);
      Run(disk, in);
    }
  }
}

}  // namespace
