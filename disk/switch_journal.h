// The switch of a volume from one layout to another as one step that a power cut cannot split.
//
// While a SWITCH_JOURNAL holds a partition's span, the writes into the span go nowhere: they are
// held in memory, and reads of the disk see them. Commit then writes them as a journal into
// sectors that neither the layout before nor the layout after uses, commits it with a checksummed
// head in the span's last sector, makes the writes in place and keeps the head until the caller
// clears it. A cut before the head is down leaves the old layout untouched; a cut after it leaves a
// journal that the next open replays (the partition is marked in progress all along), so the volume
// is either all old or all new.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "foundation/result_codes.h"

class DRIVE_INFO;

struct SECTOR_RUN {
  std::uint32_t start = 0, count = 0;  // absolute sectors
};

// What holds back the writes of a switch, asked by the disk layer for every write and read: a
// journal over one partition's span, or a switch that spans several partitions or disks.
class HELD_WRITES {
 public:
  // Whether the write was held (it goes nowhere now); false lets it through to the disk.
  virtual bool HoldWrite(const DRIVE_INFO* disk, std::uint32_t first, const void* buffer, std::uint32_t count) = 0;
  // Lays what is held over what was read from the disk.
  virtual void OverlayRead(const DRIVE_INFO* disk, std::uint32_t first, void* buffer, std::uint32_t count) const = 0;

 protected:
  ~HELD_WRITES() = default;
};

// Makes `holder` the one that holds writes from now on: false when another holds them already.
bool HoldWrites(HELD_WRITES* holder);
// Stops `holder` holding writes (nothing when it does not).
void ReleaseHeldWrites(HELD_WRITES* holder);

class SWITCH_JOURNAL final : public HELD_WRITES {
 public:
  // Holds the writes into [spanStart, spanStart + spanCount) of the disk from now on.
  SWITCH_JOURNAL(DRIVE_INFO* disk, std::uint32_t spanStart, std::uint32_t spanCount);
  // Drops what was held and not committed: nothing of it reaches the disk.
  ~SWITCH_JOURNAL();
  SWITCH_JOURNAL(const SWITCH_JOURNAL&) = delete;
  SWITCH_JOURNAL& operator=(const SWITCH_JOURNAL&) = delete;

  // The head's place: the span's last sector, which must hold nothing of either layout.
  std::uint32_t HeadSector() const { return spanStart_ + spanCount_ - 1; }
  std::size_t HeldSectors() const { return held_.size(); }
  // Writes into sectors for which this answers true are not held: they go to the disk at once
  // (data into places that nothing the volume names before the switch, synced at the commit).
  void PassThrough(std::function<bool(std::uint32_t sector)> test) { passThrough_ = std::move(test); }

  // Stops holding and writes what was held: as a journal into the free runs (sectors that hold
  // nothing of the old layout and that the held writes do not touch), then in place. *journaled
  // says whether the journal and its head went down first; without room for it the writes are made
  // in place all the same (the old, uncovered way), and the head is not written.
  ZKRESULT Commit(const std::vector<SECTOR_RUN>& freeRuns, bool* journaled);
  // From now on a Commit without room for the journal writes nothing and answers `code`: what was
  // held is dropped with the journal, for callers whose switch must never be split by a cut.
  void RefuseWithoutRoom(ZKRESULT code) { refuseWithoutRoom_ = code; }

  // Called by the disk layer for every write and read of the disk.
  bool HoldWrite(const DRIVE_INFO* disk, std::uint32_t first, const void* buffer, std::uint32_t count) override;
  void OverlayRead(const DRIVE_INFO* disk, std::uint32_t first, void* buffer, std::uint32_t count) const override;

 private:
  bool Holds(const DRIVE_INFO* disk, std::uint32_t first, std::uint32_t count) const;
  ZKRESULT WriteInPlace();
  void Release();

  DRIVE_INFO* disk_;
  std::uint32_t spanStart_, spanCount_;
  bool holding_ = true;
  std::map<std::uint32_t, std::vector<std::uint8_t>> held_;  // sector -> its 512 bytes
  std::function<bool(std::uint32_t)> passThrough_;
  ZKRESULT refuseWithoutRoom_ = ZK_OK;
};

// The journal whose head lies at the span's last sector, when one was committed there for this
// span: its writes are made again in place and the head cleared. *replayed says whether there was
// one. A head whose journal fails its checksum is left as it is and reported (ERR_DATA_CRC), so
// that the partition stays marked.
ZKRESULT ReplaySwitchJournal(DRIVE_INFO* disk, std::uint32_t spanStart, std::uint32_t spanCount, bool* replayed);

// Whether the span's last sector holds a committed head for this span (nothing is written).
bool FindSwitchJournal(DRIVE_INFO* disk, std::uint32_t spanStart, std::uint32_t spanCount);

// Clears a committed head once the switch is complete (the partition's entry is still marked).
ZKRESULT ClearSwitchJournal(DRIVE_INFO* disk, std::uint32_t headSector);

// What holds writes now, if anything (the disk layer's hook).
HELD_WRITES* HoldingSwitchJournal();
