#include "platform/disk/host_disk.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <linux/fs.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "platform/disk/win_errors.h"

namespace {

constexpr std::uint64_t kSector = 512;
// The engine addresses sectors with 32 bits: a larger disk is offered read-only, up to there.
constexpr std::uint64_t kMaxEngineSectors = 0xFFFFFFFFu;
// Unordered writes of at least this many sectors (256 KiB) start their write-back at once.
constexpr std::uint32_t kEarlyWritebackSectors = 512;
// Writes look at the mount table no more often than this (see RefreshClaimsIfMounted).
constexpr std::int64_t kMountLookNanoseconds = 1000000;

std::atomic<std::int64_t> g_writeBudget{-1};
std::atomic<std::uint64_t> g_writeRequests{0};
// Sectors moved by successful requests over every disk, for the programs' summaries.
std::atomic<std::uint64_t> g_sectorsRead{0};
std::atomic<std::uint64_t> g_sectorsWritten{0};
// Syncs made to order or end writes over every disk (the waits a change costs).
std::atomic<std::uint64_t> g_syncs{0};
// Sectors made to read as zeros by zero-range requests (whether or not zeros were written).
std::atomic<std::uint64_t> g_sectorsZeroed{0};
std::atomic<bool> g_tornWrite{false};
std::atomic<bool> g_tornWriteMade{false};
// Writes of this thread that skip their own sync: BeginUnorderedWrites nests.
thread_local int g_unorderedDepth = 0;

// Loops over short transfers and interruptions until `size` bytes moved; false on an error or
// at the end of the file.
template <class Transfer>
bool MoveAll(Transfer transfer, std::size_t size, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = transfer(done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool ReadAll(int fd, void* buffer, std::size_t size, std::uint64_t offset) {
  auto* p = static_cast<std::uint8_t*>(buffer);
  return MoveAll([&](std::size_t at, std::size_t n, off_t o) { return pread(fd, p + at, n, o); }, size, offset);
}

bool WriteAll(int fd, const void* buffer, std::size_t size, std::uint64_t offset) {
  const auto* p = static_cast<const std::uint8_t*>(buffer);
  return MoveAll([&](std::size_t at, std::size_t n, off_t o) { return pwrite(fd, p + at, n, o); }, size, offset);
}

std::uint32_t OpenError(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR: return WIN_ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS: return WIN_ERROR_ACCESS_DENIED;
    case EBUSY: return WIN_ERROR_BUSY;
    default: return WIN_ERROR_GEN_FAILURE;
  }
}

}  // namespace

bool TakeWriteBudget() {
  std::int64_t left = g_writeBudget.load();
  while (left >= 0) {
    if (left == 0) return false;
    if (g_writeBudget.compare_exchange_weak(left, left - 1)) return true;
  }
  return true;
}
void SetWriteBudgetValue(std::int64_t requests) { g_writeBudget = requests < 0 ? -1 : requests; }
void ChangeUnorderedDepth(int by) { g_unorderedDepth += by; }

std::uint32_t HOST_DISK::SyncPending() {
  if (!syncPending_.exchange(false)) return WIN_ERROR_SUCCESS;
  g_syncs.fetch_add(1, std::memory_order_relaxed);
  return fdatasync(fd_) == 0 ? WIN_ERROR_SUCCESS : WIN_ERROR_WRITE_FAULT;
}
std::uint64_t CountedWriteRequests() { return g_writeRequests.load(); }
std::uint64_t CountedSectorsRead() { return g_sectorsRead.load(std::memory_order_relaxed); }
std::uint64_t CountedSectorsWritten() { return g_sectorsWritten.load(std::memory_order_relaxed); }
std::uint64_t CountedSyncs() { return g_syncs.load(std::memory_order_relaxed); }
std::uint64_t CountedSectorsZeroed() { return g_sectorsZeroed.load(std::memory_order_relaxed); }
void SetTornWriteValue(bool on) {
  g_tornWrite = on;
  if (on) g_tornWriteMade = false;
}
bool TornWriteHappened() { return g_tornWriteMade.load(); }
void NoteTornWrite() { g_tornWriteMade = true; }

namespace {
std::mutex g_refusedMutex;
std::vector<std::string> g_refusedPaths;  // guarded by g_refusedMutex
}  // namespace

std::vector<std::string> ReadOnlyWritesRefused() {
  std::lock_guard<std::mutex> lock(g_refusedMutex);
  return g_refusedPaths;
}
bool TakeTornWrite() { return g_tornWrite.exchange(false); }
void ResetWriteCounter() { g_writeRequests = 0; }

std::unique_ptr<HOST_DISK> HOST_DISK::Open(const DISK_MAP_ENTRY& entry, const std::string& hostRoot,
                                           std::uint32_t* error, std::string* why) {
  std::unique_ptr<HOST_DISK> d(new HOST_DISK(entry, hostRoot));
  const int mode = entry.writable ? O_RDWR : O_RDONLY;
  // A writable whole disk is opened exclusively when the host uses none of it: then nothing
  // can mount it while the engine works. When some partition is in use the claims below keep
  // the engine out of it instead.
  struct stat st;
  if (stat(entry.path.c_str(), &st) != 0) {
    *error = OpenError(errno);
    *why = entry.path + ": " + std::strerror(errno);
    return nullptr;
  }
  if (S_ISBLK(st.st_mode) && entry.writable) d->fd_ = open(entry.path.c_str(), mode | O_EXCL | O_CLOEXEC);
  if (d->fd_ < 0) d->fd_ = open(entry.path.c_str(), mode | O_CLOEXEC);
  if (d->fd_ < 0) {
    *error = OpenError(errno);
    *why = entry.path + ": " + std::strerror(errno);
    return nullptr;
  }
  if (fstat(d->fd_, &st) != 0) {
    *error = WIN_ERROR_GEN_FAILURE;
    *why = entry.path + ": " + std::strerror(errno);
    return nullptr;
  }
  std::uint64_t bytes = 0;
  if (S_ISBLK(st.st_mode)) {
    int logical = 0;
    if (ioctl(d->fd_, BLKGETSIZE64, &bytes) != 0 || ioctl(d->fd_, BLKSSZGET, &logical) != 0) {
      *error = WIN_ERROR_GEN_FAILURE;
      *why = entry.path + ": cannot read the device size";
      return nullptr;
    }
    if (logical != static_cast<int>(kSector)) {
      *error = WIN_ERROR_NOT_SUPPORTED;
      *why = entry.path + ": logical sectors of " + std::to_string(logical) + " bytes (only 512 is supported)";
      return nullptr;
    }
    d->zeroMeans_ = ZERO_MEANS::BlockZeroOut;
  } else if (S_ISREG(st.st_mode)) {
    bytes = static_cast<std::uint64_t>(st.st_size);
    d->imageFile_ = true;
    d->zeroMeans_ = ZERO_MEANS::PunchHole;
  } else {
    *error = WIN_ERROR_NOT_SUPPORTED;
    *why = entry.path + ": neither an image file nor a block device";
    return nullptr;
  }

  std::uint64_t sectors = bytes / kSector;
  d->writable_ = entry.writable;
  if (sectors > kMaxEngineSectors) {
    sectors = kMaxEngineSectors;
    d->writable_ = false;
  }
  std::uint8_t sector0[kSector];
  const bool haveSector0 = sectors > 0 && ReadAll(d->fd_, sector0, kSector, 0);
  d->geometry_ = ChooseGeometry(entry, sectors, haveSector0 ? sector0 : nullptr);

  if (d->writable_) {
    d->mountWatch_ = open((std::filesystem::path(hostRoot) / "proc/self/mountinfo").c_str(), O_RDONLY | O_CLOEXEC);
    d->claims_ = FindHostClaims(d->fd_, hostRoot);
  }
  *error = WIN_ERROR_SUCCESS;
  return d;
}

HOST_DISK::~HOST_DISK() {
  if (fd_ >= 0) close(fd_);
  if (mountWatch_ >= 0) close(mountWatch_);
}

std::uint64_t HOST_DISK::FirstFault(const std::set<std::uint64_t>& faults, std::uint64_t first, std::uint32_t count) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = faults.lower_bound(first);
  return it != faults.end() && *it < first + count ? *it : UINT64_MAX;
}

