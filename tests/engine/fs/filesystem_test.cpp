// The shared volume object of a partition: the factory's classes, reference counts, exclusive use,
// the base behaviour for file systems the engine cannot read, locks and sector I/O.
#include <gtest/gtest.h>

#include <cstring>
#include <typeinfo>
#include <vector>

#include "disk/disk_codes.h"
#include "disk/sect_list.h"
#include "engine/fs/fat/fat_filesystem.h"
#include "engine/fs/filesystem.h"
#include "engine/fs/netware/netwpart_volume.h"
#include "engine/fs/hpfs/hpfs_filesystem.h"
#include "foundation/bitmap.h"
#include "foundation/globals_manager.h"
#include "tests/engine/fs/fs_disk_fixture.h"

namespace {

// Drives the shared volume object through its life on a real image with two partitions. SetUp has
// sfdisk lay out the disk and keeps the partition records; the tests mostly open objects on them
// with OpenFileSystem and hand them back with CloseFileSystem. The record's fileSystem pointer
// ties the two calls together, and fields such as fsCode and pendingSize are set on the record
// before the open that should see them. TearDown expects that pointer to be null on both records,
// so the closes in a test must balance its opens.
class FileSystemFactory : public FsDiskFixture {
 protected:
  void SetUp() override {
    // The doubled backslash keeps \n as two characters, which the shell's printf turns into line
    // breaks. 131072 sectors of 512 bytes are 64 MiB: 2 MiB of type 83, then type 7 on the rest.
    const std::string image = PartitionedImage("fs.img", 131072, ",2MiB,83\\n,,7\\n");
    // An empty path also stands for an sfdisk that ran and failed. TearDown still runs after a
    // skip, with parts_ empty and nothing to look at.
    if (image.empty()) GTEST_SKIP() << "sfdisk is not installed";
    parts_ = OpenPartitions(image);
    ASSERT_EQ(2u, parts_.size());
  }
  void TearDown() override {
    for (PI* p : parts_) EXPECT_EQ(nullptr, p->fileSystem) << "a volume object was left open";
    // ClassByFileSystemCode installs managers of its own; dropping the last one here keeps its
    // feature set from reaching the next test.
    delete theGlobalsManager;
    theGlobalsManager = nullptr;
    FsDiskFixture::TearDown();
  }
  // Borrowed records of the open disk, in disk order: index 0 is the 2 MiB partition, index 1 the
  // large one.
  std::vector<PI*> parts_;
};

// The count goes 1, 2, 1 and then the object is gone: the second open shares what the first one
// built, and the record's pointer is cleared by the last close, not the first.
TEST_F(FileSystemFactory, OneSharedObjectPerPartitionUntilTheLastClose) {
  PI* pi = parts_[0];
  FILESYSTEM* a = nullptr;
  FILESYSTEM* b = nullptr;
  std::uint32_t status = 0;
  ASSERT_EQ(ZK_OK, OpenFileSystem(pi, &a, 0, 0, &status));
  EXPECT_EQ(FS_OPEN_NEW, status);
  ASSERT_EQ(ZK_OK, OpenFileSystem(pi, &b, 0, 0, &status));
  EXPECT_EQ(FS_OPEN_EXISTING, status);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, pi->fileSystem);
  EXPECT_EQ(2u, a->GetReferenceCount());

  // The close takes the pointer by reference and nulls it even though the object lives on through
  // a.
  CloseFileSystem(b);
  EXPECT_EQ(nullptr, b);
  EXPECT_EQ(a, pi->fileSystem);
  EXPECT_EQ(1u, a->GetReferenceCount());
  CloseFileSystem(a);
  EXPECT_EQ(nullptr, a);
  EXPECT_EQ(nullptr, pi->fileSystem);

  // The other partition has an object of its own.
  FILESYSTEM* c = nullptr;
  FILESYSTEM* d = nullptr;
  ASSERT_EQ(ZK_OK, OpenFileSystem(parts_[0], &c, 0, 0));
  ASSERT_EQ(ZK_OK, OpenFileSystem(parts_[1], &d, 0, 0));
  // Both are open at this moment, so different addresses prove two objects. Had c been closed
  // first, its address could have been reused.
  EXPECT_NE(c, d);
  EXPECT_EQ(parts_[1], d->GetPI());
  CloseFileSystem(c);
  CloseFileSystem(d);
  FILESYSTEM* none = nullptr;
  CloseFileSystem(none);  // nothing to do
}

