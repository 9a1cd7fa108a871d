// libFuzzer target: the resource-file reader on arbitrary bytes, with and without copying, and
// every lookup on whatever it accepts.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/msg_table.h"
#include "foundation/resource_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  for (bool copy : {false, true}) {
    ResourceFile r;
    if (!r.LoadResourceStrings(data, size, copy)) continue;
    for (std::size_t i = 0; i < r.StringCount(); ++i) {
      const auto& s = r.StringAt(i);
      // Some entry must answer to the id, not necessarily this one, so entries that share an id
      // pass.
      if (r.FindString(s.id) == nullptr) __builtin_trap();
      (void)std::strlen(s.text);
    }
    for (std::size_t i = 0; i < r.BlobCount(); ++i) {
      const auto& b = r.BlobAt(i);
      // Exactly as large as the blob, so a sanitizer catches a copy that runs past its end.
      std::vector<std::uint8_t> out(static_cast<std::size_t>(b.size));
      const char* blank = std::strchr(b.name, ' ');
      if (blank != nullptr) {
        std::string group(b.name, static_cast<std::size_t>(blank - b.name));
        // A different size is a failure only if FindBlob gives this very entry, since another of
        // the same group and name may be found first.
        if (r.GetBlob(blank + 1, group.c_str(), out.data(), static_cast<std::uint32_t>(out.size())) != b.size &&
            r.FindBlob(group, blank + 1) == &b)
          __builtin_trap();
      }
    }
  }
  return 0;
}
