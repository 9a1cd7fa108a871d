// zkimg: makes, lists, extracts and checks images through the image store library's entry points.
//
//   zkimg create OUT.zki --part SOURCE [--type BYTE] [--fs CODE] [--part SOURCE ...]
//                [--compress MODE] [--repair] [--verify] [--span-size SIZE] [--password-file F]
//   zkimg list IMAGE [--password-file F] [--progress]
//   zkimg extract IMAGE N OUT [--password-file F]
//   zkimg verify IMAGE [--password-file F]
//
// Each source (a file or a block device) is stored as one partition whose blocks are all used.
// --type and --fs belong to the --part they follow. Outputs are written beside their place under a
// temporary name and renamed into place only when complete, so a failed run never destroys the
// file it would have replaced. See Usage() for the exit codes.
#include <fcntl.h>
#include <linux/fs.h>
#include <dirent.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "foundation/error_texts.h"
#include "foundation/format.h"
#include "imagestore/part_record_check.h"
#include "imagestore/part_store.h"
#include "tools/common/size_argument.h"

namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kChunk = 4u << 20;
constexpr std::uint32_t kSectorSize = 512;
constexpr std::uint32_t kSectorsPerBlock = 8;
constexpr std::uint32_t kBlockBytes = kSectorSize * kSectorsPerBlock;
// The longest password the image format keeps, in UTF-16 units.
constexpr std::size_t kMaxPasswordUnits = 64;
// Span files of one image, and the least span: one frame of the stored format.
constexpr std::uint64_t kMaxSpanFiles = 998;
constexpr std::uint64_t kMinSpanSize = 128 * 1024;
constexpr std::uint64_t kDefaultSpanSize = 0x7FFFFFFF;
// Partitions are counted in 32-bit sectors.
constexpr std::uint64_t kMaxSourceBytes = std::uint64_t{0xFFFFFFFF} / kSectorsPerBlock * kBlockBytes;

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// Result codes of the image store that the tool explains.
constexpr std::uint32_t kCorrupt = 1802;
constexpr std::uint32_t kNoPartition = 1801;
constexpr std::uint32_t kBadPassword = 1816;
constexpr std::uint32_t kTargetFull = 1817;
constexpr std::uint32_t kNoCipherLibrary = 1840;

const char kUsage[] =
    "usage: zkimg create OUT.zki --part SOURCE [--type BYTE] [--fs CODE] [--part SOURCE ...]\n"
    "                    [--compress none|lzs|huffman|zlib1|zlib5] [--repair] [--verify]\n"
    "                    [--span-size SIZE] [--password-file FILE] [--progress]\n"
    "       zkimg list IMAGE [--password-file FILE] [--progress]\n"
    "       zkimg extract IMAGE N OUT [--password-file FILE] [--progress]\n"
    "       zkimg verify IMAGE [--password-file FILE] [--progress]\n"
    "       zkimg --help\n"
    "options of every command: --threads N  work on at most N threads (default: every core;\n"
    "                          ZK_THREADS in the environment bounds it too)\n"
    "\n"
    "create   stores each SOURCE (a file or a block device) as one partition of OUT.zki.\n"
    "         --type BYTE  partition type byte (1..255, decimal or 0x..; not 0x05, 0x0F or 0x3C) of the\n"
    "                      --part before it;\n"
    "                      default: from the file system found, else 0x0C\n"
    "         --fs CODE    file-system code (0..17) of the --part before it; default: the one found\n"
    "                      in its boot sector or superblock: 1 FAT12/16, 15 FAT32, 4 NTFS, 7 HPFS,\n"
    "                      9 ext2/3/4, 12 Linux swap; 0 (not detected) otherwise. The server sends\n"
    "                      only partitions of a file system it knows.\n"
    "         --span-size  largest span file (OUT.zki, OUT.002, ...), bytes or with K, M, G or T\n"
    "                      (1024-based); at least 128K; default 2G less one byte\n"
    "         --password-file FILE  first line of FILE is the password (1 to 64 characters);\n"
    "                      uncompressed images are encrypted with it, compressed images only carry\n"
    "                      a password check (their data is not encrypted)\n"
    "list     one line per partition, numbered from 1 as zkengine image --part takes them, once every\n"
    "         frame of every partition's data has been read and checked;\n"
    "extract  writes partition N (from 1, as list numbers them) to OUT;\n"
    "verify   reads every frame and checks it.\n"
    "--progress shows percent, MB/s and time left on stderr (shown anyway when stderr is a terminal).\n"
    "\n"
    "exit codes: 0 done, 1 the work failed (the reason is on stderr), 2 bad command line\n";

int Usage(const char* problem = nullptr) {
  if (problem)
    std::fprintf(stderr, "zkimg: %s (zkimg --help shows the usage)\n", problem);
  else
    std::fputs(kUsage, stderr);
  return kExitUsage;
}

std::string Hint(std::uint32_t code) {
  switch (code) {
    case kBadPassword: return "give the image's password with --password-file";
    case kCorrupt: return "the image is damaged; an image made with --repair can mend small damage";
    case kTargetFull: return "free space on the target's file system";
    case kNoCipherLibrary:
      return "a password-scrambled image needs libcrypto.so.3: install it (Debian package libssl3)";
    default: return {};
  }
}

// "error 1802 (text): what to do".
std::string Explain(std::uint32_t code) {
  std::string text = "error " + std::to_string(code);
  const std::string_view known = zk::ErrorTextUtf8(code);
  if (!known.empty()) text += " (" + std::string(known) + ")";
  const std::string hint = Hint(code);
  if (!hint.empty()) text += ": " + hint;
  return text;
}

int Fail(const std::string& what, std::uint32_t code) {
  std::fprintf(stderr, "zkimg: %s: %s\n", what.c_str(), Explain(code).c_str());
  return kExitFailed;
}

int FailText(const std::string& text) {
  std::fprintf(stderr, "zkimg: %s\n", text.c_str());
  return kExitFailed;
}

// ---- numbers on the command line ----

