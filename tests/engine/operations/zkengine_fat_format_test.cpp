// zkengine format on FAT: volumes made at the sizes where the layout rules turn (the FAT12/16 and
// FAT16/32 edges, tiny and 32 GiB partitions) on disks laid out by sfdisk (1 MiB aligned) and by
// fdisk in DOS mode (cylinder aligned), judged by fsck.fat, blkid and mtools; and the boot code
// of FAT16 and FAT32 volumes, started in a virtual PC, loading a loader file of our own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "engine_fixture.h"
#include "foundation/resource_file.h"
#include "tests/support/qemu_boot.h"

extern char** environ;

namespace {

using zktest::kSbin;
using zktest::ReadFileRange;
using zktest::RunCommand;

struct RUN {
  int status = -1;
  std::string out, err;
  // Done; a change on the first disk may also wait for the host to read the tables again (5).
  bool Done() const { return status == 0 || status == 5; }
};

std::uint32_t Le16(const std::uint8_t* p) { return p[0] | std::uint32_t{p[1]} << 8; }
std::uint32_t Le32(const std::uint8_t* p) { return Le16(p) | Le16(p + 2) << 16; }

// The partition table entry of slot 0..3.
struct ENTRY {
  std::uint8_t type = 0;
  std::uint32_t start = 0, size = 0;
};
ENTRY Entry(const std::string& image, int slot) {
  const auto s = ReadFileRange(image, 0, 512);
  const std::uint8_t* e = &s[446 + 16 * slot];
  return {e[4], Le32(e + 8), Le32(e + 12)};
}

// What readers derive from a FAT boot sector.
struct READ_LAYOUT {
  int bits = 0;  // 12, 16, 32 by the cluster count
  std::uint32_t clusters = 0, firstData = 0, spc = 0, hidden = 0;
};
READ_LAYOUT ReadBoot(const std::string& part) {
  const auto s = ReadFileRange(part, 0, 512);
  READ_LAYOUT l;
  l.spc = s[13];
  const std::uint32_t total = Le16(&s[19]) ? Le16(&s[19]) : Le32(&s[32]);
  const std::uint32_t fat = Le16(&s[22]) ? Le16(&s[22]) : Le32(&s[36]);
  l.firstData = Le16(&s[14]) + s[16] * fat + (Le16(&s[17]) * 32 + 511) / 512;
  l.clusters = l.spc ? (total - l.firstData) / l.spc : 0;
  l.bits = l.clusters < 4085 ? 12 : l.clusters < 65525 ? 16 : 32;
  l.hidden = Le32(&s[28]);
  return l;
}

// Copies the partition out of a sparse image, reading only the parts that hold data.
void ExtractPartition(const std::string& image, std::uint64_t start, std::uint64_t sectors, const std::string& out) {
  const int in = ::open(image.c_str(), O_RDONLY);
  const int to = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(in, 0);
  ASSERT_GE(to, 0);
  const off_t begin = static_cast<off_t>(start * 512), end = static_cast<off_t>((start + sectors) * 512);
  ASSERT_EQ(0, ::ftruncate(to, end - begin));
  std::vector<char> buffer(1 << 20);
  off_t at = begin;
  while (at < end) {
    const off_t data = ::lseek(in, at, SEEK_DATA);
    if (data < 0 || data >= end) break;
    off_t hole = ::lseek(in, data, SEEK_HOLE);
    if (hole < 0 || hole > end) hole = end;
    for (off_t p = data; p < hole;) {
      const ssize_t n = ::pread(in, buffer.data(), static_cast<std::size_t>(std::min<off_t>(hole - p, 1 << 20)), p);
      ASSERT_GT(n, 0);
      ASSERT_EQ(n, ::pwrite(to, buffer.data(), static_cast<std::size_t>(n), p - begin));
      p += n;
    }
    at = hole;
  }
  ::close(in);
  ::close(to);
}

class ZkengineFatFormat : public zktest::EngineDisks {
 protected:
  void SetUp() override {
    for (const char* tool : {"sfdisk", "fdisk", "blkid", "fsck.fat", "mcopy"})
      if (!zktest::HaveTool(tool)) GTEST_SKIP() << tool << " is missing";
  }

  std::string Fdisk(const std::string& name, std::uint64_t sectors, const std::string& keys) {
    const std::string path = dir_ / name;
    zktest::MakeImage(path, sectors, false);
    int status = -1;
    RunCommand("printf '" + keys + "w\\n' | " + kSbin + "fdisk -c=dos " + path + " >/dev/null 2>&1", &status);
    EXPECT_EQ(0, status) << keys;
    return path;
  }

