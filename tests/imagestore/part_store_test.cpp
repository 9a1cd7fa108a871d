/*
 * Writes partition images as real files through PartStore or CanContainer, then reopens them,
 * often after altering, cutting short or moving the files, and checks the answers. AddPartition
 * and CreateImage form the writing half, ReadPartition and Open the reading half, so a round trip
 * compares the bytes read with the bytes that were generated. Added partitions are read back only
 * after Close on the writing store. Calls answer 0 for success and an error code otherwise. The
 * removable media tests let a ForwardingProvider answer for the disk while ScriptedMedia plays the
 * person who swaps the media.
 */
#include "imagestore/part_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <zlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "imagestore/can_container.h"
#include "imagestore/can_format.h"
#include "tests/imagestore/forwarding_provider.h"
#include "tests/imagestore/store_ref.h"
#include "tests/imagestore/temp_folder.h"
#include "tests/imagestore/test_data.h"

namespace zk::imagestore {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::TempFolder;

// Has to equal the frame size the store writes, 131072 bytes, since span limits and file offsets
// below are computed from it.
constexpr std::uint32_t kFrame = 0x20000;

using test::StoreRef;

Bytes ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

// Keyed by file name, so two snapshots compare equal whatever order the directory is listed in. A
// file added, removed or changed by one byte makes them differ.
std::map<std::string, Bytes> Snapshot(const std::string& folder) {
  std::map<std::string, Bytes> files;
  for (const auto& e : fs::directory_iterator(folder)) files[e.path().filename().string()] = ReadFile(e.path().string());
  return files;
}

// Adds one partition to a store that is open for writing and stops at the first non-zero code. The
// store stays open, so further partitions can follow and the caller still has to call Close or
// Discard.
std::uint32_t AddPartition(PartStore* store, const Bytes& data, const char* label = "P") {
  int index = -1;
  std::uint32_t r = store->AddPartition(&index);
  if (r) return r;
  store->SetPartLabel(label);
  // Sectors are rounded down and blocks rounded up: 500000 bytes give 976 sectors but 123 blocks.
  store->SetTotalSectors(static_cast<std::uint32_t>(data.size() / 512));
  // Every block used, in blocks of 8 sectors: the record describes the data stream.
  const auto blocks = static_cast<std::uint32_t>((data.size() + 4095) / 4096);
  store->SetSectorSize(512);
  store->SetSectorsPerBlock(8);
  store->SetBlockCount(blocks);
  store->SetUsedBlockCount(blocks);
  if ((r = store->CreateUdataStream())) return r;
  // The piece size is no multiple of a sector, block or frame, so writes straddle those borders.
  // With 400000 bytes there are four writes, and the second one crosses the first 131072 bytes.
  for (std::size_t at = 0; at < data.size(); at += 100000) {
    r = store->WriteDataStream(data.data() + at, static_cast<std::uint32_t>(std::min<std::size_t>(100000, data.size() - at)));
    if (r) return r;
  }
  return store->ClosePartition();
}

// Returns the whole data stream of one partition. A failed open leaves size at 0, so nothing is
// allocated or read. An empty result can mean failure or an empty stream, and only the code passed
// out through error tells them apart.
Bytes ReadPartition(PartStore* store, std::uint32_t index, std::uint32_t* error = nullptr) {
  std::uint64_t size = 0;
  std::uint32_t r = store->OpenPartition(index);
  if (!r) r = store->OpenUdataStream(&size);
  Bytes data(size);
  std::uint32_t got = 0;
  if (!r && size) r = store->ReadDataStream(data.data(), static_cast<std::uint32_t>(size), &got);
  if (error) *error = r;
  return r ? Bytes() : data;
}

// Returns void because the ASSERT macros need that. A failed assertion leaves this helper but not
// the calling test, which then goes on and fails at its own checks.
void CreateImage(const std::string& path, const std::vector<Bytes>& parts, std::uint32_t flags = 0,
                 std::uint32_t maxSpan = 0, MEDIA_CHANGE_CALLBACK* callback = nullptr) {
  int error = -1;
  StoreRef store(PartStoreCreateNew(path.c_str(), nullptr, maxSpan, 0, flags, callback, &error));
  ASSERT_TRUE(store) << error;
  for (const auto& p : parts) ASSERT_EQ(AddPartition(store.get(), p), 0u);
  ASSERT_EQ(store->Close(), 0u);
}

// The code is passed out on success as well, so a caller's earlier value is always overwritten. On
// failure the returned reference is empty.
StoreRef Open(const std::string& path, int* error = nullptr, MEDIA_CHANGE_CALLBACK* callback = nullptr) {
  int e = 0;
  StoreRef store(PartStoreOpenReadOnly(path.c_str(), callback, &e));
  if (error) *error = e;
  return store;
}

TEST(PartStoreAppend, AppendedPartitionsFollowTheEarlierOnes) {
  TempFolder folder;
  const std::string image = folder / "a.zki";
  // The second partition is 400000 random bytes, more than one span of 393216, so the append
  // cannot fit in a single file.
  const Bytes first = test::MixedBytes(500000, 1), second = test::RandomBytes(400000, 2);
  CreateImage(image, {first}, PARTSTORE_COMPRESS_A | PARTSTORE_ZLIB, 3 * kFrame);
  int error = -1;
  StoreRef store(PartStoreOpenWriteOnly(image.c_str(), 3 * kFrame, 0, nullptr, &error));
  ASSERT_TRUE(store) << error;
  ASSERT_EQ(AddPartition(store.get(), second), 0u);
  ASSERT_EQ(store->Close(), 0u);
  StoreRef reader = Open(image);
  ASSERT_TRUE(reader);
  ASSERT_EQ(reader->GetPartitionCount(), 2u);
  EXPECT_TRUE(ReadPartition(reader.get(), 0) == first);
  EXPECT_TRUE(ReadPartition(reader.get(), 1) == second);
  EXPECT_EQ(PartStoreVerifyData(image.c_str(), nullptr), 0u);
}

// An append that ends before it is closed leaves frames without a directory behind the image;
// the image still opens as it was.
TEST(PartStoreAppend, InterruptedAppendLeavesTheEarlierImageReadable) {
  // Runs once with the image in one file and once with spans of two frames, where the abandoned
  // append also reaches further span files.
  for (const std::uint32_t span : {0u, 2 * kFrame}) {
    SCOPED_TRACE(span);
    TempFolder folder;
    const std::string image = folder / "a.zki";
    const Bytes first = test::MixedBytes(300000, 3);
    CreateImage(image, {first}, 0, span);
    // The append runs in a process of its own because only a real process end leaves the files as
    // a crash would. The parent holds no store at this point, so the child inherits no open one.
    const pid_t child = ::fork();
    if (child == 0) {
      int error = 0;
      PartStore* store = PartStoreOpenWriteOnly(image.c_str(), span, 0, nullptr, &error);
      if (store) AddPartition(store, test::RandomBytes(700000, 4));
      ::_exit(store ? 0 : 1);  // the process ends without closing the image
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // Status 0 tells that the child could open the image for appending, so the remains of an
    // append are what the rest of the test works on.
    ASSERT_EQ(WEXITSTATUS(status), 0);
    int error = -1;
    StoreRef reader = Open(image, &error);
    ASSERT_TRUE(reader) << error;
    ASSERT_EQ(reader->GetPartitionCount(), 1u);
    std::uint32_t code = 0;
    EXPECT_TRUE(ReadPartition(reader.get(), 0, &code) == first) << code;
    // The reader lets go of the image before the same files are opened for writing.
    reader.reset();
    // A new append over the remains works and is read back.
    StoreRef writer(PartStoreOpenWriteOnly(image.c_str(), span, 0, nullptr, &error));
    ASSERT_TRUE(writer) << error;
    const Bytes third = test::MixedBytes(200000, 5);
    ASSERT_EQ(AddPartition(writer.get(), third), 0u);
    ASSERT_EQ(writer->Close(), 0u);
    reader = Open(image, &error);
    ASSERT_TRUE(reader) << error;
    // Two and not three: the partition of the abandoned append never reached a directory, so the
    // new one takes index 1.
    ASSERT_EQ(reader->GetPartitionCount(), 2u);
    EXPECT_TRUE(ReadPartition(reader.get(), 1) == third);
    EXPECT_EQ(PartStoreVerifyData(image.c_str(), nullptr), 0u);
  }
}

TEST(PartStoreAppend, DiscardRemovesOnlyWhatTheAppendAdded) {
  TempFolder folder;
  const std::string image = folder / "a.zki";
  // A span holds 573440 bytes here, so the 900000 random bytes appended below have to spread over
  // several files.
  CreateImage(image, {test::MixedBytes(300000, 6)}, PARTSTORE_REPAIR, 2 * 0x46000);
  const auto before = Snapshot(folder.Path());
  int error = -1;
  StoreRef store(PartStoreOpenWriteOnly(image.c_str(), 2 * 0x46000, 0, nullptr, &error));
  ASSERT_TRUE(store) << error;
  ASSERT_EQ(AddPartition(store.get(), test::RandomBytes(900000, 7)), 0u);
  // Makes sure the append has reached the disk before it is discarded. fs::file_size throws when
  // a.003 is missing, which fails the test too.
  EXPECT_GT(fs::file_size(folder / "a.003") + fs::exists(folder / "a.004"), 0u);
  EXPECT_EQ(store->Discard(), 0u);
  // Compared while the store is still held, so Discard itself has to restore the files and cannot
  // leave that to the release.
  EXPECT_EQ(Snapshot(folder.Path()), before);
}

TEST(PartStoreDelete, RemovesEverySpanOfTheImageAndNothingElse) {
  TempFolder folder;
  const std::string image = folder / "image.zki";
  // Made under another name first and then renamed, so by its name alone the stray file looks like
  // span 7 of the image to be deleted.
  CreateImage(folder / "other.zki", {test::MixedBytes(10000, 8)});
  fs::rename(folder / "other.zki", folder / "image.007");  // a stray file of another image set
  // Without the pause both images could carry the same identifier, and the stray file could not be
  // told from a real span.
  sleep(1);  // image set identifiers are creation seconds
  // Five frames' worth of incompressible data at one frame per span gives at least five files:
  // image.zki, then image.002 up to image.005.
  CreateImage(image, {test::RandomBytes(5 * kFrame, 9)}, 0, kFrame);
  ASSERT_TRUE(fs::exists(folder / "image.005"));
  EXPECT_EQ(PartStoreDelete(image.c_str(), nullptr), 0u);
  for (const auto& e : fs::directory_iterator(folder.Path())) EXPECT_EQ(e.path().filename(), "image.007");
  EXPECT_EQ(PartStoreDelete(image.c_str(), nullptr), 0u);  // nothing there: nothing to do
}

TEST(PartStoreDelete, AnswersTheWriteErrorWhenASpanStays) {
  TempFolder folder;
  const std::string image = folder / "image.zki";
  CreateImage(image, {test::RandomBytes(3 * kFrame, 10)}, 0, kFrame);
  test::ForwardingProvider provider;
  // Refuses the one span ending in .003 and lets the others go. The length check comes first
  // because substr would throw on a path shorter than four characters.
  provider.refuseDelete = [](const std::string& p) { return p.size() > 4 && p.substr(p.size() - 4) == ".003"; };
  EXPECT_EQ(PartStoreDelete(image.c_str(), nullptr), ERR_IMAGE_WRITE);
  EXPECT_TRUE(fs::exists(folder / "image.003"));
}

TEST(PartStoreOpen, FormatIsChosenFromTheFirstHeaderAlone) {
  TempFolder folder;
  const std::string image = folder / "a.zki";
  struct Case {
    const char* what;
    std::function<void(std::fstream&)> damage;  // none: the file is made otherwise
    std::uint32_t code;
  };
  // Changes header fields and then renews the header checksum, so that Open has to judge the
  // changed field itself. With a stale checksum these cases would fail before the field mattered.
  auto patchHeader = [](std::fstream& f, auto edit) {
    CanFrameHeader h;
    f.seekg(0);
    f.read(reinterpret_cast<char*>(&h), sizeof(h));
    edit(h);
    // The checksum covers the 88 bytes in front of it and so does not include itself.
    h.headerCrc = static_cast<std::uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(&h), 88));
    f.seekp(0);
    f.write(reinterpret_cast<const char*>(&h), sizeof(h));
  };
  // Two kinds of damage: bytes overwritten with the checksums left as they were, and header fields
  // changed with the checksum renewed. A reader version or compression the store does not know
  // must answer differently from a corrupt file, so that a user can tell a newer image from a
  // broken one.
  const Case cases[] = {
      {"data damage in frame 0", [](std::fstream& f) { f.seekp(5000); f.put('x'); }, ERR_IMAGE_CORRUPT},
      {"directory frame damaged", [](std::fstream& f) { f.seekp(kFrame + 3000); f.put('x'); f.seekp(5000); f.put('y'); },
       ERR_IMAGE_CORRUPT},
      {"newer reader needed", [&](std::fstream& f) { patchHeader(f, [](CanFrameHeader& h) { h.minReader = 2; }); },
       ERR_IMAGE_NEWER_VERSION},
      {"unknown compression", [&](std::fstream& f) { patchHeader(f, [](CanFrameHeader& h) { h.mode = h.mode | (7u << 16); }); },
       ERR_IMAGE_NEWER_VERSION},
      {"hostile frame size", [&](std::fstream& f) { patchHeader(f, [](CanFrameHeader& h) { h.frameSize = 0x7FFFFFF0; }); },
       ERR_IMAGE_CORRUPT},
      {"not a container", [](std::fstream& f) { f.seekp(0); f.write("hello world", 11); }, ERR_IMAGE_CORRUPT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CreateImage(image, {test::MixedBytes(100000, 11)});
    {
      // Opening for both reading and writing keeps the existing contents, where writing alone
      // would truncate the file. The inner scope closes the stream, so the damage is on disk
      // before Open looks.
      std::fstream f(image, std::ios::binary | std::ios::in | std::ios::out);
      c.damage(f);
    }
    int error = 0;
    EXPECT_FALSE(Open(image, &error));
    EXPECT_EQ(static_cast<std::uint32_t>(error), c.code);
    fs::remove(image);
  }
  int error = 0;
  EXPECT_FALSE(Open(folder / "missing.zki", &error));
  EXPECT_EQ(static_cast<std::uint32_t>(error), ERR_IMAGE_NOT_FOUND);
}

// Code 2 marks a call that does not fit the store's mode or state: reading calls on a writer,
// writing calls on a reader, or a stream call with no current partition.
TEST(PartStoreModes, OperationsOutsideTheirModeAnswerTwo) {
  TempFolder folder;
  const std::string image = folder / "a.zki";
  int error = 0;
  StoreRef writer(PartStoreCreateNew(image.c_str(), nullptr, 0, 0, 0, nullptr, &error));
  ASSERT_TRUE(writer);
  EXPECT_EQ(writer->OpenPartition(0), 2u);
  EXPECT_EQ(writer->OpenUdataStream(nullptr), 2u);  // no partition is current
  EXPECT_EQ(writer->DeletePartition(0), 2u);
  EXPECT_EQ(writer->IsNativeFormat(), 1u);
  // Closing without having added a partition still yields an image that opens. OpenPartition(0) on
  // the reader therefore fails for want of the partition and not because of the mode.
  ASSERT_EQ(writer->Close(), 0u);
  StoreRef reader = Open(image);
  ASSERT_TRUE(reader);
  int index = 0;
  EXPECT_EQ(reader->AddPartition(&index), 2u);
  EXPECT_EQ(reader->SetDescription("x"), 2u);
  EXPECT_EQ(reader->CreateMbrStream(), 2u);
  EXPECT_EQ(reader->OpenPartition(0), ERR_IMG_NO_SUCH_NAME);
}

TEST(PartStoreNames, SpanStylePathsAreRefused) {
  TempFolder folder;
  int error = 0;
  EXPECT_FALSE(PartStoreCreateNew((folder / "image.003").c_str(), nullptr, 0, 0, 0, nullptr, &error));
  EXPECT_EQ(static_cast<std::uint32_t>(error), ERR_IMAGE_NAME_RESERVED_EXT);
  EXPECT_EQ(PartStoreDelete((folder / "image.003").c_str(), nullptr), ERR_IMAGE_NAME_RESERVED_EXT);
  // The name is refused before anything is created, so a failed call leaves no empty file behind.
  EXPECT_FALSE(fs::exists(folder / "image.003"));
}

TEST(PartStoreRecords, TextsHeaderAndRecordValuesRoundTrip) {
  TempFolder folder;
  const std::string image = folder / "a.zki";
  int error = 0;
  StoreRef w(PartStoreCreateNew(image.c_str(), nullptr, 0, 0, 0, nullptr, &error));
  ASSERT_TRUE(w);
  ASSERT_EQ(w->SetDescription(std::string(300, 'd').c_str()), 0u);
  int index = -1;
  ASSERT_EQ(w->AddPartition(&index), 0u);
  EXPECT_EQ(index, 0);
  w->SetPartLabel("DATA");
  w->SetPartText2("X");
  w->SetPartLabel("DATA");  // replacing keeps the second text
  w->SetPartitionType(0x0C);
  w->SetDiskSignature(0xCAFEBABE);
  w->SetNetWareMirrorDirBlock(77);
  w->SetStartSector(2048);
  w->SetPartFlags(0x41);
  ASSERT_EQ(w->CreateMbrStream(), 0u);
  ASSERT_EQ(w->WriteStream("MBR!", 4), 0u);
  ASSERT_EQ(w->ClosePartition(), 0u);
  ASSERT_EQ(w->AddPartition(&index), 0u);
  // A byte outside ASCII does not survive: it comes back as a question mark, while the label keeps
  // its length of four characters.
  w->SetPartLabel("caf\xE9");
  // Close comes while the second partition is still open, and its record must be kept all the
  // same: the reader counts two partitions.
  ASSERT_EQ(w->Close(), 0u);

  StoreRef r = Open(image);
  ASSERT_TRUE(r);
  char text[1000];
  r->GetDescription(text, sizeof(text));
  EXPECT_EQ(std::string(text), std::string(232, 'd'));  // cut to the 500-byte header, no terminator
  int version = 0, minor = -1;
  r->GetVersion(&version, &minor);
  EXPECT_EQ(version, 4);
  EXPECT_EQ(minor, 0);
  ASSERT_EQ(r->GetPartitionCount(), 2u);
  ASSERT_EQ(r->OpenPartition(0), 0u);
  r->GetPartLabel(text, sizeof(text));
  EXPECT_STREQ(text, "DATA");
  r->GetPartText2(text, sizeof(text));
  EXPECT_STREQ(text, "X");
  EXPECT_EQ(r->GetPartitionType(), 0x0Cu);
  EXPECT_EQ(r->GetDiskSignature(), 0xCAFEBABEu);
  EXPECT_EQ(r->GetNetWareMirrorDirBlock(), 77u);
  EXPECT_EQ(r->GetStartSector(), 2048u);
  EXPECT_EQ(r->GetPartFlags(), 0x41u);
  std::uint64_t size = 0;
  ASSERT_EQ(r->OpenMbrStream(&size), 0u);
  EXPECT_EQ(size, 4u);
  // Moves on to another partition while the first one's stream is still open, which the reader has
  // to allow.
  ASSERT_EQ(r->OpenPartition(1), 0u);
  r->GetPartLabel(text, sizeof(text));
  EXPECT_STREQ(text, "caf?");
  // A buffer of three takes two characters and the terminator, so a label that is too long is cut
  // and still ends properly.
  r->GetPartLabel(text, 3);
  EXPECT_STREQ(text, "ca");
}

TEST(ContainerDirectory, NamesAndLimits) {
  TempFolder folder;
  std::uint32_t error = 0;
  CanContainer* c = CanContainer::Create(folder / "c.zki", nullptr, 0, CAN_CREATE_DATA_CRC, nullptr, &error);
  ASSERT_TRUE(c) << error;
  // A stream can only be created below an entry that exists, and neither zki nor zki/part0 does
  // yet.
  EXPECT_FALSE(c->CreateStream("zki/part0/ubmap", 0, 0, &error));
  EXPECT_EQ(error, ERR_IMG_NO_SUCH_NAME);
  CanStreamWriter* w = c->CreateStream("zki", 1, 0, &error);
  ASSERT_TRUE(w);
  w->Release();
  // Names are compared without regard to case, so this is the entry made just before.
  EXPECT_FALSE(c->CreateStream("ZKI", 1, 0, &error));
  EXPECT_EQ(error, ERR_IMG_NAME_EXISTS);
  // Backslashes and a leading separator are accepted too: the entry is found below as zki/part0.
  w = c->CreateStream("\\zki\\Part0", 2, 0, &error);
  ASSERT_TRUE(w);
  w->Release();
  std::uint32_t tag = 0;
  EXPECT_EQ(c->GetStreamInfo("zki/part0", &tag, nullptr, nullptr, nullptr, 0, nullptr), 0u);
  EXPECT_EQ(tag, 2u);
  // Fill the directory until it refuses; the refused entry leaves it as it was.
  std::uint32_t r = 0;
  // Each round replaces the data of zki with 100 bytes more, starting from none, until the
  // directory has no room.
  for (int i = 0; r == 0; ++i) r = c->SetStreamData("zki", std::string(100 * i, 'x').data(), 100 * i);
  EXPECT_EQ(r, ERR_IMAGE_NO_ROOM);
  std::uint32_t length = 0;
  EXPECT_EQ(c->GetStreamInfo("zki", nullptr, nullptr, nullptr, nullptr, 0, &length), 0u);
  // The length is that of the last accepted round, so a refusal at 29200 bytes would leave 29100.
  // The reopened container must report the same length, which shows that the refused entry was not
  // written either.
  EXPECT_GT(length, 29000u);
  EXPECT_EQ(c->Close(), 0u);
  c->Release();
  CanContainer* back = CanContainer::Open(folder / "c.zki", nullptr, &error);
  ASSERT_TRUE(back) << error;
  std::uint32_t again = 0;
  EXPECT_EQ(back->GetStreamInfo("ZKI/PART0", &tag, nullptr, nullptr, nullptr, 0, nullptr), 0u);
  EXPECT_EQ(back->GetStreamInfo("zki", nullptr, nullptr, nullptr, nullptr, 0, &again), 0u);
  EXPECT_EQ(again, length);
  back->Release();
}

// An image that holds a few bytes: frame 0 and an empty last frame that carries the directory
// at a negative offset.
TEST(ContainerFrames, SmallImageEndsWithAnEmptyDirectoryFrame) {
  TempFolder folder;
  const std::string image = folder / "a.zki";
  // The file is twice 131072 bytes for 300 bytes of data, because frames are written at full size
  // whatever they hold.
  CreateImage(image, {Bytes(300, 7)}, 0, 0);
  const Bytes file = ReadFile(image);
  ASSERT_EQ(file.size(), 2u * kFrame);
  // Points into the file buffer, which therefore has to outlive both header pointers.
  const auto* last = reinterpret_cast<const CanFrameHeader*>(file.data() + kFrame);
  EXPECT_EQ(last->frameNumber, 1u);
  EXPECT_EQ(last->logicalLength, 0u);
  EXPECT_TRUE(last->frameFlags & CAN_FRAME_HAS_CDH);
  EXPECT_LT(last->extraOffset, 0);
  const auto* first = reinterpret_cast<const CanFrameHeader*>(file.data());
  EXPECT_EQ(first->magic, kCanGuardMagic);
  EXPECT_TRUE(first->frameFlags & CAN_FRAME_HAS_CDH);
  EXPECT_EQ(static_cast<std::uint32_t>(::crc32(0, file.data(), 88)), first->headerCrc);
}

// Spans one per removable medium, driven through the callback: writing asks for each new
// medium, reading asks for each medium by number and reports a wrong one.
class ScriptedMedia : public QuietMediaCallback {
 public:
  ScriptedMedia(std::string drive, std::string shelf) : drive_(std::move(drive)), shelf_(std::move(shelf)) {}
  // The prompts in the order they came. The tests compare the whole list, so an unexpected extra
  // prompt fails them as surely as a missing one.
  std::vector<std::string> calls;
  // Works once: the next prompt for a numbered medium clears it and leaves the drive empty.
  bool insertWrongFirst = false;

