// The check and resize entry points: check a partition's file system, work out how far it may
// shrink or grow (and move), and give it a new size, with or without a new FAT cluster size or
// FAT type. They keep the common form of the partition entry points (partition_ops.h): a null
// argument gives ERR_INVALID_PARAMETER, debug lines on entry and exit, one progress level, the
// partition locked against the host while it changes (a partition the host has mounted is never
// checked or changed), the leftover-file clean-up on the first disk and the allowed operations
// recomputed. enGetResizeLimits is in fs_dispatch.h, enGetMoveInfo and enMove in move_ops.h.
//
// Limits objects handed out belong to the caller, who deletes them.
#pragma once

#include <cstdint>

#include "foundation/result_codes.h"

struct PI;
class PARTITION_LIMITS;
class NETWSI_LIMITS;

// Flags of the resize calls: bit 0 read-tests the sectors a file system gains; bit 2 lets the
// partition's ends leave cylinder boundaries for this call.
inline constexpr std::uint32_t RESIZE_SCAN = 0x1;
inline constexpr std::uint32_t RESIZE_FREE_ENDS = 0x4;

// enCheck: the partition could not be locked against the host.
inline constexpr ZKRESULT ERR_CHECK_NOT_LOCKED = 993;

// Checks the partition's file system (flags non-zero: report only). ERR_CHECK_NOT_LOCKED when
// the host holds the partition.
ZKRESULT enCheck(PI* pi, std::uint32_t flags);
// enGetResizeLimits for a resize that must not fail half-way: a FAT volume's extended-attribute
// file is looked up as well, so that its re-layout is planned in.
ZKRESULT enGetNoFailResizeLimits(PI* pi, PARTITION_LIMITS** limits, std::uint32_t flags);
// Gives the partition the size (and for FAT the cluster size and FAT type) of the limits. The
// file system is checked first unless it was checked since its last change, and again after.
// FAT resizes through its volume; the extended container may also move its start; every other
// file system keeps its start.
ZKRESULT enResize(PI* pi, PARTITION_LIMITS* limits, std::uint32_t flags);
// The resize of a restored or copied volume: FAT checked, changed and checked again within one
// progress level; other file systems through enResize.
ZKRESULT enNoFailResize(PI* pi, PARTITION_LIMITS* limits, std::uint32_t flags);
// A NetWare volume segment's limits (flags: the anchor bits, kNwAnchorLeft/kNwAnchorRight; the
// caller deletes them) and its resize to the limits' choice (flags: RESIZE_SCAN read-tests the
// sectors it newly takes in); segment is the table index. 1 for other file systems,
// ERR_LAYER_NOT_AVAILABLE while the engine's NetWare feature is off.
ZKRESULT enGetSegmentLimits(PI* pi, NETWSI_LIMITS** limits, std::uint32_t segment, std::uint32_t flags);
ZKRESULT enResizeSegment(PI* pi, NETWSI_LIMITS* limits, std::uint32_t flags, std::uint32_t segment);
