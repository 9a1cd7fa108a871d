// The move entry points: how far a partition may move, and the move itself.
#pragma once

#include <cstdint>

#include "foundation/result_codes.h"

struct PI;

struct EN_MOVE_INFO {
  std::uint32_t leftRoom = 0;   // sectors the start may move towards the disk's start
  std::uint32_t size = 0;       // present sector count
  std::uint32_t rightRoom = 0;  // sectors the partition may move towards the disk's end
};

ZKRESULT enGetMoveInfo(PI* pi, EN_MOVE_INFO* info);
ZKRESULT enMove(PI* pi, std::uint32_t newStart, std::uint32_t flags);
