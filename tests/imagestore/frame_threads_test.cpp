// Frames made and read on worker threads: the image a given input makes does not depend on the
// number of threads, reads back whole on any number, and its zlib frames are read by another
// implementation of zlib.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <random>
#include <thread>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>

#include "imagestore/can_container.h"
#include "imagestore/can_format.h"
#include "imagestore/frame_codec.h"
#include "imagestore/frame_writer.h"
#include "imagestore/part_store.h"
#include "imagestore/worker_pool.h"
#include "tests/imagestore/forwarding_provider.h"
#include "tests/imagestore/media_callback_mock.h"
#include "tests/imagestore/store_ref.h"
#include "tests/imagestore/temp_folder.h"
#include "tests/imagestore/test_data.h"

namespace zk::imagestore {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::TempFolder;

using test::StoreRef;

// Sets an environment variable for one scope and puts back what was there.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The thread count for one scope, whatever ZK_THREADS the suite runs with.
class ScopedThreads {
 public:
  explicit ScopedThreads(unsigned n) : env_("ZK_THREADS", nullptr) { SetImageStoreThreads(n); }
  ~ScopedThreads() { SetImageStoreThreads(0); }

 private:
  ScopedEnv env_;
};

Bytes FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Every file of a folder by name.
std::map<std::string, Bytes> Files(const std::string& folder) {
  std::map<std::string, Bytes> files;
  for (const auto& e : fs::directory_iterator(folder)) files[e.path().filename()] = FileBytes(e.path());
  return files;
}

// Content with every kind of piece a frame meets: text, records, random stretches (raw tails),
// long zero runs (frames of many megabytes), and lengths that leave partial pieces.
std::vector<Bytes> Partitions() {
  Bytes first = test::MixedBytes(1500000, 21);
  const Bytes random = test::RandomBytes(700001, 22);
  first.insert(first.end(), random.begin(), random.end());
  first.insert(first.end(), 3 << 20, 0);
  const Bytes tail = test::MixedBytes(250007, 23);
  first.insert(first.end(), tail.begin(), tail.end());
  return {first, test::MixedBytes(40960, 24), test::RandomBytes(4096, 25)};
}

std::uint32_t AddPartition(PartStore* store, const Bytes& data, std::size_t chunk) {
  int index = -1;
  std::uint32_t r = store->AddPartition(&index);
  if (r) return r;
  const auto blocks = static_cast<std::uint32_t>((data.size() + 4095) / 4096);
  store->SetSectorSize(512);
  store->SetSectorsPerBlock(8);
  store->SetTotalSectors(static_cast<std::uint32_t>((data.size() + 511) / 512));
  store->SetBlockCount(blocks);
  store->SetUsedBlockCount(blocks);
  if ((r = store->CreateUdataStream())) return r;
  for (std::size_t at = 0; at < data.size(); at += chunk) {
    r = store->WriteDataStream(data.data() + at, static_cast<std::uint32_t>(std::min(chunk, data.size() - at)));
    if (r) return r;
  }
  return store->ClosePartition();
}

void MakeImage(const std::string& path, std::uint32_t flags, std::uint32_t maxSpan) {
  int error = -1;
  StoreRef store(PartStoreCreateNew(path.c_str(), nullptr, maxSpan, 0, flags, nullptr, &error));
  ASSERT_TRUE(store) << error;
  const std::vector<Bytes> parts = Partitions();
  // Uneven writes: the frames must not depend on how the caller cuts its writes either way.
  const std::size_t chunks[] = {100000, 4096, 1 << 20};
  for (std::size_t i = 0; i < parts.size(); ++i) ASSERT_EQ(AddPartition(store.get(), parts[i], chunks[i % 3]), 0u);
  ASSERT_EQ(store->Close(), 0u);
}

Bytes ReadPartition(PartStore* store, std::uint32_t index) {
  std::uint64_t size = 0;
  if (store->OpenPartition(index) || store->OpenUdataStream(&size)) return {};
  Bytes data(size);
  // Pieces of odd sizes, so that reads cross frames both inside and at the decoded frames' ends.
  for (std::uint64_t at = 0; at < size;) {
    std::uint32_t got = 0;
    const auto want = static_cast<std::uint32_t>(std::min<std::uint64_t>(size - at, 300007));
    if (store->ReadDataStream(data.data() + at, want, &got) || got == 0) return {};
    at += got;
  }
  return data;
}

struct Mode {
  const char* name;
  std::uint32_t flags;
  std::uint32_t maxSpan;
};

const Mode kModes[] = {
    {"stored", 0, 0},
    {"stored, repair code, spans", PARTSTORE_REPAIR, 4 * 0x46000},
    {"lzs", PARTSTORE_COMPRESS_A, 0},
    {"huffman", PARTSTORE_COMPRESS_B, 0},
    {"zlib 1", PARTSTORE_COMPRESS_A | PARTSTORE_ZLIB, 0},
    {"zlib 1, repair code, spans", PARTSTORE_COMPRESS_A | PARTSTORE_ZLIB | PARTSTORE_REPAIR, 3 * 0x46000},
    {"zlib 5", PARTSTORE_COMPRESS_B | PARTSTORE_ZLIB, 0},
};

// A job that finishes just as its waiter gives up watching it and goes to sleep must still wake
// the waiter: jobs lasting about the watch time, waited for one by one, thousands of times.
TEST(FrameThreads, WaitingForAJobThatFinishesAsTheWatchEndsNeverHangs) {
  auto run = std::async(std::launch::async, [] {
    WorkerPool pool(4);
    std::minstd_rand random(7);
    for (int i = 0; i < 12000; ++i) {
      const auto busy = std::chrono::nanoseconds(195000 + random() % 15000);
      PoolJob job;
      pool.Submit(&job, [busy] {
        const auto until = std::chrono::steady_clock::now() + busy;
        while (std::chrono::steady_clock::now() < until) {
        }
      });
      while (!job.Begun()) {  // on a worker, not run by the waiter
      }
      pool.Wait(&job);
    }
  });
  if (run.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    std::fprintf(stderr, "a wait for a finished job never returned\n");
    std::fflush(stderr);
    std::_Exit(1);  // the hung thread cannot be joined
  }
}

// A sink that seals slowly: the frame thread fills its queue of finished frames while the caller
// waits for their seals, and both must still meet again.
class SlowSealSink : public FrameSink {
 public:
  void PrepareFrame(std::uint8_t*, std::uint32_t number, std::uint64_t, std::uint32_t length, std::uint32_t, bool,
                    bool) override {
    prepared_ = number;
    logical += length;
  }
  std::uint32_t SealFrame(std::uint8_t*) const override {
    std::this_thread::sleep_for(std::chrono::microseconds(400));
    return IMG_OK;
  }
  std::uint32_t EmitFrame(const std::uint8_t*) override {
    ++emitted;
    return 0;
  }
  std::uint64_t logical = 0;
  std::uint32_t emitted = 0;