// A whole number: decimal, or hexadecimal after 0x. Nothing else, no sign.
std::optional<std::uint64_t> ParseNumber(std::string_view text, bool allowHex) {
  int base = 10;
  if (allowHex && text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    int digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else return std::nullopt;
    if (value > (UINT64_MAX - static_cast<std::uint64_t>(digit)) / static_cast<std::uint64_t>(base)) return std::nullopt;
    value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
  }
  return value;
}

// ---- progress on stderr ----

class Progress {
 public:
  Progress(const char* what, std::uint64_t total, bool show) : what_(what), total_(total), show_(show) {}
  ~Progress() { Finish(); }
  void Update(std::uint64_t done) {
    if (!show_) return;
    const auto now = Clock::now();
    if (now - last_ < std::chrono::milliseconds(500) && done < total_) return;
    last_ = now;
    const double seconds = std::chrono::duration<double>(now - begun_).count();
    const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0;
    const int percent = total_ ? static_cast<int>(done * 100 / total_) : 100;
    char left[32] = "--:--";
    if (rate > 0 && total_ >= done) {
      const auto s = static_cast<unsigned long long>(static_cast<double>(total_ - done) / rate);
      std::snprintf(left, sizeof left, "%llu:%02llu", s / 60, s % 60);
    }
    std::fprintf(stderr, "\rzkimg: %s %3d%%  %.1f MB/s  %s left   ", what_, percent, rate / 1e6, left);
    std::fflush(stderr);
    drawn_ = true;
  }
  void Finish() {
    if (drawn_) std::fputc('\n', stderr);
    drawn_ = false;
  }

 private:
  using Clock = std::chrono::steady_clock;
  const char* what_;
  std::uint64_t total_;
  bool show_;
  bool drawn_ = false;
  Clock::time_point begun_ = Clock::now();
  Clock::time_point last_{};
};

// ---- the password ----

// The password of an image: the first line of a file, UTF-8, as UTF-16. Never printed.
class Password {
 public:
  // Empty on success, else what is wrong.
  std::string Load(const std::string& file) {
    FILE* f = std::fopen(file.c_str(), "rb");
    if (!f) return "cannot read the password file " + file + ": " + std::strerror(errno);
    char line[1024];
    const std::size_t n = std::fread(line, 1, sizeof(line) - 1, f);
    std::fclose(f);
    std::size_t end = 0;
    while (end < n && line[end] != '\n' && line[end] != '\r') ++end;
    std::u16string wide = zk::Utf8ToUtf16(std::string_view(line, end));
    units_.assign(wide.begin(), wide.end());
    explicit_bzero(wide.data(), wide.size() * sizeof(char16_t));
    explicit_bzero(line, sizeof(line));
    if (units_.empty()) return "the password file " + file + " holds no password on its first line";
    if (units_.size() > kMaxPasswordUnits)
      return "the password in " + file + " is longer than " + std::to_string(kMaxPasswordUnits) +
             " characters, the most an image keeps";
    units_.push_back(0);
    return {};
  }
  ~Password() {
    if (!units_.empty()) explicit_bzero(units_.data(), units_.size() * sizeof(char16_t));
  }
  const char16_t* Text() const { return units_.empty() ? nullptr : units_.data(); }

 private:
  std::vector<char16_t> units_;
};

class ToolCallback final : public QuietMediaCallback {
 public:
  ToolCallback(const Password* password, bool progress) : password_(password), progress_(progress) {}
  std::uint32_t ConfirmOverwriteFile(const char*) override { return 1; }  // outputs go to a fresh folder
  std::uint32_t PromptPassword(ImagePasswordSink* sink) override {
    if (!password_ || !password_->Text()) {
      std::fprintf(stderr, "zkimg: the image is password-protected: give its password with --password-file\n");
      return 0;
    }
    return sink->SetPassword(password_->Text()) & 0xFF;
  }
  std::uint32_t OnVerifyBegin() override {
    verify_.reset();
    return 1;
  }
  // The check reports its data in units of 256 bytes.
  std::uint32_t OnVerifyProgress(std::uint32_t total, std::uint32_t done) override {
    if (!verify_) verify_ = std::make_unique<Progress>("verify", std::uint64_t{total} * 256, progress_);
    verify_->Update(std::uint64_t{done} * 256);
    return 1;
  }
  std::uint32_t OnVerifyEnd() override {
    verify_.reset();
    return 1;
  }

 private:
  const Password* password_;
  bool progress_;
  std::unique_ptr<Progress> verify_;
};

struct Releaser {
  void operator()(PartStore* s) const {
    if (s) s->Release();
  }
};
using StoreRef = std::unique_ptr<PartStore, Releaser>;

// ---- files ----

struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId&) const = default;
};

std::optional<FileId> IdOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

// The span files of an image as they exist now: IMAGE, then IMAGE's name with .002, .003, ...
std::vector<std::string> ExistingSpans(const std::string& image) {
  std::vector<std::string> spans;
  if (!IdOf(image)) return spans;
  spans.push_back(image);
  const fs::path base(image);
  for (unsigned n = 2; n <= kMaxSpanFiles; ++n) {
    char ext[8];
    std::snprintf(ext, sizeof ext, ".%03u", n);
    const std::string span = fs::path(base).replace_extension(ext).string();
    if (!IdOf(span)) break;
    spans.push_back(span);
  }
  return spans;
}

std::string FolderOf(const std::string& path) {
  const fs::path parent = fs::path(path).parent_path();
  return parent.empty() ? "." : parent.string();
}

mode_t CreationMode() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

// ---- temporary files ----
//
// The work of create (a folder) and of extract (a file) is done under a hidden name beside the
// target and moved into place when complete. Each is locked (flock) while its run lasts and
// removed on every exit: a normal one, a failure, or an interrupting signal, which a thread of its
// own takes. What a run that could not clean up (killed outright, power lost) left behind, no
// process holds locked; the next run beside it removes it.

std::mutex g_tempMutex;
std::vector<std::string> g_tempPaths;

