// Older images written by the test writer read back byte for byte through ImageStore, and damaged
// copies fail with the code that names the damage.
#include "imagestore/older_image.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>

#include "imagestore/older_password.h"
#include "tests/imagestore/media_callback_mock.h"
#include "tests/imagestore/older_image_writer.h"
#include "tests/imagestore/temp_folder.h"
#include "tests/imagestore/test_data.h"

namespace zk::imagestore::test {
namespace {

// Checks the reader of older images against files made on the spot: WriteOlderImage turns an
// OlderImageSpec into span files, ImageStoreOpenReadOnly opens them, and the values and data read
// back are compared with the spec. The damage test takes the OlderLayout returned by the writer to
// find a header, record or span, changes it on disk and then expects one error code at one stage.
// A store has one current partition, so OpenPartition comes before the reads of its record, bitmap
// or data. StorePtr gives each store back through Release, also when an assertion leaves a test
// early.
struct StoreDeleter {
  void operator()(ImageStore* s) const {
    if (s) s->Release();
  }
};
using StorePtr = std::unique_ptr<ImageStore, StoreDeleter>;

// Gives an empty pointer when the image is refused, with the reason in code. Tests that pass a
// callback declare it before the store, so the store is released first.
StorePtr Open(const std::string& path, int* code, MEDIA_CHANGE_CALLBACK* callback = nullptr) {
  return StorePtr(ImageStoreOpenReadOnly(path.c_str(), callback, code));
}

// Reads the whole data of the current partition in pieces of an awkward size.
std::uint32_t ReadAll(ImageStore& store, std::size_t length, Bytes* out, std::uint32_t piece = 10007) {
  out->assign(length, 0);
  std::size_t at = 0;
  // The default piece is no multiple of a sector or block, so reads start and end inside blocks:
  // 163840 bytes take 16 pieces of 10007 and a last one of 3728.
  while (at < length) {
    std::uint32_t done = 0;
    const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(piece, length - at));
    const std::uint32_t code = store.ReadData(out->data() + at, n, &done);
    if (code != 0) return code;
    // A read that succeeds with no bytes would loop forever. Stopping leaves out shorter than
    // length, so the caller's comparison fails although the code is 0.
    if (done == 0) break;
    at += done;
  }
  out->resize(at);
  return 0;
}

// Every partition of the image matches its spec: values, bitmap and data.
void ExpectImageMatches(const std::string& path, const OlderImageSpec& spec) {
  int code = -1;
  StorePtr store = Open(path, &code);
  ASSERT_EQ(code, 0);
  ASSERT_TRUE(store);
  ASSERT_EQ(store->GetPartitionCount(), spec.parts.size());
  char text[400];
  ASSERT_EQ(store->GetDescription(text, 100), 0u);
  EXPECT_EQ(std::string(text), spec.description);
  for (std::uint32_t n = 1; n <= spec.parts.size(); ++n) {
    const OlderPartSpec& p = spec.parts[n - 1];
    SCOPED_TRACE("partition " + std::to_string(n));
    ASSERT_EQ(store->OpenPartition(n, 0), 0u);
    EXPECT_EQ(store->GetBlockCount(), p.blockCount);
    EXPECT_EQ(store->GetUsedBlockCount(), p.usedBlocks);
    EXPECT_EQ(store->GetSectorsPerBlock(), p.sectorsPerBlock);
    EXPECT_EQ(store->GetStartSector(), p.startSector);
    EXPECT_EQ(store->GetDiskSignature(), p.diskSignature);
    EXPECT_EQ(store->GetPasswordValue(), p.password);
    std::string label = p.label;
    // Updates count partitions from 1, as n does, and the last one naming a partition wins.
    for (const OlderUpdate& u : spec.updates)
      if (u.partition == n) label = u.label;
    ASSERT_EQ(store->GetPartLabel(text, 100), 0u);
    EXPECT_EQ(std::string(text), label);
    std::uint32_t year = 0, month = 0, day = 0;
    store->GetPartDate(&year, &month, &day);
    // Packs the date into one number, so 14 July 2001 compares as 20010714.
    EXPECT_EQ(year * 10000 + month * 100 + day, p.year * 10000u + p.month * 100u + p.day);
    // The 64 spare bytes let a bitmap that comes out too long show as a difference in size and
    // content.
    Bytes bitmap(p.bitmap.size() + 64);
    std::uint32_t spb = 0, bytes = 0;
    ASSERT_EQ(store->ReadBitmap(bitmap.data(), static_cast<std::uint32_t>(bitmap.size()), &spb, &bytes), 0u);
    bitmap.resize(bytes);
    EXPECT_EQ(bitmap, p.bitmap);
    Bytes data;
    ASSERT_EQ(ReadAll(*store, p.data.size(), &data), 0u);
    EXPECT_TRUE(data == p.data) << "data differ";
  }
}

// Each partition gets a seed of its own, so partitions with the same code still ask for different
// data. The default 40 blocks make 163840 bytes, more than two of the writer's 64 KB LZS pieces.
std::vector<OlderPartSpec> Partitions(std::initializer_list<std::uint32_t> codes, std::uint32_t blocks = 40) {
  std::vector<OlderPartSpec> parts;
  std::uint32_t seed = 1;
  for (std::uint32_t code : codes) parts.push_back(MakeOlderPart(blocks, code, MixedBytes(blocks * 4096, seed++)));
  return parts;
}

// Several cases share a name, so the test adds the index to tell them apart in a failure.
struct FixtureCase {
  const char* name;
  OlderImageSpec spec;
};

std::vector<FixtureCase> Fixtures() {
  std::vector<FixtureCase> cases;
  // Samples every range the writer knows: 0 stored, 1 to 8 zlib levels, 100 to 105 LZS with one
  // history, 200 to 209 Huffman, 300 to 305 LZS with a fresh history for each piece.
  for (std::uint32_t code : {0u, 1u, 5u, 8u, 100u, 101u, 105u, 200u, 209u, 300u, 305u}) {
    OlderImageSpec spec;
    spec.parts = Partitions({code});
    cases.push_back({"one code", spec});
  }
  {
    OlderImageSpec spec;  // three record magics, a zlib bitmap and a second header magic
    spec.parts = Partitions({5, 0, 200});
    spec.parts[0].compressBitmap = true;
    spec.parts[1].recordMagic = 0x14378900;
    spec.parts[2].recordMagic = 0x24378314;
    spec.headerMagic = 0x12268978;
    cases.push_back({"magics", spec});
  }
  {
    OlderImageSpec spec;  // every codec over spans of 70000 bytes: data run on into later spans
    spec.parts = Partitions({0, 5, 101, 200, 300});
    // The first partition, stored as it is, already needs three spans: 64872 bytes after the
    // header, record and bitmap in span 1, then 69488, then 29480.
    spec.spanLimit = 70000;
    cases.push_back({"split spans", spec});
  }
  {
    OlderImageSpec spec;  // an early header: no copies, partitions found by walking span 1
    // Eight blocks each and no span limit keep all three partitions in span 1, the only span an
    // early header can describe.
    spec.parts = Partitions({0, 5, 101}, 8);
    spec.earlyHeader = true;
    cases.push_back({"early header", spec});
  }
  {
    OlderImageSpec spec;  // protected partitions, scrambled before compression
    spec.parts = Partitions({0, 5, 101, 200, 300});
    for (auto& p : spec.parts) p.password = ConvertPasswordString("Secret");
    // The data are scrambled in one run before they are cut into spans, so a later span continues
    // that run and does not start a new one.
    spec.spanLimit = 100000;
    cases.push_back({"password", spec});
  }
  {
    OlderImageSpec spec;  // record copies and updates in span 0
    spec.parts = Partitions({0, 101});
    // The writer then labels the copies in span 1 "stale copy", so a reader that takes its records
    // from there fails the label check.
    spec.recordsInSpan0 = true;
    spec.updates = {{2, "RENAMED"}};
    cases.push_back({"span 0", spec});
  }
  return cases;
}

TEST(OlderImage, EveryFixtureReadsBackByteForByte) {
  TempFolder folder;
  int i = 0;
  for (const FixtureCase& c : Fixtures()) {
    SCOPED_TRACE(std::string(c.name) + " #" + std::to_string(i));
    // The increment comes after the trace has used i, so the trace and the file name show the same
    // number.
    const std::string path = folder / ("image" + std::to_string(i++) + ".zki");
    WriteOlderImage(path, c.spec);
    // A failed assertion in the helper returns only from the helper, so the remaining fixtures
    // still run.
    ExpectImageMatches(path, c.spec);
  }
}

TEST(OlderImage, SplitDataSpansSeveralFilesAndSeeksAcrossThem) {
  TempFolder folder;
  OlderImageSpec spec;
  spec.parts = Partitions({0, 0});
  spec.spanLimit = 50000;
  const OlderLayout layout = WriteOlderImage(folder / "split.zki", spec);
  ASSERT_GE(layout.spans.size(), 6u);
  EXPECT_EQ(layout.spans[2], folder / "split.002");
  int code = -1;
  StorePtr store = Open(folder / "split.zki", &code);
  ASSERT_TRUE(store);
  // The list keeps a slot for span 0 even when there is none, hence one less.
  EXPECT_EQ(store->GetSpanCount(), layout.spans.size() - 1);
  ASSERT_EQ(store->OpenPartition(1, 0), 0u);
  std::uint32_t split = 0;
  store->IsSplit(&split);
  EXPECT_EQ(split, 1u);
  // Seek into the middle of a later span and read over the next span boundary.
  for (std::uint64_t position : {130000ull, 49000ull, 3ull, 163830ull}) {
    // The first partition's data change spans at 46408, 95896 and 145384. A read of 20000 from
    // 130000 crosses the last of these; the next two positions test seeking backwards.
    ASSERT_EQ(store->SeekData(static_cast<std::uint32_t>(position), 0), 0u);
    Bytes piece(20000);
    std::uint32_t done = 0;
    ASSERT_EQ(store->ReadData(piece.data(), 20000, &done), 0u);
    // From 163830 only 10 of the 163840 bytes are left; such a short read still returns 0 and
    // tells the length in done.
    const std::size_t expect = std::min<std::size_t>(20000, spec.parts[0].data.size() - position);
    ASSERT_EQ(done, expect);
    EXPECT_TRUE(std::equal(piece.begin(), piece.begin() + done, spec.parts[0].data.begin() + static_cast<long>(position)));
  }
}

TEST(OlderImage, UpdatedRecordReplacesTheOneItNames) {
  TempFolder folder;
  OlderImageSpec spec;
  spec.parts = Partitions({0, 5});
  // The writer stores the update with the span and offset of the record it replaces, which is how
  // it finds partition 2 and leaves partition 1 alone.
  spec.updates = {{2, "NEWNAME"}};
  WriteOlderImage(folder / "upd.zki", spec);
  int code = -1;
  StorePtr store = Open(folder / "upd.zki", &code);
  ASSERT_TRUE(store);
  // The header itself records one span and no .ZKU file is written here, as recordsInSpan0 is
  // false; the updates alone raise the count.
  EXPECT_EQ(store->GetSpanCount(), 2u);  // one span file plus span 0 for the updates
  char label[100];
  ASSERT_EQ(store->OpenPartition(1, 0), 0u);
  store->GetPartLabel(label, sizeof label);
  EXPECT_STREQ(label, "DATA");
  ASSERT_EQ(store->OpenPartition(2, 0), 0u);
  store->GetPartLabel(label, sizeof label);
  EXPECT_STREQ(label, "NEWNAME");
}

TEST(OlderImage, ProtectedDataIsStoredScrambled) {
  TempFolder folder;
  OlderImageSpec spec;
  spec.parts = Partitions({0});
  spec.parts[0].password = ConvertPasswordString("pass");
  WriteOlderImage(folder / "p.zki", spec);
  int code = -1;
  StorePtr store = Open(folder / "p.zki", &code);
  ASSERT_TRUE(store);
  ASSERT_EQ(store->OpenPartition(1, 0), 0u);
  // The record holds the check value masked, and the store has to give it back unmasked.
  EXPECT_EQ(store->GetPasswordValue(), ConvertPasswordString("pass"));
  Bytes raw(4096);
  // The method starts at a value other than the expected 0, so the check proves that the call
  // wrote it.
  std::uint32_t done = 0, method = 9;
  ASSERT_EQ(store->ReadRawData(raw.data(), 4096, &done, &method), 0u);
  EXPECT_EQ(method, 0u);
  // Raw reads skip the descrambling, so the first block must differ from the plain data though
  // nothing is compressed.
  EXPECT_FALSE(std::equal(raw.begin(), raw.end(), spec.parts[0].data.begin()));
}

TEST(OlderImage, ValuesOfTheRecord) {
  TempFolder folder;
  OlderImageSpec spec;
  spec.parts = Partitions({0, 0}, 4);
  spec.parts[0].fileSystem = 1;
  spec.parts[0].partitionType = 27;  // FAT with a FAT32 table type reads as FAT32
  // 0x004 makes the partition kind 1 and its absence kind 2; 0x100 is read by IsActive, 0x200 by
  // IsHidden and 0x800 by IsFlag800.
  spec.parts[0].extraFlags = 0x004 | 0x100 | 0x800;
  spec.parts[1].extraFlags = 0x200;
  WriteOlderImage(folder / "v.zki", spec);
  int code = -1;
  StorePtr store = Open(folder / "v.zki", &code);
  ASSERT_TRUE(store);
  // Before a partition is open the error code comes back in place of the value, so a caller has to
  // tell the two apart.
  EXPECT_EQ(store->GetFileSystemType(), ERR_IMAGE_PARTITION_OPEN);
  ASSERT_EQ(store->OpenPartition(1, 0), 0u);
  EXPECT_EQ(store->GetFileSystemType(), 15u);
  EXPECT_EQ(store->GetPartitionKind(), 1u);
  EXPECT_EQ(store->IsActive(), 1u);
  EXPECT_EQ(store->IsHidden(), 0u);
  EXPECT_EQ(store->IsFlag800(), 1u);
  ASSERT_EQ(store->OpenPartition(2, 0), 0u);
  EXPECT_EQ(store->GetFileSystemType(), 1u);
  EXPECT_EQ(store->GetPartitionKind(), 2u);
  EXPECT_EQ(store->IsHidden(), 1u);
  // Partitions are numbered from 1 to 2 here, so 3 and 0 are both refused.
  EXPECT_EQ(store->OpenPartition(3, 0), ERR_IMAGE_PARTITION_NOT_FOUND);
  EXPECT_EQ(store->OpenPartition(0, 0), ERR_IMAGE_PARTITION_NOT_FOUND);
  std::uint32_t version = 0, minor = 9;
  store->GetVersion(&version, &minor);
  EXPECT_EQ(version, 2u);
  char name[8];
  std::uint64_t size = 0;
  // This index starts at 0 for the first span file, unlike the span numbers in file names, where 0
  // is the .ZKU file.
  EXPECT_EQ(store->GetSpanName(0, name, sizeof name, &size), ERR_IMAGE_BUFFER_TOO_SMALL);  // never cut
  std::string full(4096, '\0');
  ASSERT_EQ(store->GetSpanName(0, full.data(), 4096, &size), 0u);
  EXPECT_EQ(std::string(full.c_str()), folder / "v.zki");
  EXPECT_EQ(size, std::filesystem::file_size(folder / "v.zki"));
}

// A 512-byte header has no room for the version and span count, which later headers keep from
// offset 516 on, so the reader has to supply both. GetVersion takes a null pointer for the part
// not wanted.
TEST(OlderImage, EarlyHeaderReadsAsVersionOneWithOneSpan) {
  TempFolder folder;
  OlderImageSpec spec;
  spec.parts = Partitions({0, 0}, 4);
  spec.earlyHeader = true;
  WriteOlderImage(folder / "e.zki", spec);
  int code = -1;
  StorePtr store = Open(folder / "e.zki", &code);
  ASSERT_TRUE(store);
  std::uint32_t version = 0;
  store->GetVersion(&version, nullptr);
  EXPECT_EQ(version, 1u);
  EXPECT_EQ(store->GetSpanCount(), 1u);
}

TEST(OlderImage, LongPathIsTakenWholeNeverCut) {
  TempFolder folder;
  const std::string dir = folder / std::string(60, 'd');
  std::filesystem::create_directories(dir);
  const std::string longPath = dir + "/" + std::string(80, 'n') + ".zki";
  ASSERT_GT(longPath.size(), 99u);
  OlderImageSpec real, decoy;
  real.parts = decoy.parts = Partitions({0}, 2);
  real.description = "the one asked for";
  decoy.description = "a shorter name";
  WriteOlderImage(longPath, real);
  // The decoy sits at the first 99 characters of the path and is a valid image, so a reader that
  // cut the path there would open it and give the wrong description.
  WriteOlderImage(longPath.substr(0, 99), decoy);
  int code = -1;
  StorePtr store = Open(longPath, &code);
  ASSERT_TRUE(store);
  char text[100];
  store->GetDescription(text, sizeof text);
  EXPECT_STREQ(text, "the one asked for");
}

// An extension of up to three characters is replaced, a longer one such as .image is kept, and a
// dot in a folder name does not count. Span 1 is the path itself, span 0 ends in .ZKU and other
// numbers are padded to three digits.
TEST(OlderImage, SpanNames) {
  struct Case {
    const char* path;
    std::uint32_t span;
    const char* name;
  } cases[] = {
      {"/a/img.zki", 1, "/a/img.zki"},         {"/a/img.zki", 2, "/a/img.002"},
      {"/a/img.zki", 12, "/a/img.012"},        {"/a/img.zki", 0, "/a/img.ZKU"},
      {"/a/img.image", 2, "/a/img.image.002"}, {"/a.b/img", 3, "/a.b/img.003"},
      {"/a/img.", 2, "/a/img.002"},
  };
  for (const Case& c : cases) EXPECT_EQ(OlderSpanName(c.path, c.span), c.name) << c.path << " " << c.span;
}

// Text that reads as a number gives that number: decimal, hexadecimal after 0x, or octal after a
// leading 0, so 017 is 1 * 8 + 7 = 15. Too large a number stops at the 32-bit maximum. Other text
// is folded into a value without regard to case.
TEST(OlderImage, PasswordTextsToCheckValues) {
  EXPECT_EQ(ConvertPasswordString("1234"), 1234u);
  EXPECT_EQ(ConvertPasswordString("0x1F"), 31u);
  EXPECT_EQ(ConvertPasswordString("0X1f"), 31u);
  EXPECT_EQ(ConvertPasswordString("017"), 15u);
  EXPECT_EQ(ConvertPasswordString("0189"), 1u);  // octal stops at the first 8 or 9
  EXPECT_EQ(ConvertPasswordString("99999999999"), 0xFFFFFFFFu);
  EXPECT_EQ(ConvertPasswordString("abc"), ConvertPasswordString("ABC"));
  EXPECT_NE(ConvertPasswordString("abc"), ConvertPasswordString("abd"));
  EXPECT_NE(ConvertPasswordString("0x"), 0u);  // not a number: folded
  // A letter after decimal digits makes the whole text a folded one; the digits before it are not
  // used alone.
  EXPECT_NE(ConvertPasswordString("12a"), 12u);
}

// ---- Damage -------------------------------------------------------------------------------------

void Poke32(const std::string& path, std::uint64_t offset, std::uint32_t value) {
  // Opening for both reading and writing keeps the rest of the file; opening for output alone
  // would empty it.
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(offset));
  std::uint8_t b[4];
  older_writer::Put32(b, value);
  f.write(reinterpret_cast<const char*>(b), 4);
}

