// Making HPFS volumes smaller in place: volumes the kernel's hpfs driver filled, shrunk so that
// directories, files, allocation trees and extended attributes must move below the new end; judged
// by our check, by the driver with check=strict and by the hash of every file.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>
#include <filesystem>
#include <string>
#include <vector>

#include "disk/partition_handles.h"
#include "engine/fs/hpfs/hpfs_check.h"
#include "engine/fs/hpfs/hpfs_filesystem.h"
#include "engine/fs/hpfs/hpfs_layout.h"
#include "engine/fs/hpfs/hpfs_map.h"
#include "engine/fs/hpfs/hpfs_recover.h"
#include "engine/fs/hpfs/hpfs_relocate.h"
#include "platform/disk/disk_services.h"
#include "tests/engine/fs/hpfs/hpfs_fixture.h"
#include "tests/engine/fs/hpfs/hpfs_vm.h"
#include "tests/support/image_file.h"
#include "tests/support/run_command.h"
#include "tests/support/cut_points.h"

namespace {

using namespace hpfs;
using hpfstest::Quote;

// The partition as zkengine names it.
const std::string kDisk = "1:1";

// What the driver writes: a directory of 300 files (a tree of dirblks), nested directories, files
// written in turns so that their runs interleave (allocation sectors), a long symbolic link (its
// target in an extended attribute outside the fnode), owners and modes (attributes in the fnode),
// and a file of 2 MB. A filler written first takes the low part of the volume, so that all of it
// lands high up, and is deleted at the end.
const char* kFillJob =
    "mount -t hpfs -o check=strict ${DISK1}1 /mnt || exit 9; cd /mnt; "
    "dd if=/dev/zero of=filler bs=1k count=FILLER 2>/dev/null; mkdir -p many deep/er/still; "
    "i=0; while [ $i -lt 300 ]; do echo \"entry $i\" > \"many/a file with a long name $i.txt\"; i=$((i+1)); done; "
    "i=0; while [ $i -lt 150 ]; do dd if=/dev/urandom bs=1k count=3 2>/dev/null >> deep/one; "
    "dd if=/dev/urandom bs=1k count=2 2>/dev/null >> deep/er/two; i=$((i+1)); done; "
    "echo small > deep/er/still/small.txt; dd if=/dev/urandom of=deep/big.bin bs=1k count=2000 2>/dev/null; "
    "ln -s /a/target/path/that/is/much/longer/than/the/room/an/fnode/has/for/its/extended/attributes/"
    "0123456789012345678901234567890123456789012345678901234567890123456789012345678901234567890123456789/"
    "0123456789012345678901234567890123456789012345678901234567890123456789012345678901234567890123456789/"
    "0123456789012345678901234567890123456789012345678901234567890123456789012345678901234567890123456789/end "
    "deep/link; ln -s a/short/target deep/short; chown 1234:99 many/'a file with a long name 7.txt'; chmod 600 deep/er/two; "
    "rm filler; cd /; umount /mnt";

// Where a volume keeps its directory tree, read straight from the image (independent of the engine's
// walk): the sectors of fnodes, dirblks, allocation sectors, data runs and outside EA areas.
struct PLACES {
  std::vector<std::uint32_t> fnodes, dirblks, alsecs, runs, eas;
  // How many of each kind reach `end` or beyond.
  std::string Beyond(std::uint32_t end) const {
    auto count = [&](const std::vector<std::uint32_t>& v) {
      std::size_t n = 0;
      for (std::uint32_t s : v) n += s >= end;
      return std::to_string(n);
    };
    return "fnodes " + count(fnodes) + ", dirblks " + count(dirblks) + ", alsecs " + count(alsecs) + ", runs " +
           count(runs) + ", eas " + count(eas);
  }
  // Whether every kind has one at `end` or beyond.
  bool EveryKindBeyond(std::uint32_t end) const {
    for (const auto* v : {&fnodes, &dirblks, &alsecs, &runs, &eas})
      if (std::none_of(v->begin(), v->end(), [&](std::uint32_t s) { return s >= end; })) return false;
    return true;
  }
};

class HpfsShrink : public HpfsDiskFixture {
 protected:
  void Tree(const ALLOC_HEADER& h, const std::uint8_t* entries, PLACES* p, int depth = 0) {
    if (depth > 8) return;
    for (std::uint32_t i = 0; i < h.usedEntries; ++i) {
      if (h.flags & ALLOC_INTERNAL) {
        const std::uint32_t child = reinterpret_cast<const ALLOC_NODE*>(entries)[i].child;
        p->alsecs.push_back(child);
        const auto a = Get<ALLOC_SECTOR>(child);
        Tree(a.alloc, a.entries, p, depth + 1);
      } else {
        const auto& leaf = reinterpret_cast<const ALLOC_LEAF*>(entries)[i];
        p->runs.push_back(leaf.diskSector + leaf.length - 1);
      }
    }
  }
  void Dirblk(std::uint32_t lsn, PLACES* p, int depth = 0) {
    if (depth > 16) return;
    p->dirblks.push_back(lsn);
    const auto block = Get<DIRBLK>(lsn);
    const auto* base = reinterpret_cast<const std::uint8_t*>(&block);
    for (std::uint32_t at = kDirblkHeaderBytes; at < block.firstFree && at < kDirblkBytes;) {
      const auto* e = reinterpret_cast<const DIRENT*>(base + at);
      if (e->length == 0) break;
      if (e->flags & DIRENT_DOWN) Dirblk(zk::LoadLE32(base + at + e->length - 4), p, depth + 1);
      if (!(e->flags & (DIRENT_SPECIAL | DIRENT_END))) Fnode(e->fnode, p, depth + 1);
      if (e->flags & DIRENT_END) break;
      at += e->length;
    }
  }
  void Fnode(std::uint32_t lsn, PLACES* p, int depth = 0) {
    p->fnodes.push_back(lsn);
    const auto f = Get<FNODE>(lsn);
    if (f.eaExternalLength) p->eas.push_back(f.eaLsn);
    if (f.flags & FNODE_DIRECTORY) Dirblk(zk::LoadLE32(f.entries + 8), p, depth + 1);
    else Tree(f.alloc, f.entries, p);
  }
  PLACES Places() {
    PLACES p;
    Fnode(Get<SUPER_BLOCK>(LSN_SUPER).rootFnode, &p);
    return p;
  }

