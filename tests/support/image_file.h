// Small disk-image files for tests: made in a private temporary folder, removed with it.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace zktest {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zktest-XXXXXX").string();
    char* made = mkdtemp(pattern.data());
    path_ = made ? made : "";
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A pattern that differs in every sector and every byte position: sector s, byte i.
inline std::uint8_t PatternByte(std::uint64_t sector, std::size_t i) {
  return static_cast<std::uint8_t>((sector * 131 + i * 7 + (sector >> 8)) & 0xFF);
}

inline std::vector<std::uint8_t> PatternSectors(std::uint64_t first, std::uint32_t count) {
  std::vector<std::uint8_t> data(std::size_t{count} * 512);
  for (std::uint32_t s = 0; s < count; ++s)
    for (std::size_t i = 0; i < 512; ++i) data[s * 512 + i] = PatternByte(first + s, i);
  return data;
}

// An image of `sectors` sectors filled with the pattern (sparse zeros when `pattern` is false).
inline void MakeImage(const std::string& path, std::uint64_t sectors, bool pattern = true) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (pattern) {
    const std::uint32_t step = 2048;
    for (std::uint64_t s = 0; s < sectors; s += step) {
      const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(step, sectors - s));
      auto data = PatternSectors(s, n);
      out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    }
  }
  out.close();
  if (!pattern) std::filesystem::resize_file(path, sectors * 512);
}

inline std::vector<std::uint8_t> ReadFileRange(const std::string& path, std::uint64_t offset, std::size_t size) {
  std::vector<std::uint8_t> data(size);
  int fd = open(path.c_str(), O_RDONLY);
  ssize_t n = fd >= 0 ? pread(fd, data.data(), size, static_cast<off_t>(offset)) : -1;
  if (fd >= 0) close(fd);
  data.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return data;
}

inline void WriteFileRange(const std::string& path, std::uint64_t offset, const void* data, std::size_t size) {
  int fd = open(path.c_str(), O_WRONLY);
  if (fd >= 0) {
    (void)!pwrite(fd, data, size, static_cast<off_t>(offset));
    close(fd);
  }
}

inline std::uint64_t FileSize(const std::string& path) { return std::filesystem::file_size(path); }

