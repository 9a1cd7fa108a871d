// Arbitrary resize markers, record journals and changes to an NTFS volume, then the recovery of a
// cut resize over them (ntfs_recovery_harness.h). The seed is made once as users make one: a
// 32 MiB disk partitioned by sfdisk with its defaults and formatted by mkntfs.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "foundation/switch_table.h"
#include "tests/fuzz/ntfs_recovery_harness.h"

namespace {

std::string Folder() {
  static const std::string folder = [] {
    std::string pattern = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/zk-ntfs-fuzz-XXXXXX";
    return ::mkdtemp(pattern.data()) ? pattern : std::string("/tmp");
  }();
  return folder;
}

std::vector<std::uint8_t> MakeSeed() {
  const std::string disk = Folder() + "/seed.img", part = Folder() + "/part.img";
  const std::string command = "set -e; PATH=\"$PATH:/sbin:/usr/sbin\"; rm -f " + disk + " " + part + "; truncate -s 32M " +
                              disk + "; printf 'label: dos\\n,,7\\n' | sfdisk -q " + disk + "; size=$(sfdisk -d " + disk + " | sed -n 's/.*size= *\\([0-9]*\\),.*/\\1/p'); truncate -s $((size * 512)) " +
                              part + "; mkntfs -q -F -Q -p 2048 " + part + " >/dev/null 2>&1; dd if=" + part + " of=" +
                              disk + " bs=512 seek=2048 conv=notrunc status=none";
  if (std::system(command.c_str()) != 0) return {};
  std::ifstream in(disk, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static SWITCH_TABLE switches;
  theSwitchTable = &switches;
  static const std::vector<std::uint8_t> seed = MakeSeed();
  if (seed.empty()) return 0;
  const std::string image = Folder() + "/case.img";
  {
    std::ofstream out(image, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(seed.data()), static_cast<std::streamsize>(seed.size()));
  }
  ntfsfuzz::RunNtfsImage(image, data, size);
  return 0;
}
