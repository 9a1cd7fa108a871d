// enCheck: the file-system check of one partition, with the partition locked against the host.
#include "disk/pi.h"
#include "disk/legal_ops.h"
#include "disk/disk_upcalls.h"
#include "disk/partition_handles.h"
#include "engine/fs/filesystem.h"
#include "engine/operations/engine.h"
#include "engine/operations/fs_dispatch.h"
#include "engine/operations/resize_ops.h"
#include "foundation/debug_log.h"
#include "foundation/error_mgr.h"
#include "foundation/globals_manager.h"
#include "foundation/progress.h"

namespace {

constexpr std::uint32_t kTraceId = 195;
constexpr std::uint32_t kAllStatisticGroups = 0xFFFFFFFF;

// The error manager for one check: at most 100 listed errors, 30 counted unfixed errors, counted
// from severity 96.
ZKRESULT ResetErrorsForCheck() { return theErrorMgr ? theErrorMgr->Reset(100, 30, 96) : ZK_OK; }

bool NetWareOn() { return theGlobalsManager && theGlobalsManager->IsFeatureSet(FEATURE_NETWARE); }

// The partition's handle, locked against the host for the check. A disk the engine may not write
// (the lock's write test fails after the host-use test passed) is checked without the lock: the
// check only reads, and nothing can be repaired there.
class CHECK_LOCK {
 public:
  explicit CHECK_LOCK(PI* pi) {
    if (zkLogOpen(pi, &handle_) != ZK_OK) {
      result_ = ERR_CHECK_NOT_LOCKED;
      return;
    }
    open_ = true;
    const ZKRESULT r = zkLogLock(handle_);
    if (r == ZK_OK) {
      locked_ = true;
    } else if (r == ERR_BOOT_NOT_WRITABLE) {
      DbgPrint("enCheck: the disk is not writable; the partition is checked without its lock\n");
    } else {
      DbgPrint("Unable to lock partition, cannot continue with check.\n");
      result_ = ERR_CHECK_NOT_LOCKED;
    }
  }
  ~CHECK_LOCK() {
    if (locked_) zkLogUnlock(handle_, 0);
    if (open_) zkLogClose(handle_);
  }
  CHECK_LOCK(const CHECK_LOCK&) = delete;
  CHECK_LOCK& operator=(const CHECK_LOCK&) = delete;
  ZKRESULT Result() const { return result_; }

 private:
  zkhandle handle_ = 0;
  bool open_ = false, locked_ = false;
  ZKRESULT result_ = ZK_OK;
};

ZKRESULT CheckLocked(PI* pi, std::uint32_t flags, PROGRESS& progress) {
  if (ZKRESULT r = progress.SetPercent(100)) return r;
  progress.SetNextRange(99);
  FILESYSTEM* fs = nullptr;
  struct CLOSE {
    FILESYSTEM*& fs;
    ~CLOSE() {
      if (fs) CloseFileSystem(fs);
    }
  } close{fs};
  if (pi->fsCode == FS_FAT || pi->fsCode == FS_FAT32) {
    if (ZKRESULT r = OpenFileSystem(pi, &fs, 0, 0)) return r;
  } else if (pi->fsCode == FS_NETWARE && NetWareOn()) {
    if (ZKRESULT r = OpenFileSystem(pi, &fs, 0, 0)) return r;
    if (ZKRESULT r = fs->Init()) return r;
  }
  enStopTimers();
  const ZKRESULT r = zkCheckFs(pi, fs, flags != 0 ? 1 : 0);
  enDumpStatistics("enCheck Stats", kAllStatisticGroups);
  if (r == ZK_OK) SetLegalOps(pi);
  return r;
}

}  // namespace

ZKRESULT enCheck(PI* pi, std::uint32_t flags) {
  if (!pi) return ERR_INVALID_PARAMETER;
  PROGRESS progress;
  progress.SetNextRange(10);
  if (theDbgMgr) {
    theDbgMgr->Enter("enCheck", 3, kTraceId, "EnCheck", 56, true);
    theDbgMgr->Print(4, "Drive letter: (%c:)\n", pi->driveLetter);
  }
  PROGRESS_INFO* info = theProgressInfo;
  if (info) info->PauseRateClock();
  ZKRESULT r = ResetErrorsForCheck();
  if (r == ZK_OK) {
    if (pi->fsCode == FS_BAD_TABLE) {
      r = CheckLocked(pi, flags, progress);
    } else {
      CHECK_LOCK lock(pi);
      r = lock.Result();
      if (r == ZK_OK) r = CheckLocked(pi, flags, progress);
    }
  }
  progress.Done();
  if (theDbgMgr) theDbgMgr->Exit("enCheck", r);
  if (info && info == theProgressInfo) info->ResumeRateClock();
  return r;
}
