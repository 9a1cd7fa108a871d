// A mirror set resized as one: the members hold the same data area (the same segments, volumes and
// blocks; only their ids, partition records and hot-fix areas differ), so a change of the primary's
// size or of one of its segments is made on every partner with the same plan. Every partner is
// checked before the first write on any member; a partner that cannot follow refuses the whole
// change. A set may have up to sixteen members while the partition handle table holds eight, so
// the partners are opened one at a time, for their checks and again for their resizes; between
// the two only each partner's plan and the layout it was made on are kept. A copy is not resized
// on its own: its primary is.
#include <cstddef>
#include <cstring>
#include <memory>
#include <vector>

#include "disk/disk_upcalls.h"
#include "disk/partition_handles.h"
#include "disk/pi.h"
#include "engine/fs/netware/netw_limits.h"
#include "engine/fs/netware/netwpart_volume.h"
#include "engine/fs/netware/netwsi_limits.h"
#include "engine/fs/netware/nw_mirror_walk.h"
#include "engine/fs/netware/nw_redir.h"
#include "engine/fs/netware/nw_segment.h"
#include "foundation/debug_log.h"
#include "foundation/error_mgr.h"
#include "foundation/progress.h"

namespace {

inline constexpr std::uint32_t kMsgResizingMirror = 462;
inline constexpr std::uint32_t kMsgResizingPrimary = 463;
inline constexpr std::uint32_t kMsgResizingSegment = 464;
inline constexpr std::uint32_t kPartitionResized = 8;
// A set left apart is a warning: resizing the primary again joins it, which an error would stop.
inline constexpr std::uint32_t kSeverityMirrorWarning = 64;

// One partner of the set, open (and locked against the host) for one step: its check, or its
// resize. The partition handle table is small (eight handles, two a partner), so partners are
// opened one at a time and closed before the next; the primary stays open throughout.
struct OPEN_PARTNER {
  PI* pi = nullptr;
  FILESYSTEM* fs = nullptr;
  NETWPART_VOLUME* volume = nullptr;
  zkhandle handle = 0;
  bool open = false, locked = false;

  OPEN_PARTNER() = default;
  OPEN_PARTNER(const OPEN_PARTNER&) = delete;
  OPEN_PARTNER& operator=(const OPEN_PARTNER&) = delete;
  ~OPEN_PARTNER() {
    if (volume) volume->setFollowsPrimary(false);
    if (fs) CloseFileSystem(fs);
    if (locked) zkLogUnlock(handle, 0);
    if (open) zkLogClose(handle);
  }

  // Opens, locks and loads `member`.
  ZKRESULT Open(PI* member) {
    pi = member;
    if (ZKRESULT r = zkLogOpen(member, &handle)) return r;
    open = true;
    ZKRESULT r = zkLogLock(handle);
    if (r == ERR_ALREADY_LOCKED) r = ZK_OK;
    else locked = r == ZK_OK;
    if (r != ZK_OK) return r;
    if (ZKRESULT rf = OpenFileSystem(member, &fs, 0, FS_NETWARE)) return rf;
    volume = dynamic_cast<NETWPART_VOLUME*>(fs);
    if (!volume) return ERR_NW_UNEXPECTED_PI;
    return volume->InitIfNeeded();
  }
};

// What the resize of one partner needs from its check: the plan made for it, and the layout the
// plan was made on (its data area and segments), so that a partner changed since is not resized
// with a stale plan.
struct PARTNER_PLAN {
  PI* pi = nullptr;
  std::unique_ptr<NETWPART_LIMITS> limits;
  std::uint32_t dataStart = 0, dataSize = 0;
  std::vector<SegStruct> segments;
};

bool SameSegments(const std::vector<SegStruct>& a, const std::vector<SegStruct>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].startingDiskSector != b[i].startingDiskSector || a[i].sectorsInSegment != b[i].sectorsInSegment ||
        a[i].blockShift != b[i].blockShift || std::memcmp(a[i].name, b[i].name, sizeof a[i].name) != 0)
      return false;
  return true;
}

// The data-area relative start a segment will have once the data area starts at `newDataStart`
// (the segments keep their places on the disk).
std::int64_t StartAfter(const SegStruct& s, std::uint32_t oldDataStart, std::int64_t newDataStart) {
  return std::int64_t{s.startingDiskSector} + oldDataStart - newDataStart;
}