  // Shelving everything in the drive stands for putting in a blank medium. Returning 1 tells the
  // store to go on.
  std::uint32_t PromptNewMediaNumber(const char* path, std::uint32_t number) override {
    calls.push_back("new " + Leaf(path) + " " + std::to_string(number));
    Eject();
    return 1;
  }
  // Empties the drive first and then brings in the wanted span alone, so the drive never holds two
  // media at once. That order also works when the wanted file is still in the drive.
  std::uint32_t PromptMediaNumber(const char* path, std::uint32_t number) override {
    calls.push_back("insert " + Leaf(path) + " " + std::to_string(number));
    Eject();
    const std::string wanted = Leaf(path);
    if (insertWrongFirst) {
      insertWrongFirst = false;
      return 1;  // an empty drive
    }
    // Throws when the span is not on the shelf, so a prompt for a span that was never written
    // cannot pass unnoticed.
    fs::rename(shelf_ + "/" + wanted, drive_ + "/" + wanted);
    return 1;
  }
  // After this answer the reader asks for the same medium again, as the doubled insert entry in
  // the reading test shows.
  std::uint32_t ReportWrongMedia(const char* path) override {
    calls.push_back("wrong " + Leaf(path));
    return 1;
  }
  std::uint32_t ReportImageSetOnMedia(const char* path) override {
    calls.push_back("full " + Leaf(path));
    return 1;
  }
  std::uint32_t ConfirmDeleteMediaFiles(const char* path) override {
    calls.push_back("clear? " + Leaf(path));
    return 0;
  }
  // Takes every span file out of the drive onto the shelf, except span 0 while it is kept.
  void Eject() {
    for (const auto& e : fs::directory_iterator(drive_))
      fs::rename(e.path(), shelf_ + "/" + e.path().filename().string());
  }

