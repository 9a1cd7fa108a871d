// The engine's entry points that change a partition-table entry or a whole file system in place:
// make a partition active, create one in free space (and format it), delete, format, hide or
// unhide one, read and change its volume label, and the small services around them. Each takes a
// partition record (PI) of the partition model, changes the tables, the record and the free-space
// records, and leaves the allowed operations recomputed.
//
// Common form: a null record gives ERR_INVALID_PARAMETER before anything else; a debug line on
// entry and "... complete (zkRet == N)" on exit; one progress level; a disk whose partitions the
// host has mounted or holds is never written (its lock is refused, ERR_LOCK_DENIED); questions go
// through the user-interface bridge in engine mode 0 only, and a refusal ends the operation with
// ERR_USER_CANCELLED.
#pragma once

#include <cstdint>

#include "foundation/result_codes.h"
#include "engine/operations/engine_services_interface.h"

class DRIVE_INFO;
struct PI;
struct FAT_FORMAT_OPTIONS;

// enFormat flags: bit 0 read-tests the partition while formatting.
inline constexpr std::uint32_t FORMAT_SCAN = 0x1;
// enCreate flags: CREATE_SCAN (formatting read-tests the partition) and CREATE_TABLE_ENTRY_ONLY
// (engine/operations/engine_services_interface.h).

// The format made a FAT of another kind than asked for.
inline constexpr ZKRESULT ERR_WRONG_FAT_KIND = 2026;
// enFormat and the label entry points on a file-system code they do not know.
inline constexpr ZKRESULT ERR_UNKNOWN_FS_CODE = 1;

ZKRESULT enSetActive(PI* pi);
// Moves the boot flag to the partition and leaves the other partitions' types as they are.
ZKRESULT SetActiveKeepingOthers(PI* pi);
// The sizes and allowed kinds of a new partition in the free space.
ZKRESULT enGetCreateInfo(PI* freeSpace, EN_CREATE_INFO* info);
// Creates a partition of the file-system code in the free space at about [start, start + size),
// placed on whole placement units (cylinders, or MiB on disks of today's tools) clear of the
// records around it, then formats it (unless the code is FS_EXTENDED or FS_UNFORMATTED or flags
// has CREATE_TABLE_ENTRY_ONLY). A failed format removes the new partition again.
ZKRESULT enCreate(PI* freeSpace, std::uint8_t fsCode, const char* label, std::uint32_t size, std::uint32_t start,
                  std::uint8_t flags, char driveLetter);
// Deletes the partition (an extended one must be empty of logical partitions); wipe 1 also
// overwrites its sectors with zeros.
ZKRESULT enDelete(PI* pi, std::uint32_t wipe);
// Makes a new file system of the code over the partition (label in the caller's code page, or
// null) and sets the type byte that goes with it.
ZKRESULT enFormat(PI* pi, std::uint8_t fsCode, const char* label, std::uint32_t flags);
// enFormat with the choices a FAT12/16 format may be given (FAT type, cluster size); null as enFormat.
ZKRESULT enFormatEx(PI* pi, std::uint8_t fsCode, const char* label, std::uint32_t flags,
                    const FAT_FORMAT_OPTIONS* fatOptions);
// Hides a partition that may be hidden, unhides a hidden one; other types change nothing (0).
ZKRESULT enHide(PI* pi);
// The volume label in the caller's code page, at most length - 1 bytes and a NUL.
ZKRESULT enGetLabel(PI* pi, char* buffer, std::uint32_t length);
// Changes the volume label (caller's code page; null or empty removes it) and the record's label.
ZKRESULT enSetLabel(PI* pi, const char* label);
// The type byte of an unformatted partition follows its size (the FAT type a later format gives).
ZKRESULT UpdateUnformatted(PI* pi);

// The type gets the hidden state of the record's present type.
ZKRESULT KeepHiddenType(const PI* pi, std::uint8_t* type);
// Sectors rounded (ROUND_UP, ROUND_DOWN, ROUND_NEAREST) so that the partition ends on a boundary
// of its alignment unit.
std::uint32_t RoundToPiUnit(const PI* pi, std::uint32_t sectors, std::uint32_t mode);
std::uint32_t GetPiUnit(const PI* pi);
const char* enGetPartitionTypeName(const PI* pi);
ZKRESULT enResetLegalOps();
// A logical partition proper: not the extended container, not an EPBR placeholder.
bool IsLogicalPartition(const PI* pi);

// Removes a disk utility's directory-cache files "\NCDTREE\NAVSYS??.DAT" from every primary FAT
// partition of the first disk; they go stale when partitions change. The first error is the
// answer; a volume whose file system cannot be read is passed over.
ZKRESULT DeleteNavsysFiles();
ZKRESULT DeleteNavsysFile(PI* pi);