// The partners of the primary `pi` (its MIRROR00 member list), each once, in list order.
ZKRESULT ListMirrorPartners(PI* pi, std::vector<PI*>* out) {
  return nwWalkMirrorPartners(pi, [&](PI* member) -> ZKRESULT {
    // A member on no open disk could not follow: the set would be left apart.
    if (!member) return ERR_NW_MIRROR_MEMBER_MISSING;
    if (member == pi) return ZK_OK;
    for (PI* p : *out)
      if (p == member) return ZK_OK;
    out->push_back(member);
    return ZK_OK;
  });
}

}  // namespace

ZKRESULT NETWPART_VOLUME::planMirrorPartner(NETWPART_LIMITS& limits, NETWPART_VOLUME* partner,
                                            NETWPART_LIMITS* out) {
  out->asPartner_ = true;
  if (ZKRESULT r = partner->getResizeLimits(out)) return r;
  if (limits.isAnchorRight()) out->SetAnchorRight();
  else out->SetAnchorLeft();
  out->SetSize(limits.GetSize(), 0);
  // The partner takes the same size, data area and hot-fix area; it must be able to hold them.
  if (out->GetSize() != limits.GetSize() || out->getLDABlocks() < limits.getLDABlocks()) return ERR_NW_NO_ROOM_FOR_SEGMENTS;
  if (partner->hasRedirectionArea_ != hasRedirectionArea_) return ERR_NW_NO_ROOM_FOR_SEGMENTS;
  out->ldaSize_ = limits.getLDASize();
  out->redirAreaSize_ = limits.getRedirAreaSize();
  if (partner->hasRedirectionArea_ && out->redirAreaSize_ != out->oldRedirAreaSize_) {
    // The partner's own spare blocks in use must fit the area of that size.
    RedirectInfoTable next{};
    if (partner->m_pRedirectArea->planResize(out->redirAreaSize_, &next) != ZK_OK) return ERR_NW_NO_ROOM_FOR_SEGMENTS;
  }
  if (limits.isAnchorLeft()) {
    // The same segments at the same places of the data area once both data areas start anew.
    const auto newStart = [](const NETWPART_VOLUME* v, const NETWPART_LIMITS& l) -> std::int64_t {
      return v->hasRedirectionArea_ ? std::int64_t{v->m_pRedirectArea->getStartSector()} + l.getRedirAreaSize()
                                    : std::int64_t{v->getDataAreaStart()};
    };
    const std::int64_t mine = newStart(this, limits), theirs = newStart(partner, *out);
    const std::vector<SegStruct>& a = segments_;
    const std::vector<SegStruct>& b = partner->segments_;
    if (a.size() != b.size()) return ERR_NW_NO_ROOM_FOR_SEGMENTS;
    for (std::size_t i = 0; i < a.size(); ++i) {
      const std::int64_t sa = StartAfter(a[i], getDataAreaStart(), mine);
      const std::int64_t sb = StartAfter(b[i], partner->getDataAreaStart(), theirs);
      if (sa != sb || a[i].sectorsInSegment != b[i].sectorsInSegment || a[i].blockShift != b[i].blockShift ||
          std::memcmp(a[i].name, b[i].name, sizeof a[i].name) != 0)
        return ERR_NW_NO_ROOM_FOR_SEGMENTS;
      if (sb < kNwVdtAreaSectors || sb + a[i].sectorsInSegment > std::int64_t{out->ldaSize_}) return ERR_NW_NO_ROOM_FOR_SEGMENTS;
    }
  }
  return out->validateLimits();
}

