// The file-system dispatchers: a partition-wide task sent to the code of the partition's file
// system by its fs code. zkCheckFs checks a volume, zkResize changes the size of a partition whose
// file system is not FAT (FAT resizes through its volume object), enGetResizeLimits answers how
// far a partition may shrink, grow or move. The used and free counts are UpdateUsedFreeSects
// (fs_services.h).
//
// The check and resize routines of the NTFS layer are called here by name; the check and the resize
// are the NTFS layer's own (ntfs_check.h, ntfs_resize.cpp). The HPFS and ext2 routines are their layers' own. NetWare volumes are reached through
// the partition's volume object; nwReadNssMediaExpand is the NetWare layer's own reader.
#pragma once

#include <cstdint>
#include <memory>

#include "foundation/result_codes.h"

struct PI;
struct EXT2_VOLUME_NOTE;
class FILESYSTEM;
class PARTITION_LIMITS;

// zkResize: the partition does not change size (no error for the resize entry point).
inline constexpr ZKRESULT ERR_SIZE_UNCHANGED = 508;
// zkCheckFs and zkResize on a file-system code they have no routine for.
inline constexpr ZKRESULT ERR_FS_NOT_HANDLED = 1;

// Checks the partition's file system. FAT and FAT32 through the given volume object (which must
// be a FAT volume); the others through their layers' check routines without one. flags non-zero:
// report only. The result is the routine's; PI_FLAG_CHECKED is set when it is 0 and the error
// manager lists nothing.
ZKRESULT zkCheckFs(PI* pi, FILESYSTEM* fs, std::uint32_t flags);
// What the check after a resize needs of the volume as it was: the sectors an NTFS boot sector
// counts (0 for other file systems, or when sector 0 holds none); for a grow of an ext2 volume to
// newSectors, its layout and bitmaps (ext2NoteBeforeGrow; none when the volume does not open).
struct VOLUME_BEFORE_RESIZE {
  std::uint64_t ntfsSectors = 0;
  std::shared_ptr<const EXT2_VOLUME_NOTE> ext2;
};
VOLUME_BEFORE_RESIZE NoteVolumeBeforeResize(PI* pi, std::uint32_t newSectors);
// The check after a resize, as zkCheckFs. Where the check before found the volume clean
// (`cleanBefore`), an NTFS or ext2 volume that grew is judged by what the grow wrote
// (ntfsCheckGrown, ext2CheckGrown) and gets the whole check only where that does not hold; every
// other change gets the whole check.
ZKRESULT zkCheckFsAfterResize(PI* pi, FILESYSTEM* fs, const VOLUME_BEFORE_RESIZE& before, bool cleanBefore);
// A step of the check that has nothing to do on this system but write its two debug lines.
ZKRESULT zkCheckNTRegAlignment();
// Gives a partition whose file system is not FAT a new size, its start kept. The partition must be
// locked by the caller (PI_FLAG_LOCKED, else ERR_LOCK_VIOLATION). The size is rounded to the
// nearest end on the partition's alignment unit and brought within GetFsResizeBounds;
// ERR_SIZE_UNCHANGED when that is the present size. *quarantine is set by the file system's
// resize when the host's view of the partition must stay locked. The allowed operations are
// recomputed in every case. An NTFS volume a cluster or more shorter than its partition is grown
// to the partition by a resize to the partition's own size (said on the user's status output), and
// a grow that fails after the entry grew gives the entry its old size back.
ZKRESULT zkResize(PI* pi, std::uint32_t sectors, std::uint32_t flags, std::uint32_t* quarantine);
// Whether the partition's volume is shorter than the partition in a way zkResize mends (above).
bool IsVolumeShorterThanPartition(const PI* pi);
// A new limits object for a resize of the partition (FAT_LIMITS for FAT and FAT32, measured by
// files when flags is non-zero, else by cluster chains), with its move range; the caller deletes
// it (also after a failure that left one).
ZKRESULT enGetResizeLimits(PI* pi, PARTITION_LIMITS** limits, std::uint32_t flags);
// Whether the engine can give a volume of the file-system code a new size (zkResize, the volume's
// own Resize): an operation that would need it asks before its first write.
bool IsResizeAvailable(std::uint8_t fsCode);
// Sectors of the NSS expansion area at the end of a partition of type 0x69.
ZKRESULT nwReadNssMediaExpand(PI* pi, std::uint32_t* sectors);

// ---- Routines of the file-system layers that the dispatchers call ----
// Scratch records are the layers' own; the dispatchers allocate and free them around the call.
ZKRESULT hpfsCheckDisk(PI* pi, void* scratch);
ZKRESULT hpfsResize(PI* pi, std::uint32_t sectors, std::uint32_t flags, std::uint32_t* quarantine);
// fixErrors 1: the check may repair.
ZKRESULT ntfsCheck(PI* pi, void* scratch, std::uint32_t fixErrors);
ZKRESULT ntfsCheckGrown(PI* pi, std::uint64_t oldVolumeSectors, bool* sound);
ZKRESULT ntfsResize(PI* pi, std::uint32_t sectors, std::uint32_t reserved, std::uint32_t flags);
// fixErrors 1: the check may repair.
ZKRESULT ext2Check(PI* pi, void* scratch, std::uint32_t fixErrors);
ZKRESULT ext2Resize(PI* pi, std::uint32_t sectors, std::uint32_t flags);
// Releases the HPFS reader's four work buffers.
void hpfsFreeWorkBuffers();
