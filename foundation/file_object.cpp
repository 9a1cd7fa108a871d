/*
 * Gives callers one set of zkFile functions for files on the host, on partitions or held in a
 * memory cache. InitFileAccess checks the path and MakeObject picks the FILE_BASE object;
 * zkFileOpen then opens it, the other functions forward to it, and zkFileClose closes and destroys
 * it. The cache is itself a client of these functions: it reads the whole file through them at
 * open and writes it back through them at close. The installed router and partition opener are
 * shared by all calls and decide how partition files are served, so they must be set before such
 * files are opened.
 */
#include "foundation/file_object.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>

#include "foundation/debug_log.h"
#include "foundation/drive_map.h"
#include "foundation/file_access.h"
#include "foundation/os_file_object.h"

namespace {

// A copy of the installed router. Its functions are called only while g_haveRouter is true.
FILE_ACCESS_ROUTER g_router;
bool g_haveRouter = false;
// When set, it goes before the router's makeFile for partition files that the host does not serve.
// HANDLE_FILE calls it at Open, not at creation, so it must stay set between the two.
PARTITION_FILE_OPENER g_partitionFileOpener = nullptr;

// ---- The whole-file cache ----
class ZKCACHE_FILE : public FILE_BASE {
 public:
  // The cache works in one buffer of maximum bytes that never grows. Between Open and Close no
  // file is held open underneath, so reads, writes and seeks touch memory only.
  explicit ZKCACHE_FILE(std::uint32_t maximum) : maximum_(maximum) {}
  // Frees the buffer without writing it: changes reach the file only through Close.
  ~ZKCACHE_FILE() override {
    if (buffer_) zkFreeMemory(buffer_);
  }

  ZKRESULT Init(const char* path, std::uint32_t mode, void* pi, int namedStream) override {
    if (maximum_ == 0) return ERR_INVALID_PARAMETER;
    return FILE_BASE::Init(path, mode, pi, namedStream);
  }

  ZKRESULT Open() override {
    if ((mode_ & FILE_FLAG_SHARED) && (mode_ & FILE_FLAG_PRIVATE)) return ERR_INVALID_PARAMETER;
    // With neither flag given, the file counts as shared.
    const std::uint32_t flag = (mode_ & FILE_FLAG_PRIVATE) ? FILE_FLAG_PRIVATE : FILE_FLAG_SHARED;
    std::uint32_t inner = mode_ & FILE_MODE_MASK;
    std::uint32_t own = inner;
    // Appending needs the old content in the buffer first, so the file underneath is opened for
    // reading while own keeps the append mode for Fill. FILE_APPEND alone becomes inner FILE_READ
    // and own FILE_APPEND.
    if (mode_ & FILE_APPEND) {
      inner = (mode_ & ~FILE_APPEND) | FILE_READ;
      own = (inner & ~(FILE_READ | FILE_APPEND)) | FILE_APPEND;
      inner &= FILE_MODE_MASK;
      own &= FILE_MODE_MASK;
    }
    std::uint64_t size = 0;
    FILE_BASE* file = nullptr;
    if ((own & 0x7F) == FILE_CREATE_ALWAYS && !pi_) {
      // The file is made only at close: a folder that is not there fails now, not then.
      auto where = zk::HostPath::Resolve(fullPath_);
      std::string leaf;
      const int parent = where ? where->OpenParent(&leaf) : -1;
      // Only the existence of the folder matters here, so the descriptor is closed at once.
      // AT_FDCWD is negative as well but is no error, which is why it gets its own test and
      // branch.
      if (parent >= 0) close(parent);
      if (parent < 0 && parent != AT_FDCWD) return ERR_FILE_NO_PATH;
      if (parent == AT_FDCWD) {
        const std::size_t slash = leaf.find_last_of('/');
        struct stat st;
        // The max keeps the root itself: for "/a.img" slash is 0, and "/" is checked instead of an
        // empty path. A leaf without a slash lies in the current folder and needs no check.
        if (slash != std::string::npos && (stat(leaf.substr(0, std::max<std::size_t>(slash, 1)).c_str(), &st) != 0 ||
                                           !S_ISDIR(st.st_mode)))
          return ERR_FILE_NO_PATH;
      }
    }
    // Cache size 0 makes zkFileOpen choose a real file object, not another cache.
    // FILE_CREATE_ALWAYS skips this block, so Fill then gets a null file and size 0.
    if ((own & 0x7F) != FILE_CREATE_ALWAYS) {
      if (ZKRESULT r = zkFileOpen(&file, path_.c_str(), inner, pi_, 0, 0)) return r;
      if (ZKRESULT r = zkFileGetSize(file, &size)) {
        zkFileClose(file, 0, nullptr);
        return r;
      }
    }
    ZKRESULT r = Fill(file, size, own);
    // The inner file served only to fill the buffer; WriteBack opens the path anew.
    if (file) zkFileClose(file, 0, nullptr);
    if (r == ZK_OK) state_ |= flag;
    return r;
  }

