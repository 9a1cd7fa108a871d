// One step of a volume segment's resize (a grow or a shrink: the FAT, the directory and the segment
// entries change together) as a switch that a power cut cannot split.
//
// From Begin to Commit the partition carries the work-under-way type and its writes are held
// (disk/switch_journal.h), except data copied into sectors that nothing in the partition uses
// before the step (free blocks of the volume, sectors outside every segment): those go to the disk
// at once. Commit writes the held sectors as a journal into sectors outside every segment before
// and after the step, commits it with a head in the partition's last sector, writes them in place,
// clears the head and gives the partition its type back. A cut before the head leaves the volume
// as it was; a cut after it leaves a journal that the next writable open replays, and the volume is
// as the step leaves it. A step whose volume reaches into other partitions, or whose partition's
// last sector is in use, is covered by a switch over every partition it writes
// (nw_spread_switch.h). One that cannot be covered either way (another switch holds the disks, a
// partition without an id or already marked, no room for the journal) is refused with
// ERR_NW_NOT_ONE_SWITCH, nothing of it written.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "disk/switch_journal.h"
#include "foundation/result_codes.h"

class NW_SPREAD_SWITCH;
struct NetW_Segment;
struct PI;
class NWVolume;

// The partition's sectors from `from` (partition-relative) on that no segment holds, nor the data-
// area extent [extraStart, extraStart + extraSize): absolute, sorted, apart runs.
std::vector<SECTOR_RUN> nwSegmentGaps(const PI* pi, std::uint64_t from, std::uint32_t extraStart,
                                      std::uint32_t extraSize);

// The sectors of `pi` that nothing uses: its gaps past the definition table (the data-area extent
// [extraStart, extraStart + extraSize) taken as used) and, with `volume`, the free blocks of the
// volume's segments in it. Absolute, sorted, apart runs.
ZKRESULT nwFreeSectorsOf(const PI* pi, NWVolume* volume, std::uint32_t extraStart, std::uint32_t extraSize,
                         std::vector<SECTOR_RUN>* out);

class NW_SEGMENT_SWITCH {
 public:
  // The step takes `segment` to [newStart, newStart + newSize) of its data area.
  NW_SEGMENT_SWITCH(NetW_Segment* segment, std::uint32_t newStart, std::uint32_t newSize);
  // A step that did not commit: what was held never reaches the disk, and the type comes back.
  ~NW_SEGMENT_SWITCH();
  NW_SEGMENT_SWITCH(const NW_SEGMENT_SWITCH&) = delete;
  NW_SEGMENT_SWITCH& operator=(const NW_SEGMENT_SWITCH&) = delete;

  // Marks the partition and starts holding, before the step's first write; a step that cannot be
  // covered is refused here (ERR_NW_NOT_ONE_SWITCH) or, without room for its journal, at Commit.
  ZKRESULT Begin();
  // After the step's last write: the journal, the writes in place, the head cleared, the type back.
  ZKRESULT Commit();
  bool Covered() const { return journal_ != nullptr || spread_ != nullptr; }

 private:
  // The partition's sectors outside every segment (now and at the new extent), past the
  // definition tables: absolute runs.
  std::vector<SECTOR_RUN> Gaps() const;
  bool InUse(std::uint64_t relative) const;
  // The gaps and the free blocks of `volume`'s segments in the partition: absolute, sorted, apart.
  ZKRESULT FreeSectors(NWVolume* volume, std::vector<SECTOR_RUN>* out) const;
  // The step over every partition the volume has a segment in, the segment's own first.
  ZKRESULT BeginSpread(NWVolume* volume);
  // Per member of the spread switch, what is free now (each member's gaps and, unless `gapsOnly`
  // or a mirror set's member, the volume's free blocks in it).
  ZKRESULT SpreadFree(bool after, std::vector<std::vector<SECTOR_RUN>>* out) const;

  NetW_Segment* segment_;
  PI* pi_ = nullptr;
  std::uint32_t newStart_, newSize_;
  std::uint8_t oldType_ = 0;
  bool marked_ = false;
  std::vector<SECTOR_RUN> passThrough_;  // free before the step: absolute, sorted, apart
  std::vector<SECTOR_RUN> written_;      // what went through, in the order written
  std::unique_ptr<SWITCH_JOURNAL> journal_;
  std::vector<PI*> spreadMembers_;
  std::unique_ptr<NW_SPREAD_SWITCH> spread_;
};
