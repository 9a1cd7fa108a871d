// Older images on removable media: a span file that is not there, or belongs to another image, makes
// the reader ask for the medium; a cancelled prompt ends every further read.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "imagestore/older_image.h"
#include "imagestore/volume_table.h"
#include "tests/imagestore/media_callback_mock.h"
#include "tests/imagestore/older_image_writer.h"
#include "tests/imagestore/temp_folder.h"
#include "tests/imagestore/test_data.h"

namespace zk::imagestore::test {
namespace {

using testing::_;
using testing::Return;

// One removable disk mounted on the test's folder.
class RemovableFolder final : public VolumeTable {
 public:
  explicit RemovableFolder(std::string folder) : folder_(std::move(folder)) {}
  std::vector<MountEntry> Mounts() const override {
    MountEntry m;
    m.mountPoint = folder_;
    m.fsType = "vfat";
    m.source = "/dev/sdz1";
    m.major = 8;
    m.minor = 241;
    return {m};
  }
  // True only for the device that Mounts lists. The two pairs of numbers have to agree, or the
  // folder would no longer be reported as removable.
  std::optional<bool> Removable(std::uint32_t major, std::uint32_t minor) const override {
    return major == 8 && minor == 241;
  }
  std::optional<std::pair<std::uint32_t, std::uint32_t>> DeviceOf(const std::string&) const override {
    return std::nullopt;
  }

 private:
  std::string folder_;
};

class OlderImageMedia : public testing::Test {
 protected:
  void SetUp() override {
    // The provider must be in place before a test opens the image, as it carries the mount table
    // that makes the folder removable.
    provider_ = NewPosixProvider(std::make_shared<RemovableFolder>(folder_.Path()));
    previous_ = SetFileSystemProvider(provider_.get());
    spec_.parts.push_back(MakeOlderPart(30, 0, MixedBytes(30 * 4096, 3)));
    // Span 1 holds 3078 bytes of header, record and bitmap and 46922 of data; span 2 a 512-byte
    // record and 49488 of data; span 3 the last 26470 of the 122880 bytes.
    spec_.spanLimit = 50000;
    path_ = folder_ / "media.zki";
    layout_ = WriteOlderImage(path_, spec_);
    ASSERT_EQ(layout_.spans.size(), 4u);  // spans 1 to 3
    aside_ = folder_ / "aside.bin";
    // Span 1 stays in place, so opening the image works and the gap shows only when a read runs
    // past the first 46922 bytes.
    std::filesystem::rename(layout_.spans[2], aside_);  // span 2 is on another disk
  }
  // Runs before the members are destroyed, so the global pointer never outlives provider_.
  // GoogleTest calls it even when SetUp fails.
  void TearDown() override { SetFileSystemProvider(previous_); }

  // Reads the partition's data whole; the code of the first failing read.
  std::uint32_t ReadAll(ImageStore& store, Bytes* data) {
    data->assign(spec_.parts[0].data.size(), 0);
    std::uint32_t done = 0;
    // One call asks for all 122880 bytes, so the reader has to change from span to span within it.
    return store.ReadData(data->data(), static_cast<std::uint32_t>(data->size()), &done);
  }

  // Opens the image with the callback and reads its partition whole and right.
  void ExpectReadsWhole() {
    int code = -1;
    ImageStore* store = ImageStoreOpenReadOnly(path_.c_str(), &callback_, &code);
    ASSERT_NE(store, nullptr);
    ASSERT_EQ(store->OpenPartition(1, 0), 0u);
    Bytes data;
    EXPECT_EQ(ReadAll(*store, &data), 0u);
    EXPECT_TRUE(data == spec_.parts[0].data);
    store->Release();
  }

