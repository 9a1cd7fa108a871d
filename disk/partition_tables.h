// Writing a disk's partition tables: single entries of the MBR and of EPBRs, whole EPBRs, the EPBR
// chain when logical partitions are created, deleted, resized or moved, the fresh MBR of an empty
// disk and the type byte of an entry. The partition records follow what is written; the table
// undo list saves the table sectors that deletions change and writes them back.
#pragma once

#include <cstdint>

#include "foundation/result_codes.h"

class DRIVE_INFO;
struct PI;

inline constexpr ZKRESULT ERR_NOT_LOGICAL = 1;
inline constexpr ZKRESULT ERR_SIZE_ZERO = 104;
inline constexpr ZKRESULT ERR_TOO_SMALL_FOR_EPBR = 113;
inline constexpr ZKRESULT ERR_EPBR_NOT_BEFORE_GROW = 704;
inline constexpr ZKRESULT ERR_EPBR_NOT_BEFORE_SHRINK = 705;
inline constexpr ZKRESULT ERR_NEXT_EPBR_NOT_AFTER = 708;
inline constexpr ZKRESULT ERR_UNEXPECTED_AFTER_EPBR = 709;
inline constexpr ZKRESULT ERR_NO_FREE_SLOT = 718;
inline constexpr ZKRESULT ERR_LARGER_THAN_ROOM = 719;
inline constexpr ZKRESULT ERR_OFF_CYLINDER = 720;

// Slot 255 does nothing; type 0 clears the entry.
ZKRESULT WriteTableEntry(DRIVE_INFO* disk, std::uint32_t tableSector, std::uint8_t slot, std::uint32_t first,
                         std::uint32_t last, std::uint8_t bootFlag, std::uint8_t typeByte);
// A fresh EPBR: the logical entry (when logicalFirst is not 0), then the link (when linkFirst is
// not 0); boot-menu name in the engine code page, null or empty for none.
ZKRESULT WriteEpbrSector(DRIVE_INFO* disk, std::uint32_t extendedStart, std::uint32_t epbrSector,
                         std::uint32_t logicalFirst, std::uint32_t logicalLast, std::uint8_t bootFlag,
                         std::uint8_t typeByte, std::uint32_t linkFirst, std::uint32_t linkLast,
                         std::uint8_t bootMenuByte, const char* bootMenuName);
// Rewrites an EPBR placeholder's EPBR: its own logical partition and a link to the given EPBR.
ZKRESULT RewriteEpbrLink(PI* epbr, std::uint32_t linkFirst, std::uint32_t linkLast);
// A fresh EPBR at the sector holding only the link to the next EPBR of the run, counted from that
// sector (the new start of the extended partition).
ZKRESULT WriteEpbr(PI* pi, std::uint32_t sector);
// After a logical partition was taken out of the run, drops the records that follow the record
// and no longer stand for anything.
ZKRESULT RemoveEpbrPi(PI* pi);
// The record's own entry gets the new extent [first, end); then the record.
ZKRESULT SetPartitionExtent(PI* pi, std::uint32_t first, std::uint32_t end);
ZKRESULT SetPartitionSize(PI* pi, std::uint32_t newCount);
// Moves a logical partition's entry to the new start (the data is the caller's).
ZKRESULT SetLogicalPartitionExtent(PI* pi, std::uint32_t newStart, std::uint32_t count);
ZKRESULT SetPartitionType(PI* pi, std::uint8_t typeByte, std::uint8_t fsCode);
ZKRESULT zkDeletePartition(PI** ref, bool freeRecord);
// inProgress: the table entry is written with the in-progress type 0x3C from the start (the record
// keeps typeByte and is flagged in progress), so that a partition whose volume is still to be written
// never shows a final type, not even for one write.
ZKRESULT zkCreatePartition(DRIVE_INFO* disk, std::uint8_t typeByte, std::uint32_t start, std::uint32_t count,
                           std::uint8_t slotHint, bool wipe, bool inProgress = false);

std::uint32_t GetExtendedUsedLength(const PI* extended);
std::uint8_t FindFreeSlot(DRIVE_INFO* disk, std::uint8_t slotHint);
// What WipeSector fills a sector with: no volume begins with it, so a wiped sector names none.
inline constexpr std::uint8_t kWipedSectorByte = 0xF6;
ZKRESULT WipeSector(DRIVE_INFO* disk, std::uint32_t sector);

ZKRESULT StartTableUndo();
ZKRESULT FinishTableUndo();

// A 3-byte CHS field from a sector number in the disk's geometry, without any cylinder limit.
void SetChsFromLba(std::uint8_t* field, std::uint32_t sector, const DRIVE_INFO* disk);
