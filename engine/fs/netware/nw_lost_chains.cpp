// The repair of lost FAT chains: chains that no directory entry names, and the rest of chains
// whose heads are gone, are given back to the free blocks. The FAT's change goes down as one step
// over every partition the volume has a segment in (nw_spread_switch.h), so that a cut leaves the
// table as it was or as the repair leaves it, both copies alike.
#include <algorithm>
#include <vector>

#include "disk/pi.h"
#include "engine/fs/netware/nw_dir.h"
#include "engine/fs/netware/nw_fat.h"
#include "engine/fs/netware/nw_segment.h"
#include "engine/fs/netware/nw_segment_switch.h"
#include "engine/fs/netware/nw_spread_switch.h"
#include "engine/fs/netware/nw_volmgr.h"
#include "engine/fs/netware/nw_volume.h"
#include "foundation/bitmap.h"
#include "foundation/debug_log.h"

namespace {
// Frees the chain from `start` up to a block that `kept` holds or that is not in use; the blocks
// freed are set in `gone`, so that no walk passes a block twice.
std::uint32_t FreeChain(NWFat* fat, std::uint32_t start, const Bitmap& kept, Bitmap* gone) {
  const std::uint32_t n = fat->getNumEntries();
  std::uint32_t freed = 0;
  for (std::uint32_t b = start; b < n && !kept.IsSet(b) && !gone->IsSet(b) && fat->isUsed(b);) {
    const bool end = fat->isChainEnd(b);
    const std::uint32_t next = fat->link(b);
    gone->SetBit(b);
    fat->setValue(b, 0);
    fat->setLink(b, 0);
    ++freed;
    if (end) break;
    b = next;
  }
  return freed;
}
}  // namespace

ZKRESULT NWVolume::freeLostChains(std::uint32_t* chains) {
  *chains = 0;
  if (attached_ != segmentCount_) return ERR_NW_SEGMENT_MISSING;
  NWFat* fat = nullptr;
  NWDir* dir = nullptr;
  ZKRESULT r = getFat(&fat);
  if (r == ZK_OK) r = getDir(&dir);
  Bitmap referenced, kept, gone;
  if (r == ZK_OK && (referenced.Create(blocks_, 0) || kept.Create(blocks_, 0) || gone.Create(blocks_, 0)))
    r = ERR_OUT_OF_MEMORY;
  if (r == ZK_OK) {
    for (std::uint32_t b : {firstFat_, mirrorFat_, firstDir_, mirrorDir_})
      if (b < blocks_) referenced.SetBit(b);
    r = dir->markReferencedHeads(&referenced);
  }
  // What the named chains hold stays, whatever else links into it.
  for (std::uint32_t head = 0; r == ZK_OK && head < blocks_; ++head) {
    if (!referenced.IsSet(head) || !fat->isUsed(head)) continue;
    for (std::uint32_t b = head, steps = 0; b < blocks_ && !kept.IsSet(b) && steps < blocks_; ++steps) {
      kept.SetBit(b);
      if (fat->isChainEnd(b)) break;
      b = fat->link(b);
    }
  }
  // Lost: heads nothing names first (as the check files them), then the pieces no chain reached.
  std::vector<std::uint32_t> lost;
  for (std::uint32_t b = 0; r == ZK_OK && b < blocks_; ++b)
    if (fat->isChainHead(b) && !referenced.IsSet(b) && !kept.IsSet(b)) lost.push_back(b);
  std::uint32_t blocksFreed = 0;
  for (std::uint32_t head : lost)
    if (std::uint32_t n = FreeChain(fat, head, kept, &gone)) {
      blocksFreed += n;
      ++*chains;
    }
  for (std::uint32_t b = 0; r == ZK_OK && b < blocks_; ++b)
    if (std::uint32_t n = FreeChain(fat, b, kept, &gone)) {
      blocksFreed += n;
      ++*chains;
    }
  if (r == ZK_OK && *chains) {
    // The partitions of the segments change together; data goes nowhere, so the journal finds its
    // room in what is free before the repair (free then, free after).
    std::vector<PI*> members;
    for (const NetW_Segment* s = m_pSi; s; s = s->nextInVolume)
      if (std::find(members.begin(), members.end(), s->getPi()) == members.end()) members.push_back(s->getPi());
    std::vector<std::vector<SECTOR_RUN>> room(members.size());
    if (const char* why = NW_SPREAD_SWITCH::WhyNot(members)) {
      nwRefuseSwitch(why);
      r = ERR_NW_NOT_ONE_SWITCH;
    }
    for (std::size_t i = 0; r == ZK_OK && i < members.size(); ++i)
      r = nwFreeSectorsOf(members[i], this, 0, 0, &room[i]);
    if (r == ZK_OK) {
      NW_SPREAD_SWITCH step(members);
      r = step.Begin(room);
      if (r == ZK_OK) r = fat->write();
      if (r == ZK_OK) r = step.Commit(room);
      if (r == ERR_NW_NOT_ONE_SWITCH) nwRefuseSwitch("no free sectors hold the journal of its writes");
    }
    DbgPrint("NWVolume::freeLostChains: %lu chains of %lu blocks freed (%lu)\n", *chains, blocksFreed, r);
  }
  releaseDir(&dir);
  releaseFat(&fat);
  return r;
}

ZKRESULT nwFreeLostChains(PI* pi, std::uint32_t* chains) {
  *chains = 0;
  std::vector<NWVolume*> done;
  for (NetW_Segment* s = pi ? pi->si : nullptr; s; s = s->nextInPartition) {
    NWVolume* volume = nullptr;
    if (ZKRESULT r = NwVolMgr::getVolumeForSegment(&volume, s, pi->serial, false)) return r;
    ZKRESULT r = ZK_OK;
    if (std::find(done.begin(), done.end(), volume) == done.end()) {
      done.push_back(volume);
      std::uint32_t n = 0;
      r = volume->freeLostChains(&n);
      *chains += n;
    }
    NwVolMgr::releaseVolume(&volume);
    if (r != ZK_OK) return r;
  }
  return ZK_OK;
}
