// One disk unit: an image file or block device of the disk map, opened for whole-request I/O.
#pragma once

#include <atomic>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/disk/disk_map.h"
#include "platform/disk/geometry.h"
#include "platform/disk/host_claims.h"

class HOST_DISK {
 public:
  // Opens the entry's path; on failure answers null with a system error and a text.
  static std::unique_ptr<HOST_DISK> Open(const DISK_MAP_ENTRY& entry, const std::string& hostRoot,
                                         std::uint32_t* error, std::string* why);
  ~HOST_DISK();
  HOST_DISK(const HOST_DISK&) = delete;
  HOST_DISK& operator=(const HOST_DISK&) = delete;

  const DISK_GEOMETRY& Geometry() const { return geometry_; }
  bool Writable() const { return writable_; }
  DISK_KIND Kind() const { return entry_.kind; }

  // Whole requests: one range check, then pread/pwrite loops; a write is synced before it
  // answers. Answers a system error (0 on success).
  std::uint32_t Read(std::uint64_t first, std::uint32_t count, void* buffer);
  std::uint32_t Write(std::uint64_t first, std::uint32_t count, const void* buffer);
  // True when the sectors are known to read as zeros without reading them: an image file with no
  // data there (a hole, or beyond what was ever written). False when unknown (a block device, a
  // file system that cannot tell) and where a read of the range would fail.
  bool ReadsAsZeros(std::uint64_t first, std::uint64_t count);
  // Makes the sectors read as zeros, as one write request: the same refusals, faults, power cut,
  // count and sync as Write. An image file gives up the range's space (a hole) where its file
  // system can, else has it zeroed in place; a block device zeroes it with BLKZEROOUT, whose
  // result the kernel guarantees to read as zeros; otherwise zeros are written in large pieces.
  std::uint32_t ZeroRange(std::uint64_t first, std::uint64_t count);
  // The means ZeroRange uses now, by name ("hole", "zeroed extents", "BLKZEROOUT", "zeros
  // written"): for the programs' summaries and the tests.
  const char* ZeroMeans() const;

  std::uint32_t Lock(std::uint64_t first, std::uint64_t count);
  // Whether the host uses part of the range (mounted, swap, held), by the present mount table.
  bool HostUses(std::uint64_t first, std::uint64_t count);
  std::uint32_t Unlock(std::uint64_t first, std::uint64_t count);

  void AddFault(std::uint64_t sector, bool read, bool write);
  void ClearFaults();
  // Syncs the writes made without their own sync (see BeginUnorderedWrites); WIN_ERROR_SUCCESS
  // when there were none.
  std::uint32_t SyncPending();

 private:
  HOST_DISK(const DISK_MAP_ENTRY& entry, const std::string& hostRoot) : entry_(entry), hostRoot_(hostRoot) {}
  // The first failing sector of the range, or UINT64_MAX.
  std::uint64_t FirstFault(const std::set<std::uint64_t>& faults, std::uint64_t first, std::uint32_t count);
  // Reads the host's claims again when the mount table changed since the last look; for a write,
  // only when the last look is a millisecond old.
  void RefreshClaimsIfMounted(bool forWrite);
  bool ApplyLocks();
  // Why a write of the range is refused (read-only disk, past the end, used by the host), or
  // WIN_ERROR_SUCCESS.
  std::uint32_t RefuseWrite(std::uint64_t first, std::uint64_t count);
  // Zeroes the whole range by the disk's means (zeroMeans_); false on an error.
  bool ZeroHost(std::uint64_t first, std::uint64_t count);
  bool WriteZeros(std::uint64_t first, std::uint64_t count);

  DISK_MAP_ENTRY entry_;
  std::string hostRoot_;
  int fd_ = -1;
  int mountWatch_ = -1;  // /proc/self/mountinfo, polled for changes
  // When the mount watch was last polled (monotonic nanoseconds); the first look is never skipped.
  std::atomic<std::int64_t> lastMountLook_{INT64_MIN / 2};
  bool writable_ = false;
  bool imageFile_ = false;
  // How a range is made to read as zeros, chosen by the kind of file when the disk is opened: a
  // hole punched in an image file, BLKZEROOUT on a block device. A means the host answers as not
  // offered is dropped for the next one (zeroed extents in place, then zeros written), once for
  // the disk's life, not tried again on every request.
  enum class ZERO_MEANS : std::uint8_t { PunchHole, ZeroExtents, BlockZeroOut, Write };
  std::atomic<ZERO_MEANS> zeroMeans_{ZERO_MEANS::Write};
  std::atomic<bool> syncPending_{false};
  DISK_GEOMETRY geometry_;

  std::mutex mutex_;  // guards what follows
  HOST_CLAIMS claims_;
  bool readOnlyClaimsRead_ = false;
  std::set<std::uint64_t> readFaults_;
  std::set<std::uint64_t> writeFaults_;
  std::map<std::pair<std::uint64_t, std::uint64_t>, unsigned> locks_;  // (first, count) -> nesting
};

// The process-wide power-cut counter shared by every disk.
bool TakeWriteBudget();
void SetWriteBudgetValue(std::int64_t requests);
// Writes made while this is above 0 skip their own sync (BeginUnorderedWrites).
void ChangeUnorderedDepth(int by);
std::uint64_t CountedWriteRequests();
std::uint64_t CountedSectorsRead();
std::uint64_t CountedSectorsWritten();
std::uint64_t CountedSyncs();
std::uint64_t CountedSectorsZeroed();
// Whether the request that meets the spent budget writes its first half before failing (once).
void SetTornWriteValue(bool on);
bool TakeTornWrite();
// Whether a torn write happened since the flag was last set.
bool TornWriteHappened();
void NoteTornWrite();
// The paths of the disks a write was refused on because the map did not mark them writable.
std::vector<std::string> ReadOnlyWritesRefused();
void ResetWriteCounter();
