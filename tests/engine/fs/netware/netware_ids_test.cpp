// NetWare partition ids, mirror sets and the fix-ups after a copy or restore, on builder-made disks:
// ids made from the clock keep 10 apart from every id present, a restamped partition names only
// itself, a joined mirror set lists every member on every member, the NSS sectors follow a
// restore, and a copy made by zkengine is a partition of its own with its redirected blocks home.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "disk/partition_handles.h"
#include "engine/fs/filesystem.h"
#include "engine/fs/netware/netwpart_volume.h"
#include "engine/fs/netware/nw_headers.h"
#include "engine/fs/netware/nw_volmgr.h"
#include "tests/engine/fs/netware/netware_test_support.h"
#include "tests/foundation/scripted_bridge.h"
#include "tests/support/image_file.h"

namespace {

class NetWareIds : public NetWareDiskFixture {
 protected:
  void TearDown() override {
    Close();
    NetWareDiskFixture::TearDown();
  }
  NETWPART_VOLUME* Volume(PI* pi) {
    FILESYSTEM* fs = nullptr;
    if (OpenFileSystem(pi, &fs, 0, FS_NETWARE) != ZK_OK) return nullptr;
    opened_.push_back(fs);
    auto* v = dynamic_cast<NETWPART_VOLUME*>(fs);
    return v && v->InitIfNeeded() == ZK_OK ? v : nullptr;
  }
  void Close() {
    for (FILESYSTEM*& fs : opened_) CloseFileSystem(fs);
    opened_.clear();
    NwVolMgr::clear();
    zkLibClose();
  }
  NW_MIRROR_HEADER Mirror(PI* pi) {
    NW_MIRROR_HEADER h{};
    zkhandle handle = 0;
    EXPECT_EQ(ZK_OK, zkLogOpen(pi, &handle));
    bool found = false;
    EXPECT_EQ(ZK_OK, nwReadMirrorHeaderBest(handle, reinterpret_cast<std::uint8_t*>(&h), &found));
    EXPECT_TRUE(found);
    zkLogClose(handle);
    return h;
  }
  static std::vector<std::uint32_t> Members(const NW_MIRROR_HEADER& h) {
    std::vector<std::uint32_t> out;
    for (std::uint32_t m : h.members)
      if (m) out.push_back(m);
    return out;
  }
  // The four MIRROR00 copies of a built disk get this id (before it is opened).
  void PatchMirrorId(const std::string& disk, std::uint32_t id) {
    for (std::uint32_t s : kNwMirrorSectors) Patch32(disk, s, 8, id);
  }
  // An empty disk as sfdisk labels it, then zkengine --netware over the disks and it.
  void RunCopy(const std::vector<std::string>& disks, const std::string& target, const std::string& args) {
    zktest::MakeImage(target, 32768, false);
    int status = 0;
    zktest::RunCommand("echo 'label: dos' | " + zktest::kSbinPath + "sfdisk -q " + target + " 2>&1", &status);
    ASSERT_EQ(0, status);
    const std::string map = dir_ / "disks.map";
    std::string lines;
    for (const std::string& d : disks) lines += ImagePath(d) + " writable\\n";
    zktest::RunCommand("printf '" + lines + target + " writable\\n' > " + map);
    const std::string out =
        zktest::RunCommand("ZK_DISKMAP=" + map + " " ZK_BIN_DIR "/zkengine --netware --yes " + args + " 2>&1", &status);
    ASSERT_EQ(0, status) << out;
  }
  std::vector<FILESYSTEM*> opened_;
  zktest::ScriptedBridge bridge_;
  zktest::BridgeInstall install_{&bridge_};
};

TEST_F(NetWareIds, IdsFromTheClockKeepTenApartFromEveryIdPresent) {
  // An explicit time packs that time and nothing else: 15 June 2001, 10:30:21 (seconds halved).
  std::tm t{};
  t.tm_year = 101, t.tm_mon = 5, t.tm_mday = 15, t.tm_hour = 10, t.tm_min = 30, t.tm_sec = 21;
  const std::time_t when = timegm(&t);
  const std::uint32_t packed = (((2001u - 1980) << 9 | 6 << 5 | 15) << 16) | (10u << 11 | 30 << 5 | 10);
  EXPECT_EQ(packed, nwNewPartitionId(when));

  // A disk whose partition carries an id from the year 2100: a new id goes 10 above it, and the
  // next one, asked within the same second, 10 above that.
  Build("classic");
  const std::uint32_t future = 0xF0000000;
  PatchMirrorId("classic", future);
  ASSERT_EQ(1u, Open({"classic"}).size());
  std::uint32_t largest = 0;
  ASSERT_EQ(ZK_OK, nwLargestPartitionId(&largest));
  EXPECT_EQ(future, largest);
  const std::uint32_t first = nwNewPartitionId(0);
  const std::uint32_t second = nwNewPartitionId(0);
  EXPECT_GE(first, future + 10);
  EXPECT_GE(second, first + 10);
  EXPECT_EQ(packed, nwNewPartitionId(when)) << "an explicit time ignores the partitions";
}

TEST_F(NetWareIds, RestampGivesThePartitionAnIdAndAMemberListOfItsOwn) {
  // The spanning disks are a mirror set of two: the restamped one leaves it.
  Build("spanning");
  std::vector<PI*> parts = Open({"span_a", "span_b"});
  ASSERT_EQ(2u, parts.size());
  const std::uint32_t a = parts[0]->serial, b = parts[1]->serial;
  EXPECT_EQ(std::vector<std::uint32_t>({a, b}), Members(Mirror(parts[1])));
  NETWPART_VOLUME* v = Volume(parts[1]);
  ASSERT_NE(nullptr, v);
  ASSERT_EQ(ZK_OK, v->restampAfterRestore(parts[0]));
  const std::uint32_t id = parts[1]->serial;
  EXPECT_GE(id, std::max(a, b) + 10);
  const NW_MIRROR_HEADER h = Mirror(parts[1]);
  EXPECT_EQ(id, h.partitionId);
  EXPECT_EQ(id + 9, h.idPlusNine);
  EXPECT_EQ(std::vector<std::uint32_t>({id}), Members(h));
  EXPECT_EQ(0u, parts[1]->flags2 & (PI_FLAG2_NW_MIRRORED | PI_FLAG2_NW_MIRROR_COPY));
  Close();
  int status = 0;
  const std::string out =
      zktest::RunCommand("python3 " ZK_NETWARE_BUILDER " check " + ImagePath("span_b") + " 2>&1", &status);
  char hex[16];
  std::snprintf(hex, sizeof(hex), "id %08x", id);
  EXPECT_NE(std::string::npos, out.find(hex)) << out;

  // Without a hot-fix area only sector 0 changes.
  Build("plain");
  std::vector<std::uint8_t> before = zktest::ReadFileRange(ImagePath("plain"), 0, 8192u * 512);
  parts = Open({"plain"});
  ASSERT_EQ(1u, parts.size());
  v = Volume(parts[0]);
  ASSERT_NE(nullptr, v);
  ASSERT_EQ(ZK_OK, v->restampAfterRestore(parts[0]));
  Close();
  std::vector<std::uint8_t> after = zktest::ReadFileRange(ImagePath("plain"), 0, 8192u * 512);
  const std::size_t sector0 = std::size_t{Num("plain.start")} * 512;
  std::vector<std::size_t> changed;
  for (std::size_t i = 0; i < before.size(); ++i)
    if (before[i] != after[i]) changed.push_back(i);
  ASSERT_FALSE(changed.empty());
  EXPECT_GE(changed.front(), sector0 + 24);
  EXPECT_LT(changed.back(), sector0 + 28) << "the id at offset 24 of sector 0, nothing else";
}

TEST_F(NetWareIds, JoiningAMirrorSetListsEveryMemberOnEveryMember) {
  Build("spanning");
  Build("classic");
  std::vector<PI*> parts = Open({"span_a", "span_b", "classic"});
  ASSERT_EQ(3u, parts.size());
  const std::uint32_t a = parts[0]->serial, b = parts[1]->serial, c = parts[2]->serial;
  ASSERT_EQ(ZK_OK, nwJoinMirrorSet(parts[0], parts[2]));
  for (PI* p : parts) EXPECT_EQ(std::vector<std::uint32_t>({a, b, c}), Members(Mirror(p)));
  EXPECT_EQ(PI_FLAG2_NW_MIRRORED, parts[0]->flags2 & (PI_FLAG2_NW_MIRRORED | PI_FLAG2_NW_MIRROR_COPY));
  EXPECT_EQ(PI_FLAG2_NW_MIRROR_COPY, parts[2]->flags2 & (PI_FLAG2_NW_MIRRORED | PI_FLAG2_NW_MIRROR_COPY));
  // Joining again changes no list.
  ASSERT_EQ(ZK_OK, nwJoinMirrorSet(parts[1], parts[2]));
  EXPECT_EQ(std::vector<std::uint32_t>({a, b, c}), Members(Mirror(parts[2])));

  // Hiding the whole set: the primary first, then its partners; without the flag only itself.
  static std::vector<PI*> hidden;
  hidden.clear();
  NETWPART_VOLUME* v = Volume(parts[2]);
  ASSERT_NE(nullptr, v);
  const auto record = [](PI* pi) -> ZKRESULT {
    hidden.push_back(pi);
    return ZK_OK;
  };
  ASSERT_EQ(ZK_OK, v->hideMirrorSet(true, record));
  EXPECT_EQ(std::vector<PI*>({parts[0], parts[1], parts[2]}), hidden);
  hidden.clear();
  ASSERT_EQ(ZK_OK, v->hideMirrorSet(false, record));
  EXPECT_EQ(std::vector<PI*>({parts[2]}), hidden);
  Close();

  // A full member list cannot take the partition: refused, nothing written.
  Build("spanning");
  for (std::uint32_t s : kNwMirrorSectors)
    for (std::uint32_t i = 2; i < kNwMaxMirrorMembers; ++i) Patch32("span_a", s, 32 + 4 * i, 0x100 + i);
  Build("classic");
  for (std::uint32_t s : kNwMirrorSectors) Patch32("classic", s, 32, 0x12345678);  // a primary on no disk
  const std::uint64_t sumA = zktest::FileChecksum(ImagePath("span_a"));
  const std::uint64_t sumB = zktest::FileChecksum(ImagePath("span_b"));
  const std::uint64_t sumC = zktest::FileChecksum(ImagePath("classic"));
  parts = Open({"span_a", "span_b", "classic"});
  ASSERT_EQ(3u, parts.size());
  EXPECT_EQ(ERR_NW_BAD_MIRROR_INFO, nwJoinMirrorSet(parts[0], parts[2]));
  // A set whose primary is on no disk has none to hide first: nothing is hidden.
  NETWPART_VOLUME* c2 = Volume(parts[2]);
  ASSERT_NE(nullptr, c2);
  hidden.clear();
  EXPECT_EQ(ERR_NW_NO_SEGMENT, c2->hideMirrorSet(true, record));
  EXPECT_TRUE(hidden.empty());
  Close();
  EXPECT_EQ(sumA, zktest::FileChecksum(ImagePath("span_a")));
  EXPECT_EQ(sumB, zktest::FileChecksum(ImagePath("span_b")));
  EXPECT_EQ(sumC, zktest::FileChecksum(ImagePath("classic")));
}

TEST_F(NetWareIds, NssSectorsFollowARestore) {
  struct Case {
    const char* what;
    std::int32_t shrink;  // the old size, below the partition's
    bool tableCopy;       // partition sector 1 holds the disk's table
    std::uint32_t added;  // what the expansion record says afterwards
  };
  const Case cases[] = {
      {"restored at its old size", 0, true, 2048},
      {"restored into more room", 1000, true, 1000},
      {"sector 1 holds no table copy", 1000, false, 2048},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Build("nss");
    const std::vector<std::uint8_t> mbr = zktest::ReadFileRange(ImagePath("nss"), 0, 512);
    if (c.tableCopy) Patch("nss", 1, 0, mbr.data(), mbr.size());
    const std::uint64_t before = zktest::FileChecksum(ImagePath("nss"));
    std::vector<PI*> parts = Open({"nss"});
    ASSERT_EQ(1u, parts.size());
    PI* pi = parts[0];
    const std::uint32_t oldSize = pi->sectorCount - c.shrink;
    ASSERT_EQ(ZK_OK, nwUpdateNssMediaExpand(pi, oldSize));
    std::uint32_t added = 0;
    ASSERT_EQ(ZK_OK, nwReadNssMediaExpand(pi, &added));
    EXPECT_EQ(c.added, added);
    Close();
    const std::uint64_t start = std::uint64_t{Num("nss.start")} * 512;
    if (!c.tableCopy) {
      EXPECT_EQ(before, zktest::FileChecksum(ImagePath("nss")));
      continue;
    }
    EXPECT_EQ(mbr, zktest::ReadFileRange(ImagePath("nss"), start + 512, 512));
    const std::vector<std::uint8_t> copy = zktest::ReadFileRange(ImagePath("nss"), start + (oldSize - 8) * 512ull, 512);
    EXPECT_TRUE(std::equal(mbr.begin() + 446, mbr.begin() + 510, copy.begin() + 80));
  }
}

// zkengine copies a NetWare partition onto another disk, or restores its image there: the new
// partition gets an id of its own, a member list of itself, its redirected blocks written home;
// its source is not touched.
TEST_F(NetWareIds, ZkengineCopyAndRestoreMakeAPartitionOfItsOwn) {
  struct Case {
    const char* what;
    std::vector<std::string> steps;
  };
  const Case cases[] = {
      {"copy", {"copy 1:1 --to-disk 2"}},
      {"image restore", {"image create @/p.zki --disk 1 --part 1", "image restore @/p.zki --disk 2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Build("classic");
    const std::string target = dir_ / "target.img";
    zktest::MakeImage(target, 32768, false);
    int status = 0;
    zktest::RunCommand("echo 'label: dos' | " + zktest::kSbinPath + "sfdisk -q " + target + " 2>&1", &status);
    ASSERT_EQ(0, status);
    const std::string map = dir_ / "disks.map";
    zktest::RunCommand("printf '%s writable\\n%s writable\\n' " + ImagePath("classic") + " " + target + " > " + map);
    const std::uint64_t source = zktest::FileChecksum(ImagePath("classic"));
    const std::string run = "ZK_DISKMAP=" + map + " " ZK_BIN_DIR "/zkengine --netware --yes ";
    std::string out;
    for (std::string step : c.steps) {
      if (const std::size_t at = step.find('@'); at != std::string::npos) step.replace(at, 1, dir_.path());
      out = zktest::RunCommand(run + step + " 2>&1", &status);
      ASSERT_EQ(0, status) << step << "\n" << out;
    }
    EXPECT_EQ(source, zktest::FileChecksum(ImagePath("classic")));
    out = zktest::RunCommand(run + "check 2:1 2>&1", &status);
    EXPECT_EQ(0, status) << out;
    out = zktest::RunCommand("python3 " ZK_NETWARE_BUILDER " check " + target + " 2>&1", &status);
    EXPECT_EQ(0, status) << out;
    EXPECT_NE(std::string::npos, out.find("redirected none")) << out;
    EXPECT_NE(std::string::npos, out.find("files LOGIN.EXE 3, SYS.LOG 4, 0 misplaced")) << out;
    EXPECT_NE(std::string::npos, out.find("files DATA.DB 5, 0 misplaced")) << out;

    std::vector<PI*> parts = Open({"classic", "target"});
    ASSERT_EQ(2u, parts.size());
    EXPECT_GE(parts[1]->serial, parts[0]->serial + 10);
    EXPECT_EQ(std::vector<std::uint32_t>({parts[1]->serial}), Members(Mirror(parts[1])));
    Close();
  }
}

// A copy asked to join its source's mirror set: an id of its own, and the set's list, now naming
// it too, on every member; the source stays the set's primary.
TEST_F(NetWareIds, CopyThatJoinsTheMirrorSetIsListedOnEveryMember) {
  Build("mirror");
  const std::string target = dir_ / "target.img";
  RunCopy({"mirror_a", "mirror_b"}, target, "copy 1:1 --to-disk 3");
  std::vector<PI*> parts = Open({"mirror_a", "mirror_b", "target"});
  ASSERT_EQ(3u, parts.size());
  NETWPART_VOLUME* copy = Volume(parts[2]);
  ASSERT_NE(nullptr, copy);
  ASSERT_EQ(ZK_OK, copy->FixupAfterCopy(nullptr, parts[0], kNwCopyJoinMirror));
  const std::uint32_t a = parts[0]->serial, b = parts[1]->serial, c = parts[2]->serial;
  EXPECT_GE(c, std::max(a, b) + 10);
  for (PI* p : parts) EXPECT_EQ(std::vector<std::uint32_t>({a, b, c}), Members(Mirror(p)));
  EXPECT_EQ(PI_FLAG2_NW_MIRRORED, parts[0]->flags2 & (PI_FLAG2_NW_MIRRORED | PI_FLAG2_NW_MIRROR_COPY));
  EXPECT_EQ(PI_FLAG2_NW_MIRROR_COPY, parts[2]->flags2 & (PI_FLAG2_NW_MIRRORED | PI_FLAG2_NW_MIRROR_COPY));
  // Taking over the source's identity is not something this engine does: refused, nothing written.
  EXPECT_EQ(1u, copy->FixupAfterCopy(nullptr, parts[0], kNwCopyTakeOver));
}

// Hiding the "whole set" of a partition that belongs to none (here one without hot-fix area, which
// has no member list at all) hides the partition itself; it was refused for want of a primary.
TEST_F(NetWareIds, PartitionOutsideASetIsHiddenAlone) {
  for (const char* scenario : {"plain", "roomy"}) {
    SCOPED_TRACE(scenario);
    Build(scenario);
    std::vector<PI*> parts = Open({scenario});
    ASSERT_EQ(1u, parts.size());
    static std::vector<PI*> hidden;
    hidden.clear();
    NETWPART_VOLUME* v = Volume(parts[0]);
    ASSERT_NE(nullptr, v);
    ASSERT_EQ(ZK_OK, v->hideMirrorSet(true, [](PI* pi) -> ZKRESULT {
      hidden.push_back(pi);
      return ZK_OK;
    }));
    EXPECT_EQ(std::vector<PI*>({parts[0]}), hidden);
    Close();
  }
}

}  // namespace
