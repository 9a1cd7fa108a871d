// The HPFS check and its walk over the directory tree.
#include "engine/fs/hpfs/hpfs_check.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "disk/partition_handles.h"
#include "disk/pi.h"
#include "engine/fs/hpfs/hpfs_layout.h"
#include "engine/fs/hpfs/hpfs_map.h"
#include "foundation/debug_log.h"
#include "foundation/memory.h"
#include "foundation/progress.h"

using namespace hpfs;

namespace {

// Checks an HPFS volume by walking the structures that name sectors, recording those sectors in
// one bit map, and comparing the result with the band bitmaps and the volume's size. The full
// check loads the shared volume map, runs one checker object over it and keeps its findings and
// totals in file-level variables, which the last-check functions hand out until the next check.
// The claiming entry point runs the same walk without bitmap tests and returns the sectors and
// dirblks it met. Both work from the global volume map, so it must describe the volume before a
// checker runs.
inline constexpr std::uint32_t MSG_CHECKING_HPFS = 428;
// Once this many distinct data sectors have been met, CheckCodePages passes over further ones
// without reading, counting or recording them.
inline constexpr std::uint32_t kMaxCodePageData = 255;

// Set by hpfsCheckDisk alone; a claiming walk leaves them as they are. After a check that stopped
// early the total may be set while the identified count is still 0.
std::uint32_t g_lastTotal = 0, g_lastIdentified = 0;
std::vector<HPFS_CHECK_FINDING> g_findings;

// Pads to eight lower-case digits, so 0x1f4 becomes "000001f4"; a 32-bit value fits the buffer
// with its terminating zero.
std::string Hex(std::uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof(text), "%08x", static_cast<unsigned>(v));
  return text;
}

// Most fields count sectors. The file and directory counts serve as sector counts too, since an
// fnode takes one sector; the two 64-bit fields are byte sums. The code page counts are already
// part of the system count, so Tally must not add them again.
struct COUNTERS {
  std::uint32_t total = 0, system = 0, data = 0, files = 0, directories = 0;
  std::uint64_t fileBytes = 0, eaBytes = 0;
  // The band's slots in use according to its own bitmap, in sectors; dirblk counts what the tree
  // really reaches. The two are set against each other in Tally.
  std::uint32_t allocation = 0, dirblk = 0, usedBand = 0;
  std::uint32_t ea = 0, eaAllocation = 0, acl = 0, aclAllocation = 0;
  std::uint32_t bad = 0, free = 0, reserve = 0, codePageDir = 0, codePageData = 0;
};

// Which counters an area's sectors and allocation sectors go to.
enum class AREA { Data, Ea, Acl };

// An object is good for one Run: the sector record, the sets and the counters are not reset, so a
// second full check would report sector 0 as named twice. The pointers and the handle belong to
// the caller and must outlive the object.
class HPFS_CHECKER {
 public:
  HPFS_CHECKER(PI* pi, zkhandle handle, PROGRESS* level) : pi_(pi), handle_(handle), level_(level) {}

  // Returns the code of the first problem that stops the check, or ZK_OK. Problems stored with
  // Note do not change the result, so a successful run can still leave findings.
  ZKRESULT Run() {
    HPFS_VOLUME_MAP& m = hpfsMap();
    c_.total = m.Sectors();
    // The fixed sectors at the start are counted here by hand, because the Own call below records
    // them without counting.
    c_.system = kSystemSectors;
    // The pointer is null unless Claim was called first. The check's own record has one bit per
    // sector, rounded up to whole bytes: 1001 sectors take (1001 + 7) / 8 = 126 bytes.
    if (!claimed_) {
      owned_.assign((std::size_t{c_.total} + 7) / 8, 0);
      claimed_ = &owned_;
    }
    if (!IsAcceptedBootSector(m.boot)) return Fail(ERR_HPFS_BAD_BOOT_SECTOR, "boot sector", LSN_BOOT, "not an accepted boot sector");
    if (ZKRESULT r = Own(0, kSystemSectors)) return r;
    if (ZKRESULT r = CheckSuper()) return r;
    if (ZKRESULT r = CheckSpare()) return r;
    // A fiftieth of the volume, at most 4096 sectors: 100000 sectors give 2000, and from 204800
    // sectors up the cap applies. The split matters to the statistics, where the reserve is
    // overhead; Tally adds both parts, so its sum does not depend on it.
    const std::uint32_t reserve = std::min<std::uint32_t>(c_.total / 50, 4096);
    const std::uint32_t free = hpfsCountFreeSectors(0, c_.total);
    if (reserve < free) {
      c_.free = free - reserve;
      c_.reserve = reserve;
    } else {
      c_.free = 0;
      c_.reserve = free;
    }
    // Must follow CheckSuper, which has proved that the directory band lies inside the volume;
    // Preload reads the band without testing that again.
    Preload();
    const ZKRESULT walk = WalkRoot();
    // The cached dirblks are dropped before the result is looked at, so a failed walk gives them
    // up too.
    preload_.clear();
    if (walk) return walk;
    // Claiming has to stop here: Unnamed reads owned_, which stays empty when the caller supplies
    // the record.
    if (claimOnly_) return ZK_OK;
    // Runs before Tally because it can name a sector, while Tally can only say that the totals
    // differ.
    if (ZKRESULT r = Unnamed()) return r;
    return Tally();
  }

  // Claiming: the walk records every sector a structure names instead of testing the bitmaps.
  void Claim(std::vector<std::uint8_t>* claimed) {
    // Call before Run. The vector must already hold a bit for each sector of the volume, since Run
    // sizes only its own record; hpfsClaimedSectors does that. Bits already set stay set.
    claimed_ = claimed;
    claimOnly_ = true;
  }
  // A reference into the checker; hpfsCheckDisk copies the list before the checker goes out of
  // scope.
  const std::vector<HPFS_CHECK_FINDING>& Findings() const { return findings_; }
  // Includes dirblks reached before a failure, wherever they lie: in the band, among the spares or
  // elsewhere on the volume.
  const std::unordered_set<std::uint32_t>& Dirblks() const { return dirblks_; }

  const COUNTERS& Counters() const { return c_; }
  // Stays 0 until Tally has run, so also after a walk that failed or only claimed.
  std::uint32_t Identified() const { return identified_; }

 private:
  // ---- Findings ----
  // The problem the check stops at; only the first is kept (the callers pass its code up).
  ZKRESULT Fail(ZKRESULT code, const char* object, std::uint32_t lsn, std::string detail, std::string repair = {}) {
    // A cancel is no fault of the volume: it leaves no finding and does not set failed_.
    if (code == ERR_USER_CANCELLED) return code;
    // A caller that passes a problem up under its own code: the finding keeps what the first one
    // said and takes the code the check ends with; a sector named twice keeps its own.
    if (failed_) {
      // Callers must return what this gives back, not the code they passed in. When UsedSystem
      // wraps a sector named twice as ERR_HPFS_SYSTEM_NOT_USED, it gets ERR_HPFS_OVERCOUNTED back.
      // The use of back() relies on no Note being made after a failure, or the wrong finding would
      // be recoded.
      if (findings_.back().code == ERR_HPFS_OVERCOUNTED) return ERR_HPFS_OVERCOUNTED;
      findings_.back().code = code;
      return code;
    }
    findings_.push_back({code, object, lsn, std::move(detail), std::move(repair)});
    failed_ = true;
    return code;
  }
  // A problem the check notes and goes on from.
  void Note(ZKRESULT code, const char* object, std::uint32_t lsn, std::string detail, std::string repair = {}) {
    // Notes are dropped while claiming, whereas Fail stores its finding in both modes.
    if (!claimOnly_) findings_.push_back({code, object, lsn, std::move(detail), std::move(repair)});
  }

  // ---- Sectors ----
  // Records the range as named by a structure. A sector that two structures name is a problem
  // (1028) outside claiming, whatever the counts say: the counts of a run that points into another
  // file while its own sectors stay allocated cancel out.
  ZKRESULT Own(std::uint32_t first, std::uint32_t count, const char* object = "sector", std::uint32_t by = 0) {
    // Refuses an empty range and one that leaves the volume, without making a finding; the caller
    // words it. The sum is taken in 64 bits because a damaged start such as 0xFFFFFFFF plus 2
    // would wrap to 1 and pass. After this test the 32-bit sums in the loop cannot wrap.
    if (!count || std::uint64_t{first} + count > c_.total) return ERR_HPFS_NOT_IN_USE;
    std::vector<std::uint8_t>& bits = *claimed_;
    for (std::uint32_t s = first; s < first + count;) {
      // Takes eight sectors at a time where a whole byte is covered. For first 5 and count 20,
      // sectors 5 to 7 go bit by bit, 8 to 15 and 16 to 23 as bytes, and 24 as a single bit.
      if ((s & 7) == 0 && first + count - s >= 8) {
        // The byte is not zero here, as the count of trailing zeros requires. The lowest set bit
        // gives the sector: a byte of 0x28 has bit 3 lowest, so s + 3 is reported.
        if (bits[s >> 3] && !claimOnly_) return Twice(s + static_cast<std::uint32_t>(__builtin_ctz(bits[s >> 3])), object, by);
        bits[s >> 3] = 0xFF;
        s += 8;
        continue;
      }
      const std::uint8_t bit = static_cast<std::uint8_t>(1u << (s & 7));
      if ((bits[s >> 3] & bit) && !claimOnly_) return Twice(s, object, by);
      bits[s >> 3] |= bit;
      ++s;
    }
    return ZK_OK;
  }
  // The record holds one bit per sector and not who set it, so just the second structure can be
  // named.
  ZKRESULT Twice(std::uint32_t sector, const char* object, std::uint32_t by) {
    return Fail(ERR_HPFS_OVERCOUNTED, "sector", sector,
                std::string("named by two structures; the second is ") + object + " " + Hex(by));
  }
  // Whether the range is marked in use (0) or not (1019), and records it as named; while
  // claiming, it is only recorded and taken as in use.
  ZKRESULT Used(std::uint32_t first, std::uint32_t count, const char* object = "sector", std::uint32_t by = 0) {
    // The bitmap is asked before the range is recorded, so a range with a free sector is not
    // entered in the record.
    if (!claimOnly_) {
      if (ZKRESULT r = hpfsVerifyUsed(first, count)) {
        // FirstFree looks up each sector of the range in the map, so the range must be known to
        // lie inside the volume. Otherwise the plain code goes up and the caller makes the
        // finding.
        if (r == ERR_HPFS_NOT_IN_USE && Inside(first, count))
          return Fail(r, "sector", FirstFree(first, count),
                      std::string("named by ") + object + " " + Hex(by) + " but marked free in its band bitmap",
                      "");
        return r;
      }
    }
    return Own(first, count, object, by);
  }
  // The range must lie inside the volume. If no sector of it is free in the map, the first one
  // stands in.
  std::uint32_t FirstFree(std::uint32_t first, std::uint32_t count) const {
    for (std::uint32_t s = first; s < first + count; ++s)
      if (hpfsMap().IsFree(s)) return s;
    return first;
  }