 private:
  std::uint32_t prepared_ = 0;
};

TEST(FrameThreads, SlowSealsAndABusyFrameThreadNeverWaitForEachOther) {
  const Bytes data = test::RandomBytes(24u << 20, 31);
  for (const unsigned threads : {2u, 3u}) {
    for (const std::uint32_t nibble : {CAN_COMPRESS_ZLIB_FAST, CAN_COMPRESS_NONE}) {
      auto run = std::async(std::launch::async, [&] {
        SlowSealSink sink;
        FrameWriterSetup setup;
        setup.nibble = nibble;
        setup.capacity = kPlainFrameSize - kFrameHeaderSize;
        setup.bufferBytes = kPlainFrameSize + kFrameBufferSlack;
        FrameWriter writer(setup, &sink, threads);
        // The sizes a transfer buffer comes in, uneven so that pieces end mid-write.
        for (std::size_t at = 0; at < data.size();) {
          const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::size_t>(1000003, data.size() - at));
          EXPECT_EQ(0u, writer.Write(data.data() + at, n));
          at += n;
        }
        EXPECT_EQ(0u, writer.Finish(true));
        EXPECT_EQ(data.size(), sink.logical);
        EXPECT_EQ(writer.FramesMade(), sink.emitted);
      });
      if (run.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        std::fprintf(stderr, "the frame writer on %u threads stopped (nibble %u)\n", threads, nibble);
        std::fflush(stderr);
        std::_Exit(1);  // the stuck threads cannot be joined
      }
    }
  }
}

