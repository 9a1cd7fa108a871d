// Volumes made by the host's tools, and images made of them, with one structure damaged, given to
// zkengine as a user runs it: each command ends with a clear error and a non-zero exit (never a
// hang, a crash or a half-written image) and no read-only command changes a disk.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "foundation/endian.h"
#include "tests/support/table_writer.h"

namespace {

using zktest::kSbin;
using zktest::RunCommand;

struct RUN {
  int status = -1;
  std::string out, err;
};

std::vector<std::uint8_t> ReadBytes(const std::string& path, std::uint64_t at, std::size_t count) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(at));
  std::vector<std::uint8_t> bytes(count);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(count));
  return bytes;
}

void WriteBytes(const std::string& path, std::uint64_t at, const void* data, std::size_t count) {
  std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
  f.seekp(static_cast<std::streamoff>(at));
  f.write(static_cast<const char*>(data), static_cast<std::streamsize>(count));
}

std::string Md5(const std::string& path) { return RunCommand("md5sum < '" + path + "'"); }

class HostileVolumes : public zktest::EngineDisks {
 protected:
  RUN Zkengine(const std::string& disks, const std::string& args) {
    RUN r;
    const std::string err = dir_ / "zkengine.err";
    // A walk that never ends is cut by the timeout and fails the test with status 124.
    r.out = RunCommand("ZK_DISKS=" + disks + " timeout 120 " ZK_TEST_BIN "/zkengine " + args + " 2>" + err, &r.status);
    r.err = RunCommand("cat " + err);
    return r;
  }
  std::string Sh(const std::string& command) {
    int status = -1;
    std::string out = RunCommand(kSbin + command + " 2>&1", &status);
    EXPECT_EQ(0, status) << command << "\n" << out;
    return out;
  }
};

constexpr std::uint64_t kStart = 2048;  // sfdisk's first partition

