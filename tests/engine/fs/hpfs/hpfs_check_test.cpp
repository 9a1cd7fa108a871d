// The HPFS check on volumes we format and on volumes the kernel's hpfs driver filled, clean and
// with one structure damaged at a time.
#include "engine/fs/hpfs/hpfs_check.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "disk/partition_handles.h"
#include "engine/fs/hpfs/hpfs_filesystem.h"
#include "engine/fs/hpfs/hpfs_layout.h"
#include "engine/fs/hpfs/hpfs_map.h"
#include "tests/engine/fs/hpfs/hpfs_fixture.h"
#include "tests/engine/fs/hpfs/hpfs_vm.h"
#include "tests/support/image_file.h"
#include "tests/support/run_command.h"

namespace {

using namespace hpfs;
using hpfstest::kStart;
using hpfstest::Quote;

// Checks HPFS volumes that are sound or carry one deliberate fault, and compares the resulting
// code with the expected one. Formatted builds an empty volume and Filled adds files through the
// kernel's driver in a virtual machine; a test builds its volume once, and each case damages a
// fresh copy. Get and Put act on the file that image_ names, so image_ must name the copy before
// the damage runs. Most tests call the check in process through Check, while the last one runs the
// zkengine command and also compares the image before and after.
constexpr std::uint64_t kDiskSectors = 2 * 65536;  // 64 MiB, one partition from 1 MiB to the end

void Shell(const std::string& command) { hpfstest::Shell(command); }

class HpfsCheck : public HpfsDiskFixture {
 protected:
  // Sets image_ first, because Reopen takes no path and later Get and Put calls must reach the
  // same file.
  PI* Open(const std::string& image) {
    image_ = image;
    return Reopen();
  }
  // A fresh volume over an sfdisk-default partition.
  std::string Formatted(const std::string& name) {
    const std::string path = dir_ / name;
    // truncate gives a sparse file, and the script line names only a type, so sfdisk picks the
    // start and lets the partition run to the end of the disk.
    Shell("truncate -s " + std::to_string(kDiskSectors * 512) + " " + Quote(path) + " && echo 'type=7' | sfdisk -q " +
          Quote(path));
    PI* pi = Open(path);
    EXPECT_NE(nullptr, pi);
    // This function returns a string, and the ASSERT macros work only in functions returning void;
    // hence EXPECT and a separate test of the pointer.
    if (pi) EXPECT_EQ(ZK_OK, Locked(pi, [&] { return hpfsFormat(pi, "CHECK", 0); }));
    // Closed before the path is handed on, since the virtual machine or a file copy uses the image
    // next.
    zkLibClose();
    return path;
  }
  // A fresh volume the kernel's driver filled: a directory of 200 files (several dirblks), a
  // subdirectory, and a file of 2 MB. Empty when the driver cannot run here.
  std::string Filled(const std::string& name) {
    const std::string path = Formatted(name);
    std::string out;
    // The 200 long names are there to spread one directory over several dirblks. big.bin is 2000
    // blocks of 1 KiB, exactly 4000 sectors, which a later case relies on. The unmount writes
    // everything out before the image is checked.
    const int status = hpfstest::RunVm(
        {path},
        "mount -t hpfs -o check=strict ${DISK1}1 /mnt || exit 9; cd /mnt; mkdir -p many sub/deeper; "
        "i=0; while [ $i -lt 200 ]; do echo \"entry $i\" > \"many/file with a long name $i.txt\"; i=$((i+1)); done; "
        "echo hello > sub/deeper/small.txt; dd if=/dev/urandom of=sub/big.bin bs=1k count=2000 2>/dev/null; "
        "cd /; umount /mnt",
        true, &out);
    // Only this status becomes an empty path, which the tests turn into a skip. Another nonzero
    // status fails the test, with the machine's output as the message.
    if (status == hpfstest::kVmUnavailable) return "";
    EXPECT_EQ(0, status) << out;
    return path;
  }

