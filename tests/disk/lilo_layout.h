// Writes a small Linux-loader installation into a disk image, independently of the engine's code:
// an ext2 partition made by mkfs.ext2 whose files debugfs places (a kernel, an initial RAM disk, a
// message, a second-stage loader and the map file), the map file's contents and the loader's boot
// sectors (the MBR in the short layout, the partition's sector 0 in the long layout). A walker
// follows the addresses the way the loader does and collects the data they name.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/image_file.h"
#include "tests/support/run_command.h"
#include "tests/support/table_writer.h"

namespace zktest {

struct LILO_GEOMETRY {
  std::uint32_t heads;
  std::uint32_t sectorsPerTrack;
};

// 5 bytes naming `count` sectors from absolute sector `s` of BIOS disk 0.
inline std::vector<std::uint8_t> LiloAddress(std::uint32_t s, std::uint8_t count, bool linear, const LILO_GEOMETRY& g) {
  if (linear) return {static_cast<std::uint8_t>(s), static_cast<std::uint8_t>(s >> 8), 0xC0,
                      static_cast<std::uint8_t>(s >> 16), count};
  const std::uint32_t sector = s % g.sectorsPerTrack + 1;
  const std::uint32_t head = s / g.sectorsPerTrack % g.heads;
  const std::uint32_t cylinder = s / g.sectorsPerTrack / g.heads;
  return {static_cast<std::uint8_t>(sector | ((cylinder >> 2) & 0xC0)), static_cast<std::uint8_t>(cylinder), 0x80,
          static_cast<std::uint8_t>(head), count};
}

// The absolute sector an address names (CHS with the geometry); count 0 for an unused address.
inline std::uint32_t LiloAddressTarget(const std::uint8_t* a, const LILO_GEOMETRY& g) {
  if (a[2] & 0x40) return std::uint32_t{a[3]} << 16 | std::uint32_t{a[1]} << 8 | a[0];
  const std::uint32_t cylinder = (std::uint32_t{a[0]} & 0xC0) << 2 | a[1];
  return (cylinder * g.heads + a[3]) * g.sectorsPerTrack + (a[0] & 0x3F) - 1;
}

inline std::uint16_t LiloChecksum(const std::uint8_t* table) {
  std::uint16_t sum = 0xABCD;
  for (int i = 1; i < 512; ++i) sum ^= static_cast<std::uint16_t>(table[2 * i] | table[2 * i + 1] << 8);
  return sum;
}

// Data blocks (1 KiB) of files of an ext2 image in file order, as debugfs's "stat" lists them
// ("(0-11):95-106, (IND):107, (12-119):108-215"); indirect blocks are left out. One debugfs run.
inline std::vector<std::vector<std::uint32_t>> Ext2FilesBlocks(const std::string& image,
                                                              const std::vector<std::string>& paths) {
  std::string script;
  for (const std::string& p : paths) script += "stat " + p + "\n";
  const std::string out = RunCommand("printf '" + script + "' | PATH=\"$PATH:/sbin:/usr/sbin\" debugfs -f - " + image +
                                     " 2>/dev/null");
  std::vector<std::vector<std::uint32_t>> files;
  std::size_t at = 0;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    std::vector<std::uint32_t>& blocks = files.emplace_back();
    at = out.find("BLOCKS:", at);
    if (at == std::string::npos) break;
    const std::size_t end = out.find("TOTAL", at);
    std::istringstream in(out.substr(at + 7, end == std::string::npos ? std::string::npos : end - at - 7));
    at = end;
    for (std::string run; in >> run;) {
      if (run.back() == ',') run.pop_back();
      const std::size_t colon = run.find("):");
      if (run.size() < 2 || run[0] != '(' || colon == std::string::npos || !std::isdigit(static_cast<unsigned char>(run[1])))
        continue;
      const std::string range = run.substr(colon + 2);
      const std::size_t dash = range.find('-');
      const auto first = static_cast<std::uint32_t>(std::stoul(range.substr(0, dash)));
      const auto last = dash == std::string::npos ? first : static_cast<std::uint32_t>(std::stoul(range.substr(dash + 1)));
      for (std::uint32_t b = first; b <= last; ++b) blocks.push_back(b);
    }
  }
  files.resize(paths.size());
  return files;
}