  // Tests, records and counts a range under the caller's code. If Used has already made a finding,
  // Fail keeps that text and changes at most the code; the wording here applies when Used returned
  // a bare code, as for a range outside the volume.
  ZKRESULT UsedSystem(std::uint32_t lsn, std::uint32_t count, ZKRESULT code, const char* object = "system structure") {
    if (Used(lsn, count, object, lsn)) return Fail(code, object, lsn, "its sectors are not marked in use, or named twice");
    c_.system += count;
    return ZK_OK;
  }

  // Sectors marked in use that no structure names (1027), named by their first.
  ZKRESULT Unnamed() {
    // Needs the complete walk behind it: before that, sectors of files not yet visited would look
    // unnamed.
    const HPFS_VOLUME_MAP& m = hpfsMap();
    std::uint32_t first = 0, count = 0;
    for (std::uint32_t s = 0; s < c_.total;) {
      // A set bit in the map means free, so a byte is settled when each of its sectors is named or
      // free, as with 0x0F named and 0xF0 free. The last sectors of a volume that do not fill a
      // byte are taken one by one.
      if ((s & 7) == 0 && s + 8 <= c_.total && (owned_[s >> 3] | m.bitmaps[s >> 3]) == 0xFF) {
        s += 8;
        continue;
      }
      // The count goes up only when both tests before it hold, so first takes the lowest such
      // sector and later ones just add to the count.
      if (!m.IsFree(s) && !(owned_[s >> 3] >> (s & 7) & 1) && count++ == 0) first = s;
      ++s;
    }
    if (!count) return ZK_OK;
    return Fail(ERR_HPFS_UNIDENTIFIED, "sector", first,
                "marked in use in its band bitmap, named by no structure (" + std::to_string(count) +
                    " such sectors)");
  }
  // A count of 0 is refused as well, which is how runs of length zero are caught in CheckTree.
  bool Inside(std::uint32_t lsn, std::uint32_t count) const {
    return count && std::uint64_t{lsn} + count <= c_.total;
  }
  // Turns both a range outside the volume and a failed read into the caller's code and makes no
  // finding. The buffer must have room for count sectors.
  ZKRESULT Read(std::uint32_t lsn, void* buffer, std::uint32_t count, ZKRESULT code) {
    if (!Inside(lsn, count) || zkLogRead(handle_, lsn, buffer, count)) return code;
    return ZK_OK;
  }

  // Goes from the signatures to the structures the super block points at, adding their sectors to
  // c_.system on the way. Each pointer is tested against the volume, or read through Read, before
  // it is relied on.
  ZKRESULT CheckSuper() {
    const HPFS_VOLUME_MAP& m = hpfsMap();
    const SUPER_BLOCK& s = m.super;
    if (s.signature1 != SUPER_SIGNATURE1 || s.signature2 != SUPER_SIGNATURE2)
      return Fail(ERR_HPFS_SUPER, "super block", LSN_SUPER, "its signatures are wrong");
    // A boot sector with a larger total passes; only a super block that claims more sectors than
    // the boot sector allows is refused.
    if (m.boot.totalSectors < s.sectorCount)
      return Fail(ERR_HPFS_SUPER, "super block", LSN_SUPER,
                  "holds " + std::to_string(s.sectorCount) + " sectors, more than the boot sector's " +
                      std::to_string(m.boot.totalSectors));
    if (s.version != 2 || s.functionalVersion < 2 || s.functionalVersion > 4)
      return Fail(ERR_HPFS_VERSION, "super block", LSN_SUPER,
                  "version " + std::to_string(s.version) + ", functional version " + std::to_string(s.functionalVersion));
    const std::uint8_t wanted = FunctionalVersion(c_.total, 0);
    // A functional version that does not suit the volume's size is logged and the check goes on; 4
    // is accepted for any size.
    if (s.functionalVersion != 4 && s.functionalVersion != wanted)
      DbgPrint("OS/2 quirk: FuncVersion is %d, should be %d for partition with %lu sects!\n",
               static_cast<int>(s.functionalVersion), static_cast<int>(wanted), c_.total);
    // The bitmap pointer list and one band bitmap for each band, no more, no fewer.
    const std::uint32_t listSectors = PointerListSectors(c_.total);
    // With 512-byte sectors and 4-byte entries, each sector of the list holds 128 pointers.
    std::vector<LeU32> list(std::size_t{listSectors} * kSectorSize / 4);
    if (ZKRESULT r = Read(s.bitmapList, list.data(), listSectors, ERR_HPFS_SYSTEM_READ))
      return Fail(r, "bitmap pointer list", s.bitmapList, "cannot be read");
    if (ZKRESULT r = UsedSystem(s.bitmapList, listSectors, ERR_HPFS_SYSTEM_NOT_USED, "bitmap pointer list")) return r;
    std::uint32_t entries = 0;
    // While claiming, a list a cut left longer than the band count (a shrink between its super
    // block and its list) is read as far as the bands go.
    while (entries < list.size() && list[entries] != 0 && !(claimed_ && entries == m.bandCount)) {
      // Tested apart from UsedSystem so that the finding can give the number of the band whose
      // pointer is wrong.
      if (!Inside(list[entries], kBandBitmapSectors))
        return Fail(ERR_HPFS_SYSTEM_NOT_USED, "band bitmap", list[entries],
                    "of band " + std::to_string(entries) + " lies outside the volume");
      if (ZKRESULT r = UsedSystem(list[entries], kBandBitmapSectors, ERR_HPFS_SYSTEM_NOT_USED, "band bitmap")) return r;
      ++entries;
    }
    if (entries != m.bandCount)
      return Fail(ERR_HPFS_SYSTEM_NOT_USED, "bitmap pointer list", s.bitmapList,
                  "names " + std::to_string(entries) + " band bitmaps for " + std::to_string(m.bandCount) + " bands");
    // The root fnode: in use, readable, its own parent. The walk counts it as a directory (and
    // records it as named).
    if (!claimOnly_ && hpfsVerifyUsed(s.rootFnode, 1))
      return Fail(ERR_HPFS_SYSTEM_NOT_USED, "fnode", s.rootFnode, "the root's fnode is not marked in use");
    FNODE root;
    if (ZKRESULT r = Read(s.rootFnode, &root, 1, ERR_HPFS_DIR_READ))
      return Fail(r, "fnode", s.rootFnode, "the root's fnode cannot be read");
    // The root is recognised by naming itself as parent; WalkRoot relies on this when it passes
    // the same sector to CheckDir as fnode and as parent.
    if (root.parent != s.rootFnode)
      return Fail(ERR_HPFS_ROOT_PTR, "fnode", s.rootFnode, "the root's parent field names " + Hex(root.parent));
    if (ZKRESULT r = CheckBadList()) return r;
    // The directory band, its bitmap and the reserved block.
    if (s.dirBandLast - s.dirBandFirst + 1 != s.dirBandSectors || !Inside(s.dirBandFirst, s.dirBandSectors))
      return Fail(ERR_HPFS_SYSTEM_NOT_USED, "directory band", s.dirBandFirst,
                  "first " + Hex(s.dirBandFirst) + ", last " + Hex(s.dirBandLast) + " and size " +
                      std::to_string(s.dirBandSectors) + " disagree or leave the volume");
    // The whole band is recorded as named and counted as system in one go. ReachDirblk must
    // therefore not record its dirblks again, and the slots in use have to be taken off later
    // through usedBand.
    if (ZKRESULT r = UsedSystem(s.dirBandFirst, s.dirBandSectors, ERR_HPFS_SYSTEM_NOT_USED, "directory band")) return r;
    if (!Inside(s.dirBandBitmap, 4))
      return Fail(ERR_HPFS_SYSTEM_READ, "directory band bitmap", s.dirBandBitmap, "lies outside the volume");
    if (ZKRESULT r = UsedSystem(s.dirBandBitmap, 4, ERR_HPFS_SYSTEM_NOT_USED, "directory band bitmap")) return r;
    // The cap keeps k within a bitmap of one band's size, whatever band length the super block
    // gives.
    const std::uint32_t slots = std::min<std::uint32_t>(s.dirBandSectors / kDirblkSectors, kBandSectors);
    std::uint32_t freeSlots = 0;
    for (std::uint32_t k = 0; k < slots; ++k) freeSlots += m.dirBitmap[k >> 3] >> (k & 7) & 1;
    // With 4-sector dirblks, a band of 4000 sectors has 1000 slots; if 900 are free, usedBand is
    // 4000 - 3600 = 400 sectors, which the 100 dirblks found in the tree should match.
    c_.usedBand = s.dirBandSectors - kDirblkSectors * freeSlots;
    if (!Inside(s.reservedBlock, 8))
      return Fail(ERR_HPFS_SYSTEM_NOT_USED, "reserved block", s.reservedBlock, "lies outside the volume");
    return UsedSystem(s.reservedBlock, 8, ERR_HPFS_SYSTEM_NOT_USED, "reserved block");
  }

