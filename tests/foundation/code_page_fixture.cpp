/*
 * Reads code-page tables from binary files in a configured directory and installs them in the
 * slots the tests expect.
 */
#include "code_page_fixture.h"

#include <fstream>
#include <iterator>

namespace zktest {

std::vector<std::uint8_t> ReadCodePageBlob(int codePage) {
  std::ifstream f(std::string(ZK_CODEPAGE_DIR) + "/cp" + std::to_string(codePage) + ".bin", std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

bool LoadStandardCodePages() {
  const auto cp437 = ReadCodePageBlob(437);
  const auto cp932 = ReadCodePageBlob(932);
  if (cp437.empty() || cp932.empty()) return false;
  const RESOURCE_BLOB blobs[] = {{"CODEPAGE_INFO CP_BIOS", cp437},
                                 {"CODEPAGE_INFO CP_DOS", cp932},
                                 {"CODEPAGE_INFO CP_WIN", cp932}};
  // Both vectors end with this function, so the loader is asked to copy their bytes rather than
  // refer to them.
  return LoadCodePageBlobs(blobs, CP_SLOT_WIN, /*copy=*/true);
}

}  // namespace zktest