  ZKRESULT Close(std::uint32_t flags, void** outBuffer) override {
    ZKRESULT r = ZK_OK;
    // Changes are written only when flags holds some bit besides 0x10000. Closing with 0, or with
    // 0x10000 alone, drops them.
    if ((state_ & FILE_STATE_MODIFIED) && (flags & ~0x10000u) && buffer_) r = WriteBack();
    // After a failed write-back a caller that passed outBuffer takes over the buffer and has to
    // free it. Clearing buffer_ keeps the lines below and the destructor from freeing it too. In
    // other cases *outBuffer is left as it was.
    if (r != ZK_OK && outBuffer) {
      *outBuffer = buffer_;
      buffer_ = nullptr;
    }
    if (buffer_) zkFreeMemory(buffer_);
    buffer_ = nullptr;
    state_ &= ~(FILE_STATE_READABLE | FILE_STATE_WRITABLE | FILE_STATE_MODIFIED);
    return r;
  }

  ZKRESULT Read(void* buffer, std::uint32_t size, std::uint32_t* count) override {
    if (!buffer_ || !buffer || !count) return ERR_INVALID_PARAMETER;
    *count = 0;
    // The position can lie past the data after SetSize has cut it; without this test the
    // subtraction below would wrap.
    if (position_ > length_) return ERR_FILE_IO;
    // With 10 bytes of data, position 8 and size 5, n is 2: two bytes are copied and the result is
    // ERR_FILE_END. A read of size 0 returns ZK_OK, even at the end.
    const std::uint32_t n = std::min<std::uint64_t>(size, length_ - position_);
    std::memcpy(buffer, buffer_ + position_, n);
    position_ += n;
    *count = n;
    return n < size ? ERR_FILE_END : ZK_OK;
  }

  ZKRESULT Write(const void* buffer, std::uint32_t size, std::uint32_t* count) override {
    if (!buffer_ || !buffer || !count || !(state_ & FILE_STATE_WRITABLE)) return ERR_INVALID_PARAMETER;
    *count = 0;
    // A write that does not fit is refused whole, with nothing copied; one that ends exactly at
    // maximum_ is accepted.
    if (position_ + size > maximum_) return ERR_FILE_FULL;
    // A write that starts past the data (after a seek) leaves zeros in the gap, never old bytes.
    if (position_ > length_) std::memset(buffer_ + length_, 0, position_ - length_);
    std::memcpy(buffer_ + position_, buffer, size);
    position_ += size;
    if (position_ > length_) length_ = static_cast<std::uint32_t>(position_);
    state_ |= FILE_STATE_MODIFIED;
    *count = size;
    return ZK_OK;
  }

  // The offset is unsigned and the target may not pass the end of the data. So FILE_SEEK_END
  // succeeds only with offset 0, and FILE_SEEK_CURRENT never moves backwards; to go back, seek
  // from the start.
  ZKRESULT Seek(std::uint32_t low, std::uint32_t high, std::uint32_t origin) override {
    if (!buffer_) return ERR_INVALID_PARAMETER;
    std::uint64_t from = 0;
    if (origin == FILE_SEEK_CURRENT) from = position_;
    else if (origin == FILE_SEEK_END) from = length_;
    else if (origin != FILE_SEEK_START) return ERR_INVALID_PARAMETER;
    if (high) return ERR_FILE_IO;
    const std::uint64_t target = from + low;
    if (target > 0xFFFFFFFFu || target > length_) return ERR_FILE_IO;
    position_ = target;
    return ZK_OK;
  }