TEST_F(HostileVolumes, Ext2WithAFirstDataBlockOutsideItsPlaceIsRefusedByEveryCommand) {
  for (const char* tool : {"sfdisk", "mke2fs"})
    if (!zktest::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
  // An ext2 volume as the README makes it, then s_first_data_block 1 -> 127.
  const std::string disk = Sfdisk("ext2.img", "type=83\\n", 32768);
  Sh("mke2fs -q -F -t ext2 -O none,filetype,sparse_super,large_file -I 128 -E offset=" + std::to_string(kStart * 512) +
     " " + disk + " 15360k");
  const std::uint32_t bad = 127;
  std::uint8_t field[4];
  zk::StoreLE32(field, bad);
  WriteBytes(disk, kStart * 512 + 1024 + 20, field, 4);
  const std::string target = Sfdisk("target.img", "label: dos\\n", 65536);
  const std::string before = Md5(disk);

  const RUN list = Zkengine(disk, "list");
  EXPECT_EQ(0, list.status) << list.err;
  EXPECT_NE(std::string::npos, list.out.find(" u ")) << list.out;  // listed, unreadable

  const std::string image = dir_ / "out.zki";
  const RUN create = Zkengine(disk, "image create " + image + " --disk 1");
  EXPECT_EQ(1, create.status) << create.out << create.err;
  EXPECT_NE(std::string::npos, create.err.find("1116")) << create.err;

  const RUN copy = Zkengine(disk + ":" + target, "--yes copy 1:1 --to-disk 2");
  EXPECT_EQ(1, copy.status) << copy.out << copy.err;
  EXPECT_NE(std::string::npos, copy.err.find("1116")) << copy.err;
  EXPECT_EQ(before, Md5(disk));
}

// A FAT16 volume (mkfs.fat's defaults over the whole partition) whose 16-bit total-sectors field
// names more sectors than the partition has, by a little (the FAT still has room for the clusters)
// and by a lot: `image create` refuses it with the field before any image file is made, and reads
// the disk only.
TEST_F(HostileVolumes, FatVolumeLargerThanItsPartitionIsNotImaged) {
  for (const char* tool : {"sfdisk", "mkfs.fat", "mcopy"})
    if (!zktest::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
  for (const std::uint32_t over : {8u, 2048u}) {
    SCOPED_TRACE(over);
    const std::string disk = Sfdisk("fat16.img", "type=6\\n", 21 * 2048);
    const std::uint32_t sectors = 20 * 2048;
    Sh("mkfs.fat -F 16 --offset " + std::to_string(kStart) + " " + disk + " " + std::to_string(sectors / 2) +
       " >/dev/null && echo hello | MTOOLS_SKIP_CHECK=1 mcopy -i " + disk + "@@1M - ::/A.TXT");
    std::uint8_t field[2];
    zk::StoreLE16(field, static_cast<std::uint16_t>(sectors + over));
    WriteBytes(disk, kStart * 512 + 19, field, 2);
    const std::string before = Md5(disk);
    const std::string image = dir_ / "out.zki";
    for (const std::string& args : {"image create " + image + " --disk 1 --part 1", "image create " + image + " --disk 1"}) {
      const RUN create = Zkengine(disk, args);
      EXPECT_NE(0, create.status) << args << "\n" << create.out << create.err;
      EXPECT_NE(std::string::npos, create.err.find("2011")) << create.err;
      EXPECT_FALSE(std::filesystem::exists(image)) << args;
    }
    EXPECT_EQ(before, Md5(disk));
  }
}

struct LOOP_CASE {
  const char* what;
  int fatBits;
  const char* type;
  std::uint64_t sectors;
  bool toRoot;  // the entry leads to the root (FAT32), else to its own parent
};

TEST_F(HostileVolumes, RecursiveListingEndsAtADirectoryLoop) {
  for (const char* tool : {"sfdisk", "mkfs.fat", "mmd"})
    if (!zktest::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
  const LOOP_CASE cases[] = {
      {"FAT16, a subdirectory at its own parent", 16, "6", 65536, false},
      {"FAT32, a subdirectory at the root", 32, "c", 139264, true},
  };
  for (const LOOP_CASE& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string disk = Sfdisk("loop.img", std::string("type=") + c.type + "\\n", c.sectors);
    Sh("mkfs.fat -F " + std::to_string(c.fatBits) + " --offset " + std::to_string(kStart) + " " + disk + " " +
       std::to_string((c.sectors - kStart) / 2));
    const std::string at = disk + "@@" + std::to_string(kStart * 512);
    Sh("mmd -i " + at + " ::A ::A/B ::A/B/C");
    Sh("echo hello | mcopy -i " + at + " - ::A/B/C/F.TXT");
    // Where A's entries lie: the root region (FAT16) or the root cluster (FAT32), then the data area.
    const std::vector<std::uint8_t> bs = ReadBytes(disk, kStart * 512, 512);
    const std::uint32_t bps = zk::LoadLE16(&bs[11]), spc = bs[13], reserved = zk::LoadLE16(&bs[14]);
    const std::uint32_t fats = bs[16], rootEntries = zk::LoadLE16(&bs[17]);
    const std::uint32_t fatSectors = c.fatBits == 32 ? zk::LoadLE32(&bs[36]) : zk::LoadLE16(&bs[22]);
    const std::uint32_t rootCluster = c.fatBits == 32 ? zk::LoadLE32(&bs[44]) : 0;
    const std::uint64_t dataSector = kStart + reserved + fats * fatSectors + (rootEntries * 32 + bps - 1) / bps;
    auto clusterByte = [&](std::uint32_t cluster) { return (dataSector + std::uint64_t{cluster - 2} * spc) * bps; };
    const std::uint64_t root = c.fatBits == 32 ? clusterByte(rootCluster) : (dataSector - rootEntries * 32 / bps) * bps;
    auto startOf = [&](std::uint64_t dirByte, const char* name) -> std::uint32_t {
      const std::vector<std::uint8_t> d = ReadBytes(disk, dirByte, 16 * 32);
      for (std::size_t i = 0; i < d.size(); i += 32)
        if (std::string(reinterpret_cast<const char*>(&d[i]), 11) == name)
          return zk::LoadLE16(&d[i + 26]) | std::uint32_t{zk::LoadLE16(&d[i + 20])} << 16;
      return 0;
    };
    const std::uint32_t a = startOf(root, "A          ");
    const std::uint32_t b = startOf(clusterByte(a), "B          ");
    ASSERT_GE(a, 2u);
    ASSERT_GE(b, 2u);
    // C (in B) leads to B's parent A, or to the root.
    const std::uint32_t to = c.toRoot ? rootCluster : a;
    const std::vector<std::uint8_t> bdir = ReadBytes(disk, clusterByte(b), 16 * 32);
    for (std::size_t i = 0; i < bdir.size(); i += 32) {
      if (std::string(reinterpret_cast<const char*>(&bdir[i]), 11) != "C          ") continue;
      std::uint8_t lo[2], hi[2];
      zk::StoreLE16(lo, static_cast<std::uint16_t>(to));
      zk::StoreLE16(hi, static_cast<std::uint16_t>(to >> 16));
      WriteBytes(disk, clusterByte(b) + i + 26, lo, 2);
      WriteBytes(disk, clusterByte(b) + i + 20, hi, 2);
    }
    const std::string before = Md5(disk);
    const RUN ls = Zkengine(disk, "fat ls 1:1 / -r");
    EXPECT_EQ(1, ls.status) << ls.err;
    EXPECT_NE(std::string::npos, ls.err.find("A/B/C leads to a directory already listed")) << ls.err;
    EXPECT_NE(std::string::npos, ls.out.find("d          - A/B/C\n")) << ls.out;
    // The listing of the part above the loop is whole, and nothing below it is listed twice.
    EXPECT_EQ(std::string::npos, ls.out.find("A/B/C/")) << ls.out;
    EXPECT_EQ(before, Md5(disk));
  }
}

// The CRC-32 of the image's frames (the one zlib computes).
std::uint32_t Crc32(const std::uint8_t* data, std::size_t length) {
  std::uint32_t table[256];
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < length; ++i) crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

// Breaks the partition record whose sector count is `sectors` in an uncompressed image: its size
// field says more than the record holds. Every copy of the record is changed and every frame's
// CRCs are made anew, so that only the record's own check can find it.
void BreakRecord(const std::string& image, std::uint32_t sectors) {
  std::ifstream in(image, std::ios::binary);
  std::vector<std::uint8_t> d((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  ASSERT_GE(d.size(), 96u);
  const std::uint32_t frame = zk::LoadLE32(&d[28]);
  ASSERT_TRUE(frame >= 4096 && d.size() % frame == 0) << frame;
  int changed = 0;
  for (std::size_t at = 0; at + 64 <= d.size(); ++at) {
    // "PART", the record's size, ..., its sector count at byte 40.
    if (std::memcmp(&d[at], "PART", 4) != 0) continue;
    const std::uint32_t size = zk::LoadLE32(&d[at + 4]);
    if (size < 64 || size > 4096 || zk::LoadLE32(&d[at + 40]) != sectors) continue;
    zk::StoreLE32(&d[at + 4], 0xFFFF);
    ++changed;
  }
  ASSERT_GT(changed, 0);
  for (std::size_t f = 0; f < d.size(); f += frame) {
    zk::StoreLE32(&d[f + 92], Crc32(&d[f + 96], frame - 96));
    zk::StoreLE32(&d[f + 88], Crc32(&d[f], 88));
  }
  std::ofstream(image, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(d.data()),
                                                                  static_cast<std::streamsize>(d.size()));
}

TEST_F(HostileVolumes, VerifyFailsOnADamagedRecordWhereRestoreWould) {
  for (const char* tool : {"sfdisk", "mkfs.fat", "mcopy"})
    if (!zktest::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
  // Two FAT16 partitions of different sizes, each with a file.
  const std::string disk = Sfdisk("two.img", "label: dos\\n,30000,6\\n,,6\\n", 65536);
  const std::uint32_t sizes[2] = {30000, 32768};  // the second starts on the next MiB
  const std::uint64_t starts[2] = {2048, 32768};
  for (int p = 0; p < 2; ++p) {
    Sh("mkfs.fat -F 16 --offset " + std::to_string(starts[p]) + " " + disk + " " + std::to_string(sizes[p] / 2));
    Sh("echo data" + std::to_string(p) + " | mcopy -i " + disk + "@@" + std::to_string(starts[p] * 512) + " - ::F.TXT");
  }
  const std::string good = dir_ / "good.zki";
  const RUN made = Zkengine(disk, "image create " + good + " --disk 1 --compress none");
  ASSERT_EQ(0, made.status) << made.out << made.err;
  ASSERT_EQ(0, Zkengine(disk, "image verify " + good + " --disk 1").status);
  const std::string target = Sfdisk("target.img", "label: dos\\n", 65536);
  std::ofstream(dir_ / "target.map") << target << " writable\n";
  const struct {
    const char* what;
    std::vector<int> broken;  // records damaged (0, 1)
    const char* parts;        // --part arguments
  } cases[] = {
      {"the only record asked for", {0}, " --part 1"},
      {"the second of two records", {1}, ""},
      {"every record", {0, 1}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string image = dir_ / "damaged.zki";
    std::filesystem::copy_file(good, image, std::filesystem::copy_options::overwrite_existing);
    for (int p : c.broken) BreakRecord(image, sizes[p]);
    const RUN verify = Zkengine(disk, "image verify " + image + " --disk 1" + c.parts);
    EXPECT_EQ(1, verify.status) << verify.out << verify.err;
    EXPECT_NE(std::string::npos, verify.err.find("1802")) << verify.err;
    const std::string before = Md5(target);
    const std::string restore = RunCommand("ZK_DISKMAP=" + (dir_ / "target.map") + " timeout 120 " ZK_TEST_BIN
                                   "/zkengine --yes image restore " + image + " --disk 1" + c.parts + " 2>&1");
    EXPECT_NE(std::string::npos, restore.find("1802")) << restore;
    EXPECT_EQ(before, Md5(target));
  }
}

TEST_F(HostileVolumes, ADiskWithTwoExtendedEntriesIsOneBadTableRecordBesideTheOthers) {
  for (const char* tool : {"sfdisk", "mkfs.fat", "mcopy"})
    if (!zktest::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
  const std::string good = Sfdisk("good.img", "type=6\\n", 65536);
  Sh("mkfs.fat -F 16 --offset 2048 " + good + " 31744");
  Sh("echo kept | mcopy -i " + good + "@@1M - ::F.TXT");
  // An MBR with an extended entry of each kind (0x05 and 0x0F), each pointing at an empty EPBR.
  const std::string bad = dir_ / "bad.img";
  zktest::MakeImage(bad, 65536, false);
  const zktest::CRAFT_GEOMETRY g{255, 63};
  zktest::WriteCraftedTable(bad, 0, {{0, 0x05, 2048, 20000, 2048}, {1, 0x0F, 22528, 43008, 22528}}, g);
  zktest::WriteCraftedTable(bad, 2048, {}, g);
  zktest::WriteCraftedTable(bad, 22528, {}, g);
  const std::string goodBefore = Md5(good), badBefore = Md5(bad);
  for (const std::string& disks : {good + ":" + bad, bad + ":" + good}) {
    SCOPED_TRACE(disks);
    const RUN list = Zkengine(disks, "list");
    EXPECT_EQ(0, list.status) << list.err;
    EXPECT_NE(std::string::npos, list.out.find("8:badtable")) << list.out;
    EXPECT_NE(std::string::npos, list.out.find("1:FAT")) << list.out;
  }
  // The good disk is imaged with the bad one beside it; zkdisk names the cause.
  const RUN create = Zkengine(bad + ":" + good, "image create " + (dir_ / "good.zki") + " --disk 2");
  EXPECT_EQ(0, create.status) << create.out << create.err;
  const std::string zkdisk = RunCommand("ZK_DISKS=" + good + ":" + bad + " " ZK_TEST_BIN "/zkdisk list 2>&1");
  EXPECT_NE(std::string::npos, zkdisk.find("bad-table start=0 end=65535 sectors=65536")) << zkdisk;
  EXPECT_NE(std::string::npos, zkdisk.find("error=100")) << zkdisk;
  EXPECT_EQ(goodBefore, Md5(good));
  EXPECT_EQ(badBefore, Md5(bad));
}

}  // namespace