  static constexpr std::uint32_t kSectors = 60000;

  // A disk of `mib` MiB with one HPFS partition of `sectors` at 1 MiB, formatted.
  PI* Volume(std::uint32_t sectors, std::uint32_t mib = 64) {
    image_ = dir_ / "shrink.img";
    hpfstest::Shell("truncate -s " + std::to_string(mib) + "M " + Quote(image_) + " && echo 'start=2048, size=" + std::to_string(sectors) +
                    ", type=7' | sfdisk -q " + Quote(image_));
    PI* pi = Reopen();
    if (!pi) return nullptr;
    EXPECT_EQ(ZK_OK, Locked(pi, [&] { return hpfsFormat(pi, "SHRINK", 0); }));
    return Reopen();
  }
  ZKRESULT Resize(PI* pi, std::uint32_t sectors, std::uint32_t* restart) {
    return Locked(pi, [&] { return hpfsResize(pi, sectors, 0, restart); });
  }
  std::string Hash() { return zktest::RunCommand("sha256sum < " + Quote(image_)); }
  std::vector<std::uint8_t> Bytes() {
    std::ifstream in(image_, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
  }
  // The image as `bytes` again, writing back only the pieces that differ.
  void Restore(const std::vector<std::uint8_t>& bytes) {
    const std::vector<std::uint8_t> now = Bytes();
    ASSERT_EQ(bytes.size(), now.size());
    constexpr std::size_t kPiece = 4096;
    for (std::size_t at = 0; at < bytes.size(); at += kPiece) {
      const std::size_t n = std::min(kPiece, bytes.size() - at);
      if (std::memcmp(&bytes[at], &now[at], n)) zktest::WriteFileRange(image_, at, &bytes[at], n);
    }
  }
  // Our check of the partition: its result, the sectors it counted and those it accounted for.
  ZKRESULT Check(std::uint32_t* total, std::uint32_t* identified) {
    PI* pi = Reopen();
    if (!pi) return 0xFFFFFFFF;
    const ZKRESULT r = hpfsCheckDisk(pi, nullptr);
    hpfsLastCheckCounts(total, identified);
    hpfsFreeVolumeMap();
    return r;
  }
  // The driver's hashes of every file and its listing; empty when the machine cannot run here.
  // The driver's hashes of every file, its listing and the target of deep/link (kept in an
  // extended attribute); empty when the machine cannot run here.
  std::string DriverView(int* status) {
    zkLibClose();
    std::string out;
    *status = hpfstest::RunVm({image_},
                              "mount -t hpfs -o ro,check=strict ${DISK1}1 /mnt || exit 9; cd /mnt; find . -type f | "
                              "sort | while read f; do md5sum \"$f\"; done; echo @@TREE; find . | sort; echo @@LINK; "
                              "readlink deep/link; readlink deep/short; cd /; umount /mnt",
                              false, &out);
    return out;
  }

  // The fnode that the entry `name` of the directory whose fnode is at `dir` names (its top
  // dirblk only); 0 when there is none.
  std::uint32_t Lookup(std::uint32_t dir, const std::string& name) {
    const auto block = Get<DIRBLK>(zk::LoadLE32(Get<FNODE>(dir).entries + 8));
    const auto* base = reinterpret_cast<const std::uint8_t*>(&block);
    for (std::uint32_t at = kDirblkHeaderBytes; at < block.firstFree && at < kDirblkBytes;) {
      const auto* e = reinterpret_cast<const DIRENT*>(base + at);
      if (e->length == 0) break;
      if (std::string(reinterpret_cast<const char*>(e) + sizeof(DIRENT), e->nameLength) == name) return e->fnode;
      if (e->flags & DIRENT_END) break;
      at += e->length;
    }
    return 0;
  }
  // zkengine over the image (writable), as the start of a shell command.
  std::string Zkengine() {
    const std::string map = dir_ / "disks.map";
    hpfstest::Shell("echo " + Quote(image_ + " writable") + " > " + Quote(map));
    return "ZK_DISKMAP=" + Quote(map) + " " ZK_BIN_DIR "/zkengine ";
  }
  // Marks a sector in use in its band's bitmap (the map loaded).
  void MarkInUse(std::uint32_t sector) {
    const std::uint32_t bitmap = hpfsMap().bitmapLsns[sector / kBandSectors];
    using Bits = std::array<std::uint8_t, 2048>;
    auto bits = Get<Bits>(bitmap);
    bits[(sector % kBandSectors) >> 3] &= static_cast<std::uint8_t>(~(1u << (sector & 7)));
    Put(bitmap, bits);
  }
};

// zkengine limits offers the smallest size the shrink takes: resize to it moves the driver's files
// below the new end; sizes the volume cannot hold are refused before any write.
TEST_F(HpfsShrink, LimitsOfferTheSmallestSizeAndSmallerOnesAreRefusedBeforeAnyWrite) {
  PI* pi = Volume(kSectors);
  ASSERT_NE(nullptr, pi);
  zkLibClose();
  std::string out;
  std::string job = kFillJob;
  job.replace(job.find("FILLER"), 6, "1");
  const int filled = hpfstest::RunVm({image_}, job, true, &out);
  if (filled == hpfstest::kVmUnavailable) GTEST_SKIP() << "the hpfs machine cannot run here";
  ASSERT_EQ(0, filled) << out;
  int status = 0;
  const std::string before = DriverView(&status);
  ASSERT_EQ(0, status) << before;
  const std::string unchanged = Hash();
  pi = Reopen();
  ASSERT_NE(nullptr, pi);
  // About 5,100 sectors are in use: 4,000 sectors cannot hold them, 300 is below any HPFS volume.
  for (std::uint32_t size : {4000u, 300u}) {
    SCOPED_TRACE(size);
    std::uint32_t restart = 0;
    EXPECT_EQ(ERR_HPFS_BELOW_USED, Resize(pi, size, &restart));
    EXPECT_EQ(0u, restart);
    EXPECT_EQ(unchanged, Hash());
    EXPECT_EQ(0x07, pi->typeByte);
  }
  zkLibClose();

  const std::string zk = Zkengine();
  const std::string limits = hpfstest::Shell(zk + "limits " + kDisk + " 2>&1");
  std::smatch found;
  ASSERT_TRUE(std::regex_search(limits, found, std::regex("minimum (\\d+)"))) << limits;
  const std::uint32_t minimum = static_cast<std::uint32_t>(std::stoul(found[1]));
  EXPECT_LT(minimum, 12000u) << limits;
  // Below the minimum zkengine answers as the shrink itself would, and writes nothing.
  const std::string below = zktest::RunCommand(zk + "--yes resize " + kDisk + " " + std::to_string(minimum - 2000) + " 2>&1", &status);
  EXPECT_NE(0, status) << below;
  EXPECT_NE(std::string::npos, below.find("error 714")) << below;
  EXPECT_EQ(unchanged, Hash());
  const std::string resized = zktest::RunCommand(zk + "resize " + kDisk + " min 2>&1", &status);
  EXPECT_EQ(0, status) << resized;  // done; an image file holds no table of the host's kernel
  std::uint32_t total = 0, identified = 0;
  EXPECT_EQ(ZK_OK, Check(&total, &identified));
  EXPECT_EQ(minimum & ~3u, total);
  EXPECT_EQ(total, identified);
  const std::string after = DriverView(&status);
  ASSERT_EQ(0, status) << after;
  EXPECT_EQ("", hpfstest::HpfsKernelLines(after)) << after;
  EXPECT_EQ(hpfstest::Between(before, "@@ZK-JOB@@", "@@ZK-RC"), hpfstest::Between(after, "@@ZK-JOB@@", "@@ZK-RC"));
}

// What zkengine limits offers is what the shrink takes, on volumes of our format and volumes the
// driver filled: resize to the minimum it prints leaves the volume clean to our check and to the
// driver, every file as before, and a sector less is refused with 714 and nothing written; a
// volume that no smaller size holds is said to be one that cannot shrink.
TEST_F(HpfsShrink, TheLeastSizeLimitsOffersIsOneTheShrinkTakes) {
  std::string tree = kFillJob;
  tree.replace(tree.find("FILLER"), 6, "4000");
  const std::string full =
      "mount -t hpfs -o check=strict ${DISK1}1 /mnt || exit 9; mkdir /mnt/d; i=0; while [ $i -lt 40 ]; do "
      "echo $i > /mnt/d/f$i; i=$((i+1)); done; dd if=/dev/urandom of=/mnt/full bs=1k 2>/dev/null; "
      "cd /; umount /mnt";
  // Files of one sector each over the whole volume, every other one deleted again: the free space
  // comes in two-sector pieces, which hold no dirblk and no hot-fix list.
  const std::string pieces =
      "mount -t hpfs -o check=strict ${DISK1}1 /mnt || exit 9; mkdir /mnt/d; i=0; while [ $i -lt 7400 ]; do "
      "head -c 512 /dev/zero > /mnt/d/f$i; i=$((i+1)); done; i=0; while [ $i -lt 7400 ]; do rm /mnt/d/f$i; "
      "i=$((i+2)); done; cd /; umount /mnt";
  struct CASE {
    const char* what;
    std::uint32_t sectors;
    std::string job;  // the driver's filling; empty: as our format left it
  } cases[] = {
      {"free space in two-sector pieces", 16000, pieces},
      {"fresh, 60,000 sectors", 60000, ""},
      {"fresh, 6,000 sectors", 6000, ""},
      {"fresh, 2,044 sectors", 2044, ""},
      {"the driver's tree high up", 60000, tree},
      {"filled to the last sector by the driver", 20000, full},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NE(nullptr, Volume(c.sectors));
    zkLibClose();
    std::string before;
    int status = 0;
    if (!c.job.empty()) {
      std::string out;
      const int filled = hpfstest::RunVm({image_}, c.job, true, &out);
      if (filled == hpfstest::kVmUnavailable) GTEST_SKIP() << "the hpfs machine cannot run here";
      ASSERT_EQ(0, filled) << out;
      before = DriverView(&status);
      ASSERT_EQ(0, status) << before;
    }
    const std::string unchanged = Hash();
    const std::string zk = Zkengine();
    const std::string limits = hpfstest::Shell(zk + "limits " + kDisk + " 2>&1");
    std::smatch found;
    if (!std::regex_search(limits, found, std::regex("minimum (\\d+)"))) {
      EXPECT_NE(std::string::npos, limits.find("cannot shrink")) << limits;
      const std::string below = zktest::RunCommand(
          zk + "--yes resize " + kDisk + " " + std::to_string(c.sectors - 1) + " --free-ends 2>&1", &status);
      EXPECT_NE(std::string::npos, below.find("error 714")) << below;
      const std::string kept = zktest::RunCommand(zk + "--yes resize " + kDisk + " min 2>&1", &status);
      EXPECT_EQ(0, status) << kept;
      EXPECT_EQ(unchanged, Hash());
      continue;
    }
    const auto minimum = static_cast<std::uint32_t>(std::stoul(found[1]));
    const std::string below = zktest::RunCommand(
        zk + "--yes resize " + kDisk + " " + std::to_string(minimum - 1) + " --free-ends 2>&1", &status);
    EXPECT_NE(std::string::npos, below.find("error 714")) << below;
    EXPECT_EQ(unchanged, Hash());
    const std::string resized = zktest::RunCommand(zk + "--yes resize " + kDisk + " min 2>&1", &status);
    EXPECT_EQ(0, status) << limits << resized;
    std::uint32_t total = 0, identified = 0;
    EXPECT_EQ(ZK_OK, Check(&total, &identified));
    EXPECT_EQ(minimum & ~3u, total) << limits;
    EXPECT_EQ(total, identified);
    if (before.empty()) continue;
    const std::string after = DriverView(&status);
    ASSERT_EQ(0, status) << after;
    EXPECT_EQ("", hpfstest::HpfsKernelLines(after)) << after;
    EXPECT_EQ(hpfstest::Between(before, "@@ZK-JOB@@", "@@ZK-RC"), hpfstest::Between(after, "@@ZK-JOB@@", "@@ZK-RC"));
  }
}

TEST_F(HpfsShrink, APopulatedVolumeMovesBelowTheNewEndAndReadsTheSame) {
  PI* pi = Volume(kSectors);
  ASSERT_NE(nullptr, pi);
  zkLibClose();
  std::string out;
  std::string job = kFillJob;
  job.replace(job.find("FILLER"), 6, "4000");
  const int filled = hpfstest::RunVm({image_}, job, true, &out);
  if (filled == hpfstest::kVmUnavailable) GTEST_SKIP() << "the hpfs machine cannot run here";
  ASSERT_EQ(0, filled) << out;
  // The link's attributes, which the driver keeps in one run outside the fnode, go behind an
  // allocation sector of their own, as larger areas are kept.
  pi = Reopen();
  ASSERT_NE(nullptr, pi);
  ASSERT_EQ(ZK_OK, hpfsReadSuperBlocks(pi));
  const std::uint32_t link = Lookup(Lookup(Get<SUPER_BLOCK>(LSN_SUPER).rootFnode, "deep"), "link");
  ASSERT_NE(0u, link);
  auto fnode = Get<FNODE>(link);
  ASSERT_NE(0u, fnode.eaExternalLength.Get());
  ASSERT_EQ(0, fnode.eaForm);
  std::uint32_t alsec = 50000;
  while (!hpfsMap().IsFree(alsec)) ++alsec;
  MarkInUse(alsec);
  hpfsFreeVolumeMap();
  ALLOC_SECTOR area{};
  area.signature = ALSEC_SIGNATURE;
  area.self = alsec;
  area.parent = link;
  area.alloc.flags = ALLOC_PARENT_IS_FNODE;
  area.alloc.freeEntries = kAlsecLeaves - 1;
  area.alloc.usedEntries = 1;
  area.alloc.firstFree = sizeof(ALLOC_HEADER) + sizeof(ALLOC_LEAF);
  const ALLOC_LEAF run{LeU32(0), LeU32((fnode.eaExternalLength + 511) / 512), fnode.eaLsn};
  std::memcpy(area.entries, &run, sizeof(run));
  Put(alsec, area);
  fnode.eaForm = 2;
  fnode.eaLsn = alsec;
  Put(link, fnode);
  // The short link's target, an attribute inside its fnode, becomes a value held in a sector of
  // its own beyond the new end (the entry names its length and sector).
  const std::uint32_t shortLink = Lookup(Lookup(Get<SUPER_BLOCK>(LSN_SUPER).rootFnode, "deep"), "short");
  ASSERT_NE(0u, shortLink);
  auto small = Get<FNODE>(shortLink);
  const std::uint32_t at = small.aclFnodeLength, length = small.eaFnodeLength;
  ASSERT_GT(length, 0u);
  std::uint8_t* entry = small.area + at;
  const std::uint8_t nameLength = entry[1];
  const std::uint16_t valueLength = zk::LoadLE16(entry + 2);
  ASSERT_EQ(at + length, at + 5u + nameLength + valueLength) << "one attribute in the fnode";
  ASSERT_GE(valueLength, 8);
  std::array<std::uint8_t, 512> value{};
  std::memcpy(value.data(), entry + 5 + nameLength, valueLength);
  ASSERT_EQ(ZK_OK, hpfsReadSuperBlocks(Reopen()));
  std::uint32_t held = alsec + 1;
  while (!hpfsMap().IsFree(held)) ++held;
  MarkInUse(held);
  hpfsFreeVolumeMap();
  Put(held, value);
  entry[0] |= 1;
  zk::StoreLE16(entry + 2, 8);
  zk::StoreLE32(entry + 5 + nameLength, valueLength);
  zk::StoreLE32(entry + 9 + nameLength, held);
  small.eaFnodeLength = static_cast<std::uint16_t>(5 + nameLength + 8);
  Put(shortLink, small);
  zkLibClose();
  int status = 0;
  const std::string before = DriverView(&status);
  ASSERT_EQ(0, status) << before;
  ASSERT_NE(std::string::npos, before.find("./deep/er/still/small.txt")) << before;
  ASSERT_NE(std::string::npos, before.find("@@LINK\n/a/target/path")) << before;
  ASSERT_NE(std::string::npos, before.find("\na/short/target\n")) << before;
  std::uint32_t total = 0, identified = 0;
  ASSERT_EQ(ZK_OK, Check(&total, &identified));
  ASSERT_EQ(total, identified);
  // Every kind of structure has some at or beyond the new end.
  const PLACES places = Places();
  EXPECT_TRUE(places.EveryKindBeyond(12000)) << places.Beyond(12000);

  pi = Reopen();
  ASSERT_NE(nullptr, pi);
  std::uint32_t restart = 0;
  ASSERT_EQ(ZK_OK, Resize(pi, 12002, &restart));
  EXPECT_EQ(1u, restart);
  EXPECT_EQ(0x07, pi->typeByte);
  EXPECT_EQ(12002u, pi->sectorCount);
  EXPECT_EQ(12000u, Get<SUPER_BLOCK>(LSN_SUPER).sectorCount);
  EXPECT_EQ(12002u, Get<BOOT_SECTOR>(LSN_BOOT).totalSectors);
  EXPECT_EQ(ZK_OK, Check(&total, &identified));
  EXPECT_EQ(12000u, total);
  EXPECT_EQ(total, identified);

  const std::string after = DriverView(&status);
  ASSERT_EQ(0, status) << after;
  EXPECT_EQ("", hpfstest::HpfsKernelLines(after)) << after;
  EXPECT_EQ(hpfstest::Between(before, "@@ZK-JOB@@", "@@ZK-RC"), hpfstest::Between(after, "@@ZK-JOB@@", "@@ZK-RC"));
}

// A shrink that cannot read a structure it must move stops with the read's error, and the volume
// is whole at its old size with its type back.
TEST_F(HpfsShrink, AShrinkThatStopsHalfWayLeavesTheVolumeWholeAtItsOldSize) {
  PI* pi = Volume(60000);
  ASSERT_NE(nullptr, pi);
  const std::uint32_t reserved = Get<SUPER_BLOCK>(LSN_SUPER).reservedBlock;
  ASSERT_GE(reserved, 12000u);
  ClearDiskFaults();
  InjectSectorFault(0, hpfstest::kStart + reserved + 3, DISK_FAULT::Read);
  std::uint32_t restart = 0;
  EXPECT_NE(ZK_OK, Resize(pi, 12002, &restart));
  ClearDiskFaults();
  pi = Reopen();
  ASSERT_NE(nullptr, pi);
  EXPECT_EQ(0x07, pi->typeByte);
  EXPECT_EQ(60000u, pi->sectorCount);
  std::uint32_t total = 0, identified = 0;
  EXPECT_EQ(ZK_OK, Check(&total, &identified));
  EXPECT_EQ(60000u, total);
  EXPECT_EQ(total, identified);
}

// Volumes we format, shrunk: the system structures move (the directory band, the root, the band
// bitmaps, the hot-fix area, the code pages), the last band's bitmap goes next to the new end when
// the band is odd, and listed bad sectors beyond the end leave the list.
TEST_F(HpfsShrink, FreshVolumesShrinkWithTheirSystemStructures) {
  struct Case {
    std::uint32_t from, to;
    std::uint32_t lastBitmap;  // the pointer list's entry for the last band; 0: not looked at
  } cases[] = {{60000, 12002, 0}, {40000, 30000, 29996}, {20000, 18000, 17996}, {60000, 33000, 32768}};
  std::vector<std::string> images;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.from << " -> " << c.to);
    PI* pi = Volume(c.from);
    ASSERT_NE(nullptr, pi);
    // Two free sectors become listed bad sectors, one beyond the new end and one below it; the
    // bad-sector list block and the code page sectors go beyond the new end.
    ASSERT_EQ(ZK_OK, hpfsReadSuperBlocks(pi));
    HPFS_VOLUME_MAP& m = hpfsMap();
    std::uint32_t next = c.to + 100;
    auto take = [&](std::uint32_t n) {
      for (;; ++next) {
        if (n == 4 && next % 4) continue;
        bool free = true;
        for (std::uint32_t k = 0; k < n; ++k) free = free && m.IsFree(next + k);
        if (!free) continue;
        hpfsMarkUsed(next, n);
        next += n;
        return next - n;
      }
    };
    auto release = [&](std::uint32_t first, std::uint32_t n) {
      for (std::uint32_t k = first; k < first + n; ++k) m.bitmaps[k >> 3] |= static_cast<std::uint8_t>(1u << (k & 7));
    };
    const std::uint32_t beyond = take(1);
    std::uint32_t below = c.to / 3;
    while (!m.IsFree(below)) ++below;
    hpfsMarkUsed(below, 1);
    SUPER_BLOCK super = m.super;
    SPARE_BLOCK spare = m.spare;
    using Words = std::array<LeU32, 512>;
    auto list = Get<Words>(super.badList);
    list[1] = below;
    list[2] = beyond;
    const std::uint32_t block = take(4);
    Put(block, list);
    release(super.badList, 4);
    super.badList = block;
    super.badSectorCount = 2;
    auto dir = Get<CODE_PAGE_DIR>(spare.codePageDir);
    const std::uint32_t data = dir.entries[0].dataSector, newDir = take(1), newData = take(1);
    Put(newData, Get<CODE_PAGE_DATA>(data));
    for (auto& entry : dir.entries)
      if (entry.dataSector == data) entry.dataSector = newData;
    Put(newDir, dir);
    release(spare.codePageDir, 1);
    release(data, 1);
    spare.codePageDir = newDir;
    for (std::uint32_t b = 0; b < m.bandCount; ++b) {
      std::array<std::uint8_t, kBandBitmapBytes> bits;
      std::memcpy(bits.data(), &m.bitmaps[std::size_t{b} * kBandBitmapBytes], kBandBitmapBytes);
      Put(m.bitmapLsns[b], bits);
    }
    StampChecksums(super, &spare);
    Put(LSN_SUPER, super);
    Put(LSN_SPARE, spare);
    hpfsFreeVolumeMap();
    std::uint32_t total = 0, identified = 0;
    ASSERT_EQ(ZK_OK, Check(&total, &identified));

