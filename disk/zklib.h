// The disk library: open (the disk services and the scan of the BIOS disk units), close, and the
// small helpers around them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/result_codes.h"
#include "platform/disk/disk_services.h"

class DRIVE_INFO;

inline constexpr std::uint32_t kMaxBiosUnits = 32;

ZKRESULT zkLibOpen();
// ERR_REBOOT_NEEDED when partition changes wait for a restart of the host.
ZKRESULT zkLibClose();

// The scan of the units; part of zkLibOpen.
ZKRESULT LibOpenDisk();
// One unit: ZK_OK (with or without a record), ERR_NO_SUCH_UNIT at the end of the units, or a failure.
ZKRESULT InitDi(std::uint32_t unit, std::uint32_t expectedCount, std::uint32_t* diskCounter);

// The disk-access driver, open between zkLibOpen and zkLibClose.
DISK_DEVICE DiskDriverHandle();
// The system device that carries DOS IOCTL requests, open likewise.
DISK_DEVICE Vwin32Handle();

// The folder of the program file with a trailing '/', or empty; answers the length.
std::size_t zkGetLaunchPath(char* buffer, std::size_t size);
// Cuts the text at the start of its trailing run of blanks.
void TrimTrailingBlanks(char* text);

// The geometry given with the user-geometry switch for this disk, applied to it:
// "<disk digit>,<cylinders>[,<heads>,<sectors>]".
void AdjustDiskGeometry(DRIVE_INFO* disk, const char* value);