  ZKRESULT GetPosition(std::uint64_t* out) override {
    if (!buffer_ || !out) return ERR_INVALID_PARAMETER;
    *out = position_;
    return ZK_OK;
  }
  ZKRESULT Size(std::uint64_t* out) override {
    if (!buffer_ || !out) return ERR_INVALID_PARAMETER;
    *out = length_;
    return ZK_OK;
  }
  // The position stays where it is, so after a cut it may lie past the end. Read then returns
  // ERR_FILE_IO until a Seek, while Write fills the gap with zeros.
  ZKRESULT SetSize(std::uint32_t low, std::uint32_t high) override {
    if (!buffer_ || high || low >= maximum_) return ERR_INVALID_PARAMETER;
    if (low == length_) return ZK_OK;
    // The bytes a growth adds are zeros: the buffer may hold anything there.
    if (low > length_) std::memset(buffer_ + length_, 0, low - length_);
    length_ = low;
    state_ |= FILE_STATE_MODIFIED;
    return ZK_OK;
  }
  // Attributes belong to the file on its volume; the cache neither reads nor writes them.
  ZKRESULT GetAttributes(std::uint32_t*) override { return ZK_OK; }
  ZKRESULT SetAttributes(std::uint32_t) override { return ZK_OK; }

 private:
  // Loads the file and sets the position and state that the mode in own asks for. A failure leaves
  // buffer_ null, and with a null buffer the data calls return ERR_INVALID_PARAMETER.
  ZKRESULT Fill(FILE_BASE* file, std::uint64_t size, std::uint32_t own) {
    if (size >= 0x100000000ull || size > maximum_) return ERR_FILE_TOO_LARGE;
    // The full maximum is allocated, not just the file's size, so that Write and SetSize can
    // extend the data in place.
    if (zkGetMemory(maximum_, reinterpret_cast<void**>(&buffer_)) != ZK_OK || !buffer_) return ERR_OUT_OF_MEMORY;
    if (file && size) {
      if (ZKRESULT r = zkFileSeek(file, 0, 0, FILE_SEEK_START)) {
        DbgPrint("ZKCACHE_FILE::Open: Unable to seek to beginning of the file to be able to read file (zkRet == %d)\n", r);
        return Fail(r);
      }
      std::uint32_t got = 0;
      ZKRESULT r = zkFileRead(file, buffer_, static_cast<std::uint32_t>(size), &got);
      // The count decides, not the end-of-file result: a file that yields fewer bytes than its
      // reported size ends in ERR_FILE_READ instead of a partly filled cache.
      if (r == ERR_FILE_END) r = ZK_OK;
      if (r == ZK_OK && got != size) r = ERR_FILE_READ;
      if (r) return Fail(r);
    }
    length_ = static_cast<std::uint32_t>(size);
    position_ = 0;
    switch (own & 0x7F) {
      case FILE_READ:
        state_ |= FILE_STATE_READABLE;
        return ZK_OK;
      case FILE_READ_WRITE:
      case FILE_CREATE_NEW:
        state_ |= FILE_STATE_WRITABLE;
        return ZK_OK;
      case FILE_APPEND:
      case FILE_OPEN_APPEND:
        state_ |= FILE_STATE_WRITABLE;
        // Appending starts behind the loaded data; the other modes start at 0.
        position_ = length_;
        return ZK_OK;
      case FILE_CREATE_ALWAYS:
        length_ = 0;
        // Marked modified from the start, so that a writing Close makes the file even if nothing
        // was ever written to the cache.
        state_ |= FILE_STATE_WRITABLE | FILE_STATE_MODIFIED;
        return ZK_OK;
      default:
        return Fail(ERR_INVALID_PARAMETER);
    }
  }
  ZKRESULT Fail(ZKRESULT r) {
    zkFreeMemory(buffer_);
    buffer_ = nullptr;
    return r;
  }
  // Writes the length_ bytes of the buffer over the file. Each failure, whatever its cause, comes
  // back as ERR_FILE_WRITE_BACK.
  ZKRESULT WriteBack() {
    void* pi = pi_;
    // A path opened without a partition may still name one by its letter. The router's
    // partitionOfLetter is optional, hence the test; if it is absent or finds nothing, pi stays
    // null and the host gets the file.
    if (!pi && g_haveRouter && g_router.partitionOfLetter && fullPath_.size() >= 2 && fullPath_[1] == ':')
      pi = g_router.partitionOfLetter(fullPath_[0]);
    FILE_BASE* file = nullptr;
    std::uint32_t written = 0;
    if (zkFileOpen(&file, path_.c_str(), FILE_CREATE_ALWAYS, pi, 0, 0) != ZK_OK) return ERR_FILE_WRITE_BACK;
    bool ok = length_ == 0 || (zkFileWrite(file, buffer_, length_, &written) == ZK_OK && written == length_);
    ok = ok && zkFileSetSize(file, length_, 0) == ZK_OK;
    // The close stands before "&& ok" so that it runs even after a failed step; the other way
    // round, the file object would stay behind undeleted.
    ok = zkFileClose(file, 0, nullptr) == ZK_OK && ok;
    return ok ? ZK_OK : ERR_FILE_WRITE_BACK;
  }

