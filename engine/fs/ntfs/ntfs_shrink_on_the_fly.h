// zkShrinkNtfsOnTheFly: an NTFS volume finished after its data was written into a smaller
// partition (a restore of an image or a partition copy into less room). The clusters that lay at
// or beyond the new end were written into free clusters below it as the data streamed; two
// parallel run lists say where: the i-th cluster of the moved-from sequence now lives at the i-th
// cluster of the moved-to sequence. The files' run lists, $Bad, $Bitmap, the record mirror and the
// boot sectors (the backup in the new last sector) are made to match.
#pragma once

#include <cstdint>

#include "foundation/result_codes.h"

class NTFS_FILESYSTEM;
struct COPY_EXTENT;

// The volume (not loaded, or loaded: it is loaded anew here and unloaded at the end) shrinks to
// `sectors` from `current` sectors. Either list may be null when nothing was moved. Refusals come
// before anything is written: 506 when a moved-to run is not free below the new end, or when the
// volume's own structures ($MFT, its record bitmap, $Bitmap) do not lie below it; 1547 when a used
// cluster beyond the new end is in no moved-from run, or the lists' lengths differ.
ZKRESULT zkShrinkNtfsOnTheFly(NTFS_FILESYSTEM* volume, std::uint32_t sectors, std::uint32_t current,
                              COPY_EXTENT* movedFrom, COPY_EXTENT* movedTo);
