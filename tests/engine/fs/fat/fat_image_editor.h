// A small writer of FAT damage for tests: it reads the layout of a FAT16 or FAT32 volume inside an
// image file and changes FAT entries, directory entries and the FSInfo sector in place, so that a
// test can break a volume that mkfs.fat made and mtools filled in one precise way.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "engine/fs/fat/fat_dir_entry.h"
#include "foundation/endian.h"
#include "tests/engine/fs/fat/fat_fixture.h"
#include "tests/support/image_file.h"

namespace zktest {

class FAT_IMAGE_EDITOR {
 public:
  struct ENTRY {
    std::uint64_t byte = 0;  // offset of the entry in the image
    FAT_DIR_ENTRY e{};
  };

  FAT_IMAGE_EDITOR(std::string image, std::uint64_t offset) : image_(std::move(image)), offset_(offset) {
    l_ = ReadLayout(image_, offset_);
    const auto boot = ReadFileRange(image_, offset_, 512);
    if (l_.type == 3) {
      rootCluster_ = Le32(&boot[44]);
      fsInfo_ = Le16(&boot[48]);
    }
  }

  const FAT_LAYOUT& Layout() const { return l_; }
  const std::string& Image() const { return image_; }
  bool Fat32() const { return l_.type == 3; }
  std::uint32_t ClusterBytes() const { return l_.sectorsPerCluster * 512; }
  std::uint32_t RootCluster() const { return rootCluster_; }
  std::uint64_t ClusterByte(std::uint32_t c) const {
    return offset_ + (std::uint64_t{l_.firstDataSector} + std::uint64_t{c - 2} * l_.sectorsPerCluster) * 512;
  }

  bool Fat12() const { return l_.type == 1; }
  std::uint32_t Fat(std::uint32_t c, std::uint32_t copy = 0) const {
    const std::uint64_t fat = offset_ + std::uint64_t{l_.FatStart(copy)} * 512;
    if (Fat12()) {
      // Two entries share three bytes: the odd one takes the high 12 bits.
      const auto b = ReadFileRange(image_, fat + c * 3ull / 2, 2);
      const std::uint32_t pair = Le16(b.data());
      return c & 1 ? pair >> 4 : pair & 0xFFF;
    }
    const auto b = ReadFileRange(image_, fat + c * (Fat32() ? 4ull : 2ull), Fat32() ? 4 : 2);
    return Fat32() ? Le32(b.data()) & 0x0FFFFFFF : Le16(b.data());
  }
  // Sets the entry in every copy, or in the one given.
  void SetFat(std::uint32_t c, std::uint32_t v, int onlyCopy = -1) {
    for (std::uint32_t copy = 0; copy < l_.fats; ++copy) {
      if (onlyCopy >= 0 && copy != static_cast<std::uint32_t>(onlyCopy)) continue;
      const std::uint64_t fat = offset_ + std::uint64_t{l_.FatStart(copy)} * 512;
      std::uint8_t b[4];
      if (Fat12()) {
        const auto old = ReadFileRange(image_, fat + c * 3ull / 2, 2);
        std::uint32_t pair = Le16(old.data());
        pair = c & 1 ? (pair & 0x000F) | (v & 0xFFF) << 4 : (pair & 0xF000) | (v & 0xFFF);
        zk::StoreLE16(b, static_cast<std::uint16_t>(pair));
        WriteFileRange(image_, fat + c * 3ull / 2, b, 2);
        continue;
      }
      zk::StoreLE32(b, v);
      WriteFileRange(image_, fat + c * (Fat32() ? 4ull : 2ull), b, Fat32() ? 4 : 2);
    }
  }
  std::uint32_t EndOfChain() const { return Fat32() ? 0x0FFFFFFF : Fat12() ? 0xFFF : 0xFFFF; }
  bool IsEnd(std::uint32_t v) const { return v >= (Fat32() ? 0x0FFFFFF8u : Fat12() ? 0xFF8u : 0xFFF8u); }

