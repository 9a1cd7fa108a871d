// What a writable engine start leaves on disks as today's tools lay them out: a GUID partition
// table and a DOS table with a boot loader before its first partition come out byte for byte as
// they went in, and their tables read clean to the partitioning tools; a DOS table with nothing
// before its first partition gets the engine's preferences record in sector 10 and nothing else.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "disk/preferences.h"
#include "engine/operations/engine.h"
#include "engine/operations/engine_front.h"
#include "engine_fixture.h"
#include "foundation/endian.h"

namespace {

using zktest::kSbin;
using zktest::RunCommand;

constexpr std::uint64_t kDiskSectors = 65536;  // 32 MiB

class EngineStartFirstTrack : public zktest::EngineDisks {
 protected:
  void SetUp() override {
    if (!zktest::HaveTool("sfdisk")) GTEST_SKIP() << "sfdisk is missing";
  }
  void TearDown() override { ResetPreferenceSector(); }

  // Starts and stops the engine over the image, writable; the located preferences sector.
  std::uint16_t StartAndStop(const std::string& image) {
    UseDisks({image});
    map_[0].writable = true;
    UseDiskMap(&map_);
    ResetPreferenceSector();
    EngineF6 front;
    EXPECT_EQ(ZK_OK, front.Init(2, 0));
    EXPECT_EQ(ZK_OK, front.Start());
    const std::uint16_t located = GetPreferenceSector();
    EXPECT_EQ(ZK_OK, front.Stop());
    return located;
  }
};

TEST_F(EngineStartFirstTrack, WritesNoSectorOutsidePartitionsThatAnotherProgramOwns) {
  const bool sgdisk = zktest::HaveTool("sgdisk");
  struct Case {
    const char* what;
    const char* script;
    std::function<void(const std::string&)> change;
    std::uint16_t claimed;  // 0: the disk is not written at all
    bool gpt;
  };
  // A boot loader's bytes: code in sector 0 before the disk signature, and its image from sector 1
  // on, with zero-filled sectors among its own.
  const auto loader = [](const std::string& image) {
    const std::vector<std::uint8_t> code = zktest::PatternSectors(3, 1);
    zktest::WriteFileRange(image, 0, code.data(), 440);
    std::vector<std::uint8_t> body = zktest::PatternSectors(1, 100);
    for (std::uint32_t zero : {9u, 10u, 11u, 12u, 50u}) std::memset(&body[(zero - 1) * 512], 0, 512);
    zktest::WriteFileRange(image, 512, body.data(), body.size());
  };
  const Case cases[] = {
      {"GUID table", "label: gpt\\n,8M\\n,,\\n", nullptr, 0, true},
      {"DOS table with a boot loader", "label: dos\\n,8M,83\\n,,83\\n", loader, 0, false},
      {"DOS table", "label: dos\\n,8M,83\\n,,83\\n", nullptr, 10, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string image = Sfdisk(std::string(c.gpt ? "gpt" : "dos") + (c.change ? "-loader" : "") + ".img",
                                     c.script, kDiskSectors);
    if (c.change) c.change(image);
    std::vector<std::uint8_t> expected = zktest::ReadFileRange(image, 0, kDiskSectors * 512);
    const std::uint16_t located = StartAndStop(image);
    if (c.claimed) {
      EXPECT_EQ(c.claimed, located);
      zk::StoreLE32(&expected[c.claimed * 512 + kPreferenceTagOffset], kPreferenceTag);
    } else {
      EXPECT_EQ(kPreferenceSectorFile, located);
    }
    EXPECT_TRUE(expected == zktest::ReadFileRange(image, 0, kDiskSectors * 512));

    int status = -1;
    std::string out = RunCommand(kSbin + "sfdisk --verify " + image + " 2>&1", &status);
    EXPECT_EQ(0, status) << out;
    EXPECT_EQ(std::string::npos, out.find("corrupt")) << out;
    if (c.gpt && sgdisk) {
      out = RunCommand(kSbin + "sgdisk -v " + image + " 2>&1", &status);
      EXPECT_EQ(0, status) << out;
      EXPECT_NE(std::string::npos, out.find("No problems found")) << out;
    }
  }
}

}  // namespace
