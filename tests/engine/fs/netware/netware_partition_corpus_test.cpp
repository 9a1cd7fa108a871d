// Hostile NetWare partitions through the recovery of a cut resize, the checks and the limits (the
// body of the NetWare partition fuzz target): the builder's classic and spares disks with resize
// records whose fields are out of every range, header and definition-table fields set to the
// edges of their types, and random words over the partition's first sectors. Each run must end;
// the sanitizer build judges that it stays inside its buffers. The records of a resize with the
// end kept are taken from a real cut of the late disk and changed one field at a time: a record
// that does not fit is refused with the disk left as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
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

// Whether two files hold the same bytes.
bool SameBytes(const std::string& a, const std::string& b) {
  std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
  std::vector<char> p(1 << 20), q(1 << 20);
  while (x && y) {
    x.read(p.data(), static_cast<std::streamsize>(p.size()));
    y.read(q.data(), static_cast<std::streamsize>(q.size()));
    if (x.gcount() != y.gcount() || !std::equal(p.begin(), p.begin() + x.gcount(), q.begin())) return false;
  }
  return !x && !y;
}

// A resize with the end kept cut right after its record (the late disk grown to the left, its new
// head reaching into the old one): the record as the cut left it is finished and the builder's
// reader finds every file; the same record with one field out of place (its CRC made right) is
// refused, the partition stays marked and the disk holds, byte for byte, what it held.
TEST_F(NetWarePartitionCorpus, EndKeptRecordsAreFollowedOnlyWhereTheyFit) {
  using nwfuzz::RECOVERY;
  Build("late");
  const std::string cutImage = dir_ / "cut.img";
  std::filesystem::copy_file(ImagePath("late"), cutImage, std::filesystem::copy_options::overwrite_existing);
  nwfuzz::END_KEPT_CUT cut;
  ASSERT_TRUE(nwfuzz::CutEndKeptResize(cutImage, 63488, &cut));
  const NW_RESIZE_RECORD& g = cut.record;
  ASSERT_LT(g.newStart, g.oldStart);
  ASSERT_NE(0u, g.newAreaSize);
  ASSERT_GT(g.carriedCount, 1u);
  const std::uint32_t n = g.sectorsPerBlock;
  const std::uint32_t end = g.newStart + g.newSize;

  struct Case {
    const char* what;
    std::function<void(NW_RESIZE_RECORD&)> change;
  };
  const Case cases[] = {
      {"a type of no partition", [](NW_RESIZE_RECORD& r) { r.oldType = 0; }},
      {"the work-under-way type", [](NW_RESIZE_RECORD& r) { r.oldType = 0x3C; }},
      {"an extended partition's type", [](NW_RESIZE_RECORD& r) { r.oldType = 0x0F; }},
      // The extents.
      {"a new start on the disk's table sector", [&](NW_RESIZE_RECORD& r) { r.newStart = 0, r.newSize = end; }},
      {"the start kept", [&](NW_RESIZE_RECORD& r) { r.newStart = r.oldStart, r.newSize = end - r.oldStart; }},
      {"the record's place in the old extent elsewhere", [](NW_RESIZE_RECORD& r) { r.recordAt = 100; }},
      {"the record's place at 8 while it lies at 40", [](NW_RESIZE_RECORD& r) { r.recordAt = 8; }},
      // The head.
      {"blocks of no sectors", [](NW_RESIZE_RECORD& r) { r.sectorsPerBlock = 0; }},
      {"blocks of 3 sectors", [](NW_RESIZE_RECORD& r) { r.sectorsPerBlock = 3; }},
      {"a data start past the new extent", [](NW_RESIZE_RECORD& r) { r.newDataStart += r.newSize; }},
      {"a data start on the headers", [](NW_RESIZE_RECORD& r) { r.newDataStart = 0; }},
      {"a data area whose sum with its start wraps",
       [](NW_RESIZE_RECORD& r) { r.newDataSize = 0u - r.newDataStart + kNwVdtAreaSectors; }},
      {"a data area past the new extent", [](NW_RESIZE_RECORD& r) { r.newDataSize = r.newSize; }},
      {"a hot-fix area of the largest size",
       [](NW_RESIZE_RECORD& r) { r.newAreaSize = r.newDataStart = 0xFFFFFFFFu; }},
      {"a hot-fix area too small for its carried blocks",
       [&](NW_RESIZE_RECORD& r) { r.newAreaSize = r.newDataStart = kNwFirstTableSector + 2 * n; }},
      {"a table-sector copy without its signature", [](NW_RESIZE_RECORD& r) { r.tableCopy = 1; }},
      {"a table-sector copy flag of 2", [](NW_RESIZE_RECORD& r) { r.tableCopy = 2; }},
      // The carried blocks.
      {"a carried block on the headers", [](NW_RESIZE_RECORD& r) { r.carried[0].index = 0; }},
      {"a carried block past the area", [](NW_RESIZE_RECORD& r) { r.carried[0].index = 0xFFFFFFFFu; }},
      {"two carried blocks on one spare block", [](NW_RESIZE_RECORD& r) { r.carried[1].index = r.carried[0].index; }},
      {"a carried block's home past the data area", [](NW_RESIZE_RECORD& r) { r.carried[0].value = r.newDataSize; }},
      {"a carried block's home on the table sectors", [](NW_RESIZE_RECORD& r) { r.carried[0].value = 0; }},
      {"a carried block's home whose sum wraps", [](NW_RESIZE_RECORD& r) { r.carried[0].value = 0xFFFFFFFFu; }},
      {"a carried block whose data is not whole", [](NW_RESIZE_RECORD& r) { r.carried[0].crc ^= 1; }},
      // The definition table.
      {"a definition table of no text", [](NW_RESIZE_RECORD& r) { r.newTable[0] ^= 0xFF; }},
      {"a definition table of nine segments",
       [](NW_RESIZE_RECORD& r) { zk::StoreLE32(r.newTable + offsetof(NW_VDT, entryCount), 9); }},
      {"a segment on the table sectors",
       [](NW_RESIZE_RECORD& r) { zk::StoreLE32(r.newTable + offsetof(NW_VDT, entries) + 24, 0); }},
      {"a segment past the data area",
       [](NW_RESIZE_RECORD& r) {
         zk::StoreLE32(r.newTable + offsetof(NW_VDT, entries) + 28, 0xFFFFFFFFu - kNwVdtAreaSectors);
       }},
  };
  const std::string image = dir_ / "case.img";
  const std::string before = dir_ / "before.img";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NW_RESIZE_RECORD record = g;
    c.change(record);
    std::filesystem::copy_file(cutImage, image, std::filesystem::copy_options::overwrite_existing);
    // The disk as the recovery finds it: the changed record in place.
    std::uint8_t bytes[kNwResizeRecordSectors * 512];
    BuildNwResizeRecord(record, bytes);
    {
      std::fstream out(image, std::ios::binary | std::ios::in | std::ios::out);
      out.seekp(static_cast<std::streamoff>(cut.at * 512));
      out.write(reinterpret_cast<const char*>(bytes), sizeof bytes);
    }
    std::filesystem::copy_file(image, before, std::filesystem::copy_options::overwrite_existing);
    EXPECT_EQ(RECOVERY::LeftMarked, nwfuzz::RecoverEndKept(image, record, cut.at));
    EXPECT_TRUE(SameBytes(before, image));
  }

  // The record as the cut left it over a disk where a partition was made since in the free space
  // its new extent takes: that partition is not written over.
  {
    std::filesystem::copy_file(cutImage, image, std::filesystem::copy_options::overwrite_existing);
    int status = 0;
    const std::string made = zktest::RunCommand("echo 'start=" + std::to_string(g.newStart) +
                                                    ", size=" + std::to_string(g.oldStart - g.newStart) +
                                                    ", type=83' | " + zktest::kSbinPath +
                                                    "sfdisk --append --no-reread --no-tell-kernel " + image + " 2>&1",
                                                &status);
    ASSERT_EQ(0, status) << made;
    std::filesystem::copy_file(image, before, std::filesystem::copy_options::overwrite_existing);
    EXPECT_EQ(RECOVERY::LeftMarked, nwfuzz::RecoverEndKept(image, g, cut.at));
    EXPECT_TRUE(SameBytes(before, image));
  }

  // The record as the cut left it, and the other cut (shrunk at the front), are finished.
  for (std::uint32_t size : {63488u, 56000u}) {
    SCOPED_TRACE(size);
    std::filesystem::copy_file(ImagePath("late"), image, std::filesystem::copy_options::overwrite_existing);
    nwfuzz::END_KEPT_CUT genuine;
    ASSERT_TRUE(nwfuzz::CutEndKeptResize(image, size, &genuine));
    EXPECT_EQ(RECOVERY::Recovered, nwfuzz::RecoverEndKept(image, genuine.record, genuine.at));
    int status = 0;
    const std::string verify = zktest::RunCommand(zktest::kSbinPath + "sfdisk --verify " + image + " 2>&1", &status);
    EXPECT_NE(std::string::npos, verify.find("No errors detected")) << verify;
    std::string listed = zktest::RunCommand(zktest::kSbinPath + "sfdisk -d " + image + " 2>&1", &status);
    listed.erase(std::remove(listed.begin(), listed.end(), ' '), listed.end());
    EXPECT_NE(std::string::npos, listed.find("start=" + std::to_string(genuine.record.newStart) + ",")) << listed;
    EXPECT_EQ(std::string::npos, listed.find("type=3c")) << listed;
    const std::string out = zktest::RunCommand("python3 " ZK_NETWARE_BUILDER " check --moved " + image + " 2>&1", &status);
    EXPECT_EQ(0, status) << out;
    EXPECT_NE(std::string::npos, out.find("files HOT.DAT 300, WARM.DAT 30, 0 misplaced, 0 moved")) << out;
  }
}

}  // namespace
