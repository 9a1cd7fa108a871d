/*
 * Presents the segments of one volume, which may lie on several partitions of one host, as a
 * single run of blocks. open() collects the segments; the setters change the volume's own values
 * and updateSegments() copies them into each segment, but only writeEntries() puts them on disk.
 * Block reads and writes go through blockIo(), which finds the segment, turns blocks into
 * partition sectors and passes them through the partition's redirection area. The FAT and the
 * directory are loaded on first request and shared by use counts, so each successful get needs its
 * release.
 */
#include "engine/fs/netware/nw_volume.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "disk/disk_codes.h"
#include "disk/drive_info.h"
#include "disk/partition_handles.h"
#include "disk/pi.h"
#include "engine/fs/filesystem.h"
#include "engine/fs/netware/netwpart_volume.h"
#include "engine/fs/netware/nw_dir.h"
#include "engine/fs/netware/nw_fat.h"
#include "engine/fs/netware/nw_redir.h"
#include "engine/fs/netware/nw_volmgr.h"
#include "foundation/bitmap.h"
#include "foundation/error_mgr.h"

namespace {
inline constexpr std::uint32_t kSeverityError = 96;
}  // namespace

// Clears all 16 bytes and copies at most 15, so the result is terminated and can be copied whole.
// A missing partition or disk and an empty remote address all give the local host id.
void nwHostIdOf(const PI* pi, char out[16]) {
  std::memset(out, 0, 16);
  if (pi && pi->disk && pi->disk->remoteAddress[0]) std::memcpy(out, pi->disk->remoteAddress, strnlen(pi->disk->remoteAddress, 15));
  else std::strcpy(out, kNwLocalHost);
}

// Takes the volume-wide values from the seed's table entry; no segment is attached until open().
// The mask keeps the shift count below 32, where the shift is defined: a block shift of 3 gives 8
// sectors, or 4096 bytes, per block.
NWVolume::NWVolume(NetW_Segment* seed, std::uint32_t partitionId)
    : stamp_(seed->getVolumeStamp()),
      blockShift_(seed->getBlockShift()),
      sectorsPerBlock_(1u << (seed->getBlockShift() & 31)),
      firstFat_(seed->getFirstFatBlock()),
      mirrorFat_(seed->getMirrorFatBlock()),
      firstDir_(seed->getFirstDirBlock()),
      mirrorDir_(seed->getMirrorDirBlock()),
      blocks_(seed->getBlocksInVolume()),
      partitionId_(partitionId),
      segmentCount_(seed->getSegmentCount()),
      byte23_(seed->getEntryByte23()) {
  seed->getName(name_);
  nwHostIdOf(seed->getPi(), host_);
}

NWVolume::~NWVolume() {
  // Must be set before the segments go: detachSegment() would otherwise destroy the volume again
  // when the last one leaves.
  beingDestroyed_ = true;
  while (m_pSi) m_pSi->removeFromVolume(&m_pSi, false);
  attached_ = 0;
  delete fat_;
  delete dir_;
  NwVolMgr::removeVolumeNode(this);
}

ZKRESULT NWVolume::open() {
  if (ZKRESULT r = findSegments(&m_pSi)) return r;
  return attached_ ? ZK_OK : ERR_NW_NO_SEGMENT_FOUND;
}