ZKRESULT NETWPART_VOLUME::resizeMirrorSet(NETWPART_LIMITS* limits, bool retest, ZKERRORMGR* mgr) {
  PI* pi = GetPI();
  // A copy follows its primary; resized alone it would leave the set with two data areas.
  if (!(pi->flags2 & PI_FLAG2_NW_MIRRORED)) return ERR_LAYER_NOT_AVAILABLE;
  if (hasRedirectionArea_ && limits->getRedirAreaSize() != limits->getOldRedirAreaSize()) {
    // The primary's own area is planned first too: its refusal, too, comes before any write.
    RedirectInfoTable next{};
    if (ZKRESULT r = m_pRedirectArea->planResize(limits->getRedirAreaSize(), &next)) return r;
  }
  std::vector<PI*> members;
  if (ZKRESULT r = ListMirrorPartners(pi, &members)) return r;
  // Every partner's plan before the first write on any member, each partner open only for its own.
  std::vector<PARTNER_PLAN> plans(members.size());
  for (std::size_t i = 0; i < members.size(); ++i) {
    OPEN_PARTNER p;
    if (ZKRESULT r = p.Open(members[i])) return r;
    PARTNER_PLAN& plan = plans[i];
    plan.pi = members[i];
    plan.limits = std::make_unique<NETWPART_LIMITS>();
    if (ZKRESULT r = planMirrorPartner(*limits, p.volume, plan.limits.get())) {
      DbgPrint("NETWPART_VOLUME::resizeMirrorSet: partner %08lx cannot follow (%lu)\n", plan.pi->serial, r);
      return r == ERR_NW_PARTITION_LIMITS && limits->isAnchorRight() ? r : ERR_NW_NO_ROOM_FOR_SEGMENTS;
    }
    plan.dataStart = p.volume->getDataAreaStart();
    plan.dataSize = p.volume->getDataAreaSize();
    plan.segments = p.volume->getSegments();
  }
  PROGRESS outer;
  outer.SetRange(1, 50);
  {
    PROGRESS inner;
    inner.SetTextId(kMsgResizingPrimary);
    followsPrimary_ = true;
    const ZKRESULT r = resize(limits, retest, mgr);
    followsPrimary_ = false;
    if (r != ZK_OK) return r;
    if (ZKRESULT rd = inner.Done()) return rd;
  }
  outer.SetRange(51, 100);
  {
    PROGRESS inner;
    inner.SetTextId(kMsgResizingMirror);
    for (std::size_t i = 0; i < plans.size(); ++i) {
      PARTNER_PLAN& plan = plans[i];
      inner.SetRange(static_cast<std::uint32_t>(i * 100 / plans.size()),
                     static_cast<std::uint32_t>((i + 1) * 100 / plans.size()));
      OPEN_PARTNER p;
      if (ZKRESULT r = p.Open(plan.pi)) return r;
      // Unlocked since its check: a partner found changed is not resized with the old plan.
      if (p.volume->getDataAreaStart() != plan.dataStart || p.volume->getDataAreaSize() != plan.dataSize ||
          !SameSegments(p.volume->getSegments(), plan.segments)) {
        DbgPrint("NETWPART_VOLUME::resizeMirrorSet: partner %08lx changed since its check\n", plan.pi->serial);
        return ERR_NW_NO_ROOM_FOR_SEGMENTS;
      }
      p.volume->setFollowsPrimary(true);
      const ZKRESULT r = p.volume->resize(plan.limits.get(), retest, mgr);
      p.volume->setFollowsPrimary(false);
      if (r != ZK_OK) return r;
      RecordPartitionChange(kPartitionResized, plan.pi, 0);
    }
    if (ZKRESULT rd = inner.Done()) return rd;
  }
  return outer.Done();
}

ZKRESULT NETWPART_VOLUME::resizeMirroredSegment(NetW_Segment* seg, NETWSI_LIMITS* limits, bool retest) {
  PI* pi = GetPI();
  // A copy's segment follows the primary's; resized alone it would leave the set apart.
  if (!(pi->flags2 & PI_FLAG2_NW_MIRRORED)) return ERR_LAYER_NOT_AVAILABLE;
  std::vector<PI*> members;
  if (ZKRESULT r = ListMirrorPartners(pi, &members)) return r;
  const std::int32_t index = seg->getTableIndex();
  char mine[16];
  seg->getName(mine);
  // The partner's segment of that index alike the primary's, as it stood when checked.
  const auto theirSegment = [&](PI* member, NetW_Segment** out) -> ZKRESULT {
    NetW_Segment* theirs = nwFindSegmentByIndex(member->si, index);
    if (!theirs) return ERR_NW_SEGMENT_NOT_FOUND;
    char their[16];
    theirs->getName(their);
    if (theirs->getStartingDiskSector() != seg->getStartingDiskSector() ||
        theirs->getSectorsInSegment() != seg->getSectorsInSegment() ||
        theirs->getSectorsPerBlock() != seg->getSectorsPerBlock() || std::strcmp(mine, their) != 0)
      return ERR_NW_BLOCK_SHIFT;
    *out = theirs;
    return ZK_OK;
  };
  // Each partner's segment of that index, alike the primary's and with room for the same change,
  // before the first write on any member; each partner open only for its own check.
  for (PI* member : members) {
    OPEN_PARTNER p;
    if (ZKRESULT r = p.Open(member)) return r;
    NetW_Segment* theirs = nullptr;
    if (ZKRESULT r = theirSegment(member, &theirs)) return r;
    NETWSI_LIMITS bounds(theirs, limits->getAnchor());
    if (ZKRESULT r = theirs->getLimits(&bounds, p.volume)) return r;
    if (limits->getNewSize() < bounds.getMinSize() || limits->getNewSize() > bounds.getMaxSize() ||
        limits->getNewStart() < bounds.getLowestStart() || limits->getNewStart() > bounds.getHighestStart())
      return ERR_NW_NO_ROOM_FOR_SEGMENTS;
  }
  // The primary's segment keeps its old start and size until it is resized: the partners' checks
  // below compare against those.
  const std::uint32_t oldStart = seg->getStartingDiskSector(), oldSize = seg->getSectorsInSegment();
  const NETWSI_LIMITS planned(seg, *limits);
  PROGRESS progress;
  progress.SetRange(1, 50);
  if (ZKRESULT r = seg->resize(limits, kMsgResizingSegment, retest ? 1 : 0)) return r;
  for (std::size_t i = 0; i < members.size(); ++i) {
    progress.SetRange(static_cast<std::uint32_t>(51 + i * 50 / members.size()),
                      static_cast<std::uint32_t>(50 + (i + 1) * 50 / members.size()));
    OPEN_PARTNER p;
    if (ZKRESULT r = p.Open(members[i])) return r;
    NetW_Segment* theirs = nwFindSegmentByIndex(members[i]->si, index);
    // Unlocked since its check: a segment found changed is not resized with the old plan.
    if (!theirs) return ERR_NW_SEGMENT_NOT_FOUND;
    if (theirs->getStartingDiskSector() != oldStart || theirs->getSectorsInSegment() != oldSize) return ERR_NW_BLOCK_SHIFT;
    NETWSI_LIMITS copy(theirs, planned);
    if (ZKRESULT r = theirs->resize(&copy, kMsgResizingSegment, retest ? 1 : 0)) return r;
    RecordPartitionChange(kPartitionResized, members[i], 0);
  }
  return progress.Done();
}