  std::uint32_t maximum_;
  char* buffer_ = nullptr;
  std::uint32_t length_ = 0;
};

// ---- A file on a partition served by a handle of the test stand-in opener ----
class HANDLE_FILE : public FILE_BASE {
 public:
  // The object owns the reference that the opener hands over, and drops it in Close or here,
  // whichever comes first.
  ~HANDLE_FILE() override {
    if (handle_) handle_->Release();
  }
  ZKRESULT Open() override {
    if (ZKRESULT r = g_partitionFileOpener(pi_, path_.c_str(), mode_, &handle_)) return r;
    // An opener that reports success but gives no handle counts as file not found.
    if (!handle_) return ERR_FILE_NOT_FOUND;
    state_ |= (mode_ & 0x7F) == FILE_READ ? FILE_STATE_READABLE : FILE_STATE_WRITABLE;
    return ZK_OK;
  }
  ZKRESULT Close(std::uint32_t, void**) override {
    if (handle_) handle_->Release();
    // Cleared so that the destructor does not release the same reference again.
    handle_ = nullptr;
    return ZK_OK;
  }
  ZKRESULT Read(void* buffer, std::uint32_t size, std::uint32_t* count) override {
    if (!handle_ || !buffer || !count) return ERR_INVALID_PARAMETER;
    if (!handle_->Read(buffer, size, count)) return ERR_FILE_READ;
    // A FILEHANDLE reports the end of the file as a successful short read; users of FILE_BASE
    // expect ERR_FILE_END along with the short count.
    return *count < size ? ERR_FILE_END : ZK_OK;
  }
  ZKRESULT Write(const void* buffer, std::uint32_t size, std::uint32_t* count) override {
    if (!handle_ || !buffer || !count || !(state_ & FILE_STATE_WRITABLE)) return ERR_INVALID_PARAMETER;
    // The handle's bool carries no cause, so every failed write is reported as ERR_FILE_FULL.
    return handle_->Write(buffer, size, count) ? ZK_OK : ERR_FILE_FULL;
  }
  ZKRESULT Seek(std::uint32_t low, std::uint32_t high, std::uint32_t origin) override {
    if (!handle_) return ERR_INVALID_PARAMETER;
    // The offset itself is limited to 32 bits, but the sum below is formed in 64 bits, so a seek
    // from the current position or the end can reach beyond 4 GiB.
    if (high) return ERR_FILE_IO;
    std::uint64_t from = 0;
    if (origin == FILE_SEEK_CURRENT) from = handle_->GetPosition();
    else if (origin == FILE_SEEK_END) from = handle_->GetSize();
    else if (origin != FILE_SEEK_START) return ERR_INVALID_PARAMETER;
    return handle_->SetPosition(from + low) ? ZK_OK : ERR_FILE_IO;
  }
  ZKRESULT GetPosition(std::uint64_t* out) override {
    if (!handle_ || !out) return ERR_INVALID_PARAMETER;
    *out = handle_->GetPosition();
    return ZK_OK;
  }
  ZKRESULT Size(std::uint64_t* out) override {
    if (!handle_ || !out) return ERR_INVALID_PARAMETER;
    *out = handle_->GetSize();
    return ZK_OK;
  }
  ZKRESULT SetSize(std::uint32_t low, std::uint32_t high) override {
    if (!handle_ || high) return ERR_INVALID_PARAMETER;
    return handle_->SetSize(low) ? ZK_OK : ERR_FILE_FULL;
  }