 private:
  // Drops the folder, whose name differs from run to run, so that the expected prompts can be
  // written as plain text.
  static std::string Leaf(const char* p) { return fs::path(p).filename().string(); }
  std::string drive_, shelf_;
};

TEST(RemovableMedia, OneSpanPerMediumAsksForEachMedium) {
  TempFolder drive, shelf;
  test::ForwardingProvider provider;
  provider.removableFolder = drive.Path();
  // Each medium holds two and a half frames.
  provider.freeSpace = [&](const std::string&) {
    // Worked out anew from the drive's contents at every call, so an emptied drive is a fresh
    // medium of 327680 bytes. Two frames leave 65536, too little for a third. The subtraction is
    // capped because the result is unsigned and would wrap below zero.
    std::uint64_t used = 0;
    for (const auto& e : fs::directory_iterator(drive.Path())) used += fs::file_size(e.path());
    return 5 * kFrame / 2 - std::min<std::uint64_t>(used, 5 * kFrame / 2);
  };
  ScriptedMedia media(drive.Path(), shelf.Path());
  const std::string image = drive / "img.zki";
  // Four frames' worth of data needs a fifth frame, since the headers take room as well. At two
  // frames per span that makes three files, hence two prompts for a new medium.
  const Bytes data = test::RandomBytes(4 * kFrame, 12);
  // Span 0 leaves the drive on the first swap; the directory copy in frame 0 then needs it again.
  {
    int error = 0;
    StoreRef store(PartStoreCreateNew(image.c_str(), nullptr, 2 * kFrame, 0, PARTSTORE_VERIFY, &media, &error));
    ASSERT_TRUE(store) << error;
    ASSERT_EQ(AddPartition(store.get(), data), 0u);
    EXPECT_EQ(store->Close(), ERR_IMG_CANCELLED);  // span 0 is on the shelf and nobody puts it back
  }
  EXPECT_THAT(media.calls, ::testing::ElementsAre("new img.002 2", "new img.003 3"));
  // Clears the last span out of the drive, so that span 0 can then be put back alone.
  for (const auto& e : fs::directory_iterator(drive.Path())) fs::rename(e.path(), shelf / e.path().filename().string());

  // Reading: span 0 holds no directory copy; the last medium is asked for, then each by number.
  media.calls.clear();
  fs::rename(shelf / "img.zki", drive / "img.zki");
  int error = 0;
  StoreRef reader = Open(image, &error, &media);
  EXPECT_FALSE(reader);
  EXPECT_EQ(static_cast<std::uint32_t>(error), ERR_IMG_CANCELLED);  // PromptLastMedia answered no
}

TEST(RemovableMedia, ReadingAsksForTheMediumByNumberAndReportsAWrongOne) {
  TempFolder drive, shelf;
  const std::string image = drive / "img.zki";
  const Bytes data = test::RandomBytes(4 * kFrame, 13);
  CreateImage(image, {data}, 0, 2 * kFrame);
  ASSERT_TRUE(fs::exists(drive / "img.003"));
  fs::rename(drive / "img.002", shelf / "img.002");
  fs::rename(drive / "img.003", shelf / "img.003");
  // Set up only after the image is written, so the writing ran as on an ordinary disk and asked
  // for nothing.
  test::ForwardingProvider provider;
  provider.removableFolder = drive.Path();
  ScriptedMedia media(drive.Path(), shelf.Path());
  media.insertWrongFirst = true;
  int error = 0;
  StoreRef reader = Open(image, &error, &media);
  ASSERT_TRUE(reader) << error;  // the directory copy in frame 0 of the first medium
  EXPECT_TRUE(ReadPartition(reader.get(), 0) == data);
  // The first prompt leaves the drive empty, which is reported as wrong. The second brings
  // img.002, and img.003 is asked for once the data goes on there.
  EXPECT_THAT(media.calls, ::testing::ElementsAre("insert img.002 2", "wrong img.002", "insert img.002 2",
                                                  "insert img.003 3"));
}

}  // namespace
}  // namespace zk::imagestore
