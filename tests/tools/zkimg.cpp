// zkimg: a test tool over the image store library's entry points.
//   zkimg create OUT.zki --part RAWFILE ... [--type BYTE] [--fs CODE] [--compress none|lzs|huffman|zlib1|zlib5]
//                [--repair] [--span-size BYTES] [--password-file F]
//   zkimg list IMAGE [--password-file F]
//   zkimg extract IMAGE N OUT [--password-file F]
//   zkimg verify IMAGE [--password-file F]
// Each raw file is stored as one partition whose blocks are all used. --fs gives the file-system code
// of the partition records (15 FAT32, 1 FAT, 4 NTFS, 9 ext2; 0, the default, not detected).
#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "imagestore/part_store.h"

namespace {

// Size of the one transfer buffer that Create and Extract each allocate: 4 << 20 is 4,194,304
// bytes, or 1024 blocks of kBlockBytes. It bounds memory use whatever the size of the partition.
constexpr std::uint32_t kChunk = 4u << 20;
constexpr std::uint32_t kSectorSize = 512;
constexpr std::uint32_t kSectorsPerBlock = 8;
// 512 * 8 = 4096 bytes. Create tells the store the same sector and block sizes, so its block count
// and its bitmap depend on this product.
constexpr std::uint32_t kBlockBytes = kSectorSize * kSectorsPerBlock;

// Returns 2, so that callers can write "return Usage()" and a usage error stays distinct from the
// 1 that Fail gives.
int Usage() {
  std::fprintf(stderr,
               "usage: zkimg create OUT.zki --part RAWFILE ... [--type BYTE] [--fs CODE] [--compress none|lzs|huffman|zlib1|zlib5]\n"
               "                    [--repair] [--span-size BYTES] [--password-file F]\n"
               "       zkimg list IMAGE [--password-file F]\n"
               "       zkimg extract IMAGE N OUT [--password-file F]\n"
               "       zkimg verify IMAGE [--password-file F]\n");
  return 2;
}

int Fail(const char* what, const std::string& path, unsigned code) {
  std::fprintf(stderr, "zkimg: %s %s: image store error %u\n", what, path.c_str(), code);
  return 1;
}

// The password of an image: the first line of a file, UTF-8, as UTF-16. Never printed.
class Password {
 public:
  // Takes at most 1023 bytes and stops at the first CR or LF, so files with either line ending
  // give the same password. Returns false only when the file cannot be opened. An empty first line
  // still stores the terminator, so Text() is then not null.
  bool Load(const std::string& file) {
    FILE* f = std::fopen(file.c_str(), "rb");
    if (!f) return false;
    char line[1024];
    const std::size_t n = std::fread(line, 1, sizeof(line) - 1, f);
    std::fclose(f);
    std::size_t end = 0;
    while (end < n && line[end] != '\n' && line[end] != '\r') ++end;
    // Decodes one character per pass. The lead byte gives its low bits and the number of
    // continuation bytes, and each of those adds six bits: E3 81 82 goes 0x3, 0xC1, 0x3042. The
    // test against `end` keeps a sequence cut off by the line's end from reading past it.
    for (std::size_t i = 0; i < end;) {
      const unsigned char c = static_cast<unsigned char>(line[i]);
      std::uint32_t cp = c, extra = 0;
      if (c >= 0xF0) cp = c & 0x07, extra = 3;
      else if (c >= 0xE0) cp = c & 0x0F, extra = 2;
      else if (c >= 0xC0) cp = c & 0x1F, extra = 1;
      ++i;
      for (; extra > 0 && i < end; --extra, ++i) cp = cp << 6 | (static_cast<unsigned char>(line[i]) & 0x3F);
      // Characters above U+FFFF need a surrogate pair: U+1F600 leaves 0xF600, whose upper bits
      // 0x3D give D83D and whose lower ten bits 0x200 give DE00.
      if (cp >= 0x10000) {
        cp -= 0x10000;
        units_.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
        units_.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
      } else {
        units_.push_back(static_cast<char16_t>(cp));
      }
    }
    // A plain memset on a buffer that is about to go out of scope may be optimized away;
    // OPENSSL_cleanse is not.
    OPENSSL_cleanse(line, sizeof(line));
    // Text() hands out a bare pointer without a length, so the terminator marks the end.
    units_.push_back(0);
    return true;
  }
  ~Password() {
    if (!units_.empty()) OPENSSL_cleanse(units_.data(), units_.size() * sizeof(char16_t));
  }
  // Null until Load has succeeded, which is how the callers tell "no password given". The pointer
  // is valid only as long as this object lives.
  const char16_t* Text() const { return units_.empty() ? nullptr : units_.data(); }

