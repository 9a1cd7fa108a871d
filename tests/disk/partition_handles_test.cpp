// Partition handles, volume locks and the reboot manager's change list.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

#include "disk/disk_codes.h"
#include "disk/partition_handles.h"
#include "disk/phy_io.h"
#include "disk/pi.h"
#include "disk/reboot_manager.h"
#include "foundation/switch_table.h"
#include "tests/disk/model_fixture.h"
#include "tests/disk/partition_tools.h"
#include "tests/support/run_command.h"
#include "tests/support/table_writer.h"

namespace {

// The lock callbacks and the reboot manager these tests touch belong to the process, not to one
// test, so teardown must reset both or a recorder or recorded change would leak into the next
// test.
class PartitionHandles : public ModelFixture {
 protected:
  // A writable pattern image with primaries at 64 (2048 sectors) and 4096 (4096 sectors).
  PI* OpenTwoPartitions() {
    image_ = dir_ / "h.img";
    // The partitions cover sectors 64 to 2111 and 4096 to 8191 of 16384, so each has pattern
    // sectors outside it that show a stray write.
    zktest::MakeImage(image_, 16384);
    zktest::WriteCraftedTable(image_, 0, {{0, 0x83, 64, 2048, 64}, {1, 0x83, 4096, 4096, 4096}}, {64, 32});
    DISK_MAP_ENTRY e = Disk(image_, true);
    // The geometry has to match the {64, 32} the table was written with, or the entries would be
    // read against other cylinder bounds.
    e.heads = 64;
    e.sectorsPerTrack = 32;
    EXPECT_EQ(ZK_OK, OpenLib({e}));
    disk_ = Nth(0);
    return disk_ ? Find(64) : nullptr;
  }
  // Free-space records sit in the same list, so they are skipped. The walk starts at disk_ without
  // a check, so the disk must be open.
  PI* Find(std::uint32_t start) const {
    for (PI* p = disk_->firstPi; p; p = p->next)
      if (p->startSector == start && p->fsCode != FS_FREE) return p;
    return nullptr;
  }
  void TearDown() override {
    SetVolumeLockCalls(nullptr, nullptr);
    DeleteRebootManager();
    ModelFixture::TearDown();
  }
  // Points into the open library's model, so it is stale after Close() and must be fetched again
  // with Nth(0).
  DRIVE_INFO* disk_ = nullptr;
};

TEST_F(PartitionHandles, EightHandlesAndPartitionBoundsAreKept) {
  PI* pi = OpenTwoPartitions();
  ASSERT_NE(nullptr, pi);
  zkhandle h[8];
  for (zkhandle& x : h) ASSERT_EQ(ZK_OK, zkLogOpen(pi, &x));
  // All eight slots are taken at this point, so the ninth open has to fail rather than grow the
  // table.
  zkhandle extra = 99;
  EXPECT_EQ(ERR_BAD_HANDLE, zkLogOpen(pi, &extra));
  EXPECT_EQ(ZK_OK, zkLogClose(h[3]));
  ASSERT_EQ(ZK_OK, zkLogOpen(pi, &extra));
  // The slot just closed is the one free slot, so its number comes back.
  EXPECT_EQ(h[3], extra);
  // Number 8 is the first past the table. Close reports it as an invalid parameter, while the read
  // further down reports a bad handle.
  EXPECT_EQ(ERR_INVALID_PARAMETER, zkLogClose(8));
  EXPECT_EQ(ERR_INVALID_PARAMETER, zkLogOpen(nullptr, &extra));

  std::vector<std::uint8_t> buffer(4 * 512);
  EXPECT_EQ(ZK_OK, zkLogRead(h[0], 2044, buffer.data(), 4));  // ends on the last sector
  // Sectors given to a handle count from the partition's start: 2044 is disk sector 64 + 2044 =
  // 2108.
  EXPECT_EQ(zktest::PatternSectors(64 + 2044, 4), buffer);
  // 2045 + 4 = 2049, one sector more than the partition's 2048.
  EXPECT_EQ(ERR_SECTOR_OUT_OF_RANGE, zkLogRead(h[0], 2045, buffer.data(), 4));
  // In 32 bits 0xFFFFFFFF + 2 is 1, which would pass a bounds check made on the wrapped sum.
  EXPECT_EQ(ERR_SECTOR_OUT_OF_RANGE, zkLogWrite(h[0], 0xFFFFFFFF, buffer.data(), 2));  // no wrap-around
  EXPECT_EQ(ERR_BAD_HANDLE, zkLogRead(8, 0, buffer.data(), 1));
  PI* got = nullptr;
  EXPECT_EQ(ZK_OK, zkLogGetPi(h[1], &got));
  EXPECT_EQ(pi, got);

  // Closing the library frees every entry: no handle names a freed record afterwards.
  Close();
  EXPECT_EQ(ERR_BAD_HANDLE, zkLogGetPi(h[1], &got));
  EXPECT_EQ(ERR_BAD_HANDLE, zkLogRead(h[0], 0, buffer.data(), 1));
}

TEST_F(PartitionHandles, LocksNestOnceAndAreRefusedWhileAnotherProcessHoldsThePartition) {
  PI* pi = OpenTwoPartitions();
  ASSERT_NE(nullptr, pi);
  zkhandle h = 0;
  ASSERT_EQ(ZK_OK, zkLogOpen(pi, &h));
  EXPECT_EQ(ERR_ALREADY_UNLOCKED, zkLogUnlock(h, 0));
  ASSERT_EQ(ZK_OK, zkLogLock(h));
  EXPECT_TRUE(pi->flags2 & PI_FLAG2_BOOT_REWRITTEN);
  EXPECT_EQ(ERR_ALREADY_LOCKED, zkLogLock(h));
  EXPECT_EQ(ZK_OK, zkLogUnlock(h, 0));

  // Another process locks the partition's bytes; our lock is refused until it lets go.
  int ready[2], release[2];
  // One pipe carries the child's report that its lock is in place, the other keeps the child alive
  // until the parent is done, so no step depends on timing.
  ASSERT_EQ(0, pipe(ready));
  ASSERT_EQ(0, pipe(release));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The image is opened anew because these locks belong to the open file description. A
    // descriptor inherited through fork would share the parent's description and so would not
    // conflict with it.
    const int fd = open(image_.c_str(), O_RDWR);
    // The empty braces also zero l_pid, which the F_OFD commands require.
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    // One sector, 100, inside the first partition (64 to 2111) and outside the second: a partial
    // overlap is enough for a refusal.
    fl.l_start = 100 * 512;
    fl.l_len = 512;
    const char ok = fd >= 0 && fcntl(fd, F_OFD_SETLK, &fl) == 0 ? 'y' : 'n';
    // A failed lock is reported as 'n', so the parent stops on its assertion instead of waiting.
    // The child leaves through _exit so that it does not run the test program's exit handlers or
    // flush its copied output buffers.
    if (write(ready[1], &ok, 1) != 1) _exit(1);
    char c;
    if (read(release[0], &c, 1) != 1) _exit(1);
    _exit(0);
  }
  char ok = 0;
  ASSERT_EQ(1, read(ready[0], &ok, 1));
  ASSERT_EQ('y', ok);
  EXPECT_EQ(ERR_LOCK_DENIED, zkLogLock(h));
  EXPECT_FALSE(pi->flags & PI_FLAG_LOCKED);
  // The other partition is not held.
  zkhandle other = 0;
  ASSERT_EQ(ZK_OK, zkLogOpen(Find(4096), &other));
  EXPECT_EQ(ZK_OK, zkLogLock(other));
  EXPECT_EQ(ZK_OK, zkLogUnlock(other, 0));
  ASSERT_EQ(1, write(release[1], "x", 1));
  int status = 0;
  // The child's lock goes when its descriptor is closed at exit. Without this wait the next lock
  // would race with that exit.
  waitpid(child, &status, 0);
  EXPECT_EQ(ZK_OK, zkLogLock(h));
  EXPECT_EQ(ZK_OK, zkLogUnlock(h, 0));
  for (int fd : {ready[0], ready[1], release[0], release[1]}) close(fd);
}

