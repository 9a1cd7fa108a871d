// Hostile ext2 superblocks and group descriptors: the input is the start of a volume (its boot
// block, superblock and descriptor table, up to 64 KiB) of an 8 MiB volume whose other bytes are
// zero. The engine's checks judge it first; a layout they accept is handed to the library, which
// opens the volume read-only and reads its bitmaps, and must do so without touching memory it does
// not own (the sanitizer judges that). Checks that let through what the library cannot take show
// up here.
#pragma once

#include <ext2fs/ext2fs.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "engine/fs/ext2/ext2_layout_check.h"

namespace ext2fuzz {

inline constexpr std::uint64_t kVolumeBytes = 8u << 20;
inline constexpr std::size_t kMaxInput = 64 * 1024;

inline const std::string& VolumePath() {
  static const std::string path = [] {
    std::string pattern = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/zk-ext2-fuzz-XXXXXX";
    const int fd = ::mkstemp(pattern.data());
    if (fd >= 0) ::close(fd);
    return pattern;
  }();
  return path;
}

// Answers whether the checks accepted the layout (and the library was run over it).
inline bool RunExt2Layout(const std::uint8_t* data, std::size_t size) {
  size = std::min(size, kMaxInput);
  if (size < 2048) return false;
  ext2_super_block super;
  std::memcpy(&super, data + 1024, sizeof(super));
  EXT2_LAYOUT layout;
  if (ext2CheckSuperblock(super, kVolumeBytes / 512, &layout) != ZK_OK) return false;
  // The descriptor table as the volume holds it: the input's bytes, zeros past them.
  std::vector<std::uint8_t> table(std::size_t{layout.descriptorBlocks} * layout.blockSize, 0);
  const std::uint64_t at = std::uint64_t{layout.descriptorTableBlock} * layout.blockSize;
  if (at < size) std::memcpy(table.data(), data + at, std::min<std::size_t>(table.size(), size - at));
  if (ext2CheckDescriptors(super, layout, table.data(), table.size()) != ZK_OK) return false;

  const std::string& path = VolumePath();
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return true;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  if (::truncate(path.c_str(), static_cast<off_t>(kVolumeBytes)) != 0) return true;
  ext2_filsys fs = nullptr;
  if (ext2fs_open(path.c_str(), EXT2_FLAG_64BITS, 0, 0, unix_io_manager, &fs) == 0) {
    ext2fs_read_bitmaps(fs);
    ext2_badblocks_list bad = nullptr;
    ext2fs_read_bb_inode(fs, &bad);
    if (bad) ext2fs_badblocks_list_free(bad);  // also what a failed read leaves behind
    ext2fs_free(fs);
  }
  return true;
}

}  // namespace ext2fuzz