  // The list is a chain of 4-sector blocks of 512 words: word 0 names the next block and words 1
  // to 511 name bad sectors. With a count of 600 the first block gives 511 and the second 89. A
  // count of 0 still requires the first block to be in use and readable.
  ZKRESULT CheckBadList() {
    const SUPER_BLOCK& s = hpfsMap().super;
    std::vector<LeU32> block(kBandBitmapBytes / 4);
    std::uint32_t lsn = s.badList, left = s.badSectorCount;
    if (!Inside(lsn, 4)) return Fail(ERR_HPFS_SYSTEM_NOT_USED, "bad-sector list", lsn, "lies outside the volume");
    std::unordered_set<std::uint32_t> seen;
    for (;;) {
      // Comes before UsedSystem, which would otherwise report a loop as a sector named twice.
      // While claiming, that report does not exist and this set alone ends the loop.
      if (!seen.insert(lsn).second) return Fail(ERR_HPFS_BAD_LIST, "bad-sector list", lsn, "its blocks form a loop");
      if (ZKRESULT r = UsedSystem(lsn, 4, ERR_HPFS_SYSTEM_NOT_USED, "bad-sector list")) return r;
      if (ZKRESULT r = Read(lsn, block.data(), 4, ERR_HPFS_SYSTEM_READ))
        return Fail(r, "bad-sector list", lsn, "cannot be read");
      const std::uint32_t here = std::min<std::uint32_t>(left, 511);
      for (std::uint32_t i = 0; i < here; ++i) {
        // A bad sector has to be marked in use, which keeps it from being handed out. It is
        // recorded as named but counted apart from the system sectors.
        if (!Inside(block[1 + i], 1) || Used(block[1 + i], 1, "bad-sector list", lsn))
          return Fail(ERR_HPFS_SYSTEM_NOT_USED, "bad-sector list", lsn,
                      "lists sector " + Hex(block[1 + i]) + ", outside the volume, not marked in use or named twice");
        ++c_.bad;
      }
      left -= here;
      // The count decides the end: once it is used up, a further link in word 0 is not followed.
      if (!left) return ZK_OK;
      const std::uint32_t previous = lsn;
      lsn = block[0];
      if (!lsn)
        return Fail(ERR_HPFS_BAD_LIST, "bad-sector list", previous,
                    "ends while " + std::to_string(left) + " of its count are still to come");
      if (!Inside(lsn, 4)) return Fail(ERR_HPFS_SYSTEM_NOT_USED, "bad-sector list", lsn, "lies outside the volume");
    }
  }

  // Some faults stop the check and others are just noted: wrong checksums and wrong use counts are
  // noted, while bad signatures, pointers or a wrong hot-fix capacity end it. Besides counting, it
  // fills spareDirblks_, which ReachDirblk needs, so it must run before the walk.
  ZKRESULT CheckSpare() {
    const HPFS_VOLUME_MAP& m = hpfsMap();
    const SPARE_BLOCK& p = m.spare;
    if (p.signature1 != SPARE_SIGNATURE1 || p.signature2 != SPARE_SIGNATURE2)
      return Fail(ERR_HPFS_SPARE, "spare block", LSN_SPARE, "its signatures are wrong");
    // The dirty flag alone does not stop the check, unlike the two flags tested after it.
    if (p.flags & SPARE_DIRTY) {
      DbgPrint("\n  This volume has unwritten data which may make the partition appear to have\n");
      DbgPrint("  errors when it is checked.  Please remember to shut down OS/2 before\n");
      DbgPrint("  running this program again -- it will continue to check the disk now...\n");
    }
    if (p.flags & 0x04) return Fail(ERR_HPFS_HOTFIXED, "spare block", LSN_SPARE, "flags say sectors were hot-fixed");
    if (p.flags & 0x08) return Fail(ERR_HPFS_DIRTY_SHUTDOWN, "spare block", LSN_SPARE, "flags say the volume was not shut down");
    if (p.flags & SPARE_EXTRA_FLAGS) DbgPrint("  Partition has EXTRA_FLAGS\n");
    const std::uint32_t capacity = p.hotFixCapacity;
    // Besides being a limit of its own, this keeps the indexes below in the buffer: with 100
    // entries the highest is 199 of 512 words.
    if (capacity > 100) {
      DbgPrint("  Too many Hot-Fix Sectors\n");
      return Fail(ERR_HPFS_TOO_MANY_HOTFIX, "spare block", LSN_SPARE, "hot-fix capacity " + std::to_string(capacity));
    }
    // While claiming, a capacity that does not suit the volume's size is accepted, and the list is
    // read by the capacity it states.
    if (capacity != HotFixCapacity(c_.total) && !claimOnly_) {
      DbgPrint("  Wrong number of Hot-Fix Sectors\n");
      return Fail(ERR_HPFS_HOTFIX_COUNT, "spare block", LSN_SPARE,
                  "hot-fix capacity " + std::to_string(capacity) + ", a volume of this size has " +
                      std::to_string(HotFixCapacity(c_.total)));
    }
    std::vector<LeU32> hotFix(kBandBitmapBytes / 4);
    if (ZKRESULT r = Read(p.hotFixList, hotFix.data(), 4, ERR_HPFS_SYSTEM_READ))
      return Fail(r, "hot-fix list", p.hotFixList, "cannot be read");
    if (ZKRESULT r = UsedSystem(p.hotFixList, 4, ERR_HPFS_SYSTEM_READ, "hot-fix list")) return r;
    // Each word of the first half names a hot-fixed sector (0 when free, which names sector 0) and
    // counts one system sector; the replacement sectors of the second half are in use and named by
    // the list without being counted.
    std::uint32_t inUse = 0;
    for (std::uint32_t i = 0; i < capacity; ++i) {
      // Asks the bitmap directly instead of calling Used, which would record the sector and make
      // the file that still names it look like a second owner.
      if (!Inside(hotFix[i], 1) || (!claimOnly_ && hpfsVerifyUsed(hotFix[i], 1)))
        return Fail(ERR_HPFS_HOTFIX_NOT_USED, "hot-fix list", p.hotFixList,
                    "entry " + std::to_string(i) + " names sector " + Hex(hotFix[i]) + ", not marked in use");
      c_.system += 1;
      inUse += hotFix[i] != 0;
      // A hot-fixed sector stays in use; the file that names it keeps naming it, so it is not
      // recorded as the list's own outside claiming.
      if (claimOnly_ && hotFix[i] != 0) Own(hotFix[i], 1);
      // The replacements start right after the first half: with a capacity of 100, word 3 pairs
      // with word 103. A word of 0 means no replacement and is passed over.
      if (hotFix[capacity + i] != 0 && Used(hotFix[capacity + i], 1, "hot-fix list", p.hotFixList))
        return Fail(ERR_HPFS_HOTFIX_NOT_USED, "hot-fix list", p.hotFixList,
                    "replacement " + std::to_string(i) + " names sector " + Hex(hotFix[capacity + i]) +
                        ", not marked in use or named twice");
    }
    if (p.hotFixUsed != inUse)
      Note(ERR_HPFS_HOTFIX_COUNT, "spare block", LSN_SPARE,
           "counts " + std::to_string(p.hotFixUsed) + " hot-fixed sectors, its hot-fix list holds " + std::to_string(inUse));
    // Limits the loop below to the entries the spare block has room for, even when its count is
    // larger; that case is noted and the check goes on.
    const std::uint32_t spares = std::min<std::uint32_t>(p.spareDirblkCount, kMaxSpareDirblks);
    if (p.spareDirblkCount > kMaxSpareDirblks || p.freeSpareDirblks > p.spareDirblkCount)
      Note(ERR_HPFS_ALLOC_COUNT, "spare block", LSN_SPARE,
           "counts " + std::to_string(p.freeSpareDirblks) + " free spare dirblks of " +
               std::to_string(p.spareDirblkCount) + " (room for " + std::to_string(kMaxSpareDirblks) + ")");
    for (std::uint32_t i = 0; i < spares; ++i) {
      // An entry the count takes in that names no sector: the count is what is wrong.
      if (p.spareDirblks[i] == 0)
        return Fail(ERR_HPFS_SPARE_DIRBLK, "spare block", LSN_SPARE,
                    "counts " + std::to_string(p.spareDirblkCount) + " spare dirblks; its entry " + std::to_string(i) +
                        " names none");
      if (!Inside(p.spareDirblks[i], kDirblkSectors))
        return Fail(ERR_HPFS_SPARE_DIRBLK, "spare dirblk", p.spareDirblks[i], "lies outside the volume");
      // Spares count as system sectors whether or not a directory has taken them.
      if (ZKRESULT r = UsedSystem(p.spareDirblks[i], kDirblkSectors, ERR_HPFS_SPARE_DIRBLK, "spare dirblk")) return r;
      // Remembered so that the walk can tell a spare in a directory tree from an ordinary dirblk;
      // its sectors are already recorded and must not go through Used again.
      spareDirblks_.insert(p.spareDirblks[i]);
    }
    if (ZKRESULT r = CheckCodePages()) return r;
    // The checksums are worked out on a copy, so the block in the volume map keeps the values read
    // from disk for the comparison.
    SPARE_BLOCK stamped = p;
    StampChecksums(m.super, &stamped);
    if (stamped.superChecksum != p.superChecksum) {
      DbgPrint("Checksum for Superblk is incorrect (%08lx, should be %08lx)\n", p.superChecksum.Get(),
               stamped.superChecksum.Get());
      Note(ERR_HPFS_SUPER, "spare block", LSN_SPARE,
           "the super block's checksum is " + Hex(p.superChecksum) + ", its sectors give " + Hex(stamped.superChecksum));
    }
    // The host's driver sets and clears the dirty flag without stamping the checksum again: a
    // checksum that is right for the block with the flag in its other state is the one the block
    // was written with, and no damage.
    SPARE_BLOCK flagged = p;
    flagged.flags = static_cast<std::uint8_t>(flagged.flags ^ SPARE_DIRTY);
    StampChecksums(m.super, &flagged);
    // Noted only when the stored checksum matches neither state of the dirty flag.
    if (stamped.spareChecksum != p.spareChecksum && flagged.spareChecksum != p.spareChecksum) {
      DbgPrint("Checksum for Spareblk is incorrect (%08lx, should be %08lx)\n", p.spareChecksum.Get(),
               stamped.spareChecksum.Get());
      Note(ERR_HPFS_SPARE, "spare block", LSN_SPARE,
           "its own checksum is " + Hex(p.spareChecksum) + ", its sectors give " + Hex(stamped.spareChecksum));
    }
    return ZK_OK;
  }