 private:
  std::vector<char16_t> units_;
};

// Answers the library's questions without an operator. It borrows the password, which must outlive
// it; main declares the Password first, so it is destroyed last.
class ToolCallback final : public QuietMediaCallback {
 public:
  explicit ToolCallback(const Password* password) : password_(password) {}
  std::uint32_t ConfirmOverwriteFile(const char*) override { return 1; }  // create replaces its output
  // Without a loaded password it answers 0. Otherwise it passes the password to the sink and
  // returns the low byte of the sink's answer.
  std::uint32_t PromptPassword(ImagePasswordSink* sink) override {
    if (!password_ || !password_->Text()) {
      std::fprintf(stderr, "zkimg: the image is password-protected: give --password-file\n");
      return 0;
    }
    return sink->SetPassword(password_->Text()) & 0xFF;
  }

 private:
  const Password* password_;
};

// Lets StoreRef give a store back through Release() instead of delete, on every return path of the
// commands.
struct Releaser {
  void operator()(PartStore* s) const {
    if (s) s->Release();
  }
};
using StoreRef = std::unique_ptr<PartStore, Releaser>;

// Writes the parts one after another: add the partition, set its properties, write the bitmap
// stream, then the data stream, and close the partition. `r` holds the first error and makes the
// later steps skip, so the failure is handled once at the end of the pass, where the store is
// discarded.
int Create(const std::string& out, const std::vector<std::string>& parts, std::uint32_t type, std::uint32_t fs,
           std::uint32_t flags,
           std::uint64_t spanSize, const Password& password, ToolCallback* callback) {
  int error = 0;
  // The span size travels as two 32-bit halves, low first: 0x180000000 is passed as 0x80000000 and
  // 1.
  StoreRef store(PartStoreCreateNew(out.c_str(), password.Text(), static_cast<std::uint32_t>(spanSize),
                                    static_cast<std::uint32_t>(spanSize >> 32), flags, callback, &error));
  if (!store) return Fail("cannot create", out, static_cast<unsigned>(error));
  std::vector<std::uint8_t> buffer(kChunk);
  for (const auto& raw : parts) {
    const int fd = ::open(raw.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    // fstat can fail after open succeeded, so the descriptor is closed only when there is one.
    if (fd < 0 || ::fstat(fd, &st) != 0) {
      std::fprintf(stderr, "zkimg: cannot read %s\n", raw.c_str());
      if (fd >= 0) ::close(fd);
      store->Discard();
      return 1;
    }
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    // Rounds up so that a partial last block counts: 10,000 bytes make 3 blocks.
    const std::uint32_t blocks = static_cast<std::uint32_t>((size + kBlockBytes - 1) / kBlockBytes);
    int index = 0;
    std::uint32_t r = store->AddPartition(&index);
    if (r == 0) {
      store->SetPartitionType(type);
      store->SetFileSystemType(fs);
      store->SetSectorSize(kSectorSize);
      store->SetSectorsPerBlock(kSectorsPerBlock);
      // Sectors are rounded up on their own, not derived from the blocks: 10,000 bytes make 20
      // sectors, though 3 blocks span 24.
      store->SetTotalSectors(static_cast<std::uint32_t>((size + kSectorSize - 1) / kSectorSize));
      store->SetMinimumSectors(static_cast<std::uint32_t>((size + kSectorSize - 1) / kSectorSize));
      store->SetBlockCount(blocks);
      store->SetUsedBlockCount(blocks);
      store->SetDriveLetter('*');
      // Without a slash find_last_of returns npos, and npos + 1 wraps to 0, so the whole name
      // becomes the label.
      const std::string leaf = raw.substr(raw.find_last_of('/') + 1);
      store->SetPartLabel(leaf.c_str());
      r = store->CreateUbmapStream();
    }
    if (r == 0) {
      // One bit per block, lowest bit first, all set because every block counts as used.
      std::vector<std::uint8_t> bitmap((blocks + 7) / 8, 0xFF);
      // Clears the bits past the last block: 3 blocks give 0x07. With a multiple of 8 the last
      // byte stays full, and an empty file, whose bitmap has no bytes, never reaches back().
      if (blocks % 8) bitmap.back() = static_cast<std::uint8_t>((1u << (blocks % 8)) - 1);
      r = store->WriteDataStream(bitmap.data(), static_cast<std::uint32_t>(bitmap.size()));
    }
    if (r == 0) r = store->CreateUdataStream();
    // read may return less than asked, so progress counts the bytes received. Reaching the end
    // before the size fstat gave means the file shrank, and the image is discarded.
    for (std::uint64_t done = 0; r == 0 && done < size;) {
      const ssize_t n = ::read(fd, buffer.data(), kChunk);
      if (n <= 0) {
        std::fprintf(stderr, "zkimg: cannot read %s\n", raw.c_str());
        ::close(fd);
        store->Discard();
        return 1;
      }
      r = store->WriteDataStream(buffer.data(), static_cast<std::uint32_t>(n));
      done += static_cast<std::uint64_t>(n);
    }
    ::close(fd);
    if (r == 0) r = store->ClosePartition();
    if (r != 0) {
      store->Discard();
      return Fail("cannot write", out, r);
    }
  }
  const std::uint32_t r = store->Close();
  if (r != 0) return Fail("cannot finish", out, r);
  return 0;
}

// A null result means failure, with the reason left in `code`.
StoreRef OpenImage(const std::string& image, ToolCallback* callback, int* code) {
  return StoreRef(PartStoreOpenReadOnly(image.c_str(), callback, code));
}

int List(const std::string& image, ToolCallback* callback) {
  int error = 0;
  StoreRef store = OpenImage(image, callback, &error);
  if (!store) return Fail("cannot open", image, static_cast<unsigned>(error));
  if (!store->IsNativeFormat())
    std::printf("older image format, read only; its password is an access check that protects nothing\n");
  for (std::uint32_t i = 0; i < store->GetPartitionCount(); ++i) {
    // Selects the partition that the getters below report on. The index printed, counted from 0,
    // is the N that extract takes.
    const std::uint32_t r = store->OpenPartition(i);
    if (r != 0) return Fail("bad partition record in", image, r);
    char label[256];
    store->GetPartLabel(label, sizeof(label));
    std::printf("%u type=0x%02X sectors=%u sector-size=%u blocks=%u used=%u label=%s\n", i, store->GetPartitionType(),
                store->GetTotalSectors(), store->GetSectorSize(), store->GetBlockCount(), store->GetUsedBlockCount(),
                label);
  }
  return 0;
}

// Opens the image, partition and data stream before it creates OUT, so a wrong index or password
// does not truncate an existing file.
int Extract(const std::string& image, std::uint32_t index, const std::string& out, ToolCallback* callback) {
  int error = 0;
  StoreRef store = OpenImage(image, callback, &error);
  if (!store) return Fail("cannot open", image, static_cast<unsigned>(error));
  std::uint32_t r = store->OpenPartition(index);
  std::uint64_t size = 0;
  if (r == 0) r = store->OpenUdataStream(&size);
  if (r != 0) return Fail("cannot read partition of", image, r);
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
  if (fd < 0) {
    std::fprintf(stderr, "zkimg: cannot create %s\n", out.c_str());
    return 1;
  }
  std::vector<std::uint8_t> buffer(kChunk);
  for (std::uint64_t done = 0; done < size;) {
    std::uint32_t got = 0;
    r = store->ReadDataStream(buffer.data(), kChunk, &got);
    // Reading nothing before `size` is reached must count as an error, or the loop would never
    // end. `r` is 0 in that case, so 1802 is reported in its place.
    if (r != 0 || got == 0) {
      ::close(fd);
      ::unlink(out.c_str());  // never leave wrong or partial data behind
      return Fail("cannot read data of", image, r != 0 ? r : 1802u);
    }
    if (::write(fd, buffer.data(), got) != static_cast<ssize_t>(got)) {
      ::close(fd);
      std::fprintf(stderr, "zkimg: cannot write %s\n", out.c_str());
      return 1;
    }
    done += got;
  }
  // Some file systems report a delayed write error only at close, so its result decides the exit
  // status too.
  if (::close(fd) != 0) return 1;
  return 0;
}

int Verify(const std::string& image, ToolCallback* callback) {
  const std::uint32_t r = PartStoreVerifyData(image.c_str(), callback);
  if (r != 0) return Fail("verification failed for", image, r);
  std::printf("%s: ok\n", image.c_str());
  return 0;
}

}  // namespace

// Parses the options alike for all commands, loads the password, then dispatches. A command runs
// only with its exact number of positional arguments; everything else falls through to Usage().
int main(int argc, char** argv) {
  if (argc < 3) return Usage();
  const std::string command = argv[1];
  std::vector<std::string> positional, parts;
  std::string passwordFile;
  std::uint32_t type = 0x0C, fs = 0, flags = 0;
  std::uint64_t spanSize = 0;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    // Consumes the following argument by advancing the loop's `i`; null when the option is the
    // last one.
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (a == "--part") {
      const char* v = value();
      if (!v) return Usage();
      parts.push_back(v);
    } else if (a == "--type") {
      const char* v = value();
      if (!v) return Usage();
      // Base 0 accepts 0x0C as well as 12; the mask keeps one byte, so 0x107 becomes 0x07.
      type = static_cast<std::uint32_t>(std::strtoul(v, nullptr, 0)) & 0xFF;
    } else if (a == "--fs") {
      const char* v = value();
      if (!v) return Usage();
      fs = static_cast<std::uint32_t>(std::strtoul(v, nullptr, 0));
    } else if (a == "--compress") {
      const char* v = value();
      // A missing value becomes an empty string, which matches no method below and so ends in
      // Usage().
      const std::string m = v ? v : "";
      if (m == "none") flags &= ~0x206u;
      else if (m == "lzs") flags |= PARTSTORE_COMPRESS_A;
      else if (m == "huffman") flags |= PARTSTORE_COMPRESS_B;
      else if (m == "zlib1") flags |= PARTSTORE_COMPRESS_A | PARTSTORE_ZLIB;
      else if (m == "zlib5") flags |= PARTSTORE_COMPRESS_B | PARTSTORE_ZLIB;
      else return Usage();
    } else if (a == "--repair") {
      flags |= PARTSTORE_REPAIR;
    } else if (a == "--verify") {
      flags |= PARTSTORE_VERIFY;
    } else if (a == "--span-size") {
      const char* v = value();
      if (!v) return Usage();
      spanSize = std::strtoull(v, nullptr, 0);
    } else if (a == "--password-file") {
      const char* v = value();
      if (!v) return Usage();
      passwordFile = v;
    } else if (a.rfind("--", 0) == 0) {
      return Usage();
    } else {
      positional.push_back(a);
    }
  }
  Password password;
  if (!passwordFile.empty() && !password.Load(passwordFile)) {
    std::fprintf(stderr, "zkimg: cannot read %s\n", passwordFile.c_str());
    return 2;
  }
  ToolCallback callback(&password);
  if (command == "create" && positional.size() == 1 && !parts.empty())
    return Create(positional[0], parts, type, fs, flags, spanSize, password, &callback);
  if (command == "list" && positional.size() == 1) return List(positional[0], &callback);
  if (command == "extract" && positional.size() == 3)
    return Extract(positional[0], static_cast<std::uint32_t>(std::strtoul(positional[1].c_str(), nullptr, 10)),
                   positional[2], &callback);
  if (command == "verify" && positional.size() == 1) return Verify(positional[0], &callback);
  return Usage();
}