  // Opens the image afresh, so damage written to the file since the last open is seen. 0xFFFFFFFF
  // stands for a partition that could not be opened.
  ZKRESULT Check(const std::string& image, HPFS_CHECK_STATS* stats = nullptr) {
    PI* pi = Open(image);
    if (!pi) return 0xFFFFFFFF;
    HPFS_CHECK_STATS local{};
    const ZKRESULT r = hpfsCheckDisk(pi, stats ? stats : &local);
    // Releases the map the check built. The counts and findings of the last check can still be
    // asked for afterwards, as the tests do.
    hpfsFreeVolumeMap();
    return r;
  }

  // The entry of the dirblk at `lsn` whose name is `name`, with its offset in the dirblk.
  std::uint32_t FindEntry(const DIRBLK& block, const std::string& name) {
    const auto* base = reinterpret_cast<const std::uint8_t*>(&block);
    // Entries lie back to back from the header up to firstFree, and the returned value is a byte
    // offset. Since the header comes first, no entry starts at 0 and 0 can mean not found. Only
    // this dirblk is searched; down pointers are not followed.
    for (std::uint32_t at = kDirblkHeaderBytes; at < block.firstFree;) {
      const auto* e = reinterpret_cast<const DIRENT*>(base + at);
      // A zero length would keep the walk on the same entry for good.
      if (e->length == 0) break;
      // The name follows the fixed part of the entry directly and is bounded by nameLength, not by
      // a terminator.
      if (std::string(reinterpret_cast<const char*>(e) + sizeof(DIRENT), e->nameLength) == name) return at;
      if (e->flags & DIRENT_END) break;
      at += e->length;
    }
    return 0;
  }
  // Goes from the super block to the root's fnode; the 32-bit value 8 bytes into the fnode's entry
  // area is the sector of the directory's top dirblk. The dirblk itself is not read, so the answer
  // stays the same after a case has damaged it.
  std::uint32_t RootDirblk() {
    const auto super = Get<SUPER_BLOCK>(LSN_SUPER);
    const auto root = Get<FNODE>(super.rootFnode);
    return zk::LoadLE32(root.entries + 8);
  }
};

TEST_F(HpfsCheck, FreshVolumesAccountForEverySector) {
  const std::string image = Formatted("fresh.img");
  HPFS_CHECK_STATS stats{};
  ASSERT_EQ(ZK_OK, Check(image, &stats));
  std::uint32_t total = 0, identified = 0;
  hpfsLastCheckCounts(&total, &identified);
  // Every sector in use must be explained by some structure; a difference would mean a leak or a
  // double claim.
  EXPECT_EQ(total, identified);
  // With a start at 1 MiB this is 131072 - 2048 = 129024 sectors.
  EXPECT_EQ(kDiskSectors - kStart, stats.totalSectors);
  // The root counts as a directory, so even an empty volume has one.
  EXPECT_EQ(1u, stats.directories);
  EXPECT_EQ(0u, stats.files);
  EXPECT_EQ(stats.totalSectors, stats.usedSectors + stats.freeSectors + stats.badSectors);
}

// Changes one field of the super or spare block at a time and leaves the checksums as they were.
// That works because a stale checksum is only logged, so the planted fault still decides the
// result. The hot-fix capacity is tried on both sides of 100: 99 is a wrong count, 101 is too
// many.
TEST_F(HpfsCheck, StateFlagsAndChecksumsOfTheSpareBlock) {
  struct Case {
    const char* what;
    // Gets both blocks in memory; the loop writes both back, whichever one was changed.
    std::function<void(SUPER_BLOCK&, SPARE_BLOCK&)> change;
    ZKRESULT result;
  } cases[] = {
      {"dirty: logged, the check goes on", [](SUPER_BLOCK&, SPARE_BLOCK& p) { p.flags = p.flags | SPARE_DIRTY; }, ZK_OK},
      {"stale checksum: logged only", [](SUPER_BLOCK&, SPARE_BLOCK& p) { p.superChecksum = 1; }, ZK_OK},
      {"hot-fixes in use", [](SUPER_BLOCK&, SPARE_BLOCK& p) { p.flags = p.flags | 0x04; }, ERR_HPFS_HOTFIXED},
      {"bad shutdown", [](SUPER_BLOCK&, SPARE_BLOCK& p) { p.flags = p.flags | 0x08; }, ERR_HPFS_DIRTY_SHUTDOWN},
      {"hot-fix capacity", [](SUPER_BLOCK&, SPARE_BLOCK& p) { p.hotFixCapacity = 99; }, ERR_HPFS_HOTFIX_COUNT},
      {"too many hot-fixes", [](SUPER_BLOCK&, SPARE_BLOCK& p) { p.hotFixCapacity = 101; }, ERR_HPFS_TOO_MANY_HOTFIX},
      {"spare signature", [](SUPER_BLOCK&, SPARE_BLOCK& p) { p.signature2 = 0; }, ERR_HPFS_SPARE},
      {"super signature", [](SUPER_BLOCK& s, SPARE_BLOCK&) { s.signature1 = 0; }, ERR_HPFS_SUPER},
      {"version", [](SUPER_BLOCK& s, SPARE_BLOCK&) { s.version = 3; }, ERR_HPFS_VERSION},
      {"code page count", [](SUPER_BLOCK&, SPARE_BLOCK& p) { p.codePageCount = 3; }, ERR_HPFS_CODE_PAGES},
      {"spare dirblk count beyond the dirblks listed",
       [](SUPER_BLOCK&, SPARE_BLOCK& p) { p.spareDirblkCount = p.spareDirblkCount + 1; }, ERR_HPFS_SPARE_DIRBLK},
  };
  const std::string pristine = Formatted("flags.img");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string image = dir_ / "case.img";
    // The copies share one file name, and without overwrite_existing copy_file would fail from the
    // second case on.
    std::filesystem::copy_file(pristine, image, std::filesystem::copy_options::overwrite_existing);
    // Must come before the Get calls, which would otherwise read the image opened last.
    image_ = image;
    auto super = Get<SUPER_BLOCK>(LSN_SUPER);
    auto spare = Get<SPARE_BLOCK>(LSN_SPARE);
    c.change(super, spare);
    Put(LSN_SUPER, super);
    Put(LSN_SPARE, spare);
    EXPECT_EQ(c.result, Check(image));
    // The dirty flag alone, set without a new checksum as the host's driver leaves it, is noted as
    // nothing else: the checksum fits the block as it was written.
    if (std::string(c.what).rfind("dirty", 0) == 0)
      for (const HPFS_CHECK_FINDING& f : hpfsLastCheckFindings()) EXPECT_NE(ERR_HPFS_SPARE, f.code) << f.detail;
  }
}