// The callbacks are plain functions, so their counts live in globals. SecondLockFails relies on
// g_lockCalls being zero when the test begins.
int g_lockCalls = 0, g_unlockCalls = 0;
std::uint32_t SecondLockFails(std::uint32_t, std::uint64_t, std::uint64_t) {
  // Refuses when the count reaches exactly 2, so a test can switch the refusal off by moving the
  // counter past it.
  return ++g_lockCalls == 2 ? WIN_ERROR_ACCESS_DENIED : WIN_ERROR_SUCCESS;
}
std::uint32_t CountUnlock(std::uint32_t, std::uint64_t, std::uint64_t) {
  ++g_unlockCalls;
  return WIN_ERROR_SUCCESS;
}

TEST_F(PartitionHandles, ARefusedSecondLockRequestGivesTheFirstBackAndQuarantineKeepsTheLock) {
  PI* pi = OpenTwoPartitions();
  ASSERT_NE(nullptr, pi);
  zkhandle h = 0;
  ASSERT_EQ(ZK_OK, zkLogOpen(pi, &h));
  SetVolumeLockCalls(SecondLockFails, CountUnlock);
  // One zkLogLock makes two lock requests. The second is refused here, so the first has to be
  // undone by one unlock call.
  EXPECT_EQ(ERR_LOCK_DENIED, zkLogLock(h));
  EXPECT_EQ(2, g_lockCalls);
  EXPECT_EQ(1, g_unlockCalls);
  EXPECT_FALSE(pi->flags & PI_FLAG_LOCKED);

  // Quarantine: the volume lock stays held, the partition is recorded as unsafe, and a later lock
  // is logical only.
  g_lockCalls = 10;
  // With the lock counter at 10 the next requests count as 11 and 12 and succeed. The unlock count
  // still holds the 1 from the undo above.
  g_unlockCalls = 0;
  ASSERT_EQ(ZK_OK, zkLogLock(h));
  // The second argument 1 asks for quarantine: the call succeeds, yet the unlock callback is not
  // reached.
  ASSERT_EQ(ZK_OK, zkLogUnlock(h, 1));
  EXPECT_EQ(0, g_unlockCalls);
  EXPECT_TRUE(pi->flags & PI_FLAG_QUARANTINED);
  EXPECT_TRUE(GetRebootManager()->IsRebootNeeded());
  // The count is saved because the relock must add no request to it: the volume lock is still
  // held.
  const int calls = g_lockCalls;
  EXPECT_EQ(ZK_OK, zkLogLock(h));
  EXPECT_EQ(calls, g_lockCalls);
}