// Exclusive use belongs to the object, not to the reference that asked for it, so it lasts until
// the object itself goes.
TEST_F(FileSystemFactory, ExclusiveUseRefusesFurtherOpensUntilEveryReferenceIsClosed) {
  PI* pi = parts_[0];
  FILESYSTEM* shared = nullptr;
  FILESYSTEM* mine = nullptr;
  ASSERT_EQ(ZK_OK, OpenFileSystem(pi, &shared, 0, 0));
  // Asking for exclusive use while others hold it is granted (the caller's flag wins)...
  ASSERT_EQ(ZK_OK, OpenFileSystem(pi, &mine, 1, 0));
  EXPECT_TRUE(mine->IsExclusive());
  // ...and from then on nobody else gets it.
  FILESYSTEM* late = reinterpret_cast<FILESYSTEM*>(0x1);
  std::uint32_t status = 0;
  // late starts as a non-null dummy, so the null afterwards proves that the refused open wrote it.
  // The status still tells that an object was there.
  EXPECT_EQ(ERR_LOCK_VIOLATION, OpenFileSystem(pi, &late, 0, 0, &status));
  EXPECT_EQ(nullptr, late);
  EXPECT_EQ(FS_OPEN_EXISTING, status);
  // shared and mine account for both references; the refused open added none.
  EXPECT_EQ(2u, mine->GetReferenceCount());
  // The caller that asked for exclusive use leaves, but the count is still 1, so the next open is
  // refused as well.
  CloseFileSystem(mine);
  EXPECT_EQ(ERR_LOCK_VIOLATION, OpenFileSystem(pi, &late, 0, 0));
  CloseFileSystem(shared);
  // A fresh object afterwards.
  ASSERT_EQ(ZK_OK, OpenFileSystem(pi, &late, 0, 0, &status));
  EXPECT_EQ(FS_OPEN_NEW, status);
  CloseFileSystem(late);
}

TEST_F(FileSystemFactory, ClassByFileSystemCode) {
  struct Case {
    std::uint8_t fsCode;
    bool netware;
  } cases[] = {
      // FAT, NTFS, HPFS, ext2 and swap have classes of their own (tests/engine/fs/*); these codes
      // get the plain base class.
      {FS_NETWARE, false}, {FS_UNFORMATTED, false}, {FS_FREE, false}, {FS_LINUX, false}, {FS_RECOVERY, false},
  };
  PI* pi = parts_[1];
  for (const Case& c : cases) {
    // int{} makes the one-byte code print as a number instead of a character.
    SCOPED_TRACE(testing::Message() << "fs code " << int{c.fsCode} << (c.netware ? " with NetWare" : ""));
    // The manager has to be replaced before the open, because the factory's choice for a code can
    // depend on the features: FS_NETWARE gives the base class here and the NetWare class further
    // down.
    delete theGlobalsManager;
    theGlobalsManager = new GLOBALS_MANAGER(c.netware ? FEATURE_NETWARE : 0);
    pi->fsCode = c.fsCode;
    FILESYSTEM* fs = nullptr;
    ASSERT_EQ(ZK_OK, OpenFileSystem(pi, &fs, 0, 0));
    // typeid compares the exact class; a dynamic_cast to the base would accept derived classes
    // too.
    EXPECT_TRUE(typeid(*fs) == typeid(FILESYSTEM));
    EXPECT_EQ(ZK_OK, fs->Init());
    EXPECT_EQ(1u, fs->ListDirectory(nullptr, "\\", 0));
    CloseFileSystem(fs);
  }
  // With the NetWare feature on, code 13 builds the NetWare partition object, which refuses a
  // partition that carries no NetWare layout.
  {
    delete theGlobalsManager;
    theGlobalsManager = new GLOBALS_MANAGER(FEATURE_NETWARE);
    pi->fsCode = FS_NETWARE;
    FILESYSTEM* fs = nullptr;
    ASSERT_EQ(ZK_OK, OpenFileSystem(pi, &fs, 0, 0));
    EXPECT_NE(nullptr, dynamic_cast<NETWPART_VOLUME*>(fs));
    // The open succeeds and the layout is judged in Init, so a failed Init still leaves a
    // reference to close.
    EXPECT_EQ(ERR_NW_BAD_REDIR_AREA, fs->Init());
    CloseFileSystem(fs);
  }
  // Both FAT codes build the FAT volume.
  for (std::uint8_t code : {FS_FAT, FS_FAT32}) {
    pi->fsCode = code;
    FILESYSTEM* fs = nullptr;
    ASSERT_EQ(ZK_OK, OpenFileSystem(pi, &fs, 0, 0));
    EXPECT_NE(nullptr, dynamic_cast<FAT_FILESYSTEM*>(fs)) << int{code};
    CloseFileSystem(fs);
  }
}

