// A file object's hold on its partition's shared volume object: the partition handle, the volume
// lock (or a read-only mount where the lock is refused), the volume object opened through the
// factory, and a count of nested mounts. The FAT and NTFS file objects hold their volume this way.
#pragma once

#include <cstdint>

#include "disk/partition_handles.h"
#include "disk/pi.h"
#include "engine/fs/filesystem.h"
#include "foundation/debug_log.h"
#include "foundation/file_object.h"
#include "foundation/result_codes.h"

template <class VOLUME>
class VOLUME_MOUNT {
 public:
  VOLUME_MOUNT() = default;
  VOLUME_MOUNT(const VOLUME_MOUNT&) = delete;
  VOLUME_MOUNT& operator=(const VOLUME_MOUNT&) = delete;

  // The first mount opens the partition, takes its lock when it can (`who` names the file object
  // in the debug log when it cannot) and opens the volume object; later ones count.
  ZKRESULT Mount(PI* pi, const char* who) {
    if (volume_) {
      ++mounts_;
      return ZK_OK;
    }
    mounts_ = 1;
    ZKRESULT r = zkLogOpen(pi, &handle_);
    if (r == ZK_OK) {
      const ZKRESULT lock = zkLogLock(handle_);
      if (lock == ERR_ALREADY_LOCKED) {
        lockWasHeld_ = true;
      } else if (lock == ZK_OK) {
        locked_ = true;
      } else {
        DbgPrint("%s: the volume lock is refused (zkRet == %lu); the volume is mounted for reading\n", who, lock);
      }
      FILESYSTEM* fs = nullptr;
      r = OpenFileSystem(pi, &fs, 0, pi->fsCode);
      if (r == ZK_OK) {
        volume_ = dynamic_cast<VOLUME*>(fs);
        if (!volume_) {
          CloseFileSystem(fs);
          r = ERR_NO_FILE_IO;
        } else {
          r = volume_->InitIfNeeded();
        }
      }
    } else {
      handle_ = kNoHandle;
    }
    if (r) Unmount();
    return r;
  }

  // One mount less; the last closes the volume object, releases the lock and closes the handle.
  // ERR_INVALID_PARAMETER when nothing is mounted.
  ZKRESULT Unmount() {
    if (mounts_ >= 2) {
      --mounts_;
      return ZK_OK;
    }
    if (mounts_ != 1) return ERR_INVALID_PARAMETER;
    mounts_ = 0;
    if (volume_) {
      FILESYSTEM* fs = volume_;
      CloseFileSystem(fs);
      volume_ = nullptr;
    }
    ZKRESULT r = ZK_OK;
    if (handle_ != kNoHandle) {
      if (locked_) r = zkLogUnlock(handle_, 0);
      const ZKRESULT closed = zkLogClose(handle_);
      if (r == ZK_OK) r = closed;
      handle_ = kNoHandle;
    }
    locked_ = lockWasHeld_ = false;
    return r;
  }

  VOLUME* Volume() const { return volume_; }
  bool IsMounted() const { return mounts_ > 0; }
  // Writes need the volume lock, ours or one the process already held.
  bool CanWrite() const { return locked_ || lockWasHeld_; }

 private:
  VOLUME* volume_ = nullptr;
  zkhandle handle_ = kNoHandle;
  bool lockWasHeld_ = false;
  bool locked_ = false;
  std::uint32_t mounts_ = 0;
};
