// NetWare volumes stored into an image: a volume over two disks becomes one partition record whose
// blocks are the volume's own, in block order.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "engine/fs/netware/nw_volmgr.h"
#include "engine/operations/netware_image.h"
#include "foundation/endian.h"
#include "foundation/error_mgr.h"
#include "imagestore/part_store.h"
#include "store_test_support.h"
#include "tests/engine/fs/netware/netware_test_support.h"
#include "tests/foundation/scripted_bridge.h"

namespace {

class NetWareImage : public NetWareDiskFixture {
 protected:
  void TearDown() override {
    NwVolMgr::clear();
    NetWareDiskFixture::TearDown();
  }
  zktest::ScriptedBridge bridge_;
  zktest::BridgeInstall install_{&bridge_};
};

TEST_F(NetWareImage, VolumeOverTwoDisksIsOneRecordOfItsUsedBlocks) {
  Build("spanning");
  std::vector<PI*> parts = Open({"span_a", "span_b"});
  ASSERT_EQ(2u, parts.size());
  const std::string image = dir_ / "span.zki";
  {
    zktest::StorePtr s = zktest::CreateImage(image, 0);
    ASSERT_TRUE(s);
    ASSERT_EQ(ZK_OK, StoreNetWareVolume(s.get(), "SPAN", 0));
  }
  zktest::StorePtr s = zktest::OpenImage(image);
  ASSERT_TRUE(s);
  ASSERT_EQ(0u, s->OpenPartition(0));
  char label[32] = {};
  s->GetPartLabel(label, sizeof label);
  EXPECT_STREQ("SPAN", label);
  EXPECT_EQ(3u, s->GetNetWareBlockShift());
  EXPECT_EQ(1225u, s->GetNetWareBlockCount());
  EXPECT_EQ(13u, s->GetFileSystemType());
  // The builder's used blocks: both FAT copies, both directory blocks, the suballocation chains
  // and the files' blocks.
  int status = 0;
  const std::string used = zktest::RunCommand("python3 " ZK_NETWARE_BUILDER " used spanning SPAN", &status);
  ASSERT_EQ(0, status);
  std::vector<std::uint32_t> blocks;
  std::istringstream words(used);
  for (std::uint32_t b; words >> b;) blocks.push_back(b);
  EXPECT_EQ(blocks.size(), s->GetUsedBlockCount());
  std::uint64_t size = 0;
  ASSERT_EQ(0u, s->OpenUdataStream(&size));
  ASSERT_EQ(blocks.size() * 4096, size);
  std::vector<std::uint8_t> data(size);
  std::uint32_t got = 0;
  for (std::uint64_t at = 0; at < size; at += got) {
    ASSERT_EQ(0u, s->ReadDataStream(data.data() + at, static_cast<std::uint32_t>(size - at), &got));
    ASSERT_GT(got, 0u);
  }
  // Every stored block of a file carries the tag of its own volume block, whichever disk held it.
  std::size_t tagged = 0;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const std::uint8_t* block = data.data() + i * 4096;
    if (std::memcmp(block, "NWTAG", 5) != 0) continue;
    ++tagged;
    EXPECT_STREQ("SPAN", reinterpret_cast<const char*>(block) + 5);
    EXPECT_EQ(blocks[i], zk::LoadLE32(block + 21)) << i;
  }
  EXPECT_EQ(728u, tagged);  // BIG.DAT 700, ODD.DAT 20 and the 8 suballocation chain blocks
  s->CloseStream();
  s->ClosePartition();
}

TEST_F(NetWareImage, UnknownVolumeIsRefusedAndLeavesNoRecord) {
  Build("classic");
  ASSERT_EQ(1u, Open({"classic"}).size());
  const std::string image = dir_ / "none.zki";
  zktest::StorePtr s = zktest::CreateImage(image, 0);
  ASSERT_TRUE(s);
  EXPECT_EQ(ERR_NW_BAD_VOLUME_REFERENCE, StoreNetWareVolume(s.get(), "NOSUCH", 0));
  EXPECT_EQ(0u, s->GetPartitionCount());
}

}  // namespace
