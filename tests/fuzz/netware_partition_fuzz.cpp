// Arbitrary resize records and changes to NetWare partitions, then the recovery, the checks and the
// limits over them (netware_partition_harness.h). The seeds are made once by the NetWare test-volume
// builder: the classic disk (two volumes, two redirected blocks) and the spares disk (a hot-fix
// area of 2,048 sectors with five redirected blocks). Byte 0 bit 7 picks the seed; the rest is
// the harness's input. Byte 0 of 0xFF picks instead the late disk (five redirected blocks) cut
// inside a resize that grows it to the left with its end kept, right after its record: the rest
// changes that record field by field before the recovery (nwfuzz::EndKeptChanges).
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "foundation/globals_manager.h"
#include "foundation/switch_table.h"
#include "tests/fuzz/netware_partition_harness.h"

namespace {

std::string Folder() {
  static const std::string folder = [] {
    std::string pattern = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/zk-nw-fuzz-XXXXXX";
    return ::mkdtemp(pattern.data()) ? pattern : std::string("/tmp");
  }();
  return folder;
}

std::vector<std::uint8_t> MakeSeed(const char* scenario) {
  const std::string built = Folder() + "/" + scenario;
  const std::string command =
      std::string("python3 " ZK_NETWARE_BUILDER " build ") + scenario + " " + built + " >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) return {};
  std::ifstream in(built + "/" + scenario + ".img", std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static SWITCH_TABLE switches;
  theSwitchTable = &switches;
  static GLOBALS_MANAGER globals(FEATURE_NETWARE);
  theGlobalsManager = &globals;
  static const std::vector<std::uint8_t> seeds[2] = {MakeSeed("classic"), MakeSeed("spares")};
  if (size < 1) return 0;
  if (data[0] == 0xFF) {
    static nwfuzz::END_KEPT_CUT cut;
    static const std::vector<std::uint8_t> cutSeed = [] {
      std::vector<std::uint8_t> late = MakeSeed("late");
      const std::string image = Folder() + "/late-cut.img";
      {
        std::ofstream out(image, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(late.data()), static_cast<std::streamsize>(late.size()));
      }
      if (late.empty() || !nwfuzz::CutEndKeptResize(image, 63488, &cut)) return std::vector<std::uint8_t>{};
      std::ifstream in(image, std::ios::binary);
      return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
    }();
    if (cutSeed.empty()) return 0;
    const std::string image = Folder() + "/case.img";
    {
      std::ofstream out(image, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(cutSeed.data()), static_cast<std::streamsize>(cutSeed.size()));
    }
    NW_RESIZE_RECORD record = cut.record;
    nwfuzz::EndKeptChanges(&record, data + 1, size - 1);
    // A record that is refused leaves the disk as the cut left it, but for the record itself.
    if (nwfuzz::RecoverEndKept(image, record, cut.at) == nwfuzz::RECOVERY::LeftMarked) {
      std::ifstream in(image, std::ios::binary);
      const std::vector<std::uint8_t> after{std::istreambuf_iterator<char>(in), {}};
      const std::size_t first = cut.at * 512, last = first + kNwResizeRecordSectors * 512;
      if (after.size() != cutSeed.size() || !std::equal(after.begin(), after.begin() + first, cutSeed.begin()) ||
          !std::equal(after.begin() + last, after.end(), cutSeed.begin() + last))
        __builtin_trap();
    }
    return 0;
  }
  const std::vector<std::uint8_t>& seed = seeds[data[0] >> 7];
  if (seed.empty()) return 0;
  const std::string image = Folder() + "/case.img";
  {
    std::ofstream out(image, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(seed.data()), static_cast<std::streamsize>(seed.size()));
  }
  nwfuzz::RunNetWareImage(image, data, size);
  return 0;
}
