// libFuzzer target over path canonicalisation and drive-path resolution.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "tests/fuzz/path_properties.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Built on the first input and reused by later ones, so state left in it carries over between
  // inputs.
  static zk_fuzz::PathWorld* world = new zk_fuzz::PathWorld;
  if (size > 400) return 0;
  std::string failure =
      zk_fuzz::CheckPath(*world, std::string_view(reinterpret_cast<const char*>(data), size));
  if (!failure.empty()) {
    std::fprintf(stderr, "path property failed: %s\n", failure.c_str());
    // Aborting is what makes libFuzzer record the input as a crash.
    std::abort();
  }
  return 0;
}