ZKRESULT NETWPART_VOLUME::checkMirrorPartners(ZKERRORMGR* mgr) {
  PI* pi = GetPI();
  if (!(pi->flags2 & (PI_FLAG2_NW_MIRRORED | PI_FLAG2_NW_MIRROR_COPY))) return ZK_OK;
  if (ZKRESULT r = readMirrorHeader()) return r;
  const auto sameVolumeSegment = [](const SegStruct& a, const SegStruct& b) {
    return a.segmentNumber == b.segmentNumber && std::memcmp(a.name, b.name, sizeof a.name) == 0;
  };
  for (std::uint32_t i = 0; i < kNwMaxMirrorMembers; ++i) {
    const std::uint32_t id = zk::LoadLE32(mirrorHeader_ + offsetof(NW_MIRROR_HEADER, members) + 4 * i);
    PI* member = nullptr;
    // A member on a disk that is not open is not compared.
    if (id == 0 || FindPiBySerial(&member, id, nullptr, nullptr) != ZK_OK || !member || member == pi) continue;
    FILESYSTEM* fs = nullptr;
    if (OpenFileSystem(member, &fs, 0, FS_NETWARE) != ZK_OK) continue;
    auto* other = dynamic_cast<NETWPART_VOLUME*>(fs);
    bool shared = false, alike = false;
    std::uint32_t theirSize = 0;
    if (other && other->InitIfNeeded() == ZK_OK) {
      const std::vector<SegStruct>& theirs = other->getSegments();
      theirSize = other->getDataAreaSize() & ~7u;
      for (const SegStruct& a : segments_)
        for (const SegStruct& b : theirs) shared = shared || sameVolumeSegment(a, b);
      alike = theirSize == (getDataAreaSize() & ~7u) && theirs.size() == segments_.size();
      for (std::size_t k = 0; alike && k < theirs.size(); ++k)
        alike = sameVolumeSegment(theirs[k], segments_[k]) && theirs[k].startingDiskSector == segments_[k].startingDiskSector &&
                theirs[k].sectorsInSegment == segments_[k].sectorsInSegment;
    }
    CloseFileSystem(fs);
    // Members that share no volume segment hold no copy of each other's data (a volume spanning
    // them): nothing to compare.
    if (!shared || alike) continue;
    DbgPrint("NETWPART_VOLUME::checkMirrorPartners: member %08lx holds a data area of %lu sectors, this one %lu\n",
             id, theirSize, getDataAreaSize() & ~7u);
    if (ZKRESULT r = LogEngineError2(mgr, ERR_NW_MIRROR_SIZES_DIFFER, kSeverityMirrorWarning, getDataAreaSize() & ~7u,
                                     theirSize, nullptr))
      return r;
  }
  return ZK_OK;
}