// The ranges the volume lock was asked for and given back over.
std::vector<std::pair<std::uint64_t, std::uint64_t>> g_locked, g_unlocked;
std::uint32_t RecordLock(std::uint32_t, std::uint64_t first, std::uint64_t count) {
  g_locked.emplace_back(first, count);
  return WIN_ERROR_SUCCESS;
}
std::uint32_t RecordUnlock(std::uint32_t, std::uint64_t first, std::uint64_t count) {
  g_unlocked.emplace_back(first, count);
  return WIN_ERROR_SUCCESS;
}

TEST_F(PartitionHandles, ALockIsGivenBackOverTheRangeItWasTakenOnAfterAResizeOrMove) {
  PI* pi = OpenTwoPartitions();
  ASSERT_NE(nullptr, pi);
  zkhandle h = 0;
  ASSERT_EQ(ZK_OK, zkLogOpen(pi, &h));
  SetVolumeLockCalls(RecordLock, RecordUnlock);
  // The first round locks {64, 2048}, the second {96, 1984}. The second shows that the range is
  // remembered per lock, not once per handle.
  for (int round = 0; round < 2; ++round) {
    g_locked.clear();
    g_unlocked.clear();
    const std::pair<std::uint64_t, std::uint64_t> taken{pi->startSector, pi->sectorCount};
    ASSERT_EQ(ZK_OK, zkLogLock(h));
    // The record changes while it is locked, as a resize or a move changes it.
    pi->startSector += 32;
    pi->sectorCount -= 64;
    ASSERT_EQ(ZK_OK, zkLogUnlock(h, 0));
    // Two equal entries: both requests of a lock cover the whole partition, and both are given
    // back over the range saved before the change.
    EXPECT_EQ(std::vector(2, taken), g_locked) << round;
    EXPECT_EQ(std::vector(2, taken), g_unlocked) << round;
    EXPECT_FALSE(pi->flags & PI_FLAG_LOCKED);
  }
  // Two rounds have moved the record to start 128 and 1920 sectors; it is put back to what the
  // table on the image says.
  pi->startSector = 64;
  pi->sectorCount = 2048;
}

