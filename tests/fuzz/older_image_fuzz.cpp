// Arbitrary span files through the older-image reader: opening, records, bitmaps, every data code,
// continuation into later spans and seeking. Nothing may crash, hang or read out of bounds.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "imagestore/older_image.h"
#include "tests/fuzz/older_image_input.h"

namespace {

// The folder lives as long as the process: a plain array, so the exit handler can still use it.
char folder[4096];

void RemoveFolder() {
  for (std::uint32_t n = 0; n < 4; ++n)
    ::unlink(zk::imagestore::OlderSpanName(std::string(folder) + "/f.zki", n).c_str());
  ::rmdir(folder);
}

const char* Folder() {
  if (folder[0] == '\0') {
    const char* base = std::getenv("TMPDIR");
    std::snprintf(folder, sizeof folder, "%s/zk-older-fuzz-XXXXXX", base ? base : "/tmp");
    if (!::mkdtemp(folder)) std::abort();
    std::atexit(RemoveFolder);
  }
  return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zk::imagestore::fuzz::RunOlderInput(data, size, Folder());
  return 0;
}