// The fourth argument of the open overrides the record's fsCode, but it counts only when an object
// is built. The later request for FS_NTFS finds the HPFS object and gets it unchanged.
TEST_F(FileSystemFactory, ForcedCodeBuildsThatClassButACachedObjectStaysAsItIs) {
  PI* pi = parts_[1];
  pi->fsCode = FS_UNFORMATTED;
  FILESYSTEM* hpfs = nullptr;
  ASSERT_EQ(ZK_OK, OpenFileSystem(pi, &hpfs, 0, FS_HPFS));
  ASSERT_NE(nullptr, dynamic_cast<HPFS_FILESYSTEM*>(hpfs));
  FILESYSTEM* again = nullptr;
  ASSERT_EQ(ZK_OK, OpenFileSystem(pi, &again, 0, FS_NTFS));
  EXPECT_EQ(hpfs, again);
  EXPECT_NE(nullptr, dynamic_cast<HPFS_FILESYSTEM*>(again));
  CloseFileSystem(again);
  CloseFileSystem(hpfs);
}

// The base class cannot tell used sectors from free ones, so it reports all of them as used. A
// nonzero pendingSize replaces the sector count: 5000 gives 5000 valid bits, all set, with both
// marks on the last bit, 4999.
TEST_F(FileSystemFactory, BaseUsedMapMarksEverySectorOfThePresentOrPendingSize) {
  struct Case {
    std::uint8_t fsCode;
    std::uint32_t pendingSize;
    std::uint32_t expectedBits;  // 0: the partition's sector count
  } cases[] = {{FS_LINUX, 0, 0}, {FS_LINUX, 5000, 5000}, {FS_UNFORMATTED, 0, 0}, {FS_UNFORMATTED, 5000, 5000}};
  PI* pi = parts_[1];
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "fs code " << int{c.fsCode} << " pending " << c.pendingSize);
    pi->fsCode = c.fsCode;
    pi->pendingSize = c.pendingSize;
    const std::uint32_t bits = c.expectedBits ? c.expectedBits : pi->sectorCount;
    FILESYSTEM* fs = nullptr;
    ASSERT_EQ(ZK_OK, OpenFileSystem(pi, &fs, 0, 0));
    Bitmap* map = nullptr;
    ASSERT_EQ(ZK_OK, fs->GenerateBitmap(&map, 0));
    ASSERT_NE(nullptr, map);
    EXPECT_EQ(bits, map->GetValidBits());
    EXPECT_EQ(bits, map->GetSetCount());
    EXPECT_EQ(bits, map->GetUnitCount());
    EXPECT_EQ(1u, map->GetUnitsPerBit());
    EXPECT_EQ(bits - 1, map->GetMark1());
    EXPECT_EQ(bits - 1, map->GetMark2());

    // The second map has the same size and nothing set; without bit 1 none is made.
    Bitmap* first = nullptr;
    // The dummy value shows that the call without the flag sets the pointer to null and does not
    // just leave it alone.
    Bitmap* second = reinterpret_cast<Bitmap*>(0x1);
    ASSERT_EQ(ZK_OK, fs->GenerateBitmaps(&first, &second, 0));
    EXPECT_EQ(nullptr, second);
    ASSERT_EQ(ZK_OK, fs->GenerateBitmaps(&first, &second, BITMAP_SECOND_MAP));
    ASSERT_NE(nullptr, second);
    EXPECT_EQ(bits, second->GetValidBits());
    EXPECT_EQ(0u, second->GetSetCount());
    delete second;  // the caller's; the first stays the object's own
    EXPECT_EQ(ZK_OK, fs->UnInit());
    CloseFileSystem(fs);
    pi->pendingSize = 0;
  }
}

// A single bad sector is enough for both calls to refuse, each with its own code. An empty list
// and a null list both mean no bad sectors and give the full map.
TEST_F(FileSystemFactory, BaseRefusesCopiesOntoBadSectors) {
  PI* pi = parts_[1];
  pi->fsCode = FS_LINUX;
  FILESYSTEM* fs = nullptr;
  ASSERT_EQ(ZK_OK, OpenFileSystem(pi, &fs, 0, 0));
  SECT_LIST empty;
  SECT_LIST bad;
  ASSERT_EQ(ZK_OK, bad.Add(77));
  Bitmap* map = nullptr;
  EXPECT_EQ(ERR_BAD_SECTORS_IN_RANGE, fs->MarkBadSectors(&map, &bad, parts_[0]));
  EXPECT_EQ(ERR_TOO_MANY_BAD_SECTORS, fs->GenerateCopyBitmap(&map, &bad));
  ASSERT_EQ(ZK_OK, fs->MarkBadSectors(&map, &empty, parts_[0]));
  EXPECT_EQ(pi->sectorCount, map->GetSetCount());
  ASSERT_EQ(ZK_OK, fs->GenerateCopyBitmap(&map, nullptr));
  EXPECT_EQ(pi->sectorCount, map->GetSetCount());
  char label[12];
  // Filled with a visible byte so that twelve zeros afterwards prove the whole buffer was cleared,
  // not just its first byte.
  std::memset(label, 'x', sizeof label);
  EXPECT_EQ(ZK_OK, fs->GetVolumeLabel(label, sizeof label));
  EXPECT_EQ(std::vector<char>(12, 0), std::vector<char>(label, label + 12));
  CloseFileSystem(fs);
}