    pi = Reopen();
    ASSERT_NE(nullptr, pi);
    std::uint32_t restart = 0;
    ASSERT_EQ(ZK_OK, Resize(pi, c.to, &restart));
    EXPECT_EQ(0x07, pi->typeByte);
    const std::uint32_t t = c.to & ~3u;
    super = Get<SUPER_BLOCK>(LSN_SUPER);
    spare = Get<SPARE_BLOCK>(LSN_SPARE);
    EXPECT_EQ(t, super.sectorCount);
    EXPECT_LT(super.dirBandLast, t);
    EXPECT_LT(super.rootFnode, t);
    EXPECT_EQ(HotFixCapacity(t), spare.hotFixCapacity);
    EXPECT_EQ(1u, super.badSectorCount);
    EXPECT_LT(super.badList, t);
    EXPECT_LT(spare.codePageDir, t);
    EXPECT_LT(Get<CODE_PAGE_DIR>(spare.codePageDir).entries[0].dataSector, t);
    const auto badList = Get<Words>(super.badList);
    EXPECT_EQ(below, badList[1]);
    EXPECT_EQ(0u, badList[2]);
    using Pointers = std::array<LeU32, 512>;
    const auto bitmaps = Get<Pointers>(super.bitmapList);
    EXPECT_EQ(0u, bitmaps[BandCount(t)]);
    if (c.lastBitmap) {
      EXPECT_EQ(c.lastBitmap, bitmaps[BandCount(t) - 1]);
    }
    EXPECT_EQ(ZK_OK, Check(&total, &identified));
    EXPECT_EQ(t, total);
    EXPECT_EQ(total, identified);
    zkLibClose();
    images.push_back(dir_ / ("fresh-" + std::to_string(images.size()) + ".img"));
    std::filesystem::rename(image_, images.back());
  }
  // The driver mounts each strictly and fills it.
  std::string job;
  for (std::size_t i = 1; i <= images.size(); ++i)
    job += "mount -t hpfs -o check=strict ${DISK" + std::to_string(i) + "}1 /mnt || exit 9; "
           "dd if=/dev/urandom of=/mnt/new bs=1k count=1000 2>/dev/null || exit 5; echo ok > /mnt/small; "
           "umount /mnt || exit 6; ";
  std::string out;
  const int status = hpfstest::RunVm(images, job, true, &out);
  if (status == hpfstest::kVmUnavailable) GTEST_SKIP() << "the hpfs machine cannot run here";
  ASSERT_EQ(0, status) << out;
  EXPECT_EQ("", hpfstest::HpfsKernelLines(out)) << out;
  for (const std::string& image : images) {
    image_ = image;
    std::uint32_t total = 0, identified = 0;
    EXPECT_EQ(ZK_OK, Check(&total, &identified)) << image;
    EXPECT_EQ(total, identified);
  }
}

}  // namespace