// Makes the hidden work from the pattern (a folder, or a file opened for writing) and locks it;
// it is on the list before a signal can find it missing. Answers the descriptor that holds the
// lock (-1 when nothing was made); the pattern becomes the name.
int MakeTemp(std::string* pattern, bool folder) {
  std::lock_guard<std::mutex> lock(g_tempMutex);
  int fd = -1;
  if (folder) {
    if (::mkdtemp(pattern->data())) {
      fd = ::open(pattern->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) ::rmdir(pattern->c_str());
    }
  } else {
    fd = ::mkostemp(pattern->data(), O_CLOEXEC);
  }
  if (fd < 0) return -1;
  ::flock(fd, LOCK_EX);
  g_tempPaths.push_back(*pattern);
  return fd;
}

void ForgetTemp(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_tempMutex);
  for (auto it = g_tempPaths.begin(); it != g_tempPaths.end(); ++it)
    if (*it == path) {
      g_tempPaths.erase(it);
      return;
    }
}

// Names of our hidden work: ".zkimg-XXXXXX" (create) and ".NAME.zkimg-XXXXXX" (extract).
bool IsWorkName(const std::string& name) {
  const std::string tag = ".zkimg-";
  const std::size_t at = name.rfind(tag);
  return !name.empty() && name[0] == '.' && at != std::string::npos && name.size() == at + tag.size() + 6 &&
         (at == 0 || at > 1);
}

// Removes work left beside `target` by runs that are gone: what no running process holds locked.
void RemoveStaleWork(const std::string& target) {
  const std::string folder = FolderOf(target);
  DIR* d = ::opendir(folder.c_str());
  if (!d) return;
  std::vector<std::string> stale;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (!IsWorkName(name)) continue;
    const std::string path = folder + "/" + name;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) stale.push_back(path);
    ::close(fd);
  }
  ::closedir(d);
  for (const std::string& path : stale) {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
}

// Takes SIGINT, SIGTERM, SIGHUP and SIGQUIT for the whole program (every thread blocks them from
// the start), removes the work under way and ends the program as the signal would have.
void StartSignalThread() {
  static sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&set, sig);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([] {
    int sig = 0;
    while (::sigwait(&set, &sig) != 0) {
    }
    {
      std::lock_guard<std::mutex> lock(g_tempMutex);
      for (const std::string& path : g_tempPaths) {
        std::error_code ec;
        fs::remove_all(path, ec);
      }
    }
    std::fputs("\nzkimg: interrupted; the unfinished output was removed\n", stderr);
    std::signal(sig, SIG_DFL);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(sig);
    ::_exit(128 + sig);
  }).detach();
}

// A folder beside the target, locked while it lives and removed with everything in it.
class TempFolder {
 public:
  explicit TempFolder(const std::string& beside) {
    RemoveStaleWork(beside);
    std::string pattern = FolderOf(beside) + "/.zkimg-XXXXXX";
    lock_ = MakeTemp(&pattern, true);
    if (lock_ >= 0) path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ec;
    if (!path_.empty()) {
      fs::remove_all(path_, ec);
      ForgetTemp(path_);
    }
    if (lock_ >= 0) ::close(lock_);
  }
  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int lock_ = -1;
};

// ---- sources ----

struct Source {
  std::string path;
  std::optional<std::uint32_t> type;
  std::optional<std::uint32_t> fs;
};

struct OpenSource {
  int fd = -1;
  std::uint64_t size = 0;
  FileId id;
};

// Opens a source and finds its size: the file's, or the block device's. An empty or unreadable
// source is an error (message in *why).
bool OpenSourceFile(const std::string& path, OpenSource* out, std::string* why) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    *why = "cannot read " + path + ": " + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return false;
  }
  std::uint64_t size = 0;
  if (S_ISBLK(st.st_mode)) {
    if (::ioctl(fd, BLKGETSIZE64, &size) != 0) {
      *why = "cannot find the size of the block device " + path + ": " + std::strerror(errno);
      ::close(fd);
      return false;
    }
  } else if (S_ISREG(st.st_mode)) {
    size = static_cast<std::uint64_t>(st.st_size);
  } else {
    *why = path + " is neither a file nor a block device";
    ::close(fd);
    return false;
  }
  if (size == 0) {
    *why = path + " is empty: there is nothing to store";
    ::close(fd);
    return false;
  }
  if (size > kMaxSourceBytes) {
    *why = path + " is larger than a partition of an image can be (2 TiB)";
    ::close(fd);
    return false;
  }
  // One byte must come: a device that reports a size but cannot be read fails here, not later.
  char probe;
  if (::pread(fd, &probe, 1, 0) != 1) {
    *why = "cannot read " + path + ": " + std::strerror(errno);
    ::close(fd);
    return false;
  }
  out->fd = fd;
  out->size = size;
  out->id = FileId{st.st_dev, st.st_ino};
  return true;
}

// The file-system code and a fitting type byte, found as the engine finds them: the boot sector
// (FAT, NTFS, HPFS), the ext2 superblock, the swap signature. {0, 0} when none is found.
struct Found {
  std::uint32_t fs = 0;
  std::uint32_t type = 0;
};

std::uint16_t Le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t Le32(const std::uint8_t* p) { return Le16(p) | std::uint32_t{Le16(p + 2)} << 16; }

// A FAT volume's cluster size and first data sector, which its partition record carries: a restore
// that moves or resizes the volume works in its clusters. From the boot sector, when its values
// hold together within the source's sectors.
struct FAT_GEOMETRY {
  std::uint32_t sectorsPerCluster = 0;
  std::uint32_t firstDataSector = 0;
};

std::optional<FAT_GEOMETRY> ReadFatGeometry(int fd, std::uint64_t sectors) {
  std::uint8_t boot[512];
  if (::pread(fd, boot, sizeof boot, 0) != static_cast<ssize_t>(sizeof boot)) return std::nullopt;
  const std::uint32_t bytesPerSector = Le16(boot + 11), perCluster = boot[13], reserved = Le16(boot + 14);
  const std::uint32_t fats = boot[16], rootEntries = Le16(boot + 17);
  const std::uint32_t fatSectors = Le16(boot + 22) ? Le16(boot + 22) : Le32(boot + 36);
  if (bytesPerSector != kSectorSize || perCluster == 0 || (perCluster & (perCluster - 1)) != 0 || reserved == 0 ||
      fats == 0 || fats > 2 || fatSectors == 0)
    return std::nullopt;
  const std::uint64_t dataStart =
      reserved + std::uint64_t{fats} * fatSectors + (std::uint64_t{rootEntries} * 32 + kSectorSize - 1) / kSectorSize;
  if (dataStart >= sectors) return std::nullopt;
  return FAT_GEOMETRY{perCluster, static_cast<std::uint32_t>(dataStart)};
}