// A sink that lets the writer's own thread write its frames: it checks that they go out in order,
// only while a call of the writer is in progress, and that the frames it hands back (every fifth:
// a new span, a full medium) are written on the caller's thread. It can fail a frame's write, or
// its seal (a scrambling that failed), which must keep that frame and every later one out.
class BehindSink : public FrameSink {
 public:
  void PrepareFrame(std::uint8_t* frame, std::uint32_t number, std::uint64_t, std::uint32_t length, std::uint32_t,
                    bool, bool) override {
    std::memcpy(frame, &number, sizeof number);
    std::memcpy(frame + 4, &length, sizeof length);
  }
  std::uint32_t SealFrame(std::uint8_t* frame) const override {
    std::uint32_t number;
    std::memcpy(&number, frame, sizeof number);
    return number == sealFailAt ? ERR_IMAGE_READ : IMG_OK;
  }
  std::uint32_t EmitFrame(const std::uint8_t* frame) override {
    if (emitBehind && std::this_thread::get_id() != caller) ++strayCalls;
    return Put(frame);
  }
  std::uint32_t EmitFrameBehind(const std::uint8_t* frame) override {
    if (!inCall.load() || std::this_thread::get_id() == caller) ++strayCalls;
    std::uint32_t number;
    std::memcpy(&number, frame, sizeof number);
    if (number % 5 == 4) return kEmitOnCaller;
    ++behind;
    return Put(frame);
  }
  std::uint32_t Put(const std::uint8_t* frame) {
    std::uint32_t number, length;
    std::memcpy(&number, frame, sizeof number);
    std::memcpy(&length, frame + 4, sizeof length);
    if (number != emitted) ++outOfOrder;
    if (number == failAt) return ERR_IMAGE_WRITE;
    ++emitted;
    logical += length;
    return 0;
  }
  std::thread::id caller = std::this_thread::get_id();
  std::atomic<bool> inCall{false};
  std::uint32_t failAt = ~0u, sealFailAt = ~0u;
  bool emitBehind = true;
  std::uint32_t emitted = 0, behind = 0, strayCalls = 0, outOfOrder = 0;
  std::uint64_t logical = 0;
};

TEST(FrameThreads, FramesWrittenBehindTheCallerGoOutInOrderAndOnlyDuringItsCalls) {
  const Bytes data = test::MixedBytes(12u << 20, 32);
  struct Case {
    unsigned threads;
    std::uint32_t failAt;
    std::uint32_t sealFailAt = ~0u;
    bool behind = true;  // false: the caller's thread writes every frame
  } cases[] = {{2, ~0u},      {8, ~0u},          {8, 17},
               {8, 19},  // 19: a frame handed back fails
               {8, ~0u, 17}, {8, ~0u, 19},      {2, ~0u, 11, false}, {4, ~0u, 0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.threads << " threads, failing frame " << c.failAt << ", seal failing at "
                                    << c.sealFailAt << (c.behind ? "" : ", written by the caller"));
    auto run = std::async(std::launch::async, [&] {
      BehindSink sink;
      sink.failAt = c.failAt;
      sink.sealFailAt = c.sealFailAt;
      sink.emitBehind = c.behind;
      FrameWriterSetup setup;
      setup.nibble = CAN_COMPRESS_ZLIB_FAST;
      setup.capacity = kPlainFrameSize - kFrameHeaderSize;
      setup.bufferBytes = kPlainFrameSize + kFrameBufferSlack;
      setup.emitBehind = c.behind;
      std::uint32_t failed = 0;
      {
        FrameWriter writer(setup, &sink, c.threads);
        for (std::size_t at = 0; at < data.size() && failed == 0;) {
          const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::size_t>(65537, data.size() - at));
          sink.inCall = true;
          failed = writer.Write(data.data() + at, n);
          sink.inCall = false;
          // Between calls the sink is the caller's: nothing may be written now.
          std::this_thread::sleep_for(std::chrono::microseconds(at % 3 == 0 ? 300 : 0));
          at += n;
        }
        sink.inCall = true;
        if (failed == 0) failed = writer.Finish(true);
        sink.inCall = false;
        if (c.failAt == ~0u && c.sealFailAt == ~0u) {
          EXPECT_EQ(0u, failed);
          EXPECT_EQ(writer.FramesMade(), sink.emitted);
          EXPECT_EQ(data.size(), sink.logical);
        } else if (c.sealFailAt != ~0u) {
          EXPECT_EQ(ERR_IMAGE_READ, failed) << "a frame that could not be sealed reported as written";
          EXPECT_EQ(c.sealFailAt, sink.emitted) << "nothing from the unsealed frame on";
        } else {
          EXPECT_EQ(ERR_IMAGE_WRITE, failed);
          EXPECT_EQ(c.failAt, sink.emitted) << "nothing after the failed frame";
        }
      }
      EXPECT_EQ(0u, sink.strayCalls);
      EXPECT_EQ(0u, sink.outOfOrder);
      if (c.behind && c.sealFailAt == ~0u) EXPECT_GT(sink.behind, 0u);
    });
    if (run.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      std::fprintf(stderr, "the frame writer stopped writing behind its caller\n");
      std::fflush(stderr);
      std::_Exit(1);  // the stuck threads cannot be joined
    }
  }
}