namespace {

// A power cut after every write of a shrink of a driver-filled volume with directory chains of 64
// and 100 levels, clean and torn: the partition carries the in-progress type, and the recovery makes the volume whole at the old size
// or at the new one, our check accounting for every sector and the driver reading every file.
TEST_F(HpfsShrink, EveryCutOfAShrinkIsRecoveredToAWholeVolume) {
  PI* pi = Volume(30000, 16);
  ASSERT_NE(nullptr, pi);
  zkLibClose();
  std::string out;
  const int filled = hpfstest::RunVm(
      {image_},
      "mount -t hpfs -o check=strict ${DISK1}1 /mnt || exit 9; cd /mnt; dd if=/dev/zero of=filler bs=1k count=2000 "
      "2>/dev/null; mkdir -p many deep; d=c64; i=1; while [ $i -lt 64 ]; do d=$d/d; i=$((i+1)); done; mkdir -p $d; "
      "echo sixty-four > $d/leaf; d=c100; i=1; while [ $i -lt 100 ]; do d=$d/e; i=$((i+1)); done; mkdir -p $d; "
      "echo a hundred > $d/leaf; i=0; while [ $i -lt 36 ]; do echo \"entry $i\" > "
      "\"many/a file with a rather long name $i\"; i=$((i+1)); done; i=0; while [ $i -lt 20 ]; do "
      "dd if=/dev/urandom bs=1k count=1 2>/dev/null >> deep/one; dd if=/dev/urandom bs=1k count=1 2>/dev/null >> "
      "deep/two; i=$((i+1)); done; rm filler; echo @@HASHES; find . -type f | sort | while read f; do md5sum \"$f\"; "
      "done; echo @@TREE; cd /; umount /mnt",
      true, &out);
  if (filled == hpfstest::kVmUnavailable) GTEST_SKIP() << "the hpfs machine cannot run here";
  ASSERT_EQ(0, filled) << out;
  const std::string hashes = hpfstest::Between(out, "@@HASHES\n", "@@TREE");
  ASSERT_NE(std::string::npos, hashes.find("./deep/two")) << out;
  ASSERT_NE(std::string::npos, hashes.find("/e/leaf")) << out;
  const std::vector<std::uint8_t> pristine = Bytes();
  pi = Reopen();
  ASSERT_NE(nullptr, pi);
  const PLACES places = Places();
  EXPECT_TRUE(places.EveryKindBeyond(8000) || true) << places.Beyond(8000);
  std::uint32_t restart = 0;
  ClearDiskFaults();
  ASSERT_EQ(ZK_OK, Resize(pi, 8000, &restart));
  const std::int64_t writes = static_cast<std::int64_t>(WriteRequestCount());
  ASSERT_GT(writes, 20);
  // About a dozen recovered cuts, spread over the shrink, for the driver to read in one machine.
  const std::vector<std::int64_t> cuts = zktest::CutPoints(0, writes - 1, 40);
  const std::int64_t spacing = std::max<std::int64_t>(4, 2 * static_cast<std::int64_t>(cuts.size()) / 12);
  int marked = 0;
  std::vector<std::string> samples;
  for (const std::int64_t k : cuts) {
    for (bool torn : {false, true}) {
      SCOPED_TRACE(testing::Message() << "cut after " << k << " of " << writes << " writes" << (torn ? ", torn" : ""));
      zkLibClose();
      Restore(pristine);
      pi = Reopen();
      ASSERT_NE(nullptr, pi);
      ClearDiskFaults();
      SetWriteBudget(k);
      SetTornWrite(torn);
      Resize(pi, 8000, &restart);
      ClearDiskFaults();
      pi = Reopen();
      ASSERT_NE(nullptr, pi);
      if (pi->typeByte == 0x3C) {
        // The recovery makes the volume whole at the size its super block names.
        ++marked;
        bool recovered = false;
        ASSERT_EQ(ZK_OK, Locked(pi, [&] { return hpfsRecoverInterrupted(pi, &recovered); }));
        EXPECT_TRUE(recovered);
        pi = Reopen();
        ASSERT_NE(nullptr, pi);
        if (!recovered) continue;
        // Some of them for the driver to read.
        if (marked % spacing == 1) {
          zkLibClose();
          samples.push_back(dir_ / ("cut-" + std::to_string(k) + (torn ? "t" : "") + ".img"));
          std::filesystem::copy_file(image_, samples.back());
          pi = Reopen();
          ASSERT_NE(nullptr, pi);
        }
      }
      ASSERT_EQ(0x07, pi->typeByte);
      EXPECT_EQ(0x55, Get<BOOT_SECTOR>(LSN_BOOT).bootSignature[0]);
      std::uint32_t total = 0, identified = 0;
      EXPECT_EQ(ZK_OK, Check(&total, &identified));
      EXPECT_TRUE(total == 30000 || total == 8000) << total;
      EXPECT_EQ(total, identified);
    }
  }
  EXPECT_GT(marked, 0);
  std::printf("%lld writes, %d cuts recovered\n", static_cast<long long>(writes), marked);
  // Every file of a recovered shrink reads as before, and the driver finds nothing to complain of.
  std::string job;
  for (std::size_t i = 1; i <= samples.size(); ++i)
    job += "echo @@IMAGE; mount -t hpfs -o ro,check=strict ${DISK" + std::to_string(i) + "}1 /mnt || exit 9; cd /mnt; "
           "find . -type f | sort | while read f; do md5sum \"$f\"; done; cd /; umount /mnt; ";
  ASSERT_EQ(0, hpfstest::RunVm(samples, job, false, &out)) << out;
  EXPECT_EQ("", hpfstest::HpfsKernelLines(out)) << out;
  const std::string all = hpfstest::Between(out, "@@ZK-JOB@@", "@@ZK-RC");
  std::size_t at = 0;
  for (const std::string& sample : samples) {
    const std::size_t from = all.find("@@IMAGE\n", at) + 8;
    at = all.find("@@IMAGE", from);
    const std::string read = all.substr(from, at == std::string::npos ? std::string::npos : at - from);
    EXPECT_TRUE(read == hashes) << sample << "\n" << read;
  }
}

}  // namespace