 private:
  FILEHANDLE* handle_ = nullptr;
};

// The upper-cased drive letter, or '*' for none: "d:\a.img" gives 'D', "/srv/a.img" gives '*'.
char PathLetter(const std::string& path) {
  if (path.size() >= 2 && path[1] == ':' && std::isalpha(static_cast<unsigned char>(path[0])))
    return static_cast<char>(std::toupper(static_cast<unsigned char>(path[0])));
  return '*';
}

// Picks the class in a fixed order: cache, host file, installed opener, router. Only a fully
// initialised object is stored in *out, and the caller then owns it.
ZKRESULT MakeObject(FILE_BASE** out, const std::string& path, std::uint32_t mode, void* pi, int namedStream,
                    std::uint32_t cacheSize, bool* osIo) {
  *osIo = false;
  const char letter = PathLetter(path);
  const char piLetter = pi && g_haveRouter ? g_router.driveLetter(pi) : '*';
  // A letter in the path must agree with the partition's. Without a router piLetter is '*', so a
  // partition together with a lettered path is refused.
  if (pi && letter != '*' && letter != piLetter) return ERR_INVALID_PARAMETER;
  // A path without a partition is the host's (a drive path through the drive map, else a plain
  // host path); a partition's file goes to the host only where the host serves its letter.
  if (!pi) *osIo = true;
  else if (g_haveRouter && !(mode & FILE_ENGINE_IO) && piLetter != '*') *osIo = g_router.hostServes(pi, mode);

  FILE_BASE* file = nullptr;
  ZKRESULT r = ZK_OK;
  // The cache wins over the other choices whatever osIo says; the object that does the real I/O is
  // chosen later, when the cache opens its file.
  if (cacheSize) {
    file = new ZKCACHE_FILE(cacheSize);
    if (!file) return ERR_OUT_OF_MEMORY;
    r = file->Init(path.c_str(), mode, pi, namedStream);
    if (r) DbgPrint("InitFileAccess: [Error] - Unable to init file object (zkRet == %d)\n", r);
    file->SetTypeTag(FILE_TYPE_CACHE);
  } else if (*osIo) {
    file = NewOsFileObject();
    if (!file) return ERR_OUT_OF_MEMORY;
    r = file->Init(path.c_str(), mode, pi, namedStream);
    if (r) DbgPrint("InitFileAccess: [Error] - Unable to init WIN32_FILE object (zkRet == %d)\n", r);
    file->SetTypeTag(FILE_TYPE_OS);
  } else if (g_partitionFileOpener) {
    file = new HANDLE_FILE;
    if (!file) return ERR_OUT_OF_MEMORY;
    r = file->Init(path.c_str(), mode, pi, namedStream);
  } else if (!g_haveRouter) {
    return ERR_NO_PARTITION_FILES;
  } else {
    if ((r = g_router.makeFile(pi, namedStream, &file))) return r;
    if (!file) return ERR_OUT_OF_MEMORY;
    r = file->Init(path.c_str(), mode, pi, namedStream);
    if (r) DbgPrint("InitFileAccess: [Error] - Unable to init file object (zkRet == %d)\n", r);
  }
  // InitFileSystem runs only after a successful Init. If either fails, the object is deleted here
  // without ExitFileSystem.
  if (r == ZK_OK) r = file->InitFileSystem();
  if (r) {
    delete file;
    return r;
  }
  *out = file;
  return ZK_OK;
}

}  // namespace

// ---- Helpers ----

void ClearFindRecord(FILE_FIND_RECORD* record) {
  std::memset(record->longName, 0, sizeof record->longName);
  std::memset(record->shortName, 0, sizeof record->shortName);
  record->attributes = 0;
  record->created = record->modified = record->accessed = record->size = 0;
}

// Copies as many bytes as fit and always terminates: "abcdef" into a field of 4 gives "abc". A
// null field or size 0 does nothing.
void CopyCutName(char* field, std::size_t size, const std::string& name) {
  if (!field || size == 0) return;
  const std::size_t n = std::min(name.size(), size - 1);
  std::memcpy(field, name.data(), n);
  field[n] = '\0';
}