// Finds the home partition first, by id and host, and fails when there is none. Its matching
// segments are inserted before those of the other NetWare partitions. A segment matches by volume
// name and host, so volumes of equal name on two hosts stay apart.
ZKRESULT NWVolume::findSegments(NetW_Segment** head) {
  auto matches = [this](NetW_Segment* s) {
    char name[16], host[16];
    s->getName(name);
    nwHostIdOf(s->getPi(), host);
    return std::strcmp(name, name_) == 0 && std::strcmp(host, host_) == 0;
  };
  DRIVE_INFO* disks = nullptr;
  if (ZKRESULT r = zkGetDiskList(&disks)) return r;
  PI* home = nullptr;
  for (DRIVE_INFO* disk = disks; disk && !home; disk = disk->next) {
    for (PI* pi = disk->firstPi; pi; pi = pi->next) {
      char host[16];
      nwHostIdOf(pi, host);
      if (pi->fsCode == FS_NETWARE && pi->serial == partitionId_ && std::strcmp(host, host_) == 0) {
        home = pi;
        break;
      }
    }
  }
  if (!home) return ERR_NW_NO_SEGMENT;
  for (NetW_Segment* s = home->si; s; s = s->nextInPartition)
    if (matches(s)) nwInsertVolumeSegment(head, s, 1, this);
  for (DRIVE_INFO* disk = disks; disk; disk = disk->next)
    for (PI* pi = disk->firstPi; pi; pi = pi->next)
      if (pi->fsCode == FS_NETWARE && pi != home)
        for (NetW_Segment* s = pi->si; s; s = s->nextInPartition)
          if (matches(s)) nwInsertVolumeSegment(head, s, 1, this);
  return ZK_OK;
}

// While the mirror follows, both FAT heads move together, and setMirrorFatBlock() does nothing.
void NWVolume::setFirstFatBlock(std::uint32_t b) {
  firstFat_ = b;
  if (mirrorFollows_) mirrorFat_ = b;
  updateSegments();
}
void NWVolume::setMirrorFatBlock(std::uint32_t b) {
  if (mirrorFollows_) return;
  mirrorFat_ = b;
  updateSegments();
}
void NWVolume::dropMirrorFat() {
  mirrorFat_ = firstFat_;
  updateSegments();
  mirrorFollows_ = true;
}
void NWVolume::restoreMirrorFat(std::uint32_t block) {
  // The flag has to be cleared first, since setMirrorFatBlock() returns at once while it is set.
  mirrorFollows_ = false;
  setMirrorFatBlock(block);
}
void NWVolume::setFirstDirBlock(std::uint32_t b) {
  firstDir_ = b;
  updateSegments();
}
void NWVolume::setMirrorDirBlock(std::uint32_t b) {
  mirrorDir_ = b;
  updateSegments();
}
void NWVolume::setBlocksInVolume(std::uint32_t n) {
  blocks_ = n;
  updateSegments();
}

// Renumbers the chain in list order as it copies the shared values. Segments of 100 and 50 blocks
// get first blocks 0 and 100 and positions 0 and 1, so the list order defines the block numbering.
ZKRESULT NWVolume::updateSegments() {
  std::uint32_t block = 0, position = 0;
  for (NetW_Segment* s = m_pSi; s; s = s->nextInVolume) {
    s->setSegmentCount(attached_);
    s->setBlocksInVolume(blocks_);
    s->setFirstFatBlock(firstFat_);
    s->setMirrorFatBlock(mirrorFat_);
    s->setFirstDirBlock(firstDir_);
    s->setMirrorDirBlock(mirrorDir_);
    s->setFirstBlockInSegment(block);
    block += s->getBlocksInSegment();
    s->setMySegmentPosition(position++);
    s->setName(name_);
  }
  return ZK_OK;
}

ZKRESULT NWVolume::writeEntries(bool alsoMirrors) {
  // Raised once per call, so that all segments end with the same stamp, which check() demands. An
  // error ends the loop, and the segments after it keep their old stamp.
  ++stamp_;
  for (NetW_Segment* s = m_pSi; s; s = s->nextInVolume) {
    FILESYSTEM* fs = nullptr;
    if (ZKRESULT r = OpenFileSystem(s->getPi(), &fs, 0, FS_NETWARE)) return r;
    auto* part = dynamic_cast<NETWPART_VOLUME*>(fs);
    // A partition whose layout cannot be read has no data start to write its table at.
    ZKRESULT r = part ? part->Init() : ERR_NW_UNEXPECTED_PI;
    if (r == ZK_OK) {
      s->setVolumeStamp(stamp_);
      part->renumberSegments();
      r = part->writeVdt(alsoMirrors);
    }
    // Closed before the result is looked at, so the file system is released on failure too.
    CloseFileSystem(fs);
    if (r != ZK_OK) return r;
  }
  return ZK_OK;
}

