// Fix-ups of a Windows NT or 2000 installation after its partition was restored, copied or moved,
// made in the registry hives on the partition while that installation is not running:
// - the drive letters that Windows 2000 keeps under MountedDevices of its SYSTEM hive as
//   {disk signature (u32), byte offset of the partition (u64)} follow the partition to its new place;
// - a disk gets a new NT disk signature in its MBR, non-zero and unlike every other disk's;
// - a domain controller is recognised, and a primary domain controller's image is turned into a
//   backup domain controller so that it does not come up as a second primary.
// The hives are reached through the engine's file objects on FAT, FAT32 and NTFS partitions.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/result_codes.h"

struct PI;
class DRIVE_INFO;

// Server roles in the SECURITY hive's Policy\PolSrvRo default value.
inline constexpr std::uint32_t kServerRoleBackup = 2;
inline constexpr std::uint32_t kServerRolePrimary = 3;

// Rewrites every drive-letter value that names {old signature, old start} to {new signature, new
// start}, in "\WINNT\SYSTEM32\CONFIG\system" and then in its ".alt" copy. Always 0: a partition
// without a readable hive is left as it is.
ZKRESULT FixW2KStickyDriveLetters(PI* pi, std::uint32_t oldSignature, std::uint32_t oldStart,
                                  std::uint32_t newSignature, std::uint32_t newStart);
// For images without a start sector: every drive-letter value of this signature gets the new
// start and keeps its signature. Always 0.
ZKRESULT FixW2KStickyDriveLettersBySignature(PI* pi, std::uint32_t signature, std::uint32_t newStart);

// Writes a new NT disk signature into the disk's MBR and its record; the sector I/O code.
ZKRESULT CreateNtMbrDiskSignature(DRIVE_INFO* disk);

// *isController is 1 when the installation on the partition is a domain controller (SYSTEM names
// the product "LanmanNT" and SECURITY the primary role). The result is the code of opening the
// partition's file system, or of reading the role once the product type is "LanmanNT"; other
// failures leave 0 with the flag 0.
ZKRESULT CheckDomainController(PI* pi, std::uint32_t* isController);
// Writes the backup role over the primary role in the SECURITY hive; 0 when the hive cannot be
// opened, 56 when the stored role is not four bytes long.
ZKRESULT ConvertPdcToBdc(PI* pi);

// Finds the system directory of the installation on the partition ("\WINNT"), or leaves the text
// empty when there is none; the code is that of opening and initialising the partition's file
// system. Finding it needs the directory search of the file systems, which installs its finder
// here; until then the probes answer ERR_NO_PARTITION_FILES. Null puts the stand-in back.
using NT_SYSTEM_ROOT_FINDER = ZKRESULT (*)(PI* pi, std::string* systemRoot);
void SetNtSystemRootFinder(NT_SYSTEM_ROOT_FINDER finder);
