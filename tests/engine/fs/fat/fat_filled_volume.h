// A FAT volume as users have it: an sfdisk-default disk (one partition at 1 MiB, to the end of the
// disk) holding a volume made by mkfs.fat and filled by mtools from a shell script, opened through
// the disk library and loaded as the engine's FAT volume. Also sleuthkit's view of it: the sector
// lists of its files and directories (istat) and its allocated sectors (blkls -a).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/fs/fat/fat_filesystem.h"
#include "tests/engine/fs/fat/fat_fixture.h"
#include "tests/foundation/code_page_fixture.h"

namespace zktest {

inline std::string ShellQuote(const std::string& s) {
  std::string o = "'";
  for (char ch : s) o += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
  return o + "'";
}

// One allocated file or directory as sleuthkit lists it.
struct TSK_ENTRY {
  std::string path;  // '/'-separated, without a leading '/'
  bool directory = false;
  std::uint32_t size = 0;
  std::vector<std::uint32_t> sectors;  // partition-relative, in the file's order
};

class FatFilledVolume : public FatImageFixture {
 protected:
  static constexpr std::uint64_t kPartitionStart = 2048;

  // Paths are converted through the code pages, as at engine start.
  static void SetUpTestSuite() { ASSERT_TRUE(LoadStandardCodePages()); }
  static void TearDownTestSuite() { FreeCodePages(); }

