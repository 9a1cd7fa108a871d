// Arbitrary span files through the older-image reader: opening, records, bitmaps, every data code,
// continuation into later spans and seeking. Nothing may crash, hang or read out of bounds.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "imagestore/older_image.h"
#include "tests/fuzz/older_image_input.h"

namespace {

const std::string& Folder() {
  static const std::string folder = [] {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base ? base : "/tmp") + "/zk-older-fuzz-XXXXXX";
    if (!::mkdtemp(pattern.data())) std::abort();
    std::atexit([] {
      for (std::uint32_t n = 0; n < 4; ++n) ::unlink(zk::imagestore::OlderSpanName(Folder() + "/f.zki", n).c_str());
      ::rmdir(Folder().c_str());
    });
    return pattern;
  }();
  return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zk::imagestore::fuzz::RunOlderInput(data, size, Folder());
  return 0;
}