std::uint32_t HOST_DISK::Read(std::uint64_t first, std::uint32_t count, void* buffer) {
  if (count > geometry_.totalSectors || first > geometry_.totalSectors - count) return WIN_ERROR_SECTOR_NOT_FOUND;
  if (count == 0) return WIN_ERROR_SUCCESS;
  if (FirstFault(readFaults_, first, count) != UINT64_MAX) return WIN_ERROR_CRC;
  if (!ReadAll(fd_, buffer, std::size_t{count} * kSector, first * kSector)) return WIN_ERROR_READ_FAULT;
  g_sectorsRead.fetch_add(count, std::memory_order_relaxed);
  return WIN_ERROR_SUCCESS;
}

bool HOST_DISK::ReadsAsZeros(std::uint64_t first, std::uint64_t count) {
  if (!imageFile_ || count == 0 || count > geometry_.totalSectors || first > geometry_.totalSectors - count) return false;
  if (FirstFault(readFaults_, first, count) != UINT64_MAX) return false;
  // The first data at or after the range's start: none at all (ENXIO), or none before its end,
  // leaves the whole range in a hole. Only the answer is used; reads never depend on the offset.
  const off_t start = static_cast<off_t>(first * kSector);
  const off_t data = lseek(fd_, start, SEEK_DATA);
  if (data < 0) return errno == ENXIO;
  return static_cast<std::uint64_t>(data) >= (first + count) * kSector;
}

