// Every reader of an image judges a partition record and a frame alike: zkimg list, verify and
// extract and zkengine image verify and restore all accept an image or all refuse it. The corpora
// are an image that zkengine made of a mkfs.fat volume, copied with one record field changed at a
// time, and the same image with one frame header field changed at a time. Images
// that zkimg makes of FAT volumes restore with zkengine, and passwords of the longest length the
// image keeps go through both programs either way.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "foundation/endian.h"
#include "imagestore/part_store.h"

namespace {

using zktest::kSbin;
using zktest::RunCommand;

constexpr std::uint64_t kMiB = 2048;  // sectors

using RUN = zktest::TOOL_RUN;

struct Releaser {
  void operator()(PartStore* s) const {
    if (s) s->Release();
  }
};
using StoreRef = std::unique_ptr<PartStore, Releaser>;

// The fields of a record that the copy can change.
struct RECORD {
  std::uint32_t flags, type, fs, letter, sectorSize, fat1, fat2, sectors, minimum, perBlock, blocks, used, mark1,
      mark2, slot, signature, start;
};

RECORD ReadRecord(PartStore* s) {
  return RECORD{s->GetPartFlags(),      s->GetPartitionType(), s->GetFileSystemType(), s->GetDriveLetter(),
                s->GetSectorSize(),     s->GetFatParam1(),     s->GetFatParam2(),      s->GetTotalSectors(),
                s->GetMinimumSectors(), s->GetSectorsPerBlock(), s->GetBlockCount(),   s->GetUsedBlockCount(),
                s->GetBitmapMark1(),    s->GetBitmapMark2(),   s->GetTableIndex(),     s->GetDiskSignature(),
                s->GetStartSector()};
}

void WriteRecord(PartStore* s, const RECORD& r) {
  s->SetPartFlags(r.flags);
  s->SetPartitionType(r.type);
  s->SetFileSystemType(r.fs);
  s->SetDriveLetter(r.letter);
  s->SetSectorSize(r.sectorSize);
  s->SetFatParam1(r.fat1);
  s->SetFatParam2(r.fat2);
  s->SetTotalSectors(r.sectors);
  s->SetMinimumSectors(r.minimum);
  s->SetSectorsPerBlock(r.perBlock);
  s->SetBlockCount(r.blocks);
  s->SetUsedBlockCount(r.used);
  s->SetBitmapMark1(r.mark1);
  s->SetBitmapMark2(r.mark2);
  s->SetTableIndex(r.slot);
  s->SetDiskSignature(r.signature);
  s->SetStartSector(r.start);
}

std::vector<std::uint8_t> ReadAll(PartStore* s, std::uint64_t length) {
  std::vector<std::uint8_t> data(length);
  for (std::uint64_t at = 0; at < length;) {
    std::uint32_t got = 0;
    if (s->ReadDataStream(data.data() + at, static_cast<std::uint32_t>(length - at), &got) != 0 || got == 0) break;
    at += got;
  }
  return data;
}

// Copies the one-partition image `from` to `to` with the record changed by `change`.
void CopyWithRecord(const std::string& from, const std::string& to, const std::function<void(RECORD*)>& change) {
  int error = 0;
  StoreRef in(PartStoreOpenReadOnly(from.c_str(), nullptr, &error));
  ASSERT_TRUE(in) << error;
  ASSERT_EQ(0u, in->OpenPartition(0));
  RECORD record = ReadRecord(in.get());
  char label[256] = {};
  in->GetPartLabel(label, sizeof label);
  std::uint64_t length = 0;
  ASSERT_EQ(0u, in->OpenUbmapStream(&length));
  const std::vector<std::uint8_t> bitmap = ReadAll(in.get(), length);
  ASSERT_EQ(0u, in->OpenUdataStream(&length));
  const std::vector<std::uint8_t> data = ReadAll(in.get(), length);
  ASSERT_EQ(0u, in->OpenMbrStream(&length));
  const std::vector<std::uint8_t> mbr = ReadAll(in.get(), length);
  in.reset();

  change(&record);
  StoreRef out(PartStoreCreateNew(to.c_str(), nullptr, 0, 0, PARTSTORE_COMPRESS_A | PARTSTORE_ZLIB, nullptr, &error));
  ASSERT_TRUE(out) << error;
  ASSERT_EQ(0u, out->CreateMbrStream());
  ASSERT_EQ(0u, out->WriteStream(mbr.data(), static_cast<std::uint32_t>(mbr.size())));
  ASSERT_EQ(0u, out->CloseStream());
  int index = 0;
  ASSERT_EQ(0u, out->AddPartition(&index));
  WriteRecord(out.get(), record);
  out->SetPartLabel(label);
  ASSERT_EQ(0u, out->CreateUbmapStream());
  ASSERT_EQ(0u, out->WriteDataStream(bitmap.data(), static_cast<std::uint32_t>(bitmap.size())));
  ASSERT_EQ(0u, out->CreateUdataStream());
  ASSERT_EQ(0u, out->WriteDataStream(data.data(), static_cast<std::uint32_t>(data.size())));
  ASSERT_EQ(0u, out->ClosePartition());
  ASSERT_EQ(0u, out->Close());
}

class ImageRecordAgreement : public zktest::EngineDisks {
 protected:
  void SetUp() override {
    for (const char* tool : {"sfdisk", "mkfs.fat", "mcopy", "fsck.fat", "md5sum"})
      if (!zktest::HaveTool(tool)) GTEST_SKIP() << tool << " is missing";
    // One FAT partition over the disk, as sfdisk and mkfs.fat make them by default, with a file.
    source_ = Sfdisk("source.img", ",,c\\n", 32 * kMiB);
    int status = -1;
    RunCommand(kSbin + "mkfs.fat --offset 2048 " + source_ + " " + std::to_string(31 * 1024) + " >/dev/null 2>&1",
               &status);
    ASSERT_EQ(0, status);
    data_ = dir_ / "DATA.BIN";
    RunCommand("head -c 300000 /dev/urandom > " + data_ + " && MTOOLS_SKIP_CHECK=1 mcopy -i " + source_ +
                   "@@1048576 " + data_ + " ::DATA.BIN",
               &status);
    ASSERT_EQ(0, status);
  }