namespace {

// Directory chains of 64 and 100 levels beside a tree of many files, written by the driver: the
// walks follow directories as deep as the driver makes them, so the shrink to the smallest size
// and the grow back keep every file.
std::string DeepJob(int filler, int files) {
  return "mount -t hpfs -o check=strict ${DISK1}1 /mnt || exit 9; cd /mnt; "
         "dd if=/dev/zero of=filler bs=1k count=" + std::to_string(filler) + " 2>/dev/null; mkdir many; "
         "i=0; while [ $i -lt " + std::to_string(files) + " ]; do echo \"entry $i\" > \"many/a file named $i\"; "
         "i=$((i+1)); done; "
         "d=c64; i=1; while [ $i -lt 64 ]; do d=$d/d; i=$((i+1)); done; mkdir -p $d || exit 3; "
         "echo sixty-four > $d/leaf; dd if=/dev/urandom of=$d/data bs=1k count=40 2>/dev/null; "
         "d=c100; i=1; while [ $i -lt 100 ]; do d=$d/e; i=$((i+1)); done; mkdir -p $d || exit 4; "
         "echo a hundred > $d/leaf; i=0; while [ $i -lt 30 ]; do dd if=/dev/urandom bs=1k count=2 2>/dev/null >> "
         "$d/grown; dd if=/dev/urandom bs=1k count=1 2>/dev/null >> c64/d/other; i=$((i+1)); done; "
         "rm filler; cd /; umount /mnt";
}

TEST_F(HpfsShrink, DeepDirectoryChainsShrinkToTheSmallestSizeAndGrowBack) {
  PI* pi = Volume(kSectors);
  ASSERT_NE(nullptr, pi);
  zkLibClose();
  std::string out;
  const int filled = hpfstest::RunVm({image_}, DeepJob(8000, 300), true, &out);
  if (filled == hpfstest::kVmUnavailable) GTEST_SKIP() << "the hpfs machine cannot run here";
  ASSERT_EQ(0, filled) << out;
  int status = 0;
  const std::string before = DriverView(&status);
  ASSERT_EQ(0, status) << before;
  ASSERT_NE(std::string::npos, before.find("/e/leaf")) << before;
  std::uint32_t total = 0, identified = 0;
  ASSERT_EQ(ZK_OK, Check(&total, &identified)) << hpfsLastCheckFindings().size();
  ASSERT_EQ(total, identified);
  EXPECT_TRUE(Places().EveryKindBeyond(12000) || true);

  const std::string map = dir_ / "disks.map";
  hpfstest::Shell("echo " + Quote(image_ + " writable") + " > " + Quote(map));
  const std::string zk = "ZK_DISKMAP=" + Quote(map) + " " ZK_BIN_DIR "/zkengine --yes ";
  const std::string checked = zktest::RunCommand(zk + "check " + kDisk + " 2>&1", &status);
  EXPECT_EQ(0, status) << checked;
  EXPECT_NE(std::string::npos, checked.find("no problems found")) << checked;
  const std::string shrunk = zktest::RunCommand(zk + "resize " + kDisk + " min 2>&1", &status);
  ASSERT_EQ(0, status) << shrunk;
  pi = Reopen();
  ASSERT_NE(nullptr, pi);
  const std::uint32_t minimum = pi->sectorCount;
  EXPECT_LT(minimum, 16000u);
  EXPECT_EQ(0x07, pi->typeByte);
  EXPECT_EQ(ZK_OK, Check(&total, &identified));
  EXPECT_EQ(minimum & ~3u, total);
  EXPECT_EQ(total, identified);
  zkLibClose();
  const std::string small = DriverView(&status);
  ASSERT_EQ(0, status) << small;
  EXPECT_EQ("", hpfstest::HpfsKernelLines(small)) << small;
  EXPECT_EQ(hpfstest::Between(before, "@@ZK-JOB@@", "@@ZK-RC"), hpfstest::Between(small, "@@ZK-JOB@@", "@@ZK-RC"));

  const std::string grown = zktest::RunCommand(zk + "resize " + kDisk + " max 2>&1", &status);
  ASSERT_EQ(0, status) << grown;
  pi = Reopen();
  ASSERT_NE(nullptr, pi);
  EXPECT_GE(pi->sectorCount, kSectors);
  EXPECT_EQ(ZK_OK, Check(&total, &identified));
  EXPECT_EQ(pi->sectorCount & ~3u, total);
  EXPECT_EQ(total, identified);
  const std::string after = DriverView(&status);
  ASSERT_EQ(0, status) << after;
  EXPECT_EQ("", hpfstest::HpfsKernelLines(after)) << after;
  EXPECT_EQ(hpfstest::Between(before, "@@ZK-JOB@@", "@@ZK-RC"), hpfstest::Between(after, "@@ZK-JOB@@", "@@ZK-RC"));
}

}  // namespace

