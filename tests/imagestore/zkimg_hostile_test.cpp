// The image tool on images whose records and streams disagree, or that were changed after they
// were written: it fails with 1802 and leaves no output, never writes wrong data and exits 0. And
// an interrupted create leaves no hidden work folder behind for good.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "foundation/endian.h"
#include "imagestore/part_store.h"
#include "tests/imagestore/temp_folder.h"
#include "tests/imagestore/test_data.h"

namespace zk::imagestore {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::TempFolder;

// Runs the tool through the shell and returns its exit status, or -1 when the command cannot be
// started or was ended by a signal. Error output is merged into the text because the tests search
// it for the error code. The arguments are not quoted, so paths must be free of spaces and shell
// characters.
int Tool(const std::string& args, std::string* output = nullptr) {
  const std::string command = std::string(ZK_TEST_BIN) + "/zkimg " + args + " 2>&1";
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return -1;
  std::string text;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof(buffer), p)) text.append(buffer, n);
  const int status = ::pclose(p);
  if (output) *output = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// What one stored partition says of itself and holds: blocks of 8 sectors, the bitmap's used
// blocks given as runs, the data the used blocks in order.
struct STORED {
  // The fields are independent of each other, so a test can change one and make the record
  // contradict its streams.
  std::uint32_t sectors = 0, blocks = 0, used = 0, sectorsPerBlock = 8;
  Bytes bitmap, data;
};

// Builds a consistent partition from runs of used blocks, given as first block and the block after
// the last. For 1000 sectors that is 125 blocks and a bitmap of 16 bytes. Runs must not overlap,
// or used would count a block twice, and must end within the blocks, as the bitmap is not resized.
STORED Sparse(std::uint32_t sectors, const std::vector<std::pair<std::uint32_t, std::uint32_t>>& runs) {
  STORED s;
  s.sectors = sectors;
  s.blocks = (sectors + 7) / 8;
  s.bitmap.assign((s.blocks + 7) / 8, 0);
  for (const auto& [first, end] : runs)
    for (std::uint32_t b = first; b < end; ++b) {
      // The lowest bit comes first: block 10 is bit 2 of byte 1.
      s.bitmap[b / 8] |= static_cast<std::uint8_t>(1u << (b % 8));
      ++s.used;
    }
  s.data = test::MixedBytes(std::size_t{s.used} * 4096, 7);
  return s;
}

// Stores the values just as they are given. The store accepts records that contradict their
// streams, so the contradiction gets as far as the tool under test.
void Write(const std::string& path, const STORED& s) {
  int error = 0;
  PartStore* store = PartStoreCreateNew(path.c_str(), nullptr, 0, 0, 0, nullptr, &error);
  ASSERT_NE(nullptr, store) << error;
  int index = 0;
  ASSERT_EQ(0u, store->AddPartition(&index));
  store->SetPartitionType(0x83);
  store->SetFileSystemType(1);
  store->SetSectorSize(512);
  store->SetSectorsPerBlock(s.sectorsPerBlock);
  store->SetTotalSectors(s.sectors);
  store->SetBlockCount(s.blocks);
  store->SetUsedBlockCount(s.used);
  ASSERT_EQ(0u, store->CreateUbmapStream());
  if (!s.bitmap.empty()) {
    ASSERT_EQ(0u, store->WriteDataStream(s.bitmap.data(), static_cast<std::uint32_t>(s.bitmap.size())));
  }
  // WriteDataStream names no stream and writes to the one created last. The bitmap therefore has
  // to be complete before the data stream is created.
  ASSERT_EQ(0u, store->CreateUdataStream());
  if (!s.data.empty()) {
    ASSERT_EQ(0u, store->WriteDataStream(s.data.data(), static_cast<std::uint32_t>(s.data.size())));
  }
  ASSERT_EQ(0u, store->ClosePartition());
  ASSERT_EQ(0u, store->Close());
  store->Release();
}