  RUN Zk(const std::string& image, const std::string& args) {
    const std::string map = dir_ / "disks.map";
    std::ofstream(map) << image << " writable\n";
    RUN r;
    const std::string err = dir_ / "zkengine.err";
    r.out = RunCommand("ZK_DISKMAP=" + map + " " ZK_TEST_BIN "/zkengine " + args + " 2>" + err, &r.status);
    r.err = RunCommand("cat " + err);
    return r;
  }

  // fsck.fat's verdict on the volume: "" when it finds nothing to say but its passes and summary.
  std::string Fsck(const std::string& part) {
    int status = -1;
    const std::string report = RunCommand(kSbin + "fsck.fat -n -V " + part + " 2>&1", &status);
    std::string extra;
    std::size_t at = 0;
    while (at < report.size()) {
      std::size_t end = report.find('\n', at);
      if (end == std::string::npos) end = report.size();
      const std::string line = report.substr(at, end - at);
      at = end + 1;
      if (line.rfind("fsck.fat ", 0) == 0 || line.rfind("Starting ", 0) == 0 || line.find(" files, ") != std::string::npos)
        continue;
      extra += line + "\n";
    }
    return status == 0 && extra.empty() ? std::string() : "status " + std::to_string(status) + "\n" + report;
  }

  // A file (a quarter of the volume, at most 300,000 bytes) written with mcopy and read back the
  // same, and the volume still clean afterwards.
  void ExpectFilesRoundTrip(const std::string& part, std::uint64_t sectors) {
    const std::string in = dir_ / "in.bin", out = dir_ / "out.bin";
    {
      std::ofstream f(in, std::ios::binary);
      const std::uint64_t bytes = std::min<std::uint64_t>(300000, sectors * 512 / 4);
      for (std::uint64_t i = 0; i < bytes; ++i) f.put(static_cast<char>(i * 7 + i / 251));
    }
    int status = -1;
    RunCommand("MTOOLS_SKIP_CHECK=1 mmd -i " + part + " ::SUB && MTOOLS_SKIP_CHECK=1 mcopy -i " + part + " " + in +
                   " ::SUB/DATA.BIN 2>&1",
               &status);
    ASSERT_EQ(0, status);
    RunCommand("MTOOLS_SKIP_CHECK=1 mcopy -n -i " + part + " ::SUB/DATA.BIN " + out + " 2>&1", &status);
    ASSERT_EQ(0, status);
    EXPECT_EQ(RunCommand("cmp " + in + " " + out + " && echo same"), "same\n");
    EXPECT_EQ("", Fsck(part));
  }
};

TEST_F(ZkengineFatFormat, VolumesAtTheLayoutEdgesPassTheCheckers) {
  struct Case {
    const char* name;
    const char* sfdisk;  // sfdisk script; null: fdisk keys in DOS mode
    const char* fdisk;
    std::uint64_t diskSectors;
    const char* args;  // after "format 1:1"
    int bits;
    std::uint32_t spc;
    std::uint8_t type;  // the table type afterwards
  };
  const Case cases[] = {
      {"tiny", "label: dos\\n,200,1\\n", nullptr, 16384, "fat --label TINY", 12, 8, 0x01},
      {"FAT12's largest table size", "label: dos\\n,32737,6\\n", nullptr, 65536, "fat --label EDGE12", 12, 8, 0x01},
      {"FAT16's smallest table size", "label: dos\\n,32738,6\\n", nullptr, 65536, "fat --label EDGE16", 16, 4, 0x04},
      {"FAT12 asked for", "label: dos\\n,40M,6\\n", nullptr, 131072, "--fs fat12 --label ASKED12", 12, 32, 0x01},
      {"FAT16 with 512-byte clusters", "label: dos\\n,20M,6\\n", nullptr, 65536,
       "--fs fat16 --cluster-size 512 --label SMALL", 16, 1, 0x04},
      {"FAT16's largest", "label: dos\\n,4193536,6\\n", nullptr, 4196000, "--fs fat16 --label BIG16", 16, 64, 0x06},
      {"FAT32's smallest", "label: dos\\n,70000,c\\n", nullptr, 80000, "--fs fat32 --label SMALL32", 32, 1, 0x0B},
      {"FAT32 just past FAT16's range", "label: dos\\n,4193537,c\\n", nullptr, 4196000, "fat32 --label PAST16", 32, 4,
       0x0B},
      {"32 GiB", "label: dos\\n,,c\\n", nullptr, 67108864, "--fs fat32 --label BIG32", 32, 32, 0x0C},
      {"cylinder-aligned FAT16", nullptr, "n\\np\\n1\\n\\n\\nt\\n6\\n", 131072, "--fs fat16 --label CYL16", 16, 4, 0x06},
      {"cylinder-aligned FAT32", nullptr, "n\\np\\n1\\n\\n\\nt\\nc\\n", 614400, "--fs fat32 --label CYL32", 32, 1, 0x0B},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string image = c.sfdisk ? Sfdisk("f.img", c.sfdisk, c.diskSectors) : Fdisk("f.img", c.diskSectors, c.fdisk);
    const ENTRY before = Entry(image, 0);
    ASSERT_NE(0u, before.size);
    const RUN r = Zk(image, std::string("format 1:1 ") + c.args);
    ASSERT_TRUE(r.Done()) << r.err;
    EXPECT_NE(std::string::npos, r.out.find("formatted: ")) << r.out;
    const ENTRY after = Entry(image, 0);
    EXPECT_EQ(c.type, after.type);
    EXPECT_EQ(before.start, after.start);
    EXPECT_EQ(before.size, after.size);

    const std::string part = dir_ / "part.img";
    ExtractPartition(image, before.start, before.size, part);
    const READ_LAYOUT l = ReadBoot(part);
    EXPECT_EQ(c.bits, l.bits);
    EXPECT_EQ(c.spc, l.spc);
    EXPECT_NE(4085u, l.clusters);
    EXPECT_NE(4086u, l.clusters);
    EXPECT_EQ(0u, l.firstData % 8) << "data area on a 4 KB boundary";
    EXPECT_EQ(before.start, l.hidden);
    EXPECT_EQ("", Fsck(part));
    const std::string label = std::string(c.args).substr(std::string(c.args).find("--label ") + 8);
    const std::string probe = RunCommand(kSbin + "blkid -p -o export " + part + " 2>/dev/null");
    EXPECT_NE(std::string::npos, probe.find("\nLABEL=" + label + "\n")) << probe;
    EXPECT_NE(std::string::npos, probe.find("TYPE=vfat")) << probe;
    EXPECT_NE(std::string::npos, probe.find(std::string("VERSION=FAT") + std::to_string(c.bits))) << probe;
    ExpectFilesRoundTrip(part, before.size);
  }
}

TEST_F(ZkengineFatFormat, LayoutsThatCannotBeMadeAreRefused) {
  struct Case {
    const char* name;
    const char* sfdisk;
    std::uint64_t diskSectors;
    const char* args;
    int status;
    const char* says;
  };
  const Case cases[] = {
      {"FAT16 beyond its table", "label: dos\\n,4193537,6\\n", 4196000, "fat", 1, "error 727"},
      {"FAT32 too small", "label: dos\\n,20000,c\\n", 40000, "fat32", 1, "error 2026"},
      {"FAT12 too large", "label: dos\\n,300M,6\\n", 700000, "--fs fat12", 1, "error 2026"},
      {"FAT16 with too small clusters", "label: dos\\n,300M,6\\n", 700000, "--fs fat16 --cluster-size 512", 1,
       "error 2006"},
      {"not a cluster size", "label: dos\\n,20M,6\\n", 65536, "--fs fat16 --cluster-size 1536", 2, "power of two"},
      {"not a FAT type", "label: dos\\n,20M,6\\n", 65536, "--fs fat64", 2, "fat12, fat16 or fat32"},
      {"cluster size for ext2", "label: dos\\n,20M,83\\n", 65536, "ext2 --cluster-size 4096", 2, "for FAT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string image = Sfdisk("r.img", c.sfdisk, c.diskSectors);
    const RUN r = Zk(image, std::string("format 1:1 ") + c.args);
    EXPECT_EQ(c.status, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.err.find(c.says)) << r.err;
  }
}

// ---- boot code ----

class FatBoot : public ZkengineFatFormat {
 protected:
  void SetUp() override {
    ZkengineFatFormat::SetUp();
    if (IsSkipped()) return;
    qemu_ = RunCommand("command -v qemu-system-x86_64 || command -v qemu-system-i386");
    while (!qemu_.empty() && qemu_.back() == '\n') qemu_.pop_back();
    if (qemu_.empty()) GTEST_SKIP() << "qemu-system-x86_64 is not installed (Debian package qemu-system-x86)";
    loader_ = ZK_TEST_BIN "/fat_loader.bin";
    ASSERT_EQ(40960u, ReadFileRange(loader_, 0, 65536).size()) << "the loader file is built with the tests";
    const void* data = nullptr;
    std::size_t size = 0;
    GetResourceFileImage(&data, &size);
    ASSERT_TRUE(LoadResourceStrings(data, size, false));
    ASSERT_EQ(512, GetResourceBlob("LANGSPECIFIC", "MBR", mbr_, sizeof mbr_));
  }
  void TearDown() override { theResourceFile.Clear(); }

  // A disk with one active partition formatted by zkengine, the stored master boot record, and
  // (unless null) the loader as `name` in the root.
  std::string MakeBootDisk(const std::string& script, std::uint64_t sectors, const std::string& format,
                           const char* name) {
    const std::string image = Sfdisk("boot.img", script, sectors);
    const RUN r = Zk(image, "format 1:1 " + format);
    EXPECT_TRUE(r.Done()) << r.err;
    zktest::WriteFileRange(image, 0, mbr_, 440);
    if (name) {
      int status = -1;
      RunCommand("MTOOLS_SKIP_CHECK=1 mcopy -i " + image + "@@1M " + loader_ + " ::" + name + " 2>&1", &status);
      EXPECT_EQ(0, status);
    }
    return image;
  }

  // Boots the disk and waits (at most a minute) until the serial port shows `expected` and then
  // nothing more for half a second, or the machine ends; answers what the port showed. The port
  // is written a character at a time, so the text after `expected` may still be on its way when
  // `expected` first shows. An empty answer with a machine that ended at once means qemu refused
  // to run here.
  std::string Boot(const std::string& image, const std::string& expected) {
    const std::string serial = dir_ / "serial.txt", port = dir_ / "sercon-port";
    std::remove(serial.c_str());
    const pid_t pid = zktest::StartQemuBoot(qemu_, image, serial, port);
    if (pid < 0) return "";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::string shown;
    bool ended = false;
    int quietPolls = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      ended = ::waitpid(pid, &status, WNOHANG) == pid;
      const std::string now = RunCommand("cat " + serial + " 2>/dev/null");
      quietPolls = now == shown ? quietPolls + 1 : 0;
      shown = now;
      if (ended || (shown.find(expected) != std::string::npos && quietPolls >= 5)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!ended) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    return shown;
  }

  std::string qemu_, loader_;
  std::uint8_t mbr_[512] = {};
};

TEST_F(FatBoot, BootCodeStartsTheLoaderFile) {
  struct Case {
    const char* name;
    const char* script;
    std::uint64_t sectors;
    const char* format;
  };
  const Case cases[] = {
      {"FAT16", "label: dos\\n,,6,*\\n", 131072, "--fs fat16 --label BOOT16"},
      {"FAT16 with 512-byte clusters", "label: dos\\n,,6,*\\n", 65536, "--fs fat16 --cluster-size 512"},
      {"FAT12", "label: dos\\n,,1,*\\n", 16384, "--fs fat12"},
      {"FAT32", "label: dos\\n,,c,*\\n", 614400, "--fs fat32 --label BOOT32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string image = MakeBootDisk(c.script, c.sectors, c.format, "IO.SYS");
    const std::string shown = Boot(image, "ZKLOADER");
    if (shown.empty()) GTEST_SKIP() << "qemu did not start a virtual PC here";
    EXPECT_NE(std::string::npos, shown.find("ZKLOADER OK DL=80")) << shown;
  }
}

TEST_F(FatBoot, AMissingLoaderIsNamedOnTheScreen) {
  const std::string image = MakeBootDisk("label: dos\\n,,c,*\\n", 614400, "--fs fat32", nullptr);
  // A file of the name in a subdirectory is not the loader.
  int status = -1;
  RunCommand("MTOOLS_SKIP_CHECK=1 mmd -i " + image + "@@1M ::DOS && MTOOLS_SKIP_CHECK=1 mcopy -i " + image + "@@1M " +
                 loader_ + " ::DOS/IO.SYS",
             &status);
  ASSERT_EQ(0, status);
  const std::string shown = Boot(image, "IO      SYS");
  if (shown.empty()) GTEST_SKIP() << "qemu did not start a virtual PC here";
  EXPECT_NE(std::string::npos, shown.find("IO      SYS")) << shown;
  EXPECT_EQ(std::string::npos, shown.find("ZKLOADER")) << shown;
}

}  // namespace