void HOST_DISK::RefreshClaimsIfMounted(bool forWrite) {
  if (mountWatch_ < 0) return;
  // For writes, one look a millisecond at most: a stream of small writes would otherwise pay a
  // system call each for a change that takes the host far longer to make.
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const std::int64_t now = std::int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
  if (forWrite) {
    std::int64_t last = lastMountLook_.load(std::memory_order_relaxed);
    if (now - last < kMountLookNanoseconds || !lastMountLook_.compare_exchange_strong(last, now)) return;
  } else {
    lastMountLook_.store(now, std::memory_order_relaxed);
  }
  pollfd p{mountWatch_, POLLPRI, 0};
  if (poll(&p, 1, 0) > 0 && (p.revents & (POLLPRI | POLLERR))) {
    HOST_CLAIMS fresh = FindHostClaims(fd_, hostRoot_);
    std::lock_guard<std::mutex> lock(mutex_);
    claims_ = std::move(fresh);
  }
}

std::uint32_t HOST_DISK::RefuseWrite(std::uint64_t first, std::uint64_t count) {
  if (!writable_) {
    // Remembered so that a program can say which disk the map left read-only.
    std::lock_guard<std::mutex> lock(g_refusedMutex);
    if (std::find(g_refusedPaths.begin(), g_refusedPaths.end(), entry_.path) == g_refusedPaths.end())
      g_refusedPaths.push_back(entry_.path);
    return WIN_ERROR_WRITE_PROTECT;
  }
  if (count > geometry_.totalSectors || first > geometry_.totalSectors - count) return WIN_ERROR_SECTOR_NOT_FOUND;
  if (count == 0) return WIN_ERROR_SUCCESS;
  RefreshClaimsIfMounted(true);
  std::lock_guard<std::mutex> lock(mutex_);
  return claims_.Overlaps(first, count) ? WIN_ERROR_ACCESS_DENIED : WIN_ERROR_SUCCESS;
}

std::uint32_t HOST_DISK::Write(std::uint64_t first, std::uint32_t count, const void* buffer) {
  if (std::uint32_t refused = RefuseWrite(first, count)) return refused;
  if (count == 0) return WIN_ERROR_SUCCESS;
  if (!TakeWriteBudget()) {
    // A power cut in the middle of the first refused request: when it spans several sectors,
    // its first half reached the medium.
    if (TakeTornWrite() && count > 1) {
      const std::uint32_t half = count / 2;
      if (WriteAll(fd_, buffer, std::size_t{half} * kSector, first * kSector)) fdatasync(fd_);
      NoteTornWrite();
    }
    return WIN_ERROR_NOT_READY;
  }

  std::uint32_t result = WIN_ERROR_SUCCESS;
  std::uint64_t bad = FirstFault(writeFaults_, first, count);
  std::uint32_t good = count;
  if (bad != UINT64_MAX) {
    good = static_cast<std::uint32_t>(bad - first);
    result = WIN_ERROR_WRITE_FAULT;
  }
  if (good > 0 && !WriteAll(fd_, buffer, std::size_t{good} * kSector, first * kSector)) result = WIN_ERROR_WRITE_FAULT;
  // One sync per request keeps writes durable and in order without a sync per sector; writes that
  // need no order among themselves are synced together when their group ends.
  if (good > 0 && g_unorderedDepth > 0) {
    syncPending_ = true;
    // A large write of the group starts its way to the medium now, so that the group's sync finds
    // most of it there already instead of waiting for all of it; the sync stays the barrier.
    if (std::uint64_t{good} >= kEarlyWritebackSectors)
      (void)sync_file_range(fd_, static_cast<off_t>(first * kSector), static_cast<off_t>(std::uint64_t{good} * kSector),
                            SYNC_FILE_RANGE_WRITE);
  } else if (good > 0) {
    g_syncs.fetch_add(1, std::memory_order_relaxed);
    if (fdatasync(fd_) != 0) result = WIN_ERROR_WRITE_FAULT;
  }
  if (result == WIN_ERROR_SUCCESS) ++g_writeRequests;
  g_sectorsWritten.fetch_add(good, std::memory_order_relaxed);
  return result;
}

