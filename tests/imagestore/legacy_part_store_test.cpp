// Older images through the legacy adapter: streams read back byte for byte, the verification pass
// accepts every fixture and names the damage in damaged copies, and protected partitions open only
// with their password, asked once per value.
#include "imagestore/legacy_part_store.h"
#include "imagestore/part_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "imagestore/older_password.h"
#include "tests/imagestore/media_callback_mock.h"
#include "tests/imagestore/older_image_writer.h"
#include "tests/imagestore/temp_folder.h"
#include "tests/imagestore/test_data.h"

namespace zk::imagestore::test {
namespace {

using testing::_;
using testing::Return;

struct AdapterRelease {
  void operator()(LegacyPartStore* s) const {
    if (s) s->Release();
  }
};
using AdapterPtr = std::unique_ptr<LegacyPartStore, AdapterRelease>;

AdapterPtr OpenAdapter(const std::string& path, MEDIA_CHANGE_CALLBACK* callback, int* code) {
  ImageStore* store = ImageStoreOpenReadOnly(path.c_str(), callback, code);
  if (store == nullptr) return nullptr;
  AdapterPtr adapter(LegacyPartStore::Create(store, callback, code));
  // This reference is dropped whether or not Create succeeded; a live adapter goes on using the
  // image, so it has to hold a reference of its own.
  store->Release();
  return adapter;
}

// A callback that types the given password at every prompt and lets checks run.
class Typist : public testing::NiceMock<MediaCallback> {
 public:
  explicit Typist(std::u16string password = u"") : password_(std::move(password)) {
    // Left to itself the mock would answer 0, which the verification takes as a request to stop.
    ON_CALL(*this, OnVerifyProgress(_, _)).WillByDefault(Return(1));
    // A default action, so a test can count prompts with EXPECT_CALL and still have the password
    // typed. The lambda keeps this, and so reads the member at each prompt.
    ON_CALL(*this, PromptPassword(_)).WillByDefault([this](ImagePasswordSink* sink) {
      return sink->SetPassword(password_.c_str());
    });
  }