std::uint32_t NWVolume::getFreeSectors() {
  std::uint64_t free = 0;
  for (NetW_Segment* s = m_pSi; s; s = s->nextInVolume) {
    std::uint32_t n = 0;
    if (s->getFreeSectors(&n) == ZK_OK) free += n;
  }
  // The sum is kept in 64 bits and capped at 0xFFFFFFFF instead of wrapping. Segments whose query
  // failed count as nothing.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(free, 0xFFFFFFFF));
}

// The segment's nextInVolume must still be valid here, as the head moves on through it. Outside
// the destructor, losing the last segment deletes this object, so a caller must not touch the
// volume afterwards.
void NWVolume::detachSegment(NetW_Segment* s) {
  if (attached_) --attached_;
  if (m_pSi == s) m_pSi = s->nextInVolume;
  if (attached_ == 0 && !beingDestroyed_) NwVolMgr::destroyVolume(this);
}

bool NWVolume::spansPartitions() const {
  for (NetW_Segment* s = m_pSi; s; s = s->nextInVolume)
    if (s->getPi() != m_pSi->getPi()) return true;
  return false;
}

ZKRESULT NWVolume::getFat(NWFat** out) {
  *out = nullptr;
  // The FAT's geometry follows from the block shift; one outside 3..7 has none.
  if (blockShift_ < 3 || blockShift_ > 7) return ERR_NW_BAD_BLOCK_SHIFT;
  if (fat_) {
    ++fatUsers_;
    *out = fat_;
    return ZK_OK;
  }
  auto* fat = new (std::nothrow) NWFat(this, 0);
  if (!fat) return ERR_OUT_OF_MEMORY;
  // The FAT is stored in the volume only after both steps succeed, so a failed load leaves nothing
  // behind and the next call tries again.
  ZKRESULT r = fat->allocate();
  if (r == ZK_OK) r = fat->load();
  if (r != ZK_OK) {
    delete fat;
    return r;
  }
  fat_ = fat;
  fatUsers_ = 1;
  *out = fat;
  return ZK_OK;
}

// Takes ownership of a FAT made elsewhere and counts the caller as its first user, to be given
// back with releaseFat(). It is refused while the present FAT has users, whose pointers would
// dangle.
ZKRESULT NWVolume::adoptFat(NWFat* fat) {
  if (fatUsers_) return ERR_NW_FAT_IN_USE;
  delete fat_;
  fat_ = fat;
  fatUsers_ = 1;
  return ZK_OK;
}

// The last user's release deletes the FAT. The caller's pointer is nulled in every case, and a
// null one leaves the count alone, so error paths can release without asking whether the get
// succeeded.
void NWVolume::releaseFat(NWFat** fat) {
  if (*fat && fatUsers_ > 0 && --fatUsers_ == 0) {
    delete fat_;
    fat_ = nullptr;
  }
  *fat = nullptr;
}

ZKRESULT NWVolume::getDir(NWDir** out) {
  *out = nullptr;
  if (dir_) {
    ++dirUsers_;
    *out = dir_;
    return ZK_OK;
  }
  auto* dir = new (std::nothrow) NWDir(this);
  if (!dir) return ERR_OUT_OF_MEMORY;
  if (ZKRESULT r = dir->load()) {
    delete dir;
    return r;
  }
  dir_ = dir;
  dirUsers_ = 1;
  *out = dir;
  return ZK_OK;
}

void NWVolume::releaseDir(NWDir** dir) {
  if (*dir && dirUsers_ > 0 && --dirUsers_ == 0) {
    delete dir_;
    dir_ = nullptr;
  }
  *dir = nullptr;
}