// Matches the whole name without regard to case; '*' stands for any run of characters, even none,
// and '?' for exactly one. A dot is an ordinary character, so "*.*" does not match "README".
bool NamePatternMatches(const char* pattern, const char* name) {
  // Iterative match with one back-track point for the last '*'.
  const char* star = nullptr;
  const char* resume = nullptr;
  auto same = [](char a, char b) {
    return std::toupper(static_cast<unsigned char>(a)) == std::toupper(static_cast<unsigned char>(b));
  };
  while (*name) {
    if (*pattern == '*') {
      star = pattern++;
      resume = name;
    } else if (*pattern && (*pattern == '?' || same(*pattern, *name))) {
      ++pattern;
      ++name;
    } else if (star) {
      // On a mismatch the last '*' swallows one more character and matching restarts behind it.
      // For "*.img" and "a.b.img" the first dot fails at 'b', and the retries go on until ".img"
      // fits. Earlier stars need no retry, since the last one can absorb any surplus.
      pattern = star + 1;
      name = ++resume;
    } else {
      return false;
    }
  }
  while (*pattern == '*') ++pattern;
  // The name is used up; anything left in the pattern besides stars means no match.
  return *pattern == '\0';
}

// ---- FILE_BASE ----

FILE_BASE::~FILE_BASE() = default;

// Stores what Open needs later and touches no file. The full path gains the partition's letter
// where one is known: "dir\a.img" on D becomes "D:\dir\a.img". A path that already holds a colon
// stays unchanged.
ZKRESULT FILE_BASE::Init(const char* path, std::uint32_t mode, void* pi, int namedStream) {
  if (!path) return ERR_INVALID_PARAMETER;
  path_ = path;
  if (namedStream) {
    DbgPrint("FILE_BASE::Init: [Error] - Opening named data streams not currently supported.\n");
    return ERR_NOT_POSSIBLE;
  }
  mode_ = mode;
  pi_ = pi;
  const char letter = pi && g_haveRouter ? g_router.driveLetter(pi) : '*';
  if (path_.find(':') != std::string::npos || !pi || letter == '*') {
    fullPath_ = path_;
  } else {
    fullPath_.assign(1, letter);
    fullPath_ += ':';
    if (path_.empty() || path_[0] != '\\') fullPath_ += '\\';
    fullPath_ += path_;
  }
  return ZK_OK;
}

// ---- Factory and wrappers ----

void SetFileAccessRouter(const FILE_ACCESS_ROUTER* router) {
  // A router lacking any of these three functions counts as none, and null removes the current
  // one. The struct is copied, so the caller's own need not outlive the call.
  g_haveRouter = router && router->driveLetter && router->hostServes && router->makeFile;
  g_router = g_haveRouter ? *router : FILE_ACCESS_ROUTER{};
}

void SetPartitionFileOpener(PARTITION_FILE_OPENER opener) { g_partitionFileOpener = opener; }

// Makes the object without opening it. Null or empty paths and those of kMaxFilePath characters or
// more are refused, and on failure *out, if given, is null.
ZKRESULT InitFileAccess(FILE_BASE** out, const char* path, std::uint32_t mode, void* pi, int namedStream,
                        std::uint32_t cacheSize, int* osIo) {
  if (osIo) *osIo = 0;
  if (!path || !out || !*path || std::strlen(path) >= kMaxFilePath) {
    DbgPrint("InitFileAccess: [Error] Invalid parameter passed to function\n");
    if (out) *out = nullptr;
    return ERR_INVALID_PARAMETER;
  }
  *out = nullptr;
  std::string p(path);
  // "C:\dir\" names the folder: the trailing backslash goes, but a drive root keeps its own.
  if (p.size() > 1 && p.back() == '\\' && p[p.size() - 2] != ':') p.pop_back();
  bool chosenOs = false;
  const ZKRESULT r = MakeObject(out, p, mode, pi, namedStream, cacheSize, &chosenOs);
  // Reported even when making the object failed.
  if (osIo) *osIo = chosenOs ? 1 : 0;
  return r;
}

ZKRESULT zkFileOpen(FILE_BASE** out, const char* path, std::uint32_t mode, void* pi, int namedStream,
                    std::uint32_t cacheSize) {
  if (!out) return ERR_INVALID_PARAMETER;
  int osIo = 0;
  if (ZKRESULT r = InitFileAccess(out, path, mode, pi, namedStream, cacheSize, &osIo)) return r;
  // The caller gets an initialised but unopened object and has to release it with zkFileFree or
  // zkFileClose.
  if (mode & FILE_INIT_ONLY) return ZK_OK;
  FILE_BASE* file = *out;
  const ZKRESULT r = file->Open();
  // Traced for files on partitions; the host's files include the debug log's own.
  if (pi)
    DbgPrint("zkFileOpen - File: %s. Used %s I/O. Flags 0x%X. %s.\n", file->GetPath(), osIo ? "OS" : "ZK", mode,
             r ? "Open failed" : "Open succeeded");
  if (r) {
    // The reference parameter makes this clear the caller's pointer too. Close is not called after
    // a failed Open, so a class must release what it holds in its destructor.
    zkFileFree(*out);
    return r;
  }
  return ZK_OK;
}