// Whether the file system of a folder tells holes of a sparse file apart from data (SEEK_DATA):
// tests of what holes spare skip where it cannot.
inline bool FolderReportsHoles(const std::string& folder) {
  const std::string probe = folder + "/hole-probe";
  const int fd = open(probe.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return false;
  const char byte = 1;
  const bool made = ftruncate(fd, 1 << 20) == 0 && pwrite(fd, &byte, 1, 1 << 19) == 1;
  const bool holes = made && lseek(fd, 0, SEEK_DATA) > 0 && lseek(fd, (1 << 19) + 4096, SEEK_DATA) < 0 && errno == ENXIO;
  close(fd);
  unlink(probe.c_str());
  return holes;
}

// A sum of the file's contents: an image that was only read keeps its sum. Blocks of zeros (and
// holes, which read as zeros) add only the file's length, so a sparse disk of gigabytes is summed
// in the time its data takes; every other 4 KiB block adds its offset and its bytes.
inline std::uint64_t FileChecksum(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return 0;
  struct stat st {};
  fstat(fd, &st);
  const off_t size = st.st_size;
  std::uint64_t h = 1469598103934665603ull ^ static_cast<std::uint64_t>(size);
  constexpr std::size_t kBlock = 4096;
  std::vector<std::uint64_t> buffer(256 * kBlock / 8);
  off_t at = 0;
  while (at < size) {
    off_t data = lseek(fd, at, SEEK_DATA);
    if (data < 0) break;  // only a hole is left
    data -= data % static_cast<off_t>(kBlock);
    off_t hole = lseek(fd, data, SEEK_HOLE);
    if (hole < 0) hole = size;
    for (at = data; at < hole;) {
      const std::size_t want = static_cast<std::size_t>(std::min<off_t>(hole - at, static_cast<off_t>(buffer.size() * 8)));
      const ssize_t got = pread(fd, buffer.data(), want, at);
      if (got <= 0) {
        at = hole;
        break;
      }
      const std::size_t n = static_cast<std::size_t>(got);
      std::memset(reinterpret_cast<char*>(buffer.data()) + n, 0, (8 - n % 8) % 8);
      for (std::size_t b = 0; b * kBlock < n; ++b) {
        const std::size_t words = (std::min(n - b * kBlock, kBlock) + 7) / 8;
        const std::uint64_t* w = buffer.data() + b * (kBlock / 8);
        std::uint64_t any = 0;
        for (std::size_t i = 0; i < words; ++i) any |= w[i];
        if (!any) continue;
        h = (h ^ static_cast<std::uint64_t>(at + static_cast<off_t>(b * kBlock))) * 1099511628211ull;
        for (std::size_t i = 0; i < words; ++i) h = (h ^ w[i]) * 1099511628211ull;
      }
      at += got;
    }
  }
  close(fd);
  return h;
}

// Copies `size` bytes of `from` starting at byte `offset` into a new sparse file `to` (a
// partition out of a disk image, for a checker that takes a file), reading only the data
// extents: a sparse disk of gigabytes is copied in the time its data takes. False on a read or
// write error.
inline bool CopySparseRange(const std::string& from, std::uint64_t offset, std::uint64_t size, const std::string& to) {
  const int in = open(from.c_str(), O_RDONLY);
  if (in < 0) return false;
  const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (out < 0) {
    close(in);
    return false;
  }
  bool ok = ftruncate(out, static_cast<off_t>(size)) == 0;
  std::vector<char> buffer(1 << 20);
  const off_t end = static_cast<off_t>(offset + size);
  for (off_t at = static_cast<off_t>(offset); ok && at < end;) {
    const off_t data = lseek(in, at, SEEK_DATA);
    if (data < 0 || data >= end) break;  // only a hole is left
    off_t hole = lseek(in, data, SEEK_HOLE);
    if (hole < 0 || hole > end) hole = end;
    for (at = data; ok && at < hole;) {
      const std::size_t want = static_cast<std::size_t>(std::min<off_t>(hole - at, static_cast<off_t>(buffer.size())));
      const ssize_t got = pread(in, buffer.data(), want, at);
      ok = got > 0 && pwrite(out, buffer.data(), static_cast<std::size_t>(got), at - static_cast<off_t>(offset)) == got;
      at += got > 0 ? got : 0;
    }
  }
  close(in);
  return close(out) == 0 && ok;
}

// A partition-table entry of sector 0 with the given CHS end (head, sector, cylinder) and LBA
// range. The begin address is the start's, under `heads` x `sectorsPerTrack` (by default the
// geometry the end address shows: end head + 1, end sector), as a partitioning tool writes it;
// cylinders past 1023 are written as 1023.
inline void PutTableEntry(std::uint8_t* sector0, int slot, std::uint8_t type, std::uint32_t start,
                          std::uint32_t count, std::uint8_t endHead, std::uint8_t endSector,
                          std::uint16_t endCylinder = 1023, std::uint32_t heads = 0, std::uint32_t sectorsPerTrack = 0) {
  if (heads == 0) heads = endHead + 1u;
  if (sectorsPerTrack == 0) sectorsPerTrack = endSector ? endSector : 63;
  std::uint8_t* e = sector0 + 446 + slot * 16;
  const std::uint32_t beginCylinder = std::min<std::uint32_t>(start / sectorsPerTrack / heads, 1023);
  e[1] = static_cast<std::uint8_t>(start / sectorsPerTrack % heads);
  e[2] = static_cast<std::uint8_t>((start % sectorsPerTrack + 1) | ((beginCylinder >> 2) & 0xC0));
  e[3] = static_cast<std::uint8_t>(beginCylinder & 0xFF);
  e[4] = type;
  e[5] = endHead;
  e[6] = static_cast<std::uint8_t>((endSector & 0x3F) | ((endCylinder >> 2) & 0xC0));
  e[7] = static_cast<std::uint8_t>(endCylinder & 0xFF);
  for (int i = 0; i < 4; ++i) {
    e[8 + i] = static_cast<std::uint8_t>(start >> (8 * i));
    e[12 + i] = static_cast<std::uint8_t>(count >> (8 * i));
  }
  sector0[510] = 0x55;
  sector0[511] = 0xAA;
}

}  // namespace zktest