  // Follows the chain of directory sectors and reads each data sector once, however many entries
  // name it. Sectors are tested for their signature before they are counted.
  ZKRESULT CheckCodePages() {
    const SPARE_BLOCK& p = hpfsMap().spare;
    std::uint32_t lsn = p.codePageDir, entries = 0;
    std::vector<std::uint32_t> dataSeen;
    std::unordered_set<std::uint32_t> dirSeen;
    while (lsn) {
      // Without this, a chain that leads back to itself would not end while claiming.
      if (!dirSeen.insert(lsn).second) return Fail(ERR_HPFS_CODE_PAGES, "code page directory", lsn, "its chain loops");
      CODE_PAGE_DIR dir;
      if (ZKRESULT r = Read(lsn, &dir, 1, ERR_HPFS_SYSTEM_READ)) return Fail(r, "code page directory", lsn, "cannot be read");
      if (dir.signature != CPDIR_SIGNATURE)
        return Fail(ERR_HPFS_CODE_PAGES, "code page directory", lsn, "its signature is wrong");
      if (ZKRESULT r = UsedSystem(lsn, 1, ERR_HPFS_CODE_PAGES, "code page directory")) return r;
      ++c_.codePageDir;
      // Bounds the index into the sector's entry array, as the count comes from the disk.
      const std::uint32_t count = std::min<std::uint32_t>(dir.count, 31);
      for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint32_t data = dir.entries[i].dataSector;
        // Several code pages can share a data sector; recording it a second time would be reported
        // as two owners.
        if (std::find(dataSeen.begin(), dataSeen.end(), data) != dataSeen.end()) continue;
        if (dataSeen.size() >= kMaxCodePageData) continue;
        dataSeen.push_back(data);
        CODE_PAGE_DATA block;
        if (ZKRESULT r = Read(data, &block, 1, ERR_HPFS_SYSTEM_READ)) return Fail(r, "code page data", data, "cannot be read");
        if (block.signature != CPDATA_SIGNATURE)
          return Fail(ERR_HPFS_CODE_PAGES, "code page data", data, "its signature is wrong");
        if (ZKRESULT r = UsedSystem(data, 1, ERR_HPFS_CODE_PAGES, "code page data")) return r;
        ++c_.codePageData;
      }
      entries += dir.count;
      lsn = dir.next;
    }
    if (entries != p.codePageCount)
      return Fail(ERR_HPFS_CODE_PAGES, "spare block", LSN_SPARE,
                  "counts " + std::to_string(p.codePageCount) + " code pages, its directory holds " + std::to_string(entries));
    return ZK_OK;
  }

  // ---- Dirblks: the directory band read up front ----
  void Preload() {
    // Reads as many used dirblks of the band as half the memory budget allows, in long runs
    // instead of one by one. It is an aid to speed: whatever is not cached, GetDirblk reads when
    // the walk asks for it.
    const HPFS_VOLUME_MAP& m = hpfsMap();
    const SUPER_BLOCK& s = m.super;
    std::uint32_t budget = 0;
    QueryMemoryBudget(&budget);
    // A budget of 16777216 gives (8388608 - 128000) / 2053 = 4023 dirblks. Signed arithmetic
    // matters: a small budget, or one left at 0, comes out negative and ends the preload below.
    const std::int64_t room = (std::int64_t{budget} / 2 - 128000) / 2053;
    const std::uint32_t slots = std::min<std::uint32_t>(s.dirBandSectors / kDirblkSectors, kBandSectors);
    if (room <= 1) return;
    std::uint32_t used = 0;
    // A clear bit is a slot in use.
    for (std::uint32_t k = 0; k < slots; ++k) used += !(m.dirBitmap[k >> 3] >> (k & 7) & 1);
    const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::int64_t>(room, used));
    if (n <= 1) return;
    std::vector<std::uint8_t> run;
    // Slots are taken in rising order, which keeps preload_ sorted by LSN; the binary search in
    // GetDirblk depends on that.
    for (std::uint32_t k = 0; k < slots && preload_.size() < n;) {
      if (m.dirBitmap[k >> 3] >> (k & 7) & 1) {
        ++k;
        continue;
      }
      // The slot at k is in use and the cache is not full, so j moves on by at least one: the run
      // is not empty and the outer loop makes progress.
      std::uint32_t j = k;
      while (j < slots && !(m.dirBitmap[j >> 3] >> (j & 7) & 1) && preload_.size() + (j - k) < n) ++j;
      run.resize(std::size_t{j - k} * kDirblkBytes);
      const std::uint32_t lsn = s.dirBandFirst + kDirblkSectors * k;
      // A failed read is not reported here. The run is left out of the cache, and the walk reads
      // its dirblks singly and reports one that fails.
      if (zkLogRead(handle_, lsn, run.data(), (j - k) * kDirblkSectors) == ZK_OK)
        for (std::uint32_t i = 0; i < j - k; ++i) {
          CACHED c;
          c.lsn = lsn + kDirblkSectors * i;
          std::memcpy(&c.block, &run[std::size_t{i} * kDirblkBytes], kDirblkBytes);
          preload_.push_back(c);
        }
      k = j;
    }
  }

  ZKRESULT GetDirblk(std::uint32_t lsn, DIRBLK* out) {
    // Finds the first cached dirblk at or after the wanted LSN, so equality still has to be
    // tested. A miss goes to the disk.
    const auto at = std::lower_bound(preload_.begin(), preload_.end(), lsn,
                                     [](const CACHED& c, std::uint32_t v) { return c.lsn < v; });
    if (at != preload_.end() && at->lsn == lsn) {
      *out = at->block;
      return ZK_OK;
    }
    return Read(lsn, out, kDirblkSectors, ERR_HPFS_DIR_READ);
  }

  // The expected parent is the directory's fnode for the top dirblk and the dirblk above for the
  // others. Callers must run this before Entries, as it shows that the signature and the
  // first-free offset can be used.
  ZKRESULT CheckDirblk(std::uint32_t expectedParent, std::uint32_t lsn, const DIRBLK& block) {
    if (block.signature != DIRBLK_SIGNATURE) return Fail(ERR_HPFS_DIRBLK, "dirblk", lsn, "its signature is wrong");
    if (block.self != lsn)
      return Fail(ERR_HPFS_DIRBLK, "dirblk", lsn, "its own-LSN field names " + Hex(block.self));
    if (block.parent != expectedParent)
      return Fail(ERR_HPFS_DIRBLK, "dirblk", lsn,
                  "its parent field names " + Hex(block.parent) + ", its parent is " + Hex(expectedParent),
                  "the relocation walk of a resize sets it to " + Hex(expectedParent));
    // The lower limit leaves room for one entry, because even an empty dirblk needs its end entry.
    if (block.firstFree > kDirblkBytes || block.firstFree < kDirblkHeaderBytes + sizeof(DIRENT))
      return Fail(ERR_HPFS_DIRENT, "dirblk", lsn,
                  "its first-free offset " + std::to_string(block.firstFree) + " lies outside its " +
                      std::to_string(kDirblkBytes) + " bytes");
    return ZK_OK;
  }

  // A dirblk the walk reaches: read (from the preload when it is there), counted and recorded.
  // Those of the directory band belong to the band; the others are named by the tree and must be
  // marked in use; a spare dirblk taken into a tree is counted among the spares in use.
  ZKRESULT ReachDirblk(std::uint32_t lsn, DIRBLK* block) {
    if (ZKRESULT r = GetDirblk(lsn, block)) return Fail(r, "dirblk", lsn, "cannot be read");
    c_.dirblk += kDirblkSectors;
    // The band's dirblks do not go through Used in a full check, so this set is what catches one
    // reached twice and ends a loop in the tree.
    if (!dirblks_.insert(lsn).second) return Fail(ERR_HPFS_DIRBLK, "dirblk", lsn, "named twice in the tree");
    const SUPER_BLOCK& s = hpfsMap().super;
    // For a band from 1000 to 1999, a dirblk at 1996 is inside (2000 <= 2000) and one at 1997 is
    // not. The sums are in 64 bits so that a wild LSN cannot wrap into the band.
    const bool inBand = lsn >= s.dirBandFirst && std::uint64_t{lsn} + kDirblkSectors <= std::uint64_t{s.dirBandLast} + 1;
    if (spareDirblks_.count(lsn)) {
      ++sparesInUse_;
    } else if (inBand && !claimOnly_) {
      // The band's dirblks are counted from its bitmap: one of the tree that the bitmap calls free
      // is named here, not left to the volume's sector count.
      const std::uint32_t slot = (lsn - s.dirBandFirst) / kDirblkSectors;
      const HPFS_VOLUME_MAP& m = hpfsMap();
      // The bitmap has a bit per slot, so it is consulted only for a dirblk that starts on a slot
      // boundary and whose bit exists.
      if ((lsn - s.dirBandFirst) % kDirblkSectors == 0 && (slot >> 3) < m.dirBitmap.size() &&
          (m.dirBitmap[slot >> 3] >> (slot & 7) & 1))
        return Fail(ERR_HPFS_DIRBLK, "directory band bitmap", s.dirBandBitmap,
                    "marks dirblk " + Hex(lsn) + " of " + path_ + " free, though the directory tree uses it");
    } else {
      // Reached by dirblks outside the band and, while claiming, by those inside it, which are
      // then recorded in the caller's map.
      if (Used(lsn, kDirblkSectors, "dirblk", lsn)) return Fail(ERR_HPFS_DIRBLK, "dirblk", lsn, "not marked in use");
    }
    return ZK_OK;
  }

  // ---- The walk ----
  ZKRESULT WalkRoot() {
    const std::uint32_t lsn = hpfsMap().super.rootFnode;
    FNODE root;
    if (ZKRESULT r = Read(lsn, &root, 1, ERR_HPFS_DIR_READ)) return Fail(r, "fnode", lsn, "the root's fnode cannot be read");
    path_ = "\\";
    // The root starts at depth 0 and is given as its own parent.
    const ZKRESULT r = CheckDir(root, lsn, lsn, 0);
    if (r == ZK_OK && !claimOnly_) {
      const SPARE_BLOCK& p = hpfsMap().spare;
      const std::uint32_t spares = std::min<std::uint32_t>(p.spareDirblkCount, kMaxSpareDirblks);
      // With 20 spares and 18 free, the walk must have met 2 in directory trees. The first test
      // keeps the unsigned difference from wrapping; CheckSpare has already noted a free count
      // that is too high.
      if (p.freeSpareDirblks <= spares && spares - p.freeSpareDirblks != sparesInUse_)
        Note(ERR_HPFS_ALLOC_COUNT, "spare block", LSN_SPARE,
             "counts " + std::to_string(p.freeSpareDirblks) + " free spare dirblks of " + std::to_string(spares) + ", " +
                 std::to_string(sparesInUse_) + " of them are in the directory tree");
    }
    return r;
  }

  // Called once per directory, after it has been counted. A code other than ZK_OK, such as a
  // cancel, goes up through the whole recursion and ends the walk.
  ZKRESULT Progress() {
    const std::uint32_t seen = c_.directories + c_.files;
    // Acts at every fifth directory. Every 150th turns cancelling off and the next fifth turns it
    // on again: off at 150, on at 155.
    if (c_.directories % 5 == 0 || c_.directories % 150 == 0) {
      if (c_.directories % 150 == 0) level_->DisallowCancel();
      else level_->AllowCancel();
      if (ZKRESULT r = level_->CheckForUserInput()) return r;
      // The estimate comes from an earlier check and may be too low. With 1000 estimated and 1200
      // seen, the position is 1200 of 1200 and does not pass the end.
      const std::uint32_t expected = std::max<std::uint32_t>(pi_->estimateWord, seen);
      if (ZKRESULT r = level_->SetPosition(seen, expected ? expected : 1)) return r;
    }
    return ZK_OK;
  }

  // A directory: its fnode at `lsn` below the directory whose fnode is at `parent`, `depth` levels
  // below the root; path_ holds its path.
  ZKRESULT CheckDir(const FNODE& fnode, std::uint32_t lsn, std::uint32_t parent, std::uint32_t depth) {
    ++c_.directories;
    // Bounds the recursion through ScanDir, which uses stack and memory at each level.
    if (depth > kMaxDirectoryDepth) {
      DbgPrint("\n  Error in Dir: %s\n", path_.c_str());
      return Fail(ERR_HPFS_PARENT_PTR, "fnode", lsn,
                  "directories nested deeper than " + std::to_string(kMaxDirectoryDepth) + " levels");
    }
    // Stands before Used so that a directory named twice is reported as a loop with its path, and
    // so that the walk also ends while claiming.
    if (!dirFnodes_.insert(lsn).second) {
      DbgPrint("\n  Error in Dir: %s\n", path_.c_str());
      return Fail(ERR_HPFS_PARENT_PTR, "fnode", lsn, "directory " + path_ + " is named twice (a loop)");
    }
    if (ZKRESULT r = Progress()) return r;
    if (fnode.signature != FNODE_SIGNATURE) {
      DbgPrint("\n  Error in Dir: %s\n", path_.c_str());
      return Fail(ERR_HPFS_DIR_READ, "fnode", lsn, "directory " + path_ + ": no fnode signature");
    }
    // Also records the fnode as named, the root's included, which CheckSuper left to this place.
    if (Used(lsn, 1, "fnode", lsn)) return Fail(ERR_HPFS_NOT_IN_USE, "fnode", lsn, "not marked in use");
    const bool isRoot = fnode.parent == lsn && lsn == hpfsMap().super.rootFnode;
    // A wrong flag is fatal below the root; for the root it is logged and the walk goes on.
    if (fnode.flags != FNODE_DIRECTORY) {
      DbgPrint("Fnode at sector %lu should be flagged as DIR\n", lsn);
      if (!isRoot) {
        DbgPrint("\n  Error in Dir: %s\n", path_.c_str());
        return Fail(ERR_HPFS_NOT_A_DIRECTORY, "fnode", lsn, "directory " + path_ + " is not flagged as a directory");
      }
      DbgPrint("  fnode with wrong flag is root -- probably trashed by CHKDSK!\n");
    }
    if (fnode.parent != parent) {
      DbgPrint("\n  Error in Dir: %s\n", path_.c_str());
      return Fail(ERR_HPFS_PARENT_PTR, "fnode", lsn,
                  "directory " + path_ + ": its parent field names " + Hex(fnode.parent) + ", its parent is " + Hex(parent),
                  "the relocation walk of a resize sets it to " + Hex(parent));
    }
    // Wraps a code from deeper down. A finding made there keeps its object and text, and this
    // wording is used only if there is none yet.
    auto fail = [&](ZKRESULT r) {
      DbgPrint("\n  Error in Dir: %s\n", path_.c_str());
      return Fail(r, "fnode", lsn, "directory " + path_);
    };
    // With the directory argument set, just the extended attributes and the access control list
    // are walked; the size of 0 plays no part.
    if (ZKRESULT r = CheckFnode(fnode, lsn, 0, true)) return fail(r);
    if (fnode.alloc.flags & ALLOC_INTERNAL) return fail(ERR_HPFS_DIR_NOT_LEAF);
    // Offset 8 in the first allocation entry is its disk sector, after the file sector and the
    // length; for a directory it leads to the top dirblk.
    const std::uint32_t top = zk::LoadLE32(fnode.entries + 8);
    // Held on the heap and kept until ScanDir returns, because the entry pointers used there point
    // into it.
    auto block = std::make_unique<DIRBLK>();
    if (ZKRESULT r = ReachDirblk(top, block.get())) return fail(r);
    if (ZKRESULT r = CheckDirblk(lsn, top, *block)) return fail(r);
    if (ZKRESULT r = ScanDir(*block, top, lsn, depth, 0)) return fail(r);
    return ZK_OK;
  }

  // The entries of a dirblk in order, up to its end entry or its used bytes.
  ZKRESULT Entries(const DIRBLK& block, std::uint32_t lsn, std::vector<const DIRENT*>* out) {
    // The pointers put out refer into the block and hold only as long as it does.
    const auto* base = reinterpret_cast<const std::uint8_t*>(&block);
    const std::uint32_t end = std::min<std::uint32_t>(block.firstFree, kDirblkBytes);
    std::uint32_t at = kDirblkHeaderBytes;
    while (at + sizeof(DIRENT) <= end) {
      const auto* e = reinterpret_cast<const DIRENT*>(base + at);
      // The minimum length also guarantees that the loop moves forward. An entry with an 8-byte
      // name and a down pointer must have at least 12 bytes beyond the fixed part, so later code
      // can read both without further tests.
      if (e->length < sizeof(DIRENT) || at + e->length > kDirblkBytes ||
          sizeof(DIRENT) + e->nameLength + ((e->flags & DIRENT_DOWN) ? 4 : 0) > e->length)
        return Fail(ERR_HPFS_DIRENT, "dirblk", lsn, "the entry at offset " + std::to_string(at) + " is broken");
      out->push_back(e);
      // The end entry is put out too, as it can carry a down pointer.
      if (e->flags & DIRENT_END) return ZK_OK;
      at += e->length;
    }
    return Fail(ERR_HPFS_DIRENT, "dirblk", lsn, "no end entry before its first-free offset");
  }

  // The fnodes of a dirblk's entries (not the special one), read in runs of consecutive sectors.
  ZKRESULT ReadEntryFnodes(const std::vector<const DIRENT*>& entries, std::vector<FNODE>* fnodes) {
    // Pairs of LSN and entry index: sorting by LSN makes neighbours adjacent for reading, and the
    // index takes each fnode back to its entry's place.
    std::vector<std::pair<std::uint32_t, std::size_t>> order;
    for (std::size_t i = 0; i < entries.size(); ++i)
      if (!(entries[i]->flags & (DIRENT_SPECIAL | DIRENT_END))) order.emplace_back(entries[i]->fnode, i);
    // The result has a place for every entry. Those of the special and end entries stay zeroed, so
    // the indexes of both lists agree.
    fnodes->assign(entries.size(), FNODE{});
    std::sort(order.begin(), order.end());
    std::vector<FNODE> run;
    // For fnodes 100, 101, 101 and 102, the first run reads 100 and 101, the second 101 is copied
    // from the end of that run, and 102 starts a new one.
    for (std::size_t i = 0; i < order.size();) {
      std::size_t j = i + 1;
      while (j < order.size() && order[j].first == order[j - 1].first + 1) ++j;
      run.resize(j - i);
      if (ZKRESULT r = Read(order[i].first, run.data(), static_cast<std::uint32_t>(j - i), ERR_HPFS_DIR_READ))
        return Fail(r, "fnode", order[i].first, "cannot be read (named in " + path_ + ")");
      for (std::size_t k = i; k < j; ++k) (*fnodes)[order[k].second] = run[k - i];
      // The same fnode named twice is read once per naming.
      while (j < order.size() && order[j].first == order[j - 1].first) {
        (*fnodes)[order[j].second] = run.back();
        ++j;
      }
      i = j;
    }
    return ZK_OK;
  }

  // One dirblk of the directory whose fnode is at `dirFnode`, `level` dirblks below its top one.
  ZKRESULT ScanDir(const DIRBLK& block, std::uint32_t blockLsn, std::uint32_t dirFnode, std::uint32_t depth,
                   std::uint32_t level) {
    // Makes two passes: the first checks all files of the dirblk, the second goes down into child
    // dirblks and subdirectories. The block must stay alive through the recursion, since the
    // entries point into it. The limit on level bounds the depth of one directory's dirblk tree.
    if (level > kMaxTreeDepth)
      return Fail(ERR_HPFS_DIRBLK, "dirblk", blockLsn, "its directory's dirblk tree is deeper than " +
                                                           std::to_string(kMaxTreeDepth) + " levels");
    std::vector<const DIRENT*> entries;
    if (ZKRESULT r = Entries(block, blockLsn, &entries)) return r;
    std::vector<FNODE> fnodes;
    if (ZKRESULT r = ReadEntryFnodes(entries, &fnodes)) return r;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const DIRENT* e = entries[i];
      if (e->flags & DIRENT_SPECIAL) {
        // A wrong fnode in the special entry is logged and does not stop the walk.
        if (e->fnode != dirFnode) {
          DbgPrint("HpfsScanDir: lsnFnode of first dir entry bad -- known IBM OS/2 CHKDSK bug!\n");
          DbgPrint("   Path: %s\n", path_.c_str());
        }
        continue;
      }
      if (e->flags & DIRENT_END) continue;
      if (ZKRESULT r = CheckEntry(*e, fnodes[i], dirFnode, blockLsn)) return r;
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const DIRENT* e = entries[i];
      if (e->flags & DIRENT_DOWN) {
        // The down pointer is the last four bytes of the entry; Entries has made sure that they
        // lie behind the name.
        const std::uint32_t child = zk::LoadLE32(reinterpret_cast<const std::uint8_t*>(e) + e->length - 4);
        auto down = std::make_unique<DIRBLK>();
        if (ZKRESULT r = ReachDirblk(child, down.get())) return r;
        if (ZKRESULT r = CheckDirblk(blockLsn, child, *down)) return r;
        // A child dirblk belongs to the same directory, so the fnode, the depth and the path stay
        // and only the level grows.
        if (ZKRESULT r = ScanDir(*down, child, dirFnode, depth, level + 1)) return r;
      }
      if ((e->attributes & DIRENT_ATTR_DIRECTORY) && !(e->flags & (DIRENT_SPECIAL | DIRENT_END))) {
        // The one path string is lengthened for the descent and cut back afterwards: "\" becomes
        // "\DOCS\" while that directory is walked. It is restored before the result is tested.
        const std::size_t length = path_.size();
        path_.append(reinterpret_cast<const char*>(e) + sizeof(DIRENT), e->nameLength);
        path_ += '\\';
        const ZKRESULT r = CheckDir(fnodes[i], e->fnode, dirFnode, depth + 1);
        path_.resize(length);
        if (r) return r;
      }
    }
    return ZK_OK;
  }

  ZKRESULT CheckEntry(const DIRENT& e, const FNODE& fnode, std::uint32_t dirFnode, std::uint32_t blockLsn) {
    // Summed for files and directories alike, so it stands before the return for directories.
    c_.eaBytes += e.eaLength;
    // Directories are left to the second pass of ScanDir, which hands their fnodes to CheckDir.
    if (e.attributes & DIRENT_ATTR_DIRECTORY) return ZK_OK;
    ++c_.files;
    c_.fileBytes += e.fileSize;
    const std::string name = path_ + std::string(reinterpret_cast<const char*>(&e) + sizeof(DIRENT), e.nameLength);
    ZKRESULT r = ZK_OK;
    if (!Inside(e.fnode, 1)) {
      r = Fail(ERR_HPFS_NOT_IN_USE, "dirblk", blockLsn, name + ": its fnode " + Hex(e.fnode) + " lies outside the volume");
    } else if (fnode.signature != FNODE_SIGNATURE) {
      r = Fail(ERR_HPFS_DIR_READ, "fnode", e.fnode, name + ": the entry names a sector that is not an fnode");
    } else if (!fileFnodes_.insert(e.fnode).second) {
      r = Fail(ERR_HPFS_DIR_READ, "fnode", e.fnode, name + ": named by two directory entries");
    } else if (ZKRESULT u = Used(e.fnode, 1, "fnode", e.fnode)) {
      r = u;
    } else if (fnode.parent != dirFnode) {
      r = Fail(ERR_HPFS_PARENT_PTR, "fnode", e.fnode,
               name + ": its parent field names " + Hex(fnode.parent) + ", its directory is " + Hex(dirFnode),
               "the relocation walk of a resize sets it to " + Hex(dirFnode));
    } else {
      r = CheckFnode(fnode, e.fnode, e.fileSize, false);
      // Adds a finding only if CheckFnode returned a bare code; otherwise the earlier finding
      // stays as it is.
      if (r) Fail(r, "fnode", e.fnode, name);
    }
    if (r)
      DbgPrint("\n  Error: %.*s  Fnode: %08lx  Size: %lu\n", static_cast<int>(e.nameLength),
               reinterpret_cast<const char*>(&e) + sizeof(DIRENT), e.fnode.Get(), e.fileSize.Get());
    return r;
  }

  // Walks the two attribute areas and then, for files, the data runs, which must match the size
  // from the directory entry exactly.
  ZKRESULT CheckFnode(const FNODE& fnode, std::uint32_t lsn, std::uint64_t size, bool directory) {
    if (ZKRESULT r = WalkArea(fnode, lsn, AREA::Ea)) {
      DbgPrint("Error #%ld in EA\n", static_cast<long>(r));
      return Fail(r, "fnode", lsn, "its extended attributes");
    }
    if (ZKRESULT r = WalkArea(fnode, lsn, AREA::Acl)) {
      DbgPrint("Error #%ld in EA\n", static_cast<long>(r));
      return Fail(r, "fnode", lsn, "its access control list");
    }
    if (directory || (fnode.flags & FNODE_DIRECTORY)) return ZK_OK;
    // Rounds up to whole sectors: 0 bytes need 0, 512 need 1 and 513 need 2.
    const std::uint64_t expected = (size + 511) / 512;
    std::uint64_t covered = 0;
    ZKRESULT r = CheckTree(fnode.alloc, fnode.entries, lsn, true, AREA::Data, &covered, 0);
    if (!r && covered != expected)
      r = Fail(ERR_HPFS_SIZE_MISMATCH, "fnode", lsn,
               "its runs hold " + std::to_string(covered) + " sectors, its size of " + std::to_string(size) +
                   " bytes needs " + std::to_string(expected));
    // The fnode's own size is tested only against the space: runs of 2 sectors hold 1024 bytes, so
    // 1025 is an error and a smaller value passes.
    if (!r && fnode.fileSize > covered * 512)
      r = Fail(ERR_HPFS_SIZE_MISMATCH, "fnode", lsn,
               "its size field says " + std::to_string(fnode.fileSize) + " bytes, its runs hold " +
                   std::to_string(covered * 512));
    if (r) {
      DbgPrint("Error #%ld in data allocation\n", static_cast<long>(r));
      return r;
    }
    // Added once the whole file has passed, so a file that fails adds no data sectors.
    c_.data += static_cast<std::uint32_t>(covered);
    return ZK_OK;
  }

  // An allocation tree under a header (in an fnode or an allocation sector): its runs must be in
  // use and follow each other without gaps; `covered` grows by their lengths.
  ZKRESULT CheckTree(const ALLOC_HEADER& h, const std::uint8_t* entries, std::uint32_t owner, bool inFnode,
                     AREA area, std::uint64_t* covered, std::uint32_t depth) {
    const char* kind = inFnode ? "fnode" : "allocation sector";
    if (depth > kMaxTreeDepth) return Fail(ERR_HPFS_ALSEC, kind, owner, "its allocation tree is too deep");
    const bool internal = h.flags & ALLOC_INTERNAL;
    const std::uint32_t capacity = inFnode ? (internal ? kFnodeNodes : kFnodeLeaves) : (internal ? kAlsecNodes : kAlsecLeaves);
    // Holding the sum to the capacity also bounds the used count, so the loop below stays inside
    // the entry array. An fnode has room for 8 runs, so 3 used must come with 5 free.
    if (h.freeEntries + h.usedEntries != capacity)
      return Fail(ERR_HPFS_ALLOC_COUNT, kind, owner,
                  "free and used entries (" + std::to_string(h.freeEntries) + " + " + std::to_string(h.usedEntries) +
                      ") are not its " + std::to_string(capacity));
    for (std::uint32_t i = 0; i < h.usedEntries; ++i) {
      if (internal) {
        const auto* node = reinterpret_cast<const ALLOC_NODE*>(entries) + i;
        const std::uint32_t child = node->child;
        ALLOC_SECTOR sector;
        if (ZKRESULT r = Read(child, &sector, 1, ERR_HPFS_DIR_READ))
          return Fail(r, "allocation sector", child, "cannot be read");
        // Ends a loop among allocation sectors, also while claiming, when Used does not report a
        // second naming.
        if (!alsecs_.insert(child).second) return Fail(ERR_HPFS_ALSEC, "allocation sector", child, "named twice");
        if (Used(child, 1, "allocation sector", child))
          return Fail(ERR_HPFS_SYSTEM_NOT_USED, "allocation sector", child, "not marked in use");
        CountAllocation(area);
        // The parent is whichever sector holds the entry: the fnode for the first level, an
        // allocation sector further down.
        if (sector.parent != owner)
          return Fail(ERR_HPFS_ALSEC_PARENT, "allocation sector", child,
                      "its parent field names " + Hex(sector.parent) + ", its parent is " + Hex(owner));
        if (sector.signature != ALSEC_SIGNATURE || sector.self != child)
          return Fail(ERR_HPFS_ALSEC, "allocation sector", child, "its signature or own-LSN field is wrong");
        // The same running total is passed down, so the runs of one child must continue where
        // those of the child before it ended.
        if (ZKRESULT r = CheckTree(sector.alloc, sector.entries, child, false, area, covered, depth + 1)) return r;
      } else {
        const auto* leaf = reinterpret_cast<const ALLOC_LEAF*>(entries) + i;
        // With runs of 10 and 6 sectors, the entries must start at file sectors 0 and 10, and the
        // total ends at 16. A gap or an overlap in the file shows up here.
        if (leaf->fileSector != *covered)
          return Fail(ERR_HPFS_RUN_ORDER, kind, owner,
                      "run " + std::to_string(i) + " starts at file sector " + std::to_string(leaf->fileSector) +
                          ", the runs before it end at " + std::to_string(*covered));
        if (!Inside(leaf->diskSector, leaf->length))
          return Fail(ERR_HPFS_NOT_IN_USE, kind, owner,
                      "run " + std::to_string(i) + " (" + std::to_string(leaf->length) + " sectors at " +
                          Hex(leaf->diskSector) + ") leaves the volume");
        if (ZKRESULT r = Used(leaf->diskSector, leaf->length, kind, owner)) return r;
        *covered += leaf->length;
      }
    }
    return ZK_OK;
  }

  void CountAllocation(AREA area) {
    if (area == AREA::Data) ++c_.allocation;
    else if (area == AREA::Ea) ++c_.eaAllocation;
    else ++c_.aclAllocation;
  }
  // Not for file data: any area other than Ea goes to the access control list's count. Data
  // sectors are added in CheckFnode.
  void CountSectors(AREA area, std::uint32_t n) { (area == AREA::Ea ? c_.ea : c_.acl) += n; }

  // The runs of an external area, in order; `sectors` receives their total.
  ZKRESULT AreaRuns(std::uint32_t lsn, bool alsec, std::uint32_t length, std::uint32_t owner, AREA area,
                    std::vector<ALLOC_LEAF>* runs) {
    // Two forms: one contiguous piece at `lsn`, or an allocation sector with a tree of runs. A
    // contiguous length of 0 gives no sectors, and Inside refuses it.
    if (!alsec) {
      const std::uint32_t n = (length + 511) / 512;
      if (!Inside(lsn, n) || Used(lsn, n, "fnode", owner))
        return Fail(ERR_HPFS_SYSTEM_NOT_USED, "fnode", owner, "its outside area at " + Hex(lsn) + " is not marked in use");
      // A single run is made up for the contiguous form, so the caller can read both forms the
      // same way.
      ALLOC_LEAF leaf;
      leaf.fileSector = 0;
      leaf.length = n;
      leaf.diskSector = lsn;
      runs->push_back(leaf);
      CountSectors(area, n);
      return ZK_OK;
    }
    ALLOC_SECTOR sector;
    if (!Inside(lsn, 1) || Used(lsn, 1, "fnode", owner))
      return Fail(ERR_HPFS_SYSTEM_NOT_USED, "allocation sector", lsn, "not marked in use");
    if (ZKRESULT r = Read(lsn, &sector, 1, ERR_HPFS_DIR_READ)) return Fail(r, "allocation sector", lsn, "cannot be read");
    if (!alsecs_.insert(lsn).second) return Fail(ERR_HPFS_ALSEC, "allocation sector", lsn, "named twice");
    CountAllocation(area);
    if (sector.signature != ALSEC_SIGNATURE || sector.self != lsn)
      return Fail(ERR_HPFS_ALSEC_PARENT, "allocation sector", lsn, "its signature or own-LSN field is wrong");
    (void)owner;  // a parent that differs is not an error outside relocation
    std::uint64_t covered = 0;
    // Tests and records the runs but does not count their sectors, as they are not file data. The
    // collecting step after it counts them and must not record them a second time.
    if (ZKRESULT r = CheckTree(sector.alloc, sector.entries, lsn, false, area, &covered, 1)) return r;
    // The runs themselves, one level of children deep.
    auto collect = [&](const ALLOC_SECTOR& s) {
      for (std::uint32_t i = 0; i < s.alloc.usedEntries && i < kAlsecLeaves; ++i) {
        const auto* leaf = reinterpret_cast<const ALLOC_LEAF*>(s.entries) + i;
        runs->push_back(*leaf);
        CountSectors(area, leaf->length);
      }
    };
    if (!(sector.alloc.flags & ALLOC_INTERNAL)) {
      collect(sector);
    } else {
      for (std::uint32_t i = 0; i < sector.alloc.usedEntries && i < kAlsecNodes; ++i) {
        ALLOC_SECTOR child;
        if (ZKRESULT r = Read(reinterpret_cast<const ALLOC_NODE*>(sector.entries)[i].child, &child, 1, ERR_HPFS_DIR_READ))
          return r;
        if (!(child.alloc.flags & ALLOC_INTERNAL)) collect(child);
      }
    }
    return ZK_OK;
  }

  // Brings an area's bytes together from wherever they lie, then goes through its records for
  // values stored elsewhere. The codes it returns may come without a finding; CheckFnode adds one.
  ZKRESULT WalkArea(const FNODE& fnode, std::uint32_t lsn, AREA area) {
    const bool ea = area == AREA::Ea;
    const std::uint32_t externalLength = ea ? fnode.eaExternalLength : fnode.aclExternalLength;
    const std::uint32_t externalLsn = ea ? fnode.eaLsn : fnode.aclLsn;
    const bool alsec = (ea ? fnode.eaForm : fnode.aclForm) == 2;
    const std::uint32_t inFnode = ea ? fnode.eaFnodeLength : fnode.aclFnodeLength;
    // Inside the fnode the access control list comes first and the extended attributes follow it,
    // so they start at that list's length.
    const std::uint32_t inFnodeAt = ea ? fnode.aclFnodeLength.Get() : 0u;
    std::vector<std::uint8_t> areaBytes;
    if (externalLength) {
      std::vector<ALLOC_LEAF> runs;
      if (ZKRESULT r = AreaRuns(externalLsn, alsec, externalLength, lsn, area, &runs)) return r;
      // The extra 512 bytes take the rest of the last sector: 1000 bytes are read as 2 sectors,
      // 1024 bytes, and the buffer is cut back to 1000 afterwards.
      areaBytes.assign(std::size_t{externalLength} + 512, 0);
      for (const ALLOC_LEAF& run : runs) {
        const std::uint64_t at = std::uint64_t{run.fileSector} * 512;
        if (at >= externalLength) continue;
        // Reads no further than the stated length needs, even if the run is longer.
        const std::uint32_t n = std::min<std::uint32_t>(run.length, static_cast<std::uint32_t>((externalLength - at + 511) / 512));
        std::vector<std::uint8_t> data(std::size_t{n} * 512);
        if (ZKRESULT r = Read(run.diskSector, data.data(), n, ERR_HPFS_DIR_READ)) return r;
        std::memcpy(&areaBytes[at], data.data(), std::min<std::size_t>(data.size(), areaBytes.size() - at));
      }
      areaBytes.resize(externalLength);
    } else if (inFnode) {
      // The offset and length come from the disk and must stay within the fnode's area before
      // bytes are copied from it.
      if (inFnodeAt + inFnode > sizeof(fnode.area)) return ERR_HPFS_SYSTEM_NOT_USED;
      areaBytes.assign(fnode.area + inFnodeAt, fnode.area + inFnodeAt + inFnode);
    }
    // Values stored outside the area.
    for (std::size_t at = 0; at + 4 <= areaBytes.size();) {
      const std::uint8_t flags = areaBytes[at];
      const std::uint8_t nameLength = areaBytes[at + 1];
      const std::uint16_t valueLength = zk::LoadLE16(&areaBytes[at + 2]);
      // A record is 4 bytes of head, the name with a closing byte, and the value: a 4-byte name
      // and a 10-byte value take 5 + 4 + 10 = 19 bytes. One that runs past the area is refused
      // before its value is read.
      if (at + 5 + nameLength + valueLength > areaBytes.size()) return ERR_HPFS_SYSTEM_NOT_USED;
      // With flag 1 the value is a pointer: its first four bytes give the length and the next four
      // the sector. Flag 2 says that sector is an allocation sector. The outside value is tested,
      // recorded and counted; its content is not read.
      if ((flags & 1) && valueLength >= 8) {
        const std::uint32_t length = zk::LoadLE32(&areaBytes[at + 5 + nameLength]);
        const std::uint32_t where = zk::LoadLE32(&areaBytes[at + 9 + nameLength]);
        std::vector<ALLOC_LEAF> runs;
        if (ZKRESULT r = AreaRuns(where, flags & 2, length, lsn, area, &runs)) return r;
      }
      at += 5 + nameLength + valueLength;
    }
    return ZK_OK;
  }

  // Sums what the walk counted and compares it with the volume's size. It catches what Unnamed
  // cannot: a band slot marked in use that no tree reaches makes usedBand 4 sectors larger than
  // dirblk, yet its sectors count as named along with the band.
  ZKRESULT Tally() {
    // The difference at the start may wrap when usedBand is the larger, but unsigned arithmetic
    // brings the full sum back to the right value.
    identified_ = c_.dirblk - c_.usedBand + c_.directories + c_.system + c_.reserve + c_.ea + c_.eaAllocation + c_.acl +
                  c_.aclAllocation + c_.data + c_.files + c_.allocation + c_.bad + c_.free;
    DbgPrint("ulTotalSects: %lu, ulIdentifiedSects: %lu\n", c_.total, identified_);
    const std::string counts = "the volume's " + std::to_string(c_.total) + " sectors, " + std::to_string(identified_) +
                               " accounted for";
    if (c_.total > identified_) return Fail(ERR_HPFS_UNIDENTIFIED, "super block", LSN_SUPER, counts);
    if (c_.total < identified_) return Fail(ERR_HPFS_OVERCOUNTED, "super block", LSN_SUPER, counts);
    return ZK_OK;
  }

  struct CACHED {
    std::uint32_t lsn = 0;
    DIRBLK block;
  };

  PI* pi_;
  zkhandle handle_;
  PROGRESS* level_;
  COUNTERS c_;
  std::uint32_t identified_ = 0;
  std::vector<CACHED> preload_;
  // LSNs already met, one set per kind of structure. While claiming, shared sectors are not
  // reported, so these sets are what stops loops.
  std::unordered_set<std::uint32_t> dirFnodes_, fileFnodes_, dirblks_, alsecs_, spareDirblks_;
  std::uint32_t sparesInUse_ = 0;
  // The sectors the structures name: the check's own record, or the caller's while claiming.
  std::vector<std::uint8_t> owned_;
  // Points to owned_ in a full check and to the caller's vector while claiming; the latter is not
  // owned here.
  std::vector<std::uint8_t>* claimed_ = nullptr;
  bool claimOnly_ = false;
  std::vector<HPFS_CHECK_FINDING> findings_;
  bool failed_ = false;
  // The path of the directory being walked, for the findings and the log.
  std::string path_;
};

