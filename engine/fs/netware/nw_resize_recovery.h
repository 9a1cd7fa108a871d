// The recovery of a NetWare partition whose resize was cut short while its hot-fix area changed
// size (the partition carries the work-under-way type 0x3C and holds a resize record).
#pragma once

#include <cstdint>

#include "foundation/result_codes.h"

struct PI;
struct NW_RESIZE_RECORD;
class RedirectTable;

// CRC of the table's redirected values, sorted, each moved by `shift`: it does not change when
// blocks move between spare blocks, only when their homes do.
std::uint32_t nwHomesCrc(const RedirectTable& table, std::int32_t shift);

// For a partition of type 0x3C: when its header still names the old area, the old volume
// definition table is written back; when it names the new one, the redirected homes follow it
// (unless they already did) and the table goes to the data area's new start. A record of a
// journalled step over several partitions is followed by nwRecoverSpreadSwitch. Either way the header
// copies are written alike, the record is cleared and the partition gets its type back
// (*recovered). The partition keeps its size: a resize to another size is run again. A partition
// without a record, or one whose header or homes match neither side, is left as it is (ZK_OK).
ZKRESULT nwRecoverInterruptedResize(PI* pi, bool* recovered);
// Why the last nwRecoverInterruptedResize left its partition marked, for the user ("" when it did
// not say), and how a recovery says it.
const char* nwRecoveryRefusal();
void nwSetRecoveryRefusal(const char* text);

// ---- A resize with the end kept (the start moves), from its record ----
// Lays the new head the record plans at its new start: the hot-fix area with the carried blocks in
// its tables (their data is already in place) or the definition sector, the definition table and
// the record at sector 40. Writing it again writes the same.
ZKRESULT nwLayEndKeptHead(PI* pi, const NW_RESIZE_RECORD& record);
// The entry takes the new extent (unless it has it), both records are cleared and the partition
// gets its type back.
ZKRESULT nwFinishEndKeptResize(PI* pi, const NW_RESIZE_RECORD& record);
// For a marked partition holding an end-kept record: with the entry still on the old extent the
// head is laid again (when every carried block's data is whole at its new spare block), then the
// change is finished. An entry on neither extent, or carried data that is not whole, is left
// marked (ZK_OK, *recovered false).
ZKRESULT nwRecoverEndKeptResize(PI* pi, const NW_RESIZE_RECORD& record, bool* recovered);
