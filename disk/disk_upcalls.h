// The calls that the partition model makes into the layers above it: interrupted-operation
// recovery, allowed operations, table repair at open, overlay detection, the NTFS volume label, the
// NetWare readers and the error manager. The hooks' defaults in disk_upcalls.cpp answer the safe
// "not available" result until their layer registers, and say so in the debug log.
#pragma once

#include <cstdint>

#include "foundation/result_codes.h"

class DRIVE_INFO;
struct PI;
struct TABLE_SECTOR_RECORD;

// Finishes or repairs the work interrupted on an entry of type 0x3C and writes its real type back
// into the record (interrupted_recovery.cpp).
ZKRESULT RecoverInterruptedPartition(TABLE_SECTOR_RECORD* record, DRIVE_INFO* disk, std::uint32_t tableSector,
                                     std::uint8_t slot);

// Allowed operations in the upper half of a record's flags (legal_ops.cpp).
ZKRESULT SetLegalOps(PI* pi);
ZKRESULT SetDiskLegalOps(DRIVE_INFO* disk);

// Checks and repairs the disk's partition tables before its records are built, asking the
// operator before each repair (auto_fix.cpp). 0, ERR_USER_CANCELLED when a repair was refused,
// 100 for a table error it does not repair, 121 for an MBR without signature, or an I/O code.
ZKRESULT AutoFix(DRIVE_INFO* disk);

// Disk overlays; the stand-ins find none.
ZKRESULT IsEZDriveInstalled(DRIVE_INFO* disk);
ZKRESULT SetDiskManagerInstalledFlag(DRIVE_INFO* disk);

// The NTFS volume label as UTF-16 into a buffer of `bytes` bytes, as the NTFS volume reads it. The
// NTFS volume answers (it registers itself with SetNtfsLabelHook when a program links it,
// engine/fs/ntfs/ntfs_label.h); without a registration the label fails with ERR_LAYER_NOT_AVAILABLE.
using NTFS_LABEL_HOOK = ZKRESULT (*)(PI* pi, char16_t* buffer, std::uint32_t bytes);
void SetNtfsLabelHook(NTFS_LABEL_HOOK hook);
ZKRESULT ReadNtfsVolumeLabel(PI* pi, char16_t* buffer, std::uint32_t bytes);

// The NetWare layer's readers of a partition's headers (each reads one 512-byte header into the
// buffer). The NetWare support registers them; until it has, each answers ERR_LAYER_NOT_AVAILABLE.
using NETWARE_HEADER_READER = ZKRESULT (*)(PI* pi, std::uint8_t* buffer);
struct NETWARE_HEADER_READERS {
  NETWARE_HEADER_READER hotfix = nullptr;
  NETWARE_HEADER_READER defTable = nullptr;
  NETWARE_HEADER_READER mirror = nullptr;
};
void SetNetWareHeaderReaders(const NETWARE_HEADER_READERS& readers);
ZKRESULT ReadNetWareHotfixHeader(PI* pi, std::uint8_t* buffer);
ZKRESULT ReadNetWareDefTableHeader(PI* pi, std::uint8_t* buffer);
ZKRESULT ReadNetWareMirrorHeader(PI* pi, std::uint8_t* buffer);
// The NetWare segment list of a partition record (pi->si), built from its volume definition table
// and freed with the record. The NetWare layer registers both (engine/fs/netware/nw_segment.h);
// until it has, building answers ERR_LAYER_NOT_AVAILABLE and freeing only forgets the list.
using NETWARE_SEGMENT_LIST_BUILDER = ZKRESULT (*)(PI* pi);
using NETWARE_SEGMENT_LIST_FREER = void (*)(PI* pi);
void SetNetWareSegmentListHooks(NETWARE_SEGMENT_LIST_BUILDER build, NETWARE_SEGMENT_LIST_FREER free);
ZKRESULT nwBuildSegmentList(PI* pi);
void nwFreeSegmentList(PI* pi);

// The NetWare volume manager's registration of the volumes of every NetWare partition of every
// disk, run when the disk library opens. The NetWare layer registers it (engine/fs/netware/
// nw_volmgr.h); until it has, nothing is registered and the log names each partition left out.
using NETWARE_VOLUME_REGISTRAR = ZKRESULT (*)();
void SetNetWareVolumeRegistrar(NETWARE_VOLUME_REGISTRAR registrar);
ZKRESULT RegisterAllNetWareVolumes();

// Files an engine error with one parameter. The stand-in logs it and counts it.
void LogEngineError1(ZKRESULT code, std::uint32_t severity, std::uint32_t parameter);
std::uint32_t FiledEngineErrorCount();

// Result of the stand-ins for a layer that is not there.
inline constexpr ZKRESULT ERR_LAYER_NOT_AVAILABLE = 40;