// With frames written behind the caller, whatever may ask the user still happens on the caller's
// thread: a span that replaces a file left by another image is asked about, and a disk that fills
// up ends the image with "target full" and asks nothing. One thread and eight alike.
TEST(FrameThreads, SpanQuestionsAndAFullDiskStayOnTheCallersThread) {
  const Bytes data = test::RandomBytes(10 * kPlainFrameSize, 33);
  const std::thread::id caller = std::this_thread::get_id();
  for (const unsigned threads : {1u, 8u}) {
    SCOPED_TRACE(threads);
    ScopedThreads t(threads);
    {
      TempFolder folder;
      const std::string image = folder / "i.zki";
      { std::ofstream(folder / "i.002") << "a span of an older image"; }
      testing::NiceMock<test::MediaCallback> media;
      std::vector<bool> onCaller;
      ON_CALL(media, ConfirmOverwriteFile(testing::_)).WillByDefault([&](const char*) {
        onCaller.push_back(std::this_thread::get_id() == caller);
        return 1u;
      });
      int error = -1;
      StoreRef store(PartStoreCreateNew(image.c_str(), nullptr, 3 * kPlainFrameSize, 0, 0, &media, &error));
      ASSERT_TRUE(store) << error;
      ASSERT_EQ(AddPartition(store.get(), data, 1 << 20), 0u);
      ASSERT_EQ(store->Close(), 0u);
      store.reset();
      EXPECT_THAT(onCaller, testing::ElementsAre(true));
      StoreRef reader(PartStoreOpenReadOnly(image.c_str(), nullptr, &error));
      ASSERT_TRUE(reader) << error;
      EXPECT_TRUE(ReadPartition(reader.get(), 0) == data);
    }
    {
      TempFolder folder;
      const std::string image = folder / "i.zki";
      test::ForwardingProvider disk;
      disk.room = 9 * kPlainFrameSize / 2;
      testing::StrictMock<test::MediaCallback> media;  // no question at all
      int error = -1;
      StoreRef store(PartStoreCreateNew(image.c_str(), nullptr, 0, 0, 0, &media, &error));
      ASSERT_TRUE(store) << error;
      std::uint32_t r = AddPartition(store.get(), data, 1 << 20);
      const std::uint32_t closed = store->Close();
      if (r == 0) r = closed;
      EXPECT_EQ(ERR_IMAGE_TARGET_FULL, r);
    }
  }
}

TEST(FrameThreads, OneAndEightThreadsMakeTheSameImageThatReadsBackOnBoth) {
  ScopedEnv clock("SOURCE_DATE_EPOCH", "1765000000");
  const std::vector<Bytes> parts = Partitions();
  for (const Mode& m : kModes) {
    SCOPED_TRACE(m.name);
    TempFolder one, eight;
    {
      ScopedThreads t(1);
      MakeImage(one / "i.zki", m.flags, m.maxSpan);
    }
    {
      ScopedThreads t(8);
      MakeImage(eight / "i.zki", m.flags, m.maxSpan);
    }
    const auto a = Files(one.Path()), b = Files(eight.Path());
    ASSERT_EQ(a.size(), b.size());
    for (const auto& [name, bytes] : a) EXPECT_TRUE(b.count(name) && b.at(name) == bytes) << name << " differs";
    for (unsigned threads : {1u, 8u}) {
      SCOPED_TRACE(threads);
      ScopedThreads t(threads);
      int error = -1;
      StoreRef store(PartStoreOpenReadOnly((one / "i.zki").c_str(), nullptr, &error));
      ASSERT_TRUE(store) << error;
      ASSERT_EQ(store->GetPartitionCount(), parts.size());
      for (std::uint32_t i = 0; i < parts.size(); ++i) EXPECT_TRUE(ReadPartition(store.get(), i) == parts[i]) << i;
      store.reset();
      EXPECT_EQ(PartStoreVerifyData((one / "i.zki").c_str(), nullptr), 0u);
    }
  }
}

