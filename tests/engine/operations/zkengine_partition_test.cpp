// zkengine create, delete, hide, unhide, setactive, format and label on disks laid out by sfdisk
// with its defaults and by fdisk in DOS mode: every table they leave is one `sfdisk --verify`
// accepts, with the partitions `sfdisk -J` and `mmls` report; volumes are judged by blkid -p.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "engine_fixture.h"

namespace {

using zktest::kSbin;
using zktest::RunCommand;

struct PART {
  std::uint32_t start = 0, size = 0;
  std::string type;
  bool boot = false;
  bool operator==(const PART&) const = default;
};

std::ostream& operator<<(std::ostream& out, const PART& p) {
  return out << "{" << p.start << "," << p.size << "," << p.type << (p.boot ? ",boot" : "") << "}";
}

// The partitions `sfdisk -J` reads from the image, in its order.
std::vector<PART> SfdiskJson(const std::string& image) {
  const std::string json = RunCommand(kSbin + "sfdisk -J " + image + " 2>/dev/null");
  std::vector<PART> parts;
  auto number = [&](std::size_t from, std::size_t to, const std::string& key) -> std::uint32_t {
    const std::size_t at = json.find("\"" + key + "\":", from);
    return at < to ? static_cast<std::uint32_t>(std::stoul(json.substr(at + key.size() + 3))) : 0;
  };
  for (std::size_t at = json.find("\"node\":"); at != std::string::npos; at = json.find("\"node\":", at + 1)) {
    const std::size_t end = json.find('}', at);
    PART p{number(at, end, "start"), number(at, end, "size"), "", false};
    const std::size_t type = json.find("\"type\":", at);
    if (type < end) {
      const std::size_t q = json.find('"', type + 7);
      p.type = json.substr(q + 1, json.find('"', q + 1) - q - 1);
    }
    p.boot = json.find("\"bootable\": true", at) < end;
    parts.push_back(p);
  }
  return parts;
}

// (start, length, description) rows of mmls for the allocated table entries.
std::vector<std::pair<std::uint32_t, std::uint32_t>> MmlsPartitions(const std::string& image) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> rows;
  const std::string out = RunCommand("mmls -a " + image + " 2>/dev/null");
  std::size_t at = 0;
  while ((at = out.find('\n', at)) != std::string::npos) {
    ++at;
    unsigned long slot = 0, start = 0, end = 0, length = 0;
    char colon = 0, table[16] = {};
    if (std::sscanf(out.c_str() + at, "%lu: %15[0-9-]%c%*u %lu %lu %lu", &slot, table, &colon, &start, &end,
                    &length) == 6)
      rows.emplace_back(static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(length));
  }
  return rows;
}

struct RUN {
  int status = -1;
  std::string out, err;
  // Done; a change on the first disk may also wait for the host to read the tables again (5).
  bool Done() const { return status == 0 || status == 5; }
};

class ZkenginePartitions : public zktest::EngineDisks {
 protected:
  void SetUp() override {
    for (const char* tool : {"sfdisk", "fdisk", "blkid", "mmls", "mkfs.fat"})
      if (!zktest::HaveTool(tool)) GTEST_SKIP() << tool << " is missing";
  }

  // A sparse image of 64 MiB laid out by fdisk in DOS mode from its keystrokes.
  std::string Fdisk(const std::string& name, const std::string& keys) {
    const std::string path = dir_ / name;
    zktest::MakeImage(path, 131072, false);
    int status = -1;
    RunCommand("printf '" + keys + "w\\n' | " + kSbin + "fdisk -c=dos " + path + " >/dev/null 2>&1", &status);
    EXPECT_EQ(0, status) << keys;
    return path;
  }

  // zkengine on the image, writable, with the arguments.
  RUN Zk(const std::string& image, const std::string& args) {
    const std::string map = dir_ / "disks.map";
    std::ofstream(map) << image << " writable\n";
    RUN r;
    const std::string err = dir_ / ("zkengine." + std::to_string(::getpid()) + ".err");
    r.out = RunCommand("ZK_DISKMAP=" + map + " " ZK_TEST_BIN "/zkengine " + args + " 2>" + err, &r.status);
    r.err = RunCommand("cat " + err);
    return r;
  }