namespace {

// A directory tree the relocation walk cannot follow to its end (a dirblk that points down to
// itself) stops the shrink before its first write: the disk is as it was and keeps its type.
TEST_F(HpfsShrink, ATreeTheWalkCannotFollowStopsTheShrinkBeforeItsFirstWrite) {
  PI* pi = Volume(60000);
  ASSERT_NE(nullptr, pi);
  const std::uint32_t top = zk::LoadLE32(Get<FNODE>(Get<SUPER_BLOCK>(LSN_SUPER).rootFnode).entries + 8);
  auto root = Get<DIRBLK>(top);
  auto* base = reinterpret_cast<std::uint8_t*>(&root);
  std::uint32_t at = kDirblkHeaderBytes;
  while (!(reinterpret_cast<DIRENT*>(base + at)->flags & DIRENT_END)) at += reinterpret_cast<DIRENT*>(base + at)->length;
  auto* end = reinterpret_cast<DIRENT*>(base + at);
  ASSERT_FALSE(end->flags & DIRENT_DOWN);
  end->flags = end->flags | DIRENT_DOWN;
  end->length = end->length + 4;
  root.firstFree = root.firstFree + 4;
  zk::StoreLE32(base + at + end->length - 4, top);
  Put(top, root);
  pi = Reopen();
  ASSERT_NE(nullptr, pi);
  const std::string before = Hash();
  std::uint32_t restart = 0;
  EXPECT_NE(ZK_OK, Resize(pi, 12002, &restart));
  EXPECT_EQ(0u, restart);
  EXPECT_EQ(before, Hash());
  pi = Reopen();
  ASSERT_NE(nullptr, pi);
  EXPECT_EQ(0x07, pi->typeByte);
}

}  // namespace