  void FreshTarget() { target_ = Sfdisk("target.img", "label: dos\\n", 32 * kMiB); }

  RUN Zk(const std::string& args) { return RunZkengine(source_ + "\n" + target_ + " writable\n", args); }
  RUN Img(const std::string& args) { return RunZkimg(args); }

  // DATA.BIN as the restored partition of the target holds it.
  std::string RestoredData() {
    const std::string part = dir_ / "restored.part", back = dir_ / "back.bin";
    int status = -1;
    RunCommand("dd if=" + target_ + " of=" + part + " bs=1M skip=1 status=none && rm -f " + back +
                   " && MTOOLS_SKIP_CHECK=1 mcopy -i " + part + " ::DATA.BIN " + back,
               &status);
    return status == 0 ? Md5(back) : "unreadable";
  }

  static std::string Md5(const std::string& path) { return RunCommand("md5sum < " + path); }

  std::string PasswordFile(const std::string& name, const std::string& password) {
    const std::string path = dir_ / name;
    std::ofstream(path) << password << "\n";
    return path;
  }

  std::string source_, target_, data_;
};

TEST_F(ImageRecordAgreement, EveryReaderAcceptsOrRefusesAlike) {
  FreshTarget();
  const std::string good = dir_ / "good.zki";
  RUN made = Zk("image create " + good + " --disk 1");
  ASSERT_EQ(0, made.status) << made.err;

  struct MUTATION {
    const char* what;
    std::function<void(RECORD*)> change;
    bool good;  // what every reader must say
  } corpus[] = {
      {"unchanged", [](RECORD*) {}, true},
      {"another drive letter", [](RECORD* r) { r->letter = 'Q'; }, true},
      {"used count one more", [](RECORD* r) { ++r->used; }, false},
      {"used count one less", [](RECORD* r) { --r->used; }, false},
      {"blocks past the partition", [](RECORD* r) { r->blocks += 4096; }, false},
      {"partition shorter than its blocks", [](RECORD* r) { r->sectors = r->sectors / 2; }, false},
      {"sectors per block 0", [](RECORD* r) { r->perBlock = 0; }, false},
      {"sectors per block 2", [](RECORD* r) { r->perBlock = 2; }, false},
      {"sector size 1024", [](RECORD* r) { r->sectorSize = 1024; }, false},
      {"sectors per cluster 0", [](RECORD* r) { r->fat1 = 0; }, false},
      {"sectors per cluster 3", [](RECORD* r) { r->fat1 = 3; }, false},
      {"first data sector past the end", [](RECORD* r) { r->fat2 = r->sectors; }, false},
      {"file-system code of an extended partition", [](RECORD* r) { r->fs = 5; }, false},
      {"type byte 0", [](RECORD* r) { r->type = 0; }, false},
      {"type byte of an extended partition", [](RECORD* r) { r->type = 0x0F; }, false},
      {"table slot 7", [](RECORD* r) { r->slot = 7; }, false},
      {"last used block past the blocks", [](RECORD* r) { r->mark1 = r->blocks; }, false},
      {"end of the fixed area past the blocks", [](RECORD* r) { r->mark2 = r->blocks; }, false},
      {"another disk signature", [](RECORD* r) { r->signature ^= 0x5A5A5A5A; }, true},
      {"another start sector", [](RECORD* r) { r->start += 63; }, true},
      {"least size 0", [](RECORD* r) { r->minimum = 0; }, true},
      {"least size past the partition", [](RECORD* r) { r->minimum = 0xFFFFFFFF; }, true},
      {"partition flags all ones", [](RECORD* r) { r->flags = 0xFFFFFFFF; }, false},
  };
  for (const MUTATION& m : corpus) {
    SCOPED_TRACE(m.what);
    const std::string image = dir_ / "mutant.zki", out = dir_ / "extracted.bin";
    RunCommand("rm -f " + image + " " + out);
    ASSERT_NO_FATAL_FAILURE(CopyWithRecord(good, image, m.change));
    FreshTarget();
    const std::string targetMd5 = Md5(target_);
    const RUN runs[] = {
        Img("list " + image),
        Img("verify " + image),
        Img("extract " + image + " 1 " + out),
        Zk("image verify " + image + " --disk 1"),
        Zk("--yes image restore " + image + " --disk 2"),
    };
    const char* names[] = {"zkimg list", "zkimg verify", "zkimg extract", "zkengine image verify",
                           "zkengine image restore"};
    for (std::size_t i = 0; i < std::size(runs); ++i)
      EXPECT_EQ(m.good ? 0 : 1, runs[i].status) << names[i] << " exit " << runs[i].status << "\n" << runs[i].err;
    if (m.good) {
      EXPECT_EQ(Md5(data_), RestoredData());
    } else {
      EXPECT_EQ(targetMd5, Md5(target_)) << "a refused restore wrote to the target";
      EXPECT_NE(std::string::npos, runs[0].err.find("does not hold together")) << runs[0].err;
    }
  }
}

// The fields of a frame header: where they lie and how wide they are.
struct FRAME_FIELD {
  const char* name;
  std::uint32_t offset, width;
};
constexpr FRAME_FIELD kFrameFields[] = {
    {"magic", 0, 4},          {"data offset", 4, 4},     {"header size", 8, 4},     {"reserved word", 12, 2},
    {"version", 14, 1},       {"least reader", 15, 1},   {"image set id", 16, 4},   {"mode", 20, 4},
    {"password check", 24, 4}, {"frame size", 28, 4},    {"data end", 32, 4},       {"salt", 36, 4},
    {"frame number", 48, 4},  {"frame flags", 52, 4},    {"logical start", 56, 8},  {"logical length", 64, 4},
    {"extra offset", 68, 4},  {"stored length", 72, 4},  {"reserved bytes", 76, 4}, {"header CRC", 88, 4},
    {"data CRC", 92, 4},       {"first bytes after the header", 96, 4},
};
constexpr std::uint32_t kHeaderCrcAt = 88, kDataCrcAt = 92;

// CRC-32 (the zlib polynomial), bit by bit: the test seals only 88-byte headers.
std::uint32_t Crc32(const std::uint8_t* data, std::size_t length) {
  std::uint32_t crc = 0xFFFFFFFF;
  for (std::size_t i = 0; i < length; ++i) {
    crc ^= data[i];
    for (int k = 0; k < 8; ++k) crc = crc & 1 ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
  }
  return ~crc;
}

// The image file with `field` of frame `frame` set by `change` (the field's old value in, the new
// one out); the header CRC is sealed again unless the field is a CRC, so that the value itself
// reaches the readers.
std::vector<std::uint8_t> ChangeFrame(std::vector<std::uint8_t> file, std::uint32_t frameSize, std::uint32_t frame,
                                      const FRAME_FIELD& field, const std::function<std::uint64_t(std::uint64_t)>& change) {
  std::uint8_t* h = file.data() + std::uint64_t{frame} * frameSize;
  std::uint64_t value = 0;
  for (std::uint32_t i = 0; i < field.width; ++i) value |= std::uint64_t{h[field.offset + i]} << (8 * i);
  value = change(value);
  for (std::uint32_t i = 0; i < field.width; ++i) h[field.offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
  if (field.offset != kHeaderCrcAt && field.offset != kDataCrcAt)
    zk::StoreLE32(h + kHeaderCrcAt, Crc32(h, kHeaderCrcAt));
  return file;
}

std::vector<std::uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(bytes.data()),
                                                                static_cast<std::streamsize>(bytes.size()));
}