namespace {
// The answers of a host that does not offer a means at all (as opposed to failing this once).
bool NotOffered(int err) { return err == EOPNOTSUPP || err == ENOTTY || err == ENOSYS || err == EINVAL; }
}  // namespace

const char* HOST_DISK::ZeroMeans() const {
  switch (zeroMeans_.load(std::memory_order_relaxed)) {
    case ZERO_MEANS::PunchHole: return "hole";
    case ZERO_MEANS::ZeroExtents: return "zeroed extents";
    case ZERO_MEANS::BlockZeroOut: return "BLKZEROOUT";
    case ZERO_MEANS::Write: break;
  }
  return "zeros written";
}

bool HOST_DISK::ZeroHost(std::uint64_t first, std::uint64_t count) {
  if (count == 0) return true;
  const auto offset = static_cast<off_t>(first * kSector);
  const auto length = static_cast<off_t>(count * kSector);
  // A hole never costs the host room and reads as zeros; where the file system keeps no holes,
  // the range is turned into zeroed extents in place. Neither changes the file's size. Unlike a
  // discard, BLKZEROOUT answers success only when the range reads as zeros afterwards (the kernel
  // writes them itself where the device cannot zero on its own).
  for (;;) {
    const ZERO_MEANS means = zeroMeans_.load(std::memory_order_relaxed);
    int done = -1;
    ZERO_MEANS next = ZERO_MEANS::Write;
    switch (means) {
      case ZERO_MEANS::PunchHole:
        done = fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, offset, length);
        next = ZERO_MEANS::ZeroExtents;
        break;
      case ZERO_MEANS::ZeroExtents:
        done = fallocate(fd_, FALLOC_FL_ZERO_RANGE | FALLOC_FL_KEEP_SIZE, offset, length);
        break;
      case ZERO_MEANS::BlockZeroOut: {
        std::uint64_t range[2] = {static_cast<std::uint64_t>(offset), static_cast<std::uint64_t>(length)};
        done = ioctl(fd_, BLKZEROOUT, range);
        break;
      }
      case ZERO_MEANS::Write: return WriteZeros(first, count);
    }
    if (done == 0) return true;
    if (!NotOffered(errno)) return WriteZeros(first, count);  // this request failed; the means stays
    ZERO_MEANS expected = means;
    zeroMeans_.compare_exchange_strong(expected, next, std::memory_order_relaxed);
  }
}

// Zeros written in pieces of a MiB.
bool HOST_DISK::WriteZeros(std::uint64_t first, std::uint64_t count) {
  constexpr std::uint64_t kPieceSectors = 2048;
  static const std::vector<std::uint8_t> zeros(kPieceSectors * kSector, 0);
  while (count > 0) {
    const std::uint64_t n = std::min(count, kPieceSectors);
    if (!WriteAll(fd_, zeros.data(), n * kSector, first * kSector)) return false;
    first += n;
    count -= n;
  }
  return true;
}

