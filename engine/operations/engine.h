// The engine's life cycle: start (open the disk library, scan every disk's partitions and print the
// volume table), stop, the engine state, the disk list and its small services, and the timing and
// cache statistics of the debug log.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/result_codes.h"

class DRIVE_INFO;
struct PI;

inline constexpr std::uint32_t ENGINE_STOPPED = 0;
inline constexpr std::uint32_t ENGINE_LIBRARY_OPEN = 1;  // the disk library is open, the partitions not yet scanned
inline constexpr std::uint32_t ENGINE_INITIALIZED = 2;


// The marker of a reserved region in sector 0 of the first disk: 11 bytes of text, then four u32
// words of which the third is the region's start sector and the fourth its sector count.
inline constexpr std::size_t kVendorMarkerOffset = 0x1A3;
inline constexpr char kVendorMarkerText[] = "QuonVirtual";
inline constexpr std::size_t kVendorMarkerTextLength = 11;
inline constexpr std::size_t kVendorRegionStartOffset = 0x1B6;
inline constexpr std::size_t kVendorRegionCountOffset = 0x1BA;

std::uint8_t enGetEngineState();
// Starts the timers, ORs the feature bits into the globals manager, opens the disk library and
// scans the partitions; 0, or the code of the disk library or of the scan.
ZKRESULT enStartEngine(std::uint32_t netWareFeatureBits);
// Fills every partition's used and free counts, label and allowed operations and prints the
// volume table to the debug log; with progress one level reports the disks.
ZKRESULT enInitializeEngine(bool withProgress);
// Closes the disk library (ERR_REBOOT_NEEDED when partition changes wait for the host), the debug
// log when the engine had started, and the timers. 0 when the engine was not open.
ZKRESULT enStopEngine();

ZKRESULT enGetDiskList(DRIVE_INFO** first);
DRIVE_INFO* GetNextDisk(DRIVE_INFO* disk);
// GetDiskCount and the other disk helpers: engine/operations/disk_helpers.h.
// "C:LABEL", or "partition at 63" for a partition without letter and label; a static buffer that
// the next call overwrites.
const char* GetPartitionDisplayName(const PI* pi);

// Reads sector 0 of the first disk and, when it carries the vendor marker, keeps free-space records
// out of the region it names (clipped to the disk). 0 without a disk or without the marker.
ZKRESULT ProbeVendorMarker();

// Timing and cache statistics to the debug log at level 4: the timers whose group bits all lie in
// the mask, and every disk's sector cache.
void enDumpStatistics(const char* heading, std::uint32_t groupMask);
// Resets every timer and each disk's cache statistics, and starts the section timer again.
void enStopTimers();
// The timing manager while the engine holds one (its timers run), else null.
class CTimingManager;
CTimingManager* enGetTimingManager();
