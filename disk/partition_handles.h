// Partition handles: a process-wide table of eight open partitions through which the file-system
// drivers read and write partition-relative sectors, the volume locks that keep the host away from
// a partition while the engine rewrites it, and the bookkeeping that tells the reboot manager which
// partition changes the running system has not seen.
#pragma once

#include <cstdint>

#include "foundation/result_codes.h"

class DRIVE_INFO;
struct PI;

using zkhandle = std::uint32_t;

inline constexpr std::uint32_t kMaxPartitionHandles = 8;

inline constexpr ZKRESULT ERR_BAD_HANDLE = 21;  // also: all eight handles in use
inline constexpr ZKRESULT ERR_UNLOCK_FAILED = 28;
inline constexpr ZKRESULT ERR_ALREADY_LOCKED = 29;
inline constexpr ZKRESULT ERR_ALREADY_UNLOCKED = 30;
inline constexpr ZKRESULT ERR_PROGRAM_DRIVE = 38;
inline constexpr ZKRESULT ERR_SECTOR_OUT_OF_RANGE = 56;
inline constexpr ZKRESULT ERR_BOOT_NOT_WRITABLE = 58;
inline constexpr ZKRESULT ERR_HAS_BOOT_SIGNATURE = 119;

// Partition change codes of RecordPartitionChange.
inline constexpr std::uint32_t PARTITION_CREATED = 3;
inline constexpr std::uint32_t PARTITION_CREATED_LOGICAL = 4;
inline constexpr std::uint32_t PARTITION_DELETED = 5;
inline constexpr std::uint32_t PARTITION_CHANGED = 9;
inline constexpr std::uint32_t PARTITION_MOVED = 11;
inline constexpr std::uint32_t PARTITION_HIDDEN = 16;
inline constexpr std::uint32_t PARTITION_UNHIDDEN = 17;
inline constexpr std::uint32_t PARTITION_TYPE_CHANGED = 100;

ZKRESULT zkLogOpen(PI* pi, zkhandle* handle);
ZKRESULT zkLogClose(zkhandle handle);
// A partition handle open for a scope: opened here, closed when the scope ends if it opened.
class ZK_PARTITION_HANDLE {
 public:
  explicit ZK_PARTITION_HANDLE(PI* pi) { result_ = zkLogOpen(pi, &handle_); }
  ~ZK_PARTITION_HANDLE() {
    if (result_ == ZK_OK) zkLogClose(handle_);
  }
  ZK_PARTITION_HANDLE(const ZK_PARTITION_HANDLE&) = delete;
  ZK_PARTITION_HANDLE& operator=(const ZK_PARTITION_HANDLE&) = delete;
  ZKRESULT result() const { return result_; }
  zkhandle get() const { return handle_; }

 private:
  zkhandle handle_ = 0;
  ZKRESULT result_;
};

// Partition-relative sectors; ERR_SECTOR_OUT_OF_RANGE when sector + count passes the partition.
ZKRESULT zkLogRead(zkhandle handle, std::uint32_t sector, void* buffer, std::uint32_t count);
ZKRESULT zkLogWrite(zkhandle handle, std::uint32_t sector, const void* buffer, std::uint32_t count);
// True when the partition's sectors are known to read as zeros without reading them (see
// phyReadsAsZeros); false when unknown, out of range or for a bad handle.
bool zkLogReadsAsZeros(zkhandle handle, std::uint32_t sector, std::uint32_t count);
// Makes the partition's sectors read as zeros (see phyZeroRange); ERR_SECTOR_OUT_OF_RANGE past its end.
ZKRESULT zkLogZeroRange(zkhandle handle, std::uint32_t sector, std::uint32_t count);
ZKRESULT zkLogGetPi(zkhandle handle, PI** pi);
// Locks the partition against the host for a change (refused while the host mounts, swaps on or
// holds any partition of its disk, or another process holds it) and tests once that its boot
// sectors can be written.
ZKRESULT zkLogLock(zkhandle handle);
// Bit 0 of quarantine: leave the host's volume lock held until the process ends.
ZKRESULT zkLogUnlock(zkhandle handle, std::uint32_t quarantine);
ZKRESULT zkLibStatus();
// Locks a whole local disk against the host while its tables change: refused (ERR_LOCK_DENIED)
// when the host mounts, swaps on or holds any of it, or another process has locked part of it.
// Remote disks take no lock. zkUnlockDisk releases it.
ZKRESULT zkLockDisk(DRIVE_INFO* disk);
// Whether the host mounts, swaps on or holds any part of a local disk: then nothing may change it.
bool HostUsesDisk(const DRIVE_INFO* disk);
ZKRESULT zkUnlockDisk(DRIVE_INFO* disk);
// Closes every handle that names the record, before the record is freed.
void ForgetPartitionHandles(const PI* pi);
// Fills the partition with zeros.
ZKRESULT zkOverwritePartition(PI* pi);
ZKRESULT TestBootSignature(PI* pi);
ZKRESULT TestReadSector(DRIVE_INFO* disk, std::uint32_t sector);

bool IsFsTypeHandled(const PI* pi);
bool IsMupSwitchSet();
void SetMupSwitch();

void RecordPartitionChange(std::uint32_t code, const PI* pi, std::uint32_t value);
void MarkRebootNeeded(std::uint32_t force);
// The host is never restarted from here: the message goes to the standard error stream and the
// caller gets ERR_REBOOT_NEEDED.
ZKRESULT zkReboot(const char* message);
bool IsRebootBlocked();

// The volume-lock calls of the disk services; a test may put its own in their place (null puts
// the disk services back).
using VOLUME_LOCK_CALL = std::uint32_t (*)(std::uint32_t unit, std::uint64_t first, std::uint64_t count);
void SetVolumeLockCalls(VOLUME_LOCK_CALL lock, VOLUME_LOCK_CALL unlock);