// Turns the counters into the caller's figures. Overhead includes the reserve and the unused part
// of the directory band; the band's used part is taken off because dirblks are listed separately.
void FillStats(const COUNTERS& c, HPFS_CHECK_STATS* s) {
  const std::uint32_t overhead = c.system + c.allocation + c.ea + c.eaAllocation + c.acl + c.aclAllocation + c.reserve -
                                 c.usedBand;
  const std::uint32_t used = c.data + c.dirblk + c.files + c.directories + overhead;
  // Up to 0x800000 sectors, which is 4 GiB, the size in bytes is given; above that it is 0, and
  // the sector counts have to be used.
  auto bytes = [](std::uint64_t sectors) -> std::uint64_t { return sectors > 0x800000 ? 0 : sectors * 512; };
  s->fileBytes = c.fileBytes;
  // Three data sectors holding 1100 bytes leave 1536 - 1100 = 436 bytes of slack. The comparison
  // keeps the unsigned difference from wrapping.
  s->slackBytes = std::uint64_t{c.data} * 512 > c.fileBytes ? std::uint64_t{c.data} * 512 - c.fileBytes : 0;
  s->dirblkBytes = bytes(c.dirblk);
  s->fnodeBytes = bytes(std::uint64_t{c.files} + c.directories);
  s->overheadBytes = bytes(overhead);
  s->usedBytes = bytes(used);
  s->freeBytes = bytes(c.free);
  s->badBytes = bytes(c.bad);
  s->totalBytes = bytes(c.total);
  s->dataSectors = c.data;
  s->dirblkSectors = c.dirblk;
  s->fnodes = c.files + c.directories;
  s->overheadSectors = overhead;
  s->usedSectors = used;
  s->freeSectors = c.free;
  s->badSectors = c.bad;
  s->totalSectors = c.total;
  s->files = c.files;
  s->directories = c.directories;
  s->eaBytes = c.ea * 512;
  s->fnodes2 = c.files + c.directories;
  s->eaSectors = c.ea;
}

}  // namespace

