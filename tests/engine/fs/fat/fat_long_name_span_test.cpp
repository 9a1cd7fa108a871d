// Long names whose pieces lie in an earlier sector or cluster than their short entry, as mtools
// writes them: found, counted, re-tied to a new short name and deleted as a whole, with mdir and
// fsck.fat reading the volume afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "engine/fs/fat/fat_file.h"
#include "engine/fs/fat/fat_filesystem.h"
#include "engine/fs/fat/fat_names.h"
#include "tests/engine/fs/fat/fat_fixture.h"
#include "tests/foundation/code_page_fixture.h"

namespace {

using zktest::RunCommand;

// 33 characters: three pieces, the last one holding the terminating zero.
constexpr char kLong[] = "Long name across directory blocks";
constexpr char16_t kLongW[] = u"Long name across directory blocks";
constexpr std::uint32_t kPieces = 3;

struct SPAN_CASE {
  const char* what;
  int bits;
  bool inRoot;
  // Where the short entry stands in its directory, from the entries per sector and per cluster.
  std::uint32_t (*at)(std::uint32_t perCluster);
};

void PrintTo(const SPAN_CASE& c, std::ostream* os) { *os << c.what; }

class FatLongNameSpan : public FsDiskFixture, public ::testing::WithParamInterface<SPAN_CASE> {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(zktest::LoadStandardCodePages()); }
  static void TearDownTestSuite() { FreeCodePages(); }
  void SetUp() override {
    FsDiskFixture::SetUp();
    for (const char* tool : {"sfdisk", "mkfs.fat", "mcopy", "mmd", "mdir", "fsck.fat"})
      if (!zktest::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  void TearDown() override {
    volume_.reset();
    FsDiskFixture::TearDown();
  }
  std::string Run(const std::string& command) {
    int status = -1;
    const std::string out = RunCommand("set -e; export MTOOLS_SKIP_CHECK=1 LC_ALL=C.UTF-8; " + command + " 2>&1", &status);
    EXPECT_EQ(0, status) << command << "\n" << out;
    return out;
  }
  std::string Fsck() {
    const std::string part = dir_ / "part.img";
    Run("dd if=" + image_ + " of=" + part + " bs=1M skip=1 status=none");
    int status = -1;
    const std::string report = RunCommand(zktest::kSbinPath + "fsck.fat -n " + part + " 2>&1", &status);
    return status == 0 && std::count(report.begin(), report.end(), '\n') <= 2 ? std::string() : report;
  }

  std::string image_;
  std::unique_ptr<FAT_FILESYSTEM> volume_;
};

TEST_P(FatLongNameSpan, PiecesInEarlierBlocksBelongToTheirShortEntry) {
  const SPAN_CASE& c = GetParam();
  const std::uint32_t mib = c.bits == 32 ? 40 : 16;
  image_ = PartitionedImage("v.img", mib * 2048ull,
                            std::string("label: dos\\n,,") + (c.bits == 32 ? "0c" : "06") + "\\n");
  ASSERT_FALSE(image_.empty());
  Run(zktest::kSbinPath + "mkfs.fat -F " + std::to_string(c.bits) + " --offset 2048 " + image_ + " " +
      std::to_string((mib * 2048 - 2048) / 2) + " >/dev/null");
  const zktest::FAT_LAYOUT l = zktest::ReadLayout(image_, 1 << 20);
  const std::uint32_t perCluster = l.sectorsPerCluster * 16;
  const std::uint32_t at = c.at(perCluster);
  // Short names fill the directory up to where the long name's pieces begin.
  const std::uint32_t taken = c.inRoot ? 0 : 2;  // "." and ".."
  ASSERT_GE(at, taken + kPieces);
  const std::uint32_t fillers = at - kPieces - taken;
  const std::string dir = c.inRoot ? "" : "/DIR";
  const std::string img = image_ + "@@1M";
  const std::string src = dir_.path() + "/src";
  Run("mkdir -p " + src + "/fill; for i in $(seq 1 " + std::to_string(fillers) + "); do echo $i > " + src +
      "/fill/F$(printf %03d $i); done" + (c.inRoot ? "" : "; mmd -i " + img + " ::" + dir) +
      (fillers ? "; mcopy -i " + img + " " + src + "/fill/* ::" + dir + "/" : "") + "; echo data > '" + src + "/" +
      kLong + "'; mcopy -i " + img + " '" + src + "/" + kLong + "' ::" + dir + "/");

  const auto pis = OpenPartitions(image_);
  ASSERT_FALSE(pis.empty());
  volume_.reset(new FAT_FILESYSTEM(pis[0]));
  ASSERT_EQ(ZK_OK, volume_->Init());
  const std::u16string path = (c.inRoot ? u"" : u"\\DIR") + std::u16string(u"\\") + kLongW;
  FAT_FILE_HANDLE* raw = nullptr;
  ASSERT_EQ(ZK_OK, volume_->wFileOpen(path.c_str(), &raw, FAT_MASK_ANY));
  std::unique_ptr<FAT_FILE_HANDLE> f(raw);
  const std::uint32_t e =
      volume_->GetDirEntryIndex(f->dirStartCluster, f->entryCluster, f->entrySector, f->entryIndex);
  ASSERT_EQ(at, e) << "the fixture did not place the short entry where the case wants it";

  EXPECT_EQ(kPieces, volume_->CountLfnEntries(f.get()));
  char text[kLfnTextBytes] = {};
  std::uint32_t count = 0;
  ASSERT_EQ(ZK_OK, volume_->GetLongNameAcrossBlocksText(f->dirStartCluster, e / 16, e % 16, text, &count));
  EXPECT_STREQ(kLong, text);
  EXPECT_EQ(kPieces, count);
  // The first filler is no long name, and an entry past the directory's end is not there.
  if (fillers > 0) {
    EXPECT_EQ(ERR_LFN_NONE, volume_->GetLongNameAcrossBlocksText(f->dirStartCluster, 0, taken, text, &count));
  }
  if (!c.inRoot) {
    EXPECT_EQ(ERR_NAME_NOT_FOUND,
              volume_->GetLongNameAcrossBlocksText(f->dirStartCluster, 1000 * l.sectorsPerCluster, 0, text, &count));
  }

  // A new short name re-ties every piece, in whichever block it lies.
  ASSERT_EQ(ZK_OK, volume_->wSetSFNForLFN(path.c_str(), "RETIED.TXT"));
  std::string listing = Run("mdir -a -i " + img + " ::" + dir + "/");
  EXPECT_NE(std::string::npos, listing.find("RETIED   TXT")) << listing;
  EXPECT_NE(std::string::npos, listing.find(kLong)) << listing;
  EXPECT_EQ("", Fsck());

  // Deleting drops every piece with the short entry.
  f.reset();
  ASSERT_EQ(ZK_OK, volume_->wFileDelete(path.c_str(), FAT_MASK_ANY));
  listing = Run("mdir -a -i " + img + " ::" + dir + "/");
  EXPECT_EQ(std::string::npos, listing.find("RETIED")) << listing;
  EXPECT_EQ("", Fsck());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FatLongNameSpan,
    ::testing::Values(
        SPAN_CASE{"all pieces in the cluster before the short entry", 16, false, [](std::uint32_t n) { return n; }},
        SPAN_CASE{"last piece alone in the cluster before", 16, false, [](std::uint32_t n) { return n + 2; }},
        SPAN_CASE{"two pieces in the cluster before", 16, false, [](std::uint32_t n) { return n + 1; }},
        SPAN_CASE{"pieces across a sector of the same cluster", 16, false, [](std::uint32_t) { return 17u; }},
        SPAN_CASE{"pieces across sectors of the FAT16 root", 16, true, [](std::uint32_t) { return 17u; }},
        SPAN_CASE{"pieces across clusters of the FAT32 root", 32, true, [](std::uint32_t n) { return n + 1; }}));

}  // namespace