 private:
  std::u16string password_;
};

// Each partition gets its own seed, so reading the wrong one shows up in the bytes. The default 24
// blocks hold 98304 bytes.
std::vector<OlderPartSpec> Parts(std::initializer_list<std::uint32_t> codes, std::uint32_t blocks = 24) {
  std::vector<OlderPartSpec> parts;
  std::uint32_t seed = 11;
  for (std::uint32_t code : codes) parts.push_back(MakeOlderPart(blocks, code, MixedBytes(blocks * 4096, seed++)));
  return parts;
}

TEST(LegacyPartStore, StreamsReadEveryCodeBackAndVerifyPasses) {
  TempFolder folder;
  OlderImageSpec spec;
  spec.parts = Parts({0, 5, 101, 200, 300});
  spec.parts[1].compressBitmap = true;
  spec.spanLimit = 90000;
  for (auto& p : spec.parts) p.password = ConvertPasswordString("shared");
  const std::string path = folder / "all.zki";
  WriteOlderImage(path, spec);
  Typist typist(u"shared");
  EXPECT_CALL(typist, PromptPassword(_)).Times(1);  // one value for all partitions: asked once
  int code = -1;
  AdapterPtr adapter = OpenAdapter(path, &typist, &code);
  ASSERT_TRUE(adapter) << code;
  for (std::uint32_t i = 0; i < spec.parts.size(); ++i) {
    SCOPED_TRACE(i);
    const OlderPartSpec& p = spec.parts[i];
    ASSERT_EQ(adapter->OpenPartition(i), 0u);
    std::uint64_t size = 0;
    ASSERT_EQ(adapter->OpenUbmapStream(&size), 0u);
    ASSERT_EQ(size, p.bitmap.size());
    Bytes bitmap(size);
    std::uint32_t done = 0;
    // The bitmap is handed out only in one piece: asking for one byte less is refused, and the
    // refusal leaves the stream usable for the full read that follows.
    EXPECT_EQ(adapter->ReadDataStream(bitmap.data(), static_cast<std::uint32_t>(size - 1), &done), ERR_IMG_STATE);
    ASSERT_EQ(adapter->ReadDataStream(bitmap.data(), static_cast<std::uint32_t>(size), &done), 0u);
    EXPECT_EQ(bitmap, p.bitmap);
    ASSERT_EQ(adapter->OpenUdataStream(&size), 0u);
    ASSERT_EQ(size, p.data.size());
    // The buffer is 100 bytes longer than the stream, 98404 for 98304, so done shows where the
    // stream ended; the surplus is cut off before comparing.
    Bytes data(size + 100);
    ASSERT_EQ(adapter->ReadDataStream(data.data(), static_cast<std::uint32_t>(data.size()), &done), 0u);
    ASSERT_EQ(static_cast<std::uint64_t>(done), size);  // limited to the stream's size
    data.resize(size);
    EXPECT_TRUE(data == p.data);
    // After the whole data stream has been read, neither a seek nor a further read is accepted.
    EXPECT_EQ(adapter->SeekStream(5, 0), ERR_IMG_STATE);
    EXPECT_EQ(adapter->ReadDataStream(data.data(), 10, &done), ERR_IMG_STATE);
  }
  // The flags belong to the current partition, here the last one the loop opened, with code 300.
  EXPECT_EQ(adapter->GetStoreFlags() & 0x20, 0x20u);
  adapter.reset();
  Typist checker(u"shared");
  EXPECT_CALL(checker, OnVerifyBegin());
  EXPECT_CALL(checker, OnVerifyEnd());
  EXPECT_EQ(VerifyOlderImage(path.c_str(), &checker), 0u);
}

TEST(LegacyPartStore, VerifyNamesTheDamage) {
  struct Case {
    const char* what;
    std::uint32_t code;
    std::uint32_t result;
    std::function<void(const OlderLayout&)> damage;
  };
  // Opening for input and output without truncation replaces one byte and leaves the rest of the
  // file and its size as they were.
  auto poke = [](const std::string& path, std::uint64_t offset, std::uint8_t value) {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(offset));
    f.put(static_cast<char>(value));
  };
  // 0xFE clears bit 0 of the first bitmap byte, so 23 blocks are marked where the record counts
  // 24; the second case lowers the count to 23 and leaves the bitmap. Damage inside Huffman data
  // has its own code, ERR_IMAGE_COMPRESSION.
  const std::vector<Case> cases = {
      {"bitmap marks one block less", 0, ERR_IMAGE_CORRUPT,
       [&](const OlderLayout& l) { poke(l.spans[1], l.records[1].offset + 512, 0xFE); }},
      {"used block count disagrees", 0, ERR_IMAGE_CORRUPT,
       [&](const OlderLayout& l) { poke(l.spans[1], 2048 + 512 + 72, 23); }},
      {"huffman data damaged", 200, ERR_IMAGE_COMPRESSION,
       [&](const OlderLayout& l) { poke(l.spans[1], l.records[1].offset + 512 + 8 + 40, 0x55); }},
      {"stored data cut short", 0, ERR_IMAGE_CORRUPT,
       [&](const OlderLayout& l) { std::filesystem::resize_file(l.spans[1], std::filesystem::file_size(l.spans[1]) - 10); }},
  };
  TempFolder folder;
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OlderImageSpec spec;
    spec.parts = Parts({0, c.code}, 24);
    const std::string path = folder / ("v" + std::to_string(i++) + ".zki");
    const OlderLayout layout = WriteOlderImage(path, spec);
    // The fresh image must pass first, which puts the later failure down to the damage. It also
    // shows that an image without passwords can be verified with no callback.
    EXPECT_EQ(VerifyOlderImage(path.c_str(), nullptr), 0u);
    c.damage(layout);
    Typist checker;
    EXPECT_EQ(VerifyOlderImage(path.c_str(), &checker), c.result);
  }
}

TEST(LegacyPartStore, VerifyStopsWhenProgressAnswersZero) {
  TempFolder folder;
  OlderImageSpec spec;
  spec.parts = Parts({0});
  WriteOlderImage(folder / "c.zki", spec);
  testing::NiceMock<MediaCallback> callback;
  // The first report must be exactly (25, 1), and answering 0 must end the check: a second report
  // would exceed the single expected call and fail the test. OnVerifyEnd is still due after a
  // cancel.
  EXPECT_CALL(callback, OnVerifyProgress(25u, 1u)).WillOnce(Return(0));
  EXPECT_CALL(callback, OnVerifyEnd());
  EXPECT_EQ(VerifyOlderImage((folder / "c.zki").c_str(), &callback), ERR_IMG_CANCELLED);
}