// One frame header field at a time, and the first bytes after the header, in the first frame, a
// data frame and the last frame (the one with the directory), set to all ones and in the data
// frame also to one more: the five readers all take the image or all refuse it, and what they
// take restores the file whole. A restore that refuses leaves the target's table and every byte as
// they were.
TEST_F(ImageRecordAgreement, EveryReaderJudgesAChangedFrameAlike) {
  FreshTarget();
  const std::string good = dir_ / "good.zki";
  RUN made = Zk("image create " + good + " --disk 1 --compress zlib1");
  ASSERT_EQ(0, made.status) << made.err;
  const std::vector<std::uint8_t> original = ReadFile(good);
  ASSERT_GE(original.size(), 96u);
  const std::uint32_t frameSize = zk::LoadLE32(original.data() + 28);
  ASSERT_TRUE(frameSize >= 96 && original.size() % frameSize == 0) << frameSize;
  const std::uint32_t frames = static_cast<std::uint32_t>(original.size() / frameSize);
  ASSERT_GE(frames, 3u) << "the corpus needs a data frame between the first and the last";

  struct CASE {
    std::string what;
    std::uint32_t frame;
    const FRAME_FIELD* field;
    std::function<std::uint64_t(std::uint64_t)> change;
  };
  std::vector<CASE> corpus;
  const std::uint32_t last = frames - 1;
  for (const FRAME_FIELD& f : kFrameFields) {
    const std::uint64_t ones = f.width == 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * f.width)) - 1;
    for (std::uint32_t frame : {0u, 1u, last})
      corpus.push_back({std::string(f.name) + " all ones in frame " + std::to_string(frame), frame, &f,
                        [ones](std::uint64_t) { return ones; }});
    corpus.push_back({std::string(f.name) + " one more in frame 1", 1, &f,
                      [ones](std::uint64_t v) { return (v + 1) & ones; }});
  }
  const char* names[] = {"zkimg verify", "zkimg extract", "zkengine image verify", "zkengine image restore",
                         "zkimg list"};
  for (const CASE& c : corpus) {
    SCOPED_TRACE(c.what);
    const std::string image = dir_ / "mutant.zki", out = dir_ / "extracted.bin";
    RunCommand("rm -f " + out);
    WriteFile(image, ChangeFrame(original, frameSize, c.frame, *c.field, c.change));
    FreshTarget();
    const std::string table = RunCommand(kSbin + "sfdisk -d " + target_ + " 2>&1"), targetMd5 = Md5(target_);
    const RUN runs[] = {
        Img("verify " + image),
        Img("extract " + image + " 1 " + out),
        Zk("image verify " + image + " --disk 1"),
        Zk("--yes image restore " + image + " --disk 2"),
        Img("list " + image),
    };
    const bool accepted = runs[0].status == 0;
    // A refusal is a failure of the work (exit 1), never a crash, a cancel or a usage error.
    for (std::size_t i = 0; i < std::size(runs); ++i)
      EXPECT_EQ(accepted ? 0 : 1, runs[i].status)
          << names[i] << " exit " << runs[i].status << " where zkimg verify exits " << runs[0].status << "\n"
          << runs[0].err << runs[i].err;
    if (accepted && runs[3].status == 0) {
      EXPECT_EQ(Md5(data_), RestoredData());
    }
    if (!accepted && runs[3].status != 0) {
      EXPECT_EQ(table, RunCommand(kSbin + "sfdisk -d " + target_ + " 2>&1")) << "a refused restore left a partition";
      EXPECT_EQ(targetMd5, Md5(target_)) << "a refused restore wrote to the target";
    }
  }
}

