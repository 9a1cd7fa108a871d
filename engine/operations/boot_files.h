// The boot-file fix-ups after a partition was created, deleted or copied: the partition numbers
// that installed systems keep in their boot files follow the change. NT loader menus (\BOOT.INI on
// the FAT and NTFS partitions of the first disk) name partitions by ARC paths; Linux systems name
// them /dev/hdXN in /etc/fstab and /etc/lilo.conf of their ext2 partitions and in the root device
// of the Linux loader's boot sectors. The loader's sector addresses after a move are rewritten by
// UpdateLiloAfterMove (disk/lilo.h).
//
// A file is never cut and rewritten in place: the new text goes to a new file that then takes the
// old one's name, so a failure part way leaves the old text or the whole new one.
#pragma once

#include <cstdint>

#include "foundation/result_codes.h"

class DRIVE_INFO;
struct PI;

// Operation codes of the fix-ups.
inline constexpr std::uint32_t BOOT_FILES_COPY = 2;
inline constexpr std::uint32_t BOOT_FILES_CREATE = 3;
inline constexpr std::uint32_t BOOT_FILES_DELETE = 4;

// Result codes.
inline constexpr ZKRESULT ERR_BOOT_FILE_SIZE = 308;        // a BOOT.INI whose size cannot be read
inline constexpr ZKRESULT ERR_BOOT_FILE_ATTRIBUTES = 311;  // its attributes could not be given back
inline constexpr ZKRESULT ERR_BOOT_FILE_TOO_LARGE = 330;   // 4 GB or more
inline constexpr ZKRESULT ERR_BOOT_FILES_NO_FIRST_DISK = 88;

// Rewrites the boot files after `code` on the partition (source: the copied partition, or null).
// 0 with nothing to do for a partition of a disk reached over a socket, free space, an extended
// container or its placeholders; 4 for a null partition. Otherwise UpdateNTBootFiles, then, when
// that succeeded, UpdateLinuxBootFiles with the partition's Linux number.
ZKRESULT UpdateBootFiles(std::uint32_t code, PI* pi, PI* source);

// Renumbers (create, delete) or extends (copy: a menu entry for the copy) every \BOOT.INI of the
// FAT, FAT32 and NTFS partitions of the first disk. A file that cannot be opened is skipped with a
// debug line; one that cannot be read is left as it was.
ZKRESULT UpdateNTBootFiles(std::uint32_t code, PI* pi, PI* source);

// The Linux names after a change on the partition's disk, in the loader boot sectors and the /etc
// files of every disk. For create and delete only logical numbers (5 and up) can change: nothing is
// done for a partition that has none after it.
ZKRESULT UpdateLinuxBootFiles(std::uint32_t code, PI* pi, std::uint32_t partitionNumber, std::uint32_t sourceNumber);

// One disk's sector 0 (pi null) or one partition: the loader's root devices when its boot sector is
// there, and /etc/fstab and /etc/lilo.conf of an ext2 partition. The partition copy calls it with
// code 2 for the new copy.
ZKRESULT UpdateLinuxPartitionBootFiles(DRIVE_INFO* disk, PI* pi, std::uint32_t diskNumber, std::uint32_t partitionNumber,
                                       std::uint32_t code, std::uint32_t sourceNumber);

// /etc/fstab and then /etc/lilo.conf of an ext2 partition. A volume the engine cannot open is
// passed over with a debug line (its files stay as they are).
ZKRESULT UpdateEtcFiles(std::uint32_t code, PI* pi, std::uint32_t diskNumber, std::uint32_t partitionNumber,
                        std::uint32_t sourceNumber);

// The partition numbers as an NT loader counts them (primaries by table slot, then the logical
// partitions in chain order) and as Linux counts them (slot + 1; logical 5 and up); 0 for a
// record that is neither.
std::uint32_t GetArcPartitionNumber(const PI* pi);
std::uint32_t GetLinuxPartitionNumber(const PI* pi);