// `stats` may be null, and otherwise must point to an HPFS_CHECK_STATS. It is filled after a
// failure too, with what had been counted by then.
ZKRESULT hpfsCheckDisk(PI* pi, void* stats) {
  std::unique_ptr<PROGRESS> level(new PROGRESS);
  if (!level) return ERR_OUT_OF_MEMORY;
  level->SetTextId(MSG_CHECKING_HPFS);
  level->SetRange(0, 20);
  ZKRESULT r = hpfsReadSuperBlocks(pi);
  COUNTERS counters;
  std::uint32_t identified = 0;
  g_findings.clear();
  // The checker does not run in this case, so the finding is made here. Running out of memory says
  // nothing about the volume and leaves none.
  if (r != ZK_OK && r != ERR_OUT_OF_MEMORY)
    g_findings.push_back({r, "super block", LSN_SUPER,
                          r == ERR_HPFS_LARGER_THAN_PARTITION
                              ? "holds more sectors than the boot sector's total"
                              : "the boot sector, super block, spare block or band bitmaps cannot be read as HPFS",
                          ""});
  if (r == ZK_OK) {
    zkhandle handle = 0;
    r = zkLogOpen(pi, &handle);
    if (r == ZK_OK) {
      level->SetRange(20, 100);
      HPFS_CHECKER checker(pi, handle, level.get());
      r = checker.Run();
      counters = checker.Counters();
      identified = checker.Identified();
      // A copy, needed because the checker and its list end with this block.
      g_findings = checker.Findings();
      zkLogClose(handle);
    }
  }
  g_lastTotal = counters.total;
  g_lastIdentified = identified;
  if (stats) FillStats(counters, static_cast<HPFS_CHECK_STATS*>(stats));
  if (r == ZK_OK) {
    pi->flags &= ~PI_FLAG_UNREADABLE;
    // Gives the next check's progress display its expected number of files and directories; a
    // count of 0 leaves the old estimate.
    if (counters.files + counters.directories) pi->estimateWord = counters.files + counters.directories;
    return level->Done();
  }
  // A cancelled check leaves the flag as it was, since it proved nothing about the volume.
  if (r != ERR_USER_CANCELLED) pi->flags |= PI_FLAG_UNREADABLE;
  return r;
}

// Refers to the global list itself, so the next check replaces its contents; copy it to keep it
// longer.
const std::vector<HPFS_CHECK_FINDING>& hpfsLastCheckFindings() { return g_findings; }

// Either pointer may be null when that figure is not wanted.
void hpfsLastCheckCounts(std::uint32_t* total, std::uint32_t* identified) {
  if (total) *total = g_lastTotal;
  if (identified) *identified = g_lastIdentified;
}

// Needs the volume map loaded, as it does not read the super blocks itself, and an open handle,
// which stays open for the caller. The outputs are also filled on failure, with what the walk had
// reached, so the result must be tested before they are relied on.
ZKRESULT hpfsClaimedSectors(PI* pi, zkhandle handle, std::vector<std::uint8_t>* claimed,
                            std::vector<std::uint32_t>* dirblks) {
  PROGRESS level;
  claimed->assign((std::size_t{hpfsMap().Sectors()} + 7) / 8, 0);
  HPFS_CHECKER checker(pi, handle, &level);
  checker.Claim(claimed);
  const ZKRESULT r = checker.Run();
  // Copied from a hash set, so the LSNs come in no particular order.
  dirblks->assign(checker.Dirblks().begin(), checker.Dirblks().end());
  return r;
}