TEST(ImageToolExtract, StreamsThatDisagreeWithTheRecordAreRefused) {
  TempFolder folder;
  const STORED good = Sparse(1000, {{0, 125}});  // every block used, the last one cut by the end
  // The cases aim at one contradiction at a time. Raising the used count also lengthens the data
  // by a block, so that count and data agree on 126 blocks and only the bitmap, with 125 bits set,
  // disagrees.
  const struct {
    const char* what;
    std::function<void(STORED&)> change;
  } cases[] = {
      {"the record says 1 sector", [](STORED& s) { s.sectors = 1; }},
      {"the data stream one byte short", [](STORED& s) { s.data.pop_back(); }},
      {"the data stream one block long", [](STORED& s) { s.data.resize(s.data.size() + 4096, 1); }},
      {"the used count above the bitmap's", [](STORED& s) { s.used += 1; s.data.resize(s.data.size() + 4096); }},
      {"the bitmap stream short", [](STORED& s) { s.bitmap.resize(s.bitmap.size() / 2); }},
      {"no bitmap at all", [](STORED& s) { s.bitmap.clear(); }},
      {"blocks past the sectors", [](STORED& s) { s.blocks = 200; }},
      {"no blocks", [](STORED& s) { s.blocks = 0; }},
      {"sectors per block 0", [](STORED& s) { s.sectorsPerBlock = 0; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh copy for every case, so that changes do not add up.
    STORED s = good;
    c.change(s);
    const std::string image = folder / "bad.zki", out = folder / "out.raw";
    fs::remove(image);
    Write(image, s);
    std::string output;
    // Partitions are numbered from 1 on the command line but from 0 in PartStore. The test asks
    // for the error code in the output as well as exit status 1, so a failure for some other
    // reason does not pass.
    EXPECT_EQ(1, Tool("extract " + image + " 1 " + out, &output)) << output;
    EXPECT_NE(std::string::npos, output.find("1802")) << output;
    EXPECT_FALSE(fs::exists(out));
  }
  // Nothing but the output's temporary files would be left behind.
  for (const auto& entry : fs::directory_iterator(folder.Path()))
    EXPECT_EQ(std::string::npos, entry.path().filename().string().find(".zkimg-")) << entry.path();
}

Bytes ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

// The data stream of an uncompressed image made to start where its bitmap stream starts: every
// copy of the directory changed, every frame's CRCs made anew.
void MoveDataOntoBitmap(const std::string& image) {
  Bytes d = ReadAll(image);
  const std::uint32_t frame = LoadLE32(&d[28]);
  ASSERT_EQ(0u, d.size() % frame);
  // Finds the directory entries with a given last name part by searching the raw bytes, and
  // returns where each entry starts.
  auto names = [&](const char* name) {
    std::vector<std::size_t> at;
    std::string wide;
    // Names are stored as 16-bit characters with the low byte first, so ubmap is searched for as
    // ten bytes, each letter followed by a zero.
    for (const char* p = name; *p; ++p) wide += std::string(1, *p) + '\0';
    // An entry's name follows 56 bytes of fixed fields. Starting the search there keeps the
    // subtraction from going below zero.
    for (std::size_t i = d.size() >= 56 ? 56 : d.size(); i + wide.size() <= d.size(); ++i)
      if (std::memcmp(&d[i], wide.data(), wide.size()) == 0) at.push_back(i - 56);  // the entry before its name
    return at;
  };
  const std::vector<std::size_t> bitmaps = names("ubmap"), data = names("udata");
  ASSERT_FALSE(bitmaps.empty());
  ASSERT_EQ(bitmaps.size(), data.size());
  // The 64-bit value at offset 24 of an entry is where its stream starts. Both lists are in file
  // order, so index k pairs the two entries of the same directory copy.
  for (std::size_t k = 0; k < data.size(); ++k) StoreLE64(&d[data[k] + 24], LoadLE64(&d[bitmaps[k] + 24]));
  for (std::size_t f = 0; f < d.size(); f += frame) {
    // The checksum at 92 covers the frame from byte 96 to its end, the one at 88 covers the first
    // 88 bytes. Without renewing them the tool would stop at a checksum error, and the overlap of
    // the streams would never be looked at.
    StoreLE32(&d[f + 92], static_cast<std::uint32_t>(::crc32(0, &d[f + 96], frame - 96)));
    StoreLE32(&d[f + 88], static_cast<std::uint32_t>(::crc32(0, &d[f], 88)));
  }
  std::ofstream(image, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(d.data()), static_cast<std::streamsize>(d.size()));
}

TEST(ImageToolExtract, AStreamMovedOntoAnotherIsRefused) {
  TempFolder folder;
  const std::string raw = folder / "part.raw", image = folder / "moved.zki";
  std::ofstream(raw, std::ios::binary).write(reinterpret_cast<const char*>(test::MixedBytes(70000, 3).data()), 70000);
  std::string output;
  ASSERT_EQ(0, Tool("create " + image + " --part " + raw + " --fs 0", &output)) << output;
  MoveDataOntoBitmap(image);
  // Both commands have to notice the overlap, though every checksum in the image is right.
  for (const std::string& command : {"extract " + image + " 1 " + (folder / "out.raw"), "verify " + image}) {
    SCOPED_TRACE(command);
    EXPECT_EQ(1, Tool(command, &output)) << output;
    EXPECT_NE(std::string::npos, output.find("1802")) << output;
  }
  EXPECT_FALSE(fs::exists(folder / "out.raw"));
}

void Append(const std::string& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::app)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::string> WorkLeft(const std::string& folder) {
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().filename().string().find(".zkimg-") != std::string::npos) left.push_back(entry.path().string());
  return left;
}

TEST(ImageToolEncrypted, BytesAfterTheLastFrameFailVerify) {
  TempFolder folder;
  const std::string raw = folder / "part.raw", pw = folder / "pw";
  // 300000 bytes need three frames of 131072, so a span size of one frame gives the three files of
  // the last case.
  std::ofstream(raw, std::ios::binary).write(reinterpret_cast<const char*>(test::RandomBytes(300000, 5).data()), 300000);
  TempFolder::Write(pw, "sesame\n");
  const struct {
    const char* what;
    const char* options;
    std::size_t appended;
  } cases[] = {
      {"one byte", "", 1},
      {"a sector", "", 512},
      {"a whole frame", "", 0x20000},
      {"a byte after the last of three spans", " --span-size 131072", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string image = folder / "sealed.zki";
    // Clears away every span of the case before, since a leftover sealed.003 would be taken for
    // the last file below.
    for (const auto& entry : fs::directory_iterator(folder.Path()))
      if (entry.path().filename().string().rfind("sealed.", 0) == 0) fs::remove(entry.path());
    std::string output;
    ASSERT_EQ(0, Tool("create " + image + " --part " + raw + " --fs 0 --password-file " + pw + c.options, &output))
        << output;
    // The untouched image has to pass first, so that the later failure can only come from the
    // appended bytes.
    ASSERT_EQ(0, Tool("verify " + image + " --password-file " + pw, &output)) << output;
    std::string last = image;
    // Goes upwards, so the highest span present wins. With a single file the bytes go to the image
    // itself.
    for (const char* span : {"sealed.002", "sealed.003"})
      if (fs::exists(folder / span)) last = folder / span;
    Append(last, test::RandomBytes(c.appended, 9));
    EXPECT_EQ(1, Tool("verify " + image + " --password-file " + pw, &output)) << output;
    EXPECT_NE(std::string::npos, output.find("1802")) << output;
  }
}

// zkimg create started on a source large enough to be caught at work, and the signal sent once
// its work folder exists. False when it finished first.
bool InterruptCreate(const std::string& folder, const std::string& source, int signal) {
  const std::string zkimg = std::string(ZK_TEST_BIN) + "/zkimg";
  const std::string out = folder + "/big.zki";
  std::vector<std::string> args = {zkimg, "create", out, "--part", source, "--fs", "0", "--repair", "--threads", "1"};
  std::vector<char*> argv;
  // The pointers lead into the strings of args, which must not change or go out of scope before
  // the spawn.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t child = -1;
  // Started directly and not through a shell, so the process number is the tool's own and the
  // signal reaches it.
  const int spawned = ::posix_spawn(&child, zkimg.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  bool sent = false;
  // Looks for the work folder every 50 microseconds and gives up after 200000 rounds, which is at
  // least ten seconds.
  for (int i = 0; i < 200000 && !sent; ++i) {
    if (!WorkLeft(folder).empty()) {
      ::kill(child, signal);
      sent = true;
    }
    int status = 0;
    // A child that has finished is collected here, so the function has to return at once: a second
    // waitpid would have no child to wait for.
    if (!sent && ::waitpid(child, &status, WNOHANG) == child) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // True only when the process died of the signal itself. A tool that caught it and then exited
  // normally would count as not interrupted.
  return WIFSIGNALED(status) && WTERMSIG(status) == signal;
}

TEST(ImageToolInterrupted, WorkFolderGoesOnTheSignalOrAtTheNextRun) {
  TempFolder folder;
  const std::string source = folder / "big.raw";
  // resize_file needs an existing file, so the comma expression creates an empty one first and
  // then yields its path.
  std::filesystem::resize_file((std::ofstream(source), source), 256u << 20);  // sparse
  const std::string outputs = folder / "out";
  fs::create_directories(outputs);
  // A signal the program can catch: its work folder goes at once, and no image is left.
  for (int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    // Finishing too early says nothing about the clean-up, so the test is skipped and not failed.
    if (!InterruptCreate(outputs, source, signal)) GTEST_SKIP() << "the create finished before it could be interrupted";
    EXPECT_TRUE(WorkLeft(outputs).empty());
    EXPECT_FALSE(fs::exists(outputs + "/big.zki"));
  }
  // Killed outright, it leaves its folder; the next create beside it removes it, but not the
  // work of a run still going (which holds its folder locked).
  if (!InterruptCreate(outputs, source, SIGKILL)) GTEST_SKIP() << "the create finished before it could be killed";
  const std::vector<std::string> left = WorkLeft(outputs);
  ASSERT_EQ(1u, left.size());
  const std::string running = outputs + "/.zkimg-Run123";
  fs::create_directories(running);
  const int held = ::open(running.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(held, 0);
  // The lock lasts as long as the descriptor is open, so it is closed only after the checks. The
  // folder left by the killed run has no such lock, because the system drops it when the process
  // ends.
  ASSERT_EQ(0, ::flock(held, LOCK_EX));
  const std::string small = folder / "small.raw";
  std::ofstream(small, std::ios::binary) << std::string(5000, 'x');
  std::string output;
  ASSERT_EQ(0, Tool("create " + (outputs + "/small.zki") + " --part " + small + " --fs 0", &output)) << output;
  // Two folders with the same kind of name, and only the one that nobody holds locked may go.
  EXPECT_FALSE(fs::exists(left[0]));
  EXPECT_TRUE(fs::exists(running));
  ::close(held);
}

}  // namespace
}  // namespace zk::imagestore