// Takes the pointer by reference and nulls it, so a second call does nothing. ExitFileSystem has
// to run before the delete; its error is returned, but the object is gone either way.
ZKRESULT zkFileFree(FILE_BASE*& file) {
  if (!file) return ZK_OK;
  const ZKRESULT r = file->ExitFileSystem();
  delete file;
  file = nullptr;
  return r;
}

// Destroys the object even when Close fails, so the caller's pointer is invalid afterwards and
// outBuffer is the only way to keep unsaved cache data. An error from Close goes before one from
// the release.
ZKRESULT zkFileClose(FILE_BASE* file, std::uint32_t flags, void** outBuffer) {
  if (!file) return ERR_INVALID_PARAMETER;
  const ZKRESULT closed = file->Close(flags, outBuffer);
  const ZKRESULT freed = zkFileFree(file);
  return closed ? closed : freed;
}

ZKRESULT zkFileRead(FILE_BASE* file, void* buffer, std::uint32_t size, std::uint32_t* count) {
  if (!file || !buffer || !count) return ERR_INVALID_PARAMETER;
  *count = 0;
  const ZKRESULT r = file->Read(buffer, size, count);
  // ERR_FILE_END keeps its count, because the bytes before the end are valid; other errors report
  // 0.
  if (r != ZK_OK && r != ERR_FILE_END) *count = 0;
  return r;
}

ZKRESULT zkFileWrite(FILE_BASE* file, const void* buffer, std::uint32_t size, std::uint32_t* count) {
  if (!file || !buffer || !count) return ERR_INVALID_PARAMETER;
  *count = 0;
  const ZKRESULT r = file->Write(buffer, size, count);
  // A failed write reports 0 even if part of the data went out.
  if (r != ZK_OK) *count = 0;
  return r;
}

ZKRESULT zkFileSeek(FILE_BASE* file, std::uint32_t offsetLow, std::uint32_t offsetHigh, std::uint32_t origin) {
  if (!file) return ERR_INVALID_PARAMETER;
  return file->Seek(offsetLow, offsetHigh, origin);
}

ZKRESULT zkFileGetSize(FILE_BASE* file, std::uint64_t* size) {
  if (!file || !size) return ERR_INVALID_PARAMETER;
  const ZKRESULT r = file->Size(size);
  if (r != ZK_OK) *size = 0;
  return r;
}

ZKRESULT zkFileSetSize(FILE_BASE* file, std::uint32_t sizeLow, std::uint32_t sizeHigh) {
  if (!file) return ERR_INVALID_PARAMETER;
  return file->SetSize(sizeLow, sizeHigh);
}

namespace {
// Runs op on an object that is initialised but never opened, then frees it whatever op returned.
// Cache size 0 matters: the cache's attribute calls do nothing.
template <class Op>
ZKRESULT OnUnopened(const char* path, void* pi, std::uint32_t flags, Op op) {
  FILE_BASE* file = nullptr;
  // Of the caller's flags only FILE_ENGINE_IO is passed on; it keeps a partition's file away from
  // the host in MakeObject.
  const std::uint32_t mode = FILE_INIT_ONLY | ((flags & FILE_ENGINE_IO) ? FILE_ENGINE_IO : 0);
  if (ZKRESULT r = InitFileAccess(&file, path, mode, pi, 0, 0)) return r;
  const ZKRESULT r = op(file);
  const ZKRESULT freed = zkFileFree(file);
  // The error of op goes before one from the release.
  return r ? r : freed;
}
}  // namespace

ZKRESULT zkFileGetAttributes(const char* path, std::uint32_t* attributes, void* pi, std::uint32_t flags) {
  return OnUnopened(path, pi, flags, [&](FILE_BASE* f) { return f->GetAttributes(attributes); });
}

ZKRESULT zkFileSetAttributes(const char* path, std::uint32_t attributes, void* pi, std::uint32_t flags) {
  return OnUnopened(path, pi, flags, [&](FILE_BASE* f) { return f->SetAttributes(attributes); });
}