TEST_F(PartitionHandles, OverwriteZeroesExactlyThePartition) {
  PI* pi = OpenTwoPartitions();
  ASSERT_NE(nullptr, pi);
  const std::uint64_t secondBefore = zktest::FileChecksum(image_);
  ASSERT_EQ(ZK_OK, zkOverwritePartition(Find(4096)));
  const auto zeros = zktest::ReadFileRange(image_, 4096 * 512, 4096 * 512);
  EXPECT_EQ(std::vector<std::uint8_t>(4096 * 512, 0), zeros);
  // The sectors just before and just after the partition, 4095 and 4096 + 4096 = 8192, must still
  // hold their pattern.
  EXPECT_EQ(zktest::PatternSectors(4095, 1), zktest::ReadFileRange(image_, 4095 * 512, 512));
  EXPECT_EQ(zktest::PatternSectors(8192, 1), zktest::ReadFileRange(image_, 8192 * 512, 512));
  EXPECT_NE(secondBefore, zktest::FileChecksum(image_));
  EXPECT_FALSE(Find(4096)->flags & PI_FLAG_LOCKED);
  EXPECT_EQ(ERR_INVALID_PARAMETER, zkOverwritePartition(nullptr));
}

// The host mounting one partition holds its whole disk: the lock of the mounted partition and of
// the other one are refused, and once the host lets go the other one locks.
TEST_F(PartitionHandles, ALockIsRefusedWhileTheHostMountsAPartitionOfTheDisk) {
  if (getuid() != 0 || !zktest::HaveTool("losetup") || !zktest::HaveTool("mke2fs"))
    GTEST_SKIP() << "loop devices need root, losetup and mke2fs";
  PI* pi = OpenTwoPartitions();
  ASSERT_NE(nullptr, pi);
  // The first open serves to build the image. The library is closed so that it holds nothing while
  // the file system is made and mounted.
  Close();
  int status = 0;
  // Offset and size are the same number because the second partition starts at sector 4096 and is
  // 4096 sectors long.
  const std::string loop = zktest::RunCommand(zktest::kSbinPath + "losetup -f --show -o " + std::to_string(4096 * 512) +
                                                  " --sizelimit " + std::to_string(4096 * 512) + " " + image_ + " 2>/dev/null",
                                              &status);
  if (status != 0 || loop.empty()) GTEST_SKIP() << "this machine gives no loop device";
  const std::string dev = loop.substr(0, loop.find('\n'));
  const std::string mnt = dir_ / "mnt";
  zktest::RunCommand("mkdir -p " + mnt + " && " + zktest::kSbinPath + "mke2fs -q -F " + dev + " >/dev/null 2>&1 && mount " +
                         dev + " " + mnt + " 2>/dev/null",
                     &status);
  // The loop device already exists here, so it is detached before the test is skipped.
  if (status != 0) {
    zktest::RunCommand(zktest::kSbinPath + "losetup -d " + dev);
    GTEST_SKIP() << "this machine does not mount loop devices";
  }
  // OpenTwoPartitions cannot be used again, since it would rewrite the image under the mounted
  // file system.
  DISK_MAP_ENTRY e = Disk(image_, true);
  e.heads = 64;
  e.sectorsPerTrack = 32;
  ASSERT_EQ(ZK_OK, OpenLib({e}));
  disk_ = Nth(0);
  zkhandle mounted = 0, free = 0;
  ASSERT_EQ(ZK_OK, zkLogOpen(Find(4096), &mounted));
  ASSERT_EQ(ZK_OK, zkLogOpen(Find(64), &free));
  EXPECT_EQ(ERR_LOCK_DENIED, zkLogLock(mounted));
  EXPECT_EQ(ERR_LOCK_DENIED, zkLogLock(free));
  EXPECT_FALSE(Find(64)->flags & PI_FLAG_LOCKED);
  // The mount has to go before the loop device can be released; the semicolon runs the second
  // command even if the first fails.
  zktest::RunCommand("umount " + mnt + "; " + zktest::kSbinPath + "losetup -d " + dev);
  EXPECT_EQ(ZK_OK, zkLogLock(free));
  EXPECT_EQ(ZK_OK, zkLogUnlock(free, 0));
}

// ---- The reboot manager ----