// An image whose data frames hold together except one in the middle of the partition's data (one
// payload byte changed, its data CRC no longer fitting): the restore reads the frames before
// the damaged one without fault, so it must have read the damaged one too before it writes. It
// refuses with the disk byte for byte as it was; the same image undamaged restores the files.
TEST_F(ImageRecordAgreement, RestoreRefusesADamagedMiddleFrameBeforeWriting) {
  const std::string big = dir_ / "BIG.BIN";
  int status = -1;
  RunCommand("head -c 1500000 /dev/urandom > " + big + " && MTOOLS_SKIP_CHECK=1 mcopy -i " + source_ + "@@1048576 " +
                 big + " ::BIG.BIN",
             &status);
  ASSERT_EQ(0, status);
  const std::string good = dir_ / "good.zki", damaged = dir_ / "damaged.zki";
  FreshTarget();
  RUN r = Zk("image create " + good + " --disk 1 --compress none");
  ASSERT_EQ(0, r.status) << r.err;
  std::vector<std::uint8_t> file = ReadFile(good);
  const std::uint32_t frameSize = zk::LoadLE32(file.data() + 28);
  ASSERT_TRUE(frameSize >= 96 && file.size() % frameSize == 0) << frameSize;
  const std::uint32_t frames = static_cast<std::uint32_t>(file.size() / frameSize);
  ASSERT_GE(frames, 8u) << "the data must span frames on both sides of the damaged one";
  std::uint8_t* middle = file.data() + std::uint64_t{frames / 2} * frameSize;
  const std::uint32_t dataEnd = zk::LoadLE32(middle + 32);
  ASSERT_GT(dataEnd, 96u + 2);
  middle[96 + (dataEnd - 96) / 2] ^= 0x5A;
  WriteFile(damaged, file);

  FreshTarget();
  // The target holds a volume of its own that a restore would replace.
  RunCommand("echo ',,c' | " + kSbin + "sfdisk -q " + target_ + " && " + kSbin + "mkfs.fat --offset 2048 " + target_ +
                 " 30000 >/dev/null 2>&1",
             &status);
  ASSERT_EQ(0, status);
  const std::string before = Md5(target_);
  EXPECT_NE(0, Img("verify " + damaged).status) << "the damage is not seen by the frame check";
  r = Zk("--yes image restore " + damaged + " --disk 2 --target 1");
  EXPECT_EQ(1, r.status) << r.out << r.err;
  EXPECT_NE(std::string::npos, r.err.find("1802")) << r.err;
  EXPECT_EQ(before, Md5(target_)) << "the restore wrote before it refused\n" << r.err;

  r = Zk("--yes image restore " + good + " --disk 2 --target 1");
  ASSERT_EQ(0, r.status) << r.out << r.err;
  EXPECT_EQ(Md5(data_), RestoredData());
}