// The end of a segment is exclusive and computed in 64 bits so that it cannot wrap: first block
// 100 with 50 blocks covers 100 to 149. A block that no segment holds gives null.
NetW_Segment* NWVolume::findSegmentForBlock(std::uint32_t block) const {
  for (NetW_Segment* s = m_pSi; s; s = s->nextInVolume)
    if (block >= s->getFirstBlockInSegment() &&
        std::uint64_t{block} < std::uint64_t{s->getFirstBlockInSegment()} + s->getBlocksInSegment())
      return s;
  return nullptr;
}

ZKRESULT NWVolume::blockIo(std::uint32_t first, std::uint32_t count, void* buffer, bool write) {
  auto* bytes = static_cast<std::uint8_t*>(buffer);
  // A run of blocks is one transfer per segment it crosses.
  while (count > 0) {
    NetW_Segment* s = findSegmentForBlock(first);
    if (!s) return ERR_NW_INVALID_BLOCK;
    // Blocks left in this segment from here on. With segments of 100 and 50 blocks, a request for
    // 20 blocks from 90 moves 10 in the first pass and 10 from block 100 in the second.
    const std::uint32_t inSegment = s->getFirstBlockInSegment() + s->getBlocksInSegment() - first;
    const std::uint32_t n = std::min(count, inSegment);
    const std::uint64_t sector =
        std::uint64_t{first - s->getFirstBlockInSegment()} * sectorsPerBlock_ + s->getAbsoluteStartSector();
    const std::uint64_t sectors = std::uint64_t{n} * sectorsPerBlock_;
    // Checked in 64 bits before the casts below narrow the values. A failure in a later segment
    // leaves the transfers of the earlier ones done.
    if (sector + sectors > s->getPi()->sectorCount || sectors > 0xFFFFFFFFu) return ERR_NW_INVALID_BLOCK;
    if (ZKRESULT r = transferSectors(s->getPi(), static_cast<std::uint32_t>(sector), static_cast<std::uint32_t>(sectors), bytes, write))
      return r;
    bytes += sectors * 512;
    first += n;
    count -= n;
  }
  return ZK_OK;
}

void NWVolume::forgetArea(PI* pi) {
  areas_.erase(std::remove_if(areas_.begin(), areas_.end(), [pi](const auto& a) { return a.first == pi; }), areas_.end());
}

// On leaving the scope, every volume with a segment on the partition drops its cached area, so its
// next transfer loads the redirection table anew. Segments without a volume are passed over.
NW_FORGET_AREA_ON_EXIT::~NW_FORGET_AREA_ON_EXIT() {
  for (NetW_Segment* s = pi_->si; s; s = s->nextInPartition)
    if (NWVolume* v = s->getVolume()) v->forgetArea(pi_);
}

ZKRESULT NWVolume::areaOf(PI* pi, RedirectionArea** out) {
  *out = nullptr;
  for (auto& [known, area] : areas_)
    if (known == pi) {
      *out = area.get();
      return ZK_OK;
    }
  std::unique_ptr<RedirectionArea> area(new (std::nothrow) RedirectionArea(pi, 0));
  if (!area) return ERR_OUT_OF_MEMORY;
  if (area->loadHeader() != ZK_OK) {
    area.reset();  // a partition with the definition sector only: every block lives at home
  } else if (ZKRESULT r = area->loadRedirectTable()) {
    // Without its table nobody can tell which homes went bad.
    return r;
  }
  *out = area.get();
  // A null area is stored as well, so a partition without one is probed only once. A table that
  // failed to load is not stored and is tried again at the next transfer. Moving the pointer
  // leaves the address in *out valid.
  areas_.emplace_back(pi, std::move(area));
  return ZK_OK;
}

ZKRESULT NWVolume::transferSectors(PI* pi, std::uint32_t sector, std::uint32_t count, std::uint8_t* bytes, bool write) {
  RedirectionArea* area = nullptr;
  if (ZKRESULT r = areaOf(pi, &area)) return r;
  return nwTransferThroughArea(pi, area, sector, count, bytes, write);
}

