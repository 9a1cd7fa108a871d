// One step of a volume's resize as a switch that a power cut cannot split, where the step writes
// more than one partition (a volume whose segments lie in several partitions, on one disk or on
// several) or where the partition's last sector holds data, so that no journal head can go there.
//
// From Begin to Commit every member partition (each partition holding a segment of the volume)
// carries the work-under-way type, and the writes into NetWare partitions are held: reads see them,
// the disks do not. Data copied into sectors free before the step goes to the disk at once. Commit
// writes the held sectors as a journal into sectors of the members that are free before and after
// the step, then a record (the step's commit) at sector 40 of the first member naming the members
// by their ids and where the journal lies, makes the writes in place, clears the record and gives
// every member its type back. A cut before the record leaves every volume as it was (the next open
// gives the members their types back); a cut after it leaves a record that the next writable open
// follows: the writes are made again from the journal on every member.
#pragma once

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "disk/switch_journal.h"
#include "foundation/result_codes.h"

class DRIVE_INFO;

// A step that cannot go down as one switch (a partition without an id, one marked by a change cut
// short, more partitions than a record names, no free sectors for the journal): refused, nothing
// of it written.
inline constexpr ZKRESULT ERR_NW_NOT_ONE_SWITCH = 1489;
struct PI;
struct NW_RESIZE_RECORD;

// Tells the user that a change is refused because it cannot go down as one switch, and why.
void nwRefuseSwitch(const char* why);

class NW_SPREAD_SWITCH final : public HELD_WRITES {
 public:
  // `members`: the partitions the step writes, the one that keeps the record first.
  explicit NW_SPREAD_SWITCH(std::vector<PI*> members);
  // A step that did not commit: what was held never reaches the disk, and the types come back. One
  // whose commit failed after its record keeps the marks for the next writable open.
  ~NW_SPREAD_SWITCH();
  NW_SPREAD_SWITCH(const NW_SPREAD_SWITCH&) = delete;
  NW_SPREAD_SWITCH& operator=(const NW_SPREAD_SWITCH&) = delete;

  // Whether the step can be covered so: every member has an id and a record's place of its own,
  // none is marked or holds a record already, nothing else holds writes.
  static bool Fits(const std::vector<PI*>& members) { return WhyNot(members) == nullptr; }
  // What keeps the step from being covered so, for the user (null when it can be).
  static const char* WhyNot(const std::vector<PI*>& members);
  // Marks the members and starts holding. `freeBefore`: per member, the absolute sorted apart runs
  // that nothing uses before the step (written through at once).
  ZKRESULT Begin(std::vector<std::vector<SECTOR_RUN>> freeBefore);
  // After the step's last write. `freeAfter`: per member, the runs free after the step. A step
  // whose writes reached a NetWare partition that cannot join it, or whose journal finds no room,
  // is refused (ERR_NW_NOT_ONE_SWITCH): what it held is dropped and the members get their types
  // back, as if it had not run.
  ZKRESULT Commit(const std::vector<std::vector<SECTOR_RUN>>& freeAfter);

  // The sectors the journal of what is held now takes (its index and the held sectors).
  std::uint64_t JournalSectors() const;

  bool HoldWrite(const DRIVE_INFO* disk, std::uint32_t first, const void* buffer, std::uint32_t count) override;
  void OverlayRead(const DRIVE_INFO* disk, std::uint32_t first, void* buffer, std::uint32_t count) const override;

 private:
  // The member holding [first, first + count) of the disk, added when it is another NetWare
  // partition with an id (a mirror partner whose table follows); -1 for none.
  int MemberOf(const DRIVE_INFO* disk, std::uint32_t first, std::uint32_t count);
  bool PassesThrough(std::size_t member, std::uint32_t sector);
  ZKRESULT WriteInPlace();
  ZKRESULT GiveTypesBack();

  std::vector<PI*> members_;
  std::vector<std::uint8_t> oldTypes_;
  std::size_t marked_ = 0;  // members marked so far (the first ones)
  bool holding_ = false;
  bool committed_ = false;  // the record is down: the marks stay until the step is whole
  bool uncovered_ = false;  // a write reached a NetWare partition the step cannot take in
  std::vector<std::vector<SECTOR_RUN>> passThrough_;  // per member: free before the step
  std::vector<std::vector<SECTOR_RUN>> written_;      // per member: what went through
  // (member, absolute sector) -> the sector's 512 bytes
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::vector<std::uint8_t>> held_;
};

// For a marked partition whose record is of the journalled kind: the members are found by their
// ids (each where the record saw it), the journal is read and checked, its writes are made in
// place, the record is cleared and every member gets its type back (*recovered). A member not
// found (its disk not in the map) or on a read-only disk, or a journal that fails its checks,
// leaves the partition marked and writes nothing (ZK_OK; a missing member is named in the
// recovery's refusal).
ZKRESULT nwRecoverSpreadSwitch(PI* pi, const NW_RESIZE_RECORD& record, bool* recovered);
// For a marked partition holding a member's note: the partition holding the step's record follows
// it (every member made whole); without a record there, the note goes and the partition gets its
// type back. A member not at hand leaves the partition marked and writes nothing (ZK_OK).
ZKRESULT nwRecoverSwitchMember(PI* pi, const NW_RESIZE_RECORD& note, bool* recovered);