bool IsFatCode(std::uint32_t fs) { return fs == 1 || fs == 15; }

Found Recognise(int fd, std::uint64_t size) {
  std::uint8_t head[4096] = {};
  const ssize_t n = ::pread(fd, head, sizeof head, 0);
  if (n < 512) return {};
  const bool signed55AA = Le16(head + 510) == 0xAA55;
  if (signed55AA && std::memcmp(head + 3, "NTFS    ", 8) == 0) return {4, 0x07};
  if (signed55AA && Le16(head + 22) == 0 && std::memcmp(head + 82, "FAT32   ", 8) == 0) return {15, 0x0C};
  if (signed55AA && (head[38] == 0x29 || head[38] == 0x28)) {
    if (std::memcmp(head + 54, "FAT12", 5) == 0) return {1, 0x01};
    if (std::memcmp(head + 54, "FAT", 3) == 0) return {1, size < 32u * 1024 * 1024 ? 0x04u : 0x06u};
    if (std::memcmp(head + 54, "HPFS", 4) == 0) return {7, 0x07};
  }
  if (n >= 1082 && Le16(head + 1024 + 56) == 0xEF53) return {9, 0x83};
  if (n >= 4096 && (std::memcmp(head + 4086, "SWAPSPACE2", 10) == 0 || std::memcmp(head + 4086, "SWAP-SPACE", 10) == 0))
    return {12, 0x82};
  return {};
}

// ---- create ----

struct CreateOptions {
  std::string out;
  std::vector<Source> sources;
  std::uint32_t flags = 0;
  std::uint64_t spanSize = 0;
  bool progress = false;
};

bool ReadFull(int fd, std::uint8_t* buffer, std::size_t want, std::size_t* got) {
  *got = 0;
  while (*got < want) {
    const ssize_t n = ::read(fd, buffer + *got, want - *got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    *got += static_cast<std::size_t>(n);
  }
  return true;
}

int Create(const CreateOptions& o, const Password& password, ToolCallback* callback) {
  // Every source opens before anything is written; none may be the output or one of its spans.
  std::vector<OpenSource> opened;
  struct Closer {
    std::vector<OpenSource>& files;
    ~Closer() {
      for (auto& f : files) ::close(f.fd);
    }
  } closer{opened};
  const std::vector<std::string> oldSpans = ExistingSpans(o.out);
  std::uint64_t total = 0;
  for (const Source& s : o.sources) {
    OpenSource f;
    std::string why;
    if (!OpenSourceFile(s.path, &f, &why)) return FailText(why);
    opened.push_back(f);
    for (const std::string& span : oldSpans)
      if (IdOf(span) == f.id)
        return FailText("the output " + o.out + " is the source " + s.path + " (or one of its span files): refused");
    total += f.size;
  }
  const std::uint64_t span = o.spanSize ? o.spanSize : kDefaultSpanSize;
  if (!(o.flags & 0x206u) && (total + span - 1) / span > kMaxSpanFiles)
    return FailText("the image would need more than " + std::to_string(kMaxSpanFiles) +
                    " span files of " + std::to_string(span) + " bytes: give a larger --span-size");

  TempFolder temp(o.out);
  if (!temp.ok()) return FailText("cannot make a temporary folder beside " + o.out + ": " + std::strerror(errno));
  const std::string leaf = fs::path(o.out).filename().string();
  const std::string work = temp.path() + "/" + leaf;

  int error = 0;
  StoreRef store(PartStoreCreateNew(work.c_str(), password.Text(), static_cast<std::uint32_t>(o.spanSize),
                                    static_cast<std::uint32_t>(o.spanSize >> 32), o.flags, callback, &error));
  if (!store) return Fail("cannot create " + o.out, static_cast<std::uint32_t>(error));
  std::vector<std::uint8_t> buffer(kChunk), spare(kChunk);
  Progress progress("create", total, o.progress);
  std::uint64_t stored = 0;
  for (std::size_t k = 0; k < o.sources.size(); ++k) {
    const Source& s = o.sources[k];
    const OpenSource& f = opened[k];
    ::posix_fadvise(f.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    const std::uint32_t blocks = static_cast<std::uint32_t>((f.size + kBlockBytes - 1) / kBlockBytes);
    const auto sectors = static_cast<std::uint32_t>((f.size + kSectorSize - 1) / kSectorSize);
    Found found = Recognise(f.fd, f.size);
    std::optional<FAT_GEOMETRY> fat;
    if (IsFatCode(s.fs ? *s.fs : found.fs)) {
      fat = ReadFatGeometry(f.fd, sectors);
      if (!fat && s.fs) {
        progress.Finish();
        store->Discard();
        return FailText(s.path + ": its boot sector gives no FAT cluster size and data start that fit its " +
                        std::to_string(sectors) + " sectors, so it cannot be stored as FAT (--fs " +
                        std::to_string(*s.fs) + "); give --fs 0 to store it as plain data");
      }
      if (!fat) found = {};
    }
    const std::uint32_t fsCode = s.fs ? *s.fs : found.fs;
    const std::uint32_t type = s.type ? *s.type : found.type ? found.type : 0x0C;
    if (!s.fs && found.fs == 0)
      std::fprintf(stderr, "zkimg: no file system recognised in %s: stored with code 0 (give --fs CODE)\n",
                   s.path.c_str());
    int index = 0;
    std::uint32_t r = store->AddPartition(&index);
    if (r == 0) {
      store->SetPartitionType(type);
      store->SetFileSystemType(fsCode);
      store->SetSectorSize(kSectorSize);
      store->SetSectorsPerBlock(kSectorsPerBlock);
      store->SetTotalSectors(sectors);
      if (fat) {
        store->SetFatParam1(fat->sectorsPerCluster);
        store->SetFatParam2(fat->firstDataSector);
      }
      store->SetMinimumSectors(sectors);
      store->SetBlockCount(blocks);
      store->SetUsedBlockCount(blocks);
      store->SetDriveLetter('*');
      const std::string label = fs::path(s.path).filename().string();
      store->SetPartLabel(label.c_str());
      r = store->CreateUbmapStream();
    }
    if (r == 0) {
      std::vector<std::uint8_t> bitmap((blocks + 7) / 8, 0xFF);
      if (blocks % 8) bitmap.back() = static_cast<std::uint8_t>((1u << (blocks % 8)) - 1);
      r = store->WriteDataStream(bitmap.data(), static_cast<std::uint32_t>(bitmap.size()));
    }
    if (r == 0) r = store->CreateUdataStream();
    // The data stream holds every used block whole: the last one is padded with zeros. The next
    // chunk is read on another thread while this one goes into the image.
    const std::uint64_t streamBytes = std::uint64_t{blocks} * kBlockBytes;
    struct Chunk {
      std::size_t want = 0, fromSource = 0, got = 0;
      bool ok = true;
      int error = 0;
    };
    auto readChunk = [&f](std::uint64_t at, std::uint64_t streamBytes, std::uint8_t* into) {
      Chunk c;
      c.want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, streamBytes - at));
      c.fromSource = at < f.size ? static_cast<std::size_t>(std::min<std::uint64_t>(c.want, f.size - at)) : 0;
      if (c.fromSource && !ReadFull(f.fd, into, c.fromSource, &c.got)) {
        c.ok = false;
        c.error = errno;
      }
      if (c.ok) std::memset(into + c.got, 0, c.want - c.got);
      return c;
    };
    std::uint8_t* chunks[2] = {buffer.data(), spare.data()};
    std::future<Chunk> ahead;
    if (r == 0 && streamBytes > 0) ahead = std::async(std::launch::async, readChunk, 0, streamBytes, chunks[0]);
    for (std::uint64_t done = 0, turn = 0; r == 0 && done < streamBytes; ++turn) {
      const Chunk c = ahead.get();
      std::uint8_t* data = chunks[turn % 2];
      if (!c.ok) {
        progress.Finish();
        store->Discard();
        return FailText("cannot read " + s.path + ": " + std::strerror(c.error));
      }
      if (c.got != c.fromSource) {
        progress.Finish();
        store->Discard();
        return FailText("cannot read " + s.path + ": it ended early (did it change while being stored?)");
      }
      if (done + c.want < streamBytes)
        ahead = std::async(std::launch::async, readChunk, done + c.want, streamBytes, chunks[(turn + 1) % 2]);
      r = store->WriteDataStream(data, static_cast<std::uint32_t>(c.want));
      done += c.want;
      stored += c.fromSource;
      progress.Update(stored);
    }
    // A read still under way ends before its buffer goes.
    if (ahead.valid()) ahead.wait();
    if (r == 0) r = store->ClosePartition();
    if (r != 0) {
      progress.Finish();
      store->Discard();
      if (r == kTargetFull && o.spanSize && (total + o.spanSize - 1) / o.spanSize > kMaxSpanFiles)
        return FailText("cannot write " + o.out + ": more than " + std::to_string(kMaxSpanFiles) +
                        " span files would be needed: give a larger --span-size");
      return Fail("cannot write " + o.out, r);
    }
  }
  progress.Finish();
  const std::uint32_t r = store->Close();
  store.reset();
  if (r != 0) return Fail("cannot finish " + o.out, r);

  // Into place: every new span, then old spans past the new set go (they belonged to the image
  // replaced).
  const std::vector<std::string> made = ExistingSpans(work);
  for (const std::string& m : made) {
    const std::string target = FolderOf(o.out) + "/" + fs::path(m).filename().string();
    if (::rename(m.c_str(), target.c_str()) != 0)
      return FailText("cannot move the finished image into place as " + target + ": " + std::strerror(errno));
  }
  for (std::size_t k = made.size(); k < oldSpans.size(); ++k) ::unlink(oldSpans[k].c_str());
  return kExitOk;
}