class LILO_LAYOUT {
 public:
  static constexpr std::uint32_t kPartStart = 2048;
  static constexpr std::uint32_t kPartSectors = 4096;  // 2 MiB of 1 KiB blocks
  static constexpr std::uint32_t kKernelBlocks = 120;  // two map sectors
  static constexpr std::uint32_t kInitrdBlocks = 20;
  static constexpr std::uint32_t kSecondBlocks = 4;

  // Sectors of the map file.
  static constexpr std::uint32_t kTable = 0;         // and 1
  static constexpr std::uint32_t kCommandLine = 2;   // the kernel's command line
  static constexpr std::uint32_t kKernelMap = 3;     // and 4
  static constexpr std::uint32_t kInitrdMap = 5;
  static constexpr std::uint32_t kParameters = 6;
  static constexpr std::uint32_t kDefaultLine = 7;

  LILO_LAYOUT(const TempDir& dir, LILO_GEOMETRY g, std::uint32_t diskSectors, const std::string& commandLine)
      : dir_(dir), g_(g), disk_(dir / "lilo.img"), part_(dir / "part.img") {
    MakeImage(disk_, diskSectors, false);
    WriteCraftedTable(disk_, 0, {{0, 0x83, kPartStart, kPartSectors, kPartStart, 0x80}}, {g.heads, g.sectorsPerTrack});
    int status = 0;
    RunCommand("PATH=\"$PATH:/sbin:/usr/sbin\" mkfs.ext2 -q -F -b 1024 -L lilo " + part_ + " " +
                   std::to_string(kPartSectors / 2) + " 2>&1",
               &status);
    ok_ = status == 0;
    WriteHostFile("vmlinuz", kKernelBlocks, 0x11);
    WriteHostFile("initrd", kInitrdBlocks, 0x22);
    WriteHostFile("message", 1, 0x33);
    WriteHostFile("boot.b", kSecondBlocks, 0x44);
    WriteHostFile("map", 4, 0x00);
    std::string script = "mkdir boot\n";
    for (const char* f : {"vmlinuz", "initrd", "message", "boot.b", "map"})
      script += std::string("write ") + (dir / f) + " boot/" + f + "\n";
    std::ofstream(dir / "script") << script;
    RunCommand("PATH=\"$PATH:/sbin:/usr/sbin\" debugfs -w -f " + (dir / "script") + " " + part_ + " >/dev/null 2>&1",
               &status);
    ok_ = ok_ && status == 0;
    const std::vector<std::string> names = {"vmlinuz", "initrd", "message", "boot.b", "map"};
    std::vector<std::string> paths;
    for (const std::string& f : names) paths.push_back("/boot/" + f);
    const auto blocks = Ext2FilesBlocks(part_, paths);
    for (std::size_t i = 0; i < names.size(); ++i) blocks_[names[i]] = blocks[i];
    ok_ = ok_ && blocks_["vmlinuz"].size() == kKernelBlocks && blocks_["map"].size() == 4;
    if (!ok_) return;
    // The kernel's first sector carries its root device, hda1.
    std::uint8_t root[2] = {0x01, 0x03};
    WriteFileRange(part_, std::uint64_t{blocks_["vmlinuz"][0]} * 1024 + 508, root, 2);
    WriteMapFile(commandLine);
    WriteBootSectors();
    CopyPartitionInto(kPartStart);
  }

  bool ok() const { return ok_; }
  const std::string& disk() const { return disk_; }
  const LILO_GEOMETRY& geometry() const { return g_; }
  // Absolute sectors of a file's blocks on a partition that starts at `start`.
  std::vector<std::uint32_t> FileSectors(const std::string& name, std::uint32_t start) const {
    std::vector<std::uint32_t> s;
    for (std::uint32_t b : blocks_.at(name)) s.push_back(start + 2 * b);
    return s;
  }
  std::uint32_t MapSector(std::uint32_t n, std::uint32_t start = kPartStart) const {
    return start + 2 * blocks_.at("map")[n / 2] + n % 2;
  }

  // Moves the partition's bytes to `newStart` and points the MBR entry at it.
  void MovePartition(std::uint32_t newStart) {
    const std::vector<std::uint8_t> bytes = ReadFileRange(disk_, std::uint64_t{kPartStart} * 512, std::size_t{kPartSectors} * 512);
    const std::vector<std::uint8_t> zero(bytes.size());
    WriteFileRange(disk_, std::uint64_t{kPartStart} * 512, zero.data(), zero.size());
    WriteFileRange(disk_, std::uint64_t{newStart} * 512, bytes.data(), bytes.size());
    WriteCraftedTable(disk_, 0, {{0, 0x83, newStart, kPartSectors, newStart, 0x80}}, {g_.heads, g_.sectorsPerTrack});
    // The loader's code in the MBR before the table stays as it was.
  }

