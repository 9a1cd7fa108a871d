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

constexpr std::uint64_t kDiskSectors = 2 * 65536;  // 64 MiB, one partition from 1 MiB to the end

void Shell(const std::string& command) { hpfstest::Shell(command); }

class HpfsCheck : public HpfsDiskFixture {
 protected:
  PI* Open(const std::string& image) {
    image_ = image;
    return Reopen();
  }
  // A fresh volume over an sfdisk-default partition.
  std::string Formatted(const std::string& name) {
    const std::string path = dir_ / name;
    Shell("truncate -s " + std::to_string(kDiskSectors * 512) + " " + Quote(path) + " && echo 'type=7' | sfdisk -q " +
          Quote(path));
    PI* pi = Open(path);
    EXPECT_NE(nullptr, pi);
    if (pi) EXPECT_EQ(ZK_OK, Locked(pi, [&] { return hpfsFormat(pi, "CHECK", 0); }));
    zkLibClose();
    return path;
  }
  // A fresh volume the kernel's driver filled: a directory of 200 files (several dirblks), a
  // subdirectory, and a file of 2 MB. Empty when the driver cannot run here.
  std::string Filled(const std::string& name) {
    const std::string path = Formatted(name);
    std::string out;
    const int status = hpfstest::RunVm(
        {path},
        "mount -t hpfs -o check=strict ${DISK1}1 /mnt || exit 9; cd /mnt; mkdir -p many sub/deeper; "
        "i=0; while [ $i -lt 200 ]; do echo \"entry $i\" > \"many/file with a long name $i.txt\"; i=$((i+1)); done; "
        "echo hello > sub/deeper/small.txt; dd if=/dev/urandom of=sub/big.bin bs=1k count=2000 2>/dev/null; "
        "cd /; umount /mnt",
        true, &out);
    if (status == hpfstest::kVmUnavailable) return "";
    EXPECT_EQ(0, status) << out;
    return path;
  }

  ZKRESULT Check(const std::string& image, HPFS_CHECK_STATS* stats = nullptr) {
    PI* pi = Open(image);
    if (!pi) return 0xFFFFFFFF;
    HPFS_CHECK_STATS local{};
    const ZKRESULT r = hpfsCheckDisk(pi, stats ? stats : &local);
    hpfsFreeVolumeMap();
    return r;
  }

  // The entry of the dirblk at `lsn` whose name is `name`, with its offset in the dirblk.
  std::uint32_t FindEntry(const DIRBLK& block, const std::string& name) {
    const auto* base = reinterpret_cast<const std::uint8_t*>(&block);
    for (std::uint32_t at = kDirblkHeaderBytes; at < block.firstFree;) {
      const auto* e = reinterpret_cast<const DIRENT*>(base + at);
      if (e->length == 0) break;
      if (std::string(reinterpret_cast<const char*>(e) + sizeof(DIRENT), e->nameLength) == name) return at;
      if (e->flags & DIRENT_END) break;
      at += e->length;
    }
    return 0;
  }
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
  EXPECT_EQ(total, identified);
  EXPECT_EQ(kDiskSectors - kStart, stats.totalSectors);
  EXPECT_EQ(1u, stats.directories);
  EXPECT_EQ(0u, stats.files);
  EXPECT_EQ(stats.totalSectors, stats.usedSectors + stats.freeSectors + stats.badSectors);
}

TEST_F(HpfsCheck, StateFlagsAndChecksumsOfTheSpareBlock) {
  struct Case {
    const char* what;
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
  };
  const std::string pristine = Formatted("flags.img");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string image = dir_ / "case.img";
    std::filesystem::copy_file(pristine, image, std::filesystem::copy_options::overwrite_existing);
    image_ = image;
    auto super = Get<SUPER_BLOCK>(LSN_SUPER);
    auto spare = Get<SPARE_BLOCK>(LSN_SPARE);
    c.change(super, spare);
    Put(LSN_SUPER, super);
    Put(LSN_SPARE, spare);
    EXPECT_EQ(c.result, Check(image));
  }
}

TEST_F(HpfsCheck, DamageToAFilledVolumeGivesItsCodeAndNeverLoops) {
  const std::string pristine = Filled("filled.img");
  if (pristine.empty()) GTEST_SKIP() << "the hpfs machine cannot run here (no emulator, kernel or busybox)";
  ASSERT_EQ(ZK_OK, Check(pristine));
  std::uint32_t total = 0, identified = 0;
  hpfsLastCheckCounts(&total, &identified);
  EXPECT_EQ(total, identified);

  // Finders for the structures the cases damage.
  auto subEntry = [&](DIRBLK* root, std::uint32_t* at) {
    *root = Get<DIRBLK>(RootDirblk());
    *at = FindEntry(*root, "sub");
    ASSERT_NE(0u, *at);
  };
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
         ASSERT_FALSE(fnode.alloc.flags & ALLOC_INTERNAL);
         auto* leaf = reinterpret_cast<ALLOC_LEAF*>(fnode.entries);
         leaf->fileSector = 1;
         Put(f, fnode);
       },
       ERR_HPFS_RUN_ORDER},
      {"a size that needs one sector more than the runs hold",
       [&] {
         std::uint32_t lsn = 0, at = 0;
         DIRBLK block;
         bigFile(&lsn, &block, &at);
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
         bitmap[(sector % kBandSectors) / 8] |= static_cast<std::uint8_t>(1u << (sector % 8));
         Put(list[band], bitmap);
       },
       ERR_HPFS_SYSTEM_NOT_USED},
      {"a used sector nothing claims",
       [&] {
         const auto super = Get<SUPER_BLOCK>(LSN_SUPER);
         const auto list = Get<std::array<LeU32, 128>>(super.bitmapList);
         const std::uint32_t band = 2, sector = band * kBandSectors + 100;
         auto bitmap = Get<std::array<std::uint8_t, 2048>>(list[band]);
         ASSERT_TRUE(bitmap[(sector % kBandSectors) / 8] >> (sector % 8) & 1) << "the sector must start free";
         bitmap[(sector % kBandSectors) / 8] &= static_cast<std::uint8_t>(~(1u << (sector % 8)));
         Put(list[band], bitmap);
       },
       ERR_HPFS_UNIDENTIFIED},
      {"a sector counted twice (a system sector listed bad)",
       [&] {
         auto super = Get<SUPER_BLOCK>(LSN_SUPER);
         auto list = Get<std::array<LeU32, 512>>(super.badList);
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
         std::uint32_t at = kDirblkHeaderBytes;
         while (!(reinterpret_cast<DIRENT*>(base + at)->flags & DIRENT_END)) at += reinterpret_cast<DIRENT*>(base + at)->length;
         auto* end = reinterpret_cast<DIRENT*>(base + at);
         ASSERT_LE(at + end->length + 4u, kDirblkBytes);
         const bool hadDown = end->flags & DIRENT_DOWN;
         if (!hadDown) {
           end->flags = end->flags | DIRENT_DOWN;
           end->length = end->length + 4;
           root.firstFree = root.firstFree + 4;
         }
         zk::StoreLE32(base + at + end->length - 4, lsn);
         Put(lsn, root);
       },
       ERR_HPFS_DIRBLK},
      {"a subdirectory whose entry names the root's fnode",
       [&] {
         DIRBLK root;
         std::uint32_t at = 0;
         subEntry(&root, &at);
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