TEST(LegacyPartStore, PasswordPrompts) {
  TempFolder folder;
  OlderImageSpec spec;
  spec.parts = Parts({0, 0, 0}, 2);
  spec.parts[1].password = ConvertPasswordString("Secret");
  spec.parts[2].password = ConvertPasswordString("other");
  const std::string path = folder / "p.zki";
  WriteOlderImage(path, spec);
  // Opening succeeds with the password of partition 1 alone, although partition 2 has another. In
  // the third case U+0165 has the low byte 0x65, the letter e, so the text counts as Secret too.
  struct Case {
    const char16_t* typed;
    bool opens;
  } cases[] = {
      {u"Secret", true},
      {u"SECRET", true},             // folded on its upper-cased form
      {u"S\u0165cr\u0165t", true},   // only the low bytes of the characters count
      {u"Secret!", false},
      {u"", false},
  };
  for (const Case& c : cases) {
    Typist typist(c.typed);
    // A refused password is not asked for again within the same open.
    EXPECT_CALL(typist, PromptPassword(_)).Times(1);
    // Starts at -1, so a 0 afterwards was written by the open itself.
    int code = -1;
    AdapterPtr adapter = OpenAdapter(path, &typist, &code);
    EXPECT_EQ(static_cast<bool>(adapter), c.opens);
    EXPECT_EQ(static_cast<std::uint32_t>(code), c.opens ? 0u : ERR_IMG_CANCELLED);
  }
  // Without a callback nobody can be asked.
  int code = -1;
  EXPECT_FALSE(OpenAdapter(path, nullptr, &code));
  EXPECT_EQ(static_cast<std::uint32_t>(code), ERR_IMG_CANCELLED);
  // The third partition has another password: asked when it is opened, refused, then closed.
  testing::NiceMock<MediaCallback> once;
  std::vector<std::u16string> answers = {u"Secret", u"wrong"};
  // Each prompt uses up one answer: Secret goes to the open below, wrong to the third partition.
  // No prompt may come in between, or the answers would shift.
  EXPECT_CALL(once, PromptPassword(_)).Times(2).WillRepeatedly([&](ImagePasswordSink* sink) {
    const std::u16string typed = answers.front();
    answers.erase(answers.begin());
    return sink->SetPassword(typed.c_str());
  });
  AdapterPtr adapter = OpenAdapter(path, &once, &code);
  ASSERT_TRUE(adapter);
  EXPECT_EQ(adapter->OpenPartition(0), 0u);  // not protected
  EXPECT_EQ(adapter->OpenPartition(1), 0u);  // accepted already
  EXPECT_EQ(adapter->OpenPartition(2), ERR_IMG_CANCELLED);
  // A refused open leaves neither partition 2 nor the earlier partition 1 current; the answer goes
  // back to 0.
  EXPECT_EQ(adapter->Store().GetCurrentPartition(), 0u);
}

TEST(LegacyPartStore, UnprotectedImageOpensWithoutPrompt) {
  TempFolder folder;
  OlderImageSpec spec;
  spec.parts = Parts({0, 5}, 2);
  spec.parts[0].year = 0;  // no stored date
  spec.parts[0].month = 0;
  spec.parts[0].day = 0;
  spec.parts[1].extraFlags = 0x100 | 0x800;
  spec.description2 = "";
  WriteOlderImage(folder / "u.zki", spec);
  // A strict mock fails on any call not expected, so a password prompt would fail the test; only
  // NotifyImageInfo is let through.
  testing::StrictMock<MediaCallback> strict;
  EXPECT_CALL(strict, NotifyImageInfo(_, _, _)).Times(testing::AnyNumber());
  int code = -1;
  AdapterPtr adapter = OpenAdapter(folder / "u.zki", &strict, &code);
  ASSERT_TRUE(adapter);
  adapter->ClosePartition();  // with none current, partition 0 answers
  // The time parts start at 9, so the zeros must have been written by the call. A partition
  // without a date answers with the first day of 1980 at midnight.
  int y = 0, mo = 0, d = 0, h = 9, mi = 9, s = 9;
  adapter->GetCreateTime(&y, &mo, &d, &h, &mi, &s);
  EXPECT_EQ(std::vector<int>({y, mo, d, h, mi, s}), std::vector<int>({1980, 1, 1, 0, 0, 0}));
  EXPECT_EQ(adapter->GetStoreFlags(), 0u);  // partition 0 stores its data as they are
  ASSERT_EQ(adapter->OpenPartition(1), 0u);
  EXPECT_EQ(adapter->GetStoreFlags(), 0x04u);
  EXPECT_EQ(adapter->GetPartFlags(), 0x08u | 0x01u | 0x40u);
  adapter->GetCreateTime(&y, &mo, &d, nullptr, nullptr, nullptr);
  EXPECT_EQ(y * 10000 + mo * 100 + d, 20010714);
  char text[200];
  adapter->GetDescription(text, sizeof text);
  EXPECT_STREQ(text, "older test image");  // no second text: no joint
  // Filled beforehand, so the empty result shows that the call wrote a terminator.
  char path[16] = "x";
  adapter->GetPath(path, sizeof path);
  EXPECT_STREQ(path, "");  // too long for the buffer: never cut
  std::string full(4096, '\0');
  adapter->GetPath(full.data(), 4096);
  EXPECT_EQ(std::string(full.c_str()), folder / "u.zki");
}