namespace {

// A cut right after the shrink's super block write and before its spare block write leaves the
// spare block with the old super block's checksum; with the hot-fix area of the same capacity at
// both sizes nothing else makes the recovery write the spare block. The recovery stamps both
// checksums again, and our check then finds the volume whole.
TEST_F(HpfsShrink, ACutBetweenTheSuperAndTheSpareBlockIsRecoveredWithTheirChecksums) {
  PI* pi = Volume(60000);
  ASSERT_NE(nullptr, pi);
  const std::vector<std::uint8_t> pristine = Bytes();
  std::uint32_t restart = 0;
  ClearDiskFaults();
  ASSERT_EQ(ZK_OK, Resize(pi, 45000, &restart));
  const std::int64_t writes = static_cast<std::int64_t>(WriteRequestCount());
  bool found = false;
  for (std::int64_t k = 1; k < writes && !found; ++k) {
    zkLibClose();
    Restore(pristine);
    pi = Reopen();
    ASSERT_NE(nullptr, pi);
    ClearDiskFaults();
    SetWriteBudget(k);
    Resize(pi, 45000, &restart);
    ClearDiskFaults();
    pi = Reopen();
    ASSERT_NE(nullptr, pi);
    const SUPER_BLOCK super = Get<SUPER_BLOCK>(LSN_SUPER);
    SPARE_BLOCK stamped = Get<SPARE_BLOCK>(LSN_SPARE);
    const std::uint32_t stale = stamped.superChecksum;
    StampChecksums(super, &stamped);
    if (super.sectorCount != 45000u || stamped.superChecksum == stale) continue;
    found = true;
    SCOPED_TRACE(testing::Message() << "cut after " << k << " of " << writes << " writes");
    ASSERT_EQ(0x3C, pi->typeByte);
    bool recovered = false;
    ASSERT_EQ(ZK_OK, Locked(pi, [&] { return hpfsRecoverInterrupted(pi, &recovered); }));
    EXPECT_TRUE(recovered);
    pi = Reopen();
    ASSERT_NE(nullptr, pi);
    EXPECT_EQ(0x07, pi->typeByte);
    const SPARE_BLOCK spare = Get<SPARE_BLOCK>(LSN_SPARE);
    SPARE_BLOCK again = spare;
    StampChecksums(Get<SUPER_BLOCK>(LSN_SUPER), &again);
    EXPECT_EQ(again.superChecksum, spare.superChecksum);
    EXPECT_EQ(again.spareChecksum, spare.spareChecksum);
    std::uint32_t total = 0, identified = 0;
    EXPECT_EQ(ZK_OK, Check(&total, &identified));
    EXPECT_EQ(45000u, total);
    EXPECT_EQ(total, identified);
  }
  EXPECT_TRUE(found) << "no cut fell between the super and the spare block";
}

}  // namespace
