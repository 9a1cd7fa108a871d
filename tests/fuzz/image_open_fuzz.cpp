// Hostile values in the frames and directory of an image, through the open, list and read path.
#include "tests/fuzz/image_open_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zk::imagestore::fuzz::RunImageOpen(data, size);
  return 0;
}