// zkimg stores a FAT source's cluster size and data start, so zkengine restores its image; a
// source given as FAT whose boot sector does not hold together is refused without an image.
TEST_F(ImageRecordAgreement, ZkimgFatImageRestoresWithZkengine) {
  const std::string part = dir_ / "part.img", image = dir_ / "zkimg.zki";
  int status = -1;
  RunCommand("dd if=" + source_ + " of=" + part + " bs=1M skip=1 status=none", &status);
  ASSERT_EQ(0, status);
  RUN r = Img("create " + image + " --part " + part);
  ASSERT_EQ(0, r.status) << r.err;
  FreshTarget();
  r = Zk("--yes image restore " + image + " --disk 2");
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ(Md5(data_), RestoredData());
  // The image of the exact bytes is equal to its source partition.
  r = Zk("image verify " + image + " --disk 1");
  EXPECT_EQ(0, r.status) << r.err;

  // Sectors per cluster 0 in the boot sector.
  RunCommand("printf '\\000' | dd of=" + part + " bs=1 seek=13 conv=notrunc status=none", &status);
  ASSERT_EQ(0, status);
  const std::string broken = dir_ / "broken.zki";
  r = Img("create " + broken + " --part " + part + " --fs 1");
  EXPECT_EQ(1, r.status) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("--fs 0")) << r.err;
  EXPECT_EQ("", RunCommand("ls " + broken + " 2>/dev/null"));
}