std::uint32_t HOST_DISK::ZeroRange(std::uint64_t first, std::uint64_t count) {
  if (std::uint32_t refused = RefuseWrite(first, count)) return refused;
  if (count == 0) return WIN_ERROR_SUCCESS;
  if (!TakeWriteBudget()) {
    // A power cut in the middle: the first half of the range is zeroed, as a torn write leaves
    // the first half of its sectors.
    if (TakeTornWrite() && count > 1) {
      if (ZeroHost(first, count / 2)) fdatasync(fd_);
      NoteTornWrite();
    }
    return WIN_ERROR_NOT_READY;
  }
  std::uint32_t result = WIN_ERROR_SUCCESS;
  std::uint64_t good = count;
  // The range lies inside the disk, whose sectors a 32-bit count covers.
  if (const std::uint64_t bad = FirstFault(writeFaults_, first, static_cast<std::uint32_t>(count)); bad != UINT64_MAX) {
    good = bad - first;
    result = WIN_ERROR_WRITE_FAULT;
  }
  if (good > 0 && !ZeroHost(first, good)) result = WIN_ERROR_WRITE_FAULT;
  if (good > 0 && g_unorderedDepth > 0) syncPending_ = true;
  else if (good > 0 && fdatasync(fd_) != 0) result = WIN_ERROR_WRITE_FAULT;
  if (result == WIN_ERROR_SUCCESS) {
    ++g_writeRequests;
    g_sectorsZeroed.fetch_add(count, std::memory_order_relaxed);
  }
  return result;
}

bool HOST_DISK::HostUses(std::uint64_t first, std::uint64_t count) {
  // A read-only disk keeps no claims for its writes: they are read on the first question.
  if (!writable_ && !readOnlyClaimsRead_) {
    HOST_CLAIMS fresh = FindHostClaims(fd_, hostRoot_);
    std::lock_guard<std::mutex> lock(mutex_);
    claims_ = std::move(fresh);
    readOnlyClaimsRead_ = true;
  }
  RefreshClaimsIfMounted(false);
  std::lock_guard<std::mutex> lock(mutex_);
  return claims_.Overlaps(first, count);
}

bool HOST_DISK::ApplyLocks() {
  // Locks are open-file-description locks over the byte ranges, so that another process that
  // locks the same disk is refused; the kernel merges overlapping ranges of one description,
  // so after an unlock the ranges still held are laid down again.
  const short type = writable_ ? F_WRLCK : F_RDLCK;
  for (const auto& [range, nesting] : locks_) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(range.first * kSector);
    fl.l_len = static_cast<off_t>(range.second * kSector);
    if (fcntl(fd_, F_OFD_SETLK, &fl) != 0) return false;
  }
  return true;
}

std::uint32_t HOST_DISK::Lock(std::uint64_t first, std::uint64_t count) {
  if (count == 0 || first >= geometry_.totalSectors || count > geometry_.totalSectors - first)
    return WIN_ERROR_INVALID_PARAMETER;
  // A range locked already (a lock taken again at another level) was judged by the claims read
  // then, kept current by the mount watch; a new lock reads them afresh.
  bool held = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [range, nesting] : locks_)
      if (range.first <= first && first + count <= range.first + range.second) held = true;
  }
  if (held) {
    RefreshClaimsIfMounted(false);
  } else {
    HOST_CLAIMS fresh = FindHostClaims(fd_, hostRoot_);
    std::lock_guard<std::mutex> lock(mutex_);
    claims_ = std::move(fresh);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (claims_.Overlaps(first, count)) return WIN_ERROR_ACCESS_DENIED;
  auto key = std::make_pair(first, count);
  if (locks_[key]++ > 0) return WIN_ERROR_SUCCESS;
  struct flock fl {};
  fl.l_type = writable_ ? F_WRLCK : F_RDLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(first * kSector);
  fl.l_len = static_cast<off_t>(count * kSector);
  if (fcntl(fd_, F_OFD_SETLK, &fl) != 0) {
    locks_.erase(key);
    return WIN_ERROR_ACCESS_DENIED;
  }
  return WIN_ERROR_SUCCESS;
}

std::uint32_t HOST_DISK::Unlock(std::uint64_t first, std::uint64_t count) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = locks_.find(std::make_pair(first, count));
  if (it == locks_.end()) return WIN_ERROR_LOCK_VIOLATION;
  if (--it->second > 0) return WIN_ERROR_SUCCESS;
  locks_.erase(it);
  struct flock fl {};
  fl.l_type = F_UNLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(first * kSector);
  fl.l_len = static_cast<off_t>(count * kSector);
  if (fcntl(fd_, F_OFD_SETLK, &fl) != 0 || !ApplyLocks()) return WIN_ERROR_LOCK_VIOLATION;
  return WIN_ERROR_SUCCESS;
}

void HOST_DISK::AddFault(std::uint64_t sector, bool read, bool write) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (read) readFaults_.insert(sector);
  if (write) writeFaults_.insert(sector);
}

void HOST_DISK::ClearFaults() {
  std::lock_guard<std::mutex> lock(mutex_);
  readFaults_.clear();
  writeFaults_.clear();
}
