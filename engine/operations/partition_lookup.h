// Finding disks and partition records by number, the list of the partitions a selection names,
// the size figures copies are checked against and the check whether selected partitions fit into
// a target. Partition numbers count from 1 over all disks, or per disk; the extended container and
// free space are counted, the EPBR placeholders never.
#pragma once

#include <cstdint>

#include "foundation/result_codes.h"

class DRIVE_INFO;
class CPartitionSelect;
struct PI;
struct UI_PARTITION_INFO;

struct SELECTED_PARTITION {
  PI* record;              // owned by the partition model; null for a NetWare volume
  double selectedSizeMB;
  SELECTED_PARTITION* next;
  char volumeName[15];
};

bool IsImageableFsType(std::uint8_t fsCode);
std::uint32_t ClusterSizeToKB(std::uint32_t bytes);

// Numbers over all disks: the 1-based disk of partition n and its index on that disk; 0 for a
// number that no disk holds.
std::uint32_t GetDiskOfPartition(std::uint32_t n);
std::uint16_t GetPartitionIndexOnDisk(std::uint32_t n);

ZKRESULT FindDiskByNumber(DRIVE_INFO** out, std::uint32_t n);
ZKRESULT FindPartition(std::uint32_t disk, std::uint32_t index, PI** outPi, UI_PARTITION_INFO* outRecord,
                       bool includeExtended, bool includeFree);
ZKRESULT FindPartitionByIndex(std::uint32_t n, PI** outPi);

ZKRESULT BuildSelectedPartitionList(CPartitionSelect* selection, SELECTED_PARTITION** list);
void FreeSelectedPartitionList(SELECTED_PARTITION** list);
bool IsNotInList(const PI* pi, const SELECTED_PARTITION* list);

ZKRESULT GetTableTrackOverheadMB(const PI* pi, std::uint32_t count, double* outMB);
ZKRESULT GetMinCopyMB(PI* pi, double* outMB);
ZKRESULT GetPartitionMinSizeMB(PI* pi, double* outMB);
ZKRESULT CheckCopySpace(PI* target, SELECTED_PARTITION* list, std::int32_t* resizeChoice, bool interactive);

// Services of the engine and of the windows that the checks call. Until their owners install them:
// the smallest copy of a partition is the whole partition, the resize limits are unknown, and no
// resize-options dialog is shown (the choice stays as it is).
using MIN_COPY_SECTS_SOURCE = ZKRESULT (*)(PI* pi, std::uint32_t* sectors);
using RESIZE_MIN_SOURCE = ZKRESULT (*)(PI* pi, std::uint32_t* minSectors, bool* haveLimits);
using RESIZE_OPTIONS_DIALOG = void (*)(std::int32_t* choice, std::uint32_t options);
void SetMinCopySectsSource(MIN_COPY_SECTS_SOURCE source);
void SetResizeMinSource(RESIZE_MIN_SOURCE source);
void SetResizeOptionsDialog(RESIZE_OPTIONS_DIALOG dialog);
// The installed resize-options dialog, or null when none is shown.
RESIZE_OPTIONS_DIALOG GetResizeOptionsDialog();
