// Throughput and size of every frame codec next to gzip -1 and gzip -6 on the same data.
//
//   codec_bench [megabytes]     (default 64)
//
// The data stands in for a partition's used blocks: programs and libraries from /usr/bin and
// /usr/lib, files from /usr/share, and empty blocks, each file padded to a 4 KiB cluster.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "imagestore/frame_codec.h"

using namespace zk::imagestore;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

namespace {

// RunCodec charges this whole size for every frame, even a last one that is only partly filled.
constexpr std::uint32_t kFrameSize = 131072;
// The most offered to a compressor in one Write call; it may take less.
constexpr std::uint32_t kWritePiece = 65536;

// Gathers regular, non-empty files down to depth levels below the folder. Names starting with a
// dot are skipped, which also keeps the recursion away from "." and "..". A folder that cannot be
// opened adds nothing.
void CollectFiles(const std::string& folder, std::vector<std::string>& files, int depth) {
  DIR* dir = opendir(folder.c_str());
  if (!dir) return;
  std::vector<std::string> names;
  while (const dirent* e = readdir(dir))
    if (e->d_name[0] != '.') names.emplace_back(e->d_name);
  closedir(dir);
  // readdir gives no fixed order; sorting makes repeated runs on one system pick the same files.
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    const std::string path = folder + "/" + n;
    struct stat st;
    // lstat does not follow symbolic links, so linked files are not taken and a linked folder
    // cannot lead the walk in a circle.
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISREG(st.st_mode) && st.st_size > 0) files.push_back(path);
    else if (S_ISDIR(st.st_mode) && depth > 0) CollectFiles(path, files, depth - 1);
  }
}

// Adds files until the quota is used up or the files run out, so a small folder may add less than
// asked.
void AppendFiles(Bytes& data, const std::string& folder, std::size_t quota) {
  std::vector<std::string> files;
  CollectFiles(folder, files, 3);
  const std::size_t end = data.size() + quota;
  for (const auto& f : files) {
    if (data.size() >= end) break;
    std::ifstream in(f, std::ios::binary);
    Bytes content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The last file is cut to what is left of the quota.
    content.resize(std::min(content.size(), end - data.size()));
    data.insert(data.end(), content.begin(), content.end());
    // Rounds the total up to a multiple of 4096: 5000 bytes become 8192.
    data.resize((data.size() + 4095) / 4096 * 4096, 0);  // the rest of the cluster
  }
}

// Aims at three eighths programs, two eighths libraries, one eighth zeros and the rest from
// /usr/share: 24, 16, 8 and 16 MiB of the default 64. Whatever the first two folders lack is asked
// of /usr/share, and zeros fill what is still missing.
Bytes MakeData(std::size_t bytes) {
  Bytes data;
  data.reserve(bytes + 8192);
  const std::size_t part = bytes / 8;
  AppendFiles(data, "/usr/bin", part * 3);
  AppendFiles(data, "/usr/lib/x86_64-linux-gnu", part * 2);
  data.resize(data.size() + part, 0);  // allocated, never written blocks
  AppendFiles(data, "/usr/share", bytes - data.size());
  data.resize(bytes, 0);
  return data;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct Result {
  std::string name;
  double compressSeconds, decompressSeconds;
  std::uint64_t outputBytes;
};

// Packs the data into frames, unpacks them and compares. A nibble of 0 picks the store pair;
// otherwise compressor and reader must be made with the same nibble and capacity. Only codec calls
// are timed, all in memory.
Result RunCodec(const char* name, std::uint32_t nibble, const Bytes& data) {
  const std::uint32_t capacity = kPayloadCapacity;
  CompressorRef c(nibble == 0 ? NewStoreCompressor() : NewNibbleCompressor(nibble, capacity));
  DecompressorRef r(nibble == 0 ? NewStoreReader() : NewNibbleReader(nibble, capacity));
  // The reader needs both lengths: logical is the number of bytes the frame took in, stored is
  // what Finish returned.
  struct Frame {
    Bytes payload;
    std::uint32_t logical, stored;
  };
  std::vector<Frame> frames;
  // The compressor is told only capacity; the slack lies beyond it and is not copied into the
  // frame.
  Bytes buffer(capacity + kFrameBufferSlack);
  Clock::duration compress{};
  std::size_t pos = 0;
  while (pos < data.size()) {
    const auto start = Clock::now();
    c->Begin(buffer.data(), capacity);
    while (pos < data.size()) {
      const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::size_t>(kWritePiece, data.size() - pos));
      const std::uint32_t taken = c->Write(data.data() + pos, n);
      // Write may take less than offered. pos moves only by what was taken, so the remainder opens
      // the next frame.
      if (taken == 0) break;  // the frame is full
      pos += taken;
    }
    const std::uint32_t logical = c->GetTotalIn();
    const std::uint32_t stored = c->Finish();
    // The clock stops before the payload is copied into the list, so that copy does not count as
    // compression.
    compress += Clock::now() - start;
    frames.push_back({Bytes(buffer.begin(), buffer.begin() + capacity), logical, stored});
  }

  Bytes back(data.size());
  Clock::duration decompress{};
  std::size_t at = 0;
  for (const auto& f : frames) {
    const auto start = Clock::now();
    r->Begin(f.payload.data(), capacity, f.logical, f.stored);
    const std::uint32_t got = r->Read(0, back.data() + at, f.logical);
    decompress += Clock::now() - start;
    if (got != f.logical) {
      std::fprintf(stderr, "%s: a frame read back %u of %u bytes\n", name, got, f.logical);
      std::exit(1);
    }
    at += got;
  }
  // A codec that loses data ends the whole run, so no speed is printed for it.
  if (back != data) {
    std::fprintf(stderr, "%s: the data read back differs\n", name);
    std::exit(1);
  }
  return {name, Seconds(compress), Seconds(decompress), static_cast<std::uint64_t>(frames.size()) * kFrameSize};
}

