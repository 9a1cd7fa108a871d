// HPFS volumes moved, copied into another size and restored by zkengine: the kernel's hpfs driver
// reads every file as it was, and the boot sector names the volume's new place.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "disk/drive_info.h"
#include "disk/pi.h"
#include "engine/fs/hpfs/hpfs_check.h"
#include "engine/fs/hpfs/hpfs_filesystem.h"
#include "engine/fs/hpfs/hpfs_layout.h"
#include "engine/fs/hpfs/hpfs_map.h"
#include "tests/engine/fs/hpfs/hpfs_fixture.h"
#include "tests/engine/fs/hpfs/hpfs_vm.h"
#include "tests/support/image_file.h"
#include "tests/support/run_command.h"

namespace {

using namespace hpfs;
using hpfstest::Quote;
using hpfstest::Shell;

std::string Trimmed(const std::string& s) {
  const auto a = s.find_first_not_of(" \n");
  const auto b = s.find_last_not_of(" \n");
  return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

class HpfsOperations : public HpfsDiskFixture {
 protected:
  // A 64 MiB disk with one partition of `sectors` at 1 MiB, formatted by zkengine.
  std::string Disk(const std::string& name, std::uint32_t sectors) {
    const std::string path = dir_ / name;
    Shell("truncate -s 64M " + Quote(path) + " && echo 'start=2048, size=" + std::to_string(sectors) +
          ", type=7' | sfdisk -q " + Quote(path));
    image_ = path;
    PI* pi = Reopen();
    EXPECT_NE(nullptr, pi);
    if (pi) EXPECT_EQ(ZK_OK, Locked(pi, [&] { return hpfsFormat(pi, "OPS", 0); }));
    zkLibClose();
    return path;
  }
  // An empty 64 MiB disk with a DOS label.
  std::string Empty(const std::string& name) {
    const std::string path = dir_ / name;
    Shell("truncate -s 64M " + Quote(path) + " && echo 'label: dos' | sfdisk -q " + Quote(path));
    return path;
  }
  // zkengine over the disks, every one writable; its output and exit status.
  std::string Zk(const std::vector<std::string>& disks, const std::string& args, int* status) {
    const std::string map = dir_ / "disks.map";
    std::string lines;
    for (const auto& d : disks) lines += d + " writable\n";
    std::ofstream(map) << lines;
    return zktest::RunCommand("ZK_DISKMAP=" + Quote(map) + " " ZK_BIN_DIR "/zkengine --yes " + args + " 2>&1", status);
  }
  // The first partition's start and size on a disk image (sfdisk's dump).
  std::pair<std::uint32_t, std::uint32_t> Partition(const std::string& path) {
    const std::string dump = Shell("sfdisk -d " + Quote(path));
    std::smatch m;
    if (!std::regex_search(dump, m, std::regex("start=\\s*(\\d+), size=\\s*(\\d+)"))) return {0, 0};
    return {static_cast<std::uint32_t>(std::stoul(m[1])), static_cast<std::uint32_t>(std::stoul(m[2]))};
  }
  template <class T>
  T At(const std::string& path, std::uint32_t start, std::uint32_t lsn) {
    T record;
    const auto bytes = zktest::ReadFileRange(path, (std::uint64_t{start} + lsn) * 512, sizeof(T));
    std::memcpy(static_cast<void*>(&record), bytes.data(), sizeof(T));
    return record;
  }
  template <class T>
  void PutAt(const std::string& path, std::uint32_t start, std::uint32_t lsn, const T& record) {
    zktest::WriteFileRange(path, (std::uint64_t{start} + lsn) * 512, &record, sizeof(T));
  }
  // Our check of the disk's first partition: the result and whether it noted anything.
  ZKRESULT Check(const std::string& path) {
    image_ = path;
    zkLibClose();
    if (OpenLib({DiskLibFixture::Disk(path, false)}) != ZK_OK) return 0xFFFFFFFF;
    PI* pi = Nth(0)->firstPi;
    while (pi && pi->fsCode != FS_HPFS) pi = pi->next;
    const ZKRESULT r = pi ? hpfsCheckDisk(pi, nullptr) : 0xFFFFFFFE;
    hpfsFreeVolumeMap();
    zkLibClose();
    return r;
  }
};

// The boot sector's hidden sectors and total, and the super block's size, follow each new place
// and size; a volume stored dirty is restored clean; the driver reads every copy as the source.
TEST_F(HpfsOperations, MoveCopyIntoOtherSizesAndRestoreKeepEveryFile) {
  const std::string source = Disk("source.img", 40000);
  std::string out;
  const int filled = hpfstest::RunVm(
      {source},
      "mount -t hpfs -o check=strict ${DISK1}1 /mnt || exit 9; cd /mnt; mkdir -p a/b; i=0; while [ $i -lt 60 ]; "
      "do echo \"entry $i\" > \"a/a file named $i\"; i=$((i+1)); done; dd if=/dev/urandom of=a/b/data bs=1k "
      "count=1500 2>/dev/null; echo small > top.txt; cd /; umount /mnt",
      true, &out);
  if (filled == hpfstest::kVmUnavailable) GTEST_SKIP() << "the hpfs machine cannot run here";
  ASSERT_EQ(0, filled) << out;
  std::string sourceView;
  ASSERT_EQ(0, hpfstest::RunVm({source}, hpfstest::kHashJob, false, &sourceView)) << sourceView;
  const std::string files = hpfstest::Between(sourceView, "@@ZK-JOB@@", "@@ZK-RC");
  ASSERT_NE(std::string::npos, files.find("./a/b/data")) << sourceView;

  // A copy larger and one smaller than the source, each on a disk of its own.
  const std::string larger = Empty("larger.img"), smaller = Empty("smaller.img");
  int status = 0;
  std::string said = Zk({source, larger}, "copy 1:1 --to-disk 2 --size 61440", &status);
  ASSERT_EQ(0, status) << said;
  said = Zk({source, smaller}, "copy 1:1 --to-disk 2 --size 20480", &status);
  ASSERT_EQ(0, status) << said;

  // A volume stored while in use (its dirty flag set), restored onto an empty disk.
  const std::string dirty = dir_ / "dirty.img", restored = Empty("restored.img");
  std::filesystem::copy_file(source, dirty);
  {
    const auto super = At<SUPER_BLOCK>(dirty, hpfstest::kStart, LSN_SUPER);
    auto spare = At<SPARE_BLOCK>(dirty, hpfstest::kStart, LSN_SPARE);
    spare.flags = static_cast<std::uint8_t>(spare.flags | SPARE_DIRTY);
    StampChecksums(super, &spare);
    PutAt(dirty, hpfstest::kStart, LSN_SPARE, spare);
  }
  const std::string stored = dir_ / "dirty.zki";
  said = Zk({dirty}, "image create " + Quote(stored) + " --disk 1", &status);
  ASSERT_EQ(0, status) << said;
  said = Zk({restored}, "image restore " + Quote(stored) + " --disk 1", &status);
  ASSERT_EQ(0, status) << said;

  // The source moved 4 MiB further on its own disk.
  said = Zk({source}, "move 1:1 10240", &status);
  ASSERT_EQ(0, status) << said;

  struct Expect {
    const char* what;
    std::string image;
    std::uint32_t size;  // the partition's size
  } expected[] = {{"moved", source, 40000}, {"copied larger", larger, 61440}, {"copied smaller", smaller, 20480},
                  {"restored", restored, 40000}};
  for (const Expect& e : expected) {
    SCOPED_TRACE(e.what);
    const auto [start, size] = Partition(e.image);
    EXPECT_EQ(e.size, size);
    const auto boot = At<BOOT_SECTOR>(e.image, start, LSN_BOOT);
    EXPECT_EQ(start, boot.hiddenSectors.Get());
    EXPECT_EQ(size, boot.totalSectors.Get());
    EXPECT_EQ(size & ~3u, At<SUPER_BLOCK>(e.image, start, LSN_SUPER).sectorCount.Get());
    EXPECT_EQ(0, At<SPARE_BLOCK>(e.image, start, LSN_SPARE).flags & SPARE_DIRTY);
    EXPECT_EQ(ZK_OK, Check(e.image));
    EXPECT_TRUE(hpfsLastCheckFindings().empty()) << hpfsLastCheckFindings().front().detail;
  }
  EXPECT_EQ(10240u, Partition(source).first);
  // The listing of the moved disk shows the volume and no timing lines of a work it did not do.
  said = Zk({source}, "list", &status);
  EXPECT_EQ(0, status) << said;
  EXPECT_NE(std::string::npos, said.find("HPFS")) << said;
  EXPECT_EQ(std::string::npos, said.find("zkengine: list")) << said;

  std::string job;
  std::vector<std::string> images;
  for (const Expect& e : expected) {
    images.push_back(e.image);
    job += "echo @@IMAGE; mount -t hpfs -o ro,check=strict ${DISK" + std::to_string(images.size()) +
           "}1 /mnt || exit 9; cd /mnt; find . -type f | sort | while read f; do md5sum \"$f\"; done; echo @@TREE; "
           "find . | sort; cd /; umount /mnt; ";
  }
  ASSERT_EQ(0, hpfstest::RunVm(images, job, false, &out)) << out;
  EXPECT_EQ("", hpfstest::HpfsKernelLines(out)) << out;
  const std::string all = hpfstest::Between(out, "@@ZK-JOB@@", "@@ZK-RC");
  std::size_t at = 0;
  for (const Expect& e : expected) {
    const std::size_t from = all.find("@@IMAGE\n", at) + 8;
    at = all.find("@@IMAGE", from);
    const std::string read = all.substr(from, at == std::string::npos ? std::string::npos : at - from);
    EXPECT_EQ(Trimmed(files), Trimmed(read)) << e.what;
  }
}

}  // namespace