TEST_F(FileSystemFactory, SectorIoIsPartitionRelativeAndBounded) {
  PI* pi = parts_[1];
  FILESYSTEM* fs = nullptr;
  ASSERT_EQ(ZK_OK, OpenFileSystem(pi, &fs, 0, 0));
  std::vector<std::uint8_t> out(1024, 0x5A), in(1024);
  // The last two sectors of the partition: the request ends exactly on the boundary and must still
  // pass.
  ASSERT_EQ(ZK_OK, fs->WriteSectors(out.data(), pi->sectorCount - 2, 2));
  ASSERT_EQ(ZK_OK, fs->ReadSectors(in.data(), pi->sectorCount - 2, 2));
  EXPECT_EQ(out, in);
  // Reading back through the same object would hide an offset error made in both directions, so
  // the image file itself is read at the absolute position.
  EXPECT_EQ(zktest::ReadFileRange(image_, (std::uint64_t{pi->startSector} + pi->sectorCount - 2) * 512, 1024),
            out);
  // One sector further on, the second of the two lies past the end.
  EXPECT_EQ(ERR_SECTOR_OUT_OF_RANGE, fs->ReadSectors(in.data(), pi->sectorCount - 1, 2));
  CloseFileSystem(fs);
}

TEST_F(FileSystemFactory, UnlockReleasesOnlyALockThisObjectTook) {
  PI* pi = parts_[0];
  FILESYSTEM* fs = nullptr;
  ASSERT_EQ(ZK_OK, OpenFileSystem(pi, &fs, 0, 0));
  EXPECT_EQ(ZK_OK, fs->Unlock(0));  // never locked: nothing called
  // Somebody else's lock is not released by this object.
  zkhandle other = 0;
  ASSERT_EQ(ZK_OK, zkLogOpen(pi, &other));
  ASSERT_EQ(ZK_OK, zkLogLock(other));
  // The refused lock leaves the object without a lock of its own, which is why the Unlock below
  // succeeds and changes nothing.
  EXPECT_EQ(ERR_ALREADY_LOCKED, fs->Lock());
  EXPECT_FALSE(fs->IsLocked());
  EXPECT_EQ(ZK_OK, fs->Unlock(0));
  // The flag on the record shows a lock held by whichever handle took it, while IsLocked answers
  // for this object alone.
  EXPECT_NE(0u, pi->flags & PI_FLAG_LOCKED);
  ASSERT_EQ(ZK_OK, zkLogUnlock(other, 0));
  zkLogClose(other);
  // Its own lock is.
  ASSERT_EQ(ZK_OK, fs->Lock());
  EXPECT_TRUE(fs->IsLocked());
  EXPECT_EQ(ZK_OK, fs->Unlock(0));
  EXPECT_EQ(0u, pi->flags & PI_FLAG_LOCKED);
  CloseFileSystem(fs);
}

// The move has to change three things together: the pointer on the old record, the pointer on the
// new one, and the partition behind the object's open handle.
TEST_F(FileSystemFactory, ChangePiMovesTheCachedObjectAndItsHandle) {
  FILESYSTEM* fs = nullptr;
  ASSERT_EQ(ZK_OK, OpenFileSystem(parts_[0], &fs, 0, 0));
  fs->ChangePI(parts_[1]);
  EXPECT_EQ(nullptr, parts_[0]->fileSystem);
  EXPECT_EQ(fs, parts_[1]->fileSystem);
  EXPECT_EQ(parts_[1], fs->GetPI());
  PI* handlePi = nullptr;
  // Sector I/O goes through the handle, so a stale one would still reach the old partition.
  ASSERT_EQ(ZK_OK, zkLogGetPi(fs->GetHandle(), &handlePi));
  EXPECT_EQ(parts_[1], handlePi);
  CloseFileSystem(fs);
}

// An object made with new has a count of 0. The close nulls the pointer it is given but does not
// destroy the object, so a second pointer is kept to inspect and delete it.
TEST_F(FileSystemFactory, CloseOfAnUncountedObjectOnlyTraces) {
  FILESYSTEM* loose = new FILESYSTEM(parts_[0]);
  FILESYSTEM* ref = loose;
  CloseFileSystem(ref);
  EXPECT_EQ(nullptr, ref);
  EXPECT_EQ(0u, loose->GetReferenceCount());  // still alive
  delete loose;
}

}  // namespace