ZKRESULT NWVolume::readBlock(std::uint32_t block, void* buffer) { return blockIo(block, 1, buffer, false); }
ZKRESULT NWVolume::writeBlock(std::uint32_t block, const void* buffer) {
  return blockIo(block, 1, const_cast<void*>(buffer), true);
}
ZKRESULT NWVolume::readBlocks(std::uint32_t first, std::uint32_t count, void* buffer) {
  return blockIo(first, count, buffer, false);
}

ZKRESULT NWVolume::writeBlocks(std::uint32_t first, std::uint32_t count, const void* buffer, bool verify) {
  if (ZKRESULT r = blockIo(first, count, const_cast<void*>(buffer), true)) return r;
  if (!verify) return ZK_OK;
  // Read back in pieces of at most 64 blocks.
  const std::uint32_t piece = std::min<std::uint32_t>(count, 64);
  if (verifyBuffer_.size() < std::size_t{piece} * getBytesPerBlock()) verifyBuffer_.resize(std::size_t{piece} * getBytesPerBlock());
  const auto* expected = static_cast<const std::uint8_t*>(buffer);
  // A run of 150 blocks is compared as 64, 64 and 22. The buffer is kept for later calls and given
  // up only on a mismatch.
  for (std::uint32_t at = 0; at < count; at += piece) {
    const std::uint32_t n = std::min(piece, count - at);
    if (ZKRESULT r = blockIo(first + at, n, verifyBuffer_.data(), false)) return r;
    if (std::memcmp(verifyBuffer_.data(), expected + std::size_t{at} * getBytesPerBlock(), std::size_t{n} * getBytesPerBlock()) != 0) {
      verifyBuffer_.clear();
      verifyBuffer_.shrink_to_fit();
      return ERR_WRITE_FAULT;
    }
  }
  return ZK_OK;
}

ZKRESULT NWVolume::check(ZKERRORMGR* mgr) {
  // segmentCount_ is what the seed's entry claimed, attached_ what was found. The later
  // comparisons need the whole chain, so a missing segment ends the check here.
  if (attached_ != segmentCount_) return LogEngineError(mgr, ERR_NW_SEGMENT_MISSING, kSeverityError, nullptr);
  std::uint64_t total = 0;
  for (NetW_Segment* s = m_pSi; s; s = s->nextInVolume) {
    ZKRESULT code = ZK_OK;
    if (s->getVolumeStamp() != stamp_) code = ERR_NW_UNEQUAL_SEGMENTS;
    else if (s->getBlocksInVolume() != blocks_) code = ERR_NW_BLOCKS_IN_VOLUME;
    if (code) return LogEngineError(mgr, code, kSeverityError, nullptr);
    // Each segment must begin where its predecessor ends. The check goes on after this finding if
    // the logger returns ZK_OK, unlike the findings around it, which end it.
    if (NetW_Segment* q = s->prevInVolume; q && std::uint64_t{q->getFirstBlockInSegment()} + q->getBlocksInSegment() != s->getFirstBlockInSegment())
      if (ZKRESULT r = LogEngineError(mgr, ERR_NW_FIRST_BLOCK, kSeverityError, nullptr)) return r;
    if (s->getFirstFatBlock() != firstFat_) code = ERR_NW_FAT_BLOCK;
    else if (s->getMirrorFatBlock() != mirrorFat_) code = ERR_NW_MIRROR_FAT_BLOCK;
    else if (s->getFirstDirBlock() != firstDir_) code = ERR_NW_DIR_BLOCK;
    else if (s->getMirrorDirBlock() != mirrorDir_) code = ERR_NW_MIRROR_DIR_BLOCK;
    if (code) return LogEngineError(mgr, code, kSeverityError, nullptr);
    if (ZKRESULT r = s->validate(mgr)) return r;
    total += s->getBlocksInSegment();
  }
  if (total != blocks_) return LogEngineError(mgr, ERR_NW_BLOCK_TOTAL, kSeverityError, nullptr);
  // A block shift out of range was filed by the segments' own check; the FAT cannot be read.
  if (blockShift_ < 3 || blockShift_ > 7) return ZK_OK;
  Bitmap referenced;
  if (ZKRESULT r = referenced.Create(blocks_, 0)) return r;
  // The four chain heads count as referenced from the start; heads outside the volume are left
  // out, as the map has no bit for them.
  for (std::uint32_t b : {firstFat_, mirrorFat_, firstDir_, mirrorDir_})
    if (b < blocks_) referenced.SetBit(b);
  NWFat* fat = nullptr;
  NWDir* dir = nullptr;
  ZKRESULT r = getFat(&fat);
  if (r == ZK_OK) r = getDir(&dir);
  // A FAT or directory that cannot be read is a finding of the check, not a failure to run it.
  if (r == ERR_NW_FAT_INVALID || r == ERR_NW_FAT_CHAIN_SEQUENCE || r == ERR_NW_DIR_CHAIN || r == ERR_NW_DIR_BLOCK ||
      r == ERR_NW_MIRROR_DIR_BLOCK || r == ERR_NW_FAT_BLOCK || r == ERR_NW_MIRROR_FAT_BLOCK || r == ERR_NW_INVALID_BLOCK)
    r = LogEngineError(mgr, r == ERR_NW_INVALID_BLOCK ? ERR_NW_FAT_INVALID : r, kSeverityError, nullptr);
  else if (r == ZK_OK && (r = dir->check(mgr, &referenced, fat)) == ZK_OK)
    r = fat->check(mgr, &referenced);
  releaseDir(&dir);
  releaseFat(&fat);
  return r;
}

