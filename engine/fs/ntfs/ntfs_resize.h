// ntfsResize: an NTFS volume given a new size in place (see ntfs_resize.cpp).
#pragma once

#include <cstdint>

#include "foundation/result_codes.h"

struct PI;
class NTFS_FILESYSTEM;

// Grows or shrinks the volume of `pi` to `sectors`; `reserved` and `flags` as the resize
// dispatcher passes them.
ZKRESULT ntfsResize(PI* pi, std::uint32_t sectors, std::uint32_t reserved, std::uint32_t flags);

// A partition whose resize was cut short (its entry of the in-progress type 0x3C, an NTFS boot
// sector and the resize's marker in its last sector): the record the resize was writing is written
// again whole from its journal; a shrink that had moved every file is finished (sector 0 and the
// partition take the new size), so is a grow whose $Bitmap covered the new clusters; otherwise the
// volume is whole at the size its boot sector gives and gets its backup boot sector back. The
// mirror and the boot sectors are made to agree with $MFT's first records, then the partition gets
// its own type.
// *recovered tells whether the type was given back; a partition without an NTFS boot sector stays
// marked. The partition must be locked.
ZKRESULT ntfsRecoverInterrupted(PI* pi, bool* recovered);
// Why the last ntfsRecoverInterrupted left its partition marked (empty when it did not): the text
// it also writes to the debug log, for the user to see.
const char* ntfsRecoveryRefusal();

// The mark of a change of the volume's files made as one step (see NTFS_FILESYSTEM::CHANGE): the
// resize's marker with the partition's size as both sizes, no record journal and the partition's
// own type, in the partition's last sector. ntfsRecoverInterrupted makes such a change whole from
// its journal (head in the sector before the last) when the journal was committed, and then puts
// the backup boot sector and the type back.
ZKRESULT ntfsWriteChangeMark(NTFS_FILESYSTEM* volume, PI* pi, std::uint8_t ownType);
// The sectors whose last one takes the head of a change's journal: the partition less its last
// sector.
inline std::uint32_t ntfsChangeJournalSpan(std::uint32_t partitionSectors) { return partitionSectors - 1; }
// The partition's own type while a change shows the in-progress type without its mark (before the
// mark is down, after the backup boot sector took its place again): written into the journal head's
// sector (free while a change runs) before the table entry takes 0x3C and before the mark leaves,
// checked by a CRC and by the volume's serial number and size. ntfsClearChangeType clears it once
// the partition has its type back.
ZKRESULT ntfsWriteChangeType(NTFS_FILESYSTEM* volume, PI* pi, std::uint8_t ownType);
ZKRESULT ntfsClearChangeType(NTFS_FILESYSTEM* volume, PI* pi);