// An image that holds no partition record is no image any reader takes.
TEST_F(ImageRecordAgreement, ImageWithoutPartitionsIsRefusedByEveryReader) {
  const std::string image = dir_ / "empty.zki", out = dir_ / "extracted.bin";
  {
    int error = 0;
    StoreRef store(PartStoreCreateNew(image.c_str(), nullptr, 0, 0, PARTSTORE_COMPRESS_A | PARTSTORE_ZLIB, nullptr, &error));
    ASSERT_TRUE(store) << error;
    const std::vector<std::uint8_t> mbr(512, 0);
    ASSERT_EQ(0u, store->CreateMbrStream());
    ASSERT_EQ(0u, store->WriteStream(mbr.data(), static_cast<std::uint32_t>(mbr.size())));
    ASSERT_EQ(0u, store->CloseStream());
    ASSERT_EQ(0u, store->Close());
  }
  FreshTarget();
  const std::string targetMd5 = Md5(target_);
  for (const std::string& args : {"list " + image, "verify " + image, "extract " + image + " 1 " + out}) {
    const RUN r = Img(args);
    EXPECT_EQ(1, r.status) << "zkimg " << args << "\n" << r.out << r.err;
  }
  for (const std::string& args : {"image verify " + image + " --disk 1", "--yes image restore " + image + " --disk 2"}) {
    const RUN r = Zk(args);
    EXPECT_EQ(1, r.status) << "zkengine " << args << "\n" << r.out << r.err;
  }
  EXPECT_EQ(targetMd5, Md5(target_));
}

// zkimg extract of an image that holds only the used blocks writes the whole partition: as long as
// the partition, each block at its place, the unused ones left as holes, and fsck.fat finds the
// volume clean.
TEST_F(ImageRecordAgreement, ExtractWritesTheWholePartition) {
  FreshTarget();
  const std::string image = dir_ / "used.zki", out = dir_ / "extracted.bin";
  RUN r = Zk("image create " + image + " --disk 1");
  ASSERT_EQ(0, r.status) << r.err;
  r = Img("extract " + image + " 1 " + out);
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ(std::to_string(31 * kMiB * 512) + "\n", RunCommand("stat -c %s " + out));
  // Sparse where the volume is unused: far fewer bytes on the disk than the partition's 31 MiB.
  EXPECT_LT(std::stoull(RunCommand("stat -c %b " + out)) * 512, 8 * kMiB * 512);
  int status = -1;
  const std::string check = RunCommand(kSbin + "fsck.fat -n " + out + " 2>&1", &status);
  EXPECT_EQ(0, status) << check;
  const std::string back = dir_ / "back.bin";
  RunCommand("MTOOLS_SKIP_CHECK=1 mcopy -i " + out + " ::DATA.BIN " + back, &status);
  ASSERT_EQ(0, status);
  EXPECT_EQ(Md5(data_), Md5(back));
}

// A password of 64 characters, the most an image keeps, made by either program opens with the
// other; one more character is refused by both before anything is written.
TEST_F(ImageRecordAgreement, LongestPasswordWorksAcrossBothPrograms) {
  const std::string longest(64, 'k');
  const std::string pw = PasswordFile("longest.pw", longest.substr(0, 30) + "Z" + longest.substr(31));
  const std::string tooLong = PasswordFile("too-long.pw", longest + "x");
  const std::string part = dir_ / "part.img";
  int status = -1;
  RunCommand("dd if=" + source_ + " of=" + part + " bs=1M skip=1 status=none", &status);
  ASSERT_EQ(0, status);

  const std::string fromZkimg = dir_ / "zkimg.zki", fromEngine = dir_ / "engine.zki";
  for (const std::string compress : {"none", "zlib1"}) {
    SCOPED_TRACE(compress);
    RunCommand("rm -f " + fromZkimg + " " + fromEngine);
    RUN r = Img("create " + fromZkimg + " --part " + part + " --compress " + compress + " --password-file " + pw);
    ASSERT_EQ(0, r.status) << r.err;
    FreshTarget();
    r = Zk("--yes image restore " + fromZkimg + " --disk 2 --password-file " + pw);
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(Md5(data_), RestoredData());

    r = Zk("image create " + fromEngine + " --disk 1 --compress " + compress + " --password-file " + pw);
    ASSERT_EQ(0, r.status) << r.err;
    r = Img("verify " + fromEngine + " --password-file " + pw);
    EXPECT_EQ(0, r.status) << r.err;
    const std::string out = dir_ / "extracted.bin";
    r = Img("extract " + fromEngine + " 1 " + out + " --password-file " + pw);
    EXPECT_EQ(0, r.status) << r.err;
  }
  const std::string refused = dir_ / "refused.zki";
  EXPECT_EQ(2, Img("create " + refused + " --part " + part + " --password-file " + tooLong).status);
  EXPECT_EQ(1, Zk("image create " + refused + " --disk 1 --password-file " + tooLong).status);
  EXPECT_EQ("", RunCommand("ls " + refused + " 2>/dev/null"));
}

}  // namespace
