// The NetWare share of deleting a partition (the caller clears the table entry afterwards).
#pragma once

#include "foundation/result_codes.h"

struct PI;

// Before a NetWare partition's entry is cleared: a member of a mirror set leaves the set (its
// volumes live on in the other members), every volume with a segment in it is deleted from every
// partition that holds one of its segments (for a mirror member only the volumes that reach into
// other partitions), and its headers are cleared (the definition sector too for a partition
// without hot-fix area). A partition whose layout no longer reads is left to the entry's removal.
// Nothing is written when its layout cannot be read for another reason.
ZKRESULT nwDeletePartitionContents(PI* pi);
