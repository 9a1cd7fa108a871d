// Arbitrary bytes as the start of an ext2 volume: see ext2_layout_harness.h.
#include "tests/fuzz/ext2_layout_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ext2fuzz::RunExt2Layout(data, size);
  return 0;
}