// ---- reading ----

StoreRef OpenImage(const std::string& image, ToolCallback* callback, int* code) {
  return StoreRef(PartStoreOpenReadOnly(image.c_str(), callback, code));
}

// Every partition's record and streams pass the record check, then every frame of its data is
// read through with the frame checks, as a restore reads it: what list shows, the other readers
// take. The lines are printed only when every partition has passed.
int List(const std::string& image, ToolCallback* callback, bool showProgress) {
  int error = 0;
  StoreRef store = OpenImage(image, callback, &error);
  if (!store) return Fail("cannot open " + image, static_cast<std::uint32_t>(error));
  const std::uint32_t count = store->GetPartitionCount();
  if (count == 0) return Fail(image + " holds no partition", kCorrupt);
  std::vector<std::string> lines;
  std::uint64_t total = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t r = store->OpenPartition(i);
    if (r != 0) return Fail("bad partition record " + std::to_string(i + 1) + " in " + image, r);
    char why[256] = {};
    r = PartStoreCheckPartition(store.get(), why, sizeof why);
    if (r != 0) {
      if (why[0]) std::fprintf(stderr, "zkimg: partition %u of %s does not hold together: %s\n", i + 1, image.c_str(), why);
      return Fail("bad partition record " + std::to_string(i + 1) + " in " + image, r);
    }
    char label[256];
    store->GetPartLabel(label, sizeof(label));
    char line[512];
    std::snprintf(line, sizeof line, "%u type=0x%02X fs=%u sectors=%u sector-size=%u blocks=%u used=%u label=%s\n",
                  i + 1, store->GetPartitionType(), store->GetFileSystemType(), store->GetTotalSectors(),
                  store->GetSectorSize(), store->GetBlockCount(), store->GetUsedBlockCount(), label);
    lines.push_back(line);
    total += std::uint64_t{store->GetUsedBlockCount()} * store->GetSectorsPerBlock() * store->GetSectorSize();
  }
  struct READ_PROGRESS {
    Progress bar;
    std::uint64_t before = 0;  // the data of the partitions read already
  } progress{Progress("list", total, showProgress)};
  const PART_READ_PROGRESS tell = [](void* context, std::uint64_t done, std::uint64_t) {
    auto* p = static_cast<READ_PROGRESS*>(context);
    p->bar.Update(p->before + done);
  };
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t r = store->OpenPartition(i);
    char why[256] = {};
    if (r == 0) r = PartStoreReadPartitionData(store.get(), tell, &progress, why, sizeof why);
    if (r != 0) {
      progress.bar.Finish();
      if (why[0]) std::fprintf(stderr, "zkimg: partition %u of %s cannot be read: %s\n", i + 1, image.c_str(), why);
      return Fail("cannot read partition " + std::to_string(i + 1) + " of " + image, r);
    }
    progress.before += std::uint64_t{store->GetUsedBlockCount()} * store->GetSectorsPerBlock() * store->GetSectorSize();
  }
  progress.bar.Finish();
  if (!store->IsNativeFormat())
    std::printf("older image format, read only; its password is an access check that protects nothing\n");
  for (const std::string& line : lines) std::fputs(line.c_str(), stdout);
  return kExitOk;
}

