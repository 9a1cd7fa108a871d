// Groups of writes that need no order among themselves, synced once instead of one by one.
#pragma once

#include "foundation/result_codes.h"

// Writes made while it lives need no order among themselves (data into places that nothing names
// yet): the disk services sync them once, when End is called or it goes, not one by one. Every
// write made after End is ordered after them.
class UNORDERED_WRITES {
 public:
  // A part of a group that another thread holds open (a helper that writes for it): its end
  // leaves the sync to the end of that group, which must come after this one's.
  enum PART_OF_OPEN_GROUP { PART };

  UNORDERED_WRITES();
  explicit UNORDERED_WRITES(PART_OF_OPEN_GROUP);
  ~UNORDERED_WRITES() { End(); }
  UNORDERED_WRITES(const UNORDERED_WRITES&) = delete;
  UNORDERED_WRITES& operator=(const UNORDERED_WRITES&) = delete;
  // ERR_WRITE_FAULT when the sync fails.
  ZKRESULT End();
  // Every write of the group so far reaches the disk before any write made after this call; the
  // group stays open. ERR_WRITE_FAULT when the sync fails.
  static ZKRESULT Sync();

 private:
  bool open_ = true;
  bool part_ = false;
};
