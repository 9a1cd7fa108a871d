// Arbitrary resize records and changes to NetWare partitions, then the recovery, the checks and the
// limits over them (netware_partition_harness.h). The seeds are made once by the NetWare test-volume
// builder: the classic disk (two volumes, two redirected blocks) and the spares disk (a hot-fix
// area of 2,048 sectors with five redirected blocks). Byte 0 bit 7 picks the seed; the rest is
// the harness's input.
#include <stdlib.h>
#include <unistd.h>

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