  // The partition at `start` as an image of its own, for e2fsprogs.
  std::string ExtractPartition(std::uint32_t start, const std::string& name) const {
    const std::string path = dir_ / name;
    const auto bytes = ReadFileRange(disk_, std::uint64_t{start} * 512, std::size_t{kPartSectors} * 512);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
  }

 private:
  void WriteHostFile(const char* name, std::uint32_t blocks, std::uint8_t tag) {
    std::vector<std::uint8_t> data(std::size_t{blocks} * 1024);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(tag + i * 13 + i / 512 * 7);
    std::ofstream(dir_ / name, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  }

  std::uint32_t Block(const char* file, std::uint32_t n) const { return kPartStart + 2 * blocks_.at(file)[n]; }
  void Put(std::vector<std::uint8_t>& buffer, std::size_t offset, const std::vector<std::uint8_t>& bytes) {
    std::memcpy(buffer.data() + offset, bytes.data(), bytes.size());
  }
  // A file's map: the leading addresses, then one address (2 sectors) per block, in map sectors
  // chained through the last slot. Kernel maps use CHS, the others linear addresses.
  void PutFileMap(std::vector<std::uint8_t>& map, const std::vector<std::uint32_t>& mapSectors,
                  std::vector<std::vector<std::uint8_t>> addresses) {
    std::size_t next = 0;
    for (std::size_t m = 0; m < mapSectors.size(); ++m) {
      const std::size_t base = std::size_t{mapSectors[m]} * 512;
      for (std::size_t slot = 0; slot < 101 && next < addresses.size(); ++slot) Put(map, base + 5 * slot, addresses[next++]);
      if (m + 1 < mapSectors.size()) Put(map, base + 505, LiloAddress(MapSector(mapSectors[m + 1]), 1, true, g_));
    }
  }

  void WriteMapFile(const std::string& commandLine) {
    std::vector<std::uint8_t> map(4096);
    std::memcpy(map.data() + kCommandLine * 512, commandLine.data(), commandLine.size());
    std::memcpy(map.data() + kDefaultLine * 512, "default line", 12);
    std::memcpy(map.data() + kParameters * 512, "parameters", 10);
    std::vector<std::vector<std::uint8_t>> kernel = {LiloAddress(MapSector(kParameters), 1, false, g_),
                                                     LiloAddress(MapSector(kCommandLine), 1, false, g_)};
    for (std::uint32_t b = 0; b < kKernelBlocks; ++b) kernel.push_back(LiloAddress(Block("vmlinuz", b), 2, false, g_));
    PutFileMap(map, {kKernelMap, kKernelMap + 1}, kernel);
    std::vector<std::vector<std::uint8_t>> initrd;
    for (std::uint32_t b = 0; b < kInitrdBlocks; ++b) initrd.push_back(LiloAddress(Block("initrd", b), 2, true, g_));
    PutFileMap(map, {kInitrdMap}, initrd);
    // The descriptor table: one image with both files.
    std::uint8_t* table = map.data() + kTable * 512;
    std::memcpy(table + 2, "linux", 5);
    const std::uint32_t initrdSize = kInitrdBlocks * 1024;
    std::memcpy(table + 2 + 32, &initrdSize, 4);
    Put(map, kTable * 512 + 2 + 36, LiloAddress(MapSector(kInitrdMap), 1, true, g_));
    Put(map, kTable * 512 + 2 + 41, LiloAddress(MapSector(kKernelMap), 1, false, g_));
    const std::uint16_t sum = LiloChecksum(table);
    table[0] = static_cast<std::uint8_t>(sum);
    table[1] = static_cast<std::uint8_t>(sum >> 8);
    for (std::uint32_t b = 0; b < 4; ++b)
      WriteFileRange(part_, std::uint64_t{blocks_["map"][b]} * 1024, map.data() + b * 1024, 1024);
  }

  // The header fields in one layout: the offset of the signature (2 or 6).
  std::vector<std::uint8_t> BootSector(std::vector<std::uint8_t> sector, std::size_t signature) {
    const std::size_t shift = signature - 2;
    std::memcpy(sector.data() + signature, "LILO", 4);
    sector[6 + shift] = 1;  // stage
    sector[7 + shift] = 0;
    sector[8 + shift] = 0x16;
    sector[9 + shift] = 0x02;
    Put(sector, 20 + shift, LiloAddress(MapSector(kTable), 1, false, g_));
    Put(sector, 25 + shift, LiloAddress(MapSector(kTable + 1), 1, true, g_));
    Put(sector, 30 + shift, LiloAddress(MapSector(kDefaultLine), 1, true, g_));
    Put(sector, 38 + shift, LiloAddress(Block("message", 0), 2, false, g_));
    const std::size_t further = shift ? 52 : 43;
    for (std::uint32_t b = 0; b < kSecondBlocks; ++b) Put(sector, further + 5 * b, LiloAddress(Block("boot.b", b), 2, b % 2 == 0, g_));
    return sector;
  }

  void WriteBootSectors() {
    std::vector<std::uint8_t> mbr = ReadFileRange(disk_, 0, 512);
    for (std::size_t i = 0; i < 446; ++i) mbr[i] = static_cast<std::uint8_t>(0x90 + i % 7);
    mbr = BootSector(mbr, 2);
    WriteFileRange(disk_, 0, mbr.data(), 512);
    std::vector<std::uint8_t> boot(512);
    for (std::size_t i = 0; i < 512; ++i) boot[i] = static_cast<std::uint8_t>(0x60 + i % 11);
    boot = BootSector(boot, 6);
    WriteFileRange(part_, 0, boot.data(), 512);
  }

  void CopyPartitionInto(std::uint32_t start) {
    const auto bytes = ReadFileRange(part_, 0, std::size_t{kPartSectors} * 512);
    WriteFileRange(disk_, std::uint64_t{start} * 512, bytes.data(), bytes.size());
  }

  const TempDir& dir_;
  LILO_GEOMETRY g_;
  std::string disk_;
  std::string part_;
  bool ok_ = false;
  std::map<std::string, std::vector<std::uint32_t>> blocks_;
};

// What the loader reaches from one boot sector: the data of every sector named (in walk order)
// and the sectors of the kernel's blocks. Map and table sectors are walked, not collected, since
// their addresses are what a move rewrites.
struct LILO_WALK {
  bool tableChecksumHolds = false;
  std::vector<std::vector<std::uint8_t>> data;
  std::vector<std::uint32_t> kernelSectors;
  std::vector<std::uint32_t> initrdSectors;
};

inline LILO_WALK WalkLilo(const std::string& image, std::uint64_t bootSectorOffset, const LILO_GEOMETRY& g) {
  LILO_WALK w;
  const auto boot = ReadFileRange(image, bootSectorOffset, 512);
  const std::size_t shift = std::memcmp(boot.data() + 2, "LILO", 4) == 0 ? 0 : 4;
  auto sectorAt = [&](const std::uint8_t* a) { return LiloAddressTarget(a, g); };
  auto read = [&](const std::uint8_t* a, std::uint32_t n) {
    return ReadFileRange(image, std::uint64_t{sectorAt(a)} * 512, std::size_t{n} * 512);
  };
  std::vector<std::uint8_t> table = read(boot.data() + 20 + shift, 1);
  const auto second = read(boot.data() + 25 + shift, 1);
  table.insert(table.end(), second.begin(), second.end());
  w.tableChecksumHolds = LiloChecksum(table.data()) == (table[0] | table[1] << 8);
  // A file's chain of map sectors: every address, the first `skip` of them named as data too.
  auto followMap = [&](const std::uint8_t* first, std::vector<std::uint32_t>& sectors) {
    std::vector<std::uint8_t> at(first, first + 5);
    for (int guard = 0; at[4] != 0 && guard < 16; ++guard) {
      const auto map = read(at.data(), 1);
      for (int slot = 0; slot < 101 && map[5 * slot + 4] != 0; ++slot) {
        w.data.push_back(read(map.data() + 5 * slot, map[5 * slot + 4]));
        sectors.push_back(sectorAt(map.data() + 5 * slot));
      }
      at.assign(map.begin() + 505, map.begin() + 510);
    }
  };
  followMap(table.data() + 2 + 36, w.initrdSectors);
  followMap(table.data() + 2 + 41, w.kernelSectors);
  w.data.push_back(read(boot.data() + 30 + shift, 1));
  w.data.push_back(read(boot.data() + 38 + shift, 2));
  const std::size_t further = shift ? 52 : 43;
  for (int i = 0; i < 10 && boot[further + 5 * i + 4] != 0; ++i) w.data.push_back(read(boot.data() + further + 5 * i, 2));
  return w;
}

}  // namespace zktest
