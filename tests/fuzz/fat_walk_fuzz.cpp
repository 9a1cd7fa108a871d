// Arbitrary changes to FAT volumes, then every directory walk over them (fat_walk_harness.h).
// The seeds are made once with mkfs.fat and mtools: a FAT16 and a FAT32 volume with nested
// folders and long names. Input: byte 0 picks the seed; then records of 6 bytes, an offset into
// the volume's first MiB (u32) and a 16-bit value written there.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "foundation/endian.h"
#include "foundation/switch_table.h"
#include "tests/fuzz/fat_walk_harness.h"

namespace {

struct SEED {
  std::vector<std::uint8_t> bytes;
};

std::string Folder() {
  static const std::string folder = [] {
    std::string pattern = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/zk-fat-fuzz-XXXXXX";
    return ::mkdtemp(pattern.data()) ? pattern : std::string("/tmp");
  }();
  return folder;
}

SEED MakeSeed(int bits, const char* size) {
  const std::string image = Folder() + "/seed" + std::to_string(bits) + ".img";
  const std::string command =
      "set -e; export MTOOLS_SKIP_CHECK=1; PATH=\"$PATH:/sbin:/usr/sbin\"; rm -f " + image + "; truncate -s " + size +
      " " + image + "; mkfs.fat -F " + std::to_string(bits) + " -s 1 " + image + " >/dev/null; mmd -i " + image +
      " ::/D1 ::/D1/D2 ::/D1/D2/D3 ::/E1 ::/E1/F2; head -c 3000 /dev/zero > " + Folder() +
      "/f; for d in / /D1 /D1/D2 /D1/D2/D3 /E1/F2; do mcopy -i " + image + " " + Folder() +
      "/f \"::$d/A long file name.txt\"; done >/dev/null 2>&1";
  SEED seed;
  if (std::system(command.c_str()) != 0) return seed;
  std::ifstream in(image, std::ios::binary);
  seed.bytes.assign(std::istreambuf_iterator<char>(in), {});
  return seed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static SWITCH_TABLE switches;
  theSwitchTable = &switches;
  static const SEED seeds[2] = {MakeSeed(16, "20M"), MakeSeed(32, "40M")};
  if (size < 1) return 0;
  const SEED& seed = seeds[data[0] & 1];
  if (seed.bytes.empty()) return 0;
  std::vector<std::uint8_t> volume = seed.bytes;
  const std::size_t window = std::min<std::size_t>(volume.size(), 1u << 20);
  for (std::size_t at = 1; at + 6 <= size; at += 6) {
    const std::size_t offset = zk::LoadLE32(data + at) % (window - 1);
    volume[offset] = data[at + 4];
    volume[offset + 1] = data[at + 5];
  }
  const std::string image = Folder() + "/case.img";
  {
    std::ofstream out(image, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(volume.data()), static_cast<std::streamsize>(volume.size()));
  }
  fatfuzz::WalkFatImage(image, volume.size() / 512);
  return 0;
}