// Runs gzip through the shell, so its times include starting the process and reading the file, and
// for compression writing the result. RunCodec has none of these costs, which matters when the
// rows are compared.
Result RunGzip(const char* name, const char* level, const std::string& file) {
  const std::string packed = file + ".gz";
  auto start = Clock::now();
  if (std::system(("gzip -c " + std::string(level) + " " + file + " > " + packed).c_str()) != 0) std::exit(1);
  const double compress = Seconds(Clock::now() - start);
  start = Clock::now();
  if (std::system(("gzip -d -c " + packed + " > /dev/null").c_str()) != 0) std::exit(1);
  const double decompress = Seconds(Clock::now() - start);
  struct stat st;
  stat(packed.c_str(), &st);
  std::remove(packed.c_str());
  return {name, compress, decompress, static_cast<std::uint64_t>(st.st_size)};
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 64;
  const Bytes data = MakeData(megabytes << 20);
  const char* tmp = std::getenv("TMPDIR");
  const std::string file = std::string(tmp ? tmp : "/tmp") + "/codec_bench-" + std::to_string(getpid()) + ".bin";
  // Only the gzip runs read this file. The temporary stream is destroyed at the end of the
  // statement, which flushes and closes the file before gzip opens it.
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                              static_cast<std::streamsize>(data.size()));

  std::vector<Result> results;
  results.push_back(RunCodec("stored frames", 0, data));
  results.push_back(RunCodec("LZS frames", CAN_COMPRESS_LZS, data));
  results.push_back(RunCodec("Huffman block frames", CAN_COMPRESS_HUFFMAN, data));
  results.push_back(RunCodec("zlib level 1 frames", CAN_COMPRESS_ZLIB_FAST, data));
  results.push_back(RunCodec("zlib level 5 frames", CAN_COMPRESS_ZLIB, data));
  results.push_back(RunGzip("gzip -1", "-1", file));
  results.push_back(RunGzip("gzip -6", "-6", file));
  std::remove(file.c_str());

  // Speeds use the uncompressed size in units of 2^20 bytes: 64 MiB in 2 s gives 32, for
  // compression and decompression alike.
  const double mb = static_cast<double>(data.size()) / (1 << 20);
  std::printf("%zu MiB of mixed data (programs, libraries, /usr/share files, empty blocks)\n", megabytes);
  std::printf("%-22s %14s %16s %12s\n", "codec", "compress MB/s", "decompress MB/s", "size %");
  for (const auto& r : results)
    std::printf("%-22s %14.1f %16.1f %11.1f%%\n", r.name.c_str(), mb / r.compressSeconds, mb / r.decompressSeconds,
                100.0 * static_cast<double>(r.outputBytes) / static_cast<double>(data.size()));
  std::printf("(frame sizes count whole 131072-byte frames, headers included; gzip counts its file)\n");
  return 0;
}
