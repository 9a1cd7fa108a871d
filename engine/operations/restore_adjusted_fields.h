// The fields of a volume that a restore sets for the volume's new place rather than copying them
// from the image: the boot sector's geometry and hidden sectors, a serial number that another
// volume already carries, what a FAT volume's boot-sector rewrite puts in with them (its system
// name, the total's two forms, the FSInfo hints, the type entry of each FAT), and an HPFS volume's
// clean mark (the spare block's dirty flag and checksums). A verify
// compares a partition with its image apart from these, so that a restored partition is equal to
// the image it came from while every other byte still counts.
#pragma once

#include <cstdint>
#include <vector>

struct RESTORE_ADJUSTED_FIELD {
  std::uint64_t byte;    // from the start of the volume
  std::uint32_t length;  // bytes
  std::uint8_t mask;     // the bits of each byte that belong to the field
  // What the restore writes there when it is always the same (a FAT system name): the disk may
  // hold it or the stored bytes, nothing else. Empty where the restore's value depends on the place.
  const char* value = nullptr;
};

// The adjusted fields of the volume whose first `headBytes` bytes (as stored) are `head`, in a
// partition of `partitionSectors` sectors; none for a volume whose head is not one of a FAT, NTFS
// or HPFS volume. Only the head's own values are used, each checked against the partition's size.
std::vector<RESTORE_ADJUSTED_FIELD> RestoreAdjustedFields(const std::uint8_t* head, std::uint64_t headBytes,
                                                          std::uint64_t partitionSectors);

// Whether the two boot sectors of a FAT volume give the same total of sectors, whichever of the
// two fields holds it; true for sectors that are not FAT boot sectors.
bool SameFatTotal(const std::uint8_t* stored, const std::uint8_t* disk);