TEST(LegacyPartStore, DescriptionJoinsBothTexts) {
  TempFolder folder;
  OlderImageSpec spec;
  spec.parts = Parts({0}, 2);
  spec.description = "first";
  spec.description2 = "second";
  WriteOlderImage(folder / "d.zki", spec);
  int code = -1;
  AdapterPtr adapter = OpenAdapter(folder / "d.zki", nullptr, &code);
  ASSERT_TRUE(adapter);
  // The length includes the terminator: 12 leaves 11 characters, which are first, the joint of 3
  // and sec. With 8 there is room for 7, but first and the joint alone need 8, so the joint is
  // dropped whole and not cut.
  struct Case {
    std::uint32_t length;
    const char* text;
  } cases[] = {{100, "first - second"}, {12, "first - sec"}, {6, "first"}, {8, "first"}};
  for (const Case& c : cases) {
    char text[100];
    adapter->GetDescription(text, c.length);
    EXPECT_STREQ(text, c.text) << c.length;
  }
}

}  // namespace
}  // namespace zk::imagestore::test

namespace zk::imagestore::test {
namespace {

// The library's entry points fall back to the older reader for files that are not containers.
TEST(LegacyPartStore, EntryPointsReadOlderImagesByteForByte) {
  TempFolder folder;
  OlderImageSpec spec;
  spec.parts = Parts({0, 5, 101, 200, 300});
  spec.spanLimit = 90000;
  const std::string path = folder / "entry.zki";
  const OlderLayout layout = WriteOlderImage(path, spec);
  int code = -1;
  PartStore* store = PartStoreOpenReadOnly(path.c_str(), nullptr, &code);
  ASSERT_NE(store, nullptr) << code;
  // 0 tells that the file went to the older reader and not to the container code.
  EXPECT_EQ(store->IsNativeFormat(), 0u);
  ASSERT_EQ(store->GetPartitionCount(), spec.parts.size());
  for (std::uint32_t i = 0; i < spec.parts.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(store->OpenPartition(i), 0u);
    std::uint64_t size = 0;
    std::uint32_t done = 0;
    ASSERT_EQ(store->OpenUbmapStream(&size), 0u);
    Bytes bitmap(size);
    ASSERT_EQ(store->ReadDataStream(bitmap.data(), static_cast<std::uint32_t>(size), &done), 0u);
    EXPECT_EQ(bitmap, spec.parts[i].bitmap);
    ASSERT_EQ(store->OpenUdataStream(&size), 0u);
    Bytes data(size);
    ASSERT_EQ(store->ReadDataStream(data.data(), static_cast<std::uint32_t>(size), &done), 0u);
    EXPECT_TRUE(data == spec.parts[i].data);
    EXPECT_EQ(store->CreateUdataStream(), 2u);  // every write is refused
    EXPECT_EQ(store->WriteDataStream(data.data(), 1), 2u);
  }
  store->Release();
  EXPECT_EQ(PartStoreVerifyData(path.c_str(), nullptr), 0u);
  // A damaged copy: the last span file cut short.
  std::filesystem::resize_file(layout.spans.back(), std::filesystem::file_size(layout.spans.back()) - 100);
  // The entry point reports damage in an older image with the same code as for the container
  // format; the pass just before rules out a fault in the fixture.
  EXPECT_EQ(PartStoreVerifyData(path.c_str(), nullptr), ERR_IMAGE_CORRUPT);
}

}  // namespace
}  // namespace zk::imagestore::test