// The stored record and streams of the open partition, checked by the image store's one record
// check (the engine applies the same before a restore), its used-block map read, and the data
// stream left open to read.
struct STORED_PARTITION {
  std::uint64_t partitionBytes = 0;
  std::uint64_t blockBytes = 0;
  std::uint32_t blocks = 0;
  std::vector<std::uint8_t> map;  // bit b of byte b / 8: block b is stored
  std::uint64_t dataBytes = 0;
  bool Used(std::uint32_t b) const { return (map[b / 8] >> (b % 8)) & 1; }
};

std::uint32_t CheckStoredPartition(PartStore* store, STORED_PARTITION* p, std::string* why) {
  char text[256] = {};
  if (std::uint32_t r = PartStoreCheckPartition(store, text, sizeof text)) {
    *why = text;
    return r;
  }
  p->partitionBytes = std::uint64_t{store->GetTotalSectors()} * store->GetSectorSize();
  p->blockBytes = std::uint64_t{store->GetSectorsPerBlock()} * store->GetSectorSize();
  p->blocks = store->GetBlockCount();
  // The check found the map whole and as long as the blocks: it is read once more to place them.
  store->GotoPartitionSpan();
  std::uint64_t length = 0;
  if (std::uint32_t r = store->OpenUbmapStream(&length)) return r;
  const std::uint64_t mapBytes = (std::uint64_t{p->blocks} + 7) / 8;
  p->map.assign(static_cast<std::size_t>((mapBytes + 3) / 4 * 4), 0);
  for (std::uint64_t done = 0; done < mapBytes;) {
    std::uint32_t got = 0;
    const auto want = static_cast<std::uint32_t>(std::min<std::uint64_t>(p->map.size() - done, 0x40000000));
    const std::uint32_t r = store->ReadDataStream(p->map.data() + done, want, &got);
    if (r != 0 || got == 0 || got > want) {
      store->CloseDataStream();
      return r != 0 ? r : kCorrupt;
    }
    done += got;
  }
  store->CloseDataStream();
  return store->OpenUdataStream(&p->dataBytes);
}