// Tells how far a case gets: the first two expect no store, Partition a failing OpenPartition, and
// Read a good open followed by failing data.
enum class Stage { Open, OpenWithCallback, Partition, Read };

TEST(OlderImage, DamagedCopiesFailWithTheCodeOfTheDamage) {
  struct Case {
    const char* what;
    std::uint32_t code;     // data code of partition 2
    Stage stage;            // where the damage shows
    std::uint32_t result;
    std::function<void(const OlderLayout&)> damage;
  };
  // The damaged record size appears twice because the callback moves the failure: with one,
  // opening the image already fails; without one, the damage shows only when partition 2 is
  // opened.
  const std::vector<Case> cases = {
      {"header magic", 0, Stage::Open, ERR_IMAGE_CORRUPT, [](const OlderLayout& l) { Poke32(l.spans[1], 0, 0x12268979); }},
      {"header cut short", 0, Stage::Open, ERR_IMAGE_CORRUPT,
       [](const OlderLayout& l) { std::filesystem::resize_file(l.spans[1], 300); }},
      {"second header part cut", 0, Stage::Open, ERR_IMAGE_CORRUPT,
       [](const OlderLayout& l) { std::filesystem::resize_file(l.spans[1], 1000); }},
      {"newer reader", 0, Stage::Open, ERR_IMAGE_NEWER_VERSION, [](const OlderLayout& l) { Poke32(l.spans[1], 2024, 4); }},
      {"record size", 0, Stage::OpenWithCallback, ERR_IMAGE_CORRUPT,
       [](const OlderLayout& l) { Poke32(l.spans[l.records[1].span], l.records[1].offset + 4, 1024); }},
      {"record size", 0, Stage::Partition, ERR_IMAGE_CORRUPT,
       [](const OlderLayout& l) { Poke32(l.spans[l.records[1].span], l.records[1].offset + 4, 1024); }},
      {"record of another image", 0, Stage::Partition, ERR_IMAGE_CORRUPT,
       [](const OlderLayout& l) { Poke32(l.spans[l.records[1].span], l.records[1].offset + 8, 77); }},
      {"unknown compression", 0, Stage::Partition, ERR_IMAGE_UNKNOWN_COMPRESSION,
       [](const OlderLayout& l) {
         // Offset 2048 + 512 is the header's copy of partition 2's record. Byte 56 there holds the
         // flags, where 1 means compressed, byte 60 the code and byte 52 the stored data size that
         // later cases halve; 150 lies in none of the known ranges.
         Poke32(l.spans[1], 2048 + 512 + 56, 1);
         Poke32(l.spans[1], 2048 + 512 + 60, 150);
       }},
      {"huffman blocks end early", 200, Stage::Read, ERR_IMAGE_COMPRESSION,
       [](const OlderLayout& l) { Poke32(l.spans[1], 2048 + 512 + 52, static_cast<std::uint32_t>(l.storedData[1] / 2)); }},
      {"lzs input ends early", 101, Stage::Read, ERR_IMAGE_COMPRESSION,
       [](const OlderLayout& l) { Poke32(l.spans[1], 2048 + 512 + 52, static_cast<std::uint32_t>(l.storedData[1] / 2)); }},
      {"zlib data damaged", 5, Stage::Read, ERR_IMAGE_COMPRESSION,
       [](const OlderLayout& l) { Poke32(l.spans[l.records[1].span], l.records[1].offset + 512 + 600 + 100, 0xFFFFFFFF); }},
      {"next span missing", 0, Stage::Read, ERR_IMAGE_OPEN, [](const OlderLayout& l) { std::filesystem::remove(l.spans.back()); }},
      {"next span of another image", 0, Stage::Read, ERR_IMAGE_CORRUPT,
       [](const OlderLayout& l) { Poke32(l.spans.back(), 8, 0xBAD); }},
      {"span file cut short", 0, Stage::Read, ERR_IMAGE_CORRUPT,
       [](const OlderLayout& l) { std::filesystem::resize_file(l.spans.back(), 600); }},
  };
  TempFolder folder;
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OlderImageSpec spec;
    spec.parts = Partitions({0, c.code}, 20);
    spec.parts[1].data.resize(20 * 4096);
    // With code 0 the limit leaves 33976 bytes of partition 2 in span 1 and puts 47944 in span 2,
    // so the last file is the next span that some cases damage. The compressed cases stay in one
    // file.
    spec.spanLimit = c.code == 0 ? 120000 : 0;
    const std::string path = folder / ("d" + std::to_string(i++) + ".zki");
    const OlderLayout layout = WriteOlderImage(path, spec);
    c.damage(layout);
    testing::NiceMock<MediaCallback> callback;
    int code = -1;
    StorePtr store = Open(path, &code, c.stage == Stage::OpenWithCallback ? &callback : nullptr);
    if (c.stage == Stage::Open || c.stage == Stage::OpenWithCallback) {
      EXPECT_FALSE(store);
      EXPECT_EQ(static_cast<std::uint32_t>(code), c.result);
      continue;
    }
    ASSERT_TRUE(store);
    const std::uint32_t opened = store->OpenPartition(2, 0);
    if (c.stage == Stage::Partition) {
      EXPECT_EQ(opened, c.result);
      continue;
    }
    // The damage of a Read case must not show yet; failing here would mean that it was caught at
    // the wrong stage.
    ASSERT_EQ(opened, 0u);
    Bytes data;
    EXPECT_EQ(ReadAll(*store, spec.parts[1].data.size(), &data), c.result);
  }
}

TEST(OlderImage, CallbackHearsOfEachSpanOnFixedDisks) {
  TempFolder folder;
  OlderImageSpec spec;
  spec.parts = Partitions({0});
  // The 163840 bytes need two spans, 96920 in the first and 66920 in the second, so the read also
  // has to open a second file.
  spec.spanLimit = 100000;
  WriteOlderImage(folder / "cb.zki", spec);
  // A strict mock fails on any call but the one expected below, so a prompt for a medium on a
  // fixed disk would end in a failure.
  testing::StrictMock<MediaCallback> callback;
  // Fixed disks: the span number and count are not told.
  EXPECT_CALL(callback, NotifyImageInfo(testing::_, 0u, 0u)).Times(testing::AtLeast(1)).WillRepeatedly(testing::Return(0));
  int code = -1;
  StorePtr store = Open(folder / "cb.zki", &code, &callback);
  ASSERT_TRUE(store);
  ASSERT_EQ(store->OpenPartition(1, 0), 0u);
  Bytes data;
  EXPECT_EQ(ReadAll(*store, spec.parts[0].data.size(), &data), 0u);
  EXPECT_TRUE(data == spec.parts[0].data);
}

}  // namespace
}  // namespace zk::imagestore::test