  TempFolder folder_;
  std::unique_ptr<FileSystemProvider> provider_;
  FileSystemProvider* previous_ = nullptr;
  OlderImageSpec spec_;
  OlderLayout layout_;
  std::string path_, aside_;
  // Calls without an expectation pass quietly and return 0, which a prompt for a medium takes as a
  // cancel.
  testing::NiceMock<MediaCallback> callback_;
};

TEST_F(OlderImageMedia, MissingSpanIsAskedForByNumberAndReadOnceInserted) {
  // GoogleMock tries the newest expectation first, so this general one only catches notices that
  // the narrower ones below do not match.
  EXPECT_CALL(callback_, NotifyImageInfo(_, _, _)).Times(testing::AnyNumber());
  EXPECT_CALL(callback_, NotifyImageInfo(testing::StrEq(path_), 1u, 3u)).Times(testing::AtLeast(1));
  // The prompt itself puts the file back, as a user changing the disk would, and 1 tells the
  // reader to try again. A second prompt would fail the test.
  EXPECT_CALL(callback_, PromptMediaNumber(testing::StrEq(layout_.spans[2]), 2u)).WillOnce([&](const char*, std::uint32_t) {
    std::filesystem::rename(aside_, layout_.spans[2]);
    return 1u;
  });
  EXPECT_CALL(callback_, NotifyImageInfo(testing::StrEq(layout_.spans[2]), 2u, 3u)).Times(1);
  EXPECT_CALL(callback_, ReportWrongMedia(_)).Times(0);
  ExpectReadsWhole();
}

TEST_F(OlderImageMedia, ForeignSpanIsReportedAsWrongMediaAndAskedForAgain) {
  // The disk in the drive holds a span 2 of another image first.
  OlderImageSpec other = spec_;
  // Only the identifier differs, so the foreign span has the same name, size and layout and must
  // be told apart by its identifier.
  other.imageId = 0x0DDBA11;
  TempFolder elsewhere;
  const OlderLayout foreign = WriteOlderImage(elsewhere / "media.zki", other);
  std::filesystem::copy_file(foreign.spans[2], layout_.spans[2]);
  // Both prompt expectations match the same call; the sequence gives the first call to the first
  // one and puts the report between them.
  testing::InSequence order;
  EXPECT_CALL(callback_, PromptMediaNumber(_, 2u)).WillOnce(Return(1u));
  EXPECT_CALL(callback_, ReportWrongMedia(testing::StrEq(layout_.spans[2])));
  EXPECT_CALL(callback_, PromptMediaNumber(_, 2u)).WillOnce([&](const char*, std::uint32_t) {
    std::filesystem::rename(aside_, layout_.spans[2]);
    return 1u;
  });
  ExpectReadsWhole();
}

TEST_F(OlderImageMedia, CancelledPromptEndsEveryFurtherRead) {
  // WillOnce also sets the limit: the later seek and read must fail without asking again.
  EXPECT_CALL(callback_, PromptMediaNumber(_, 2u)).WillOnce(Return(0u));
  int code = -1;
  ImageStore* store = ImageStoreOpenReadOnly(path_.c_str(), &callback_, &code);
  ASSERT_NE(store, nullptr);
  ASSERT_EQ(store->OpenPartition(1, 0), 0u);
  Bytes data;
  EXPECT_EQ(ReadAll(*store, &data), ERR_IMG_CANCELLED);
  // With the span back in place, the failures below can only come from the remembered cancel, even
  // for a seek to offset 0 in span 1.
  std::filesystem::rename(aside_, layout_.spans[2]);
  EXPECT_EQ(store->SeekData(0, 0), ERR_IMG_CANCELLED);
  EXPECT_EQ(ReadAll(*store, &data), ERR_IMG_CANCELLED);
  store->Release();
}

// With nobody to ask, a missing span on removable media counts as cancelled; the damage cases of
// older_image_test.cpp get ERR_IMAGE_OPEN for a missing span.
TEST_F(OlderImageMedia, WithoutCallbackAMissingSpanIsCancelled) {
  int code = -1;
  ImageStore* store = ImageStoreOpenReadOnly(path_.c_str(), nullptr, &code);
  ASSERT_NE(store, nullptr);
  ASSERT_EQ(store->OpenPartition(1, 0), 0u);
  Bytes data;
  EXPECT_EQ(ReadAll(*store, &data), ERR_IMG_CANCELLED);
  store->Release();
}

}  // namespace
}  // namespace zk::imagestore::test
