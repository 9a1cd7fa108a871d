// The CREATE command of scripts: a partition of the options' file system, size and place in a free
// space, made through the engine's create entry point, and then selected as the current partition.
#pragma once

#include <cstdint>

#include "engine/operations/script_args.h"
#include "foundation/result_codes.h"

class DRIVE_INFO;
struct PI;

// A FAT partition is never made larger than this (2 GB).
inline constexpr std::uint32_t kScriptFatMaxSectors = 0x400000;

// Creates the partition in the free space with the create flags (SCRIPT_CREATE_SCAN); 0, 2 for null
// arguments, 976 for a file system that this free space cannot take, 967 for a size out of range,
// or the code of the entry points. On success the new partition is the current one.
ZKRESULT ScriptCreatePartition(PI* freeSpace, const CREATE_OPTIONS* options, std::uint32_t flags);

// Sectors from the free space's start to its disk's cylinder-1024 sector; 0 when the whole usable
// size lies below that sector; more than kScriptFatMaxSectors when that sector lies before the free
// space.
std::uint32_t ScriptFatSizeBelowCyl1024(const PI* freeSpace, std::uint32_t usable);
// The sectors for a size in MB between the bounds (a size just outside them by less than one
// cylinder is moved inside), rounded to the nearest cylinder end of the free space; 967 when it is
// out of range.
ZKRESULT ScriptCheckCreateSize(std::uint32_t minimumSectors, std::uint32_t maximumSectors, double minimumMb,
                               double maximumMb, double sizeMb, const PI* freeSpace, std::uint32_t* sectors);
// Makes the partition made by the last CREATE the current one: for placement kinds 8, 9 and 11 found
// by the start sector of the free space it was made in; for any other kind the given record.
void ScriptSelectCreatedPartition(const PI* pi, std::uint32_t startSector);

// The disk at this position of the engine's disk list (from 1), or null.
DRIVE_INFO* ScriptFindDisk(std::uint32_t position);
// The record numbered n (from 1) among the disk's records without the EPBR placeholders, or null;
// and the number of a record, 0 when it is not on the disk.
PI* ScriptRecordByNumber(DRIVE_INFO* disk, std::int32_t n);
std::int32_t ScriptRecordNumber(const DRIVE_INFO* disk, const PI* pi);