int Extract(const std::string& image, const std::string& indexText, const std::string& out, ToolCallback* callback,
            bool showProgress) {
  // Partitions count from 1, as list shows them.
  const auto number = ParseNumber(indexText, false);
  if (!number || *number == 0 || *number > 0xFFFFFFFFu)
    return Usage(("the partition number counts from 1 as zkimg list shows it: " + indexText).c_str());
  const std::uint64_t index = *number - 1;
  // The output may not be the image or one of its span files.
  const auto outId = IdOf(out);
  if (outId)
    for (const std::string& span : ExistingSpans(image))
      if (IdOf(span) == outId) return FailText("the output " + out + " is the image " + image + " itself: refused");

  int error = 0;
  StoreRef store = OpenImage(image, callback, &error);
  if (!store) return Fail("cannot open " + image, static_cast<std::uint32_t>(error));
  const std::uint32_t count = store->GetPartitionCount();
  if (index >= count)
    return FailText("the image " + image + " has no partition " + indexText + ": it has " + std::to_string(count) +
                    (count ? " (1 to " + std::to_string(count) + ")" : ""));
  std::uint32_t r = store->OpenPartition(static_cast<std::uint32_t>(index));
  if (r != 0) return Fail("cannot read partition " + indexText + " of " + image, r);
  STORED_PARTITION stored;
  std::string why;
  r = CheckStoredPartition(store.get(), &stored, &why);
  if (r != 0) {
    if (!why.empty()) std::fprintf(stderr, "zkimg: partition %s of %s does not hold together: %s\n", indexText.c_str(),
                                   image.c_str(), why.c_str());
    return Fail("cannot read partition " + indexText + " of " + image, r);
  }
  // The output is the partition: as long as its record says, every stored block at its own place
  // and the blocks the image left out empty (holes in a file, zeros on a device).
  const std::uint64_t size = stored.partitionBytes;

  // A device or other special file is written in place; a file goes through a temporary file.
  struct stat st;
  const bool special = ::stat(out.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
  std::string work = out;
  int fd;
  if (special) {
    fd = ::open(out.c_str(), O_WRONLY | O_CLOEXEC);
  } else {
    RemoveStaleWork(out);
    work = FolderOf(out) + "/." + fs::path(out).filename().string() + ".zkimg-XXXXXX";
    fd = MakeTemp(&work, false);
    if (fd >= 0) ::fchmod(fd, CreationMode());
  }
  // The temporary file is forgotten once it is gone or in place.
  struct FORGET {
    const std::string& path;
    bool special;
    ~FORGET() {
      if (!special) ForgetTemp(path);
    }
  } forget{work, special};
  if (fd < 0) return FailText("cannot create " + out + ": " + std::strerror(errno));
  auto abandon = [&](const std::string& text) {
    ::close(fd);
    if (!special) ::unlink(work.c_str());  // never leave wrong or partial data behind
    return FailText(text);
  };
  // A piece of output: bytes at an offset of the partition.
  struct PIECE {
    std::uint64_t at;
    std::size_t offset, length;  // in the chunk's buffer
    bool zeros;                  // a gap on a device: zeros, no buffer
  };
  std::vector<std::uint8_t> zeros;
  // Each chunk is written on another thread while the next one is decoded.
  auto writeChunk = [fd, &zeros](const std::uint8_t* data, std::vector<PIECE> pieces) -> int {
    for (const PIECE& p : pieces) {
      for (std::size_t written = 0; written < p.length;) {
        const std::uint8_t* from = p.zeros ? zeros.data() : data + p.offset + written;
        const std::size_t want = p.zeros ? std::min(p.length - written, zeros.size()) : p.length - written;
        const ssize_t n = ::pwrite(fd, from, want, static_cast<off_t>(p.at + written));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n < 0 ? errno : ENOSPC;
        written += static_cast<std::size_t>(n);
      }
    }
    return 0;
  };
  // A file gets its length first, with holes where nothing is stored.
  if (!special && ::ftruncate(fd, static_cast<off_t>(size)) != 0)
    return abandon("cannot write " + out + ": " + std::strerror(errno));
  if (special) zeros.assign(kChunk, 0);
  std::vector<std::uint8_t> buffers[2] = {std::vector<std::uint8_t>(kChunk), std::vector<std::uint8_t>(kChunk)};
  std::future<int> behind;
  auto writeError = [&]() { return behind.valid() ? behind.get() : 0; };
  Progress progress("extract", size, showProgress);
  const std::uint64_t blockBytes = stored.blockBytes;
  // Walks the map along the stream: `next` is the stored block the stream is in (or comes to
  // next), `read` the stream bytes taken so far; a read may end inside a block.
  std::uint32_t next = 0;
  std::uint64_t read = 0;
  for (std::uint64_t turn = 0; read < stored.dataBytes; ++turn) {
    std::vector<std::uint8_t>& buffer = buffers[turn % 2];
    std::uint32_t got = 0;
    const auto want = static_cast<std::uint32_t>(std::min<std::uint64_t>(kChunk, stored.dataBytes - read));
    r = store->ReadDataStream(buffer.data(), want, &got);
    if (r != 0 || got == 0 || got > want) {
      progress.Finish();
      writeError();
      return abandon("cannot read the data of " + image + ": " + Explain(r != 0 ? r : kCorrupt));
    }
    if (const int e = writeError()) {
      progress.Finish();
      return abandon("cannot write " + out + ": " + std::strerror(e));
    }
    // The pieces of this chunk: the gaps before each stored run (zeros on a device) and the runs.
    std::vector<PIECE> pieces;
    std::size_t offset = 0;
    while (offset < got) {
      const std::uint64_t inBlock = read % blockBytes;
      if (inBlock == 0) {
        const std::uint32_t from = next;
        while (next < stored.blocks && !stored.Used(next)) ++next;
        if (next >= stored.blocks) break;  // the check counted the map's bits: never here
        if (special && next > from) {
          const std::uint64_t gapAt = std::uint64_t{from} * blockBytes;
          const std::uint64_t gapEnd = std::min(std::uint64_t{next} * blockBytes, size);
          if (gapEnd > gapAt) pieces.push_back({gapAt, 0, static_cast<std::size_t>(gapEnd - gapAt), true});
        }
      }
      const std::uint64_t at = std::uint64_t{next} * blockBytes + inBlock;
      const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(blockBytes - inBlock, got - offset));
      // The stream pads the last block to its whole size; the partition ends where its record says.
      const std::size_t kept = at >= size ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(take, size - at));
      if (kept) {
        if (!pieces.empty() && !pieces.back().zeros && pieces.back().at + pieces.back().length == at &&
            pieces.back().offset + pieces.back().length == offset)
          pieces.back().length += kept;
        else
          pieces.push_back({at, offset, kept, false});
      }
      offset += take;
      read += take;
      if (read % blockBytes == 0) ++next;
    }
    if (offset < got) {
      progress.Finish();
      return abandon("cannot read the data of " + image + ": " + Explain(kCorrupt));
    }
    behind = std::async(std::launch::async, writeChunk, buffer.data(), std::move(pieces));
    progress.Update(std::min<std::uint64_t>(std::uint64_t{next} * blockBytes, size));
  }
  // Zeros behind the last stored block on a device.
  if (special && std::uint64_t{next} * blockBytes < size) {
    if (const int e = writeError()) {
      progress.Finish();
      return abandon("cannot write " + out + ": " + std::strerror(e));
    }
    const std::uint64_t at = std::uint64_t{next} * blockBytes;
    if (const int e = writeChunk(nullptr, {{at, 0, static_cast<std::size_t>(size - at), true}})) {
      progress.Finish();
      return abandon("cannot write " + out + ": " + std::strerror(e));
    }
  }
  // The stream is whole: nothing may follow the used blocks it promised.
  std::uint32_t extra = 0;
  std::uint8_t probe[1];
  const std::uint32_t tail = store->ReadDataStream(probe, sizeof(probe), &extra);
  if (tail != 0 || extra != 0) {
    progress.Finish();
    writeError();
    return abandon("cannot read the data of " + image + ": " + Explain(tail != 0 ? tail : kCorrupt));
  }
  if (const int e = writeError()) {
    progress.Finish();
    return abandon("cannot write " + out + ": " + std::strerror(e));
  }
  progress.Finish();
  if (::fsync(fd) != 0 && !special) return abandon("cannot write " + out + ": " + std::strerror(errno));
  if (::close(fd) != 0) {
    if (!special) ::unlink(work.c_str());
    return FailText("cannot write " + out + ": " + std::strerror(errno));
  }
  if (!special && ::rename(work.c_str(), out.c_str()) != 0) {
    ::unlink(work.c_str());
    return FailText("cannot move the extracted data into place as " + out + ": " + std::strerror(errno));
  }
  return kExitOk;
}