// A frame damaged on disk is found whether the frame was read ahead on a worker or not.
TEST(FrameThreads, DamagedFrameIsReportedWhenReadAhead) {
  ScopedThreads t(8);
  TempFolder folder;
  MakeImage(folder / "i.zki", PARTSTORE_COMPRESS_A | PARTSTORE_ZLIB, 0);
  {
    std::fstream f(folder / "i.zki", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(6 * 0x20000 + 5000);
    f.put('\x5A');
  }
  EXPECT_EQ(PartStoreVerifyData((folder / "i.zki").c_str(), nullptr), ERR_IMAGE_CORRUPT);
  int error = -1;
  StoreRef store(PartStoreOpenReadOnly((folder / "i.zki").c_str(), nullptr, &error));
  ASSERT_TRUE(store) << error;
  std::uint64_t size = 0;
  ASSERT_EQ(store->OpenPartition(0), 0u);
  ASSERT_EQ(store->OpenUdataStream(&size), 0u);
  Bytes data(size);
  std::uint32_t r = 0;
  for (std::uint64_t at = 0; at < size && r == 0;) {
    std::uint32_t got = 0;
    r = store->ReadDataStream(data.data() + at, 65536, &got);
    at += got;
    if (got == 0) break;
  }
  EXPECT_EQ(r, ERR_IMAGE_CORRUPT);
}

std::string Python() {
  if (std::system("python3 -c 'import zlib' >/dev/null 2>&1") == 0) return "python3";
  return "";
}

// The frames of a zlib container, read by Python's zlib: each frame's compressed part inflates
// to the start of its logical bytes and the raw tail holds the rest; together they give back the
// stream. Written without the guard and the directory copy, with finished frames in between.
TEST(FrameThreads, PythonZlibReadsEveryFrame) {
  const std::string python = Python();
  if (python.empty()) GTEST_SKIP() << "python3 with its zlib module is not available";
  ScopedThreads t(8);
  TempFolder folder;
  const std::string image = folder / "c.zki";
  std::uint32_t error = 0;
  CanContainer* c = CanContainer::Create(image, nullptr, 0,
                                         CAN_CREATE_COMPRESS_A | CAN_CREATE_ZLIB | CAN_CREATE_NO_FIRST_FRAME_COPY,
                                         nullptr, &error);
  ASSERT_TRUE(c) << error;
  const Bytes data = Partitions()[0];
  for (std::size_t at = 0; at < data.size();) {
    const std::size_t n = std::min<std::size_t>(data.size() - at, 77777 + at % 5000);
    ASSERT_EQ(c->WriteLogical(data.data() + at, static_cast<std::uint32_t>(n), nullptr), 0u);
    at += n;
    if (at % 7 == 0) {
      ASSERT_EQ(c->WriteLogical(nullptr, 0, nullptr), 0u);  // a finished frame
    }
  }
  ASSERT_EQ(c->Close(), 0u);
  c->Release();
  const std::string out = folder / "stream.raw";
  const std::string cmd = python +
                          " -c \"import zlib,struct,sys\n"
                          "f=open(sys.argv[1],'rb').read(); o=bytearray()\n"
                          "for k in range(0,len(f),131072):\n"
                          " h=f[k:k+96]; flags,start,length,extra,stored=struct.unpack_from('<IQIiI',h,52)\n"
                          " assert start==len(o)\n"
                          " p=f[k+96:k+131072]\n"
                          " if flags&1 and stored!=0xFFFFFFFF:\n"
                          "  d=zlib.decompressobj().decompress(p[:stored]) if stored else b''\n"
                          "  d+=p[stored:stored+length-len(d)]\n"
                          " else: d=p[:length]\n"
                          " assert len(d)==length, (k//131072, flags, start, length, stored, len(d))\n"
                          " o+=d\n"
                          "open(sys.argv[2],'wb').write(o)\" " +
                          image + " " + out;
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  const Bytes stream = FileBytes(out);
  ASSERT_GE(stream.size(), data.size());
  EXPECT_TRUE(std::equal(data.begin(), data.end(), stream.begin()));
}

}  // namespace
}  // namespace zk::imagestore