  void SetUp() override {
    for (const char* tool : {"mkfs.fat", "mcopy", "mmd", "fls", "istat", "blkls", "sfdisk"})
      if (!HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
  }

  // Makes the disk and the volume (FAT `bits`, `spc` sectors per cluster, `mib` MiB) and runs
  // `fill` with $at naming the volume for mtools and $s a scratch folder. "" on failure.
  std::string Build(int bits, std::uint32_t spc, std::uint32_t mib, const std::string& fill) {
    // sfdisk aligns to 1 MiB only on disks of a few MiB or more: a small volume gets a larger disk.
    const std::uint64_t sectors = (std::max<std::uint64_t>(mib, 7) + 1) * 2048;
    const char* type = bits == 32 ? "c" : bits == 16 ? "6" : "1";
    const std::string image =
        PartitionedImage("disk.img", sectors, "," + std::to_string(mib) + "MiB," + type + "\\n");
    if (image.empty()) return image;
    std::ostringstream sh;
    sh << "set -e; export MTOOLS_SKIP_CHECK=1 LC_ALL=C.UTF-8; " << kSbinPath << "; mkfs.fat -F " << bits << " -s "
       << spc << " --offset 2048 " << image << " " << mib * 1024 << " >/dev/null 2>&1; at=" << image
       << "@@1M; s=" << (dir_ / "src") << "; rm -rf $s; mkdir -p $s; cd $s; "
       // On FAT32 mtools allocates after the FSInfo sector's next-free hint; rewind_hint makes it
       // search from the start, so that new files fill the holes of deleted ones.
       << "rewind_hint() { " << (bits == 32 ? "printf '\\377\\377\\377\\377' | dd of=" + image +
                                                   " bs=1 seek=$((1048576 + 512 + 492)) conv=notrunc status=none; "
                                             : std::string(": ; "))
       << "}; " << fill;
    int status = -1;
    const std::string out = RunCommand("bash -c " + ShellQuote(sh.str()) + " 2>&1", &status);
    EXPECT_EQ(0, status) << out;
    return status == 0 ? image : std::string();
  }

  // The one FAT partition of the image, opened and loaded; null on failure.
  FAT_FILESYSTEM* Open(const std::string& image, FILESYSTEM** fs) {
    const auto parts = OpenPartitions(image);
    EXPECT_EQ(1u, parts.size());
    if (parts.size() != 1) return nullptr;
    EXPECT_EQ(ZK_OK, OpenFileSystem(parts[0], fs, 0, 0));
    auto* fat = dynamic_cast<FAT_FILESYSTEM*>(*fs);
    EXPECT_NE(nullptr, fat) << "file-system code " << int(parts[0]->fsCode) << ", type " << int(parts[0]->typeByte);
    if (fat && fat->Init() != ZK_OK) {
      ADD_FAILURE() << "Init failed";
      return nullptr;
    }
    return fat;
  }

  // Every allocated file and directory (the root as "") with its sectors. The istat runs go in
  // parallel, each into a file of its own.
  std::vector<TSK_ENTRY> TskEntries(const std::string& image) {
    std::vector<TSK_ENTRY> out;
    std::vector<unsigned long> inodes{2};
    TSK_ENTRY root;
    root.directory = true;
    out.push_back(root);
    std::istringstream in(RunCommand("LC_ALL=C.UTF-8 fls -r -u -p -o " + std::to_string(kPartitionStart) + " " +
                                     image + " 2>/dev/null"));
    std::string line;
    while (std::getline(in, line)) {
      const auto tab = line.find('\t');
      const auto colon = line.find(':');
      if (tab == std::string::npos || colon == std::string::npos || colon < 4) continue;
      const std::string kind = line.substr(0, 3);
      const std::string path = line.substr(tab + 1);
      if ((kind != "r/r" && kind != "d/d") || path.empty() || path[0] == '$' ||
          path.find("(Volume Label Entry)") != std::string::npos)
        continue;
      TSK_ENTRY e;
      e.path = path;
      e.directory = kind == "d/d";
      out.push_back(e);
      inodes.push_back(std::stoul(line.substr(4, colon - 4)));
    }
    const std::string folder = dir_ / "istat";
    std::string list;
    for (unsigned long n : inodes) list += std::to_string(n) + "\n";
    RunCommand("rm -rf " + folder + "; mkdir -p " + folder + "; printf '" + list + "' | xargs -P 8 -I{} sh -c 'istat -o " +
               std::to_string(kPartitionStart) + " " + image + " {} > " + folder + "/{}.txt 2>/dev/null'");
    for (std::size_t i = 0; i < out.size(); ++i) {
      const auto bytes = ReadFileRange(folder + "/" + std::to_string(inodes[i]) + ".txt", 0, 1 << 22);
      const std::string text(bytes.begin(), bytes.end());
      out[i].sectors = IstatSectors(text);
      const auto size = text.find("\nSize: ");
      if (size != std::string::npos) out[i].size = static_cast<std::uint32_t>(std::stoul(text.substr(size + 7)));
      // istat lists one sector too many for a file whose size fills its last sector exactly on
      // large clusters; the file's data ends with its size.
      const std::size_t used = (std::size_t{out[i].size} + 511) / 512;
      if (!out[i].directory && out[i].sectors.size() > used) out[i].sectors.resize(used);
    }
    return out;
  }

  // The sector list of istat's report.
  static std::vector<std::uint32_t> IstatSectors(const std::string& text) {
    std::vector<std::uint32_t> sectors;
    const auto at = text.find("Sectors:");
    if (at == std::string::npos) return sectors;
    std::istringstream in(text.substr(at + 8));
    std::string word;
    // Rows are padded with zeros; sector 0 is never data.
    while (in >> word)
      if (word.find_first_not_of("0123456789") == std::string::npos && word != "0")
        sectors.push_back(static_cast<std::uint32_t>(std::stoul(word)));
    return sectors;
  }

  // The sectors sleuthkit counts as allocated (whole clusters and the system area).
  static std::set<std::uint32_t> AllocatedSectors(const std::string& image) {
    std::set<std::uint32_t> out;
    std::istringstream in(
        RunCommand("blkls -l -a -o " + std::to_string(kPartitionStart) + " " + image + " 2>/dev/null"));
    std::string line;
    while (std::getline(in, line)) {
      const auto bar = line.find('|');
      if (bar == std::string::npos || line.compare(bar, 2, "|a") != 0) continue;
      if (line.find_first_not_of("0123456789") != bar) continue;
      out.insert(static_cast<std::uint32_t>(std::stoul(line.substr(0, bar))));
    }
    return out;
  }
};

}  // namespace zktest