// Plants faults in the structures of a volume with real directories and files. Two cases make the
// directory tree point back into itself, where a walk without a guard would not end, so returning
// at all is part of what they test.
TEST_F(HpfsCheck, DamageToAFilledVolumeGivesItsCodeAndNeverLoops) {
  const std::string pristine = Filled("filled.img");
  if (pristine.empty()) GTEST_SKIP() << "the hpfs machine cannot run here (no emulator, kernel or busybox)";
  // The undamaged volume has to pass first; otherwise a case's code could come from something
  // other than its damage.
  ASSERT_EQ(ZK_OK, Check(pristine));
  std::uint32_t total = 0, identified = 0;
  hpfsLastCheckCounts(&total, &identified);
  EXPECT_EQ(total, identified);

  // Finders for the structures the cases damage.
  auto subEntry = [&](DIRBLK* root, std::uint32_t* at) {
    *root = Get<DIRBLK>(RootDirblk());
    *at = FindEntry(*root, "sub");
    // ASSERT needs a function returning void, so the finders hand their results out through
    // pointers.
    ASSERT_NE(0u, *at);
  };
  // Follows the path by hand: root dirblk, entry "sub", its fnode, that directory's dirblk, entry
  // "big.bin".
  auto bigFile = [&](std::uint32_t* dirblkLsn, DIRBLK* block, std::uint32_t* at) {
    DIRBLK root;
    std::uint32_t subAt = 0;
    subEntry(&root, &subAt);
    const auto* sub = reinterpret_cast<const DIRENT*>(reinterpret_cast<const std::uint8_t*>(&root) + subAt);
    const auto subFnode = Get<FNODE>(sub->fnode);
    *dirblkLsn = zk::LoadLE32(subFnode.entries + 8);
    *block = Get<DIRBLK>(*dirblkLsn);
    *at = FindEntry(*block, "big.bin");
    ASSERT_NE(0u, *at);
  };
  // The pointer leads into the caller's copy of the dirblk, so a change made through it reaches
  // the image only with a Put of that block.
  auto entryAt = [](DIRBLK& block, std::uint32_t at) {
    return reinterpret_cast<DIRENT*>(reinterpret_cast<std::uint8_t*>(&block) + at);
  };

  struct Case {
    const char* what;
    std::function<void()> damage;
    ZKRESULT result;
  } cases[] = {
      {"a file's fnode names another parent",
       [&] {
         std::uint32_t lsn = 0, at = 0;
         DIRBLK block;
         bigFile(&lsn, &block, &at);
         auto fnode = Get<FNODE>(entryAt(block, at)->fnode);
         // The fnode stays well formed; it just no longer names the directory whose entry leads to
         // it.
         fnode.parent = fnode.parent + 1;
         Put(entryAt(block, at)->fnode, fnode);
       },
       ERR_HPFS_PARENT_PTR},
      {"a dirblk that does not name itself",
       [&] {
         auto root = Get<DIRBLK>(RootDirblk());
         root.self = root.self + 4;
         Put(RootDirblk(), root);
       },
       ERR_HPFS_DIRBLK},
      {"a run that skips ahead in the file",
       [&] {
         std::uint32_t lsn = 0, at = 0;
         DIRBLK block;
         bigFile(&lsn, &block, &at);
         const std::uint32_t f = entryAt(block, at)->fnode;
         auto fnode = Get<FNODE>(f);
         // The entry area holds ALLOC_LEAF runs only while this flag is clear. With it set, the
         // cast below would misread pointers to further nodes.
         ASSERT_FALSE(fnode.alloc.flags & ALLOC_INTERNAL);
         auto* leaf = reinterpret_cast<ALLOC_LEAF*>(fnode.entries);
         // The first run should begin at file sector 0; starting at 1 leaves the file's first
         // sector without a place on the disk.
         leaf->fileSector = 1;
         Put(f, fnode);
       },
       ERR_HPFS_RUN_ORDER},
      {"a size that needs one sector more than the runs hold",
       [&] {
         std::uint32_t lsn = 0, at = 0;
         DIRBLK block;
         bigFile(&lsn, &block, &at);
         // big.bin has 2000 * 1024 = 2048000 bytes, which fill 4000 sectors exactly, so 512 more
         // bytes need a 4001st that no run holds.
         entryAt(block, at)->fileSize = entryAt(block, at)->fileSize + 512;
         Put(lsn, block);
       },
       ERR_HPFS_SIZE_MISMATCH},
      {"a system structure not marked in use",
       [&] {
         const auto super = Get<SUPER_BLOCK>(LSN_SUPER);
         const auto list = Get<std::array<LeU32, 128>>(super.bitmapList);
         const std::uint32_t sector = super.reservedBlock, band = sector / kBandSectors;
         auto bitmap = Get<std::array<std::uint8_t, 2048>>(list[band]);
         // A set bit means free. The list gives one bitmap per band, and 2048 bytes hold 16384
         // bits, one for each sector of the band.
         bitmap[(sector % kBandSectors) / 8] |= static_cast<std::uint8_t>(1u << (sector % 8));
         Put(list[band], bitmap);
       },
       ERR_HPFS_SYSTEM_NOT_USED},
      {"a used sector nothing claims",
       [&] {
         const auto super = Get<SUPER_BLOCK>(LSN_SUPER);
         const auto list = Get<std::array<LeU32, 128>>(super.bitmapList);
         // Well inside a band, away from the structures at its ends. Bit 100 of the band is byte
         // 12, bit 4.
         const std::uint32_t band = 2, sector = band * kBandSectors + 100;
         auto bitmap = Get<std::array<std::uint8_t, 2048>>(list[band]);
         // If something already used the sector, clearing its bit would change nothing and the
         // case would prove nothing.
         ASSERT_TRUE(bitmap[(sector % kBandSectors) / 8] >> (sector % 8) & 1) << "the sector must start free";
         bitmap[(sector % kBandSectors) / 8] &= static_cast<std::uint8_t>(~(1u << (sector % 8)));
         Put(list[band], bitmap);
       },
       ERR_HPFS_UNIDENTIFIED},
      {"a sector counted twice (a system sector listed bad)",
       [&] {
         auto super = Get<SUPER_BLOCK>(LSN_SUPER);
         auto list = Get<std::array<LeU32, 512>>(super.badList);
         // The super block is already claimed as a system sector, so listing it as bad claims it a
         // second time. The count below has to become 1 to match the list.
         list[1] = LSN_SUPER;
         Put(super.badList, list);
         super.badSectorCount = 1;
         Put(LSN_SUPER, super);
       },
       ERR_HPFS_OVERCOUNTED},
      {"a dirblk whose end entry points down to the dirblk itself",
       [&] {
         const std::uint32_t lsn = RootDirblk();
         auto root = Get<DIRBLK>(lsn);
         auto* base = reinterpret_cast<std::uint8_t*>(&root);
         // Walks to the end entry, the one that closes the dirblk, since any dirblk has it
         // whatever names it holds.
         std::uint32_t at = kDirblkHeaderBytes;
         while (!(reinterpret_cast<DIRENT*>(base + at)->flags & DIRENT_END)) at += reinterpret_cast<DIRENT*>(base + at)->length;
         auto* end = reinterpret_cast<DIRENT*>(base + at);
         // The entry may have to grow by a 4-byte down pointer, which must still fit in the
         // dirblk.
         ASSERT_LE(at + end->length + 4u, kDirblkBytes);
         const bool hadDown = end->flags & DIRENT_DOWN;
         if (!hadDown) {
           // A down pointer occupies the last 4 bytes of its entry. Adding one therefore lengthens
           // the entry and moves firstFree by the same 4; an entry that has one already keeps its
           // size.
           end->flags = end->flags | DIRENT_DOWN;
           end->length = end->length + 4;
           root.firstFree = root.firstFree + 4;
         }
         // The dirblk becomes its own child, so the descent comes back to where it started.
         zk::StoreLE32(base + at + end->length - 4, lsn);
         Put(lsn, root);
       },
       ERR_HPFS_DIRBLK},
      {"a subdirectory whose entry names the root's fnode",
       [&] {
         DIRBLK root;
         std::uint32_t at = 0;
         subEntry(&root, &at);
         // Entering "sub" now leads back to the root. The root's fnode does not name the root as a
         // child of itself in the way the entry claims, and the parent test stops the walk there.
         entryAt(root, at)->fnode = Get<SUPER_BLOCK>(LSN_SUPER).rootFnode;
         Put(RootDirblk(), root);
       },
       ERR_HPFS_PARENT_PTR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string image = dir_ / "damaged.img";
    std::filesystem::copy_file(pristine, image, std::filesystem::copy_options::overwrite_existing);
    image_ = image;
    c.damage();
    EXPECT_EQ(c.result, Check(image));
  }
}

}  // namespace

