// Result codes of the disk layer (sector I/O and disk open). Their texts are in the engine's
// error-text table.
#pragma once

#include "foundation/result_codes.h"

inline constexpr ZKRESULT ERR_NO_SUCH_UNIT = 19;         // the disk scan ends here
inline constexpr ZKRESULT ERR_WRONG_OS = 23;             // the disk services are not present
inline constexpr ZKRESULT ERR_LOCK_DENIED = 27;
inline constexpr ZKRESULT ERR_REBOOT_NEEDED = 33;        // the host has not seen the changes
inline constexpr ZKRESULT ERR_UNSUPPORTED_REQUEST = 40;
inline constexpr ZKRESULT ERR_WRITE_PROTECTED = 41;
inline constexpr ZKRESULT ERR_DRIVE_NOT_READY = 44;
inline constexpr ZKRESULT ERR_DATA_CRC = 45;
inline constexpr ZKRESULT ERR_SECTOR_NOT_FOUND = 48;
inline constexpr ZKRESULT ERR_WRITE_FAULT = 49;
inline constexpr ZKRESULT ERR_READ_FAULT = 50;
inline constexpr ZKRESULT ERR_DRIVE_FAILURE = 51;
inline constexpr ZKRESULT ERR_TABLE_READ_TOLERATED = 57;  // a table sector read that counts as done        // also a remote peer's read failure
inline constexpr ZKRESULT ERR_LOCK_VIOLATION = 53;
inline constexpr ZKRESULT ERR_OVERLAY_CORRUPT = 87;      // after filing ERR_OVERLAY_SIGNATURE
inline constexpr ZKRESULT ERR_OVERLAY_SIGNATURE = 90;
inline constexpr ZKRESULT ERR_DRIVER_TOO_OLD = 97;
inline constexpr ZKRESULT ERR_HIBERNATED_2000 = 98;
inline constexpr ZKRESULT ERR_HIBERNATED_ME = 99;
inline constexpr ZKRESULT ERR_TABLE_TWO_EXTENDED = 100;
inline constexpr ZKRESULT ERR_MBR_UNREADABLE = 121;
// Codes of our own for disks that cannot be opened or changed.
inline constexpr ZKRESULT ERR_DISK_EMPTY = 127;             // the disk has no sectors
inline constexpr ZKRESULT ERR_DISK_START_UNREADABLE = 137;  // its first sectors cannot be read
inline constexpr ZKRESULT ERR_GPT_DISK = 138;               // a GUID partition table: never changed here
inline constexpr ZKRESULT ERR_FS_WOULD_BE_CUT = 139;        // the partition would end inside its file system
inline constexpr ZKRESULT ERR_FS_WOULD_MOVE = 148;          // only the engine moves a file system
inline constexpr ZKRESULT ERR_TOO_MANY_HEADS = 128;
inline constexpr ZKRESULT ERR_INVALID_OS_REQUEST = 702;
inline constexpr ZKRESULT ERR_NO_SECTOR_BUFFER = 715;
// A system error e without its own code is reported as e + ERR_OS_ERROR_BASE.
inline constexpr ZKRESULT ERR_OS_ERROR_BASE = 10000;
