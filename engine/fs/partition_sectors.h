// Sector lists of a disk and of one of its partitions.
#pragma once

#include "disk/pi.h"
#include "disk/sect_list.h"

// Appends to `relative` every absolute sector of `absolute` that lies inside the partition, made
// relative to its start, in ascending order; sectors outside it are left out.
ZKRESULT PartitionRelativeSectors(const PI* pi, const SECT_LIST& absolute, SECT_LIST* relative);
