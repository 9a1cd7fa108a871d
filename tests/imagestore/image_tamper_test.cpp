// Images changed by hand, with every frame CRC computed again afterwards so that only the image's
// own consistency rules and the frame MAC of scrambled images can tell: reading and verifying must
// answer 1802, never hand out other bytes than were stored.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "foundation/endian.h"
#include "imagestore/can_format.h"
#include "imagestore/image_codes.h"
#include "imagestore/media_callback.h"
#include "imagestore/part_store.h"
#include "tests/imagestore/store_ref.h"
#include "tests/imagestore/temp_folder.h"
#include "tests/imagestore/test_data.h"

namespace zk::imagestore {
namespace {

using test::Bytes;
using test::TempFolder;

// Frame k starts at byte k times this size, 131072, counted from the start of the span file.
constexpr std::uint32_t kFrame = 0x20000;
constexpr std::uint32_t kSectorsPerBlock = 8;
constexpr std::uint32_t kBlockBytes = 512 * kSectorsPerBlock;

using test::StoreRef;

using test::PasswordCallback;

Bytes ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

// The unnamed stream lives only until the end of the statement, where its destructor flushes and
// closes the file, so the image can be opened right after the call.
void WriteFile(const std::string& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A partition the way the engine stores one: a record whose block counts describe the bitmap and
// the data of every used block (all of them here; the last one cut at the partition's end).
void StorePartition(PartStore* store, const Bytes& data) {
  int index = -1;
  ASSERT_EQ(store->AddPartition(&index), 0u);
  // Rounds up, so a partly filled last block still counts: 2051 sectors are 1050112 bytes, which
  // makes 257 blocks, the last holding only 1536 bytes.
  const auto blocks = static_cast<std::uint32_t>((data.size() + kBlockBytes - 1) / kBlockBytes);
  store->SetSectorSize(512);
  store->SetSectorsPerBlock(kSectorsPerBlock);
  store->SetTotalSectors(static_cast<std::uint32_t>((data.size() + 511) / 512));
  store->SetBlockCount(blocks);
  store->SetUsedBlockCount(blocks);
  ASSERT_EQ(store->CreateUbmapStream(), 0u);
  // One bit per block, rounded up to whole bytes: 257 blocks take 33 bytes. Every bit is set, so
  // the 7 bits past the last block are 1 as well.
  const Bytes bitmap((blocks + 7) / 8, 0xFF);
  ASSERT_EQ(store->WriteDataStream(bitmap.data(), static_cast<std::uint32_t>(bitmap.size())), 0u);
  ASSERT_EQ(store->CreateUdataStream(), 0u);
  ASSERT_EQ(store->WriteDataStream(data.data(), static_cast<std::uint32_t>(data.size())), 0u);
  ASSERT_EQ(store->ClosePartition(), 0u);
}

void CreateImage(const std::string& path, const std::vector<Bytes>& parts, std::uint32_t flags,
                 const char16_t* password = nullptr) {
  int error = -1;
  StoreRef store(PartStoreCreateNew(path.c_str(), password, 0, 0, flags, nullptr, &error));
  ASSERT_TRUE(store) << error;
  for (const auto& p : parts) StorePartition(store.get(), p);
  ASSERT_EQ(store->Close(), 0u);
}

// The first failure of opening, reading partition `index` and verifying; 0 when all went well
// and the partition gave back `expected`.
std::uint32_t ReadBack(const std::string& path, std::uint32_t index, const Bytes& expected,
                       MEDIA_CHANGE_CALLBACK* callback) {
  int error = 0;
  StoreRef store(PartStoreOpenReadOnly(path.c_str(), callback, &error));
  if (!store) return static_cast<std::uint32_t>(error);
  std::uint64_t size = 0;
  // Each further call runs only while r is 0, so the returned code is that of the first call that
  // failed.
  std::uint32_t r = store->OpenPartition(index);
  if (r == 0) r = store->OpenUbmapStream(&size);
  if (r == 0) r = store->OpenUdataStream(&size);
  if (r != 0) return r;
  Bytes data(size);
  std::uint32_t got = 0;
  if (size) r = store->ReadDataStream(data.data(), static_cast<std::uint32_t>(size), &got);
  if (r != 0) return r;
  // Wrong bytes fail the test here although the function still returns 0, so a 0 alone does not
  // prove a match.
  EXPECT_TRUE(data == expected) << "partition " << index << " read back other bytes";
  return 0;
}

// Frame k of the first span file, its header fields, and the CRCs computed again.
struct Frames {
  // Refers to the caller's bytes: changes land directly in the image written back later. The
  // vector must not be resized while a pointer from At is in use.
  Bytes& file;
  std::uint8_t* At(std::uint32_t k) { return file.data() + std::size_t{k} * kFrame; }
  std::uint32_t Count() const { return static_cast<std::uint32_t>(file.size() / kFrame); }
  // Must come after the last change to the frame. The header CRC covers bytes 0 to 87 and so
  // neither CRC field; the second one covers everything from kFrameHeaderSize to the frame's end.
  void Reseal(std::uint32_t k) {
    std::uint8_t* f = At(k);
    StoreLE32(f + 88, static_cast<std::uint32_t>(crc32(0, f, 88)));
    StoreLE32(f + 92, static_cast<std::uint32_t>(crc32(0, f + kFrameHeaderSize, kFrame - kFrameHeaderSize)));
  }
  void ResealAll() {
    for (std::uint32_t k = 0; k < Count(); ++k) Reseal(k);
  }
  // Every directory entry of a stream named `name`, in every frame that holds a directory copy
  // (uncompressed images only).
  void ForEachEntry(const std::string& name, const std::function<void(CanDirEntry*, std::uint8_t* frame)>& change) {
    for (std::uint32_t k = 0; k < Count(); ++k) {
      std::uint8_t* f = At(k);
      // Entries are looked for at each byte offset by their magic, without following the
      // directory. The bound leaves room for the entry and its 16-bit name characters, so the
      // checks below stay inside the frame.
      for (std::uint32_t at = kFrameHeaderSize; at + sizeof(CanDirEntry) + 2 * name.size() <= kFrame; ++at) {
        if (LoadLE32(f + at) != kCdeMagic) continue;
        auto* e = reinterpret_cast<CanDirEntry*>(f + at);
        // nameLength counts the terminator too, so udata is stored with 6. The name must also
        // follow the entry directly, since that is where it is compared.
        if (e->nameOffset != sizeof(CanDirEntry) || e->nameLength != name.size() + 1) continue;
        bool same = true;
        for (std::size_t i = 0; i < name.size() && same; ++i)
          same = LoadLE16(f + at + sizeof(CanDirEntry) + 2 * i) == static_cast<unsigned char>(name[i]);
        if (same) change(e, f + at);
      }
    }
  }
};

TEST(ImageTamper, StreamsThatDisagreeWithTheirRecordsAreCorruptNeverOtherData) {
  const Bytes first = test::RandomBytes(2051 * 512, 1), second = test::RandomBytes(2051 * 512, 2);
  struct Case {
    const char* what;
    std::uint32_t flags;
    std::function<void(Frames&)> change;
  };
  // Both partitions have 1050112 data bytes in 257 blocks. The data length cases store 0, 1046016
  // or 1054208 instead and leave the record's block counts alone, so the two no longer agree.
  const Case cases[] = {
      {"nothing changed", 0, [](Frames&) {}},
      {"data stream cut to nothing", 0,
       [](Frames& f) { f.ForEachEntry("udata", [](CanDirEntry* e, std::uint8_t*) { e->length = 0; }); }},
      {"data stream one block short", 0,
       [](Frames& f) { f.ForEachEntry("udata", [](CanDirEntry* e, std::uint8_t*) { e->length = e->length - kBlockBytes; }); }},
      {"data stream longer than its blocks", 0,
       [](Frames& f) { f.ForEachEntry("udata", [](CanDirEntry* e, std::uint8_t*) { e->length = e->length + kBlockBytes; }); }},
      {"bitmap cut to nothing", 0,
       [](Frames& f) { f.ForEachEntry("ubmap", [](CanDirEntry* e, std::uint8_t*) { e->length = 0; }); }},
      {"the first partition lists the second one's data", 0,
       [](Frames& f) {
         // part0's child list names part1's streams: ids differ by the two streams and the record.
         f.ForEachEntry("part0", [](CanDirEntry* e, std::uint8_t* entry) {
           // The child ids lie behind the entry, its name and its data, as 32-bit little-endian
           // values. The name takes two bytes per character including the terminator, 12 for
           // part0.
           std::uint8_t* kids = entry + sizeof(CanDirEntry) + 2 * e->nameLength + e->dataLength;
           for (std::uint32_t c = 0; c < e->childCount; ++c) StoreLE32(kids + 4 * c, LoadLE32(kids + 4 * c) + 3);
         });
       }},
      {"two streams with one id", 0,
       [](Frames& f) {
         // 0 stands for none found yet: the first ubmap entry met sets the id and later ones leave
         // it. Every udata entry, in both partitions and in each directory copy, then gets that
         // same id.
         std::uint32_t id = 0;
         f.ForEachEntry("ubmap", [&](CanDirEntry* e, std::uint8_t*) { id = id ? id : static_cast<std::uint32_t>(e->id); });
         f.ForEachEntry("udata", [&](CanDirEntry* e, std::uint8_t*) { e->id = id; });
       }},
      {"compressed flag cleared", PARTSTORE_COMPRESS_A | PARTSTORE_ZLIB,
       [](Frames& f) {
         // Frame 0 is left alone. In the others bit 0 at offset 52 is cleared and the value at 72
         // is set to 0, while the frame contents stay as they were.
         for (std::uint32_t k = 1; k < f.Count(); ++k) {
           StoreLE32(f.At(k) + 52, LoadLE32(f.At(k) + 52) & ~1u);
           StoreLE32(f.At(k) + 72, 0);
         }
       }},
      {"stored frame marked compressed", 0,
       [](Frames& f) { StoreLE32(f.At(2) + 52, LoadLE32(f.At(2) + 52) | 1u); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder folder;
    const std::string image = folder / "a.zki";
    CreateImage(image, {first, second}, c.flags);
    Bytes bytes = ReadFile(image);
    Frames frames{bytes};
    c.change(frames);
    // Without new CRCs the frame checks would refuse the image, and the case would say nothing
    // about the consistency rules.
    frames.ResealAll();
    WriteFile(image, bytes);
    // The control case is found by its text, so this string has to stay the same as the one in the
    // table.
    const bool intact = std::string(c.what) == "nothing changed";
    const std::uint32_t expected = intact ? 0u : ERR_IMAGE_CORRUPT;
    const std::uint32_t r0 = ReadBack(image, 0, first, nullptr);
    const std::uint32_t r1 = ReadBack(image, 1, second, nullptr);
    // A case may hurt just one partition, so the other may still answer 0; at least one has to
    // fail, and only with ERR_IMAGE_CORRUPT.
    EXPECT_EQ(r0 == 0 && r1 == 0, intact) << r0 << " " << r1;
    EXPECT_TRUE(r0 == 0 || r0 == ERR_IMAGE_CORRUPT) << r0;
    EXPECT_TRUE(r1 == 0 || r1 == ERR_IMAGE_CORRUPT) << r1;
    EXPECT_EQ(PartStoreVerifyData(image.c_str(), nullptr), expected);
  }
}

TEST(ImageTamper, EveryChangeToAScrambledImageFailsItsFrameMac) {
  const char16_t* password = u"opensesame";
  PasswordCallback right(password), wrong(u"open sesame");
  const Bytes data = test::MixedBytes(700000, 3);
  TempFolder folder;
  const std::string original = folder / "original.zki";
  CreateImage(original, {data}, 0, password);
  ASSERT_EQ(ReadBack(original, 0, data, &right), 0u);
  ASSERT_EQ(PartStoreVerifyData(original.c_str(), &right), 0u);
  EXPECT_EQ(ReadBack(original, 0, data, &wrong), ERR_IMAGE_PASSWORD);
  const Bytes stored = ReadFile(original);

  struct Case {
    const char* what;
    std::function<void(Frames&)> change;
  };
  const Case cases[] = {
      {"one ciphertext bit", [](Frames& f) { f.At(2)[5000] ^= 0x10; }},
      {"one bit of the MAC", [](Frames& f) { f.At(2)[kFrame - 1] ^= 0x01; }},
      {"one bit of the frame-0 directory copy", [](Frames& f) { f.At(0)[kFrameHeaderSize + 3000] ^= 0x80; }},
      {"a frame's logical length", [](Frames& f) { StoreLE32(f.At(3) + 64, LoadLE32(f.At(3) + 64) - 1); }},
      {"two frames swapped with their numbers",
       [](Frames& f) {
         Bytes two(f.At(2), f.At(2) + kFrame);
         std::memcpy(f.At(2), f.At(3), kFrame);
         std::memcpy(f.At(3), two.data(), kFrame);
         // The headers moved along with the frames, so the numbers are written again: the frame in
         // place 2 says 2 and the one in place 3 says 3. A check of the numbering alone therefore
         // finds nothing.
         StoreLE32(f.At(2) + 48, 2);
         StoreLE32(f.At(3) + 48, 3);
         const std::uint64_t start2 = LoadLE64(f.At(3) + 56), start3 = LoadLE64(f.At(2) + 56);
         StoreLE64(f.At(2) + 56, start3);
         StoreLE64(f.At(3) + 56, start2);
       }},
      {"a frame's data moved into another frame",
       [](Frames& f) { std::memcpy(f.At(3) + kFrameHeaderSize, f.At(2) + kFrameHeaderSize, kFrame - kFrameHeaderSize); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from a fresh copy of the stored bytes, so changes do not add up.
    Bytes bytes = stored;
    Frames frames{bytes};
    // The cases reach up to frame 3 through At, which does not check its argument; a smaller image
    // stops the test here.
    ASSERT_GE(frames.Count(), 5u);
    c.change(frames);
    frames.ResealAll();
    const std::string image = folder / "changed.zki";
    WriteFile(image, bytes);
    EXPECT_EQ(ReadBack(image, 0, data, &right), ERR_IMAGE_CORRUPT);
    EXPECT_EQ(PartStoreVerifyData(image.c_str(), &right), ERR_IMAGE_CORRUPT);
  }
}

}  // namespace
}  // namespace zk::imagestore