  // sfdisk's verdict and the partitions it and mmls read.
  void ExpectTable(const std::string& image, const std::vector<PART>& expected) {
    int status = -1;
    const std::string report = RunCommand(kSbin + "sfdisk --verify " + image + " 2>&1", &status);
    EXPECT_EQ(0, status) << report;
    EXPECT_NE(std::string::npos, report.find("No errors detected")) << report;
    EXPECT_EQ(expected, SfdiskJson(image));
    std::vector<std::pair<std::uint32_t, std::uint32_t>> wanted;
    for (const PART& p : expected)
      if (p.type != "5" && p.type != "f") wanted.emplace_back(p.start, p.size);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> found;
    for (const auto& row : MmlsPartitions(image))
      for (const PART& p : expected)
        if (row.first == p.start && row.second == p.size && p.type != "5" && p.type != "f") found.push_back(row);
    EXPECT_EQ(wanted.size(), found.size()) << RunCommand("mmls -a " + image);
  }

  std::string Blkid(const std::string& image, std::uint32_t start) {
    return RunCommand(kSbin + "blkid -p -o export -O " + std::to_string(std::uint64_t{start} * 512) + " " + image +
                      " 2>/dev/null");
  }
};

// ---- create ----

TEST_F(ZkenginePartitions, CreatePlacesPartitionsInEachKindOfFreeSpace) {
  struct Case {
    const char* name;
    bool fdisk;        // the layout is fdisk's in DOS mode, else sfdisk's
    const char* layout;
    const char* args;  // after "create 1"
    std::vector<PART> expected;
  };
  const Case cases[] = {
      // sfdisk: free space behind a primary, to the end of the disk, MiB-aligned.
      {"primary behind a primary", false, "label: dos\\n,10M,83\\n", "swap 22528 rest",
       {{2048, 20480, "83"}, {22528, 108544, "82"}}},
      // A size that is no whole MiB ends on the MiB boundary below.
      {"primary of a given size", false, "label: dos\\n,10M,83\\n", "ext2 22528 30000",
       {{2048, 20480, "83"}, {22528, 28672, "83"}}},
      {"extended container", false, "label: dos\\n,10M,83\\n", "extended 22528 rest",
       {{2048, 20480, "83"}, {22528, 108544, "5"}}},
      // The first logical partition of an empty container: the container's own EPBR takes the
      // first MiB and stands for it.
      {"logical in an empty container", false, "label: dos\\n,10M,83\\n,,5\\n", "swap 24576 20480",
       {{2048, 20480, "83"}, {22528, 108544, "5"}, {24576, 20480, "82"}}},
      {"logical behind a logical", false, "label: dos\\n,10M,83\\n,,5\\n,10M,83\\n", "unformatted 45056 rest",
       {{2048, 20480, "83"}, {22528, 108544, "5"}, {24576, 20480, "83"}, {47104, 83968, "6"}}},
      // fdisk in DOS mode: partitions from sector 63, which end on no MiB; the free space behind
      // them begins on the next MiB.
      {"fdisk: primary behind a primary", true, "n\\np\\n1\\n\\n+10M\\nt\\n83\\n", "swap 22528 rest",
       {{63, 20481, "83"}, {22528, 108544, "82"}}},
      {"fdisk: logical behind a logical", true, "n\\np\\n1\\n\\n+10M\\nn\\ne\\n2\\n\\n\\nn\\n\\n+5M\\n",
       "swap 32768 rest", {{63, 20481, "83"}, {20544, 110528, "5"}, {20607, 10241, "83"}, {34816, 96256, "82"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string image = c.fdisk ? Fdisk("c.img", c.layout) : Sfdisk("c.img", c.layout, 131072);
    const RUN r = Zk(image, std::string("create 1 ") + c.args);
    EXPECT_TRUE(r.Done()) << r.err;
    EXPECT_NE(std::string::npos, r.out.find("created: ")) << r.out;
    ExpectTable(image, c.expected);
  }
}

TEST_F(ZkenginePartitions, CreateFormatsFatVolumes) {
  if (!zktest::HaveTool("fsck.fat")) GTEST_SKIP() << "fsck.fat is missing";
  struct Case {
    const char* name;
    bool fdisk;
    const char* layout;
    const char* args;  // after "create 1"
    PART made;         // the new partition
    int number;        // its DISK:N number
    const char* version;
    bool fatFirst = false;  // the first partition (10 MiB at 1 MiB) holds a FAT volume of mkfs.fat
  };
  const Case cases[] = {
      {"FAT16 primary", false, "label: dos\\n,10M,83\\n", "fat 22528 rest --label NEWFAT", {22528, 108544, "6"}, 2,
       "FAT16"},
      {"FAT32 primary", false, "label: dos\\n,10M,83\\n", "fat32 22528 rest --label NEWFAT32", {22528, 108544, "b"},
       2, "FAT32"},
      // 10 MiB: FAT12 with 4 KB clusters.
      {"FAT12 logical", false, "label: dos\\n,10M,83\\n,,5\\n", "fat 24576 20480 --label LOGICAL",
       {24576, 20480, "1"}, 5, "FAT12"},
      // Small FAT16 volumes (below 65,536 sectors) take type 04.
      {"FAT16 logical", false, "label: dos\\n,10M,83\\n,,5\\n", "fat 24576 40960 --label SMALL16",
       {24576, 40960, "4"}, 5, "FAT16"},
      // A second primary of a DOS system is made hidden.
      {"hidden second primary", false, "label: dos\\n,10M,6\\n", "fat32 22528 rest --label SECOND",
       {22528, 108544, "1b"}, 2, "FAT32", true},
      {"fdisk: FAT16 behind a primary", true, "n\\np\\n1\\n\\n+10M\\nt\\n83\\n", "fat 22528 rest --label CYL",
       {22528, 108544, "6"}, 2, "FAT16"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string image = c.fdisk ? Fdisk("c.img", c.layout) : Sfdisk("c.img", c.layout, 131072);
    if (c.fatFirst) {
      int status = -1;
      RunCommand(kSbin + "mkfs.fat -F 16 --offset 2048 " + image + " 10240 >/dev/null 2>&1", &status);
      ASSERT_EQ(0, status);
    }
    std::vector<PART> expected = SfdiskJson(image);
    const RUN r = Zk(image, std::string("create 1 ") + c.args);
    ASSERT_TRUE(r.Done()) << r.err;
    expected.push_back(c.made);  // the last in the table's order in every case
    ExpectTable(image, expected);
    const std::string label = std::string(c.args).substr(std::string(c.args).find("--label ") + 8);
    const std::string probe = Blkid(image, c.made.start);
    EXPECT_NE(std::string::npos, probe.find("\nLABEL=" + label + "\n")) << probe;
    EXPECT_NE(std::string::npos, probe.find(std::string("\nVERSION=") + c.version + "\n")) << probe;
    const RUN shown = Zk(image, "label 1:" + std::to_string(c.number));
    EXPECT_EQ("label: \"" + label + "\"\n", shown.out) << shown.err;
    int status = -1;
    const std::string part = dir_ / "new.img";
    const std::string report =
        RunCommand("dd if=" + image + " of=" + part + " bs=512 skip=" + std::to_string(c.made.start) +
                       " count=" + std::to_string(c.made.size) + " status=none && " + kSbin + "fsck.fat -n " + part +
                       " 2>&1",
                   &status);
    EXPECT_EQ(0, status) << report;
  }
}

TEST_F(ZkenginePartitions, CreateThatCannotBeFinishedLeavesTheTableAsItWas) {
  struct Case {
    const char* name;
    const char* layout;
    const char* args;
    int status;
    const char* says;
  };
  const Case cases[] = {
      // Less than one whole MiB asked for.
      {"no room", "label: dos\\n,10M,83\\n", "ext2 22528 1000", 1, "error 717"},
      {"second container", "label: dos\\n,10M,83\\n,20M,5\\n", "extended 63488 rest", 1, "error 717"},
      // The format fails (no FAT32 volume fits 2 MiB): the new entry goes again.
      {"format fails", "label: dos\\n,10M,83\\n", "fat32 22528 4096", 1, "create: error 2026"},
      {"no free space there", "label: dos\\n,10M,83\\n", "ext2 4096 rest", 1, "no free space at sector 4096"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string image = Sfdisk("n.img", c.layout, 131072);
    const std::vector<PART> before = SfdiskJson(image);
    const RUN r = Zk(image, std::string("create 1 ") + c.args);
    EXPECT_EQ(c.status, r.status);
    EXPECT_NE(std::string::npos, r.err.find(c.says)) << r.err;
    ExpectTable(image, before);
  }
}

// ---- delete ----

TEST_F(ZkenginePartitions, DeleteEachKindOfPartition) {
  const char layout[] = "label: dos\\n,10M,c\\n,10M,7\\n,,5\\n,10M,83\\n,10M,82\\n";
  const PART p1{2048, 20480, "c"}, p2{22528, 20480, "7"}, ext{43008, 88064, "5"}, l5{45056, 20480, "83"},
      l6{67584, 20480, "82"};
  struct Case {
    const char* partition;
    std::vector<PART> left;
  };
  const Case cases[] = {
      {"1:2", {p1, ext, l5, l6}},
      {"1:5", {p1, p2, ext, {67584, 20480, "82"}}},  // the first logical: the next one keeps its place
      {"1:6", {p1, p2, ext, l5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.partition);
    const std::string image = Sfdisk("d.img", layout, 131072);
    const RUN r = Zk(image, std::string("delete ") + c.partition);
    EXPECT_EQ(0, r.status) << r.err;
    ExpectTable(image, c.left);
  }
  // The container goes once its logical partitions are gone, and not before.
  const std::string image = Sfdisk("d.img", "label: dos\\n,10M,c\\n,,5\\n,10M,83\\n", 131072);
  RUN r = Zk(image, "delete 1:2");
  EXPECT_EQ(1, r.status);
  EXPECT_NE(std::string::npos, r.err.find("delete them first")) << r.err;
  EXPECT_EQ(0, Zk(image, "delete 1:5").status);
  EXPECT_EQ(0, Zk(image, "delete 1:2").status);
  ExpectTable(image, {p1});
}

TEST_F(ZkenginePartitions, DeletingTheActivePartitionOfTheFirstDiskAsksFirst) {
  const char layout[] = "label: dos\\n,10M,c,*\\n,10M,83\\n";
  const std::string image = Sfdisk("a.img", layout, 131072);
  const std::vector<PART> before = SfdiskJson(image);
  RUN r = Zk(image, "--no delete 1:1");
  EXPECT_EQ(4, r.status) << r.err;
  ExpectTable(image, before);
  r = Zk(image, "--yes delete 1:1");
  EXPECT_EQ(0, r.status) << r.err;
  ExpectTable(image, {{22528, 20480, "83"}});
  // A partition that is not the active one is deleted without a question.
  r = Zk(image, "--no delete 1:2");
  EXPECT_EQ(0, r.status) << r.err;
  ExpectTable(image, {});
}

TEST_F(ZkenginePartitions, DeleteWithWipeZeroesTheSectors) {
  const std::string image = Sfdisk("w.img", "label: dos\\n,10M,83\\n,10M,83\\n", 131072);
  int status = -1;
  RunCommand(kSbin + "mkfs.fat --offset 22528 " + image + " 10240 >/dev/null 2>&1", &status);
  ASSERT_EQ(0, status);
  EXPECT_NE(std::string::npos, Blkid(image, 22528).find("TYPE=vfat"));
  const RUN r = Zk(image, "delete 1:2 --wipe");
  EXPECT_EQ(0, r.status) << r.err;
  ExpectTable(image, {{2048, 20480, "83"}});
  const std::string nonzero = RunCommand("dd if=" + image + " bs=512 skip=22528 count=20480 status=none | tr -d '\\000' | wc -c");
  EXPECT_EQ("0\n", nonzero);
}

// ---- hide, unhide, setactive ----

TEST_F(ZkenginePartitions, HideAndUnhideEachType) {
  struct Case {
    const char* type;
    const char* hidden;  // the same type when it has no hidden form
  };
  const Case cases[] = {{"1", "11"}, {"4", "14"}, {"6", "16"}, {"7", "17"}, {"b", "1b"},
                        {"c", "1c"}, {"e", "1e"}, {"83", "83"}, {"82", "82"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    const std::string image = Sfdisk("h.img", std::string("label: dos\\n,10M,") + c.type + "\\n", 131072);
    RUN r = Zk(image, "hide 1:1");
    EXPECT_TRUE(r.Done()) << r.err;
    ExpectTable(image, {{2048, 20480, c.hidden}});
    r = Zk(image, "--yes unhide 1:1");
    EXPECT_TRUE(r.Done()) << r.err;
    ExpectTable(image, {{2048, 20480, c.type}});
  }
}

TEST_F(ZkenginePartitions, SetActiveHidesTheOtherSystemsPrimaries) {
  const char layout[] = "label: dos\\n,10M,c,*\\n,10M,83\\n,10M,7\\n,,e\\n";
  const std::string image = Sfdisk("s.img", layout, 131072);
  // The first disk's active partition changes; an image file has no table in the host's kernel,
  // so nothing is to be read again.
  RUN r = Zk(image, "setactive 1:3");
  EXPECT_EQ(0, r.status) << r.err;
  ExpectTable(image, {{2048, 20480, "1c"}, {22528, 20480, "83"}, {43008, 20480, "7", true}, {63488, 67584, "1e"}});
  // Back to the FAT32 partition: it is made visible again, NTFS is hidden.
  r = Zk(image, "setactive 1:1");
  EXPECT_EQ(0, r.status) << r.err;
  ExpectTable(image, {{2048, 20480, "c", true}, {22528, 20480, "83"}, {43008, 20480, "17"}, {63488, 67584, "1e"}});
  // The active one again, and a partition that does not exist, change nothing.
  EXPECT_EQ(0, Zk(image, "setactive 1:1").status);
  r = Zk(image, "setactive 1:9");
  EXPECT_EQ(1, r.status);
  ExpectTable(image, {{2048, 20480, "c", true}, {22528, 20480, "83"}, {43008, 20480, "17"}, {63488, 67584, "1e"}});
}

// ---- format and labels ----

TEST_F(ZkenginePartitions, FormatAndLabelAnExt2AndASwapPartition) {
  const std::string image = Sfdisk("f.img", "label: dos\\n,20M,c\\n,10M,83\\n", 131072);
  RUN r = Zk(image, "format 1:1 ext2 --label first");
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_NE(std::string::npos, Blkid(image, 2048).find("LABEL=first"));
  r = Zk(image, "label 1:1 second");
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_NE(std::string::npos, Blkid(image, 2048).find("LABEL=second"));
  {
    // The superblock copy of the second group (1 KiB blocks) has the new name too, as e2label
    // leaves it.
    const std::string part = dir_ / "p1.img";
    const std::string copy = RunCommand("dd if=" + image + " of=" + part + " bs=512 skip=2048 count=40960 status=none && " +
                                        kSbin + "dumpe2fs -h -o superblock=8193 -o blocksize=1024 " + part +
                                        " 2>/dev/null | grep '^Filesystem volume name'");
    EXPECT_NE(std::string::npos, copy.find(" second\n")) << copy;
  }
  r = Zk(image, "label 1:1");
  EXPECT_EQ("label: \"second\"\n", r.out);
  r = Zk(image, "label 1:1 --remove");
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ(std::string::npos, Blkid(image, 2048).find("LABEL="));
  r = Zk(image, "format 1:2 swap");
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_NE(std::string::npos, Blkid(image, 43008).find("TYPE=swap"));
  ExpectTable(image, {{2048, 40960, "83"}, {43008, 20480, "82"}});
  // The e2fsck of the volume as Linux would check it.
  int status = -1;
  const std::string part = dir_ / "p1.img";
  RunCommand("dd if=" + image + " of=" + part + " bs=512 skip=2048 count=40960 status=none && " + kSbin +
                 "e2fsck -fn " + part + " >/dev/null 2>&1",
             &status);
  EXPECT_EQ(0, status);
}

TEST_F(ZkenginePartitions, LabelFatVolumes) {
  if (!zktest::HaveTool("fsck.fat")) GTEST_SKIP() << "fsck.fat is missing";
  struct Case {
    const char* mkfs;
    const char* args;    // after "label 0:N"
    const char* label;   // what blkid -p reads afterwards ("" for none)
    bool cut = false;    // the text was longer than the volume holds: said on stderr
  };
  const Case cases[] = {
      {"mkfs.fat -F 32 -n KEEP", "NEWNAME", "NEWNAME"},
      {"mkfs.fat -F 16 -n KEEP", "ABCDEFGHIJK", "ABCDEFGHIJK"},
      {"mkfs.fat -F 32 -n KEEP", "FOURTEEN-CHARS", "FOURTEEN-CH", true},
      {"mkfs.fat -F 16", "FIRST", "FIRST"},  // a volume without a label entry gets one
      {"mkfs.fat -F 32 -n KEEP", "--remove", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mkfs) + " " + c.args);
    const std::string image = Sfdisk("l.img", "label: dos\\n,40M,c\\n,,83\\n", 131072);
    int status = -1;
    RunCommand(kSbin + c.mkfs + " --offset 2048 " + image + " 40960 >/dev/null 2>&1", &status);
    ASSERT_EQ(0, status);
    RUN r = Zk(image, std::string("label 1:1 ") + c.args);
    EXPECT_TRUE(r.Done()) << r.err;
    EXPECT_EQ(c.cut, r.err.find("was cut to \"" + std::string(c.label) + "\"") != std::string::npos) << r.err;
    const std::string probe = Blkid(image, 2048);
    if (*c.label) EXPECT_NE(std::string::npos, probe.find(std::string("\nLABEL=") + c.label + "\n")) << probe;
    else EXPECT_EQ(std::string::npos, probe.find("\nLABEL=")) << probe;
    r = Zk(image, "label 1:1");
    EXPECT_EQ(std::string("label: \"") + c.label + "\"\n", r.out);
    // Every volume, the one whose label was removed too ("NO NAME" in its boot sector), is one
    // fsck.fat accepts as it stands.
    const std::string part = dir_ / "p1.img";
    RunCommand("dd if=" + image + " of=" + part + " bs=512 skip=2048 count=81920 status=none && " + kSbin +
                   "fsck.fat -n " + part + " >/dev/null 2>&1",
               &status);
    EXPECT_EQ(0, status);
  }
  // Labels this engine does not write are refused, and the volume keeps its own.
  const std::string image = Sfdisk("l.img", "label: dos\\n,40M,c\\n,,82\\n", 131072);
  EXPECT_TRUE(Zk(image, "format 1:2 swap").Done());
  const RUN r = Zk(image, "label 1:2 NEW");
  EXPECT_EQ(1, r.status);
  EXPECT_NE(std::string::npos, r.err.find("error 40")) << r.err;
}

TEST_F(ZkenginePartitions, ArgumentsAreCheckedBeforeTheEngineStarts) {
  const std::string image = Sfdisk("u.img", "label: dos\\n,10M,83\\n", 131072);
  const char* bad[] = {"create 1 xfs 0 rest", "create 1 ext2 0 0",    "create 1 ext2 x rest", "delete 1",
                       "delete 1:1 --force",  "format 1:1 extended", "label",                "hide 1:1 1:2"};
  for (const char* args : bad) {
    const RUN r = Zk(image, args);
    EXPECT_EQ(2, r.status) << args;
    EXPECT_NE(std::string::npos, r.err.find("zkengine: ")) << args;
  }
  // A partition that does not exist is named.
  const RUN r = Zk(image, "hide 1:4");
  EXPECT_EQ(1, r.status);
  EXPECT_NE(std::string::npos, r.err.find("no partition 4")) << r.err;
  ExpectTable(image, {{2048, 20480, "83"}});
}

}  // namespace