  std::vector<std::uint32_t> Chain(std::uint32_t start) const {
    std::vector<std::uint32_t> out;
    for (std::uint32_t c = start; c >= 2 && c < l_.ValidClusters() && out.size() < l_.clusters; c = Fat(c)) {
      out.push_back(c);
      if (IsEnd(Fat(c))) break;
    }
    return out;
  }
  // A free cluster, searched downwards from the end of the volume (far from mtools' files).
  std::uint32_t FreeCluster(std::uint32_t below = 0) const {
    for (std::uint32_t c = below ? below - 1 : l_.ValidClusters() - 1; c >= 2; --c)
      if (Fat(c) == 0) return c;
    return 0;
  }

  // Every 32-byte slot of a directory (0: the root), in order.
  std::vector<ENTRY> Slots(std::uint32_t dir) const {
    std::vector<ENTRY> out;
    auto take = [&](std::uint64_t at, std::uint32_t bytes) {
      const auto b = ReadFileRange(image_, at, bytes);
      for (std::uint32_t i = 0; i + 32 <= b.size(); i += 32) {
        ENTRY e;
        e.byte = at + i;
        std::memcpy(&e.e, &b[i], 32);
        out.push_back(e);
      }
    };
    if (dir == 0 && !Fat32()) {
      take(offset_ + (std::uint64_t{l_.reserved} + l_.fats * l_.fatSectors) * 512, l_.rootSectors * 512);
      return out;
    }
    for (std::uint32_t c : Chain(dir == 0 ? rootCluster_ : dir)) take(ClusterByte(c), ClusterBytes());
    return out;
  }
  std::uint32_t Start(const FAT_DIR_ENTRY& e) const { return EntryStartCluster(e, Fat32()); }
  // The short entry of a path of 8.3 names ("D1/D2/E.BIN" as "D1         ", ...), found by name.
  ENTRY Find(const std::string& path) const {
    std::uint32_t dir = 0;
    ENTRY found;
    std::size_t from = 0;
    while (from <= path.size()) {
      const std::size_t slash = path.find('/', from);
      const std::string part = path.substr(from, slash == std::string::npos ? std::string::npos : slash - from);
      char name[12];
      std::memset(name, ' ', 11);
      name[11] = 0;
      const std::size_t dot = part.find('.');
      std::memcpy(name, part.data(), std::min<std::size_t>(dot == std::string::npos ? part.size() : dot, 8));
      if (dot != std::string::npos) std::memcpy(name + 8, part.data() + dot + 1, std::min<std::size_t>(part.size() - dot - 1, 3));
      found = ENTRY{};
      for (const ENTRY& s : Slots(dir))
        if (!EntryIsLongName(s.e) && std::memcmp(s.e.name, name, 11) == 0) found = s;
      if (found.byte == 0 || slash == std::string::npos) break;
      dir = Start(found.e);
      from = slash + 1;
    }
    return found;
  }
  // The first slot of the directory that is free (its end marker).
  ENTRY EndMarker(std::uint32_t dir) const {
    for (const ENTRY& s : Slots(dir))
      if (s.e.name[0] == 0) return s;
    return ENTRY{};
  }
  void WriteCluster(std::uint32_t c, const void* data, std::size_t bytes) {
    WriteFileRange(image_, ClusterByte(c), data, bytes);
  }
  void Write(const ENTRY& e) { WriteFileRange(image_, e.byte, &e.e, 32); }
  void WriteAt(std::uint64_t byte, const FAT_DIR_ENTRY& e) { WriteFileRange(image_, byte, &e, 32); }
  void SetSize(ENTRY& e, std::uint32_t size) {
    zk::StoreLE32(e.e.size, size);
    Write(e);
  }
  void SetStart(ENTRY& e, std::uint32_t c) {
    SetEntryStartCluster(e.e, c, Fat32());
    Write(e);
  }

  // FAT32: the FSInfo free count.
  std::uint32_t FsInfoFree() const {
    return Le32(ReadFileRange(image_, offset_ + std::uint64_t{fsInfo_} * 512 + 488, 4).data());
  }
  void SetFsInfoFree(std::uint32_t v) {
    std::uint8_t b[4];
    zk::StoreLE32(b, v);
    WriteFileRange(image_, offset_ + std::uint64_t{fsInfo_} * 512 + 488, b, 4);
  }

 private:
  std::string image_;
  std::uint64_t offset_;
  FAT_LAYOUT l_;
  std::uint32_t rootCluster_ = 0;
  std::uint32_t fsInfo_ = 0;
};

}  // namespace zktest