namespace {

// zkengine check of a filled volume damaged one structure at a time: each damage is printed with
// its code and the structure it names, the command exits 6, and nothing is written to the disk.
TEST_F(HpfsCheck, ZkengineNamesEachDamageWithItsCodeAndWritesNothing) {
  // The volume is filled once; the lookups below run on this image, and the sector numbers they
  // give hold for the copies too, which are identical until damaged.
  const std::string pristine = Filled("named.img");
  if (pristine.empty()) GTEST_SKIP() << "the hpfs machine cannot run here (no emulator, kernel or busybox)";
  ASSERT_EQ(ZK_OK, Check(pristine));
  image_ = pristine;

  auto entryAt = [](DIRBLK& block, std::uint32_t at) {
    return reinterpret_cast<DIRENT*>(reinterpret_cast<std::uint8_t*>(&block) + at);
  };
  // The directory entry `name` of the directory whose fnode is at `dir`: its dirblk and offset.
  auto entry = [&](std::uint32_t dir, const std::string& name, std::uint32_t* lsn, DIRBLK* block) {
    *lsn = zk::LoadLE32(Get<FNODE>(dir).entries + 8);
    *block = Get<DIRBLK>(*lsn);
    // The top dirblk is tried first. The directory "many" is large enough to be a tree, so a name
    // missing here may sit one level down.
    std::uint32_t at = FindEntry(*block, name);
    // Entries further down the dirblk tree: the first level below the top is enough here.
    for (std::uint32_t k = kDirblkHeaderBytes; !at && k < block->firstFree;) {
      const DIRENT* e = entryAt(*block, k);
      if (e->flags & DIRENT_DOWN) {
        // The child's sector is in the last 4 bytes of an entry that carries the down flag, after
        // the name and any padding.
        const std::uint32_t child = zk::LoadLE32(reinterpret_cast<const std::uint8_t*>(e) + e->length - 4);
        const DIRBLK down = Get<DIRBLK>(child);
        if (const std::uint32_t found = FindEntry(down, name)) {
          *lsn = child;
          *block = down;
          // The outputs were switched to the child first, because the offset is only meaningful
          // inside the dirblk it was found in.
          return found;
        }
      }
      if (e->flags & DIRENT_END) break;
      k += e->length;
    }
    return at;
  };
  const std::uint32_t root = Get<SUPER_BLOCK>(LSN_SUPER).rootFnode;
  // Returns a value, so it cannot use ASSERT: a missing name is recorded as a failure and answered
  // with 0.
  auto fnodeOf = [&](std::uint32_t dir, const std::string& name) {
    std::uint32_t lsn = 0;
    DIRBLK block;
    const std::uint32_t at = entry(dir, name, &lsn, &block);
    EXPECT_NE(0u, at) << name;
    return at ? entryAt(block, at)->fnode.Get() : 0u;
  };
  const std::uint32_t many = fnodeOf(root, "many"), sub = fnodeOf(root, "sub");
  // Copies the first run out, as the fnode it is read from is a temporary that ends with the
  // statement. It suits files whose fnode holds the runs directly.
  auto firstRun = [&](std::uint32_t fnode) { return reinterpret_cast<const ALLOC_LEAF*>(Get<FNODE>(fnode).entries)[0]; };
  // Sets the bit to free a sector and clears it to claim one. sector % 8 needs no reduction to the
  // band first, because a band is a multiple of 8 sectors.
  auto bitmapBit = [&](std::uint32_t sector, bool free) {
    const auto super = Get<SUPER_BLOCK>(LSN_SUPER);
    const auto list = Get<std::array<LeU32, 128>>(super.bitmapList);
    auto bitmap = Get<std::array<std::uint8_t, 2048>>(list[sector / kBandSectors]);
    const auto bit = static_cast<std::uint8_t>(1u << (sector % 8));
    auto& byte = bitmap[(sector % kBandSectors) / 8];
    byte = free ? (byte | bit) : (byte & ~bit);
    Put(list[sector / kBandSectors], bitmap);
  };
  // Applies a change to the spare block and, with stamp, renews the checksums so that the planted
  // fault is the only one. The super block is read from the image, so a case that edits it must
  // Put it before calling this.
  auto spare = [&](const std::function<void(SPARE_BLOCK&)>& change, bool stamp) {
    const auto super = Get<SUPER_BLOCK>(LSN_SUPER);
    auto p = Get<SPARE_BLOCK>(LSN_SPARE);
    change(p);
    if (stamp) StampChecksums(super, &p);
    Put(LSN_SPARE, p);
  };
  // A file the driver wrote keeps its size in its fnode as in its entry.
  {
    std::uint32_t lsn = 0;
    DIRBLK block;
    const std::uint32_t at = entry(sub, "big.bin", &lsn, &block);
    ASSERT_NE(0u, at);
    // Later cases edit the size in the fnode alone; that is a fault only if the driver keeps both
    // sizes equal in the first place.
    ASSERT_EQ(entryAt(block, at)->fileSize.Get(), Get<FNODE>(entryAt(block, at)->fnode).fileSize.Get());
  }

  struct Case {
    const char* what;
    std::function<void()> damage;
    // The command prints this code as a decimal number, followed on the next line by the structure
    // named in object.
    ZKRESULT code;
    const char* object;
  } cases[] = {
      {"an entry that names a data sector, not an fnode",
       [&] {
         std::uint32_t lsn = 0;
         DIRBLK block;
         const std::uint32_t at = entry(many, "file with a long name 3.txt", &lsn, &block);
         // Points the entry at the first sector of big.bin, which holds random bytes and not an
         // fnode.
         entryAt(block, at)->fnode = firstRun(fnodeOf(sub, "big.bin")).diskSector;
         Put(lsn, block);
       },
       ERR_HPFS_DIR_READ, "fnode"},
      {"a directory's fnode not flagged as one",
       [&] {
         auto f = Get<FNODE>(sub);
         // The entry in the parent still calls it a directory, so the two now disagree.
         f.flags = 0;
         Put(sub, f);
       },
       ERR_HPFS_NOT_A_DIRECTORY, "fnode"},
      {"a file's fnode naming another parent",
       [&] {
         const std::uint32_t small = fnodeOf(fnodeOf(sub, "deeper"), "small.txt");
         auto f = Get<FNODE>(small);
         f.parent = f.parent + 1;
         Put(small, f);
       },
       ERR_HPFS_PARENT_PTR, "fnode"},
      {"a dirblk's signature",
       [&] {
         const std::uint32_t lsn = zk::LoadLE32(Get<FNODE>(sub).entries + 8);
         auto block = Get<DIRBLK>(lsn);
         block.signature = 0;
         Put(lsn, block);
       },
       ERR_HPFS_DIRBLK, "dirblk"},
      {"a dirblk's own-LSN field",
       [&] {
         const std::uint32_t lsn = zk::LoadLE32(Get<FNODE>(sub).entries + 8);
         auto block = Get<DIRBLK>(lsn);
         // The block is left where it is; only the sector it claims for itself moves on.
         block.self = lsn + 4;
         Put(lsn, block);
       },
       ERR_HPFS_DIRBLK, "dirblk"},
      {"a dirblk's parent field",
       [&] {
         const std::uint32_t lsn = zk::LoadLE32(Get<FNODE>(sub).entries + 8);
         auto block = Get<DIRBLK>(lsn);
         block.parent = block.parent + 1;
         Put(lsn, block);
       },
       ERR_HPFS_DIRBLK, "dirblk"},
      {"a dirblk's first-free offset past its end",
       [&] {
         const std::uint32_t lsn = zk::LoadLE32(Get<FNODE>(sub).entries + 8);
         auto block = Get<DIRBLK>(lsn);
         // Past the block's own bytes, so a walk that trusted this field would read beyond the
         // dirblk.
         block.firstFree = kDirblkBytes + 100;
         Put(lsn, block);
       },
       ERR_HPFS_DIRENT, "dirblk"},
      {"a structure's sector marked free", [&] { bitmapBit(sub, true); }, ERR_HPFS_NOT_IN_USE, "sector"},
      {"a sector marked in use that nothing names", [&] { bitmapBit(2 * kBandSectors + 100, false); },
       ERR_HPFS_UNIDENTIFIED, "sector"},
      {"a file's run into another file's sectors, its own still allocated",
       [&] {
         const std::uint32_t a = fnodeOf(many, "file with a long name 5.txt");
         const std::uint32_t b = fnodeOf(many, "file with a long name 6.txt");
         auto f = Get<FNODE>(a);
         // File 5 now claims file 6's sectors, giving them two owners, while its own former
         // sectors stay marked in use with none. The expected report is the double claim.
         reinterpret_cast<ALLOC_LEAF*>(f.entries)[0].diskSector = firstRun(b).diskSector;
         Put(a, f);
       },
       ERR_HPFS_OVERCOUNTED, "sector"},
      {"an fnode's size beyond its runs",
       [&] {
         const std::uint32_t small = fnodeOf(fnodeOf(sub, "deeper"), "small.txt");
         auto f = Get<FNODE>(small);
         // small.txt holds "hello" and a line break, 6 bytes in one sector; 4096 bytes would need
         // 8.
         f.fileSize = 4096;
         Put(small, f);
       },
       ERR_HPFS_SIZE_MISMATCH, "fnode"},
      {"a super block larger than its boot sector says",
       [&] {
         auto s = Get<SUPER_BLOCK>(LSN_SUPER);
         s.sectorCount = Get<BOOT_SECTOR>(LSN_BOOT).totalSectors + 4;
         Put(LSN_SUPER, s);
         // Changes nothing in the spare block and is called for the stamp: the super block was
         // edited just above, and its checksum has to fit again.
         spare([](SPARE_BLOCK&) {}, true);
       },
       ERR_HPFS_LARGER_THAN_PARTITION, "super block"},
      {"a directory band whose size disagrees with its ends",
       [&] {
         auto s = Get<SUPER_BLOCK>(LSN_SUPER);
         // The first and last sector of the band stay as they are, so the size no longer follows
         // from them.
         s.dirBandSectors = s.dirBandSectors + 4;
         Put(LSN_SUPER, s);
         spare([](SPARE_BLOCK&) {}, true);
       },
       ERR_HPFS_SYSTEM_NOT_USED, "directory band"},
      {"more free spare dirblks than spare dirblks",
       [&] { spare([](SPARE_BLOCK& p) { p.freeSpareDirblks = p.spareDirblkCount + 1; }, true); }, ERR_HPFS_ALLOC_COUNT,
       "spare block"},
      {"a hot-fix count the list does not hold", [&] { spare([](SPARE_BLOCK& p) { p.hotFixUsed = 3; }, true); },
       ERR_HPFS_HOTFIX_COUNT, "spare block"},
      {"a spare block checksum", [&] { spare([](SPARE_BLOCK& p) { p.spareChecksum = p.spareChecksum + 1; }, false); },
       ERR_HPFS_SPARE, "spare block"},
      {"a spare dirblk count beyond the dirblks listed",
       [&] { spare([](SPARE_BLOCK& p) { p.spareDirblkCount = p.spareDirblkCount + 1; }, true); }, ERR_HPFS_SPARE_DIRBLK,
       "spare block"},
      {"a dirblk of the tree marked free in the directory band bitmap",
       [&] {
         // The first slot of the band in use (a clear bit): a dirblk of the tree on a sound volume.
         const auto super = Get<SUPER_BLOCK>(LSN_SUPER);
         auto bitmap = Get<std::array<std::uint8_t, 2048>>(super.dirBandBitmap);
         std::uint32_t slot = 0;
         // This bitmap has one bit per dirblk, not per sector, so the band's sectors are divided
         // by the size of a dirblk.
         const std::uint32_t slots = super.dirBandSectors / kDirblkSectors;
         while (slot < slots && (bitmap[slot / 8] >> (slot % 8) & 1)) ++slot;
         ASSERT_LT(slot, slots) << "the band holds no dirblk";
         // Setting the bit frees the slot, although the tree still reaches the dirblk in it.
         bitmap[slot / 8] = static_cast<std::uint8_t>(bitmap[slot / 8] | 1u << (slot % 8));
         Put(super.dirBandBitmap, bitmap);
       },
       ERR_HPFS_DIRBLK, "directory band bitmap"},
  };
  const std::string map = dir_ / "disks.map";
  const std::string image = dir_ / "damaged.img";
  // The map offers the image as writable, so an unchanged file later shows that the check chose
  // not to write, not that it was unable to.
  Shell("echo " + Quote(image + " writable") + " > " + Quote(map));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The library lets go of the previous copy before it is overwritten and before another process
    // opens it.
    zkLibClose();
    std::filesystem::copy_file(pristine, image, std::filesystem::copy_options::overwrite_existing);
    image_ = image;
    c.damage();
    // Taken after the damage and before the command, so any difference later comes from the
    // command.
    const std::string before = zktest::RunCommand("md5sum < " + Quote(image));
    int status = 0;
    const std::string out =
        zktest::RunCommand("ZK_DISKMAP=" + Quote(map) + " " ZK_BIN_DIR "/zkengine --yes check 1:1 2>/dev/null", &status);
    EXPECT_EQ(6, status) << out;
    // The colon after the number keeps a code from matching a longer one that begins with the same
    // digits.
    EXPECT_NE(std::string::npos, out.find("1:1: problem " + std::to_string(c.code) + ":")) << out;
    // The line break and indent tie the name to the detail line, so the same word elsewhere in the
    // output does not count.
    EXPECT_NE(std::string::npos, out.find(std::string("\n    ") + c.object + " ")) << out;
    EXPECT_EQ(before, zktest::RunCommand("md5sum < " + Quote(image))) << "the check wrote to the disk";
    image_ = pristine;
  }
}

}  // namespace