TEST(RebootManager, ChangesThatUndoEachOtherCancelOut) {
  struct CASE {
    const char* name;
    std::function<void(REBOOT_MANAGER&)> calls;
    std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>> left;  // kind, start, old start
  };
  // A deletion of an unrecorded partition counts only if it had a drive letter, and repeating a
  // change adds no second entry.
  const std::vector<CASE> cases = {
      {"create then delete", [](REBOOT_MANAGER& m) { m.PartitionCreated(0, 63, 0); m.PartitionDeleted(0, 63, 0, 0); }, {}},
      {"hide then unhide", [](REBOOT_MANAGER& m) { m.PartitionHidden(0, 63, 'C', 0); m.PartitionUnhidden(0, 63, 0); }, {}},
      {"unknown delete without letter", [](REBOOT_MANAGER& m) { m.PartitionDeleted(0, 63, 0, 0); }, {}},
      {"delete with letter", [](REBOOT_MANAGER& m) { m.PartitionDeleted(0, 63, 'D', 0); m.PartitionDeleted(0, 63, 'D', 0); },
       {{REBOOT_CHANGE_DELETED, 63, 63}}},
      {"created twice", [](REBOOT_MANAGER& m) { m.PartitionCreated(1, 10, 0); m.PartitionCreated(1, 10, 0); },
       {{REBOOT_CHANGE_CREATED, 10, 10}}},
      {"created then moved and moved back",
       [](REBOOT_MANAGER& m) { m.PartitionCreated(0, 100, 0); m.PartitionMoved(0, 100, 200, 'E', 0);
                               // The move back to 100 leaves a plain creation at 100, with no
                               // trace of 200.
                               m.PartitionMoved(0, 200, 100, 'E', 0); },
       {{REBOOT_CHANGE_CREATED, 100, 100}}},
      {"unsafe twice", [](REBOOT_MANAGER& m) { m.PartitionUnsafe(0, 5, 0); m.PartitionUnsafe(0, 5, 0); },
       {{REBOOT_CHANGE_UNSAFE, 5, 5}}},
      {"created then hidden", [](REBOOT_MANAGER& m) { m.PartitionCreated(0, 7, 0); m.PartitionHidden(0, 7, 0, 0); }, {}},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh manager for each case, so no change carries over from the one before.
    REBOOT_MANAGER m;
    c.calls(m);
    std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>> left;
    for (const REBOOT_MANAGER::CHANGE* x = m.First(); x; x = x->next) left.push_back({x->kind, x->start, x->oldStart});
    EXPECT_EQ(c.left, left);
    EXPECT_EQ(!left.empty(), m.IsRebootNeeded());
  }
}

TEST(RebootManager, ReasonTextNamesEveryChangeWithDisksCountedFromOne) {
  REBOOT_MANAGER m;
  m.PartitionCreated(0, 2048, 0);
  m.PartitionUnsafe(1, 4096, 0);
  m.PartitionDeleted(0, 8192, 'F', 0);
  char* text = m.GetReasonText();
  ASSERT_NE(nullptr, text);
  const std::string t = text;
  // The caller owns the text, so it is copied and then freed with the library's own call.
  zkFreeMemory(text);
  // Each line carries its numbers in decimal; the second disk is disk 2.
  EXPECT_NE(std::string::npos, t.find("1")) << t;
  EXPECT_NE(std::string::npos, t.find("2048")) << t;
  EXPECT_NE(std::string::npos, t.find("4096")) << t;
  EXPECT_NE(std::string::npos, t.find("F:")) << t;
  // Three changes, each ending its line with a newline.
  EXPECT_EQ(3, std::count(t.begin(), t.end(), '\n')) << t;
  EXPECT_EQ(std::string::npos, t.find("String Not Found")) << t;
  EXPECT_EQ(std::string::npos, t.find('%')) << t;

  // A restart is reported, never performed.
  SWITCH_TABLE switches;
  // The switches are reached through a global pointer. It is aimed at a local table and must be
  // set back before that table goes out of scope.
  SWITCH_TABLE* previous = theSwitchTable;
  theSwitchTable = &switches;
  SetDiskSwitch(SW_NRB, true);
  m.Reboot();
  EXPECT_FALSE(m.IsRebooting());
  SetDiskSwitch(SW_NRB, false);
  // With the switch off, Reboot() writes its report to stderr, which is captured to prove that it
  // said something.
  testing::internal::CaptureStderr();
  m.Reboot();
  EXPECT_FALSE(testing::internal::GetCapturedStderr().empty());
  theSwitchTable = previous;
}

}  // namespace