ZKRESULT NWVolume::markChain(Bitmap* map, std::uint32_t first) {
  NWFat* fat = nullptr;
  if (ZKRESULT r = getFat(&fat)) return r;
  // A chain holds each block once, so it has at most blocks-in-volume steps.
  std::uint32_t b = first;
  // The step limit ends a chain that loops back on itself, and the range test one whose link
  // leaves the volume; neither is reported as an error.
  for (std::uint32_t steps = 0; steps < blocks_ && b < blocks_; ++steps) {
    map->SetBit(b);
    if (fat->isChainEnd(b)) break;
    b = fat->link(b);
  }
  releaseFat(&fat);
  return ZK_OK;
}

// Builds a map the caller must delete. With fromChains false, a block is in use when the FAT does
// not mark it free; with true, only what the FAT, the directory and the chains of live files reach
// is set, so allocated blocks that nothing refers to stay clear.
ZKRESULT NWVolume::getBlockBitmap(Bitmap** out, bool fromChains) {
  *out = nullptr;
  auto* map = new (std::nothrow) Bitmap;
  if (!map) return ERR_OUT_OF_MEMORY;
  ZKRESULT r = map->Create(blocks_, 0);
  NWFat* fat = nullptr;
  NWDir* dir = nullptr;
  if (r == ZK_OK) r = getFat(&fat);
  if (r == ZK_OK && fromChains) {
    r = getDir(&dir);
    if (r == ZK_OK) r = fat->markUsedBlocks(map);
    if (r == ZK_OK) r = dir->markUsedBlocks(map);
    // A live file below a deleted directory goes with the directory when deleted entries are
    // purged: its blocks are not counted among those in use.
    const std::vector<bool> purged = r == ZK_OK ? dir->entriesToPurge() : std::vector<bool>();
    for (std::uint32_t i = 0; r == ZK_OK && i < dir->getTotalEntries(); ++i) {
      std::uint32_t head = 0;
      if (!purged[i] && dir->isLiveFile(i) && dir->chainHeadOf(i, &head)) r = markChain(map, head);
    }
  } else if (r == ZK_OK) {
    for (std::uint32_t i = 0; i < blocks_; ++i)
      if (!fat->isFree(i)) map->SetBit(i);
  }
  // Both are released on success and on failure alike; one that was never obtained is still null
  // and changes no count.
  releaseDir(&dir);
  releaseFat(&fat);
  if (r != ZK_OK) {
    delete map;
    return r;
  }
  *out = map;
  return ZK_OK;
}
