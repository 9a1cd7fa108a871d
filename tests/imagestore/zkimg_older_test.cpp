// The test tool reads older images: list, extract the whole partition, verify, and a protected one with
// its password file.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "imagestore/older_password.h"
#include "tests/imagestore/older_image_writer.h"
#include "tests/imagestore/temp_folder.h"
#include "tests/imagestore/test_data.h"

namespace zk::imagestore::test {
namespace {

// RunZkimg starts the built tool through the shell with its error output merged into the captured
// text, and the test drives it over an image it writes itself. Both parts get one password, which
// the later runs read from a file that has to be written before them. What extract writes is then
// compared with a partition rebuilt here from each part's bitmap and packed data.
int RunZkimg(const std::string& args, std::string* output) {
  const std::string command = std::string(ZK_TEST_BIN) + "/zkimg " + args + " 2>&1";
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return -1;
  char buffer[4096];
  output->clear();
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, p)) output->append(buffer, n);
  const int status = ::pclose(p);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ZkimgOlder, ListExtractVerify) {
  TempFolder folder;
  OlderImageSpec spec;
  spec.parts.push_back(MakeOlderPart(20, 5, MixedBytes(20 * 4096, 1)));
  spec.parts.push_back(MakeOlderPart(20, 200, MixedBytes(20 * 4096, 2)));
  for (auto& p : spec.parts) p.password = ConvertPasswordString("letmein");
  spec.spanLimit = 60000;
  const std::string image = folder / "old.zki";
  WriteOlderImage(image, spec);
  std::string out;
  EXPECT_NE(RunZkimg("list " + image, &out), 0);  // protected: no password given
  TempFolder::Write(folder / "pw", "letmein\n");
  // The slash binds tighter than the plus, so folder / "pw" is already a full path when it is
  // appended. The file's trailing newline must not count as part of the password.
  ASSERT_EQ(RunZkimg("list " + image + " --password-file " + folder / "pw", &out), 0) << out;
  EXPECT_NE(out.find("protects nothing"), std::string::npos);
  EXPECT_EQ(out.find("letmein"), std::string::npos);  // the password is never shown
  for (std::size_t i = 0; i < spec.parts.size(); ++i) {
    const std::string raw = folder / ("p" + std::to_string(i));
    // The command line numbers partitions from 1, the vector from 0.
    ASSERT_EQ(RunZkimg("extract " + image + " " + std::to_string(i + 1) + " " + raw + " --password-file " + folder / "pw", &out), 0) << out;
    std::ifstream f(raw, std::ios::binary);
    const Bytes back((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The whole partition: each used block at its place, zeros where none was stored.
    const OlderPartSpec& part = spec.parts[i];
    const std::size_t blockBytes = std::size_t{part.sectorsPerBlock} * 512;
    Bytes want(std::size_t{part.blockCount} * blockBytes, 0);
    // b walks over all blocks, n only over the stored ones, because data holds used blocks back to
    // back. With bits 0 and 2 set, block 2 is copied from the second stored block.
    for (std::uint32_t b = 0, n = 0; b < part.blockCount; ++b)
      if (part.bitmap[b / 8] & (1u << (b % 8)))
        std::copy_n(part.data.begin() + static_cast<std::ptrdiff_t>(n++ * blockBytes), blockBytes,
                    want.begin() + static_cast<std::ptrdiff_t>(b * blockBytes));
    EXPECT_TRUE(back == want) << i;
  }
  EXPECT_EQ(RunZkimg("verify " + image + " --password-file " + folder / "pw", &out), 0) << out;
}

}  // namespace
}  // namespace zk::imagestore::test