int Verify(const std::string& image, ToolCallback* callback) {
  // Every record passes the check that every reader applies before the frames are read.
  {
    int error = 0;
    StoreRef store = OpenImage(image, callback, &error);
    if (!store) return Fail("verification failed for " + image, static_cast<std::uint32_t>(error));
    // An image without a partition has nothing a restore could take: it is no good image.
    if (store->GetPartitionCount() == 0)
      return Fail("verification failed for " + image + ": it holds no partition", kCorrupt);
    for (std::uint32_t i = 0; i < store->GetPartitionCount(); ++i) {
      char why[256] = {};
      std::uint32_t r = store->OpenPartition(i);
      if (r == 0) r = PartStoreCheckPartition(store.get(), why, sizeof why);
      if (r == 0) continue;
      if (why[0]) std::fprintf(stderr, "zkimg: partition %u of %s does not hold together: %s\n", i + 1, image.c_str(), why);
      return Fail("verification failed for " + image, r);
    }
  }
  const std::uint32_t r = PartStoreVerifyData(image.c_str(), callback);
  if (r != 0) return Fail("verification failed for " + image, r);
  std::printf("%s: ok\n", image.c_str());
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  // A file-size limit makes writes fail (EFBIG) instead of ending the program with its output half
  // written.
  std::signal(SIGXFSZ, SIG_IGN);
  StartSignalThread();
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kUsage, stdout);
      return kExitOk;
    }
  if (argc < 3) return Usage();
  const std::string command = argv[1];
  if (command != "create" && command != "list" && command != "extract" && command != "verify")
    return Usage(("unknown command " + command).c_str());
  std::vector<std::string> positional;
  CreateOptions create;
  std::string passwordFile;
  bool progress = ::isatty(STDERR_FILENO) != 0;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    const char* v = nullptr;
    auto value = [&]() -> bool {
      if (i + 1 >= argc) return false;
      v = argv[++i];
      return true;
    };
    if (a == "--part") {
      if (!value()) return Usage("--part needs a file or a block device");
      create.sources.push_back(Source{v, {}, {}});
    } else if (a == "--type" || a == "--fs") {
      if (!value()) return Usage((a + " needs a value").c_str());
      if (create.sources.empty()) return Usage((a + " belongs to a --part: give it after the --part it is for").c_str());
      const auto n = ParseNumber(v, true);
      if (a == "--type") {
        // Every reader refuses a record of an empty entry, an extended container or the marker of
        // an interrupted move.
        if (!n || *n == 0 || *n > 0xFF || *n == 0x05 || *n == 0x0F || *n == 0x3C)
          return Usage(("--type takes the type byte of a partition, 1..255 or 0x01..0xFF (not 0x05, 0x0F or 0x3C), "
                        "not " + std::string(v)).c_str());
        create.sources.back().type = static_cast<std::uint32_t>(*n);
      } else {
        if (!n || *n > 17 || *n == 3 || *n == 5 || *n == 6 || *n == 8)
          return Usage(("--fs takes a file-system code 0..17 (not 3, 5, 6 or 8, which name no stored file system), "
                        "not " + std::string(v)).c_str());
        create.sources.back().fs = static_cast<std::uint32_t>(*n);
      }
    } else if (a == "--compress") {
      if (!value()) return Usage("--compress needs a mode");
      const std::string m = v;
      create.flags &= ~0x206u;
      if (m == "none") {
      } else if (m == "lzs") create.flags |= PARTSTORE_COMPRESS_A;
      else if (m == "huffman") create.flags |= PARTSTORE_COMPRESS_B;
      else if (m == "zlib1") create.flags |= PARTSTORE_COMPRESS_A | PARTSTORE_ZLIB;
      else if (m == "zlib5") create.flags |= PARTSTORE_COMPRESS_B | PARTSTORE_ZLIB;
      else return Usage(("unknown compression mode " + m).c_str());
    } else if (a == "--repair") {
      create.flags |= PARTSTORE_REPAIR;
    } else if (a == "--verify") {
      create.flags |= PARTSTORE_VERIFY;
    } else if (a == "--span-size") {
      if (!value()) return Usage("--span-size needs a size");
      const auto n = zktools::ParseBytes(v);
      if (!n || *n < kMinSpanSize)
        return Usage(("--span-size takes a size of at least 128K (bytes, or with K, M, G or T), not " + std::string(v)).c_str());
      create.spanSize = *n;
    } else if (a == "--password-file") {
      if (!value()) return Usage("--password-file needs a file");
      passwordFile = v;
    } else if (a == "--threads") {
      if (!value()) return Usage("--threads needs a number");
      const auto n = ParseNumber(v, false);
      if (!n || *n == 0 || *n > 256) return Usage(("--threads takes a number from 1 to 256, not " + std::string(v)).c_str());
      // The image store takes its thread bound from the environment.
      const char* bound = std::getenv("ZK_THREADS");
      const auto current = bound ? ParseNumber(bound, false) : std::nullopt;
      if (!current || *current == 0 || *current > *n) ::setenv("ZK_THREADS", std::to_string(*n).c_str(), 1);
    } else if (a == "--progress") {
      progress = true;
    } else if (a.size() > 1 && a[0] == '-') {
      return Usage(("unknown option " + a).c_str());
    } else {
      positional.push_back(a);
    }
  }
  if (command != "create" && (!create.sources.empty() || create.flags || create.spanSize))
    return Usage(("--part, --compress, --repair, --verify and --span-size belong to create, not " + command).c_str());
  Password password;
  if (!passwordFile.empty()) {
    const std::string why = password.Load(passwordFile);
    if (!why.empty()) return Usage(why.c_str());
  }
  ToolCallback callback(&password, progress);
  if (command == "create") {
    if (positional.size() != 1 || create.sources.empty()) return Usage("create needs one output and a --part");
    if (password.Text() && (create.flags & 0x206u))
      std::fprintf(stderr,
                   "zkimg: note: a compressed image carries only a password check; its data is not encrypted "
                   "(use --compress none to encrypt it)\n");
    create.out = positional[0];
    create.progress = progress;
    return Create(create, password, &callback);
  }
  if (command == "list" && positional.size() == 1) return List(positional[0], &callback, progress);
  if (command == "extract" && positional.size() == 3)
    return Extract(positional[0], positional[1], positional[2], &callback, progress);
  if (command == "verify" && positional.size() == 1) return Verify(positional[0], &callback);
  return Usage(("wrong number of arguments for " + command).c_str());
}
